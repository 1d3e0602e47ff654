// The progress texts: the bar and the plain line, with elapsed time and the
// estimate of the time left from the rate so far.
#include "src/nativegen/progress.h"

#include <gtest/gtest.h>

namespace corvanta::nativegen {
namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

TEST(Progress, TextsOfBarAndLines) {
  struct Case {
    ProgressStyle style;
    std::uint64_t done, total, elapsed;
    const char* text;
  };
  const Case cases[] = {
      {ProgressStyle::Lines, 0, 40, 2 * kSecond, "Compiling: 0/40 files, 0:02 elapsed, estimating"},
      {ProgressStyle::Lines, 10, 40, 30 * kSecond, "Compiling: 10/40 files, 0:30 elapsed, about 1:30 left"},
      {ProgressStyle::Lines, 40, 40, 125 * kSecond, "Compiling: 40/40 files, 2:05 elapsed, done"},
      {ProgressStyle::Lines, 1, 4, 3700 * kSecond, "Compiling: 1/4 files, 1:01:40 elapsed, about 3:05:00 left"},
      {ProgressStyle::Bar, 12, 24, 6 * kSecond,
       "Compiling [############............] 12/24 files, 0:06 elapsed, about 0:06 left"},
      {ProgressStyle::Bar, 0, 0, 0, "Compiling [########################] 0/0 files, 0:00 elapsed, done"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_text(c.style, "Compiling", "files", c.done, c.total, c.elapsed), c.text);
}

}  // namespace
}  // namespace corvanta::nativegen
