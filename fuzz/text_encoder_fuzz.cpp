// The encoder of translated texts. The input is an alphabet line, then the
// text. Alphabet byte b stands for the character U+0100 + b, drawn as an
// 8x8 glyph. A text that encodes has at most 609 bytes, and decoding it (a
// font code to its character, any other byte to itself) gives a text that
// encodes to the same bytes.
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/menus/language_font.h"
#include "src/menus/language_pack.h"

using namespace corvanta;

namespace {

// The UTF-8 form of a character below U+0800.
std::string two_byte_utf8(char32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

Font font_of(std::string_view alphabet_bytes) {
  Definition definition{8, 8, false, {}, {}};
  std::string alphabet;
  for (unsigned char b : alphabet_bytes) {
    const std::string c = two_byte_utf8(0x100 + b);
    alphabet += c;
    definition.glyphs[c] = std::vector<std::string>(8, std::string(b % 8, '#') + std::string(8 - b % 8, '.'));
  }
  return build_font(alphabet, definition).value_or(Font{});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text_of(data, size);
  const std::size_t line_end = input.find('\n');
  const std::string_view alphabet = line_end == std::string_view::npos ? std::string_view{} : input.substr(0, line_end);
  const std::string_view text = line_end == std::string_view::npos ? input : input.substr(line_end + 1);
  const Font font = font_of(alphabet);

  auto encoded = encode_pack_string(text, font);
  if (!encoded) return 0;
  FUZZ_CHECK(encoded->bytes.size() <= kMaxEncodedText);
  std::string decoded;
  bool custom = false;
  for (unsigned char b : encoded->bytes) {
    const auto code = std::ranges::find(font.codes, b);
    if (code != font.codes.end()) {
      custom = true;
      decoded += two_byte_utf8(0x100 + static_cast<unsigned char>(alphabet[static_cast<std::size_t>(code - font.codes.begin())]));
    } else {
      decoded += two_byte_utf8(b);
    }
  }
  FUZZ_CHECK(custom == encoded->custom_glyphs);
  auto again = encode_pack_string(decoded, font);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->bytes == encoded->bytes);
  for (const std::string& token : dynamic_tokens(encoded->bytes)) {
    FUZZ_CHECK(encoded->bytes.find(token) != std::string::npos);
  }
  return 0;
}
