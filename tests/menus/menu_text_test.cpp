/*
 * Tests the path of menu text from the catalog to font codes. Shown English text is matched
 * against the catalog and replaced by a pack's text, then encoded to one byte per glyph.
 * Validation checks a pack beforehand against both the catalog and the font, so its errors can
 * include the encoder's own message behind the menu ID.
 */
#include "src/menus/menu_text.h"

#include <gtest/gtest.h>

#include "tests/support/expect_outcome.h"

namespace corvanta {
namespace {

using testing::expect_outcome;

TEST(MenuCatalog, GivenTextsAndShape) {
  const MenuCatalog& catalog = menu_catalog();
  // Pins the catalog's size, so adding or removing an entry means changing this number too.
  EXPECT_EQ(catalog.size(), 139u);
  const std::map<std::string, std::string> given = {
      {"quit_to_menu", "Quit to Menu"},
      {"quit_to_desktop_action", "Quit to Desktop..."},
      {"resume_game", "Resume Game"},
      {"game_paused", "Game Paused"},
      {"enhanced_options", "Enhanced Options"},
      {"pause_hint", "Arrows: select   Enter: open   Esc: back"},
      {"original_game", "Original game / ROM"},
      {"selected_file", "Selected: {file}"},
      {"language_help", "Packs: languages/*.json. Save to apply now."},
      {"binding_error", "Binding error: {error}"},
      {"save_failed", "Save failed: {error}"},
      {"disk_save_error", "Cannot write save: {error}. Exit cancelled."},
      {"wide_experimental", "16:9 (experimental)"},
      {"cheats_on", "CHEATS - NATIVE MODE ON"},
      {"cheats_cash", "$15,000 cash"},
  };
  for (const auto& [id, text] : given) EXPECT_EQ(catalog.at(id), text) << id;
  // Only the four given entries carry a placeholder; every text is non-empty.
  int with_placeholder = 0;
  for (const auto& [id, text] : catalog) {
    EXPECT_FALSE(text.empty()) << id;
    // Adds a bool, so an entry counts once however many placeholders it has. Four of the texts
    // compared above contain one, so a total of four rules out any other.
    with_placeholder += !menu_placeholders(text).empty();
  }
  EXPECT_EQ(with_placeholder, 4);
}

TEST(MenuText, Translation) {
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> de = {
      {"quit_to_menu", "Zum Menü"}, {"selected_file", "Gewählt: {file}"}, {"resume_game", ""}};
  struct Case {
    const std::map<std::string, std::string>* menu;
    std::string shown, expected;
  };
  // Fixed texts match in any case, and without a pack the catalog's spelling comes back. Texts
  // with a placeholder match case-sensitively: "Selected: de.json" fits "Selected: {file}", and
  // de.json is carried into "Gewählt: {file}". Unmatched text is returned unchanged.
  const std::vector<Case> cases = {
      {&none, "QUIT TO MENU", "Quit to Menu"},
      {&de, "QUIT TO MENU", "Zum Menü"},
      {&de, "Selected: de.json", "Gewählt: de.json"},
      {&none, "Selected: de.json", "Selected: de.json"},
      {&de, "selected: de.json", "selected: de.json"},
      {&de, "Resume Game", "Resume Game"},  // an empty pack text falls back
      {&de, "Not in the catalog", "Not in the catalog"},
  };
  for (const auto& c : cases) EXPECT_EQ(translate_menu_text(*c.menu, c.shown), c.expected) << c.shown;
}

TEST(MenuText, EncodingAndValidation) {
  // The font's single pack glyph receives code 0x80, which the mixed text below expects as its
  // first byte.
  const Font font = build_font("Ж", Definition{1, 1, false, {{"Ж", {"#"}}}, {}}).value();
  // Letters are raised to capitals and ß becomes two, so six characters give seven codes.
  EXPECT_EQ(encode_menu_text("Straße", nullptr).value(), "STRASSE");
  EXPECT_EQ(encode_menu_text("Жa\u2013\u2019", &font).value(), "\x80" "A-'");
  EXPECT_EQ(encode_menu_text("é\n", nullptr).value(), "\xC9\n");
  expect_outcome(encode_menu_text("a\u2192", nullptr), "Menu font has no glyph for \u2192", [](const auto&) {});
  // Every Latin-1 byte is a code of its own, with or without pack glyphs:
  // one without a glyph is drawn as the replacement, never refused.
  const Font no_glyphs;
  // The cast gives the list one element type; a bare nullptr beside the pointers would not
  // compile.
  for (const Font* f : {static_cast<const Font*>(nullptr), &no_glyphs, &font}) {
    EXPECT_EQ(encode_menu_text("5\u00B0", f).value(), "5\xB0");
    // Accented capitals lie 0x20 below their small letters in Latin-1, so ç (0xE7) becomes 0xC7.
    EXPECT_EQ(encode_menu_text("Op\u00e7\u00f5es avan\u00e7adas", f).value(), "OP\xC7\xD5" "ES AVAN\xC7" "ADAS");
    EXPECT_EQ(encode_menu_text("\u00ea\u00e2\u00ee\u00f4\u00fb\u00e3", f).value(), "\xCA\xC2\xCE\xD4\xDB\xC3");
  }
  const std::map<std::string, std::string> portuguese = {{"enhanced_options", "Op\u00e7\u00f5es avan\u00e7adas"},
                                                         {"quit_to_menu", "Voltar ao menu (5\u00b0)"}};
  for (const Font* f : {&no_glyphs, &font}) {
    const auto valid = validate_menu_texts(portuguese, *f);
    EXPECT_TRUE(valid) << valid.error().message;
  }
  // Names come back sorted, not in text order, and a brace that is never closed is ignored.
  EXPECT_EQ(menu_placeholders("{b} x {a} {unclosed"), (std::vector<std::string>{"a", "b"}));

  struct Case {
    std::map<std::string, std::string> menu;
    std::string error;
  };
  // An empty text is valid because translation falls back to English. The length limit lies
  // between 512 and 513; both texts are ASCII, so they do not tell bytes from characters.
  // Placeholder names must survive unchanged, so {fehler} cannot replace {error}.
  const std::vector<Case> cases = {
      {{{"quit_to_menu", "Zum Menü"}, {"resume_game", ""}}, ""},
      {{{"no_such_id", "x"}}, "Unknown menu ID: no_such_id"},
      {{{"quit_to_menu", std::string(512, 'a')}}, ""},
      {{{"quit_to_menu", std::string(513, 'a')}}, "Invalid menu text: quit_to_menu"},
      {{{"quit_to_menu", "a\tb"}}, "Invalid menu text: quit_to_menu"},
      {{{"save_failed", "Fehler"}}, "menu.save_failed: preserve placeholders from Save failed: {error}"},
      {{{"save_failed", "Fehler: {fehler}"}}, "menu.save_failed: preserve placeholders from Save failed: {error}"},
      {{{"save_failed", "Fehler: {error}"}}, ""},
      {{{"quit_to_menu", "\u2192"}}, "menu.quit_to_menu: Menu font has no glyph for \u2192"},
  };
  for (const auto& c : cases) {
    const auto result = validate_menu_texts(c.menu, font);
    // Success is mapped to an empty string, so one comparison covers both outcomes and the error
    // is read only when there is one.
    EXPECT_EQ(result ? std::string() : result.error().message, c.error);
  }
}

}  // namespace
}  // namespace corvanta
