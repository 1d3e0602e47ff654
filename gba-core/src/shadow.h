// Comparator that decides whether a sound-engine re-mixer's own rendering (the
// shadow) follows the machine's real output (the canon) closely enough to be
// trusted: loudness envelopes, correlated over one-second windows, a one-time
// gain calibration and engagement with hysteresis.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gba {

enum class ShadowVerdict : std::uint8_t {
  LevelOutOfRange = 0,  // level ratio outside 0.55-1.6
  Bad = 1,              // correlation below 0.5, level in range
  NoDecision = 2,       // window incomplete, canon too quiet, or calibrating
  Good = 3,             // correlation at least 0.5, level in range
};

struct AudioShadow {
  using Pair = std::array<float, 2>;  // left, right

  Pair canon_env{};
  Pair shadow_env{};
  std::vector<Pair> canon_history;   // one entry per 64 samples
  std::vector<Pair> shadow_history;
  std::uint32_t tick = 0;            // samples since the last history entry
  std::uint32_t miss_count = 0;      // bad windows while engaged
  std::optional<std::string> message;  // reason of the last disengagement
  std::uint64_t disengagements = 0;
  float gain = 1.0f;                 // applied by the owner to its shadow output, 0.25-4
  std::array<float, 3> cal_ratios{};
  std::uint32_t cal_count = 0;       // ratios collected, at most 6
  std::uint32_t required_streak = 2;  // good windows needed to engage, at most 16
  std::uint32_t good_streak = 0;
  float last_correlation = 0.0f;
  float last_ratio = 0.0f;
  bool calibrated = false;
  bool level_matched = false;
  bool engaged = false;

  // One output sample: the canon pair and the shadow pair, full scale 1.0.
  ShadowVerdict observe(float canon_left, float canon_right, float shadow_left, float shadow_right);
};

}  // namespace gba
