// TEMPORARY until the renderer records land.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>
namespace corvanta {
struct LayerPixel {
  // Any nonzero value counts as opaque in hud_source_pixel; at 0 the colour is ignored.
  std::uint16_t opaque = 0;
  std::uint16_t colour = 0;
  bool operator==(const LayerPixel&) const = default;
};
// Also the row stride: texel (x, y) sits at x + 240 * y.
inline constexpr std::uint64_t kHudLayerWidth = 240;
inline constexpr std::uint64_t kHudLayerHeight = 160;
using SharedPixels = std::shared_ptr<const std::vector<LayerPixel>>;
}  // namespace corvanta
