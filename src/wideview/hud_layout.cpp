/*
 * Maps output pixels back to texels of the HUD layer, so three regions can be scaled separately.
 * Building a layout fills one column list and one row list per region, and the pixel lookup
 * combines an entry of each, so the scaling arithmetic runs once per column and row rather than
 * per pixel. The size stepping is separate and works on the unpacked indices.
 */
#include "src/wideview/hud_layout.h"

#include <cmath>
#include <iterator>

#include "src/common/presentation.h"

namespace corvanta {

namespace {

struct RegionDefinition {
  std::uint32_t x0, x1, y0, y1;
  double anchor_x, anchor_y;
};

constexpr RegionDefinition kRegions[3] = {
    {0, 64, 0, 64, 8.0, 8.0},       // radar
    {120, 240, 0, 64, 232.0, 8.0},  // status
    {0, 240, 0, 160, 120.0, 152.0}  // messages
};

constexpr std::uint8_t kOriginal = 4;

// The region (0 radar, 1 status, 2 messages) that owns a source texel.
unsigned texel_owner(std::uint32_t sx, std::uint32_t sy) {
  // The message rectangle spans the whole layer, so this split keeps it from drawing radar or
  // status texels again; columns 64 to 119 of the top rows stay with messages.
  if (sy < 64 && sx < 64) return 0;
  if (sy < 64 && sx >= 120) return 1;
  return 2;
}

void axis_map(std::vector<HudMapEntry>& out, std::size_t count, double scale, double shift, double anchor,
              double percent, std::uint32_t lo, std::uint32_t hi) {
  out.assign(count, HudMapEntry{});
  for (std::size_t i = 0; i < count; ++i) {
    const double u = static_cast<double>(i) / scale - shift;
    // The anchor maps to itself at any size. At 50 percent with anchor 8, u = 10 gives (10 - 8) *
    // 2 + 8 = 12.
    const double source = (u - anchor) * 100.0 / percent + anchor;
    if (source >= lo && source < hi) out[i] = {true, static_cast<std::uint32_t>(std::floor(source))};
  }
}

}  // namespace

double hud_percent(std::uint8_t size_index) {
  return size_index < std::size(kHudSizes) ? hud_size_percent(kHudSizes[size_index]) : 100.0;
}

HudLayout build_hud_layout(std::uint32_t sizes, const PresentationGeometry& g, bool edge_anchored) {
  HudLayout layout;
  build_hud_layout_into(layout, sizes, g, edge_anchored);
  return layout;
}

void build_hud_layout_into(HudLayout& layout, std::uint32_t sizes, const PresentationGeometry& g,
                           bool edge_anchored) {
  const auto scale = static_cast<double>(g.scale);
  const double b = static_cast<double>(g.offset) / scale;
  // With offset 160 and scale 4, b is 40: edge-anchored shifts are 0, 80 and 40, otherwise all are
  // 40.
  const double shifts[3] = {edge_anchored ? b - b : b, edge_anchored ? b + b : b, b};
  for (unsigned i = 0; i < 3; ++i) {
    const RegionDefinition& d = kRegions[i];
    const double p = hud_percent(static_cast<std::uint8_t>(sizes >> (8 * i)));
    axis_map(layout.regions[i].columns, g.width, scale, shifts[i], d.anchor_x, p, d.x0, d.x1);
    axis_map(layout.regions[i].rows, g.height, scale, 0.0, d.anchor_y, p, d.y0, d.y1);
  }
}

std::optional<std::uint16_t> hud_source_pixel(const HudLayout& layout, std::span<const LayerPixel> hud_layer,
                                              std::size_t column, std::size_t row) {
  for (unsigned i = 0; i < 3; ++i) {
    const HudMapEntry c = layout.regions[i].columns[column];
    const HudMapEntry r = layout.regions[i].rows[row];
    // A transparent or foreign texel falls through to the next region, since scaled regions can
    // overlap.
    if (!c.present || !r.present || texel_owner(c.index, r.index) != i) continue;
    const LayerPixel& texel = hud_layer[c.index + kHudLayerWidth * r.index];
    if (texel.opaque) return texel.colour;
  }
  return std::nullopt;
}

void step_hud_size(std::array<std::uint8_t, 3>& sizes, unsigned target, unsigned direction) {
  // Adding 4 modulo 5 steps back without going below zero: 0 becomes 4.
  auto step = [direction](unsigned i) { return static_cast<std::uint8_t>((i + (direction == 0 ? 1 : 4)) % 5); };
  if (target >= 1 && target <= 3) {
    sizes[target - 1] = step(sizes[target - 1]);
  } else if (target == 0) {
    const bool equal = sizes[0] == sizes[1] && sizes[1] == sizes[2];
    // Mixed sizes step from 4, so they become 0 going forward or 3 going back.
    sizes.fill(step(equal ? sizes[0] : kOriginal));
  } else if (target == 4) {
    sizes.fill(kOriginal);
  }
}

}  // namespace corvanta
