// Identity of the running process, the wall clock for temporary names, and
// the process's page-fault count.
#pragma once

#include <cstdint>
#include <string>

#include "src/common/error.h"

namespace corvanta::platform {

std::uint32_t process_id();
// Nanoseconds since 1970-01-01 00:00:00 UTC (wall_clock in one number); 0
// when the system clock stands before 1970. Names temporary files, which
// also carry the process id and are created exclusively.
std::uint64_t wall_clock_nanos();

// Minor page faults of the whole process so far (all threads); 0 when the
// system cannot tell. Fresh memory shows here: a page touched for the first
// time, also after the allocator gave a freed block back to the system.
std::uint64_t minor_page_faults();

// The current working directory.
Result<std::string> current_directory();

}  // namespace corvanta::platform
