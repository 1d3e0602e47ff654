#include "src/platform/process_info.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <unistd.h>

#include "src/platform/files.h"

namespace corvanta::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t wall_clock_nanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

Result<std::string> current_directory() {
  std::string path(PATH_MAX, '\0');
  if (::getcwd(path.data(), path.size()) == nullptr) return std::unexpected(Error{system_error_text(errno)});
  path.resize(path.find('\0'));
  return path;
}

}  // namespace corvanta::platform
