// The language-pack file: its two forms (the current `PackV2` and the older
// `LegacyPack`), the glyph descriptions a pack may carry, and the built-in
// glyph set's record. Reading checks JSON types and keys only; what the
// values must satisfy is checked when a pack is compiled.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/common/error.h"
#include "src/common/json_record.h"

namespace corvanta {

// Maps read from objects whose keys must all differ; ordered by key bytes.
using GlyphRows = std::map<std::string, std::vector<std::string>>;
using TextMap = std::map<std::string, std::string>;

// An 8x8-cell bitmap font: rows of '.' and '#', top row first.
struct Definition {
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  bool shadow = false;
  GlyphRows glyphs;
  TextMap aliases;
};

// Palette positions 0..15, the palette of a colour font that names none.
std::vector<std::uint8_t> default_palette();

// A 16x16-cell colour font: rows of hexadecimal palette positions or '.'.
struct ColorDefinition {
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  std::vector<std::uint8_t> palette = default_palette();
  std::optional<std::uint8_t> advance;
  std::map<std::string, std::uint8_t> advances;
  GlyphRows glyphs;
};

struct PackV2 {
  std::uint32_t version = 0;
  std::string language;
  std::string name;
  std::string fallback = "en";
  std::string alphabet;
  std::optional<Definition> font;
  std::optional<ColorDefinition> color_font;
  std::optional<Definition> antialiased_font;
  std::optional<Definition> plain_font;
  std::optional<Definition> dialogue_font;
  std::optional<Definition> cutscene_font;
  TextMap entries;
  TextMap menu;
  std::optional<std::string> source_rom_sha256;
  std::optional<std::string> source_slot;
};

struct LegacyPack {
  std::string format;
  std::string base_rom_sha256;
  std::string language;
  std::string name;
  std::string fallback;
  std::string scope;
  TextMap entries;
  std::optional<std::string> source_rom_sha256;
  std::optional<std::string> source_slot;
};

// The program's built-in glyph set, given to legacy packs.
struct FontData {
  std::string alphabet;
  Definition font;
};

constexpr auto json_record(const Definition*) {
  using namespace json;
  return strict_record<Definition>("Definition", field("width", &Definition::width),
                                   field("height", &Definition::height), defaulted("shadow", &Definition::shadow),
                                   field("glyphs", &Definition::glyphs, unique_keys),
                                   defaulted("aliases", &Definition::aliases, unique_keys));
}

constexpr auto json_record(const ColorDefinition*) {
  using namespace json;
  using C = ColorDefinition;
  return strict_record<C>("ColorDefinition", field("width", &C::width), field("height", &C::height),
                          defaulted("palette", &C::palette), defaulted("advance", &C::advance),
                          defaulted("advances", &C::advances, unique_keys), field("glyphs", &C::glyphs, unique_keys));
}

constexpr auto json_record(const PackV2*) {
  using namespace json;
  using P = PackV2;
  return strict_record<P>(
      "PackV2", field("version", &P::version), field("language", &P::language), field("name", &P::name),
      defaulted("fallback", &P::fallback), defaulted("alphabet", &P::alphabet), defaulted("font", &P::font),
      defaulted("color_font", &P::color_font), defaulted("antialiased_font", &P::antialiased_font),
      defaulted("plain_font", &P::plain_font), defaulted("dialogue_font", &P::dialogue_font),
      defaulted("cutscene_font", &P::cutscene_font), field("entries", &P::entries, unique_keys),
      defaulted("menu", &P::menu, unique_keys), defaulted("source_rom_sha256", &P::source_rom_sha256),
      defaulted("source_slot", &P::source_slot));
}

constexpr auto json_record(const LegacyPack*) {
  using namespace json;
  using P = LegacyPack;
  return strict_record<P>("LegacyPack", field("format", &P::format), field("base_rom_sha256", &P::base_rom_sha256),
                          field("language", &P::language), field("name", &P::name), field("fallback", &P::fallback),
                          field("scope", &P::scope), field("entries", &P::entries, unique_keys),
                          defaulted("source_rom_sha256", &P::source_rom_sha256),
                          defaulted("source_slot", &P::source_slot));
}

constexpr auto json_record(const FontData*) {
  using namespace json;
  return record<FontData>("FontData", field("alphabet", &FontData::alphabet), field("font", &FontData::font));
}

[[nodiscard]] Result<PackV2> read_pack_v2(std::string_view bytes);
[[nodiscard]] Result<LegacyPack> read_legacy_pack(std::string_view bytes);
[[nodiscard]] Result<FontData> read_font_data(std::string_view text);

// A pack file in either form: after an optional UTF-8 byte-order mark, an
// object with a "version" key is a PackV2, anything else a LegacyPack.
using PackFile = std::variant<PackV2, LegacyPack>;
[[nodiscard]] Result<PackFile> read_pack_file(std::string_view bytes);

}  // namespace corvanta
