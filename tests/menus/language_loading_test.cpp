// Compiling packs against the synthetic cartridge.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/menus/localization.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using namespace testing::cartridge_names;

// The accepted cartridge digest for the test process.
void accept_image(const Image& image) { ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(image).c_str(), 1); }

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// An ID is the record's offset in the cartridge as eight lowercase hex digits, so record 0 at
// 0x100000 is text.00100000.
std::string text_id(std::size_t record) { return fmt::format("text.{:08x}", testing::text_record_offset(record)); }

// A current-form pack with the given extra members and entries.
std::string pack(std::string entries, std::string extra = "") {
  // `extra` lands directly before "entries", so a non-empty one must end with a comma. `entries`
  // is the inside of the object, without its braces.
  return R"({"version":2,"language":"de","name":"Deutsch",)" + extra + R"("entries":{)" + entries + "}}";
}

class LanguageLoading : public ::testing::Test {
 protected:
  // Runs before each test because the accepted digest lives in the process environment and
  // WrongCartridges replaces it. Without this, later tests in the same process would have their
  // cartridge refused.
  void SetUp() override { accept_image(game_image()); }
  Result<Language> load(std::string_view text) { return load_language_pack(text_bytes(text), game_image()); }
  // The string every slot of `id` points at in the runtime image (all five
  // must agree).
  static std::string slot_text(const Language& l, const std::string& id) {
    // The slots are looked up in the untouched cartridge. Compiling changes the words in the slots
    // but not where the slots are, so the same offsets serve the runtime image.
    const TextSlots slots = scan_text_table(game_image()).at(id);
    const std::uint32_t p = word_at(l.runtime_image, slots[0]);
    for (std::uint32_t s : slots) EXPECT_EQ(word_at(l.runtime_image, s), p) << id;
    return std::string(rom_string_at(l.runtime_image, p).value_or("<none>"));
  }
};

constexpr std::string_view kGlyph = R"("alphabet":"Я","font":{"width":3,"height":2,"glyphs":{"Я":["#.#",".#."]}},)";

TEST_F(LanguageLoading, AcceptedPacksAndTheirSlots) {
  const Image& image = game_image();
  {
    // Even a pack without entries changes the image: all five slots of a text end up with the word
    // of slot 0, the English one. Nothing is appended, so the size stays the same.
    auto l = load(R"({"version":2,"language":"en","name":"Original game","entries":{}})");
    ASSERT_TRUE(l) << l.error().message;
    EXPECT_EQ(l->translated, 0u);
    EXPECT_FALSE(l->extended);
    EXPECT_EQ(l->label, "Original game (en)");
    EXPECT_EQ(l->runtime_image.size(), image.size());
    for (const auto& [id, slots] : scan_text_table(image)) {
      for (std::uint32_t s : slots) ASSERT_EQ(word_at(l->runtime_image, s), word_at(image, slots[0])) << id;
    }
  }
  // A new text is appended; one equal to the game's language-2 text takes
  // that string; one equal to English keeps it; an empty one is untranslated.
  const std::string de2 = testing::game_text(5, 2);
  // The entries are out of ID order on purpose of the arena check below, which expects them
  // sorted. Text 1 keeps its `%1`, since a translation that drops it is refused.
  auto l = load(pack("\"" + text_id(0) + R"(":"Hallo","ui.0003":"Drei",")" + text_id(5) + "\":\"" + de2 +
                     R"(",")" + text_id(6) + "\":\"" + testing::game_text(6, 0) + R"(",")" + text_id(7) +
                     R"(":"",")" + text_id(1) + R"(":"%1 Eins")"));
  ASSERT_TRUE(l) << l.error().message;
  // Six entries less the empty one. Text 6 counts although it repeats the English.
  EXPECT_EQ(l->translated, 5u);
  EXPECT_FALSE(l->extended);
  EXPECT_EQ(l->label, "Deutsch (de)");
  EXPECT_EQ(slot_text(*l, text_id(0)), "Hallo");
  EXPECT_EQ(slot_text(*l, "ui.0003"), "Drei");
  EXPECT_EQ(slot_text(*l, text_id(1)), "%1 Eins");
  EXPECT_EQ(slot_text(*l, text_id(5)), de2);
  // Comparing the strings alone would also pass for an appended copy. The equal pointers show that
  // the game's own language-2 string is reused.
  EXPECT_EQ(word_at(l->runtime_image, scan_text_table(image).at(text_id(5))[0]),
            word_at(image, scan_text_table(image).at(text_id(5))[2]));
  EXPECT_EQ(slot_text(*l, text_id(6)), testing::game_text(6, 0));
  EXPECT_EQ(slot_text(*l, text_id(7)), testing::game_text(7, 0));
  // Untranslated texts show English in every language.
  EXPECT_EQ(slot_text(*l, text_id(8)), testing::game_text(8, 0));
  // The arena: "Hallo", "%1 Eins", "Drei" in ID order, each with its zero.
  EXPECT_EQ(l->runtime_image.size(), image.size() + 6 + 8 + 5);
  // The part below the text records stays as it was, because a pack that is not extended redirects
  // no font pointers there.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x100000, l->runtime_image.begin()));
}

TEST_F(LanguageLoading, CustomGlyphsExtendTheFonts) {
  // The text becomes three bytes with its zero, and the size check below counts 4 for it because
  // the font tables follow. With 11392 for the 8x8 tables, 14560 for the byte-cell font and 115136
  // for the colour fonts, the image grows by 141092 bytes.
  auto good = load(pack("\"" + text_id(0) + R"(":"Яa")", std::string(kGlyph)));
  ASSERT_TRUE(good) << good.error().message;
  EXPECT_TRUE(good->extended);
  // The literal is split because `a` is a hex digit and would otherwise be taken into the `\x80`
  // escape. The first custom glyph gets code 0x80, while `a` keeps its own.
  EXPECT_EQ(slot_text(*good, text_id(0)), "\x80" "a");
  EXPECT_EQ(good->font.codes, std::vector<std::uint8_t>{0x80});
  EXPECT_EQ(good->menu_font, good->font);
  EXPECT_EQ(good->color_font, color_font_from_native(good->font));
  // Arena, then the four 8x8 tables, the byte-cell font and both colour fonts.
  EXPECT_EQ(good->runtime_image.size(),
            game_image().size() + 4 + 4 * (2816 + 32) + 14336 + 224 + 2 * (57344 + 224));
  // A pack with glyphs its texts never use is not extended.
  auto unused = load(pack("\"" + text_id(0) + R"(":"a")", std::string(kGlyph)));
  // Only the arena is added here: `a` and its zero, 2 bytes.
  ASSERT_TRUE(unused);
  EXPECT_FALSE(unused->extended);
  EXPECT_EQ(unused->runtime_image.size(), game_image().size() + 2);
}

// Menu texts in French or Portuguese load without glyphs of the pack's own:
// letters the menu font lacks become their Latin-1 codes.
TEST_F(LanguageLoading, LatinMenuTextsNeedNoGlyphs) {
  for (const std::string menu : {R"("menu":{"enhanced_options":"Op\u00e7\u00f5es avan\u00e7adas"},)",
                                 R"("menu":{"back":"Retour \u00e0 l'\u00e9cran pr\u00e9c\u00e9dent","options":"Cha\u00eene 5\u00b0"},)"}) {
    auto l = load(pack("", menu));
    ASSERT_TRUE(l) << menu << ": " << l.error().message;
    EXPECT_FALSE(l->extended);
    EXPECT_TRUE(l->menu_font.rows.empty());
  }
}

TEST_F(LanguageLoading, Refusals) {
  std::string many;
  std::string glyphs;
  // Makes 111 different characters, U+4E00 to U+4E6E, one more than the limit. Each gets a valid
  // 1x1 glyph, so the count is the only thing left to refuse.
  for (char32_t c = 0x4E00; c < 0x4E00 + 111; ++c) {
    std::string ch;
    append_utf8(ch, c);
    many += ch;
    glyphs += (glyphs.empty() ? "\"" : ",\"") + ch + "\":[\"#\"]";
  }
  const std::string too_many = R"("alphabet":")" + many + R"(","font":{"width":1,"height":1,"glyphs":{)" + glyphs + "}},";
  // The digest is the right one, but the scope ends in `tablez` where the legacy pack accepted
  // further down has `tables`.
  const std::string legacy = R"({"format":"quillon-language-pack-v1","base_rom_sha256":")" + sha256_hex(game_image()) +
                             R"(","language":"ru","name":"Русский","fallback":"en","scope":"confirmed-five-language-tablez","entries":{}})";
  struct Case {
    std::string text;
    std::string error;
  };
  // Messages with a line and column come from reading the JSON, the others from checks on a pack
  // that was read. The limits are tested one step over, as with 610 characters against 609. An é
  // is refused in an entry although menu texts may use it. Text 1 fails for losing its `%1`, text
  // 3 for an `@3` that does not match the game's tokens.
  const std::vector<Case> cases = {
      {pack(R"("text.00000004":"x")"), "Unknown text ID: text.00000004"},
      {pack(R"("ui.0100":")" + std::string(610, 'a') + "\""),
       "ui.0100: Runtime prototype supports at most 609 characters per string"},
      {pack(R"("ui.0100":"caf\u00e9")"), "ui.0100: Unsupported character U+00E9: \u00e9"},
      {pack(R"("ui.0100":"Я")", R"("alphabet":"Я","font":{"width":3,"height":2,"glyphs":{"Я":["#.#"]}},)"),
       "Glyph Я: expected 2 rows"},
      {pack("", too_many), "Runtime supports at most 110 custom glyphs"},
      {pack("\"" + text_id(1) + R"(":"Eins")"), text_id(1) + ": preserve dynamic @ and % tokens"},
      {pack("\"" + text_id(3) + R"(":"Drei @3")"), text_id(3) + ": preserve dynamic @ and % tokens"},
      {R"({"version":3,"language":"de","name":"x","entries":{}})", "Unsupported language pack version"},
      {pack("", R"("fallback":"fr",)"), "Only English fallback is supported"},
      {R"({"version":2,"language":"de_DE","name":"x","entries":{}})", "Invalid language tag or name"},
      {R"({"version":2,"language":")" + std::string(33, 'a') + R"(","name":"x","entries":{}})",
       "Invalid language tag or name"},
      {R"({"version":2,"language":"de","name":"   ","entries":{}})", "Invalid language tag or name"},
      {R"({"version":2,"language":"de","name":"a\u0085","entries":{}})", "Invalid language tag or name"},
      // The tag is checked before the entry keys.
      {R"({"version":2,"language":"d e","name":"x","entries":{"nope":"x"}})", "Invalid language tag or name"},
      {pack("", R"("menu":{"no_menu_id":"x"},)"), "Unknown menu ID: no_menu_id"},
      {legacy, "Unsupported legacy language pack"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {pack("", R"("colour":1,)"),
       "unknown field `colour`, expected one of `version`, `language`, `name`, `fallback`, `alphabet`, `font`, "
       "`color_font`, `antialiased_font`, `plain_font`, `dialogue_font`, `cutscene_font`, `entries`, `menu`, "
       "`source_rom_sha256`, `source_slot` at line 1 column 54"},
  };
  for (const auto& c : cases) {
    auto l = load(c.text);
    // Some packs here are very long, so a failure prints just the first 80 characters.
    ASSERT_FALSE(l) << c.text.substr(0, 80);
    EXPECT_EQ(l.error().message, c.error);
  }
}

TEST_F(LanguageLoading, WrongCartridges) {
  // Another game: its digest is not the accepted one.
  Image other = game_image();
  // The environment still holds the digest of the unchanged cartridge, so one different byte is
  // enough to be refused.
  other[0xAC] = 'X';
  auto l = load_language_pack(text_bytes(pack("")), other);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "Language packs require the verified USA ROM");
  // An accepted image whose text tables differ.
  Image broken = game_image();
  broken[testing::text_record_offset(3) + 8] = 7;
  // Has to come before the load: the digest is checked first, and without this the pack would be
  // refused with the message above before the tables are looked at.
  accept_image(broken);
  l = load_language_pack(text_bytes(pack("")), broken);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "USA language table structure differs");
}

TEST_F(LanguageLoading, LegacyPacksGetTheBuiltInCyrillicSet) {
  // The byte-order mark is a literal of its own because escapes do not work inside the raw string.
  // The digest is computed from the cartridge, so it fits whatever image the tests build.
  const std::string legacy = "\xEF\xBB\xBF" R"({"format":"quillon-language-pack-v1","base_rom_sha256":")" +
                             sha256_hex(game_image()) + R"(","language":"ru","name":"Русский","fallback":"en",
    "scope":"confirmed-five-language-tables","entries":{")" + text_id(0) + R"(":"Привет"}})";
  auto l = load(legacy);
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->bytes, text_bytes(legacy));  // the byte-order mark is kept
  EXPECT_TRUE(l->extended);
  EXPECT_TRUE(l->menu.empty());
  EXPECT_FALSE(l->font_variants.antialiased || l->font_variants.cutscene);
  const Font& font = l->font;
  // There is one row set per letter: the 33 capitals and their 33 small letters make 66 characters
  // that share 33 glyphs.
  EXPECT_EQ(font.rows.size(), 33u);
  EXPECT_EQ(font.characters.size(), 66u);
  EXPECT_TRUE(font.shadow);
  // The two given glyphs, exactly.
  EXPECT_EQ(font.rows[font.characters.at(U'А')], (std::vector<std::uint8_t>{0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}));
  EXPECT_EQ(font.rows[font.characters.at(U'Я')], (std::vector<std::uint8_t>{0x0F, 0x11, 0x11, 0x0F, 0x05, 0x09, 0x11}));
  EXPECT_EQ(font.characters.at(U'я'), font.characters.at(U'Я'));
  // Indexes follow the alphabet, А 0 to Е 5 and then Ё, and not the code points, where Ё (U+0401)
  // comes before А (U+0410).
  EXPECT_EQ(font.characters.at(U'Ё'), 6u);  // after Е
  EXPECT_EQ(l->color_font, color_font_from_native(font));
}

TEST_F(LanguageLoading, FileSizeLimit) {
  testing::ScratchDir dir;
  const std::string base = pack("");
  // Spaces after the closing brace are valid JSON, so the padding reaches the exact limit without
  // changing the pack. One more space below goes over it.
  std::string exact = base + std::string(kMaxPackBytes - base.size(), ' ');
  auto l = read_language_pack(dir.write("exact.json", exact), game_image());
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->bytes.size(), kMaxPackBytes);
  l = read_language_pack(dir.write("over.json", exact + " "), game_image());
  ASSERT_FALSE(l);
  // Reading from a file puts the path in front of the message, which load_language_pack() has no
  // path to do.
  EXPECT_EQ(l.error().message, (dir / "over.json").string() + ": Language pack exceeds 4 MiB");
  EXPECT_FALSE(read_language_pack(dir / "missing.json", game_image()));
}

}  // namespace
}  // namespace corvanta
