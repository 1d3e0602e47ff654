// Simultaneous sound effects: the runner's read8 and read32 slots, installed
// in every mode. Beyond the normal bus read (and, for read32, the mouse-aim
// read override) they act only while the machine carries a PCM overlay, at
// the guest sound driver's own reads:
//  - read8 of the sound-request byte starts an overlay voice for the
//    requested effect;
//  - read32 of the driver's queue head and buffer pointers renders, as float
//    samples keyed by the IWRAM address of the mix-buffer byte they belong
//    to, the channels queued behind the heads of queues 0 and 2 and the
//    voices the guest no longer plays, and moves them along with the guest's
//    own buffer moves.
// The machine carries each float beside the FIFO byte DMA copies from that
// address, and Enhanced Output adds them to the FIFO channels. The guest's
// own 8-bit mix is left untouched. All guest addresses are those of the
// supported cartridge; every value is range-checked and a bad one skips the
// voice, slot or pass silently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gba-core/src/pcm_overlay.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

// The bus read8 (zero-extended), then the voice start at a sound request.
std::uint32_t polyphonic_read8_hook(gba::Machine* machine, std::uint32_t address) noexcept;
// The overlay work at the driver's reads, then the bus read32, replaced by
// aim_read_override (width 4) when it applies.
std::uint32_t polyphonic_read32_hook(gba::Machine* machine, std::uint32_t address) noexcept;

// One mix-buffer pass into the overlay's memory: h = 0 renders queue 0 into
// buffer A with the extra `voices`, h = 2 queue 2 into buffer B. `used`
// holds the sample addresses already rendered (or played by the guest) and
// grows by those rendered here.
void mix_overlay_voices(gba::MemMap& bus, unsigned h, std::vector<std::uint32_t>& used,
                        std::span<const gba::PcmVoice> voices);

}  // namespace corvanta
