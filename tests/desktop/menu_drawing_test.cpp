// The pause menu drawn on SDL's software renderer: the font and background
// primitives pixel by pixel, and whole pages against golden pictures.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/desktop/menu_drawing.h"
#include "src/menus/localization.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

const MenuResources& english() {
  static const MenuResources r = GameMenu::from_rom(testing::game_image()).value();
  return r;
}

// A 720 x 480 RGB24 surface with a software renderer on it.
struct MenuCanvas {
  std::unique_ptr<SDL_Surface, decltype(&SDL_FreeSurface)> surface{
      SDL_CreateRGBSurfaceWithFormat(0, 720, 480, 24, SDL_PIXELFORMAT_RGB24), SDL_FreeSurface};
  std::unique_ptr<SDL_Renderer, decltype(&SDL_DestroyRenderer)> renderer{SDL_CreateSoftwareRenderer(surface.get()),
                                                                         SDL_DestroyRenderer};
  std::uint32_t at(int x, int y) const {
    const auto* p = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch + 3 * x;
    return p[0] | p[1] << 8 | p[2] << 16 | 0xFF000000u;
  }
};

class MenuDrawingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_dummy_sdl_drivers();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override { SDL_QuitSubSystem(SDL_INIT_VIDEO); }
};

std::uint8_t shade(const MenuResources& r, std::size_t glyph, int px, int py) {
  return r.font_atlas[glyph * 256 + color_cell_index(static_cast<std::size_t>(px), static_cast<std::size_t>(py))];
}

TEST_F(MenuDrawingTest, FontGlyphsWidthsAndLimits) {
  const MenuResources& r = english();
  MenuCanvas c;
  // "A", a line feed (drawn as "?") and "B", at scale 2; the limit leaves
  // no room for the "B".
  const int a = 2 * (r.font_widths['A' - 32] + 2), q = 2 * (r.font_widths['?' - 32] + 2);
  ASSERT_TRUE(draw_menu_bytes(r, c.renderer.get(), 10, 20, "A\nB", 2, 10 + a + q + 1));
  for (auto [glyph, x0] : {std::pair<std::size_t, int>{'A' - 32, 10}, {'?' - 32, 10 + a}}) {
    for (int py = 0; py < 16; ++py) {
      for (int px = 0; px < 16; ++px) {
        const std::uint8_t v = shade(r, glyph, px, py);
        const std::uint32_t expected = v == 0 ? 0xFF000000u : r.font_palette[std::min<std::uint8_t>(v, 15)];
        if (x0 == 10 && px * 2 >= a) continue;  // the "?" starts inside A's cell
        ASSERT_EQ(c.at(x0 + 2 * px + 1, 20 + 2 * py + 1), expected) << glyph << " " << px << "," << py;
      }
    }
  }
  MenuCanvas without_b;
  ASSERT_TRUE(draw_menu_bytes(r, without_b.renderer.get(), 10, 20, "A\n", 2, 720));
  EXPECT_EQ(std::memcmp(c.surface->pixels, without_b.surface->pixels, 480 * c.surface->pitch), 0);
  // Widths for centring count a control byte as a space.
  EXPECT_EQ(menu_text_width(r, "\n"), 2 * r.font_widths[0] + 4);
  EXPECT_EQ(menu_text_width(r, "AB"), 2 * r.font_widths['A' - 32] + 2 * r.font_widths['B' - 32] + 8);
}

// The pixels of native-code text drawn alone at scale 2 from x = 10.
std::vector<std::uint8_t> drawn_within(const MenuResources& r, std::string_view bytes, int limit) {
  MenuCanvas c;
  EXPECT_TRUE(draw_menu_bytes(r, c.renderer.get(), 10, 20, bytes, 2, limit));
  const auto* p = static_cast<const std::uint8_t*>(c.surface->pixels);
  return {p, p + 480 * c.surface->pitch};
}
std::vector<std::uint8_t> drawn_label(const MenuResources& r, std::string_view bytes) { return drawn_within(r, bytes, 720); }

// A text too long for its room ends with an ellipsis: the longest beginning
// that fits with "..." after it; one that fits, or a room too small for the
// ellipsis, keeps the old clipping.
TEST_F(MenuDrawingTest, LongTextsEndWithAnEllipsis) {
  const MenuResources& r = english();
  // Letters and dots take 24 pixels at scale 2 in this font.
  ASSERT_EQ(r.font_widths['L' - 32], 10);
  ASSERT_EQ(r.font_widths['.' - 32], 10);
  struct Case {
    const char* name;
    std::string bytes;
    int room;
    std::string fitted;
  };
  const Case cases[] = {
      {"Fits", "LLLL", 96, "LLLL"},
      {"OnePixelShort", "LLLLL", 119, "L..."},
      {"Long", std::string(40, 'L'), 388, std::string(13, 'L') + "..."},
      {"OnlyTheEllipsis", "LLLL", 72, "..."},
      {"NoRoomForTheEllipsis", "LLLL", 71, "LL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fit_menu_bytes(r, c.bytes, 2, c.room), c.fitted);
  }
  // Drawn: the clipped text's pixels.
  EXPECT_EQ(drawn_within(r, std::string(40, 'L'), 10 + 388), drawn_within(r, cases[2].fitted, 720));
}

Language german();


// Codes without a glyph in the menu font (custom-glyph codes no pack glyph
// fills) draw, and take the room of, the "?": a Portuguese pack without
// glyphs of its own shows its menu texts.
TEST_F(MenuDrawingTest, CodesWithoutGlyphsDrawAsTheReplacement) {
  MenuResources r = english();
  const std::vector<std::uint8_t> question = drawn_label(r, "?");
  for (std::uint8_t code : {std::uint8_t{0xC7}, std::uint8_t{0xD5}, std::uint8_t{0xB0}, free_custom_codes()[0]}) {
    EXPECT_EQ(drawn_label(r, std::string(1, static_cast<char>(code))), question) << int{code};
    EXPECT_EQ(menu_text_width(r, std::string(1, static_cast<char>(code))), menu_text_width(r, "?")) << int{code};
  }
  // The game's own accented capitals keep their glyphs.
  EXPECT_EQ(GameMenu::glyph_cell(r, 0xC9), 0xC9u - 32);
  EXPECT_EQ(GameMenu::glyph_cell(r, 'A'), 'A' - 32u);

  Language portuguese;
  portuguese.menu = {{"enhanced_options", "Op\u00e7\u00f5es"}};
  ASSERT_TRUE(GameMenu::apply_language(r, &portuguese));
  EXPECT_EQ(GameMenu::label(r, "enhanced_options"), "OP\xC7\xD5" "ES");
  EXPECT_EQ(drawn_label(r, GameMenu::label(r, "enhanced_options")), drawn_label(r, "OP??ES"));

  // A pack glyph fills its code; the next free code stays empty.
  const Language pack = german();
  ASSERT_TRUE(GameMenu::apply_language(r, &pack));
  EXPECT_EQ(GameMenu::glyph_cell(r, free_custom_codes()[0]), free_custom_codes()[0] - 32u);
  EXPECT_NE(drawn_label(r, std::string(1, static_cast<char>(free_custom_codes()[0]))), question);
  EXPECT_EQ(drawn_label(r, std::string(1, static_cast<char>(free_custom_codes()[1]))), question);
}

TEST_F(MenuDrawingTest, BackgroundAtThreeTimesItsSize) {
  MenuResources r = english();
  r.background_index = 1;
  MenuCanvas c;
  ASSERT_TRUE(draw_menu_background(r, c.renderer.get()));
  for (int y = 0; y < 160; y += 7)
    for (int x = 0; x < 240; x += 5)
      for (int d : {0, 2}) ASSERT_EQ(c.at(3 * x + d, 3 * y + d), r.backgrounds[1][y * 240 + x]) << x << "," << y;
}

// The pack of the translated page: two menu texts and a custom glyph.
Language german() {
  Language language;
  language.menu = {{"resume_game", "Weiter \u0416"}, {"enhanced_options", "Mehr Optionen"}};
  language.menu_font =
      build_font("\u0416", Definition{5, 7, false,
                                      {{"\u0416", {"#.#.#", "#.#.#", ".###.", "..#..", ".###.", "#.#.#", "#.#.#"}}},
                                      {}})
          .value();
  language.menu_color_font = color_font_from_native(language.menu_font);
  return language;
}

// Pages of the pause menu against their golden pictures (PNG in
// tests/fixtures/menu, turned into PPM by the build). A page that differs
// is written to the build's artifacts folder for a person to look at.
TEST_F(MenuDrawingTest, GoldenPages) {
  gba::Machine machine = gba::Machine::create(testing::game_image());
  auto mirrored = [&](std::uint32_t menu, std::uint32_t cursor) {
    GameMenuState s;
    machine.cpu.regs[0] = menu;
    machine.cpu.regs[1] = cursor;
    GameMenu::guest_hook(s, machine, 0x080011ED);
    EXPECT_TRUE(s.items);
    return s;
  };
  MenuResources translated = english();
  const Language language = german();
  ASSERT_TRUE(GameMenu::apply_language(translated, &language));
  GameMenuState sub = mirrored(kSubPauseMenu, 1);
  sub.selection = 4;  // the program's own row
  GameMenuState saving = mirrored(kMainPauseMenu, 2);
  saving.save_phase = 3;
  struct Page {
    const char* name;
    GameMenuState state;
    const MenuResources* resources;
  };
  const std::vector<Page> pages = {
      {"main", mirrored(kMainPauseMenu, 2), &english()},
      {"sub", sub, &english()},
      {"saving", saving, &english()},
      {"translated", mirrored(kMainPauseMenu, 0), &translated},
  };
  const std::filesystem::path artifacts = std::filesystem::path(CORVANTA_BINARY_DIR) / "artifacts";
  for (const auto& page : pages) {
    SCOPED_TRACE(page.name);
    auto picture = GameMenu::render_picture(page.state, *page.resources);
    ASSERT_TRUE(picture) << picture.error().message;
    std::string drawn = "P6\n720 480\n255\n";
    for (int y = 0; y < 480; ++y) {
      const auto* row = picture->bytes.data() + static_cast<std::ptrdiff_t>(y) * picture->pitch;
      drawn.append(reinterpret_cast<const char*>(row), 720 * 3);
    }
    const auto golden = std::filesystem::path(CORVANTA_FIXTURE_DIR) / "menu" / fmt::format("{}.ppm", page.name);
    const std::string expected = testing::read_file(golden);
    if (drawn != expected) {
      std::filesystem::create_directories(artifacts);
      std::ofstream(artifacts / fmt::format("menu-{}.ppm", page.name), std::ios::binary) << drawn;
    }
    EXPECT_TRUE(drawn == expected) << "differs from " << golden << "; drawn: " << (artifacts / page.name);
  }
  // Without a mirrored menu nothing is drawn.
  auto empty = GameMenu::render_picture(GameMenuState{}, english());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(std::all_of(empty->bytes.begin(), empty->bytes.end(), [](std::uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace corvanta
