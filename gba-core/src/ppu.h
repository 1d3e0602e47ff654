// Scanline picture processor: line buffers and the colour-effect arithmetic.
// The drawing itself is MemMap::render_line, render_text_bg and
// render_affine_bg, implemented in ppu.cpp.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "gba-core/src/mem.h"

namespace gba {

// One background line: a colour per pixel, or kTransparent.
inline constexpr std::uint16_t kTransparent = 0xFFFF;
using BgLine = std::array<std::uint16_t, kScreenWidth>;

// Everything the object pass produces for one line. Priorities are 0-3, or
// kNoObject where no object pixel was drawn. The pixel arrays are set by
// clear() and read only when `filled`: most lines hold no object, and they
// then skip the stores.
struct ObjLine {
  static constexpr std::uint8_t kNoObject = 255;

  void clear() {
    color.fill(0);
    priority.fill(kNoObject);
    semi.fill(0);
    window.fill(0);
    filled = true;
  }

  bool filled = false;
  bool any_semi = false;                    // some semi-transparent pixel was drawn
  std::array<bool, 4> any_at{};             // some pixel was drawn at each priority
  std::array<std::uint16_t, kScreenWidth> color;
  std::array<std::uint8_t, kScreenWidth> priority;
  // 1 or 0 per pixel; bytes rather than bools, so that loops over them widen.
  std::array<std::uint8_t, kScreenWidth> semi;    // drawn by a semi-transparent object
  std::array<std::uint8_t, kScreenWidth> window;  // object-window mask
};

// Colour effects on 15-bit colours (red in bits 0-4). Coefficients are 0-16.
inline std::uint16_t blend_alpha(std::uint16_t a, std::uint16_t b, int eva, int evb) {
  const int r = std::min(31, ((a & 31) * eva + (b & 31) * evb + 8) >> 4);
  const int g6 = std::min(63, (((a >> 5) & 31) * 2 * eva + ((b >> 5) & 31) * 2 * evb + 8) >> 4);
  const int bl = std::min(31, (((a >> 10) & 31) * eva + ((b >> 10) & 31) * evb + 8) >> 4);
  return static_cast<std::uint16_t>(r | ((g6 >> 1) << 5) | (bl << 10));
}

inline std::uint16_t brighten(std::uint16_t c, int evy) {
  const int r = c & 31;
  const int g6 = ((c >> 5) & 31) * 2;
  const int b = (c >> 10) & 31;
  const int r2 = r + (((31 - r) * evy + 8) >> 4);
  const int g2 = (g6 * 16 + (63 - g6) * evy + 8) >> 5;
  const int b2 = b + (((31 - b) * evy + 8) >> 4);
  return static_cast<std::uint16_t>(r2 | (g2 << 5) | (b2 << 10));
}

inline std::uint16_t darken(std::uint16_t c, int evy) {
  const int r = c & 31;
  const int g6 = ((c >> 5) & 31) * 2;
  const int b = (c >> 10) & 31;
  const int r2 = r - ((r * evy + 7) >> 4);
  const int g2 = (g6 - ((g6 * evy + 6) >> 4)) >> 1;
  const int b2 = b - ((b * evy + 7) >> 4);
  return static_cast<std::uint16_t>(r2 | (g2 << 5) | (b2 << 10));
}

// Adds with two's-complement wrapping: affine reference points may hold any
// value and must never overflow.
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace gba
