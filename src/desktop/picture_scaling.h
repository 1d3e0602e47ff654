// The nearest-pixel scaled copy of a 15-bit picture into 0x00RRGGBB rows,
// converted and scaled in one pass, placed where the software renderer puts
// a picture drawn over the whole logical area, and sampled as its nearest
// stretch samples, so the window's pixels are the same either way.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/desktop/window_placement.h"

namespace corvanta {

// One 15-bit pixel as 0x00RRGGBB: each 5-bit channel c becomes c << 3 | c >> 2.
inline std::uint32_t xrgb_pixel(std::uint16_t p) {
  const unsigned r = p & 0x1F, g = (p >> 5) & 0x1F, b = (p >> 10) & 0x1F;
  return ((r << 3) | (r >> 2)) << 16 | ((g << 3) | (g >> 2)) << 8 | ((b << 3) | (b >> 2));
}

// Where the renderer draws a picture over the whole logical area of
// `logical_w` x `logical_h` in an output of `output_w` x `output_h`,
// letterboxed at the renderer's `scale`.
WindowRect logical_picture_rect(int output_w, int output_h, int logical_w, int logical_h, float scale);

// The sampling of one scaled copy: eight output columns at a time, each
// eight taken from at most eight neighbouring source columns (a scale of at
// least one) that lie inside the source row, the columns after the last
// such group one at a time, and the source row of each output row.
struct NearestScale {
  struct Group {
    std::uint32_t first;           // the source column of the group's first output column
    std::uint8_t offsets[8];       // each output column's source column, from `first`
  };
  std::uint32_t source_w = 0, source_h = 0, w = 0, h = 0;
  std::vector<Group> groups;           // whole groups whose eight reads stay in the row
  std::vector<std::uint32_t> columns;  // the source column of each output column

  // The sampling of a `source_w` x `source_h` picture copied into `w` x `h`;
  // false (nothing changed) when that shrinks it or it is empty.
  bool prepare(std::uint32_t source_w, std::uint32_t source_h, std::uint32_t w, std::uint32_t h);
  std::uint32_t source_row(std::uint32_t y) const;
  // `rows` equal output rows from their source row, the first at `out`, the
  // others each `pitch` bytes after the one before: each output pixel
  // converted once and stored into all of them.
  void scale_rows(std::span<const std::uint16_t> source, std::uint8_t* out, std::size_t pitch,
                  std::size_t rows) const;
};

// Whether this processor runs the eight-column copy (AVX2).
bool nearest_scaling_supported();

}  // namespace corvanta
