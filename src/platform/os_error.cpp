#include "src/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace corvanta::platform {

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

Error os_error(int code) {
  ErrorKind kind = ErrorKind::Other;
  if (code == ENOENT) kind = ErrorKind::NotFound;
  if (code == EEXIST) kind = ErrorKind::AlreadyExists;
  if (code == ENOSPC || code == EDQUOT) kind = ErrorKind::DiskFull;
  return Error{system_error_text(code), kind};
}

Error last_os_error() { return os_error(errno); }

}  // namespace corvanta::platform
