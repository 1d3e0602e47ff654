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

// A fake clock: sleeping advances time; every reading advances it 0.1 ms.
struct FakeClock {
  std::uint64_t now = 0;
  std::vector<std::uint64_t> sleeps;
  std::uint64_t spins = 0;
  PacingClock clock() {
    return PacingClock{.now = [this] { return now += 100'000; },
                       .sleep_at_least = [this](std::uint64_t ns) { sleeps.push_back(ns), now += ns; },
                       .pause = [this] { ++spins; }};
  }
};

TEST(FramePacing, SleepThenSpin) {
  {
    FakeClock fake;  // 0.5 ms away: spin alone
    wait_until_deadline(500'000, fake.clock());
    EXPECT_TRUE(fake.sleeps.empty());
    EXPECT_GT(fake.spins, 0u);
    EXPECT_GE(fake.now, 500'000u);
  }
  {
    FakeClock fake;  // 10 ms away: 9 ms sleep (from the first reading), then spin
    wait_until_deadline(10'000'000, fake.clock());
    ASSERT_EQ(fake.sleeps.size(), 1u);
    EXPECT_EQ(fake.sleeps[0], 10'000'000u - 100'000u - 1'000'000u);
    EXPECT_GE(fake.now, 10'000'000u);
  }
}

TEST(FramePacing, RealWaitLandsAtOrAfterDeadline) {
  std::uint64_t deadline = platform::monotonic_nanos() + 3'000'000;
  wait_until_deadline(deadline);
  EXPECT_GE(platform::monotonic_nanos(), deadline);
}

}  // namespace
}  // namespace corvanta
