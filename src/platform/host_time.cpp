/*
 * Converts the system clock's current second into local calendar fields.
 */
#include "src/platform/host_time.h"

#include <ctime>

namespace corvanta::platform {

LocalTime host_local_time() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  LocalTime out;
  // A failed conversion returns the defaults, Thursday 1 January 1970, midnight.
  if (localtime_r(&now, &parts) == nullptr) return out;
  auto small = [](int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); };
  // tm_year counts from 1900, so 124 gives 2024; tm_mon starts at 0.
  out.year = parts.tm_year + 1900;
  out.month = small(parts.tm_mon + 1);
  out.day = small(parts.tm_mday);
  out.weekday = small(parts.tm_wday);
  out.hour = small(parts.tm_hour);
  out.minute = small(parts.tm_min);
  out.second = small(parts.tm_sec);
  return out;
}

}  // namespace corvanta::platform
