/*
 * Reads the system's monotonic and real-time clocks and sleeps against a monotonic deadline, so
 * setting the wall clock does not change a sleep's length.
 */
#include "src/platform/clock.h"

#include <cerrno>
#include <ctime>

namespace corvanta::platform {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

std::uint64_t monotonic_nanos() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(ts.tv_nsec);
}

Result<WallTime> wall_clock() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return fail("system time is before the Unix epoch");
  return WallTime{static_cast<std::uint64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

void sleep_at_least(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return;
  // An absolute monotonic deadline keeps the total wait whole across
  // interruptions.
  timespec deadline;
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  // Both terms are below one second, so at most one second carries over: 0.7 s on the clock and a
  // duration of 1.5 s give 1'200'000'000 here, so tv_sec grows by 1 + 1 and tv_nsec becomes
  // 200'000'000.
  std::int64_t total = deadline.tv_nsec + duration.count() % kNanosPerSecond;
  deadline.tv_sec += static_cast<time_t>(duration.count() / kNanosPerSecond + total / kNanosPerSecond);
  deadline.tv_nsec = static_cast<long>(total % kNanosPerSecond);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace corvanta::platform
