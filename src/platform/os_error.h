// Operating-system error texts for the platform layer: the system's own
// description of an errno value, with the number.
#pragma once

#include <string>

#include "src/common/error.h"

namespace corvanta::platform {

// The system's text for an errno value ("No such file or directory (os error 2)").
std::string system_error_text(int code);

// The error for errno value `code`: "<description> (os error <code>)".
// ENOENT maps to ErrorKind::NotFound, EEXIST to ErrorKind::AlreadyExists, and
// ENOSPC and EDQUOT (no space left, quota used up) to ErrorKind::DiskFull.
Error os_error(int code);

// os_error of the current errno.
Error last_os_error();

}  // namespace corvanta::platform
