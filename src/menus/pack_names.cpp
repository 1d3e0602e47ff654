#include "src/menus/pack_names.h"

#include "src/common/text.h"

namespace corvanta {

namespace {

// Decodes the code point at text[i] (text is valid UTF-8 or ASCII); a byte
// that starts no valid sequence is taken as its own value.
char32_t code_point_at(std::string_view text, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80 || i + 1 >= text.size()) {
    ++i;
    return b0;
  }
  auto b1 = static_cast<unsigned char>(text[i + 1]);
  if ((b0 & 0xE0) == 0xC0 && (b1 & 0xC0) == 0x80) {
    i += 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | (b1 & 0x3F));
  }
  ++i;
  return b0;
}

}  // namespace

bool is_pack_file_name(std::string_view text) {
  if (text.empty() || trim_blank(text) != text) return false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = code_point_at(text, i);
    if (c < 32 || (c >= 127 && c <= 159)) return false;
    if (c == '/' || c == '\\' || c == ':' || c == '#' || c == '=') return false;
  }
  if (text.size() < 5 || !ascii_iequals(text.substr(text.size() - 5), ".json")) return false;
  // One path component: not "." or "..".
  return text != "." && text != "..";
}

}  // namespace corvanta
