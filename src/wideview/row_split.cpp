/*
 * Runs a row-drawing callback over a picture, in one call or as two concurrent halves, depending
 * on the pixel count and a processor count that tests can override.
 */
#include "src/wideview/row_split.h"

#include <atomic>

#include "src/platform/threads.h"

namespace corvanta {

namespace {
std::atomic<unsigned> g_processor_override{0};
}  // namespace

unsigned rendering_processors() {
  if (const unsigned forced = g_processor_override.load(std::memory_order_relaxed)) return forced;
  static const unsigned count = platform::processor_count();
  return count;
}

bool parallel_rows_enabled() { return rendering_processors() > 1; }

void set_processor_count_for_tests(unsigned count) { g_processor_override.store(count, std::memory_order_relaxed); }

Result<void> draw_rows_split(std::uint64_t width, std::uint64_t rows, RowDrawer draw) {
  // A 720 by 480 picture has exactly 345600 pixels and is therefore split.
  if (width * rows < kSplitPixels || !parallel_rows_enabled()) return draw(0, rows);
  const std::uint64_t middle = rows / 2;
  // Separate results keep the two threads from sharing one.
  Result<void> top, bottom;
  platform::run_scoped_pair([&] { top = draw(0, middle); }, [&] { bottom = draw(middle, rows); });
  return top ? bottom : top;
}

}  // namespace corvanta
