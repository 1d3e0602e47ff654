#include "src/wideview/color_effects.h"

#include <algorithm>

#include "gba-core/src/ppu.h"

namespace corvanta {

namespace {

std::uint16_t io16(std::span<const std::uint8_t> io, std::size_t off) {
  return static_cast<std::uint16_t>(io[off] | (io[off + 1] << 8));
}

int weight(unsigned bits) { return static_cast<int>(std::min(16u, bits & 0x1F)); }

}  // namespace

BlendRegisters BlendRegisters::from_io(std::span<const std::uint8_t> io) {
  return {io16(io, 0x50), io16(io, 0x52), io16(io, 0x54)};
}

bool BlendRegisters::may_change(bool any_semi_transparent) const {
  const bool any_second = (bldcnt & 0x3F00) != 0;
  const bool any_first = (bldcnt & 0x3F) != 0;
  return (any_semi_transparent && any_second) || (any_first && (mode() >= 2 || (mode() == 1 && any_second)));
}

// The arithmetic is the machine's own (its picture processor uses the same
// rules), so the wide frame matches the handheld's picture.
std::uint16_t apply_colour_effect(const LayerColour& top, const LayerColour& second, std::uint8_t control,
                                  const BlendRegisters& blend) {
  const std::uint16_t a = top.colour & 0x7FFF, b = second.colour & 0x7FFF;
  const bool effects = control & 0x20;
  const unsigned mode = blend.mode();
  const int eva = weight(blend.bldalpha), evb = weight(blend.bldalpha >> 8), evy = weight(blend.bldy);
  const bool blends = blend.second_target(second.layer);
  if (top.layer == Layer::Obj && top.semi_transparent && blends) return gba::blend_alpha(a, b, eva, evb);
  if (!effects || !blend.first_target(top.layer)) return a;
  switch (mode) {
    case 1: return blends ? gba::blend_alpha(a, b, eva, evb) : a;
    case 2: return gba::brighten(a, evy);
    case 3: return gba::darken(a, evy);
    default: return a;
  }
}

}  // namespace corvanta
