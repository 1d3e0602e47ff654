// Time services: a monotonic counter, the wall clock and sleeping (host
// local time: host_time.h). Pacing spins belong to their callers, not here.
#pragma once

#include <chrono>
#include <cstdint>

#include "src/common/error.h"

namespace corvanta::platform {

// Nanoseconds of a monotonic clock with an arbitrary start; never decreases.
std::uint64_t monotonic_nanos();

// Time since 1970-01-01 00:00:00 UTC.
struct WallTime {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999999999
};

// Fails when the system clock stands before 1970.
Result<WallTime> wall_clock();

// Sleeps at least `duration` (interruptions resume the wait).
void sleep_at_least(std::chrono::nanoseconds duration);

}  // namespace corvanta::platform
