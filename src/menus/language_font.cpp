/*
 * Compiles a language pack's glyph drawings into fonts, encodes translated texts with them and
 * renders glyphs as tiles, menu cells and small masks. build_font comes first: it numbers the
 * glyphs in alphabet order, and rows, text codes, colour tiles and widths all follow that order.
 * The colour font is checked against its glyph count, and encode_pack_string looks characters up
 * in it. Bad definitions come back as a failed Result, while the rendering functions rely on the
 * sizes build_font has checked.
 */
#include "src/menus/language_font.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/menus/glyph_data.h"

namespace corvanta {

namespace {

// Text codes of 0x80..0xFF that the game's fonts already use.
constexpr std::array<std::uint8_t, 18> kReservedCodes = {0x92, 0xA1, 0xBF, 0xC0, 0xC1, 0xC4, 0xC8, 0xC9, 0xCC,
                                                         0xCD, 0xCF, 0xD1, 0xD2, 0xD3, 0xD6, 0xD9, 0xDA, 0xDC};

// The code points of a UTF-8 text; a byte that starts no valid sequence
// becomes U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (auto c = next_code_point(text, pos)) {
      out.push_back(*c);
    } else {
      out.push_back(0xFFFD);
      ++pos;
    }
  }
  return out;
}

std::string font_utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool pixel_lit(const Font& font, std::size_t glyph, std::size_t x, std::size_t y) {
  return (font.rows[glyph][y] >> (font.width - 1 - x)) & 1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters that stand for themselves in the game's text codes.
bool is_plain_character(char32_t c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  // The range test has to come before the cast: cut to a char, U+0125 would become 0x25 and pass
  // as '%'.
  if (c < 0x80 && std::string_view(" -_$!?\"',.+/:;()%@").find(static_cast<char>(c)) != std::string_view::npos)
    return true;
  // These code points equal the reserved codes other than 0x92, so casting one to a byte cannot
  // land on a custom glyph's code.
  constexpr std::array<char32_t, 17> kLatin1 = {0xA1, 0xBF, 0xC0, 0xC1, 0xC4, 0xC8, 0xC9, 0xCC, 0xCD,
                                                0xCF, 0xD1, 0xD2, 0xD3, 0xD6, 0xD9, 0xDA, 0xDC};
  return std::ranges::find(kLatin1, c) != kLatin1.end();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Computed once, on the first call. The 128 codes less the 18 reserved ones fill the array
// exactly, so a change to kReservedCodes needs a matching kFreeCustomCodes. Index 17 holds 0x91
// and index 18 holds 0x93.
const std::array<std::uint8_t, kFreeCustomCodes>& free_custom_codes() {
  static const auto codes = [] {
    std::array<std::uint8_t, kFreeCustomCodes> out{};
    std::size_t n = 0;
    for (unsigned code = 0x80; code <= 0xFF; ++code) {
      if (std::ranges::find(kReservedCodes, code) == kReservedCodes.end()) out[n++] = static_cast<std::uint8_t>(code);
    }
    return out;
  }();
  return codes;
}

Result<char32_t> parse_alphabet_char(std::string_view text) {
  if (text.empty()) return fail("Expected one Unicode character");
  const auto chars = code_points(text);
  const char32_t c = chars[0];
  // encode_pack_string asks the font before anything else, so a glyph for @ or % would swallow the
  // game's control markers.
  if (chars.size() != 1 || c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == ' ' || c == '%' || c == '@') {
    return fail("Invalid alphabet character: {}; spaces, controls, @ and % are reserved", debug_quoted(text));
  }
  return c;
}

Result<Font> build_font(std::string_view alphabet, const std::optional<Definition>& definition) {
  if (alphabet.empty() && !definition) return Font{};
  if (!definition) return fail("An alphabet requires font glyphs");
  const Definition& d = *definition;
  // The shadow falls one pixel right and down, so it needs the eighth row and column.
  const unsigned limit = d.shadow ? 7 : 8;
  if (d.width < 1 || d.height < 1 || d.width > limit || d.height > limit) {
    return fail("Font must fit an 8x8 cell, including its optional one-pixel shadow");
  }
  const auto chars = code_points(alphabet);
  if (chars.size() > kFreeCustomCodes) return fail("Runtime supports at most {} custom glyphs", kFreeCustomCodes);

  Font font{d.width, d.height, d.shadow, {}, {}, {}};
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const std::string key = font_utf8_of(chars[i]);
    auto c = parse_alphabet_char(key);
    if (!c) return std::unexpected(c.error());
    if (!font.characters.try_emplace(*c, static_cast<std::uint32_t>(i)).second) {
      return fail("Duplicate alphabet character: {}", key);
    }
    const auto glyph = d.glyphs.find(key);
    if (glyph == d.glyphs.end()) return fail("Missing glyph: {}", key);
    if (glyph->second.size() != d.height) return fail("Glyph {}: expected {} rows", key, d.height);
    std::vector<std::uint8_t> rows;
    for (const std::string& row : glyph->second) {
      const bool valid = row.size() == d.width && std::ranges::all_of(row, [](char p) { return p == '.' || p == '#'; });
      if (!valid) return fail("Glyph {}: each row must contain {} '.'/'#' pixels", key, d.width);
      std::uint8_t bits = 0;
      // The first pixel ends up in bit width - 1, where pixel_lit looks for it: ".##.." becomes
      // binary 01100, or 12.
      for (char p : row) bits = static_cast<std::uint8_t>(bits << 1 | (p == '#'));
      rows.push_back(bits);
    }
    font.rows.push_back(std::move(rows));
    font.codes.push_back(free_custom_codes()[i]);
  }
  // The alphabet characters are distinct and each has its glyph by now, so equal counts prove that
  // no glyph is left over.
  if (d.glyphs.size() != chars.size()) return fail("Font glyph keys must match alphabet exactly");

  // Alias targets are looked up in this copy, taken before any alias is added, so an alias cannot
  // point at another alias and their order does not matter.
  const std::map<char32_t, std::uint32_t> glyphs = font.characters;
  for (const auto& [key, value] : d.aliases) {
    auto k = parse_alphabet_char(key);
    if (!k) return std::unexpected(k.error());
    auto v = parse_alphabet_char(value);
    if (!v) return std::unexpected(v.error());
    const auto target = glyphs.find(*v);
    if (target == glyphs.end()) return fail("Alias target must be an alphabet glyph");
    if (!font.characters.try_emplace(*k, target->second).second) return fail("Alias conflicts with alphabet: {}", key);
  }
  return font;
}

Result<std::optional<Font>> build_font_variant(std::string_view alphabet, std::string_view name,
                                               const std::optional<Definition>& definition) {
  if (!definition) return std::optional<Font>{};
  if (!definition->aliases.empty()) return fail("{}: define shared aliases in font.aliases", name);
  auto font = build_font(alphabet, definition);
  if (!font) return std::unexpected(with_context(font.error(), "{}: {}", name));
  return std::optional<Font>(std::move(*font));
}

Result<ColorFont> build_color_font(std::string_view alphabet, const Font& font,
                                   const std::optional<ColorDefinition>& definition) {
  if (!definition) return color_font_from_native(font);
  const ColorDefinition& d = *definition;
  if (d.width < 1 || d.height < 1 || d.width > 16 || d.height > 16) return fail("Color font must fit a 16x16 cell");
  if (d.palette.size() != 16 || d.palette[0] != 0 || std::ranges::any_of(d.palette, [](auto v) { return v > 15; })) {
    return fail("Color font palette requires 16 native shade indices (0..15), with transparent index 0");
  }
  // The default step is the width plus 2, rounded up to even: 7 and 8 both give 10, and 16 gives
  // 18, the largest step allowed.
  const unsigned step = d.advance ? *d.advance : static_cast<unsigned>((d.width + 3) & ~1);
  auto valid_step = [](unsigned s) { return s % 2 == 0 && s >= 2 && s <= 18; };
  if (!valid_step(step) || std::ranges::any_of(d.advances, [&](const auto& a) { return !valid_step(a.second); })) {
    return fail("Color font advances must be even pixel counts from 2 to 18");
  }
  if (d.glyphs.size() != font.rows.size() ||
      std::ranges::any_of(d.advances, [&](const auto& a) { return !d.glyphs.contains(a.first); })) {
    return fail("Color font glyphs must match alphabet exactly");
  }
  ColorFont out;
  for (char32_t c : code_points(alphabet)) {
    const std::string key = font_utf8_of(c);
    const auto glyph = d.glyphs.find(key);
    if (glyph == d.glyphs.end()) return fail("Missing color glyph: {}", key);
    if (glyph->second.size() != d.height) return fail("Color glyph {}: expected {} rows", key, d.height);
    ColorCell cell{};
    for (std::size_t y = 0; y < d.height; ++y) {
      const std::string& row = glyph->second[y];
      const bool valid =
          row.size() == d.width && std::ranges::all_of(row, [](char p) { return p == '.' || hex_digit(p) >= 0; });
      if (!valid) return fail("Color glyph {}: expected {} hex pixels or '.'", key, d.width);
      for (std::size_t x = 0; x < d.width; ++x) {
        // A '.' leaves the zeroed cell transparent. Other pixels go through the palette into the
        // quarter layout: x 9, y 2 lands in the top-right quarter at 64 + 16 + 1 = 81.
        if (row[x] != '.') cell[color_cell_index(x, y)] = d.palette[static_cast<std::size_t>(hex_digit(row[x]))];
      }
    }
    out.tiles.push_back(cell);
    const auto own = d.advances.find(key);
    // Steps of 2 to 18 are stored as 0 to 16.
    out.widths.push_back(static_cast<std::uint8_t>((own != d.advances.end() ? own->second : step) - 2));
  }
  return out;
}

ColorFont color_font_from_native(const Font& font) {
  ColorFont out;
  for (std::size_t g = 0; g < font.rows.size(); ++g) {
    bool lit[16][16] = {};
    for (std::size_t r = 0; r < 12; ++r) {
      for (std::size_t x = 0; x < 8; ++x) {
        // Nearest-pixel scaling: the columns of a 5-pixel font are taken as 0, 0, 1, 1, 2, 3, 3,
        // 4. The offset of one column and three rows leaves room for the outline on all sides.
        lit[r + 3][x + 1] = pixel_lit(font, g, x * font.width / 8, r * font.height / 12);
      }
    }
    std::uint8_t outline[16][16] = {};
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        if (!lit[y][x]) continue;
        for (int oy = std::max(y - 1, 0); oy <= std::min(y + 1, 15); ++oy)
          for (int ox = std::max(x - 1, 0); ox <= std::min(x + 1, 15); ++ox) outline[oy][ox] = 8;
        // The lower-right neighbour gets 9, but a lit pixel visited later sets it back to 8 if it
        // touches that cell, so the result depends on the scan order.
        if (x < 15 && y < 15) outline[y + 1][x + 1] = 9;
      }
    }
    ColorCell cell{};
    for (std::size_t y = 0; y < 16; ++y) {
      // The glyph covers rows 3 to 14, so the three shades split it into bands of four rows. Lit
      // pixels win over any outline drawn on them.
      const std::uint8_t shade = y <= 6 ? 1 : (y <= 10 ? 2 : 3);
      for (std::size_t x = 0; x < 16; ++x) cell[color_cell_index(x, y)] = lit[y][x] ? shade : outline[y][x];
    }
    out.tiles.push_back(cell);
    out.widths.push_back(8);
  }
  return out;
}

// The shadow pass runs before the ink pass, so ink covers any shadow that falls on a lit pixel.
// The font must be at most 8x8 to fit the pixel grid.
std::array<std::uint8_t, 32> glyph_bitmaps(const Font& font, std::size_t glyph, std::uint8_t ink) {
  std::uint8_t pixels[8][8] = {};
  for (int pass = font.shadow ? 0 : 1; pass < 2; ++pass) {
    for (std::size_t y = 0; y < font.height; ++y) {
      for (std::size_t x = 0; x < font.width; ++x) {
        if (!pixel_lit(font, glyph, x, y)) continue;
        if (pass == 0) {
          if (x + 1 < 8 && y + 1 < 8) pixels[y + 1][x + 1] = 1;
        } else {
          pixels[y][x] = ink;
        }
      }
    }
  }
  // Two pixels share a byte, the left one low: 3 followed by 1 packs as 0x13. Ink above 15 would
  // lose its high bits.
  std::array<std::uint8_t, 32> tile{};
  for (std::size_t y = 0; y < 8; ++y)
    for (std::size_t x = 0; x < 8; x += 2)
      tile[y * 4 + x / 2] = static_cast<std::uint8_t>((pixels[y][x] & 0xF) | (pixels[y][x + 1] & 0xF) << 4);
  return tile;
}

std::optional<GlyphMask> glyph_mask(const Font& font, char32_t c) {
  const auto it = font.characters.find(c);
  if (it == font.characters.end()) return std::nullopt;
  GlyphMask mask{};
  if (font.width == 0 || font.height == 0) return mask;
  const std::uint32_t h = font.height, w = font.width;
  for (std::uint32_t i = 0; i < h; ++i) {
    for (std::uint32_t j = 0; j < w; ++j) {
      if (!pixel_lit(font, it->second, j, i)) continue;
      // Larger fonts are squeezed, smaller ones keep their size at the top left. Eight rows map to
      // 0, 0, 1, 2, 3, 4, 5, 6, and the OR below keeps the lit pixels of both merged rows.
      const std::uint32_t row = i * std::min(h, 7u) / h, column = j * std::min(w, 5u) / w;
      mask[row] = static_cast<std::uint8_t>(mask[row] | 1u << (4 - column));
    }
  }
  return mask;
}

// Folds the character until it has a table entry: listed accents drop to a capital and lowercase
// takes the capital's shape, so 'é' and 'e' both draw as 'E'.
GlyphMask builtin_glyph(char32_t c) {
  struct Fold {
    std::u32string_view from;
    char to;
  };
  static constexpr Fold kAccents[] = {
      {U"ÀÁÄàáä", 'A'}, {U"ÒÓÖòóö", 'O'}, {U"ÙÚÜùúü", 'U'}, {U"ÌÍìí", 'I'}, {U"ÈÉèé", 'E'}, {U"Çç", 'C'}, {U"Ññ", 'N'},
  };
  for (const auto& fold : kAccents) {
    if (fold.from.find(c) != std::u32string_view::npos) c = static_cast<char32_t>(fold.to);
  }
  if (c == 0x2013 || c == 0x2014) return GlyphMask{0, 0, 0, 0x1F, 0, 0, 0};
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c >= 0x20 && c <= 0x7C) return kBuiltinGlyphs[c - 0x20];
  return kReplacementGlyph;
}

// Each character becomes exactly one byte. The font comes first, so a pack can give its own glyph
// to a character the game already has. A character that no branch takes fails the whole text.
Result<EncodedText> encode_pack_string(std::string_view text, const Font& font) {
  EncodedText out;
  for (char32_t c : code_points(text)) {
    if (const auto it = font.characters.find(c); it != font.characters.end()) {
      out.bytes.push_back(static_cast<char>(font.codes[it->second]));
      out.custom_glyphs = true;
    } else if (c == 0x2013 || c == 0x2014) {
      out.bytes.push_back('-');
    } else if (c == 0x2018 || c == 0x2019) {
      out.bytes.push_back('\'');
    } else if (c == 0x201C || c == 0x201D) {
      out.bytes.push_back('"');
    } else if (c == '\n' || c == '\r') {
      out.bytes.push_back('\n');
    } else if (is_plain_character(c)) {
      out.bytes.push_back(static_cast<char>(c));
    } else {
      return fail("Unsupported character U+{:04X}: {}", static_cast<std::uint32_t>(c), font_utf8_of(c));
    }
  }
  // The free custom codes start at 0x80, so a '@' byte here is a real marker. A digit from the
  // list must follow it, and a '@' at the very end fails.
  for (std::size_t i = 0; i < out.bytes.size(); ++i) {
    if (out.bytes[i] != '@') continue;
    if (i + 1 == out.bytes.size() || std::string_view("0123489").find(out.bytes[i + 1]) == std::string_view::npos) {
      return fail("Unsupported @ control marker");
    }
  }
  if (out.bytes.size() > kMaxEncodedText) return fail("Runtime prototype supports at most 609 characters per string");
  return out;
}

// A run is a '%' or '@' with a digit behind it, or a '%' with a capital letter. "@1 of %N12@8"
// gives "%N12" and "@1": @8 is dropped, and sorting lets two texts be compared whatever the order
// of their runs.
std::vector<std::string> dynamic_tokens(std::string_view b) {
  std::vector<std::string> tokens;
  std::size_t j = 0;
  const std::size_t n = b.size();
  while (j + 1 < n) {
    if (b[j] != '%' && b[j] != '@') {
      ++j;
      continue;
    }
    const char c = b[j + 1];
    if (!is_digit(c) && !(b[j] == '%' && c >= 'A' && c <= 'Z')) {
      ++j;
      continue;
    }
    std::size_t e = j + 2;
    // Only '%' takes in further digits; '@' has exactly one, so "@12" is the run "@1" followed by
    // a plain 2.
    if (b[j] == '%') {
      while (e < n && is_digit(b[e])) ++e;
    }
    if (!(b[j] == '@' && (c == '0' || c == '8' || c == '9'))) tokens.emplace_back(b.substr(j, e - j));
    j = e;
  }
  std::ranges::sort(tokens);
  return tokens;
}

// Refills the map from scratch. A key that appears twice keeps its last index, and a failure part
// way leaves the entries read so far.
bool CharacterMapCodec::read(json::Reader& r, std::map<char32_t, std::uint32_t>& out) {
  out.clear();
  if (!r.begin_object("a map")) return false;
  std::string_view key;
  while (r.next_member()) {
    if (!r.key(key)) return false;
    const auto chars = code_points(key);
    if (chars.size() != 1) return r.fail(fmt::format("invalid value: string {}, expected a character", debug_quoted(key)));
    const char32_t c = chars[0];
    std::uint32_t index = 0;
    if (!r.colon() || !r.read_integer(index)) return false;
    out.insert_or_assign(c, index);
  }
  return r.ok() && r.end_object();
}

void CharacterMapCodec::write(json::Writer& w, const std::map<char32_t, std::uint32_t>& map) {
  w.begin_object();
  for (const auto& [c, index] : map) {
    w.key(font_utf8_of(c));
    w.integer(index);
  }
  w.end_object();
}

// Reads tiles of any length first, since the count must be checked before copying into a fixed
// cell. Broken JSON leaves the output untouched, while a tile of the wrong length leaves the tiles
// before it in place.
bool ColorTilesCodec::read(json::Reader& r, std::vector<ColorCell>& out) {
  std::vector<std::vector<std::uint8_t>> tiles;
  if (!json::read(r, tiles)) return false;
  out.clear();
  for (const auto& tile : tiles) {
    if (tile.size() != ColorCell{}.size()) return r.fail("Invalid font tile");
    std::ranges::copy(tile, out.emplace_back().begin());
  }
  return true;
}

void ColorTilesCodec::write(json::Writer& w, const std::vector<ColorCell>& tiles) { json::write(w, tiles); }

}  // namespace corvanta
