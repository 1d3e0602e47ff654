// Copies of the bus for speculative runs, and the consistency check of a bus
// restored from a snapshot.
#include <algorithm>
#include <variant>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"

namespace gba {
namespace {

constexpr std::uint64_t kMaxImage = 0x8000000;

bool buffers_ok(const MemMap& m) {
  return m.bios.size() == kBiosSize && m.ewram.size() == kEwramSize && m.iwram.size() == kIwramSize &&
         m.io.size() == kIoSize && m.palette.size() == kPaletteSize && m.vram.size() == kVramSize &&
         m.oam.size() == kOamSize && m.sram.size() == kSramSize && m.framebuffer.size() == kFramebufferPixels;
}

// The clock-related fields must describe a state a running machine reaches;
// anything further out would make add_cycles replay missed line events or
// timer overflows, or produce a huge burst of samples.
bool clocks_ok(const MemMap& m) {
  const std::uint64_t clock = m.clock;
  if (!(m.next_event >= clock && clock >= m.vline_start)) return false;
  if (clock - m.vline_start >= kCyclesPerLine) return false;
  if (m.next_event - clock > kCyclesPerFrame) return false;
  const std::uint64_t cursor_limit = clock > UINT64_MAX - kCyclesPerSample ? UINT64_MAX : clock + kCyclesPerSample;
  if (m.audio_cursor > cursor_limit) return false;
  if (m.audio_cursor < clock && clock - m.audio_cursor > kCyclesPerFrame) return false;
  for (const Timer& t : m.timers) {
    if (t.last_sync > clock) return false;
    const bool clock_driven = (t.control & 0x80) != 0 && (t.control & 0x04) == 0;
    if (clock_driven && clock - t.last_sync > kCyclesPerFrame) return false;
  }
  return true;
}

bool save_chip_ok(const MemMap& m) {
  const bool wants_flash = m.backup == BackupKind::Flash64 || m.backup == BackupKind::Flash128;
  if (m.flash.has_value() != wants_flash) return false;
  if (m.eeprom.has_value() != (m.backup == BackupKind::Eeprom)) return false;
  if (m.flash) {
    const Flash& f = *m.flash;
    if (f.data.size() != (f.two_banks ? 2 * kFlashBankSize : kFlashBankSize)) return false;
    if (f.bank > (f.two_banks ? 1u : 0u)) return false;
  }
  if (m.eeprom) {
    const Eeprom& e = *m.eeprom;
    if (e.data.size() != kEepromSize || e.in_bits.size() > kEepromMaxBits) return false;
    if (const auto* reading = std::get_if<EepromReading>(&e.mode)) {
      if (reading->addr > 8191 || reading->bit > 68) return false;
    }
  }
  return true;
}

bool sound_buffers_ok(const MemMap& m) {
  return std::ranges::all_of(m.fifo, [](const auto& q) { return q.size() <= kFifoCapacity; }) &&
         std::ranges::all_of(m.fifo_tap, [](const auto& t) { return t.size() <= kFifoTapLimit; }) &&
         m.audio_buf.size() <= kAudioBufferLimit && m.psg_tap.size() <= kAudioBufferLimit &&
         m.hle_tap.size() <= kAudioBufferLimit;
}

}  // namespace

corvanta::Result<MemMap> MemMap::fork() const {
  if (rtc || mp2k_mixer || gax_mixer || rdrv_mixer) {
    return corvanta::fail_text("Research fork does not support RTC or enhanced audio mixers");
  }
  // Every field is a value except the cartridge image, which the copy shares
  // until one side writes it.
  return MemMap(*this);
}

corvanta::Result<void> MemMap::validate_snapshot(std::uint64_t cartridge_len) const {
  const bool ok = buffers_ok(*this) && cartridge_rom_len == cartridge_len && !real_bios &&
                  rom.size() >= cartridge_len && rom.size() <= kMaxImage && clocks_ok(*this) &&
                  save_chip_ok(*this) && sound_buffers_ok(*this) && apu.validate() &&
                  (!pcm_overlay || pcm_overlay->validate(fifo[0].size(), fifo[1].size()));
  if (!ok) return corvanta::fail_text("Invalid replay machine state");
  return {};
}

corvanta::Result<Machine> Machine::fork() const {
  auto bus_copy = bus.fork();
  if (!bus_copy) return std::unexpected(bus_copy.error());
  return Machine{cpu, std::move(*bus_copy), decode_cache};
}

}  // namespace gba
