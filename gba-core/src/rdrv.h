// Re-mixer for the supported game's in-house sound driver. The driver copies
// its ARM code into IWRAM and keeps two tables of 40-byte channel records
// there; the re-mixer finds both by analysing the code, reads the records at
// each driver tick and plays every channel's last segment again at 65536 Hz
// in floating point, locked to the guest's positions. Its held model at the
// engine rate feeds an AudioShadow and a ring that carries it through stalls.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "gba-core/src/remix.h"
#include "gba-core/src/shadow.h"
#include "src/common/error.h"

namespace gba {

// The driver's keys, tables and volume addresses as the code analysis found
// them (guest addresses).
struct RdrvDriver {
  std::array<std::uint32_t, 3> hook_keys{};  // tick, step, effects step (ARM)
  std::uint32_t table_a = 0;
  std::uint32_t count_a = 0;  // 1-16 records
  std::uint32_t table_b = 0;
  std::uint32_t count_b = 0;  // 1-112 records
  std::uint32_t gate_addr = 0;   // word 1 silences table B
  std::uint32_t chunk_addr = 0;  // engine samples per tick
  std::uint32_t fxvol_addr = 0;
  std::uint32_t tunevol_addr = 0;
  std::uint32_t voltab_a = 0;
  std::uint32_t voltab_b = 0;  // 0: none

  friend bool operator==(const RdrvDriver&, const RdrvDriver&) = default;
};

// One channel. In the tick state `gain` is the channel's gain and `step` the
// measured bytes per output sample (NaN when not measured); in the render
// state `gain` and `gain_to` are the ramp's ends and `step` the playing step.
struct RdrvVoice {
  double pos = 0.0;
  double end = 0.0;
  double cache_step = 0.0;  // bytes per engine sample as the guest set it
  double start = 0.0;       // guest position at the tick
  double step = std::numeric_limits<double>::quiet_NaN();
  std::uint32_t record = 0;
  std::uint32_t loop_len = 0;
  std::uint32_t instrument = 0;
  float gain = 0.0f;
  float gain_to = 0.0f;
  bool active = false;
  bool looped = false;
  bool finished = false;
};

// Which ticks RECOMP_RDRV_TRACE traces: hook_calls in first..last; nothing
// when the variable is absent.
struct RdrvTrace {
  bool present = false;
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // first > last: no tick is traced

  // From the variable's value (none: absent).
  static RdrvTrace parse(const std::optional<std::string_view>& value);
  bool traces_tick(std::uint64_t tick) const { return present && tick >= first && tick <= last; }
};

inline constexpr std::size_t kRdrvMaxVoices = 128;
inline constexpr std::size_t kRdrvRingCapacity = 1024;
inline constexpr double kRdrvNoGap = std::numeric_limits<double>::max();

struct RdrvMixer {
  AudioShadow shadow;
  std::array<RdrvVoice, kRdrvMaxVoices> voices{};
  std::array<RdrvVoice, kRdrvMaxVoices> render_voices{};
  std::uint64_t hook_calls = 0;  // ticks taken
  std::uint64_t misses = 0;
  std::uint64_t bad_records = 0;
  std::uint32_t voice_count = 0;
  double mix_step = 1.0;  // output samples per engine sample
  double hold_countdown = 0.0;
  float held = 0.0f;
  std::uint64_t last_tick_cursor = 0;
  std::uint64_t last_step_cursor = 0;
  double frame_counter = 0.0;
  double gap = kRdrvNoGap;  // samples between the last two ticks
  std::array<double, 16> interval_history{};
  double interval_sum = 0.0;
  std::uint32_t history_count = 0;
  std::uint32_t interval_count = 0;
  std::array<float, kRdrvRingCapacity> ring{};
  std::uint32_t ring_size = 0;
  std::uint64_t ring_write = 0;
  std::uint64_t ring_read = 0;
  RdrvDriver driver;
  std::uint32_t engage_attempts = 0;
  bool enabled = false;
  bool engaged = false;
  bool ticked = false;
  bool flushed = false;
  RdrvTrace trace;
  ShadowVerdict verdict = ShadowVerdict::NoDecision;  // the shadow's last decision
};

// The words the PC-relative loads in [from, to) load, in order.
std::vector<std::uint32_t> scan_literal_pools(const GuestView& view, std::uint32_t from, std::uint32_t to);

// The driver around the signature at `signature_addr`, or none.
std::optional<RdrvDriver> rdrv_find_driver(const GuestView& view, std::uint32_t signature_addr);

// The first occurrence of the driver's signature in IWRAM, as a guest address.
std::optional<std::uint32_t> rdrv_find_signature(const GuestView& view) noexcept;

// One engage attempt (every 16th searches).
void rdrv_try_engage(RdrvMixer& mixer, const GuestView& view) noexcept;

// The driver reached one of its hook keys.
void rdrv_hook(RdrvMixer& mixer, const GuestView& view, std::uint64_t cursor, std::uint32_t key) noexcept;

// One output sample; `fifo` holds FIFO A's current sample in the low byte and
// FIFO B's in the high byte. Left and right are equal.
std::pair<float, float> rdrv_mix(RdrvMixer& mixer, const GuestView& view, std::uint16_t fifo,
                                 std::uint64_t cursor) noexcept;

// Fills the in-house slot with an enabled, empty re-mixer using `shadow` and
// sets tap_channels. `mix_step` serves until the first tick with a gap in
// range; it must be positive and finite.
corvanta::Result<void> attach_rdrv_mixer(MemMap& bus, AudioShadow shadow, double mix_step = 1.0);

}  // namespace gba
