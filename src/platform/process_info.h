// Identity of the running process and the wall clock, for temporary names;
// giving the process's free memory back to the system.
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

// The current working directory.
Result<std::string> current_directory();

// Gives the memory the allocator holds free (in every arena) back to the
// system, after a large piece of work has ended.
void release_free_memory();

}  // namespace corvanta::platform
