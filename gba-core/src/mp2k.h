// Re-mixer for the MP2K sound driver: at each of the driver's frames it reads
// the driver record and its twelve Direct Sound channel records from guest
// memory and renders the voices at 65536 Hz with linear interpolation,
// ramped volumes and the driver's reverb. A model of the guest's own mixer
// (sample-and-hold at its PCM rate) feeds an AudioShadow.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "gba-core/src/remix.h"
#include "gba-core/src/shadow.h"
#include "src/common/error.h"

namespace gba {

inline constexpr std::uint32_t kMp2kNoBlock = 0xFFFFFFFF;
inline constexpr std::size_t kMp2kChannels = 12;
inline constexpr std::size_t kMp2kMaxKeys = 4;
inline constexpr std::uint32_t kMp2kDefaultRingPairs = 17552;

struct Mp2kChannel {
  std::array<std::int8_t, 64> block{};  // the last decoded block of a compressed wave
  double pos = 0.0;                     // sample position in the wave
  double step = 0.0;                    // samples per output sample
  std::array<float, 2> vol_now{};       // right, left
  std::array<float, 2> vol_next{};
  double hold_countdown = 0.0;
  float held = 0.0f;
  std::uint32_t data = 0;  // guest address of the first sample
  std::uint32_t length = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t cached_block = kMp2kNoBlock;
  bool active = false;
  bool looped = false;
  bool compressed = false;
};

struct Mp2kMixer {
  std::vector<std::array<float, 2>> reverb_ring;  // right, left; never empty
  AudioShadow shadow;
  std::array<Mp2kChannel, kMp2kChannels> channels{};
  std::array<std::uint32_t, kMp2kMaxKeys> hook_pcs{};
  std::uint8_t hook_count = 0;
  std::uint64_t hook_calls = 0;
  std::uint64_t map_misses = 0;
  std::uint64_t voice_rejects = 0;
  std::uint64_t last_hook_cursor = 0;
  std::uint64_t ring_pos = 0;
  double hold_period = 1.0;  // output samples per guest PCM sample
  std::uint32_t ramp_pos = 0;
  std::uint32_t ramp_len = 0;  // 0: no ramp, full volume steps
  std::uint32_t flip_count = 0;
  bool engaged = false;
  bool mapped = false;
  bool start_at_count = false;
  std::uint8_t reverb = 0;
  std::uint8_t dma_period = 1;
  ShadowVerdict verdict = ShadowVerdict::NoDecision;  // the shadow's last decision

  std::span<const std::uint32_t> keys() const { return std::span(hook_pcs).first(hook_count); }
};

// The driver's frame routine was reached at `key`.
void mp2k_hook(Mp2kMixer& mixer, const GuestView& view, std::uint64_t cursor, std::uint32_t key) noexcept;

// One output pair (left, right); `fifo` holds FIFO A in the low byte and
// FIFO B in the high byte.
std::pair<float, float> mp2k_mix(Mp2kMixer& mixer, const GuestView& view, std::uint16_t fifo) noexcept;

// Prepares a channel for a note; false when the wave cannot be played.
bool mp2k_start_voice(Mp2kChannel& channel, const GuestView& view, std::uint8_t type, std::uint32_t count,
                      std::uint32_t wave, bool start_at_count) noexcept;

// Sample `index` of the channel's wave, -128..127 (0 when unreadable).
float mp2k_sample_at(Mp2kChannel& channel, const GuestView& view, std::uint32_t index) noexcept;

// Fills the MP2K slot with an engaged re-mixer for the driver's frame
// routine at 1 to 4 `keys` (with the Thumb bit), a reverb ring of
// `ring_pairs` pairs and a starting shadow of the given gain; sets
// tap_channels.
corvanta::Result<void> attach_mp2k_mixer(MemMap& bus, std::span<const std::uint32_t> keys,
                                         std::uint32_t ring_pairs = kMp2kDefaultRingPairs, float gain = 1.0f);

}  // namespace gba
