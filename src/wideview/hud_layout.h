// The scaled HUD: which texel of the 240 x 160 HUD layer each output pixel
// shows when the radar, status and message regions are drawn at 50 to 100
// percent, and the size stepping of the options menu.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/wideview/object_projection.h"

namespace corvanta {


// The percentage of a HudSize index (0-4); other indices act as 100.
double hud_percent(std::uint8_t size_index);

// `sizes` packs the radar, status and message size indices as
// radar | status << 8 | messages << 16.
HudLayout build_hud_layout(std::uint32_t sizes, const PresentationGeometry& geometry, bool edge_anchored);
// The same into `layout`, whose lists keep their room.
void build_hud_layout_into(HudLayout& layout, std::uint32_t sizes, const PresentationGeometry& geometry,
                           bool edge_anchored);

// The HUD colour at an output pixel, if any: the first region whose maps
// reach a texel it owns that is opaque.
std::optional<std::uint16_t> hud_source_pixel(const HudLayout& layout, std::span<const LayerPixel> hud_layer,
                                              std::size_t column, std::size_t row);

// Steps the radar, status and message size indices in place. Target 0 all
// regions, 1 radar, 2 status, 3 messages, 4 reset to 100 percent; direction
// 0 next, 1 previous.
void step_hud_size(std::array<std::uint8_t, 3>& sizes, unsigned target, unsigned direction);

}  // namespace corvanta
