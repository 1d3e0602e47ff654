/*
 * Checks the parsing of unsigned integers from text, both the values accepted and the exact
 * message for each kind of refusal. One table drives the 64-bit decimal parser through signs,
 * leading zeros, stray characters and overflow; the second test then probes the limits of narrower
 * widths and base 16.
 */
#include "src/common/uint_parse.h"

#include <gtest/gtest.h>

namespace corvanta {
namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kDigit = "invalid digit found in string";
constexpr const char* kLarge = "number too large to fit in target type";

TEST(UintParse, DecimalTexts) {
  // An empty value marks a text that must be refused; message is read only for those rows, so
  // accepted ones leave it null.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
    const char* message;
  };
  // A lone "+" is a digit fault, not an empty text. In the twenty nines followed by x, the number
  // already exceeds 18446744073709551615 before the x is reached, so overflow is reported.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"+5", 5, nullptr},
      {"007", 7, nullptr},
      {"18446744073709551615", UINT64_MAX, nullptr},
      {"18446744073709551616", std::nullopt, kLarge},
      {"99999999999999999999999", std::nullopt, kLarge},
      {"", std::nullopt, kEmpty},
      {"+", std::nullopt, kDigit},
      {"-", std::nullopt, kDigit},
      {"-1", std::nullopt, kDigit},
      {"++1", std::nullopt, kDigit},
      {" 1", std::nullopt, kDigit},
      {"1 ", std::nullopt, kDigit},
      {"1a", std::nullopt, kDigit},
      {"0x10", std::nullopt, kDigit},
      // Digits are taken left to right: the first fault met decides.
      {"99999999999999999999x", std::nullopt, kLarge},
      {"1x99999999999999999999", std::nullopt, kDigit},
  };
  for (const auto& c : cases) {
    auto r = parse_u64(c.text);
    if (c.value) {
      EXPECT_EQ(r, *c.value) << c.text;
    } else {
      // Stops the test here if the parse succeeded, since the next line reads the error.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

TEST(UintParse, WidthsAndRadix) {
  EXPECT_EQ(parse_u8("255"), 255);
  EXPECT_EQ(parse_u8("256").error().message, kLarge);
  EXPECT_EQ(parse_u16("65535"), 65535);
  EXPECT_EQ(parse_u16("65536").error().message, kLarge);
  EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
  EXPECT_EQ(parse_u32("4294967296").error().message, kLarge);
  // Hex digits may mix case after a plus sign: 3Ff is 3*256 + 15*16 + 15 = 1023.
  EXPECT_EQ(parse_unsigned<std::uint16_t>("+3Ff", 16), 0x3FF);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("fffff", 16).error().message, kLarge);
  EXPECT_EQ(parse_unsigned<std::uint16_t>("3fg", 16).error().message, kDigit);
}

}  // namespace
}  // namespace corvanta
