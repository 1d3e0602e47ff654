/*
 * Checks the conversion of floating-point values to integers in tables that pair an input with its
 * expected results. The first test runs the same rows through four rounding modes for a signed
 * 32-bit target, the second varies target width and signedness, and the last covers sample
 * positions turned into addresses. Throughout, out-of-range values and infinities land on the
 * nearer bound, and not-a-number gives 0.
 */
#include "src/common/saturate.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvanta {
namespace {

TEST(Saturate, RoundsEachWayAndClampsToInt32) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double value;
    std::int32_t floor, ceil, nearest, toward_zero;
  };
  // Nearest takes ties away from zero: 2.5 gives 3 and -2.5 gives -3. Rows beside the limits mix
  // modes that reach the bound with ones that stop short: -2147483647.5 floors to the minimum but
  // truncates to -2147483647.
  const std::vector<Case> cases = {
      {0.0, 0, 0, 0, 0},
      {2.5, 2, 3, 3, 2},
      {-2.5, -3, -2, -3, -2},
      {-0.25, -1, 0, 0, 0},
      {2147483646.5, 2147483646, kMax, kMax, 2147483646},
      {2147483647.0, kMax, kMax, kMax, kMax},
      {1e20, kMax, kMax, kMax, kMax},
      {-2147483648.5, kMin, kMin, kMin, kMin},
      {-2147483647.5, kMin, -2147483647, kMin, -2147483647},
      {-1e20, kMin, kMin, kMin, kMin},
      {kInf, kMax, kMax, kMax, kMax},
      {-kInf, kMin, kMin, kMin, kMin},
      {kNan, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(to_int32_saturating(c.value, Rounding::Floor), c.floor);
    EXPECT_EQ(to_int32_saturating(c.value, Rounding::Ceil), c.ceil);
    EXPECT_EQ(to_int32_saturating(c.value, Rounding::Nearest), c.nearest);
    EXPECT_EQ(to_int32_saturating(c.value, Rounding::TowardZero), c.toward_zero);
  }
}

TEST(Saturate, OtherTargetTypesAndFloatSources) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double value;
    std::int16_t nearest16;
    std::uint32_t toward_zero_u32;
  };
  // Each row serves two targets, so one value can clamp in one and fit the other: 32767.6 rounds
  // to 32768 and is held at 32767 for 16 bits, while truncation gives 32767 unclamped.
  const std::vector<Case> cases = {
      {32767.6, 32767, 32767},   {-32768.4, -32768, 0},         {-0.7, -1, 0},
      {4294967295.9, 32767, 0xFFFFFFFF}, {kInf, 32767, 0xFFFFFFFF}, {-kInf, -32768, 0},
      {kNan, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(saturating_cast<std::int16_t>(c.value, Rounding::Nearest), c.nearest16);
    EXPECT_EQ(saturating_cast<std::uint32_t>(c.value, Rounding::TowardZero), c.toward_zero_u32);
  }
  // Bounds that round up as floats: 2^31 - 1 and 2^63 - 1.
  EXPECT_EQ(saturating_cast<std::int32_t>(2147483648.0f, Rounding::Floor), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(9.3e18, Rounding::Floor), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturating_cast<std::int64_t>(-9.3e18, Rounding::Floor), std::numeric_limits<std::int64_t>::min());
  // 1.8e19 lies above the signed 64-bit maximum but below 2^64, so it must come through unclamped.
  EXPECT_EQ(saturating_cast<std::uint64_t>(1.8e19, Rounding::Floor), 18000000000000000000u);
}

// Sample positions as guest addresses: the byte a position lies in, with
// anything outside the 32-bit range or not a number kept in range.
TEST(Saturate, PositionsBecomeGuestAddresses) {
  // -0.5 must give address 0, not wrap round to 0xFFFFFFFF.
  const std::vector<std::pair<double, std::uint32_t>> cases = {
      {0x03000010 + 0.75, 0x03000010}, {0.0, 0}, {-0.5, 0}, {-1e30, 0}, {4294967295.5, 0xFFFFFFFF},
      {1e30, 0xFFFFFFFF}, {std::numeric_limits<double>::infinity(), 0xFFFFFFFF},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [position, address] : cases) EXPECT_EQ(position_to_address(position), address) << position;
}

}  // namespace
}  // namespace corvanta
