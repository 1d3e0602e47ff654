/*
 * Builds the window title's status text and times frames against a monotonic clock. Each deadline
 * from next_frame_deadline builds on the one before, and wait_until_deadline then holds the caller
 * until it is reached. The PacingClock functions supply the time, the sleep and the spin step.
 */
#include "src/session/frame_pacing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "src/platform/clock.h"

namespace corvanta {

void append_window_title_text(fmt::memory_buffer& out, std::uint64_t native, std::uint64_t interpreted,
                              bool interpreter_only, bool paused) {
  auto to = std::back_inserter(out);
  if (interpreter_only) {
    fmt::format_to(to, "Corvanta: Enhanced | Native dispatch: 0.00% | interpreted: {}", interpreted);
  } else {
    // Adding as doubles avoids 64-bit wraparound in the sum.
    const double total = static_cast<double>(native) + static_cast<double>(interpreted);
    fmt::format_to(to, "Corvanta: Enhanced | Native dispatch: ");
    if (total == 0.0) {
      fmt::format_to(to, "--");
    } else if (interpreted == 0) {
      fmt::format_to(to, "100.00%");
    } else {
      double percent = static_cast<double>(native) * 100.0 / total;
      // Without the cap, 999999 native and 1 interpreted would round to "100.00%", which is kept
      // for no interpretation at all.
      if (percent > 99.99) percent = 99.99;
      fmt::format_to(to, "{:.2f}%", percent);
    }
    fmt::format_to(to, " | interpreted: {}", interpreted);
  }
  if (paused) fmt::format_to(to, " | paused");
}

std::string window_title_text(std::uint64_t native, std::uint64_t interpreted, bool interpreter_only, bool paused) {
  fmt::memory_buffer text;
  append_window_title_text(text, native, interpreted, interpreter_only, paused);
  return fmt::to_string(text);
}

std::uint64_t next_frame_deadline(std::uint64_t previous, std::uint64_t now, std::uint64_t period) {
  if (previous > UINT64_MAX - period) {
    std::fputs("Frame deadline overflow\n", stderr);
    std::exit(1);
  }
  std::uint64_t next = previous + period;
  std::uint64_t behind = now > next ? now - next : 0;
  // With period 10 and previous 100, now 115 gives 110, already past, so the lost time is caught
  // up; now 120 gives 120 and drops the backlog.
  return behind >= period ? now : next;
}

PacingClock system_pacing_clock() {
  return PacingClock{
      .now = [] { return platform::monotonic_nanos(); },
      .sleep_at_least = [](std::uint64_t ns) { platform::sleep_at_least(std::chrono::nanoseconds(ns)); },
      .pause =
          [] {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
          },
  };
}

void wait_until_deadline(std::uint64_t deadline, const PacingClock& clock) {
  constexpr std::uint64_t kSpinWindow = 1'000'000;
  std::uint64_t now = clock.now();
  std::uint64_t remaining = deadline > now ? deadline - now : 0;
  // A sleep may overrun, so the last millisecond is left to the spin: with 5,000,000 ns remaining
  // it sleeps 4,000,000. At 1 ms or less there is no sleep.
  if (remaining > kSpinWindow) clock.sleep_at_least(remaining - kSpinWindow);
  while (clock.now() < deadline) clock.pause();
}

}  // namespace corvanta
