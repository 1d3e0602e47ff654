// The one conversion from floating point to integers: the value is rounded
// the requested way, clamped to the target type's range, and NaN gives 0.
// Casting an out-of-range float straight to an integer is undefined, so
// every such conversion goes through here.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace corvanta {

enum class Rounding {
  Floor,
  Ceil,
  Nearest,  // half away from zero
  TowardZero,
};

template <std::integral To, std::floating_point From>
[[nodiscard]] inline To saturating_cast(From v, Rounding mode) noexcept {
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  if (std::isnan(v)) return 0;
  From r = v;
  switch (mode) {
    case Rounding::Floor: r = std::floor(v); break;
    case Rounding::Ceil: r = std::ceil(v); break;
    case Rounding::Nearest: r = std::round(v); break;
    case Rounding::TowardZero: r = std::trunc(v); break;
  }
  // The bounds are powers of two or one below; as floats they round to a
  // power of two at worst, so these comparisons are exact.
  if (r <= static_cast<From>(lo)) return lo;
  if (r >= static_cast<From>(hi)) return hi;
  return static_cast<To>(r);
}

[[nodiscard]] inline std::int32_t to_int32_saturating(double v, Rounding mode) {
  return saturating_cast<std::int32_t>(v, mode);
}

// A sample position (a fractional guest byte address) as the guest address
// of the byte it lies in: rounded down, clamped to 0..0xFFFFFFFF, NaN gives 0.
[[nodiscard]] inline std::uint32_t position_to_address(double position) noexcept {
  return saturating_cast<std::uint32_t>(position, Rounding::Floor);
}

}  // namespace corvanta
