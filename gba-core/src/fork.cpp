// Copies of the bus for speculative runs, and the consistency check of a bus
// restored from a snapshot.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"

namespace gba {
namespace {

constexpr std::uint64_t kMaxImage = 0x8000000;

// Each test names the snapshot field it found out of bounds; the first
// failing one is reported.
std::optional<std::string_view> buffers_fault(const MemMap& m) {
  if (m.bios.size() != kBiosSize) return "bios";
  if (m.ewram.size() != kEwramSize) return "ewram";
  if (m.iwram.size() != kIwramSize) return "iwram";
  if (m.io.size() != kIoSize) return "io";
  if (m.palette.size() != kPaletteSize) return "palette";
  if (m.vram.size() != kVramSize) return "vram";
  if (m.oam.size() != kOamSize) return "oam";
  if (m.sram.size() != kSramSize) return "sram";
  if (m.framebuffer.size() != kFramebufferPixels) return "framebuffer";
  return std::nullopt;
}

std::optional<std::string_view> image_fault(const MemMap& m, std::uint64_t cartridge_len) {
  if (m.cartridge_rom_len != cartridge_len) return "cartridge_rom_len";
  if (m.real_bios) return "real_bios";
  if (m.rom.size() < cartridge_len || m.rom.size() > kMaxImage) return "runtime ROM";
  return std::nullopt;
}

// The clock-related fields must describe a state a running machine reaches;
// anything further out would make add_cycles replay missed line events or
// timer overflows, or produce a huge burst of samples.
std::optional<std::string_view> clocks_fault(const MemMap& m) {
  const std::uint64_t clock = m.clock;
  if (m.next_event < clock || m.next_event - clock > kCyclesPerFrame) return "next_event";
  if (clock < m.vline_start || clock - m.vline_start >= kCyclesPerLine) return "vline_start";
  const std::uint64_t cursor_limit = clock > UINT64_MAX - kCyclesPerSample ? UINT64_MAX : clock + kCyclesPerSample;
  if (m.audio_cursor > cursor_limit) return "audio_cursor";
  if (m.audio_cursor < clock && clock - m.audio_cursor > kCyclesPerFrame) return "audio_cursor";
  for (const Timer& t : m.timers) {
    if (t.last_sync > clock) return "timers";
    const bool clock_driven = (t.control & 0x80) != 0 && (t.control & 0x04) == 0;
    if (clock_driven && clock - t.last_sync > kCyclesPerFrame) return "timers";
  }
  return std::nullopt;
}

std::optional<std::string_view> save_chip_fault(const MemMap& m) {
  const bool wants_flash = m.backup == BackupKind::Flash64 || m.backup == BackupKind::Flash128;
  if (m.flash.has_value() != wants_flash) return "flash";
  if (m.eeprom.has_value() != (m.backup == BackupKind::Eeprom)) return "eeprom";
  if (m.flash) {
    const Flash& f = *m.flash;
    if (f.data.size() != (f.two_banks ? 2 * kFlashBankSize : kFlashBankSize)) return "flash";
    if (f.bank > (f.two_banks ? 1u : 0u)) return "flash";
  }
  if (m.eeprom) {
    const Eeprom& e = *m.eeprom;
    if (e.data.size() != kEepromSize || e.in_bits.size() > kEepromMaxBits) return "eeprom";
    if (const auto* reading = std::get_if<EepromReading>(&e.mode)) {
      if (reading->addr > 8191 || reading->bit > 68) return "eeprom";
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> sound_fault(const MemMap& m) {
  if (!std::ranges::all_of(m.fifo, [](const auto& q) { return q.size() <= kFifoCapacity; })) return "fifo";
  if (!std::ranges::all_of(m.fifo_tap, [](const auto& t) { return t.size() <= kFifoTapLimit; })) return "fifo_tap";
  if (m.audio_buf.size() > kAudioBufferLimit) return "audio_buf";
  if (m.psg_tap.size() > kAudioBufferLimit) return "psg_tap";
  // A non-finite value would be written as null, which no reader takes back.
  if (m.hle_tap.size() > kAudioBufferLimit ||
      !std::ranges::all_of(m.hle_tap, [](float f) { return std::isfinite(f); })) {
    return "hle_tap";
  }
  if (!m.apu.validate()) return "apu";
  if (m.pcm_overlay && !m.pcm_overlay->validate(m.fifo[0].size(), m.fifo[1].size())) return "pcm_overlay";
  return std::nullopt;
}

// Why a bus cannot be forked, if it cannot.
corvanta::Result<void> forkable(const MemMap& bus) {
  if (bus.rtc || bus.mp2k_mixer || bus.gax_mixer || bus.rdrv_mixer) {
    return corvanta::fail_text("Research fork does not support RTC or enhanced audio mixers");
  }
  return {};
}

}  // namespace

corvanta::Result<MemMap> MemMap::fork() const {
  if (auto r = forkable(*this); !r) return std::unexpected(r.error());
  // Every field is a value except the cartridge image, which the copy shares
  // until one side writes it.
  return MemMap(*this);
}

corvanta::Result<void> MemMap::fork_into(MemMap& copy) const {
  if (auto r = forkable(*this); !r) return r;
  // The copy keeps object lists of its own (found again from its OAM when
  // they differ), so that neither side shares them and each finds them again
  // in place.
  std::shared_ptr<ObjectLines> own = std::move(copy.object_lines);
  copy = *this;
  copy.object_lines = own.use_count() == 1 ? std::move(own) : nullptr;
  return {};
}

corvanta::Result<void> MemMap::validate_snapshot(std::uint64_t cartridge_len) const {
  auto fault = buffers_fault(*this);
  if (!fault) fault = image_fault(*this, cartridge_len);
  if (!fault) fault = clocks_fault(*this);
  if (!fault) fault = save_chip_fault(*this);
  if (!fault) fault = sound_fault(*this);
  if (fault) return corvanta::fail_text(fmt::format("{}: {}", kInvalidSnapshot, *fault));
  return {};
}

corvanta::Result<Machine> Machine::fork() const {
  auto bus_copy = bus.fork();
  if (!bus_copy) return std::unexpected(bus_copy.error());
  return Machine{cpu, {}, std::move(*bus_copy), decode_cache};
}

corvanta::Result<void> Machine::fork_into(std::optional<Machine>& copy) const {
  if (!copy) {
    auto forked = fork();
    if (!forked) return std::unexpected(forked.error());
    copy.emplace(std::move(*forked));
    return {};
  }
  if (auto r = bus.fork_into(copy->bus); !r) return r;
  copy->cpu = cpu;
  copy->native_view = {};
  copy->decode_cache = decode_cache;
  return {};
}

}  // namespace gba
