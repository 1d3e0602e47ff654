/*
 * Turns the bytes of a language-pack file, or of the built-in glyph data, into typed records,
 * handing JSON and record errors back to the caller unchanged.
 */
#include "src/menus/language_pack.h"

namespace corvanta {

std::vector<std::uint8_t> default_palette() {
  std::vector<std::uint8_t> palette(16);
  for (std::uint8_t i = 0; i < 16; ++i) palette[i] = i;
  return palette;
}

Result<PackV2> read_pack_v2(std::string_view bytes) { return json::from_json<PackV2>(bytes); }

Result<LegacyPack> read_legacy_pack(std::string_view bytes) { return json::from_json<LegacyPack>(bytes); }

Result<FontData> read_font_data(std::string_view text) { return json::from_json<FontData>(text); }

Result<PackFile> read_pack_file(std::string_view bytes) {
  const std::string_view text = json::skip_utf8_bom(bytes);
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error());
  // The key's presence decides, not its value: version 7 still goes to the PackV2 reader and is
  // refused later, in compile_v2.
  if (value->is_object() && value->find("version") != nullptr) {
    auto pack = read_pack_v2(text);
    if (!pack) return std::unexpected(pack.error());
    return PackFile(std::move(*pack));
  }
  auto pack = read_legacy_pack(text);
  if (!pack) return std::unexpected(pack.error());
  return PackFile(std::move(*pack));
}

}  // namespace corvanta
