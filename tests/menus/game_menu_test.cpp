// The pause menu's resources read from the synthetic cartridge, the pack's
// additions and the labels of the game's UI strings.
#include <gtest/gtest.h>

#include <cstring>

#include "src/menus/game_menu.h"
#include "src/menus/localization.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/game_cartridge.h"

namespace corvanta {
namespace {

using testing::expect_outcome;
using testing::game_image;
using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

const MenuResources& english() {
  static const MenuResources r = GameMenu::from_rom(game_image()).value();
  return r;
}

TEST(MenuResources, ReadFromTheCartridge) {
  const MenuResources& r = english();
  const Bytes& image = game_image();
  // Background k's palette is tinted by k; map cell (cx + cy) mod 4 names
  // tile t, whose pixels all take colour t + 1.
  EXPECT_EQ(r.backgrounds[0][0], 0xFF00F708u);        // colour 1: red 1, green 30
  EXPECT_EQ(r.backgrounds[0][8], 0xFF00EF10u);        // colour 2: red 2, green 29
  EXPECT_EQ(r.backgrounds[0][8 * 240 + 8], 0xFF00E718u);  // cell (1, 1): tile 2
  EXPECT_EQ(r.backgrounds[1][0], 0xFFF70800u);        // green 1, blue 30
  for (const auto& picture : r.backgrounds) EXPECT_EQ(picture.size(), 240u * 160u);
  // The font is the colour font the pointer words at 0x1770 and 0x1774 name.
  const auto& font = testing::game_rom::colour_tables()[0];
  ASSERT_EQ(r.font_atlas.size(), 57344u);
  EXPECT_EQ(std::memcmp(r.font_atlas.data(), image.data() + font.cells, 57344), 0);
  EXPECT_EQ(std::memcmp(r.font_widths.data(), image.data() + font.widths, 224), 0);
  // A grey ramp: shade i has every component 2i.
  EXPECT_EQ(r.font_palette[0], 0xFF000000u);
  EXPECT_EQ(r.font_palette[15], 0xFFF7F7F7u);
  ASSERT_EQ(r.ui_strings.size(), 618u);
  for (std::size_t i : {0u, 8u, 600u, 617u}) EXPECT_EQ(r.ui_strings[i], testing::ui_text(i, 0)) << i;
  EXPECT_EQ(r.labels.size(), 139u);
  EXPECT_EQ(r.labels.at("resume_game"), "RESUME GAME");
  EXPECT_EQ(r.labels.at("pause_hint"), "ARROWS: SELECT   ENTER: OPEN   ESC: BACK");
  EXPECT_FALSE(r.menu_font);
  EXPECT_TRUE(r.translations.empty());
  EXPECT_EQ(r.background_index, 0u);
}

TEST(MenuResources, BrokenCartridgesAreRefused) {
  using testing::game_rom::kBackgroundRecords;
  constexpr std::uint32_t kUi = testing::game_rom::kUiTables;
  constexpr std::uint32_t kFree = 0xE80000;  // unused by the synthetic image
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other game", [](Bytes& b) { b[0xAF] = 'J'; }, "Menu requires USA KQVE ROM"},
      {"header cut short", [](Bytes& b) { b.resize(175); }, "Menu requires USA KQVE ROM"},
      {"no width pointer", [](Bytes& b) { b.resize(6004); }, "Invalid menu resource"},
      {"atlas pointer low", [](Bytes& b) { put32(b, 0x1770, 0x07FFFFFF); }, "Invalid font pointer"},
      {"width pointer low", [](Bytes& b) { put32(b, 0x1774, 0); }, "Invalid width pointer"},
      {"background size", [](Bytes& b) { put32(b, kBackgroundRecords + 28 + 20, 0x001E0014); },
       "Invalid menu background size"},
      {"background pointer", [](Bytes& b) { put32(b, kBackgroundRecords + 56 + 8, 0x09000000); },
       "Invalid menu background pointer"},
      {"tile outside", [](Bytes& b) { put32(b, kBackgroundRecords + 8, 0x08FFFFF0); }, "Invalid background tile"},
      {"map outside", [](Bytes& b) { put32(b, kBackgroundRecords + 16, 0x08FFFFFE); }, "Invalid menu resource"},
      {"text pointer low", [](Bytes& b) { put32(b, kUi + 4 * 5, 0x07000000); }, "Invalid text pointer"},
      {"text beyond the end", [](Bytes& b) { put32(b, kUi + 4 * 5, 0x09000001); }, "Invalid menu string"},
      {"longest string",
       [](Bytes& b) {
         std::memset(b.data() + kFree, 'A', 4095);
         b[kFree + 4095] = 0;
         put32(b, kUi + 4 * 7, 0x08000000 + kFree);
       },
       ""},
      {"unterminated string",
       [](Bytes& b) {
         std::memset(b.data() + kFree, 'A', 4096);
         b[kFree + 4096] = 0;
         put32(b, kUi + 4 * 7, 0x08000000 + kFree);
       },
       "Unterminated menu string"},
      {"string at the very end", [](Bytes& b) { put32(b, kUi + 4 * 7, 0x09000000); }, "Unterminated menu string"},
      {"atlas outside", [](Bytes& b) { put32(b, 0x1770, 0x08FF8000); }, "Invalid font atlas"},
      {"widths outside", [](Bytes& b) { put32(b, 0x1774, 0x08FFFFF0); }, "Invalid font widths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = game_image();
    c.edit(image);
    expect_outcome(GameMenu::from_rom(image), c.error, [](const MenuResources& r) {
      EXPECT_EQ(r.ui_strings[7], std::string(4095, 'A'));
    });
  }
}

TEST(MenuResources, FlippedTilesAndColourZero) {
  Bytes image = game_image();
  const std::uint32_t record = testing::game_rom::kBackgroundRecords;
  const std::uint32_t tiles = testing::word_at(image, record + 8) - 0x08000000;
  const std::uint32_t map = testing::word_at(image, record + 16) - 0x08000000;
  // Tile 3: pixel (x, y) takes colour (x + y) mod 3, left pixel in the low nibble.
  for (std::uint32_t y = 0; y < 8; ++y)
    for (std::uint32_t x = 0; x < 8; x += 2)
      image[tiles + 96 + 4 * y + x / 2] = static_cast<std::uint8_t>((x + y) % 3 | ((x + 1 + y) % 3) << 4);
  // Cell 0 shows tile 3 in bank 2 flipped both ways.
  image[map] = 3;
  image[map + 1] = 0x2C;
  const MenuResources r = GameMenu::from_rom(image).value();
  const MenuResources& plain = english();
  const std::uint32_t palette = testing::word_at(image, record) - 0x08000000;
  auto colour = [&](std::uint32_t index) {
    const std::uint16_t c = static_cast<std::uint16_t>(image[palette + 2 * index] | image[palette + 2 * index + 1] << 8);
    auto expand = [](unsigned v) { return (v << 3) | (v >> 2); };
    return expand(c & 31) | expand(c >> 5 & 31) << 8 | expand(c >> 10 & 31) << 16 | 0xFF000000u;
  };
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::uint32_t nibble = (7 - x + 7 - y) % 3;
      EXPECT_EQ(r.backgrounds[0][y * 240 + x], nibble == 0 ? colour(0) : colour(32 + nibble)) << x << "," << y;
    }
  }
  EXPECT_EQ(r.backgrounds[0][8], plain.backgrounds[0][8]);
}

// A pack with one menu glyph ("Ж") and two menu texts, one of them empty.
Language pack_language() {
  Language language;
  language.menu = {{"resume_game", "Weiter \u0416"}, {"options", ""}};
  language.menu_font = build_font("Ж", Definition{1, 1, false, {{"Ж", {"#"}}}, {}}).value();
  ColorCell cell{};
  cell.fill(3);
  language.menu_color_font.tiles = {cell};
  language.menu_color_font.widths = {5};
  return language;
}

TEST(MenuResources, LanguageAndItemLabels) {
  MenuResources r = english();
  // Without a pack: index 9 is always the program's own text; the others
  // are the cartridge's.
  EXPECT_EQ(GameMenu::item_label(r, 9), "QUIT TO MENU");
  EXPECT_EQ(GameMenu::item_label(r, 8), testing::ui_text(8, 0));
  EXPECT_EQ(GameMenu::item_label(r, 100), testing::ui_text(100, 0));
  EXPECT_EQ(GameMenu::item_label(r, 618), "?");

  const Language language = pack_language();
  ASSERT_TRUE(GameMenu::apply_language(r, &language));
  const std::uint8_t code = free_custom_codes()[0];
  EXPECT_EQ(r.translations, language.menu);
  EXPECT_EQ(r.labels.at("resume_game"), std::string("WEITER ") + static_cast<char>(code));
  EXPECT_EQ(r.labels.at("options"), "OPTIONS");
  EXPECT_EQ(GameMenu::item_label(r, 8), r.labels.at("resume_game"));
  EXPECT_EQ(GameMenu::item_label(r, 61), testing::ui_text(61, 0));  // empty translation
  EXPECT_EQ(r.font_widths[code - 32], 5);
  EXPECT_EQ(r.font_atlas[(code - 32u) * 256 + 17], 3);
  EXPECT_EQ(r.font_atlas[(code - 31u) * 256], english().font_atlas[(code - 31u) * 256]);

  // A text the font cannot show leaves the labels as they were.
  Language broken = language;
  broken.menu["brief"] = "\u2192";
  const auto before = r.labels;
  const auto refused = GameMenu::apply_language(r, &broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Menu font has no glyph for \u2192");
  EXPECT_EQ(r.labels, before);

  MenuResources fresh = english();
  ASSERT_TRUE(GameMenu::apply_language(fresh, nullptr));
  EXPECT_TRUE(fresh.translations.empty());
  EXPECT_FALSE(fresh.menu_font);
  EXPECT_EQ(fresh.labels, english().labels);
}

// Every catalog text shows in the cartridge's menu font and fits the widest
// place it is drawn: a hint or subtitle line at scale 1 from x = 38 to 690;
// the pause menu's own rows and the texts replacing the game's UI strings
// fit a row at scale 2 (x = 48 to 672).
TEST(MenuResources, CatalogTextsFitTheirRows) {
  const MenuResources& r = english();
  auto width = [&](const std::string& bytes) {
    int w = 0;
    for (char c : bytes) w += 2 * r.font_widths[static_cast<std::uint8_t>(c) - 32] + 4;
    return w;
  };
  for (const auto& [id, bytes] : r.labels) {
    EXPECT_FALSE(bytes.empty()) << id;
    EXPECT_LE(width(bytes) / 2, 690 - 38) << id;
  }
  for (const char* id : {"resume_game", "quit_to_menu", "stats", "brief", "music_on", "music_off", "game_paused",
                         "options", "sfx_volume", "music", "off", "low", "medium", "high", "confirm_quit", "controls",
                         "normal", "alternate", "credits", "camera", "auto", "save_and_quit", "enhanced_options",
                         "quit_to_desktop", "saving_game"}) {
    EXPECT_LE(width(r.labels.at(id)), 672 - 48) << id;
  }
}

}  // namespace
}  // namespace corvanta
