// The place for data the release supplies and this tree does not: each
// table below is a placeholder of our own, to be replaced by the real data.
#include "src/desktop/placeholder_data.h"

#include <array>
#include <string_view>

namespace corvanta {

namespace {

// PLACEHOLDER: the window icon. A 16 x 16 drawing ('#' dark, '+' light,
// '.' transparent), scaled 16 times.
constexpr std::array<std::string_view, 16> kIconDrawing = {
    "................",
    "..############..",
    ".##++++++++++##.",
    ".#++++++++++++#.",
    ".#+++######+++#.",
    ".#++##....##++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++#.......++#.",
    ".#++##....##++#.",
    ".#+++######+++#.",
    ".#++++++++++++#.",
    ".##++++++++++##.",
    "..############..",
    "................",
};

}  // namespace

std::vector<std::uint8_t> window_icon_rgba() {
  std::vector<std::uint8_t> rgba(kIconSize * kIconSize * 4, 0);
  constexpr int kScale = kIconSize / 16;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const char c = kIconDrawing[y / kScale][x / kScale];
      std::uint8_t* p = &rgba[(y * kIconSize + x) * 4];
      if (c == '#') {
        p[0] = 20, p[1] = 40, p[2] = 90, p[3] = 255;
      } else if (c == '+') {
        p[0] = 250, p[1] = 200, p[2] = 60, p[3] = 255;
      }
    }
  }
  return rgba;
}

}  // namespace corvanta
