// The window's short texts in their lines: a long text breaks at spaces and
// drops what does not fit, and a path in it loses its front first, so the
// file's name shows.
#include "src/desktop/text_lines.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(TextLines, APathLosesItsFrontSoTheFileNameShows) {
  struct Case {
    std::string text;
    std::size_t width, count;
    std::vector<std::string> lines;
  };
  const std::string home = "/home/player/games/corvanta/demo-install";
  const std::vector<Case> cases = {
      // Two files that differ only at their ends: each keeps its own name.
      {"Save failed: Cannot write " + home + "/data/config/controls.cfg: Permission denied",
       53,
       2,
       {"Save failed: Cannot write", ".../data/config/controls.cfg: Permission denied"}},
      {"Save failed: Cannot write " + home + "/data/config/controls.cfg.options-backup: Is a directory",
       53,
       2,
       {"Save failed: Cannot write", ".../controls.cfg.options-backup: Is a directory"}},
      // The name alone, when even that leaves no room for the rest.
      {"Save failed: Cannot write " + home + "/data/config/controls.cfg.options-backup: Not a regular file (a FIFO)",
       53,
       2,
       {"Save failed: Cannot write", ".../controls.cfg.options-backup: Not a regular file"}},
      // The status line's one line; a path at the text's end.
      {"Replay save failed: Cannot write " + home + home + "/replays/replay-20261216-013000: No space left on device",
       100,
       1,
       {"Replay save failed: Cannot write .../replays/replay-20261216-013000: No space left on device"}},
      {"Enhanced Options saved: " + home + "/data/config/enhanced.cfg",
       50,
       1,
       {"Enhanced Options saved: .../config/enhanced.cfg"}},
      // A text that fits keeps its path whole; one without a path is cut.
      {"Cannot write /a/b/c: Is a directory", 53, 2, {"Cannot write /a/b/c: Is a directory"}},
      {"Binding error: Camera shortcut conflicts with a gameplay binding of the same key", 30, 2,
       {"Binding error: Camera shortcut", "conflicts with a gameplay"}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_text_lines(c.text, c.width, c.count), c.lines) << c.text;
}

}  // namespace
}  // namespace corvanta
