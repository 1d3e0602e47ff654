/*
 * Turns counts reported by a long step into a bar or plain lines. update records the count and
 * calls show when the last output is old enough; show measures the rate, has time_left and
 * progress_text make the text, and writes it. A step ends with finish, or with abandon on failure,
 * so that later output starts on a fresh line.
 */
#include "src/nativegen/progress.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "src/platform/clock.h"
#include "src/platform/process.h"
#include "src/platform/terminal.h"

namespace corvanta::nativegen {

namespace {

constexpr std::uint64_t kBarInterval = 100'000'000;     // 0.1 s
constexpr std::uint64_t kLineInterval = 3'000'000'000;  // 3 s
constexpr int kBarWidth = 24;

}  // namespace

std::string clock_text(std::uint64_t nanos) {
  const std::uint64_t seconds = nanos / 1'000'000'000;
  // 3725 s gives "1:02:05"; 125 s gives "2:05".
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::optional<std::uint64_t> time_left(std::uint64_t done, std::uint64_t total, WorkDone work) {
  constexpr std::uint64_t kEnoughNanos = 1'000'000'000;
  // Also keeps the division below from a zero count and the subtraction from wrapping.
  if (done >= total || work.done == 0) return std::nullopt;
  const bool enough = work.done * 20 >= total && work.nanos >= kEnoughNanos;
  if (!enough) return std::nullopt;
  // With 10 units done in 8 s, and 12 of 40 reached, 0.8 s each for the other 28 gives about 22 s.
  const double per = static_cast<double>(work.nanos) / static_cast<double>(work.done);
  return static_cast<std::uint64_t>(per * static_cast<double>(total - done));
}

std::string progress_text(ProgressStyle style, std::string_view step, std::string_view unit, std::uint64_t done,
                          std::uint64_t total, std::uint64_t elapsed_ns, std::optional<std::uint64_t> left_ns) {
  std::string left = "estimating";
  if (done >= total)
    left = "done";
  else if (left_ns)
    left = fmt::format("about {} left", clock_text(*left_ns));
  const std::string counts = fmt::format("{}/{} {}, {} elapsed, {}", done, total, unit, clock_text(elapsed_ns), left);
  if (style == ProgressStyle::Lines) return fmt::format("{}: {}", step, counts);
  // 12 of 40 fills 12 * 24 / 40 = 7 cells. A total of zero shows a full bar rather than dividing
  // by it, and a count above the total is capped so the empty part cannot go negative.
  const int filled = total == 0 ? kBarWidth
                                : static_cast<int>(std::min<std::uint64_t>(done, total) * kBarWidth / total);
  return fmt::format("{} [{}{}] {}", step, std::string(static_cast<std::size_t>(filled), '#'),
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '.'), counts);
}

Progress::Progress(std::string step, std::string unit, std::uint64_t total)
    : Progress(std::move(step), std::move(unit), total,
               platform::stdout_is_terminal() ? ProgressStyle::Bar : ProgressStyle::Lines) {}

Progress::Progress(std::string step, std::string unit, std::uint64_t total, ProgressStyle style)
    : step_(std::move(step)), unit_(std::move(unit)), total_(total), style_(style),
      start_(platform::monotonic_nanos()) {}

void Progress::update(std::uint64_t done) {
  done_ = done;
  const std::uint64_t now = platform::monotonic_nanos();
  // A zero first_time_ means no work seen yet. The first count is the baseline and is not itself
  // measured: if it is 2, a later 12 counts as 10 units.
  if (first_time_ == 0 && done > 0) {
    first_time_ = now;
    first_done_ = done;
  }
  const std::uint64_t interval = style_ == ProgressStyle::Bar ? kBarInterval : kLineInterval;
  // The count is stored even when nothing is shown, so the next showing has the latest.
  if (shown_ && now - last_shown_ < interval) return;
  show(now);
}

void Progress::show(std::uint64_t now) {
  shown_ = true;
  shown_done_ = done_;
  last_shown_ = now;
  const WorkDone work = first_time_ == 0 ? WorkDone{} : WorkDone{done_ - first_done_, now - first_time_};
  std::string text = progress_text(style_, step_, unit_, done_, total_, now - start_, time_left(done_, total_, work));
  if (style_ == ProgressStyle::Bar) {
    // Clear what a longer earlier line left.
    (void)platform::write_stdout(fmt::format("\r{}\x1b[K", text));
    open_line_ = true;
  } else {
    (void)platform::write_stdout(text + "\n");
  }
}

void Progress::finish() {
  done_ = total_;
  // The bar is redrawn regardless of the interval; in line style the final count is printed only
  // if it was not the last one shown.
  if (!shown_ || shown_done_ != total_ || style_ == ProgressStyle::Bar) show(platform::monotonic_nanos());
  abandon();
}

void Progress::abandon() {
  // Clearing the flag makes a second call write nothing.
  if (open_line_) (void)platform::write_stdout("\n");
  open_line_ = false;
}

}  // namespace corvanta::nativegen
