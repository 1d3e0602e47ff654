// Placeholder definitions for device behaviour that lives in other modules.
// Each one is removed when its module implements it.
#include "gba-core/src/apu.h"
#include "gba-core/src/mem.h"
#include "gba-core/src/pcm_overlay.h"

namespace gba {

// ---- Sound unit (apu module). ----
std::int32_t Square::step(std::uint32_t, std::uint32_t) { return 0; }
void Apu::write_register(std::span<const std::uint8_t>, std::uint32_t, std::uint8_t) {}
std::pair<std::int16_t, std::int16_t> Apu::mix(std::span<const std::uint8_t>, const std::array<std::uint8_t, 16>&,
                                               std::uint32_t) {
  return {0, 0};
}
bool Apu::validate() const { return true; }

// ---- PCM overlay (pcm_overlay module). ----
void PcmOverlay::on_fifo_write(unsigned, bool) {}
bool PcmOverlay::validate(std::size_t, std::size_t) const { return true; }

// ---- Picture processor (ppu module). ----
void MemMap::render_line(unsigned) {}

// ---- Sample output (apu module). ----
void MemMap::audio_catch_up(std::uint64_t) {}

// ---- Fork and snapshot check (shadow/fork module). ----
corvanta::Result<MemMap> MemMap::fork() const {
  if (rtc || mp2k_mixer || gax_mixer || rdrv_mixer) {
    return corvanta::fail_text("Research fork does not support RTC or enhanced audio mixers");
  }
  return MemMap(*this);
}
corvanta::Result<void> MemMap::validate_snapshot(std::uint64_t) const { return {}; }

}  // namespace gba
