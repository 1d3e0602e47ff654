#include "src/platform/process_info.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <memory>

#include "src/platform/os_error.h"

namespace corvanta::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t wall_clock_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

Result<std::string> current_directory() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return std::unexpected(last_os_error());
  return std::string(cwd.get());
}

}  // namespace corvanta::platform
