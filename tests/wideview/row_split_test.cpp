// Splitting rows over two threads, with the processor-count and the
// thread-start seams.
#include "src/wideview/row_split.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "src/platform/threads.h"

namespace corvanta {
namespace {

struct SplitCase {
  const char* name;
  unsigned processors;
  bool spawn_fails;
  std::uint64_t width, rows;
  // A set, because two halves that run at once may arrive in either order.
  std::set<std::pair<std::uint64_t, std::uint64_t>> calls;
  bool other_thread;  // some half ran beside the calling thread
};

TEST(RowSplit, HalvesLargePicturesOnlyWithTwoProcessors) {
  // The limit lies between 719 x 480 = 345120 pixels, drawn in one call, and 720 x 480 = 345600,
  // split at row 240. If no thread can start, the rows are still split but the caller draws both
  // halves itself.
  const SplitCase cases[] = {
      {"720 x 480 on two processors", 2, false, 720, 480, {{0, 240}, {240, 480}}, true},
      {"854 x 480 on two processors", 2, false, 854, 480, {{0, 240}, {240, 480}}, true},
      {"one processor", 1, false, 720, 480, {{0, 480}}, false},
      {"below the threshold", 2, false, 719, 480, {{0, 480}}, false},
      {"no thread can start", 2, true, 720, 480, {{0, 240}, {240, 480}}, false},
  };
  for (const SplitCase& c : cases) {
    set_processor_count_for_tests(c.processors);
    platform::simulate_thread_start_failure(c.spawn_fails);
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> calls;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    const auto result = draw_rows_split(c.width, c.rows, [&](std::uint64_t first, std::uint64_t end) noexcept {
      // Both halves can be in here at once, and they share calls and other_thread.
      std::lock_guard guard(lock);
      calls.insert({first, end});
      other_thread |= std::this_thread::get_id() != caller;
      return Result<void>{};
    });
    EXPECT_TRUE(result) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(other_thread, c.other_thread) << c.name;
  }
  // The two overrides outlive the test body, so they are put back for the tests that follow.
  set_processor_count_for_tests(0);
  platform::simulate_thread_start_failure(false);
}

TEST(RowSplit, TheTopHalfsErrorWins) {
  set_processor_count_for_tests(2);
  // One pass uses a second thread and the other draws both halves on the caller. The error
  // returned must be the same in both, whichever half finishes first.
  for (const bool spawn_fails : {false, true}) {
    platform::simulate_thread_start_failure(spawn_fails);
    const auto both = draw_rows_split(720, 480, [](std::uint64_t first, std::uint64_t) noexcept -> Result<void> {
      return first == 0 ? fail_text("top") : fail_text("bottom");
    });
    ASSERT_FALSE(both);
    EXPECT_EQ(both.error().message, "top");
    // A top half that succeeds must not hide the bottom half's failure.
    const auto bottom_only = draw_rows_split(720, 480, [](std::uint64_t first, std::uint64_t) noexcept -> Result<void> {
      if (first == 0) return {};
      return fail_text("bottom");
    });
    ASSERT_FALSE(bottom_only);
    EXPECT_EQ(bottom_only.error().message, "bottom");
  }
  set_processor_count_for_tests(0);
  platform::simulate_thread_start_failure(false);
}

}  // namespace
}  // namespace corvanta
