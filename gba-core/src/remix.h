// What the sound-engine re-mixers share: the read-only view of guest memory
// they are given, the hook dispatch before each interpreted instruction and
// the per-sample mix into hle_tap.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/mem.h"

namespace gba {

struct Machine;

// The cartridge image, EWRAM and IWRAM as the re-mixers see them. Only these
// three regions have values; a read whose bytes pass the end of its region
// has none. Words and halfwords are little-endian and need no alignment.
struct GuestView {
  std::span<const std::uint8_t> rom;
  std::span<const std::uint8_t> ewram;
  std::span<const std::uint8_t> iwram;

  static GuestView of(const MemMap& bus) noexcept {
    const std::size_t rom_len = std::min(bus.rom.size(), kMaxRomWindow);
    return GuestView{std::span(bus.rom.data(), rom_len), bus.ewram, bus.iwram};
  }

  // The `size` bytes at `addr`, or null when the address has no value there.
  const std::uint8_t* bytes(std::uint32_t addr, std::size_t size) const noexcept {
    std::span<const std::uint8_t> mem;
    std::uint32_t offset = 0;
    const std::uint32_t region = addr >> 24;
    if (region == 0x03) {
      mem = iwram;
      offset = addr & 0x7FFF;
    } else if (region == 0x02) {
      mem = ewram;
      offset = addr & 0x3FFFF;
    } else if (region >= 0x08 && region <= 0x0D) {
      mem = rom;
      offset = addr & 0x1FFFFFF;
    } else {
      return nullptr;
    }
    return std::size_t{offset} + size <= mem.size() ? mem.data() + offset : nullptr;
  }
  std::optional<std::uint8_t> byte(std::uint32_t addr) const noexcept {
    const std::uint8_t* p = bytes(addr, 1);
    return p ? std::optional<std::uint8_t>(*p) : std::nullopt;
  }
  std::optional<std::int8_t> sample(std::uint32_t addr) const noexcept {
    const std::uint8_t* p = bytes(addr, 1);
    return p ? std::optional<std::int8_t>(static_cast<std::int8_t>(*p)) : std::nullopt;
  }
  std::optional<std::uint16_t> half(std::uint32_t addr) const noexcept {
    const std::uint8_t* p = bytes(addr, 2);
    if (!p) return std::nullopt;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::optional<std::uint32_t> word(std::uint32_t addr) const noexcept {
    const std::uint8_t* p = bytes(addr, 4);
    if (!p) return std::nullopt;
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
           (std::uint32_t{p[3]} << 24);
  }
};

inline bool is_iwram_address(std::uint32_t addr) { return addr >= 0x03000000 && addr <= 0x03007FFF; }
inline bool is_cartridge_address(std::uint32_t addr) { return addr >= 0x08000000 && addr <= 0x0DFFFFFF; }

// Whether any re-mixer slot is filled. Without branches, so that the
// interpreter's step folds it into its one test for rare work.
[[gnu::always_inline]] inline bool remixer_attached(const MemMap& bus) {
  return (bus.mp2k_mixer != nullptr) | (bus.gax_mixer != nullptr) | (bus.rdrv_mixer != nullptr);
}

enum class RemixerSlot : std::uint8_t { Mp2k, Gax, Rdrv };

// The slots whose hooks one dispatch called, in the order it called them.
struct RemixHookRun {
  std::array<RemixerSlot, 3> slots{};
  std::uint8_t count = 0;

  void add(RemixerSlot slot) noexcept { slots[count++] = slot; }
  std::span<const RemixerSlot> called() const noexcept { return std::span(slots).first(count); }
};

// The hooks of the filled, engaged slots whose keys include the guest key of
// the instruction at r15 (r15 with the Thumb state in bit 0), in the order
// MP2K, GAX, in-house.
RemixHookRun run_remixer_hooks(Machine& m) noexcept;

// One audio step's mix: each filled slot mixes into hle_tap or makes its
// engage attempt. Called with tap_channels set, `cursor` being the step's
// audio cursor.
void mix_remixers(MemMap& bus, std::uint64_t cursor) noexcept;

// ---- Shared by the re-mixers ----

// The held models' sample range.
inline constexpr float kRemixSampleMax = 0.9921875f;
inline float clamp_remix_sample(float v) { return std::clamp(v, -1.0f, kRemixSampleMax); }

// The machine's current FIFO sample (0 = A from the low byte, 1 = B from the
// high byte of a re-mixer's FIFO pair) at full scale 1.0: the shadow's canon.
inline float fifo_canon(std::uint16_t fifo, unsigned fifo_index) {
  return static_cast<float>(static_cast<std::int8_t>(fifo >> (8 * fifo_index))) / 128.0f;
}

// A trace line on standard error; a failed write loses the line only.
template <class... Args>
void remix_trace(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    fmt::print(stderr, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

// The driver-tick rate estimate of the in-house and GAX re-mixers: one
// accepted interval (in samples) joins the last 16 and the running sum,
// which halves past 4096 entries and restarts from the last 16 when their
// mean is more than 5 % off the running mean.
template <class Mixer>
void take_interval(Mixer& m, double interval) {
  m.interval_history[m.history_count % 16] = interval;
  ++m.history_count;
  m.interval_sum += interval;
  ++m.interval_count;
  if (m.interval_count > 4096) {
    m.interval_sum /= 2;
    m.interval_count /= 2;
  }
  if (m.history_count >= 16) {
    double sum = 0.0;
    for (double g : m.interval_history) sum += g;
    const double mean = sum / 16.0;
    const double running = m.interval_sum / m.interval_count;
    if (std::fabs(mean - running) > running * 0.05) {
      m.interval_sum = 16.0 * mean;
      m.interval_count = 16;
    }
  }
}

// Empties a slot; a machine without re-mixers can be forked again.
void detach_remixer(MemMap& bus, RemixerSlot slot) noexcept;

}  // namespace gba
