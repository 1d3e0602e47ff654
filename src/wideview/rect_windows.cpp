#include "src/wideview/rect_windows.h"

#include <algorithm>

#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

// Whether guest coordinate `a` lies in the range whose left or top edge is
// the register's high byte and whose exclusive end is its low byte; a range
// whose start exceeds its end wraps around.
bool in_range(std::uint16_t reg, double a) {
  const double lo = reg >> 8, hi = reg & 0xFF;
  if (lo <= hi) return lo <= a && a < hi;
  return a >= lo || a < hi;
}

// Mask values for one axis: `coordinate(i)` is the guest coordinate of
// output index i; `first` and `second` are window 0's and window 1's range.
template <class Coordinate>
void axis_mask(std::vector<std::uint8_t>& out, std::size_t count, std::uint16_t enables, std::uint16_t first,
               std::uint16_t second, Coordinate coordinate) {
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double a = coordinate(i);
    std::uint8_t v = (enables & 0x2000) && in_range(first, a) ? 1 : 0;
    if ((enables & 0x4000) && in_range(second, a)) v = v ? 3 : 2;
    out[i] = v;
  }
}

}  // namespace

WindowSettings window_rects(std::span<const std::uint8_t> io) {
  WindowSettings s;
  for (int i = 0; i < 4; ++i) s.bounds[i] = read_le16(io, 0x40 + 2 * static_cast<std::size_t>(i));
  const std::uint16_t winin = read_le16(io, 0x48);
  s.win0 = winin & 0x3F;
  s.win1 = (winin >> 8) & 0x3F;
  s.enables = read_le16(io, 0x00) & 0x6000;
  s.outside = read_le16(io, 0x4A) & 0x3F;
  const std::uint16_t bldalpha = read_le16(io, 0x52);
  s.window_blend = s.win0 == 0x17 && s.enables == 0x2000 && s.outside == 0x37 && read_le16(io, 0x50) == 0x1044 &&
                   (bldalpha & 0x1F) == 0 && (bldalpha & 0x1000) != 0;
  return s;
}

WindowMasks window_masks(const WindowSettings& s, const PresentationGeometry& g) {
  WindowMasks m;
  window_masks_into(m, s, g);
  return m;
}

void window_masks_into(WindowMasks& m, const WindowSettings& s, const PresentationGeometry& g) {
  m.columns.clear();
  m.rows.clear();
  std::fill(std::begin(m.controls), std::end(m.controls), kControlAll);
  if (s.enables == 0) return;
  const auto scale = static_cast<double>(g.scale);
  const auto offset = static_cast<double>(g.offset);
  // With the window-blend set-up the windows follow the scene's own frame:
  // the presented coordinate is taken back through the zoom and the shift.
  auto scene_frame = [&](double a, double limit, double shift) {
    if (!s.window_blend) return a;
    return std::min(limit - 1e-9, std::max(0.0, (a - 120) / s.zoom + 120 + shift));
  };
  axis_mask(m.columns, g.width, s.enables, s.bounds[0], s.bounds[1], [&](std::size_t c) {
    return scene_frame(static_cast<double>(c) / scale - offset / scale, 240, s.shift_x);
  });
  axis_mask(m.rows, g.height, s.enables, s.bounds[2], s.bounds[3],
            [&](std::size_t r) { return scene_frame(static_cast<double>(r) / scale, 160, s.shift_y); });
  m.controls[0] = static_cast<std::uint8_t>(s.outside);
  m.controls[1] = static_cast<std::uint8_t>(s.win0);
  m.controls[2] = static_cast<std::uint8_t>(s.win1);
  m.controls[3] = static_cast<std::uint8_t>(s.win0);
}

}  // namespace corvanta
