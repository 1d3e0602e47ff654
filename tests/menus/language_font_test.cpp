/*
 * Follows a pack's font from rows of written pixels to the data used for drawing and for storing
 * text. The rows are compiled into a Font, which gives each character a glyph index and each glyph
 * a free byte code, both in alphabet order. Colour cells, tiles, masks and encoded strings are
 * then derived from that Font, so a change in its order shows up in all of them. The refusal tests
 * are tables that pair an input with the exact message, and the order of the checks matters where
 * an input breaks several rules.
 */
#include "src/menus/language_font.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/support/expect_outcome.h"

namespace corvanta {
namespace {

using testing::expect_outcome;

Definition definition(std::uint8_t width, std::uint8_t height, bool shadow, GlyphRows glyphs, TextMap aliases = {}) {
  return Definition{width, height, shadow, std::move(glyphs), std::move(aliases)};
}

// Two Cyrillic capitals, 5x7 with a shadow; the lower-case form of the
// first borrows its glyph.
Font cyrillic_font() {
  // A '#' is a lit pixel and a '.' an unlit one, with the first character leftmost. The rows are
  // one pixel smaller than the 8x8 cell in height and three in width, which leaves room for the
  // shadow.
  const std::vector<std::string> ya = {"####.", "#..#.", "#..#.", ".###.", ".#.#.", "#..#.", "#..#."};
  const std::vector<std::string> zhe = {"#.#.#", "#.#.#", ".###.", "..#..", ".###.", "#.#.#", "#.#.#"};
  auto font = build_font("ЯЖ", definition(5, 7, true, {{"Я", ya}, {"Ж", zhe}}, {{"я", "Я"}}));
  EXPECT_TRUE(font) << font.error().message;
  // A failed build is recorded above and an empty Font returned, so the calling test goes on and
  // reports its own mismatches as well.
  return font.value_or(Font{});
}

TEST(LanguageFont, FreeCodesSkipTheGamesOwn) {
  const auto& codes = free_custom_codes();
  EXPECT_EQ(codes.front(), 0x80);
  // Index 18 would be 0x80 + 18 = 0x92 if the codes had no gaps; that one is taken, so the next
  // code moves up.
  EXPECT_EQ(codes[18], 0x93);  // 0x92 is the game's
  EXPECT_EQ(codes.back(), 0xFF);
  // These are 18 of the 128 codes from 0x80 to 0xFF, which leaves the 110 that the glyph limit in
  // FontRefusals allows. Apart from 0x92 they are the codes that TextsToGameBytes expects for
  // accented letters and inverted punctuation, so giving one to a pack glyph would make two
  // characters share a byte.
  const std::set<std::uint8_t> reserved = {0x92, 0xA1, 0xBF, 0xC0, 0xC1, 0xC4, 0xC8, 0xC9, 0xCC,
                                           0xCD, 0xCF, 0xD1, 0xD2, 0xD3, 0xD6, 0xD9, 0xDA, 0xDC};
  for (std::uint8_t code : codes) EXPECT_FALSE(reserved.contains(code)) << int{code};
  EXPECT_TRUE(std::ranges::is_sorted(codes));
}

TEST(LanguageFont, CompilesGlyphsAliasesAndCodes) {
  const Font font = cyrillic_font();
  EXPECT_EQ(font.width, 5u);
  EXPECT_TRUE(font.shadow);
  EXPECT_EQ(font.codes, (std::vector<std::uint8_t>{0x80, 0x81}));
  // The alias has an entry of its own but points to glyph 0, so three characters need only two
  // glyphs and two codes.
  EXPECT_EQ(font.characters, (std::map<char32_t, std::uint32_t>{{U'Я', 0}, {U'я', 0}, {U'Ж', 1}}));
  // Each row becomes one number with the leftmost of the five pixels in bit 4: "####." is binary
  // 11110 = 0x1E and "#..#." is 10010 = 0x12.
  EXPECT_EQ(font.rows[0], (std::vector<std::uint8_t>{0x1E, 0x12, 0x12, 0x0E, 0x0A, 0x12, 0x12}));

  // Empty alphabet without a description: the empty font.
  auto empty = build_font("", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Font{});
  // An unshadowed 8x8 font fits.
  EXPECT_TRUE(build_font("Я", definition(8, 8, false, {{"Я", std::vector<std::string>(8, "#.#.#.#.")}})));
}

TEST(LanguageFont, FontRefusals) {
  const GlyphRows one = {{"Я", {"#"}}};
  std::string many;
  // Builds 111 characters, one over the limit, as two-byte UTF-8. The lead byte changes at U+0440:
  // U+043F is D0 BF and U+0440 is D1 80, hence the two branches.
  for (char32_t c = 0x410; c < 0x410 + 111; ++c) {
    many += c < 0x440 ? std::string{static_cast<char>(0xD0), static_cast<char>(0x90 + c - 0x410)}
                      : std::string{static_cast<char>(0xD1), static_cast<char>(0x80 + c - 0x440)};
  }
  struct Case {
    std::string alphabet;
    std::optional<Definition> d;
    std::string error;
  };
  // An input may break several rules, and the message shows which check comes first: the long
  // alphabet has a glyph for only one of its characters, yet the count is reported. The shadow
  // takes one pixel of the cell, so 8x7 fails with it because 8 + 1 = 9. Glyphs and alphabet must
  // match both ways, so an extra glyph is refused just like a missing one. Control characters are
  // quoted in escaped form.
  const std::vector<Case> cases = {
      {"Я", std::nullopt, "An alphabet requires font glyphs"},
      {"Я", definition(8, 7, true, one), "Font must fit an 8x8 cell, including its optional one-pixel shadow"},
      {"Я", definition(0, 1, false, one), "Font must fit an 8x8 cell, including its optional one-pixel shadow"},
      {"Я", definition(1, 9, false, one), "Font must fit an 8x8 cell, including its optional one-pixel shadow"},
      {many, definition(1, 1, false, one), "Runtime supports at most 110 custom glyphs"},
      {"Я Ж", definition(1, 1, false, one), "Invalid alphabet character: \" \"; spaces, controls, @ and % are reserved"},
      {"Я%", definition(1, 1, false, one), "Invalid alphabet character: \"%\"; spaces, controls, @ and % are reserved"},
      {"Я\n", definition(1, 1, false, one),
       "Invalid alphabet character: \"\\n\"; spaces, controls, @ and % are reserved"},
      {"Я\u0085", definition(1, 1, false, one),
       "Invalid alphabet character: \"\\u{85}\"; spaces, controls, @ and % are reserved"},
      {"ЯЯ", definition(1, 1, false, one), "Duplicate alphabet character: Я"},
      {"ЯЖ", definition(1, 1, false, one), "Missing glyph: Ж"},
      {"Я", definition(1, 2, false, one), "Glyph Я: expected 2 rows"},
      {"Я", definition(2, 1, false, one), "Glyph Я: each row must contain 2 '.'/'#' pixels"},
      {"Я", definition(1, 1, false, {{"Я", {"x"}}}), "Glyph Я: each row must contain 1 '.'/'#' pixels"},
      {"Я", definition(1, 1, false, {{"Я", {"#"}}, {"Ж", {"."}}}), "Font glyph keys must match alphabet exactly"},
      {"Я", definition(1, 1, false, one, {{"я", "ю"}}), "Alias target must be an alphabet glyph"},
      {"Я", definition(1, 1, false, one, {{"Я", "Я"}}), "Alias conflicts with alphabet: Я"},
      {"Я", definition(1, 1, false, one, {{"ab", "Я"}}),
       "Invalid alphabet character: \"ab\"; spaces, controls, @ and % are reserved"},
      {"Я", definition(1, 1, false, one, {{"", "Я"}}), "Expected one Unicode character"},
  };
  // No case here has an empty error, so the callback for a successful build has nothing to check.
  for (const auto& c : cases) expect_outcome(build_font(c.alphabet, c.d), c.error, [](const Font&) {});

  // An alias whose target is another alias.
  auto chained = build_font("Я", definition(1, 1, false, one, {{"a", "Я"}, {"b", "a"}}));
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().message, "Alias target must be an alphabet glyph");
}

TEST(LanguageFont, Variants) {
  const GlyphRows one = {{"Я", {"#"}}};
  auto none = build_font_variant("Я", "plain_font", std::nullopt);
  ASSERT_TRUE(none);
  // Leaving out the description is no error: the call succeeds and holds an empty optional, hence
  // the test of the inner value.
  EXPECT_FALSE(*none);
  auto some = build_font_variant("Я", "plain_font", definition(1, 1, false, one));
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->codes, std::vector<std::uint8_t>{0x80});
  // The variant's name is put before the message, both for its own rule against aliases and,
  // below, for errors passed on from building the font.
  expect_outcome(build_font_variant("Я", "dialogue_font", definition(1, 1, false, one, {{"я", "Я"}})),
                 "dialogue_font: define shared aliases in font.aliases", [](const auto&) {});
  expect_outcome(build_font_variant("Я", "cutscene_font", definition(1, 2, false, one)),
                 "cutscene_font: Glyph Я: expected 2 rows", [](const auto&) {});
}

// Palette and pen steps keep their defaults, so a test sets only the part it is about.
ColorDefinition color(std::uint8_t w, std::uint8_t h, GlyphRows glyphs) {
  ColorDefinition d;
  d.width = w;
  d.height = h;
  d.glyphs = std::move(glyphs);
  return d;
}

TEST(LanguageFont, ColourCellsAndPenSteps) {
  const Font font = cyrillic_font();
  // Pixels are hexadecimal digits in either case, and '.' stands for index 0. A digit is not the
  // shade itself but an index into the palette: 1 gives palette[1] = 3, and 2 gives palette[2] =
  // 4.
  auto d = color(5, 2, {{"Я", {"1.F.a", "....."}}, {"Ж", {".....", "....2"}}});
  d.palette = {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15};
  // A step given for one glyph replaces the default for that glyph alone. The stored width byte is
  // the step less 2, so 12 is kept as 10.
  d.advances = {{"Ж", 12}};
  auto cf = build_color_font("ЯЖ", font, d);
  ASSERT_TRUE(cf) << cf.error().message;
  ASSERT_EQ(cf->tiles.size(), 2u);
  EXPECT_EQ(cf->tiles[0][color_cell_index(0, 0)], 3);
  EXPECT_EQ(cf->tiles[0][color_cell_index(1, 0)], 0);
  EXPECT_EQ(cf->tiles[0][color_cell_index(2, 0)], 15);  // palette[15]
  EXPECT_EQ(cf->tiles[0][color_cell_index(4, 0)], 12);  // palette[10]
  EXPECT_EQ(cf->tiles[1][color_cell_index(4, 1)], 4);
  // Width 5 without `advance`: pen step 8, width byte 6; Ж has its own 12.
  EXPECT_EQ(cf->widths, (std::vector<std::uint8_t>{6, 10}));

  auto wide = build_color_font("Я", build_font("Я", definition(1, 1, false, {{"Я", {"#"}}})).value(),
                               color(16, 1, {{"Я", {"................"}}}));
  ASSERT_TRUE(wide);
  // 18 is also the largest step allowed, so the widest glyph still fits without a step of its own.
  // Both defaults agree with the width plus 2, rounded up to an even number: 5 gives 8 and 16
  // gives 18.
  EXPECT_EQ(wide->widths[0], 16);  // pen step 18
  // The quarter layout: pixel (9, 8) is in the bottom-right quarter.
  EXPECT_EQ(color_cell_index(9, 8), 64u * 3 + 1);
}

TEST(LanguageFont, ColourRefusals) {
  const Font font = build_font("Я", definition(1, 1, false, {{"Я", {"#"}}})).value();
  const GlyphRows one = {{"Я", {"1"}}};
  // Takes the definition by value, changes the copy and returns it, so each case starts from a
  // valid 1x1 font and differs in one setting.
  auto with = [](ColorDefinition d, auto change) {
    change(d);
    return d;
  };
  struct Case {
    ColorDefinition d;
    std::string error;
  };
  // The steps try each side of the rule: 7 is odd, 20 is above 18 and 0 is below 2. The step of 4
  // for a letter outside the alphabet is a valid number, so it fails for its key alone. The pixel
  // "g" is the first letter past the hexadecimal digits.
  const std::vector<Case> cases = {
      {color(17, 1, one), "Color font must fit a 16x16 cell"},
      {color(1, 0, one), "Color font must fit a 16x16 cell"},
      {with(color(1, 1, one), [](auto& d) { d.palette[0] = 1; }),
       "Color font palette requires 16 native shade indices (0..15), with transparent index 0"},
      {with(color(1, 1, one), [](auto& d) { d.palette.pop_back(); }),
       "Color font palette requires 16 native shade indices (0..15), with transparent index 0"},
      {with(color(1, 1, one), [](auto& d) { d.palette[3] = 16; }),
       "Color font palette requires 16 native shade indices (0..15), with transparent index 0"},
      {with(color(1, 1, one), [](auto& d) { d.advance = 7; }),
       "Color font advances must be even pixel counts from 2 to 18"},
      {with(color(1, 1, one), [](auto& d) { d.advances = {{"Я", 20}}; }),
       "Color font advances must be even pixel counts from 2 to 18"},
      {with(color(1, 1, one), [](auto& d) { d.advances = {{"Я", 0}}; }),
       "Color font advances must be even pixel counts from 2 to 18"},
      {with(color(1, 1, one), [](auto& d) { d.advances = {{"Ж", 4}}; }),
       "Color font glyphs must match alphabet exactly"},
      {color(1, 1, {{"Я", {"1"}}, {"Ж", {"1"}}}), "Color font glyphs must match alphabet exactly"},
      {color(1, 1, {{"Ж", {"1"}}}), "Missing color glyph: Я"},
      {color(1, 2, one), "Color glyph Я: expected 2 rows"},
      {color(1, 1, {{"Я", {"g"}}}), "Color glyph Я: expected 1 hex pixels or '.'"},
  };
  for (const auto& c : cases) expect_outcome(build_color_font("Я", font, c.d), c.error, [](const ColorFont&) {});
}

TEST(LanguageFont, MenuCellsFromTheBitmapFont) {
  // A 5x7 glyph with only its top-left pixel lit.
  const Font font = build_font("Я", definition(5, 7, false, {{"Я", {"#....", ".....", ".....", ".....", ".....",
                                                                      ".....", "....."}}})).value();
  const ColorFont cf = color_font_from_native(font);
  ASSERT_EQ(cf.tiles.size(), 1u);
  // Width byte 8 means a pen step of 10, twice the glyph's five columns.
  EXPECT_EQ(cf.widths, std::vector<std::uint8_t>{8});
  const ColorCell& cell = cf.tiles[0];
  for (std::size_t y = 0; y < 16; ++y) {
    for (std::size_t x = 0; x < 16; ++x) {
      int expected = 0;
      // The lit pixel becomes a 2x2 block of shade 1 inside a 4x4 square of shade 8, whose
      // bottom-right corner has shade 9. The block and the corner lie within the square's range
      // too, so they have to be tested before it.
      if (x >= 1 && x <= 2 && y >= 3 && y <= 4) expected = 1;
      else if (x == 3 && y == 5) expected = 9;
      else if (x <= 3 && y >= 2 && y <= 5) expected = 8;
      EXPECT_EQ(cell[color_cell_index(x, y)], expected) << x << "," << y;
    }
  }
}

TEST(LanguageFont, TilesAndMasks) {
  const Font font = cyrillic_font();
  // Я in ink 3 with its shadow (colour 1) one pixel down and right; four
  // bytes per row, the left pixel of each pair in the low nibble.
  const auto tile = glyph_bitmaps(font, 0, 3);
  // In row 1 the shadow of the four pixels above falls on pixels 1 to 4, and ink wins at pixel 3.
  // Pixels 0 and 1 are 3 and 1, packed as 0x13; pixels 2 and 3 are 1 and 3, packed as 0x31; pixel
  // 4 is shadow alone, 0x01.
  const std::array<std::uint8_t, 12> rows_0_to_2 = {0x33, 0x33, 0x00, 0x00,   // "####."
                                                    0x13, 0x31, 0x01, 0x00,   // "#..#." over the shadow
                                                    0x13, 0x30, 0x01, 0x00};  // "#..#."
  EXPECT_TRUE(std::equal(rows_0_to_2.begin(), rows_0_to_2.end(), tile.begin()));
  // Row 7 starts at byte 7 * 4 = 28. The shadow moves pixels 0 and 3 to 1 and 4: pixel 1 is the
  // high nibble of byte 28, and pixel 4 the low nibble of byte 30.
  EXPECT_EQ(tile[28], 0x10);  // row 7: only shadow, of row 6's pixels 0 and 3
  EXPECT_EQ(tile[30], 0x01);
  // Without a shadow only the ink is drawn.
  const Font plain = build_font("Я", definition(2, 1, false, {{"Я", {"##"}}})).value();
  EXPECT_EQ(glyph_bitmaps(plain, 0, 13)[0], 0xDD);
  // Byte 4 begins row 1. A shadow would put colour 1 at pixel 1 there and make it 0x10.
  EXPECT_EQ(glyph_bitmaps(plain, 0, 13)[4], 0x00);
  // Masks: a 5x7 glyph maps one to one; the shadow is not drawn.
  EXPECT_EQ(glyph_mask(font, U'я'), (GlyphMask{0x1E, 0x12, 0x12, 0x0E, 0x0A, 0x12, 0x12}));
  // Only the pack's own characters and aliases have masks; for others the result is empty.
  EXPECT_FALSE(glyph_mask(font, U'A'));
  // An 8-wide glyph: columns 0 and 1 both land in mask column 0.
  const Font wide = build_font("Я", definition(8, 1, false, {{"Я", {".#......"}}})).value();
  // The single lit column 1 ends up in bit 4, the leftmost of the mask's five columns, and the
  // rows the glyph does not have stay zero.
  EXPECT_EQ(glyph_mask(wide, U'Я'), (GlyphMask{0x10, 0, 0, 0, 0, 0, 0}));
}

TEST(PackEncoding, TextsToGameBytes) {
  const Font font = cyrillic_font();
  struct Case {
    std::string text;
    std::string bytes;  // expected output, or
    std::string error;  // expected error
    bool custom = false;
  };
  // 609 is the longest text accepted. The limit counts characters and not UTF-8 bytes: a two-byte
  // letter followed by 608 others is 610 bytes long and still passes.
  const std::string long_text(609, 'a');
  const std::vector<Case> cases = {
      {"Hello, World! (50%) $1.00 a_b-c/d:e;f+g?\"'", "Hello, World! (50%) $1.00 a_b-c/d:e;f+g?\"'", ""},
      {"Don\u2019t \u2013 \u2014 \u2018x\u2019 \u201Cy\u201D", "Don't - - 'x' \"y\"", ""},
      {"¡¿ÀÁÄÈÉÌÍÏÑÒÓÖÙÚÜ", "\xA1\xBF\xC0\xC1\xC4\xC8\xC9\xCC\xCD\xCF\xD1\xD2\xD3\xD6\xD9\xDA\xDC", ""},
      {"a\r\nb\nc", "a\n\nb\nc", ""},
      {"@0@1@2@3@4@8@9 %1 %N12", "@0@1@2@3@4@8@9 %1 %N12", ""},
      {"Яя Ж!", "\x80\x80 \x81!", "", true},
      {long_text, long_text, ""},
      {"Я" + std::string(608, 'a'), "\x80" + std::string(608, 'a'), "", true},
      {long_text + "a", "", "Runtime prototype supports at most 609 characters per string"},
      {"caf\u00e9", "", "Unsupported character U+00E9: \u00e9"},
      {"tab\t", "", "Unsupported character U+0009: \t"},
      {"a&b", "", "Unsupported character U+0026: &"},
      {"\U0001F600", "", "Unsupported character U+1F600: \U0001F600"},
      {"end @", "", "Unsupported @ control marker"},
      {"@5", "", "Unsupported @ control marker"},
      {"@@1", "", "Unsupported @ control marker"},
  };
  for (const auto& c : cases) {
    expect_outcome(encode_pack_string(c.text, font), c.error, [&](const EncodedText& out) {
      EXPECT_EQ(out.bytes, c.bytes) << c.text;
      EXPECT_EQ(out.custom_glyphs, c.custom) << c.text;
    });
  }
}

TEST(PackEncoding, DynamicTokens) {
  struct Case {
    std::string bytes;
    std::vector<std::string> tokens;
  };
  // The % tokens are listed before the @ tokens, wherever they stand in the text, and repeats are
  // kept, so lists from two texts can show a different count. A % needs a digit or capital letter
  // after it, so "%s", "%b" and a lone % are left out. The markers @0, @8 and @9 are not listed,
  // while @2 and @7 are.
  const std::vector<Case> cases = {
      {"Cash: %1 @2 %N12", {"%1", "%N12", "@2"}},
      {"@8 @0 @9 %s %", {}},
      {"%1%1@7", {"%1", "%1", "@7"}},
      {"%A%b@", {"%A"}},
      {"@", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dynamic_tokens(c.bytes), c.tokens) << c.bytes;
}

}  // namespace
}  // namespace corvanta
