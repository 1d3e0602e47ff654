// The progress texts: the bar and the plain line, with elapsed time and the
// estimate of the time left from the work done so far.
#include "src/nativegen/progress.h"

#include <gtest/gtest.h>

namespace corvanta::nativegen {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(Progress, TextsOfBarAndLines) {
  struct Case {
    ProgressStyle style;
    std::uint64_t done, total, elapsed;
    std::optional<std::uint64_t> left;
    const char* text;
  };
  const Case cases[] = {
      {ProgressStyle::Lines, 0, 40, 2 * kSecond, std::nullopt, "Compiling: 0/40 files, 0:02 elapsed, estimating"},
      {ProgressStyle::Lines, 10, 40, 30 * kSecond, 90 * kSecond,
       "Compiling: 10/40 files, 0:30 elapsed, about 1:30 left"},
      {ProgressStyle::Lines, 40, 40, 125 * kSecond, std::nullopt, "Compiling: 40/40 files, 2:05 elapsed, done"},
      {ProgressStyle::Lines, 1, 4, 3700 * kSecond, 11100 * kSecond,
       "Compiling: 1/4 files, 1:01:40 elapsed, about 3:05:00 left"},
      {ProgressStyle::Bar, 12, 24, 6 * kSecond, 6 * kSecond,
       "Compiling [############............] 12/24 files, 0:06 elapsed, about 0:06 left"},
      {ProgressStyle::Bar, 0, 0, 0, std::nullopt, "Compiling [########################] 0/0 files, 0:00 elapsed, done"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_text(c.style, "Compiling", "files", c.done, c.total, c.elapsed, c.left), c.text);
}

// The time left comes from the work done since the first count, and only
// once there is enough of it: a twentieth of the total and a second.
TEST(Progress, TimeLeftFromEnoughWorkDone) {
  struct Case {
    const char* name;
    std::uint64_t done, total;
    WorkDone work;
    std::optional<std::uint64_t> left;
  };
  const Case cases[] = {
      // 1.5 s of set-up, then the first 2,000 of a million in no time: a
      // step that ends two seconds later, not in a quarter of an hour.
      {"AfterSetUp", 2'000, 1'000'000, {0, 0}, std::nullopt},
      {"SetUpNotCounted", 500'000, 1'000'000, {250'000, kSecond}, 2 * kSecond},
      // The first of eight parallel compiles: one done says nothing of eight at a time.
      {"FirstOfParallelJobs", 1, 4'000, {0, 0}, std::nullopt},
      {"TooLittleOfTheTotal", 150, 4'000, {149, 60 * kSecond}, std::nullopt},
      {"TooShortATime", 400, 4'000, {399, kSecond / 2}, std::nullopt},
      {"Enough", 400, 4'000, {200, 100 * kSecond}, 3'600 * 100 * kSecond / 200},
      {"Done", 4'000, 4'000, {3'999, 100 * kSecond}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(time_left(c.done, c.total, c.work), c.left) << c.name;
}

}  // namespace
}  // namespace corvanta::nativegen
