// The unsigned integer parser against a 128-bit reference: the same value,
// or the same one of its three error texts, for every width and radix.
#include <limits>
#include <optional>
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/common/uint_parse.h"

namespace {

using namespace corvanta;

// The value, or the text of the first fault met from the left.
struct Expected {
  std::optional<unsigned __int128> value;
  std::string_view error;
};

Expected reference(std::string_view text, unsigned radix, unsigned __int128 max) {
  if (text.empty()) return {std::nullopt, kEmptyIntegerText};
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return {std::nullopt, kInvalidDigitText};
  unsigned __int128 value = 0;
  for (char c : text) {
    unsigned digit = 99;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'z') digit = static_cast<unsigned>(c - 'a') + 10;
    if (c >= 'A' && c <= 'Z') digit = static_cast<unsigned>(c - 'A') + 10;
    if (digit >= radix) return {std::nullopt, kInvalidDigitText};
    value = value * radix + digit;  // value <= max < 2^64 before, so no wrap
    if (value > max) return {std::nullopt, kIntegerTooLargeText};
  }
  return {value, {}};
}

template <class T>
void compare(const Result<T>& got, std::string_view text, unsigned radix) {
  const Expected want = reference(text, radix, std::numeric_limits<T>::max());
  if (want.value) {
    FUZZ_CHECK(got.has_value());
    FUZZ_CHECK(*got == *want.value);
  } else {
    FUZZ_CHECK(!got.has_value());
    FUZZ_CHECK(got.error().message == want.error);
  }
}

template <class T>
void check_width(std::string_view text, unsigned radix) {
  compare(parse_unsigned<T>(text, radix), text, radix);
}

}  // namespace

// The first byte chooses the radix (2..36); the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned radix = 2 + data[0] % 35;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  check_width<std::uint8_t>(text, radix);
  check_width<std::uint16_t>(text, radix);
  check_width<std::uint32_t>(text, radix);
  check_width<std::uint64_t>(text, radix);
  compare(parse_u8(text), text, 10);
  compare(parse_u16(text), text, 10);
  compare(parse_u32(text), text, 10);
  compare(parse_u64(text), text, 10);
  return 0;
}
