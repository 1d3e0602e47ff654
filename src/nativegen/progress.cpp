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
  if (seconds >= 3600) return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string progress_text(ProgressStyle style, std::string_view step, std::string_view unit, std::uint64_t done,
                          std::uint64_t total, std::uint64_t elapsed_ns) {
  std::string left = "estimating";
  if (done > 0 && total > done) {
    const double per = static_cast<double>(elapsed_ns) / static_cast<double>(done);
    left = fmt::format("about {} left", clock_text(static_cast<std::uint64_t>(per * static_cast<double>(total - done))));
  } else if (done >= total) {
    left = "done";
  }
  const std::string counts = fmt::format("{}/{} {}, {} elapsed, {}", done, total, unit, clock_text(elapsed_ns), left);
  if (style == ProgressStyle::Lines) return fmt::format("{}: {}", step, counts);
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
  const std::uint64_t interval = style_ == ProgressStyle::Bar ? kBarInterval : kLineInterval;
  if (shown_ && now - last_shown_ < interval) return;
  show(now);
}

void Progress::show(std::uint64_t now) {
  shown_ = true;
  shown_done_ = done_;
  last_shown_ = now;
  std::string text = progress_text(style_, step_, unit_, done_, total_, now - start_);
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
  if (!shown_ || shown_done_ != total_ || style_ == ProgressStyle::Bar) show(platform::monotonic_nanos());
  abandon();
}

void Progress::abandon() {
  if (open_line_) (void)platform::write_stdout("\n");
  open_line_ = false;
}

}  // namespace corvanta::nativegen
