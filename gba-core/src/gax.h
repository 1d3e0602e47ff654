// Re-mixer for the GAX sound engine (voice mode): it finds the engine's work
// area by its mixer code, reads the voice table at the engine's per-frame
// voice routine and mixes the voices itself at the engine's sample rate in
// floating point, with the engine's echo, into hle_tap. An AudioShadow
// compares the result with the machine's FIFO output.
#pragma once

#include <array>
#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "gba-core/src/remix.h"
#include "gba-core/src/shadow.h"
#include "src/common/error.h"

namespace gba {

inline constexpr std::size_t kGaxVoices = 16;

// One voice as the engine's voice table held it at a hook.
struct GaxVoiceState {
  double pos = 0.0;   // guest byte address with a 12-bit fraction
  double step = 0.0;  // bytes per engine sample
  std::uint32_t end = 0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_len = 0;
  float gain_l = 0.0f;
  float gain_r = 0.0f;  // negative: surround
  bool active = false;
  bool echo = false;
};

// One voice being mixed.
struct GaxMixVoice {
  double pos = 0.0;
  double end = 0.0;
  double dir = 1.0;
  double step = 0.0;
  std::uint32_t loop_start = 0;
  std::uint32_t loop_len = 0;
  float gain_l_from = 0.0f;
  float gain_l_to = 0.0f;
  float gain_r_from = 0.0f;
  float gain_r_to = 0.0f;
  bool active = false;
  bool echo = false;
  bool finished = false;
};

// One sample handed to a mixer routine in three-hook mode.
struct GaxOneShot {
  double pos = 0.0;       // guest byte address with fraction
  double end = 0.0;       // guest address
  double loop_len = 0.0;  // bytes
  double step = 0.0;      // pitch ratio
  float gain = 0.0f;
  bool active = false;
  bool side_b = false;
  bool finished = false;
};

inline constexpr std::size_t kGaxMaxStaged = 32;

// Voice mode: one hook, the engine's per-frame voice routine. Three-hook
// mode: the engine version marked 0x47415833, whose two mixer routines hand
// over sample descriptors and whose commit routine makes them current.
enum class GaxMode : std::uint8_t { Voice, ThreeHook };

struct GaxMixer {
  AudioShadow shadow;
  std::vector<std::array<float, 2>> echo_buffer;  // left, right
  std::uint64_t echo_read = 0;
  std::uint64_t echo_write = 0;
  float echo_feedback = 0.0f;
  float echo_direct = 0.0f;
  float echo_return = 0.0f;
  bool echo_on = false;
  std::vector<std::tuple<std::uint32_t, double, double>> trace_records;  // voice, ratio, step
  std::array<GaxVoiceState, kGaxVoices> snapshot{};
  std::array<GaxMixVoice, kGaxVoices> voices{};
  std::uint64_t hook_calls = 0;
  std::uint64_t misses = 0;
  std::uint64_t voices_lost = 0;
  std::uint32_t voice_count = 0;
  double mix_step = 1.0;  // output samples per engine sample
  std::uint64_t last_hook_cursor = 0;
  double interval_sum = 0.0;
  std::uint32_t interval_count = 0;
  std::array<double, 16> interval_history{};
  std::uint32_t history_count = 0;
  double frame_counter = 0.0;
  double frame_samples = 0.0;
  double hold_countdown = 0.0;
  std::array<float, 2> held{};  // left, right
  // Three-hook mode.
  std::vector<GaxOneShot> staged;  // at most kGaxMaxStaged
  std::vector<GaxOneShot> committed;
  std::uint32_t work_area3 = 0;
  std::array<std::uint32_t, 3> hook_keys3{};  // first mixer, second mixer, commit
  double rate_a = 0.0;                         // bus sample rates in Hz
  double rate_b = 0.0;
  float filter_coef = 0.0f;
  std::array<float, 2> filter_a{};
  std::array<float, 2> filter_b{};
  double hold_a = 0.0;
  double hold_b = 0.0;
  float held_a = 0.0f;
  float held_b = 0.0f;
  std::uint64_t last_commit_cursor = 0;

  std::uint32_t work_area = 0;
  std::uint32_t hook_key = 0;
  std::uint32_t engage_attempts = 0;
  GaxMode mode = GaxMode::Voice;
  bool enabled = false;
  bool engaged = false;
  bool stereo = false;
  bool trace = false;
};

// Whether the guest key is one of the re-mixer's hooks in its mode.
inline bool gax_hooks(const GaxMixer& m, std::uint32_t key) {
  if (m.mode == GaxMode::Voice) return key == m.hook_key;
  return key == m.hook_keys3[0] || key == m.hook_keys3[1] || key == m.hook_keys3[2];
}

// One engage attempt: every 16th searches (voice mode: IWRAM, and EWRAM on
// every 64th; three-hook mode: IWRAM, then EWRAM).
void gax_engage(GaxMixer& mixer, const GuestView& view) noexcept;

// The engine's per-frame voice routine was reached.
void gax_hook(GaxMixer& mixer, const GuestView& view, std::uint64_t cursor, std::uint32_t key,
              std::uint32_t r0) noexcept;

// One output pair (left, right).
std::pair<float, float> gax_mix(GaxMixer& mixer, const GuestView& view, std::uint16_t fifo,
                                std::uint64_t cursor) noexcept;

// Fills the GAX slot with an enabled re-mixer in `mode`, writing its traces
// when `trace` is set; sets tap_channels.
corvanta::Result<void> attach_gax_mixer(MemMap& bus, GaxMode mode, bool trace);

}  // namespace gba
