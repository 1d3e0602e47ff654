#include "src/desktop/bitmap_text.h"

#include <gtest/gtest.h>

#include <set>

#include "src/common/text.h"
#include "src/desktop/options_menu.h"
#include "src/menus/glyph_data.h"
#include "src/menus/menu_text.h"

namespace corvanta {
namespace {

// A software renderer over a 128 x 32 RGBA surface, cleared to black.
class TextCanvas {
 public:
  TextCanvas() {
    surface_ = SDL_CreateRGBSurfaceWithFormat(0, 128, 32, 32, SDL_PIXELFORMAT_RGBA32);
    renderer_ = SDL_CreateSoftwareRenderer(surface_);
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 0);
    SDL_RenderClear(renderer_);
  }
  ~TextCanvas() {
    SDL_DestroyRenderer(renderer_);
    SDL_FreeSurface(surface_);
  }
  SDL_Renderer* renderer() const { return renderer_; }
  // Bytes red, green, blue, alpha of pixel (x, y).
  std::array<std::uint8_t, 4> at(int x, int y) const {
    const auto* p = static_cast<const std::uint8_t*>(surface_->pixels) + y * surface_->pitch + x * 4;
    return {p[0], p[1], p[2], p[3]};
  }
  // The lit pixels as "x,y" pairs.
  std::set<std::pair<int, int>> lit() const {
    std::set<std::pair<int, int>> out;
    for (int y = 0; y < surface_->h; ++y)
      for (int x = 0; x < surface_->w; ++x)
        if (at(x, y) != std::array<std::uint8_t, 4>{}) out.emplace(x, y);
    return out;
  }

 private:
  SDL_Surface* surface_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
};

constexpr std::uint32_t kWhite = 0xFFFFFFFF;

std::set<std::pair<int, int>> drawn_text(std::string_view text, int x = 0, int y = 0, int scale = 1,
                                    const Font* font = nullptr) {
  TextCanvas canvas;
  EXPECT_TRUE(draw_bitmap_text(canvas.renderer(), x, y, text, kWhite, scale, font));
  return canvas.lit();
}

// The pixels a mask gives at character position k.
std::set<std::pair<int, int>> mask_pixels(const GlyphMask& mask, int k, int x = 0, int y = 0) {
  std::set<std::pair<int, int>> out;
  for (int r = 0; r < 7; ++r)
    for (int c = 0; c < 5; ++c)
      if (mask[static_cast<std::size_t>(r)] >> (4 - c) & 1) out.emplace(x + 6 * k + c, y + r);
  return out;
}

TEST(BitmapText, GivenGlyphRowsAreExact) {
  struct Case {
    char32_t c;
    GlyphMask rows;
  };
  const std::vector<Case> cases = {
      {U'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
      {U'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
      {U'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
      {U'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
      {U'!', {0x1F, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},  // the replacement mask
      {U'\u2014', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
      {U' ', {}},
  };
  for (const auto& c : cases) EXPECT_EQ(builtin_glyph(c.c), c.rows) << static_cast<std::uint32_t>(c.c);
}

TEST(BitmapText, BuiltInTableCoverage) {
  // Real shapes: distinct from each other and from the replacement; every
  // other entry is the replacement; bits 5..7 are never set.
  const std::u32string real = U" #$%'()*+,-./0123456789:;=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]_`|";
  std::set<GlyphMask> shapes;
  for (char32_t c = 0x20; c <= 0x7C; ++c) {
    const GlyphMask& mask = kBuiltinGlyphs[c - 0x20];
    for (std::uint8_t row : mask) EXPECT_EQ(row & 0xE0, 0) << static_cast<char>(c);
    if (real.find(c) != std::u32string::npos) {
      EXPECT_NE(mask, kReplacementGlyph) << static_cast<char>(c);
      EXPECT_TRUE(shapes.insert(mask).second) << "duplicate shape " << static_cast<char>(c);
      if (c != ' ') {
        EXPECT_NE(mask, GlyphMask{}) << static_cast<char>(c);
      }
    } else {
      EXPECT_EQ(mask, kReplacementGlyph) << static_cast<char>(c);
    }
  }
}

TEST(BitmapText, FoldsAndReplacements) {
  struct Case {
    std::string text;
    std::string same_as;
  };
  const std::vector<Case> cases = {
      {"ab", "AB"},   {"é", "E"},     {"ÀÁÄàáä", "AAAAAA"}, {"ÒöÙüÌíÈçÑ", "OOUUIIECN"},
      {"<!{", "???"}, {"\n\t~", "???"}, {"ÂØß", "???"}, {"\u2013", "-"},
  };
  for (const auto& c : cases) {
    if (c.same_as == "???") {
      std::set<std::pair<int, int>> expected;
      for (int k = 0; k < 3; ++k) expected.merge(mask_pixels(kReplacementGlyph, k));
      EXPECT_EQ(drawn_text(c.text), expected) << c.text;
    } else {
      EXPECT_EQ(drawn_text(c.text), drawn_text(c.same_as)) << c.text;
    }
  }
  // The real question mark is not the replacement.
  EXPECT_NE(drawn_text("?"), drawn_text("!"));
}

TEST(BitmapText, PlacementAndScale) {
  EXPECT_TRUE(drawn_text("").empty());
  // "A" at (3, 2): exactly its mask.
  EXPECT_EQ(drawn_text("A", 3, 2), mask_pixels(builtin_glyph(U'A'), 0, 3, 2));
  // A space draws nothing but moves the next character six columns on.
  EXPECT_EQ(drawn_text(" A"), mask_pixels(builtin_glyph(U'A'), 1));
  // Scale 2: the third character starts 24 pixels right; each pixel is 2x2.
  const auto scaled = drawn_text("--A", 1, 0, 2);
  EXPECT_TRUE(scaled.contains({1 + 24 + 2 * 1, 0}));  // row 0 of "A": columns 1..3
  EXPECT_TRUE(scaled.contains({1 + 24 + 2 * 1 + 1, 1}));
  EXPECT_FALSE(scaled.contains({1 + 24, 0}));
  EXPECT_EQ(scaled.size(), (2 * 5 + 18) * 4u);  // two dashes of 5 pixels, "A" of 18
}

// Every character of the program's own texts has a real shape: the menu
// catalog (placeholders left out), every text of every options page, the
// names of a standard keyboard's keys and the desktop's status texts.
TEST(BitmapText, ProgramTextsHaveGlyphs) {
  std::vector<std::string> texts;
  for (const auto& [id, english] : menu_catalog()) {
    std::string shown = english;
    for (const std::string& name : menu_placeholders(english)) {
      const std::string holder = "{" + name + "}";
      shown.replace(shown.find(holder), holder.size(), "x");
    }
    texts.push_back(shown);
  }
  OptionsMenu m = open_options(OptionsMenuStart{*parse_controls(default_controls_text()), std::nullopt, {}, false,
                                                {LanguagePackInfo{"de.json", "Deutsch (de)", {}}}, true, false});
  const std::vector<std::pair<OptionsPage, std::size_t>> pages = {
      {OptionsPage::Main, 0},     {OptionsPage::Bindings, 0}, {OptionsPage::Bindings, 1}, {OptionsPage::Bindings, 2},
      {OptionsPage::Graphics, 0}, {OptionsPage::Hud, 0},      {OptionsPage::Language, 0}, {OptionsPage::Quit, 0}};
  for (const auto& [page, section] : pages) {
    m.page = page;
    m.section = section;
    for (m.selection = 0; m.selection < item_count(m); ++m.selection) {
      for (CaptureMode capture : {CaptureMode::None, CaptureMode::Replace}) {
        m.capture = capture;
        for (auto f : {options_title, options_subtitle, options_hint, options_message}) texts.push_back(f(m));
      }
      for (const auto& [label, value] : options_rows(m)) texts.insert(texts.end(), {label, value});
    }
  }
  for (int code = SDL_SCANCODE_A; code <= SDL_SCANCODE_APPLICATION; ++code) {
    texts.emplace_back(SDL_GetScancodeName(static_cast<SDL_Scancode>(code)));
  }
  texts.emplace_back("Language could not be loaded; see console");
  for (const std::string& text : texts) {
    for (std::size_t pos = 0; pos < text.size();) {
      const auto next = next_code_point(text, pos);
      ASSERT_TRUE(next) << text;
      const char32_t c = *next;
      EXPECT_NE(builtin_glyph(c), kReplacementGlyph) << "\"" << text << "\" has no glyph for U+" << std::hex
                                                     << static_cast<std::uint32_t>(c);
    }
  }
}

TEST(BitmapText, PackFontGlyphsAndColours) {
  Definition d{5, 7, true, {{"Я", {"####.", "#..#.", "#..#.", ".###.", ".#.#.", "#..#.", "#..#."}}}, {}};
  const Font font = build_font("Я", d).value();
  auto expected = mask_pixels(*glyph_mask(font, U'Я'), 0);
  expected.merge(mask_pixels(builtin_glyph(U'A'), 1));
  EXPECT_EQ(drawn_text("ЯA", 0, 0, 1, &font), expected);
  // Without the font Я is the replacement.
  EXPECT_EQ(drawn_text("Я"), mask_pixels(kReplacementGlyph, 0));

  // Colours are red, green, blue, alpha from the low byte; the twin is opaque.
  TextCanvas canvas;
  ASSERT_TRUE(draw_bitmap_text(canvas.renderer(), 0, 0, "-", 0x80332211, 1));
  EXPECT_EQ(canvas.at(0, 3), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0x80}));
  ASSERT_TRUE(draw_bitmap_text_colored(canvas.renderer(), 6, 0, "-", 0x80332211, 1));
  EXPECT_EQ(canvas.at(6, 3), (std::array<std::uint8_t, 4>{0x11, 0x22, 0x33, 0xFF}));
}

}  // namespace
}  // namespace corvanta
