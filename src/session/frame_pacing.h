// The window title's status text and the pacing of presented frames to the
// guest frame rate (2^24 / 280896 frames per second).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <fmt/format.h>

namespace corvanta {

// 280896 cycles at 2^24 Hz, cut to whole nanoseconds.
inline constexpr std::uint64_t kFramePeriodNs = 16'742'706;

std::string window_title_text(std::uint64_t native, std::uint64_t interpreted, bool interpreter_only, bool paused);
// The same appended to `out`.
void append_window_title_text(fmt::memory_buffer& out, std::uint64_t native, std::uint64_t interpreted,
                              bool interpreter_only, bool paused);

// Monotonic nanoseconds. The next deadline is previous + period, or now when
// the pacer has fallen a whole period behind.
std::uint64_t next_frame_deadline(std::uint64_t previous, std::uint64_t now, std::uint64_t period);

// The clock the wait uses; tests inject their own.
struct PacingClock {
  std::function<std::uint64_t()> now;
  std::function<void(std::uint64_t)> sleep_at_least;  // nanoseconds
  std::function<void()> pause;                          // the processor's spin hint
};

PacingClock system_pacing_clock();

// Sleeps until 1 ms before the deadline, then spins until it is reached.
void wait_until_deadline(std::uint64_t deadline, const PacingClock& clock = system_pacing_clock());

}  // namespace corvanta
