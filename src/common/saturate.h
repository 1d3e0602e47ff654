// The one conversion from floating point to integers: toward zero, kept
// within the target type's range, NaN as 0. Casting an out-of-range float
// straight to an integer is undefined, so every such conversion goes here.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace corvanta {

template <std::integral To, std::floating_point From>
constexpr To saturate_cast(From v) noexcept {
  constexpr To lo = std::numeric_limits<To>::min();
  constexpr To hi = std::numeric_limits<To>::max();
  if (std::isnan(v)) return 0;
  // The bounds are powers of two or one below; as floats they round to a
  // power of two, so the comparisons below are exact.
  if (v <= static_cast<From>(lo)) return lo;
  if (v >= static_cast<From>(hi)) return hi;
  return static_cast<To>(v);
}

// The nearest integer, halfway cases away from zero, then saturate_cast.
template <std::integral To, std::floating_point From>
To saturate_round(From v) noexcept {
  return saturate_cast<To>(std::round(v));
}

}  // namespace corvanta
