#include "src/common/saturate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace corvanta {
namespace {

TEST(Saturate, FloatToIntegerConversions) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double in;
    std::int16_t cast16;
    std::int16_t round16;
    std::uint32_t cast_u32;
  };
  const Case cases[] = {
      {0.0, 0, 0, 0},
      {nan, 0, 0, 0},
      {inf, 32767, 32767, 0xFFFFFFFF},
      {-inf, -32768, -32768, 0},
      {32767.6, 32767, 32767, 32767},
      {-32768.4, -32768, -32768, 0},
      {2.5, 2, 3, 2},
      {-2.5, -2, -3, 0},
      {-0.7, 0, -1, 0},
      {4294967295.9, 32767, 32767, 0xFFFFFFFF},
      {1e300, 32767, 32767, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturate_cast<std::int16_t>(c.in), c.cast16) << c.in;
    EXPECT_EQ(saturate_round<std::int16_t>(c.in), c.round16) << c.in;
    EXPECT_EQ(saturate_cast<std::uint32_t>(c.in), c.cast_u32) << c.in;
  }
  // Bounds that round up as floats: 2^31 - 1 and 2^63 - 1.
  EXPECT_EQ(saturate_cast<std::int32_t>(2147483648.0f), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturate_cast<std::int64_t>(9.3e18), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(saturate_cast<std::int64_t>(-9.3e18), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(saturate_cast<std::uint64_t>(1.8e19), 18000000000000000000u);
}

}  // namespace
}  // namespace corvanta
