// Progress of a long step (the traced run, the generation, the compile): on
// a terminal a bar redrawn in place (the step, done of all, elapsed time, an
// estimate of the time left); otherwise a plain line every few seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::nativegen {

enum class ProgressStyle { Bar, Lines };

// The work a step has done since it began working (its first count above
// zero): `done` more of its `unit`s in `nanos`.
struct WorkDone {
  std::uint64_t done = 0;
  std::uint64_t nanos = 0;
};

// The time left at the rate of the work done, once there is enough of it
// to tell (a twentieth of the total and a second of work, or all of it):
// before, nothing. Set-up before the first count and the first few results
// of parallel jobs say little of the rate.
std::optional<std::uint64_t> time_left(std::uint64_t done, std::uint64_t total, WorkDone work);

// The line for `done` of `total` `unit` after `elapsed_ns`, with the time
// `left` when known, e.g.
// "Compiling [#####.....] 12/40 units, 0:08 elapsed, about 0:19 left".
std::string progress_text(ProgressStyle style, std::string_view step, std::string_view unit, std::uint64_t done,
                          std::uint64_t total, std::uint64_t elapsed_ns, std::optional<std::uint64_t> left_ns);

// "m:ss" (or "h:mm:ss") of a duration.
std::string clock_text(std::uint64_t nanos);

class Progress {
 public:
  // Styled for standard output: a bar on a terminal, lines otherwise.
  Progress(std::string step, std::string unit, std::uint64_t total);
  Progress(std::string step, std::string unit, std::uint64_t total, ProgressStyle style);

  // Shows `done` when the last showing is old enough (a tenth of a second
  // for the bar, a few seconds for lines); the first call always shows.
  void update(std::uint64_t done);
  // Shows the final count and ends the bar's line.
  void finish();
  // Ends the bar's line without a final count (before an error is printed).
  void abandon();

 private:
  void show(std::uint64_t now);

  std::string step_;
  std::string unit_;
  std::uint64_t total_ = 0;
  ProgressStyle style_;
  std::uint64_t start_ = 0;
  std::uint64_t last_shown_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t shown_done_ = 0;
  // The first count above zero, where the rate is measured from.
  std::uint64_t first_done_ = 0;
  std::uint64_t first_time_ = 0;
  bool shown_ = false;
  bool open_line_ = false;
};

}  // namespace corvanta::nativegen
