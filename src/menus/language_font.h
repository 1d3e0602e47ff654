// A language pack's fonts compiled for the game (the 1-bit `Font` of at most
// 8x8 pixels with the game's free text codes, and the 16x16 `ColorFont` of
// the menu font), glyph images for the cartridge's tile tables and the 5x7
// masks of the built-in bitmap text, and the encoding of translated texts
// into the game's single-byte text codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/menus/language_pack.h"

namespace corvanta {

// The 110 text codes of 0x80..0xFF that the game's own fonts leave free, in
// ascending order; custom glyph i uses code i.
inline constexpr std::size_t kFreeCustomCodes = 110;
const std::array<std::uint8_t, kFreeCustomCodes>& free_custom_codes();

struct Font {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shadow = false;
  // Per glyph, `height` row bytes; bit (width - 1) is the leftmost pixel.
  std::vector<std::vector<std::uint8_t>> rows;
  // Alphabet characters and aliases -> glyph index.
  std::map<char32_t, std::uint32_t> characters;
  // Per glyph, its text code.
  std::vector<std::uint8_t> codes;
  bool operator==(const Font&) const = default;
};

// A 16x16 cell of shade indices: four 8x8 quarters (top-left, top-right,
// bottom-left, bottom-right), each row by row.
using ColorCell = std::array<std::uint8_t, 256>;
constexpr std::size_t color_cell_index(std::size_t x, std::size_t y) {
  return 64 * (x / 8 + 2 * (y / 8)) + 8 * (y % 8) + x % 8;
}

struct ColorFont {
  std::vector<ColorCell> tiles;
  // Per glyph, its pen step minus 2.
  std::vector<std::uint8_t> widths;
  bool operator==(const ColorFont&) const = default;
};

struct FontVariants {
  std::optional<Font> antialiased;
  std::optional<Font> plain;
  std::optional<Font> dialogue;
  std::optional<Font> cutscene;
  bool operator==(const FontVariants&) const = default;
};

// JSON forms (stored in replay start records). `characters` is an object of
// one-character keys written in code-point order; each tile exactly 256
// values ("Invalid font tile").
struct CharacterMapCodec {
  static bool read(json::Reader& r, std::map<char32_t, std::uint32_t>& out);
  static void write(json::Writer& w, const std::map<char32_t, std::uint32_t>& map);
};
struct ColorTilesCodec {
  static bool read(json::Reader& r, std::vector<ColorCell>& out);
  static void write(json::Writer& w, const std::vector<ColorCell>& tiles);
};

constexpr auto json_record(const Font*) {
  using namespace json;
  return record<Font>("Font", field("width", &Font::width), field("height", &Font::height),
                      field("shadow", &Font::shadow), field("rows", &Font::rows),
                      field("characters", &Font::characters, CharacterMapCodec{}), field("codes", &Font::codes));
}

constexpr auto json_record(const ColorFont*) {
  using namespace json;
  return record<ColorFont>("ColorFont", field("tiles", &ColorFont::tiles, ColorTilesCodec{}),
                           field("widths", &ColorFont::widths));
}

constexpr auto json_record(const FontVariants*) {
  using namespace json;
  using V = FontVariants;
  return record<V>("FontVariants", defaulted("antialiased", &V::antialiased), defaulted("plain", &V::plain),
                   defaulted("dialogue", &V::dialogue), defaulted("cutscene", &V::cutscene));
}

// Seven rows, top first; bit 4 is the leftmost of five columns.
using GlyphMask = std::array<std::uint8_t, 7>;

[[nodiscard]] Result<char32_t> parse_alphabet_char(std::string_view text);
[[nodiscard]] Result<Font> build_font(std::string_view alphabet, const std::optional<Definition>& definition);
// A variant font (pack key `name`), absent without a definition.
[[nodiscard]] Result<std::optional<Font>> build_font_variant(std::string_view alphabet, std::string_view name,
                                                             const std::optional<Definition>& definition);
[[nodiscard]] Result<ColorFont> build_color_font(std::string_view alphabet, const Font& font,
                                                 const std::optional<ColorDefinition>& definition);
// The menu-font cells drawn from a bitmap font: scaled to 8x12, outlined.
ColorFont color_font_from_native(const Font& font);

// Glyph `glyph` as an 8x8 tile of 4-bit pixels (left pixel in the low
// nibble), set pixels in `ink`, the shadow in colour 1.
std::array<std::uint8_t, 32> glyph_bitmaps(const Font& font, std::size_t glyph, std::uint8_t ink);
// The font's glyph for `c` squeezed into a 5x7 mask; none when it lacks `c`.
std::optional<GlyphMask> glyph_mask(const Font& font, char32_t c);
// The program's own 5x7 glyph for any character.
GlyphMask builtin_glyph(char32_t c);

// A translated text in the game's text codes (no terminating zero).
struct EncodedText {
  std::string bytes;
  bool custom_glyphs = false;
};
inline constexpr std::size_t kMaxEncodedText = 609;
[[nodiscard]] Result<EncodedText> encode_pack_string(std::string_view text, const Font& font);
// The runs the game fills in at run time ("@1".."@7", "%1", "%N12"), sorted.
std::vector<std::string> dynamic_tokens(std::string_view bytes);

}  // namespace corvanta
