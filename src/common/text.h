// Small text helpers: ASCII case folding, Unicode-aware trimming, UTF-8 checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

constexpr char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  return true;
}

// Trims Unicode white space (the White_Space property) at both ends of UTF-8
// text. A byte-order mark is not white space.
std::string_view trim_blank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF, no surrogate).
void append_utf8(std::string& out, char32_t code_point);

// The text with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes the code point at text[pos] and moves pos past it; none (pos
// unchanged) when the bytes there are not a valid UTF-8 sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

// The first `count` characters of the text (a byte that starts no valid
// UTF-8 sequence counts as one character, as the bitmap text draws it).
std::string_view utf8_prefix(std::string_view text, std::size_t count);
// The number of characters in that sense.
std::size_t utf8_length(std::string_view text);

// The text in double quotes with backslash escapes, as error texts show
// values: quote, backslash, line feed, carriage return, tab and NUL by their
// short forms, other control characters (U+0001..U+001F, U+007F..U+009F) as
// \u{hex}; everything else as it is.
std::string debug_quoted(std::string_view text);

// The text as one word of a POSIX shell command line: unchanged when it is
// made only of letters, digits and "%+,-./:=@_" (and is not empty), else in
// single quotes, each single quote written as '\''.
std::string shell_quoted(std::string_view text);

// Lines ended by a line feed; a carriage return right before the feed is
// dropped; a last line without a feed counts; a final feed starts no line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace corvanta
