/*
 * Adds voices beside the guest's own mix by acting at chosen reads of its sound driver. The read8
 * hook passes a sound request to start_voice, which appends to the overlay's voice list. The
 * read32 hook runs overlay_work, where the program counter decides between moving floats along
 * with a buffer move and running mix_pass. That pass renders queued channels and remaining voices
 * through mix_overlay_voices, then advances the voices. Everything is shared through
 * bus.pcm_overlay, which the hooks test before the helpers dereference it.
 */
#include "src/audio/polyphonic_hooks.h"

#include <algorithm>
#include <array>
#include <optional>

#include "gba-core/src/exec.h"
#include "gba-core/src/native_side.h"
#include "src/game/guest_ram.h"
#include "src/native/native_host.h"

namespace corvanta {

namespace {

using guest::ewram_byte;
using guest::ewram_word;
using guest::load_le;

// The guest's sound request.
constexpr std::uint32_t kSoundRequestByte = 0x020001DC;
constexpr std::uint32_t kSoundRequestPc = 0x08034D72;
constexpr std::uint32_t kRequestOwner = 0x02000F10;  // must equal r4 at the request
constexpr std::uint32_t kEffectVolumeSetting = 0x02010C61;
constexpr std::uint32_t kFirstSoundNumber = 201;
constexpr std::uint32_t kSoundCount = 272;
constexpr std::uint32_t kSoundTable = 0xCA74DC;   // cartridge offset: PCM header address per sound
constexpr std::uint32_t kVolumeShifts = 0xCA665C;  // cartridge offset: right shift per volume setting

// The driver's channel slots and queues.
constexpr std::uint32_t kSlotBase = 0x02027344;
constexpr std::uint32_t kSlotSize = 44;
constexpr std::uint32_t kSlotCount = 64;
constexpr std::uint32_t kQueueHeads = 0x02027EBC;
constexpr std::uint32_t kBufferA = 0x02027ECC;
constexpr std::uint32_t kBufferB = 0x02027ED0;
constexpr std::uint32_t kMoveOffset = 0x02027ED8;
constexpr std::uint32_t kMoveCount = 0x02027EDC;

// Guest code positions of the driver's reads.
constexpr std::uint32_t kMoveTailA = 0x0803242E;
constexpr std::uint32_t kMoveB = 0x0803244E;
constexpr std::uint32_t kMixPass = 0x08032496;

constexpr std::uint32_t kPassSamples = 160;
constexpr std::uint32_t kBufferWindow = 320;
constexpr std::uint32_t kMaxSamples = 0x100000;
constexpr std::size_t kMaxVoices = 16;
constexpr float kVolumeScale = 0.00390625f;  // 1/256

// The lower bound is tested first because the subtraction is unsigned. An accepted address also
// gives an index below 64 for the visited array.
bool valid_slot(std::uint32_t a) {
  return a >= kSlotBase && (a - kSlotBase) % kSlotSize == 0 && (a - kSlotBase) / kSlotSize < kSlotCount;
}
// The upper limit leaves room for the whole 320-byte window: 0x03007EC0 + 0x140 = 0x03008000, the
// end of IWRAM.
bool valid_buffer(std::uint32_t a) { return a >= 0x03000000 && a <= 0x03007EC0; }

// An unreadable word becomes 0, which valid_slot and valid_buffer both reject, so a broken link
// ends a queue walk.
std::uint32_t word(const gba::MemMap& bus, std::uint32_t address) {
  return ewram_word(bus.ewram, address).value_or(0);
}

// The cartridge offset of a cartridge address, when `bytes` bytes from it
// lie inside the image.
std::optional<std::uint64_t> cart_range(const gba::MemMap& bus, std::uint64_t address, std::uint64_t bytes) {
  if (address < guest::kCartridgeBase) return std::nullopt;
  const std::uint64_t o = address - guest::kCartridgeBase;
  if (o > bus.rom.size() || bus.rom.size() - o < bytes) return std::nullopt;
  return o;
}

// The signed 8-bit sample at a cartridge offset.
float pcm(const gba::MemMap& bus, std::uint64_t offset) {
  // Does no bounds check; the offset must come from a range that cart_range accepted.
  return static_cast<float>(static_cast<std::int8_t>(bus.rom.data()[offset]));
}

// A PCM header (type word 0) ends right before `sample`.
bool pcm_header_before(const gba::MemMap& bus, std::uint32_t sample) {
  if (sample < guest::kCartridgeBase + 16) return false;
  const auto o = cart_range(bus, sample - 16, 16);
  return o && load_le<std::uint32_t>(bus.rom.bytes(), *o) == 0u;
}

void start_voice(gba::Machine& m) {
  auto& bus = m.bus;
  // A number below 201 wraps to a huge value, so the single comparison with kSoundCount rejects
  // both ends.
  const std::uint32_t id = m.cpu.regs[1] - kFirstSoundNumber;
  if (id >= kSoundCount || m.cpu.regs[4] != word(bus, kRequestOwner)) return;
  const auto p = load_le<std::uint32_t>(bus.rom.bytes(), kSoundTable + 4 * id);
  if (!p) return;
  const auto header = cart_range(bus, *p, 16);
  if (!header || load_le<std::uint32_t>(bus.rom.bytes(), *header) != 0u) return;
  // Cut to whole passes, as mix_pass advances voices by 160: 1000 samples become 960, and fewer
  // than 160 become 0 and are refused. The dereference relies on the 16-byte header check above.
  const std::uint32_t len = *load_le<std::uint32_t>(bus.rom.bytes(), *header + 12) / kPassSamples * kPassSamples;
  if (len == 0 || len > kMaxSamples || !cart_range(bus, std::uint64_t{*p} + 16, len)) return;
  const auto setting = ewram_byte(bus.ewram, kEffectVolumeSetting);
  const auto shift = setting ? load_le<std::uint8_t>(bus.rom.bytes(), kVolumeShifts + *setting) : std::nullopt;
  if (!shift || *shift > 8) return;
  auto& voices = bus.pcm_overlay->voices;
  const std::uint32_t sample = *p + 16;
  // A repeated request restarts the effect instead of layering it on itself. At the limit the
  // voice at the front, the earliest started, makes room.
  std::erase_if(voices, [&](const gba::PcmVoice& v) { return v.sample == sample; });
  if (voices.size() >= kMaxVoices) voices.erase(voices.begin());
  voices.push_back({sample, 0, len, static_cast<std::uint16_t>(256u >> *shift)});
}

// memory[to + i] = memory[from + i] (0 when absent) for i < count.
void move_overlay(gba::PcmOverlay& o, std::uint32_t to, std::uint32_t from, std::uint32_t count) {
  // Ascending order keeps an overlapping move correct when the target lies below the source.
  // Absent entries are written as 0 so that no old float stays at the target.
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto it = o.memory.find(from + i);
    o.memory[to + i] = it == o.memory.end() ? 0.0f : it->second;
  }
}

void mix_pass(gba::MemMap& bus) {
  auto& o = *bus.pcm_overlay;
  const std::uint32_t a = word(bus, kBufferA), b = word(bus, kBufferB);
  auto in_window = [](std::uint32_t key, std::uint32_t base) {
    return valid_buffer(base) && key >= base && key - base < kBufferWindow;
  };
  // Drops floats outside both current buffer windows, which keeps the map from growing as buffers
  // change.
  std::erase_if(o.memory, [&](const auto& entry) { return !in_window(entry.first, a) && !in_window(entry.first, b); });

  std::vector<std::uint32_t> used;
  for (std::uint32_t q = 0; q < 4; ++q) {
    const std::uint32_t head = word(bus, kQueueHeads + 4 * q);
    // The first word of a slot is its sample address; the guest plays the queue heads itself, so
    // those samples are not rendered again.
    if (valid_slot(head)) used.push_back(word(bus, head));
  }
  std::vector<gba::PcmVoice> extra;
  for (const auto& v : o.voices) {
    if (std::ranges::find(used, v.sample) == used.end()) extra.push_back(v);
  }
  // Added before mixing so that a queued channel with the same sample does not double the voice.
  for (const auto& v : extra) used.push_back(v.sample);
  mix_overlay_voices(bus, 0, used, extra);
  mix_overlay_voices(bus, 2, used, {});

  // Voices the guest is playing advance too, so one it drops later continues from the right place.
  for (auto& v : o.voices) v.position = std::min(v.position + kPassSamples, v.length);
  std::erase_if(o.voices, [](const gba::PcmVoice& v) { return v.position >= v.length; });
}

void overlay_work(gba::Machine& m) {
  auto& bus = m.bus;
  auto& o = *bus.pcm_overlay;
  switch (m.cpu.regs[15]) {
    case kMoveTailA: {
      const std::uint32_t a = word(bus, kBufferA);
      // The last pass wrote offsets 64 to 223; its tail, 160 to 223, moves to 0 to 63 ahead of the
      // next 160 values.
      if (valid_buffer(a)) move_overlay(o, a, a + 0xA0, 64);
      break;
    }
    case kMoveB: {
      const std::uint32_t b = word(bus, kBufferB), v = word(bus, kMoveOffset), w = word(bus, kMoveCount);
      // The largest source offset is 256 + 63 = 319, the last one in the window.
      if (valid_buffer(b) && v < 257 && w != 0) move_overlay(o, b, b + v, std::min<std::uint32_t>(w, 64));
      break;
    }
    case kMixPass: mix_pass(bus); break;
    default: break;
  }
}

}  // namespace

void mix_overlay_voices(gba::MemMap& bus, unsigned h, std::vector<std::uint32_t>& used,
                        std::span<const gba::PcmVoice> voices) {
  const std::uint32_t base = word(bus, h == 0 ? kBufferA : kBufferB);
  if (!valid_buffer(base)) return;
  std::array<float, 256> buf{};
  const std::uint32_t head = word(bus, kQueueHeads + 4 * h);
  // The span is the output rate with 8 fractional bits dropped to give n: 0xA000 gives 160 values,
  // and the upper limit 0x10000 gives 256, the size of buf.
  std::uint64_t span = 0xA000;
  if (h == 2 && valid_slot(head)) {
    const std::uint32_t rate = word(bus, head + 0x18);
    if (rate >= 0x4000 && rate <= 0x10000) span = rate;
  }
  const std::uint64_t n = span >> 8;

  if (valid_slot(head)) {
    // Marking visited slots ends the walk if the links form a loop.
    std::array<bool, kSlotCount> visited{};
    visited[(head - kSlotBase) / kSlotSize] = true;  // the guest renders the head itself
    for (std::uint32_t s = word(bus, head + 0x24); valid_slot(s) && !visited[(s - kSlotBase) / kSlotSize];
         s = word(bus, s + 0x24)) {
      visited[(s - kSlotBase) / kSlotSize] = true;
      const std::uint32_t sample = word(bus, s);
      const std::uint32_t end = std::min(word(bus, s + 0x0C), word(bus, s + 0x10));
      const std::uint32_t volume = guest::ewram_half(bus.ewram, s + 0x08).value_or(0);
      const bool muted = (ewram_byte(bus.ewram, s + 0x21).value_or(0) & 0x10) != 0;
      if (muted || end > kMaxSamples || volume < 1 || volume > 256 || std::ranges::find(used, sample) != used.end() ||
          !pcm_header_before(bus, sample)) {
        continue;
      }
      const auto pcm_at = cart_range(bus, sample, end);
      if (!pcm_at) continue;
      used.push_back(sample);
      // Positions carry 8 fractional bits. For h = 0, 0xA00000 / 0xA000 = 256, one source sample
      // per output value; for h = 2, a slot rate of 0x8000 against a span of 0x10000 gives 128,
      // half a sample.
      const std::uint64_t step = h == 0 ? 0xA00000 : std::uint64_t{word(bus, s + 0x18)} * 256;
      const std::uint64_t position = word(bus, s + 0x04);
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t idx = (i * step / span + position) >> 8;
        if (idx < end) buf[i] += pcm(bus, *pcm_at + idx) * static_cast<float>(volume) * kVolumeScale;
      }
    }
  }
  if (h == 0) {
    for (const auto& v : voices) {
      const auto pcm_at = cart_range(bus, v.sample, v.length);
      if (!pcm_at) continue;
      // Voice positions count whole samples, unlike the slot positions above, and advance in
      // mix_pass, not here.
      for (std::uint64_t i = 0; i < n && v.position + i < v.length; ++i) {
        buf[i] += pcm(bus, *pcm_at + v.position + i) * static_cast<float>(v.volume) * kVolumeScale;
      }
    }
  }
  auto& memory = bus.pcm_overlay->memory;
  // Silent values are stored as well, replacing what an earlier pass left at these addresses.
  for (std::uint32_t i = 0; i < n; ++i) memory[base + 0x40 + i] = buf[i];
}

std::uint32_t polyphonic_read8_hook(gba::Machine* machine, std::uint32_t address) noexcept {
  const std::uint32_t value = gba::native_read8_callback(machine, address);
  if (address == kSoundRequestByte && value != 0 && machine->cpu.regs[15] == kSoundRequestPc &&
      machine->bus.pcm_overlay) {
    gba::native_guard([&] { start_voice(*machine); });
  }
  return value;
}

std::uint32_t polyphonic_read32_hook(gba::Machine* machine, std::uint32_t address) noexcept {
  if ((address == kQueueHeads || address == kBufferA || address == kBufferB) && machine->bus.pcm_overlay) {
    // The overlay work comes before the bus read and leaves the value the guest receives
    // untouched.
    gba::native_guard([&] { overlay_work(*machine); });
  }
  const std::uint32_t value = gba::native_read32_callback(machine, address);
  return gba::native_guard([&] {
    return aim_read_override(machine->bus, machine->cpu.regs[15], address, 4).value_or(value);
  });
}

}  // namespace corvanta
