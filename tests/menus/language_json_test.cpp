// The compiled language's JSON form.
#include <gtest/gtest.h>

#include "src/menus/localization.h"

namespace corvanta {
namespace {

Language sample() {
  Language l;
  l.bytes = {0xEF, 0xBB, 0xBF, '{', '}'};
  l.label = "Deutsch (de)";
  l.translated = 3;
  l.extended = true;
  l.glyph_calls = 7;
  // The alphabet string sets the glyph indexes, so Я is 0 and Ж is 1. The alias gives я the index
  // of Я without a glyph of its own.
  l.font = build_font("ЯЖ", Definition{2, 1, true, {{"Я", {"#."}}, {"Ж", {".#"}}}, {{"я", "Я"}}}).value();
  l.color_font = color_font_from_native(l.font);
  l.font_variants.plain = build_font("ЯЖ", Definition{1, 1, false, {{"Я", {"#"}}, {"Ж", {"."}}}, {}}).value();
  l.menu = {{"quit_to_menu", "Zum Menü \"x\""}, {"back", "Zurück"}};
  l.menu_font = l.font;
  l.menu_color_font = l.color_font;
  // Must not be empty, or the round trip could not show that the image is dropped.
  l.runtime_image = {1, 2, 3};
  return l;
}

std::string written(const Language& l) {
  std::string out;
  write_language(l, out);
  return out;
}

TEST(LanguageJson, RoundTripLosesOnlyTheRuntimeImage) {
  const Language l = sample();
  const std::string text = written(l);
  EXPECT_TRUE(text.starts_with(R"j({"bytes":[239,187,191,123,125],"label":"Deutsch (de)","translated":3,)j"));
  EXPECT_NE(text.find(R"j("characters":{"Ж":1,"Я":0,"я":0})j"), std::string::npos);  // code-point order
  EXPECT_NE(text.find(R"j("font_variants":{"antialiased":null,"plain":{)j"), std::string::npos);
  EXPECT_NE(text.find(R"j("menu":{"back":"Zurück","quit_to_menu":"Zum Menü \"x\""})j"), std::string::npos);
  // The outer result carries a parse error and the inner optional is empty for a JSON null, so
  // both are tested before `**back` is used.
  auto back = read_optional_language(text);
  ASSERT_TRUE(back && *back) << (back ? "" : back.error().message);
  EXPECT_TRUE((*back)->runtime_image.empty());
  // Writing the copy again also covers fields with no comparison of their own, such as the label
  // and the menu fonts.
  EXPECT_EQ(written(**back), text);
  EXPECT_EQ((*back)->font, l.font);
  EXPECT_EQ((*back)->color_font, l.color_font);
  EXPECT_EQ((*back)->font_variants, l.font_variants);
  EXPECT_EQ((*back)->menu, l.menu);
}

TEST(LanguageJson, ReadingRules) {
  std::string text = written(sample());
  // Edits the first match in a copy, so `text` stays valid for the next case. std::string::replace
  // throws at npos, hence the guard after the failed expectation.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    const auto at = out.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) out.replace(at, from.size(), to);
    return out;
  };
  // null is no language.
  auto none = read_optional_language(" null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // Without font_variants: all absent. Unknown keys are skipped.
  const auto variants_at = text.find(R"j(,"font_variants":)j");
  const auto menu_at = text.find(R"j(,"menu":)j");
  std::string no_variants = text.substr(0, variants_at) + text.substr(menu_at);
  no_variants.insert(1, R"j("extra":[1,{"a":2}],)j");
  auto read = read_optional_language(no_variants);
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ((*read)->font_variants, FontVariants{});
  // Repeated character and menu keys keep the last value.
  read = read_optional_language(replace(R"j("back":"Zurück")j", R"j("back":"a","back":"b")j"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->menu.at("back"), "b");
  read = read_optional_language(replace(R"j({"Ж":1,"Я":0,"я":0})j", R"j({"Ж":1,"Я":0,"я":0,"Ж":0})j"));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->font.characters.at(U'Ж'), 0u);
  // An empty tile list is accepted.
  const auto tiles_at = text.find(R"j("tiles":[)j") + 8;
  const auto widths_at = text.find(R"j(],"widths")j", tiles_at);
  read = read_optional_language(text.substr(0, tiles_at) + "[" + text.substr(widths_at));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_TRUE((*read)->color_font.tiles.empty());

  struct Case {
    std::string text;
    std::string error_start;
  };
  // Leaving font_variants out is accepted above, but an explicit null is refused. That case moves
  // the old object under the unknown key `x` to keep the JSON well formed.
  const std::vector<Case> cases = {
      {replace(R"j("font_variants":{"antialiased":null)j", R"j("font_variants":null,"x":{"antialiased":null)j"),
       "invalid type: null, expected struct FontVariants"},
      {replace(R"j({"Ж":1,)j", R"j({"ЖЯ":1,)j"), "invalid value: string \"ЖЯ\", expected a character"},
      {replace(R"j("tiles":[[)j", R"j("tiles":[[0,)j"), "Invalid font tile"},
      {replace(R"j("width":2,)j", R"j("width":-2,)j"), "invalid value: integer `-2`, expected u32"},
      {replace(R"j("width":2,)j", R"j("width":2.5,)j"), "invalid type: floating point `2.5`, expected u32"},
      {replace(R"j("label":"Deutsch (de)",)j", ""), "missing field `label`"},
      {replace(R"j("translated":3,)j", R"j("translated":3,"translated":3,)j"), "duplicate field `translated`"},
  };
  for (const auto& c : cases) {
    auto r = read_optional_language(c.text);
    ASSERT_FALSE(r) << c.error_start;
    // The column is left open because it shifts with the length of the sample text.
    EXPECT_TRUE(r.error().message.starts_with(c.error_start + " at line 1 column ")) << r.error().message;
  }
}

}  // namespace
}  // namespace corvanta
