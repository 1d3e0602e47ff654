// Unsigned integers as the command line, scripted input and session files
// write them: an optional leading "+", then digits of the radix and nothing
// else. Failures carry one of three fixed texts.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "src/common/error.h"

namespace corvanta {

inline constexpr std::string_view kEmptyIntegerText = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigitText = "invalid digit found in string";
inline constexpr std::string_view kIntegerTooLargeText = "number too large to fit in target type";

// Reads `text` in `radix` (2..36; letters in either case). A lone "+" and any
// "-" are invalid digits; digits are checked left to right, so the first
// fault met (a bad digit or an overflow) is the one reported.
template <class T>
  requires std::is_unsigned_v<T>
[[nodiscard]] Result<T> parse_unsigned(std::string_view text, unsigned radix = 10) {
  if (text.empty()) return fail_text(std::string(kEmptyIntegerText));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return fail_text(std::string(kInvalidDigitText));
  }
  T value = 0;
  for (char c : text) {
    unsigned digit = radix;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<unsigned>(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<unsigned>(c - 'A') + 10;
    }
    if (digit >= radix) return fail_text(std::string(kInvalidDigitText));
    if (value > (std::numeric_limits<T>::max() - digit) / radix) {
      return fail_text(std::string(kIntegerTooLargeText));
    }
    value = static_cast<T>(value * radix + digit);
  }
  return value;
}

[[nodiscard]] Result<std::uint8_t> parse_u8(std::string_view text);
[[nodiscard]] Result<std::uint16_t> parse_u16(std::string_view text);
[[nodiscard]] Result<std::uint32_t> parse_u32(std::string_view text);
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace corvanta
