/*
 * Reads the blend registers and tests whether they could alter a frame.
 */
#include "src/wideview/color_effects.h"

#include "src/wideview/register_bytes.h"

namespace corvanta {

BlendRegisters BlendRegisters::from_io(std::span<const std::uint8_t> io) {
  return {read_le16(io, 0x50), read_le16(io, 0x52), read_le16(io, 0x54)};
}

bool BlendRegisters::may_change(bool any_semi_transparent) const {
  const bool any_second = (bldcnt & 0x3F00) != 0;
  const bool any_first = (bldcnt & 0x3F) != 0;
  // Modes 2 and 3 need only a first target; mode 1 needs both.
  return (any_semi_transparent && any_second) || (any_first && (mode() >= 2 || (mode() == 1 && any_second)));
}

}  // namespace corvanta
