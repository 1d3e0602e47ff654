// The handheld's colour special effects (alpha blending, brightening,
// darkening, semi-transparent objects) for the wide frame.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "gba-core/src/ppu.h"

namespace corvanta {

// Layer identities: the handheld's BLDCNT bit numbers.
enum class Layer : std::uint8_t { Bg0 = 0, Bg1 = 1, Bg2 = 2, Obj = 4, Backdrop = 5 };

struct LayerColour {
  std::uint16_t colour = 0;
  Layer layer = Layer::Backdrop;
  bool semi_transparent = false;  // a semi-transparent object pixel
};

struct BlendRegisters {
  std::uint16_t bldcnt = 0, bldalpha = 0, bldy = 0;

  // BLDCNT, BLDALPHA and BLDY of an I/O register list (at least 0x56 bytes).
  static BlendRegisters from_io(std::span<const std::uint8_t> io);

  // Whether a first or second target is set for `layer`.
  bool first_target(Layer layer) const { return (bldcnt >> static_cast<unsigned>(layer)) & 1; }
  bool second_target(Layer layer) const { return (bldcnt >> (8 + static_cast<unsigned>(layer))) & 1; }
  unsigned mode() const { return (bldcnt >> 6) & 3; }
  // Whether any pixel of a frame can come out changed: semi-transparent
  // objects over a second target, brightening or darkening of a first
  // target, or alpha blending between targets.
  bool may_change(bool any_semi_transparent) const;
};

// The effect weights of the blend registers (each at most 16).
struct BlendWeights {
  int eva = 0, evb = 0, evy = 0;
};

inline BlendWeights blend_weights(const BlendRegisters& blend) {
  auto weight = [](unsigned bits) { return static_cast<int>(std::min(16u, bits & 0x1F)); };
  return {weight(blend.bldalpha), weight(blend.bldalpha >> 8u), weight(blend.bldy)};
}

// The colour shown for `top` over `second` under window control `control`
// (bit 5: effects allowed), without bit 15. The arithmetic is the machine's
// own, so the wide frame matches the handheld's picture. Inline: the
// compositor calls it for every pixel, with the weights worked out once.
inline std::uint16_t apply_colour_effect(const LayerColour& top, const LayerColour& second, std::uint8_t control,
                                         const BlendRegisters& blend, const BlendWeights& w) {
  const std::uint16_t a = top.colour & 0x7FFF, b = second.colour & 0x7FFF;
  const bool blends = blend.second_target(second.layer);
  if (top.layer == Layer::Obj && top.semi_transparent && blends) return gba::blend_alpha(a, b, w.eva, w.evb);
  if (!(control & 0x20) || !blend.first_target(top.layer)) return a;
  switch (blend.mode()) {
    case 1:
      return blends ? gba::blend_alpha(a, b, w.eva, w.evb) : a;
    case 2:
      return gba::brighten(a, w.evy);
    case 3:
      return gba::darken(a, w.evy);
    default:
      return a;
  }
}

inline std::uint16_t apply_colour_effect(const LayerColour& top, const LayerColour& second, std::uint8_t control,
                                         const BlendRegisters& blend) {
  return apply_colour_effect(top, second, control, blend, blend_weights(blend));
}

// The per-channel average, rounded down, of two colours: the window-blend
// mix of a high-resolution semi-transparent world object with the ground.
constexpr std::uint16_t average_colour(std::uint16_t a, std::uint16_t b) {
  unsigned out = 0;
  for (unsigned shift : {0u, 5u, 10u}) out |= ((((a >> shift) & 31u) + ((b >> shift) & 31u)) >> 1) << shift;
  return static_cast<std::uint16_t>(out);
}

}  // namespace corvanta
