// The handheld's two rectangular windows, read from a scene's I/O registers
// and laid over the output rows and columns of a wide frame.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/wideview/object_projection.h"

namespace corvanta {

// A window control: bit 0 BG0, 1 BG1, 2 BG2, 3 BG3, 4 OBJ, 5 colour effects.
inline constexpr std::uint8_t kControlAll = 0x3F;

struct WindowSettings {
  double shift_x = 0, shift_y = 0;  // camera shift of the presented frame, guest pixels
  double zoom = 1;                  // presentation zoom
  std::uint16_t bounds[4] = {};     // WIN0H, WIN1H, WIN0V, WIN1V
  std::uint16_t win0 = 0, win1 = 0;
  std::uint16_t enables = 0;  // DISPCNT & 0x6000
  std::uint16_t outside = 0;
  bool window_blend = false;  // window 0 hides effects over a ground-over-objects blend
};

// Per output column and row: 0 outside, 1 window 0, 2 window 1, 3 both.
// Both lists are empty when no window is enabled.
struct WindowMasks {
  std::vector<std::uint8_t> columns;
  std::vector<std::uint8_t> rows;
  std::uint8_t controls[4] = {kControlAll, kControlAll, kControlAll, kControlAll};
};

// `io` holds at least 0x56 bytes (the blend registers are part of the
// window-blend test).
WindowSettings window_rects(std::span<const std::uint8_t> io);

WindowMasks window_masks(const WindowSettings& settings, const PresentationGeometry& geometry);

// The same into `masks`, whose lists keep their memory.
void window_masks_into(WindowMasks& masks, const WindowSettings& settings, const PresentationGeometry& geometry);

inline std::uint8_t window_control(const WindowMasks& masks, std::size_t column, std::size_t row) {
  if (masks.columns.empty()) return kControlAll;
  return masks.controls[masks.columns[column] & masks.rows[row]];
}

}  // namespace corvanta
