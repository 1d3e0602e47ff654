// Splitting a picture's rows over two threads: large frames and material
// buffers are drawn in two halves when more than one processor is there.
#pragma once

#include <cstdint>

#include "src/common/error.h"
#include "src/common/function_ref.h"

namespace corvanta {

// Pictures of this many pixels or more are split.
inline constexpr std::uint64_t kSplitPixels = 345600;

// Whether more than one processor is available; the count is read once per
// process (unknown counts as one).
[[nodiscard]] bool parallel_rows_enabled();

// The processors the renderer may use: the count set for tests, else the
// real one (read once per process).
[[nodiscard]] unsigned rendering_processors();

// Tests: pretends `count` processors (0: the real count again).
void set_processor_count_for_tests(unsigned count);

// Draws rows [0, rows): when the picture has at least kSplitPixels pixels
// and parallel_rows_enabled(), rows [0, rows / 2) on a second thread
// and [rows / 2, rows) on the calling thread (which draws both when no
// thread can start); otherwise all rows on the calling thread. `draw` takes
// the first and end row. The result is the first half's error, else the
// second half's.
using RowDrawer = FunctionRef<Result<void>(std::uint64_t first, std::uint64_t end) /* noexcept */>;
[[nodiscard]] Result<void> draw_rows_split(std::uint64_t width, std::uint64_t rows, RowDrawer draw);

}  // namespace corvanta
