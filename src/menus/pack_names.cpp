#include "src/menus/pack_names.h"

#include "src/common/text.h"

namespace corvanta {

bool is_pack_file_name(std::string_view text) {
  if (text.empty() || trim_blank(text) != text) return false;
  // Decode whole code points: the bytes of a multi-byte character (such as
  // the 0x82 inside "€") are not C1 controls.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = next_code_point(text, i);
    if (!c) return false;
    if (*c < 32 || (*c >= 127 && *c <= 159)) return false;
    if (*c == '/' || *c == '\\' || *c == ':' || *c == '#' || *c == '=') return false;
  }
  if (text.size() < 5 || !ascii_iequals(text.substr(text.size() - 5), ".json")) return false;
  // With no separator allowed the name is one path component; "." and ".."
  // cannot end in ".json".
  return true;
}

}  // namespace corvanta
