// The runner's read8 and read32 slots, installed in every mode: the normal
// bus read and, for read32, the mouse-aim read override. The sound-effect
// work that watches the guest's sound engine joins them with Enhanced Output.
#pragma once

#include <cstdint>

namespace gba {
struct Machine;
}

namespace corvanta {

// The bus read8 (zero-extended).
std::uint32_t polyphonic_read8_hook(gba::Machine* machine, std::uint32_t address) noexcept;
// The bus read32, replaced by aim_read_override (width 4) when it applies.
std::uint32_t polyphonic_read32_hook(gba::Machine* machine, std::uint32_t address) noexcept;

}  // namespace corvanta
