// The options menu's picture in the built-in bitmap text: three pages as
// golden pictures (kept as FNV-1a hashes of the 720 x 480 RGB pixels; a
// mismatch leaves the picture as a PPM file in the build folder), the
// positions of rows and highlight, and the cached picture.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <fstream>

#include "src/common/hash.h"
#include "src/desktop/options_menu.h"
#include "src/menus/game_menu.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

struct OptionsCanvas {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 720, 480, 24, SDL_PIXELFORMAT_RGB24);
  SDL_Renderer* renderer = SDL_CreateSoftwareRenderer(surface);
  SDL_Texture* texture =
      SDL_CreateTexture(renderer, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING, 720, 480);
  ~OptionsCanvas() {
    SDL_DestroyTexture(texture);
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
  std::array<int, 3> at(int x, int y) const {
    const auto* p = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch + x * 3;
    return {p[0], p[1], p[2]};
  }
  std::uint64_t hash() const {
    std::uint64_t h = kFnvOffsetBasis;
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 720 * 3; ++x)
        h = fnv1a_update_byte(h, static_cast<const std::uint8_t*>(surface->pixels)[y * surface->pitch + x]);
    return h;
  }
  void expect_golden(std::uint64_t golden, const char* name) const {
    const std::uint64_t h = hash();
    if (h == golden) return;
    const auto path = std::filesystem::path(CORVANTA_BINARY_DIR) / fmt::format("golden-options-{}-{:016x}.ppm", name, h);
    std::ofstream out(path, std::ios::binary);
    out << "P6\n720 480\n255\n";
    for (int y = 0; y < 480; ++y)
      out.write(static_cast<const char*>(surface->pixels) + y * surface->pitch, 720 * 3);
    ADD_FAILURE() << name << ": hash " << fmt::format("{:016x}", h) << ", picture in " << path;
  }
};

OptionsMenu menu_to_draw(std::vector<LanguagePackInfo> packs = {}) {
  auto controls = parse_controls(default_controls_text());
  EXPECT_TRUE(controls);
  return open_options(OptionsMenuStart{*controls, std::nullopt, PresentationSettings{}, false, std::move(packs),
                                       false, false});
}

void draw(OptionsMenu& m, OptionsCanvas& c) {
  auto r = draw_options_menu(m, c.renderer, c.texture);
  ASSERT_TRUE(r) << r.error().message;
}

constexpr std::array<int, 3> kClear{13, 22, 39}, kOptionsPanel{32, 51, 73}, kBar{53, 93, 114}, kHintColour{169, 192, 208};

TEST(OptionsMenuDrawing, GoldenPagesInTheBitmapText) {
  {
    OptionsCanvas c;
    auto m = menu_to_draw();
    m.selection = 4;
    draw(m, c);
    EXPECT_EQ(c.at(5, 5), kClear);
    EXPECT_EQ(c.at(20, 20), kOptionsPanel);
    EXPECT_EQ(c.at(30, 104 + 4 * 25), kBar);
    EXPECT_EQ(c.at(689, 104 + 4 * 25 + 23), kBar);
    EXPECT_EQ(c.at(30, 104 + 4 * 25 - 1), kOptionsPanel);
    // Row 11 is hidden: a mark below the rows, none above.
    EXPECT_EQ(c.at(679, 382), kHintColour);
    EXPECT_EQ(c.at(679, 93), kOptionsPanel);
    c.expect_golden(0x800a9ab8a53874d9ull, "main");
  }
  {
    OptionsCanvas c;
    auto m = menu_to_draw();
    m.page = OptionsPage::Bindings;
    m.section = kSectionOnFoot;
    m.selection = 12;  // rows 2..12 shown, the last highlighted
    draw(m, c);
    EXPECT_EQ(c.at(30, 104 + 10 * 25), kBar);
    // Rows 0 and 1 are hidden: a mark above the rows, none below.
    EXPECT_EQ(c.at(679, 93), kHintColour);
    EXPECT_EQ(c.at(679, 382), kOptionsPanel);
    c.expect_golden(0x99660f6ca4938b7dull, "on-foot");
  }
  {
    OptionsCanvas c;
    auto m = menu_to_draw({{"de.json", "Deutsch (Fan translation)", {}}, {"long.json", std::string(25, 'L'), {}}});
    m.page = OptionsPage::Language;
    m.language = "long.json";
    m.selection = 2;
    m.message = std::string(120, 'm');
    draw(m, c);
    c.expect_golden(0xeae472ff3a00db35ull, "language");
  }
}

// With the pause menu's resources (the demo cartridge carries the game's
// menu structures) the texts are in the cartridge's menu font over its
// background; a pack label the font cannot spell keeps its 5x7 glyphs.
TEST(OptionsMenuDrawing, GoldenPagesInTheMenuFont) {
  const std::string image = testing::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba");
  auto resources = GameMenu::from_rom(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
  ASSERT_TRUE(resources) << resources.error().message;
  const auto shared = std::make_shared<const MenuResources>(std::move(*resources));
  struct Page {
    OptionsPage page;
    std::size_t section, selection;
    const char* name;
    std::uint64_t golden;
  };
  for (const auto& p : {Page{OptionsPage::Main, 0, 4, "main-font", 0xd15fbb1ce0b55edcull},
                        Page{OptionsPage::Hud, 0, 1, "hud-font", 0x1257e8db953b1e25ull},
                        Page{OptionsPage::Language, 0, 1, "language-font", 0x6faa9ec713ae7c74ull}}) {
    OptionsCanvas c;
    auto m = menu_to_draw({{"ru.json", "Русский", {}}});
    m.resources = shared;
    m.page = p.page;
    m.section = p.section;
    m.selection = p.selection;
    draw(m, c);
    EXPECT_EQ(c.at(30, 104 + static_cast<int>(p.selection) * 25), kBar) << p.name;
    c.expect_golden(p.golden, p.name);
  }
}

TEST(OptionsMenuDrawing, PictureIsDrawnAgainOnlyAfterAChange) {
  OptionsCanvas c;
  auto m = menu_to_draw();
  draw(m, c);
  const auto picture = m.cached_picture;
  ASSERT_TRUE(picture);
  draw(m, c);
  EXPECT_EQ(m.cached_picture, picture);
  handle_event(m, testing::key_press(SDLK_DOWN));
  EXPECT_FALSE(m.cached_picture);
  draw(m, c);
  EXPECT_NE(m.cached_picture, picture);
  EXPECT_EQ(c.at(30, 104 + 25), kBar);
  refresh_language_packs(m, {});
  EXPECT_FALSE(m.cached_picture);
}

}  // namespace
}  // namespace corvanta
