// TEMPORARY until the renderer records land.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
#include "src/wideview/layer_pixel.h"
namespace corvanta {
struct PresentationGeometry {
  std::uint64_t width = 720;
  std::uint64_t height = 480;
  std::uint64_t scale = 3;
  std::uint64_t offset = 0;
  bool operator==(const PresentationGeometry&) const = default;
};
inline constexpr PresentationGeometry kOriginalGeometry{720, 480, 3, 0};
// Column 67 is guest x 0, as window_masks_into subtracts the offset; the margins add 67 output
// pixels on each side: 720 + 2 * 67 = 854.
inline constexpr PresentationGeometry kWideGeometry{854, 480, 3, 67};
}  // namespace corvanta
