#include "src/session/frame_pacing.h"

#include <gtest/gtest.h>

#include <vector>

#include "src/platform/clock.h"

namespace corvanta {
namespace {

TEST(WindowTitle, Table) {
  struct Case {
    std::uint64_t native, interpreted;
    bool interpreter_only, paused;
    const char* expected;
  };
  const Case cases[] = {
      {0, 0, false, false, "Corvanta: Enhanced | Native dispatch: -- | interpreted: 0"},
      {999999, 1, false, false, "Corvanta: Enhanced | Native dispatch: 99.99% | interpreted: 1"},
      {1, 0, false, false, "Corvanta: Enhanced | Native dispatch: 100.00% | interpreted: 0"},
      {0, 5, false, false, "Corvanta: Enhanced | Native dispatch: 0.00% | interpreted: 5"},
      {1, 1, false, true, "Corvanta: Enhanced | Native dispatch: 50.00% | interpreted: 1 | paused"},
      {700, 12, true, false, "Corvanta: Enhanced | Native dispatch: 0.00% | interpreted: 12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(window_title_text(c.native, c.interpreted, c.interpreter_only, c.paused), c.expected);
}

TEST(FramePacing, Deadlines) {
  const std::uint64_t p = kFramePeriodNs;
  const std::uint64_t d = 1'000'000'000;
  // On time: the schedule advances by one period.
  EXPECT_EQ(next_frame_deadline(d, d, p), d + p);
  // 20 ms late (less than two periods after the previous deadline): keep the schedule.
  EXPECT_EQ(next_frame_deadline(d, d + 20'000'000, p), d + p);
  // Two periods after the previous deadline: restart from now.
  EXPECT_EQ(next_frame_deadline(d, d + 2 * p, p), d + 2 * p);
  EXPECT_EQ(next_frame_deadline(d, d + 2 * p - 1, p), d + p);
}

// A fake clock: sleeping advances time; every reading advances it 10 us.
struct FakeClock {
  std::uint64_t now = 0;
  std::vector<std::uint64_t> sleeps;
  std::uint64_t spins = 0;
  PacingClock clock() {
    return PacingClock{.now = [this] { return now += 10'000; },
                       .sleep_at_least = [this](std::uint64_t ns) { sleeps.push_back(ns), now += ns; },
                       .pause = [this] { ++spins; }};
  }
};

// Only the last 50 us before the deadline are spun: a wait that starts
// closer spins alone; a longer one sleeps up to that window (from the first
// reading), so a frame's wait never spins for long.
TEST(FramePacing, SleepThenSpin) {
  struct Case {
    std::uint64_t deadline;
    std::vector<std::uint64_t> sleeps;
    std::uint64_t most_spins;
  };
  const Case cases[] = {
      {40'000, {}, 4},
      {60'000, {}, 5},  // 50 us after the first reading: not more than the window
      {500'000, {500'000 - 10'000 - 50'000}, 5},
      {10'000'000, {10'000'000 - 10'000 - 50'000}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deadline);
    FakeClock fake;
    wait_until_deadline(c.deadline, fake.clock());
    EXPECT_EQ(fake.sleeps, c.sleeps);
    EXPECT_GT(fake.spins, 0u);
    EXPECT_LE(fake.spins, c.most_spins);
    EXPECT_GE(fake.now, c.deadline);
  }
}

TEST(FramePacing, RealWaitLandsAtOrAfterDeadline) {
  std::uint64_t deadline = platform::monotonic_nanos() + 3'000'000;
  wait_until_deadline(deadline);
  EXPECT_GE(platform::monotonic_nanos(), deadline);
}

}  // namespace
}  // namespace corvanta
