/*
 * Judges how closely one stereo signal follows another. observe takes one sample of both, smooths
 * their loudness and stores an envelope entry for each side every 64 samples; once 1024 entries
 * are held it measures correlation and level ratio, then empties both histories. The result feeds
 * either the gain calibration or the streak and miss counters that set and clear engaged. The
 * verdict describes the window just measured, while engaged, gain and message carry the
 * longer-term decision. Samples must arrive in order, as the envelopes run on from window to
 * window.
 */
#include "gba-core/src/shadow.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace gba {
namespace {

constexpr float kEnvelopeRate = 0.0075f;
constexpr std::uint32_t kSamplesPerEntry = 64;
constexpr std::size_t kWindowEntries = 1024;
// The compared span leaves 56 entries free at both ends, so that a shifted shadow index stays
// inside the window: 56 + 912 + 56 = 1024. These values have to change together.
constexpr int kMaxLag = 56;
constexpr std::size_t kCompareFirst = 56;  // canon entries 56..967
constexpr std::size_t kCompareCount = 912;
constexpr double kQuietLevel = 0.002;
constexpr double kFlatVariance = 1e-10;
constexpr double kMinPower = 1e-12;
constexpr double kCalibrateCorrelation = 0.7;
constexpr double kGoodCorrelation = 0.5;
// Ratio thresholds are single-precision constants compared with a
// double-precision ratio.
constexpr double kMatchLow = 0.85f;
constexpr double kMatchHigh = 1.15f;
constexpr double kCalibrateLow = 0.2f;
constexpr double kCalibrateHigh = 5.0f;
constexpr double kGoodLow = 0.55f;
constexpr double kGoodHigh = 1.6f;
constexpr std::uint32_t kMaxCalibrationTries = 6;
constexpr std::uint32_t kMaxStreak = 16;

void follow(float& env, float x) { env += (std::fabs(x) - env) * kEnvelopeRate; }

double mean_level(const std::vector<AudioShadow::Pair>& history) {
  double sum = 0.0;
  for (const auto& p : history) sum += double{p[0]} + double{p[1]};
  return sum / (2.0 * static_cast<double>(history.size()));
}

// Pearson correlation of one channel between canon entries 56..967 and the
// shadow entries `lag` earlier; none when either side is flat.
std::optional<double> channel_correlation(const std::vector<AudioShadow::Pair>& canon,
                                          const std::vector<AudioShadow::Pair>& shadow, int lag, int ch) {
  const std::size_t shadow_first = static_cast<std::size_t>(static_cast<int>(kCompareFirst) - lag);
  double mc = 0.0, ms = 0.0;
  for (std::size_t i = 0; i < kCompareCount; ++i) {
    mc += canon[kCompareFirst + i][ch];
    ms += shadow[shadow_first + i][ch];
  }
  mc /= kCompareCount;
  ms /= kCompareCount;
  double cov = 0.0, scc = 0.0, sss = 0.0;
  for (std::size_t i = 0; i < kCompareCount; ++i) {
    const double dc = canon[kCompareFirst + i][ch] - mc;
    const double ds = shadow[shadow_first + i][ch] - ms;
    cov += dc * ds;
    scc += dc * dc;
    sss += ds * ds;
  }
  const double power = scc * sss;
  if (!(power > kMinPower)) return std::nullopt;
  return cov / std::sqrt(power);
}

// Best correlation over the lags -56, -54, ..., 56; 1 when the canon is flat.
double window_correlation(const std::vector<AudioShadow::Pair>& canon, const std::vector<AudioShadow::Pair>& shadow) {
  double ml = 0.0, mr = 0.0;
  for (const auto& p : canon) {
    ml += p[0];
    mr += p[1];
  }
  const double n = static_cast<double>(canon.size());
  ml /= n;
  mr /= n;
  double var = 0.0;
  for (const auto& p : canon) var += (p[0] - ml) * (p[0] - ml) + (p[1] - mr) * (p[1] - mr);
  // A steady canon has no shape to correlate, so the window is judged on its level alone.
  if (var / n <= kFlatVariance) return 1.0;

  std::optional<double> best;
  for (int lag = -kMaxLag; lag <= kMaxLag; lag += 2) {
    double sum = 0.0;
    int counted = 0;
    for (int ch = 0; ch < 2; ++ch) {
      // A channel that is flat on either side drops out of the average, so one-sided sound is
      // judged by the channel that moves.
      if (const auto r = channel_correlation(canon, shadow, lag, ch)) {
        sum += *r;
        ++counted;
      }
    }
    if (counted == 0) continue;
    const double value = sum / counted;
    if (!best || value > *best) best = value;
  }
  // No lag gives a value when the shadow is flat under a moving canon; that counts as no
  // correlation.
  return best.value_or(0.0);
}

}  // namespace

ShadowVerdict AudioShadow::observe(float canon_left, float canon_right, float shadow_left, float shadow_right) {
  follow(canon_env[0], canon_left);
  follow(canon_env[1], canon_right);
  follow(shadow_env[0], shadow_left);
  follow(shadow_env[1], shadow_right);

  if (++tick < kSamplesPerEntry) return ShadowVerdict::NoDecision;
  tick = 0;
  canon_history.push_back(canon_env);
  shadow_history.push_back(shadow_env);
  if (canon_history.size() < kWindowEntries) return ShadowVerdict::NoDecision;

  const double c = mean_level(canon_history);
  const double s = mean_level(shadow_history);
  // Quiet windows end below without touching the streaks or the last results, which also keeps c
  // away from zero in s / c.
  const bool quiet = c < kQuietLevel;
  const double r = quiet ? 0.0 : window_correlation(canon_history, shadow_history);
  canon_history.clear();
  shadow_history.clear();
  if (quiet) return ShadowVerdict::NoDecision;

  const double q = s / c;
  last_correlation = static_cast<float>(r);
  last_ratio = static_cast<float>(q);

  if (!calibrated) {
    // A level already within 15 percent needs no gain. level_matched then rules out calibration
    // from here on, and this window goes on to the engagement logic.
    if (r >= kCalibrateCorrelation && q >= kMatchLow && q <= kMatchHigh) {
      level_matched = true;
    } else if (!level_matched && r >= kCalibrateCorrelation && q >= kCalibrateLow && cal_count < kMaxCalibrationTries &&
               q <= kCalibrateHigh) {
      // The three slots hold the latest ratios, overwritten in turn. With 2.0, 2.1 and 1.9 the
      // mean is 2.0 and the largest deviation 5 percent, so a gain of 1 becomes 0.5. After six
      // ratios without agreement, windows go on to the engagement logic with the gain unchanged.
      cal_ratios[cal_count % 3] = static_cast<float>(q);
      ++cal_count;
      if (cal_count >= 3) {
        const double m = (double{cal_ratios[0]} + cal_ratios[1] + cal_ratios[2]) / 3.0;
        const bool consistent =
            std::ranges::all_of(cal_ratios, [m](float slot) { return std::fabs(slot / m - 1.0) < 0.1; });
        if (consistent) {
          gain = std::min(4.0f, std::max(0.25f, static_cast<float>(gain / m)));
          calibrated = true;
          miss_count = 0;
        }
      }
      return ShadowVerdict::NoDecision;
    }
  }

  const bool level_ok = q >= kGoodLow && q <= kGoodHigh;
  const bool good = r >= kGoodCorrelation && level_ok;
  if (engaged) {
    // A good window takes back one miss, so misses need not be consecutive: miss, miss, good,
    // miss, miss counts 1, 2, 1, 2, 3 and disengages.
    if (good) {
      if (miss_count > 0) --miss_count;
    } else if (++miss_count > 2) {
      message = fmt::format(
          "shadow/canon correlation {:.2f}, level ratio {:.2f} (driver variant or unsupported feature)", r, q);
      engaged = false;
      good_streak = 0;
      miss_count = 0;
      // Each disengagement makes the return harder: from 2 good windows in a row to 4, 8 and then
      // 16.
      required_streak = std::min(2 * required_streak, kMaxStreak);
      ++disengagements;
    }
  } else if (good) {
    if (++good_streak >= required_streak) {
      engaged = true;
      miss_count = 0;
    }
  } else {
    good_streak = 0;
  }

  if (good) return ShadowVerdict::Good;
  if (r < kGoodCorrelation && level_ok) return ShadowVerdict::Bad;
  return ShadowVerdict::LevelOutOfRange;
}

}  // namespace gba
