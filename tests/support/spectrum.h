// Small spectral measures of interleaved stereo 16-bit sound for tests.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace corvanta::testing {

inline constexpr double kOutputRate = 65536.0;

// Power of one frequency in one channel (0 left, 1 right) of interleaved
// stereo values, by the Goertzel recurrence, normalised by the number of
// samples squared.
template <class Sample>
double goertzel_power(std::span<const Sample> stereo, unsigned channel, double frequency, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  std::size_t n = 0;
  for (std::size_t i = channel; i < stereo.size(); i += 2, ++n) {
    const double s0 = stereo[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  if (n == 0) return 0.0;
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return power / (static_cast<double>(n) * static_cast<double>(n));
}

// The machine's 16-bit output, and the re-mixers' float output (hle_tap).
inline double tone_power(std::span<const std::int16_t> stereo, unsigned channel, double frequency,
                         double rate = kOutputRate) {
  return goertzel_power(stereo, channel, frequency, rate);
}
inline double tone_power(std::span<const float> stereo, unsigned channel, double frequency, double rate = kOutputRate) {
  return goertzel_power(stereo, channel, frequency, rate);
}

// Power spectrum of the first `n` (a power of two) values of one channel,
// Hann-windowed, by an iterative radix-2 FFT: bins 0 .. n/2 - 1 of
// rate / n Hz each.
inline std::vector<double> power_spectrum(std::span<const std::int16_t> stereo, unsigned channel, std::size_t n) {
  std::vector<std::complex<double>> x(n);
  for (std::size_t i = 0; i < n && 2 * i + channel < stereo.size(); ++i) {
    const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    x[i] = stereo[2 * i + channel] * window;
  }
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const auto step = std::polar(1.0, -2.0 * std::numbers::pi / static_cast<double>(len));
    for (std::size_t start = 0; start < n; start += len) {
      std::complex<double> w = 1.0;
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto a = x[start + k], b = x[start + k + len / 2] * w;
        x[start + k] = a + b;
        x[start + k + len / 2] = a - b;
      }
    }
  }
  std::vector<double> power(n / 2);
  for (std::size_t k = 0; k < n / 2; ++k) power[k] = std::norm(x[k]);
  return power;
}

// The share of a spectrum's power that lies at or above `frequency`.
inline double share_above(const std::vector<double>& power, double frequency, double rate = kOutputRate) {
  double total = 0.0, above = 0.0;
  const double bin = rate / (2.0 * static_cast<double>(power.size()));
  for (std::size_t k = 0; k < power.size(); ++k) {
    total += power[k];
    if (static_cast<double>(k) * bin >= frequency) above += power[k];
  }
  return total > 0.0 ? above / total : 0.0;
}

// The power at or above `frequency` that lies farther than `guard` Hz from
// every multiple of `fundamental`: what a periodic sound of that
// fundamental cannot contain.
inline double power_off_harmonics(const std::vector<double>& power, double frequency, double fundamental, double guard,
                                  double rate = kOutputRate) {
  const double bin = rate / (2.0 * static_cast<double>(power.size()));
  double sum = 0.0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    const double f = static_cast<double>(k) * bin;
    if (f >= frequency && std::abs(f - std::round(f / fundamental) * fundamental) > guard) sum += power[k];
  }
  return sum;
}

}  // namespace corvanta::testing
