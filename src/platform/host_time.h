// Host wall-clock time as broken-down local time.
#pragma once

#include <cstdint>

namespace corvanta::platform {

struct LocalTime {
  std::int32_t year = 1970;  // full year
  std::uint8_t month = 1;    // 1-12
  std::uint8_t day = 1;      // 1-31
  std::uint8_t weekday = 4;  // 0 Sunday .. 6 Saturday
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;  // 0-60 (a leap second may show as 60)
};

// The host's local time now.
LocalTime host_local_time();

}  // namespace corvanta::platform
