/*
 * Checks how JSON texts become PackV2, LegacyPack and FontData values, and the exact message for
 * each refusal. read_pack_file() looks for a "version" key and hands the text to the rules of the
 * current or the legacy form, which the tests also call directly through read_pack_v2() and
 * read_legacy_pack(). No cartridge is involved, so values that a later load refuses, such as
 * version 3, are still read here. The messages end in a line and column counted from 1, so editing
 * a JSON literal ahead of the reported place means updating the expected number.
 */
#include "src/menus/language_pack.h"

#include <gtest/gtest.h>

#include "tests/support/expect_outcome.h"

namespace corvanta {
namespace {

using testing::expect_outcome;

TEST(LanguagePack, ReadsBothFormsOfTheCurrentPack) {
  const std::string object = R"({"version":2,"language":"de","name":"Deutsch","alphabet":"Я",
    "font":{"width":5,"height":2,"glyphs":{"Я":["#.#.#",".###."]}},
    "color_font":{"width":4,"height":1,"glyphs":{"Я":["1.f."]}},
    "entries":{"ui.0001":"Eins","text.00100000":"Zwei"},"menu":{"resume":"Weiter"},
    "source_slot":null})";
  // The array form gives the members by position, in the order the unknown-field message lists
  // them. Unused fonts before `entries` need a null to hold their place, while the two source
  // members at the end can be left off, which makes 13 of 15 elements. Fonts work the same way,
  // but glyphs are the fourth element of `font` and the last of `color_font`.
  const std::string array = R"([2,"de","Deutsch","en","Я",
    [5,2,false,{"Я":["#.#.#",".###."]},{}],[4,1,[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],null,{},{"Я":["1.f."]}],
    null,null,null,null,{"ui.0001":"Eins","text.00100000":"Zwei"},{"resume":"Weiter"}])";
  for (const auto& text : {object, array}) {
    auto pack = read_pack_v2(text);
    ASSERT_TRUE(pack) << pack.error().message;
    EXPECT_EQ(pack->version, 2u);
    EXPECT_EQ(pack->language, "de");
    // Written out in the array but left to its default in the object; the same holds for the
    // palette.
    EXPECT_EQ(pack->fallback, "en");
    EXPECT_EQ(pack->alphabet, "Я");
    ASSERT_TRUE(pack->font);
    EXPECT_EQ(pack->font->width, 5);
    EXPECT_FALSE(pack->font->shadow);
    EXPECT_EQ(pack->font->glyphs.at("Я")[1], ".###.");
    ASSERT_TRUE(pack->color_font);
    EXPECT_EQ(pack->color_font->palette, default_palette());
    EXPECT_FALSE(pack->color_font->advance);
    EXPECT_FALSE(pack->plain_font);
    // Ordered by key bytes: "text." before "ui.".
    EXPECT_EQ(pack->entries.begin()->first, "text.00100000");
    EXPECT_EQ(pack->menu.at("resume"), "Weiter");
    EXPECT_FALSE(pack->source_slot);
  }
}

TEST(LanguagePack, DefaultsOfTheSmallestPack) {
  // Four of the fifteen members are enough for a pack; the checks below cover what the others
  // become.
  auto pack = read_pack_v2(R"({"version":2,"language":"en","name":"Original game","entries":{}})");
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->fallback, "en");
  EXPECT_EQ(pack->alphabet, "");
  EXPECT_FALSE(pack->font || pack->color_font || pack->antialiased_font || pack->cutscene_font);
  EXPECT_TRUE(pack->menu.empty());
  EXPECT_FALSE(pack->source_rom_sha256);
  // A null font is the same as none.
  auto with_null = read_pack_v2(R"({"version":2,"language":"en","name":"x","font":null,"entries":{}})");
  ASSERT_TRUE(with_null);
  EXPECT_FALSE(with_null->font);
}

TEST(LanguagePack, RefusalsCarryTheirPosition) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"version":2,"language":"x","name":"x","entries":{},"extra":1})",
       "unknown field `extra`, expected one of `version`, `language`, `name`, `fallback`, `alphabet`, `font`, "
       "`color_font`, `antialiased_font`, `plain_font`, `dialogue_font`, `cutscene_font`, `entries`, `menu`, "
       "`source_rom_sha256`, `source_slot` at line 1 column 59"},
      {R"({"version":2,"language":"x","name":"x","entries":{},"entries":{}})",
       "duplicate field `entries` at line 1 column 61"},
      {R"({"version":2,"language":"x","name":"x"})", "missing field `entries` at line 1 column 39"},
      {"{\"version\":2,\"language\":\"x\",\"name\":\"x\",\"entries\":{\n\"text.00001234\":\"a\",\"text.00001234\":\"b\"}}",
       "Duplicate key: text.00001234 at line 2 column 40"},
      {R"({"version":2,"language":"x","name":"x","entries":{},"menu":null})",
       "invalid type: null, expected an object with unique keys at line 1 column 63"},
      {R"({"version":2.0,"language":"x","name":"x","entries":{}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 14"},
      {R"({"version":-1,"language":"x","name":"x","entries":{}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      // Counted as the index of the first missing required value (`entries`).
      {R"([2,"x","x"])", "invalid length 11, expected struct PackV2 with 15 elements at line 1 column 11"},
      {R"("pack")", "invalid type: string \"pack\", expected struct PackV2 at line 1 column 6"},
      {R"({"version":2,"language":"x","name":"x","entries":{},"font":{"width":5,"height":7,"glyphs":{},"x":1}})",
       "unknown field `x`, expected one of `width`, `height`, `shadow`, `glyphs`, `aliases` at line 1 column 96"},
      {R"({"version":2,"language":"x","name":"x","entries":{},"color_font":{"width":5,"glyphs":{}}})",
       "missing field `height` at line 1 column 88"},
      {R"({"version":2,"language":"x","name":"x","entries":{}} x)", "trailing characters at line 1 column 54"},
  };
  for (const auto& c : cases) expect_outcome(read_pack_v2(c.text), c.error, [](const PackV2&) {});
}

TEST(LanguagePack, LegacyForm) {
  // The format, digest and scope are just strings at this stage; whether they are the supported
  // ones is decided when the pack is loaded.
  const std::string good = R"({"format":"f","base_rom_sha256":"d","language":"de","name":"n","fallback":"en",
    "scope":"s","entries":{"ui.0001":"Eins"}})";
  auto pack = read_legacy_pack(good);
  ASSERT_TRUE(pack) << pack.error().message;
  EXPECT_EQ(pack->entries.at("ui.0001"), "Eins");
  auto array = read_legacy_pack(R"(["f","d","de","n","en","s",{}])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->scope, "s");

  // Unlike the current form, the legacy form has no default for the fallback.
  expect_outcome(
      read_legacy_pack(R"({"format":"f","base_rom_sha256":"d","language":"de","name":"n","scope":"s","entries":{}})"),
      "missing field `fallback` at line 1 column 88", [](const LegacyPack&) {});
}

TEST(LanguagePack, FormIsChosenByTheVersionKey) {
  // The mark before the brace is skipped before parsing. The key's presence alone picks the form,
  // so version 3 gives a PackV2 and the number is refused only on loading.
  auto v2 = read_pack_file("\xEF\xBB\xBF{\"version\":3,\"language\":\"x\",\"name\":\"x\",\"entries\":{}}");
  ASSERT_TRUE(v2) << v2.error().message;
  ASSERT_TRUE(std::holds_alternative<PackV2>(*v2));
  EXPECT_EQ(std::get<PackV2>(*v2).version, 3u);

  // Without "version" the legacy form's rules apply.
  expect_outcome(read_pack_file(R"({"language":"x","name":"x","alphabet":"","entries":{}})"),
                 "unknown field `alphabet`, expected one of `format`, `base_rom_sha256`, `language`, `name`, "
                 "`fallback`, `scope`, `entries`, `source_rom_sha256`, `source_slot` at line 1 column 37",
                 [](const PackFile&) {});
  // Several members are missing here, and the error names the first in field order.
  expect_outcome(read_pack_file(R"({"language":"x","name":"x","entries":{}})"), "missing field `format` at line 1 column 40",
                 [](const PackFile&) {});
  // The array form of a current pack has no "version" key: it is read as a
  // legacy pack and cannot be loaded.
  EXPECT_FALSE(read_pack_file(R"([2,"x","x","en","",null,null,null,null,null,null,{}])"));
  // Not JSON at all.
  expect_outcome(read_pack_file("{"), "EOF while parsing an object at line 1 column 1", [](const PackFile&) {});
}

TEST(LanguagePack, BuiltInFontDataSkipsUnknownKeys) {
  // The whole value of an unknown key is skipped, here an array, whereas both pack forms refuse
  // such a key.
  auto data = read_font_data(R"({"alphabet":"Я","extra":[1],"font":{"width":1,"height":1,"glyphs":{"Я":["#"]}}})");
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ(data->font.glyphs.size(), 1u);
  expect_outcome(read_font_data(R"({"alphabet":""})"), "missing field `font` at line 1 column 15",
                 [](const FontData&) {});
}

}  // namespace
}  // namespace corvanta
