/*
 * Checks, from a table of wanted and usable rectangles, that a window is moved, and shrunk only if
 * too large, until it lies inside the usable area.
 */
#include "src/desktop/window_placement.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(WindowPlacement, StaysInsideTheUsableArea) {
  const WindowRect screen{0, 0, 1280, 720};
  struct Case {
    const char* what;
    WindowRect wanted;
    WindowRect usable;
    WindowRect expected;
  };
  // Rectangles are x, y, width, height. At y 90 a height of 640 would end at 730, so y becomes 80.
  // For shrinking, 600 / 640 turns 960 into 900. An all-zero area leaves the window unchanged.
  const Case cases[] = {
      {"fits: stays", {160, 90, 960, 540}, screen, {160, 90, 960, 540}},
      {"aspect Original grown at y 90: moved up", {160, 90, 960, 640}, screen, {160, 80, 960, 640}},
      {"past the left and top edges", {-50, -20, 960, 640}, screen, {0, 0, 960, 640}},
      {"past the right edge", {400, 0, 960, 640}, screen, {320, 0, 960, 640}},
      {"below a top panel", {160, 10, 960, 540}, {0, 32, 1280, 688}, {160, 32, 960, 540}},
      {"on a second display to the right", {1200, 90, 960, 640}, {1280, 0, 1920, 1080}, {1280, 90, 960, 640}},
      {"taller than the area: shrunk in proportion", {0, 0, 960, 640}, {0, 0, 1024, 600}, {0, 0, 900, 600}},
      {"wider than the area: shrunk in proportion", {100, 100, 960, 540}, {0, 0, 800, 600}, {0, 100, 800, 450}},
      {"no usable area known: unchanged", {160, 90, 960, 640}, {0, 0, 0, 0}, {160, 90, 960, 640}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_window(c.wanted, c.usable), c.expected) << c.what;
}

}  // namespace
}  // namespace corvanta
