// The demo guest (tests/fixtures/demo/demo.s) against what the desktop
// reads from it: the control context of its title, play and pause menu,
// its cheat mode and the placeholder cheat sequences the cheat panel sends,
// the camera mode byte V steps, and its title in the menu font.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/text.h"
#include "src/desktop/cheats.h"
#include "src/desktop/placeholder_data.h"
#include "src/game/camera_mode.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "src/menus/language_font.h"
#include "src/menus/localization.h"
#include "src/platform/files.h"

namespace corvanta {
namespace {

// The guest's state words in IWRAM.
constexpr std::uint32_t kState = 0x3000, kCheatApplied = kState + 32, kLevelSelect = kState + 72;
constexpr std::uint32_t kCameraZ = 0x1C;
constexpr gba::KeyMask kStart = 0x3F7;

std::vector<std::uint8_t> demo_image() {
  return platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba").value();
}

struct DemoMachine {
  gba::Machine m = gba::Machine::create(demo_image());

  void frames(int count, gba::KeyMask keys = gba::kNoKeys) {
    for (int i = 0; i < count; ++i) {
      m.bus.keys = keys;
      m.run_until_frame(5'000'000);
      ASSERT_TRUE(m.bus.frame_ready) << "frame " << m.bus.frames;
    }
  }
  // One step as the cheat panel sends it: held for its frames.
  void step(gba::KeyMask keys) { frames(kCheatStepFrames, keys); }
  void sequence(const std::array<KeyMask, 6>& steps) {
    step(kNoKeys);
    for (KeyMask s : steps) {
      step(s);
      step(kNoKeys);
    }
  }
  std::uint32_t word(std::uint32_t offset) const { return *guest::load_le<std::uint32_t>(m.bus.iwram, offset); }
  ControlContext context() const { return classify_control_context(m.bus); }
};

// Whether the 16 x 16 glyph at BG1 map entry `entry` holds font cell `cell`
// as the guest copies it: every shade s > 0 as BG colour 16 + s.
bool tiles_hold_cell(const gba::Machine& m, std::uint16_t entry, const std::uint8_t* cell) {
  const std::uint8_t* tiles = m.bus.vram.data() + 0x8000 + 64 * entry;
  return std::equal(tiles, tiles + 256, cell, [](std::uint8_t t, std::uint8_t c) { return t == (c ? c | 0x10 : 0); });
}

TEST(DemoGuest, TitlePlayAndPauseMenuGiveTheirControlContexts) {
  DemoMachine d;
  d.frames(10);
  EXPECT_EQ(d.context(), ControlContext::Menu);
  d.frames(2, kStart);
  d.frames(3);
  EXPECT_EQ(d.context(), ControlContext::OnFoot);
  d.frames(2, kStart);
  d.frames(3);
  EXPECT_EQ(d.context(), ControlContext::Menu);
}

// The title shows text record 0 as a language pack gives it, centred: a
// title of 15 characters with Latin-1 capitals (encoded as their Latin-1
// bytes, as packs encode game texts) shows each as its letter of the menu
// font, none as a space and none cut off.
TEST(DemoGuest, TitleDrawsTheLatinLettersOfThePacks) {
  constexpr std::uint32_t kTitleAt = 0xFFF000, kTextRecord0 = 0x100004, kFontWord = 0x1770;
  constexpr std::uint32_t kMap = 0xF000;
  const std::string title = "OL\xC1 MUNDO \xC9 BOM";
  auto image = demo_image();
  ASSERT_TRUE(std::all_of(image.begin() + kTitleAt, image.begin() + kTitleAt + 0x100, [](auto b) { return b == 0; }));
  std::copy(title.begin(), title.end(), image.begin() + kTitleAt);
  const std::uint32_t title_address = 0x08000000 + kTitleAt;
  std::memcpy(image.data() + kTextRecord0, &title_address, 4);
  std::uint32_t font_address = 0;
  std::memcpy(&font_address, image.data() + kFontWord, 4);
  const std::uint8_t* font = image.data() + (font_address - 0x08000000);
  DemoMachine d{gba::Machine::create(image)};
  d.frames(10);  // every glyph group refreshed
  for (std::size_t i = 0; i < title.size(); ++i) {
    SCOPED_TRACE(i);
    const auto code = static_cast<std::uint8_t>(title[i]);
    // Row 4, from column 0: each character two map entries wide.
    std::uint16_t entry = 0;
    std::memcpy(&entry, d.m.bus.vram.data() + kMap + 4 * 64 + 4 * i, 2);
    const std::uint8_t* cell = font + 256 * (code - 32u);
    EXPECT_TRUE(tiles_hold_cell(d.m, entry, cell)) << "code " << int{code} << ", tile " << entry;
    EXPECT_EQ(code == ' ', std::all_of(cell, cell + 256, [](auto b) { return b == 0; })) << "code " << int{code};
  }
}

// A pack of three letters of its own (Ç, Ê, Õ) whose title is `title`.
Result<Language> title_pack(const std::string& title) {
  const std::string pack = R"({"version":2,"language":"pt","name":"Portugues","alphabet":"ÇÊÕ",)"
                           R"("font":{"width":5,"height":7,"glyphs":{)"
                           R"("Ç":[".###.","#...#","#....","#....","#...#",".###.","..#.."],)"
                           R"("Ê":["..#..",".#.#.","#####","#....","####.","#....","#####"],)"
                           R"("Õ":[".#.#.","#.#..",".###.","#...#","#...#","#...#",".###."]},)"
                           R"("aliases":{"ç":"Ç","ê":"Ê","õ":"Õ"}},"entries":{"text.00100000":")" +
                           title + "\"}}";
  return load_language_pack(std::vector<std::uint8_t>(pack.begin(), pack.end()), demo_image());
}

// A language pack's own letters (its alphabet, drawn from its font) show on
// the title as the pack's glyphs, beside the font's Latin-1 letters and
// capitals; the pack's small letters are its aliases of the capitals.
TEST(DemoGuest, TitleDrawsTheLettersOfThePacksFont) {
  constexpr std::uint32_t kTextRecord0 = 0x100004, kFontWord = 0x1770;
  constexpr std::uint32_t kMap = 0xF000;
  for (const std::string title : {"ÇÕÊ ÁÉ çõê", "ÊÇÕ", "A ÇÊ B ÕÇ C"}) {
    SCOPED_TRACE(title);
    auto language = title_pack(title);
    ASSERT_TRUE(language) << language.error().message;
    const std::vector<std::uint8_t>& image = language->runtime_image;
    std::uint32_t text_address = 0, font_address = 0;
    std::memcpy(&text_address, image.data() + kTextRecord0, 4);
    std::memcpy(&font_address, image.data() + kFontWord, 4);
    const auto* text = reinterpret_cast<const char*>(image.data() + (text_address - 0x08000000));
    const std::string encoded(text, std::strlen(text));
    ASSERT_EQ(encoded.size(), utf8_length(title));
    const std::uint8_t* font = image.data() + (font_address - 0x08000000);
    DemoMachine d{gba::Machine::create(image)};
    d.frames(10);
    const std::size_t column = encoded.size() < 15 ? 15 - encoded.size() : 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
      SCOPED_TRACE(i);
      const auto code = static_cast<std::uint8_t>(encoded[i]);
      std::uint16_t entry = 0;
      std::memcpy(&entry, d.m.bus.vram.data() + kMap + 4 * 64 + 2 * (column + 2 * i), 2);
      const std::uint8_t* cell = font + 256 * (code - 32u);
      EXPECT_TRUE(tiles_hold_cell(d.m, entry, cell)) << "code " << int{code} << ", tile " << entry;
      EXPECT_EQ(code == ' ', std::all_of(cell, cell + 256, [](auto b) { return b == 0; })) << "code " << int{code};
    }
  }
}

// On the title a pack's own letters draw in the font's colours: their body
// in the font letters' body colour (the lightest they draw), their outline
// and shadow in the font letters' darker colour.
TEST(DemoGuest, TitleDrawsThePacksLettersInTheFontsColours) {
  constexpr std::uint32_t kTextRecord0 = 0x100004, kFontWord = 0x1770;
  auto language = title_pack("ÇÁÕÉÊ");  // pack, font, pack, font, pack
  ASSERT_TRUE(language) << language.error().message;
  const std::vector<std::uint8_t>& image = language->runtime_image;
  std::uint32_t text_address = 0, font_address = 0;
  std::memcpy(&text_address, image.data() + kTextRecord0, 4);
  std::memcpy(&font_address, image.data() + kFontWord, 4);
  const std::uint8_t* text = image.data() + (text_address - 0x08000000);
  const std::uint8_t* font = image.data() + (font_address - 0x08000000);
  DemoMachine d{gba::Machine::create(image)};
  d.frames(10);
  const std::size_t column = 15 - 5;
  // Letter i's drawn pixels: (its cell's shade, the colour on the screen).
  auto drawn = [&](std::size_t i) {
    const std::uint8_t code = text[i];
    std::vector<std::pair<std::uint8_t, std::uint16_t>> out;
    for (std::size_t y = 0; y < 16; ++y) {
      for (std::size_t x = 0; x < 16; ++x) {
        const std::uint8_t shade = font[256 * (code - 32u) + color_cell_index(x, y)];
        const std::size_t at = (32 + y) * gba::kScreenWidth + 8 * (column + 2 * i) + x;
        if (shade != 0) out.emplace_back(shade, d.m.bus.framebuffer[at]);
      }
    }
    return out;
  };
  auto brightness = [](std::uint16_t c) { return (c & 31) + (c >> 5 & 31) + (c >> 10 & 31); };
  std::set<std::uint16_t> font_colours;
  for (std::size_t i : {1, 3})
    for (const auto& [shade, colour] : drawn(i)) font_colours.insert(colour);
  ASSERT_EQ(font_colours.size(), 2u);
  const std::uint16_t body = std::ranges::max(font_colours, {}, brightness);
  const std::uint16_t dark = std::ranges::min(font_colours, {}, brightness);
  for (std::size_t i : {0, 2, 4}) {
    SCOPED_TRACE(i);
    const auto pixels = drawn(i);
    ASSERT_FALSE(pixels.empty());
    for (const auto& [shade, colour] : pixels) {
      EXPECT_EQ(colour, shade <= 3 ? body : dark) << "shade " << int{shade};
    }
  }
}

TEST(DemoGuest, RecognisesEveryPlaceholderCheatSequence) {
  const GuestCheatCodes& codes = guest_cheat_codes();
  for (std::size_t entry = 0; entry < kCheatEntries; ++entry) {
    SCOPED_TRACE(std::string(kCheatLabels[entry]));
    DemoMachine d;
    d.frames(10);
    if (entry == kLevelSelectEntry) {
      // At the title, in any cheat mode.
      d.sequence(codes.steps[entry]);
      EXPECT_EQ(d.word(kLevelSelect), 1u);
      continue;
    }
    d.frames(2, kStart);
    d.frames(3);
    // Without the cheat mode the sequence does nothing.
    d.sequence(codes.steps[entry]);
    EXPECT_EQ(d.word(kCheatApplied), 0u);
    d.step(kNoKeys);
    d.step(codes.mode_chord);
    d.step(kNoKeys);
    ASSERT_TRUE(guest_cheat_mode_on(d.m.bus));
    d.sequence(codes.steps[entry]);
    EXPECT_EQ(d.word(kCheatApplied), entry + 1);
  }
}

TEST(DemoGuest, CameraModePullsTheCameraBack) {
  DemoMachine d;
  d.frames(10);
  d.frames(2, kStart);
  for (std::uint8_t mode = 0; mode < 4; ++mode) {
    ASSERT_TRUE(set_usa_camera_mode(d.m.bus, mode));
    d.frames(2);
    EXPECT_EQ(d.word(kCameraZ), (100u + 20u * mode) << 16) << int{mode};
  }
}

}  // namespace
}  // namespace corvanta
