// Float to 32-bit integer conversion that never overflows: the value is
// rounded the requested way, clamped to the int32 range, and NaN gives 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace corvanta {

enum class Rounding {
  Floor,
  Ceil,
  Nearest,     // half away from zero
  TowardZero,
};

[[nodiscard]] inline std::int32_t to_int32_saturating(double v, Rounding mode) {
  if (std::isnan(v)) return 0;
  double r = v;
  switch (mode) {
    case Rounding::Floor: r = std::floor(v); break;
    case Rounding::Ceil: r = std::ceil(v); break;
    case Rounding::Nearest: r = std::round(v); break;
    case Rounding::TowardZero: r = std::trunc(v); break;
  }
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

}  // namespace corvanta
