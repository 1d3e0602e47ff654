/*
 * Wraps system and allocator calls; a failed clock read becomes 0, a failed directory lookup an
 * error.
 */
#include "src/platform/process_info.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "src/platform/clock.h"
#include "src/platform/os_error.h"

namespace corvanta::platform {

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t wall_clock_nanos() {
  auto now = wall_clock();
  if (!now) return 0;
  return now->seconds * 1'000'000'000ull + now->nanos;
}

Result<std::string> current_directory() {
  // Given null and 0, glibc's getcwd allocates the buffer, so free releases it.
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return std::unexpected(last_os_error());
  return std::string(cwd.get());
}

// 0 keeps no slack at the heap's top.
void release_free_memory() { ::malloc_trim(0); }

}  // namespace corvanta::platform
