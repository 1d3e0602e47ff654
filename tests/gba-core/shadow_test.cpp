/*
 * Feeds AudioShadow a synthetic tone as the canon signal and an identical, scaled or delayed copy
 * as the shadow, then checks when it engages, calibrates and releases. observe() takes one sample
 * pair of each signal and smooths their absolute levels into envelopes. It stores one history
 * entry per 64 calls and judges 1024 entries together by correlation and level ratio. Feeder keeps
 * the signal position and the shadow state across calls, so a test's later windows build on its
 * earlier ones.
 */
#include "gba-core/src/shadow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace gba {
namespace {

// 64 * 1024: exactly the samples needed for one decision, so the last call of a window carries its
// verdict.
constexpr std::uint32_t kWindow = 65536;  // samples per evaluation
constexpr std::uint32_t kEntrySamples = 64;

// A 440 Hz tone whose loudness swings slowly (period 20000 samples), so its
// envelope varies and correlations are meaningful.
float tone(std::int64_t t) {
  if (t < 0) return 0.0f;
  const double x = static_cast<double>(t);
  const double amplitude = 0.3 + 0.2 * std::sin(2.0 * std::numbers::pi * x / 20000.0);
  return static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * x * 440.0 / 65536.0));
}

// Feeds whole windows: canon = tone, shadow = shadow_of(t) on both sides.
// Returns the verdict of each window's last call.
struct Feeder {
  AudioShadow shadow;
  std::int64_t t = 0;

  // shadow_of runs once per sample, so it can read state that changes between windows, such as the
  // gain.
  std::vector<ShadowVerdict> windows(int count, const std::function<float(std::int64_t)>& shadow_of,
                                     bool silent_canon = false) {
    std::vector<ShadowVerdict> verdicts;
    for (int w = 0; w < count; ++w) {
      ShadowVerdict v = ShadowVerdict::NoDecision;
      for (std::uint32_t i = 0; i < kWindow; ++i, ++t) {
        const float c = silent_canon ? 0.0f : tone(t);
        const float s = shadow_of(t);
        v = shadow.observe(c, c, s, s);
      }
      verdicts.push_back(v);
    }
    return verdicts;
  }
};

const auto kIdentical = [](std::int64_t t) { return tone(t); };

using V = ShadowVerdict;

TEST(AudioShadow, HistoryGrowsEvery64CallsAndDecidesEvery1024Entries) {
  AudioShadow s;
  for (std::uint32_t i = 0; i < kEntrySamples - 1; ++i) {
    EXPECT_EQ(s.observe(0.5f, 0.5f, 0.5f, 0.5f), V::NoDecision);
  }
  EXPECT_TRUE(s.canon_history.empty());
  EXPECT_EQ(s.observe(0.5f, 0.5f, 0.5f, 0.5f), V::NoDecision);
  EXPECT_EQ(s.canon_history.size(), 1u);
  EXPECT_EQ(s.shadow_history.size(), 1u);
  EXPECT_EQ(s.tick, 0u);
  // Envelopes move 0.0075 of the way per call.
  AudioShadow e;
  e.observe(-1.0f, 0.5f, 0.0f, 2.0f);
  // Levels are rectified first and not clipped: |-1.0| * 0.0075 = 0.0075 and 2.0 * 0.0075 = 0.015.
  EXPECT_EQ(e.canon_env, (AudioShadow::Pair{0.0075f, 0.00375f}));
  EXPECT_EQ(e.shadow_env, (AudioShadow::Pair{0.0f, 0.015f}));
}

TEST(AudioShadow, IdenticalShadowEngagesAfterRequiredStreak) {
  Feeder f;
  // A new shadow needs a streak of two good windows.
  EXPECT_EQ(f.windows(2, kIdentical), (std::vector{V::Good, V::Good}));
  EXPECT_TRUE(f.shadow.engaged);
  EXPECT_TRUE(f.shadow.level_matched);
  EXPECT_FALSE(f.shadow.calibrated);
  EXPECT_FLOAT_EQ(f.shadow.last_correlation, 1.0f);
  EXPECT_FLOAT_EQ(f.shadow.last_ratio, 1.0f);
  EXPECT_TRUE(f.shadow.canon_history.empty());
}

TEST(AudioShadow, ScaledShadowCalibratesGainThenEngages) {
  Feeder f;
  // The owner multiplies its output by the calibrated gain.
  auto half = [&f](std::int64_t t) { return 0.5f * tone(t) * f.shadow.gain; };
  // At ratio 0.5 three windows go to calibration and don't count toward the streak. The gain
  // becomes 1 / 0.5 = 2, after which two good windows are still needed.
  EXPECT_EQ(f.windows(3, half), (std::vector{V::NoDecision, V::NoDecision, V::NoDecision}));
  EXPECT_TRUE(f.shadow.calibrated);
  EXPECT_NEAR(f.shadow.gain, 2.0f, 1e-3);
  EXPECT_FALSE(f.shadow.engaged);
  EXPECT_EQ(f.windows(2, half), (std::vector{V::Good, V::Good}));
  EXPECT_TRUE(f.shadow.engaged);
}

TEST(AudioShadow, CalibrationNeedsThreeConsistentRatiosWithinSixTries) {
  // A changed ratio restarts the run: after 0.5, 0.5, three windows at 0.8 settle on 1 / 0.8 =
  // 1.25. Alternating ratios use up six tries, and the seventh window reports the level instead.
  const struct {
    std::vector<float> scales;
    bool calibrated;
    float gain;
    V last;
  } cases[] = {
      {{0.5f, 0.5f, 0.8f, 0.8f, 0.8f}, true, 1.25f, V::NoDecision},
      {{0.5f, 0.8f, 0.5f, 0.8f, 0.5f, 0.8f, 0.5f}, false, 1.0f, V::LevelOutOfRange},
      {{0.1f}, false, 1.0f, V::LevelOutOfRange},  // below the calibration range
      {{8.0f}, false, 1.0f, V::LevelOutOfRange},  // above it
      {{0.25f, 0.25f, 0.25f}, true, 4.0f, V::NoDecision},
  };
  for (const auto& c : cases) {
    Feeder f;
    V last = V::NoDecision;
    for (float scale : c.scales) last = f.windows(1, [scale](std::int64_t t) { return scale * tone(t); })[0];
    EXPECT_EQ(f.shadow.calibrated, c.calibrated) << c.scales.size();
    EXPECT_NEAR(f.shadow.gain, c.gain, 1e-3) << c.scales.size();
    EXPECT_EQ(last, c.last) << c.scales.size();
  }
}

TEST(AudioShadow, SilentCanonDecidesNothing) {
  for (bool engaged : {false, true}) {
    Feeder f;
    f.shadow.engaged = engaged;
    // The shadow plays on while canon is silent. Such a window is dropped without counting as a
    // miss, so a quiet passage neither engages nor releases.
    EXPECT_EQ(f.windows(3, kIdentical, true), (std::vector{V::NoDecision, V::NoDecision, V::NoDecision}));
    EXPECT_EQ(f.shadow.engaged, engaged);
    EXPECT_TRUE(f.shadow.canon_history.empty());
    EXPECT_TRUE(f.shadow.shadow_history.empty());
    EXPECT_EQ(f.shadow.miss_count, 0u);
  }
}

TEST(AudioShadow, DelayWithinTheLagRangeStillCorrelates) {
  const struct {
    std::int64_t delay_entries;
    std::vector<V> verdicts;
    bool engaged;
  } cases[] = {
      {20, {V::Good, V::Good}, true},
      {-40, {V::Good, V::Good}, true},
      // Half the loudness swing late: the envelopes move against each other.
      {156, {V::Bad, V::Bad}, false},
  };
  for (const auto& c : cases) {
    Feeder f;
    // 156 entries are 9984 samples, about half of the 20000-sample swing, beyond what the lag
    // search makes up for. A negative delay puts the shadow ahead.
    const std::int64_t delay = c.delay_entries * kEntrySamples;
    EXPECT_EQ(f.windows(2, [delay](std::int64_t t) { return tone(t - delay); }), c.verdicts) << c.delay_entries;
    EXPECT_EQ(f.shadow.engaged, c.engaged) << c.delay_entries;
  }
}

TEST(AudioShadow, ThreeBadWindowsReleaseAndDoubleTheStreak) {
  Feeder f;
  f.windows(2, kIdentical);
  ASSERT_TRUE(f.shadow.engaged);

  auto loud = [](std::int64_t t) { return 3.0f * tone(t); };
  EXPECT_EQ(f.windows(2, loud), (std::vector{V::LevelOutOfRange, V::LevelOutOfRange}));
  EXPECT_EQ(f.shadow.miss_count, 2u);
  // A good window in between pays back one miss.
  EXPECT_EQ(f.windows(1, kIdentical), (std::vector{V::Good}));
  EXPECT_EQ(f.shadow.miss_count, 1u);
  // Misses go 2, 1, 2, 3, so release needs a count of three, not three bad windows in a row.
  EXPECT_EQ(f.windows(1, loud), (std::vector{V::LevelOutOfRange}));
  EXPECT_TRUE(f.shadow.engaged);
  EXPECT_EQ(f.windows(1, loud), (std::vector{V::LevelOutOfRange}));
  EXPECT_FALSE(f.shadow.engaged);
  EXPECT_EQ(f.shadow.disengagements, 1u);
  EXPECT_EQ(f.shadow.required_streak, 4u);
  EXPECT_EQ(f.shadow.miss_count, 0u);
  // Scaling leaves the correlation at 1.00, so the level ratio alone caused the release.
  EXPECT_EQ(f.shadow.message,
            "shadow/canon correlation 1.00, level ratio 3.00 (driver variant or unsupported feature)");

  EXPECT_EQ(f.windows(3, kIdentical), (std::vector{V::Good, V::Good, V::Good}));
  EXPECT_FALSE(f.shadow.engaged);
  f.windows(1, kIdentical);
  EXPECT_TRUE(f.shadow.engaged);
}

TEST(AudioShadow, RequiredStreakStopsDoublingAt16) {
  Feeder f;
  f.shadow.engaged = true;
  // Sets up a matched, engaged shadow directly, without the three releases that would take the
  // streak from 2 to 16.
  f.shadow.level_matched = true;
  f.shadow.required_streak = 16;
  f.windows(3, [](std::int64_t t) { return 3.0f * tone(t); });
  EXPECT_FALSE(f.shadow.engaged);
  EXPECT_EQ(f.shadow.required_streak, 16u);
}

}  // namespace
}  // namespace gba
