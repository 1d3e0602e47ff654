/*
 * Table-driven tests for the HUD size setting, the file names and directory of language packs, and
 * the language changes recorded in input text. Tables pair each input with its expected result,
 * and failures print the input or case name so that one row can be found. Rejected sizes and
 * events are compared by exact message, so rewording an error breaks these tests.
 */
#include "src/menus/localization.h"

#include <gtest/gtest.h>

#include "src/menus/hud_size.h"
#include "src/menus/pack_names.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

// The whole text has to equal one of five spellings; it is not read as a number. That is why "050"
// and "+50" are refused although both have the value 50.
TEST(HudSize, ExactPercentTexts) {
  struct Case {
    std::string text;
    std::optional<HudSize> size;
  };
  const std::vector<Case> cases = {
      {"50", HudSize::Half},  {"65", HudSize::Small},   {"75", HudSize::Medium}, {"85", HudSize::Large},
      {"100", HudSize::Original}, {" 50", std::nullopt}, {"100%", std::nullopt},  {"+50", std::nullopt},
      {"050", std::nullopt},  {"", std::nullopt},       {"60", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_hud_size(c.text);
    if (c.size) {
      EXPECT_EQ(r, *c.size) << c.text;
    } else {
      // Must stop the test here, because the next line reads the error, which exists only when
      // parsing failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, "HUD size must be 50, 65, 75, 85 or 100");
    }
  }
}

TEST(Localization, PackFileNames) {
  struct Case {
    std::string name;
    bool pack;
  };
  // The .json ending matches in any ASCII case and needs nothing before it, but blanks at either
  // end are refused. Separators, the colon, '#', '=', control characters and malformed UTF-8 are
  // refused anywhere. Some literals are split because a hex escape swallows following hex digits:
  // "\xa7" joined to "ais" would take the 'a'.
  const std::vector<Case> cases = {
      {"de.json", true},
      {"de.JSON", true},
      {"Fran\xc3\xa7" "ais.Json", true},
      {".json", true},
      {"..json", true},
      {"", false},
      {"json", false},
      {"de.jsonx", false},
      {" de.json", false},
      {"de.json ", false},
      {"de.json\xc2\xa0", false},  // trailing no-break space
      {"de#1.json", false},
      {"a=b.json", false},
      {"sub/de.json", false},
      {"sub\\de.json", false},
      {"c:de.json", false},
      {"de\t1.json", false},
      {"de\x7f.json", false},
      {"de\xc2\x85x.json", false},  // U+0085, a C1 control
      {"de\xc2\xa0x.json", true},   // U+00A0 inside the name is fine
      {"de\xff.json", false},
      {"\xe2\x82\xac.json", true},  // a continuation byte 0x82 is not a C1 control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_pack_file_name(c.name), c.pack) << c.name;
  }
}

TEST(Localization, LanguagesDir) {
  struct Case {
    std::string executable;
    std::string dir;
  };
  // The file name is dropped, and a remaining path ending in exactly target/release or
  // target/debug loses those two parts as well: /game/target/release/app gives /game/languages.
  // The match is case-sensitive and needs both parts. When nothing is left, the base becomes ".".
  const std::vector<Case> cases = {
      {"/game/target/release/app", "/game/languages"},
      {"/game/target/debug/app", "/game/languages"},
      {"/game/release/app", "/game/release/languages"},
      {"/game/target/profile/app", "/game/target/profile/languages"},
      {"/game/Target/release/app", "/game/Target/release/languages"},
      {"/opt/corvanta/corvanta", "/opt/corvanta/languages"},
      {"corvanta", "./languages"},
      {"target/release/app", "./languages"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languages_dir(c.executable), std::filesystem::path(c.dir)) << c.executable;
  }
}

TEST(Localization, LanguageEventLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
    std::vector<LanguageEvent> events;
  };
  // A line counts only if it starts with "# language " including the final blank, so "# language"
  // is skipped while "# language " is an error. The frame ends at the next blank, which makes two
  // blanks in a row an empty number. Frames may repeat but not fall. A string value is decoded
  // once: the escaped surrogate pair becomes four UTF-8 bytes, and the JSON inside stays text.
  const std::vector<Case> cases = {
      {"null and string events",
       "gba-input v1\n0 3ff\n# language 120 null\r\n# language +121 \"{\\\"a\\\":\\\"\\u00e9\\ud83d\\ude00\\\"}\"\n", "",
       {{120, std::nullopt}, {121, "{\"a\":\"\xc3\xa9\xf0\x9f\x98\x80\"}"}}},
      {"equal frames keep their order", "# language 5 \"a\"\n# language 5 \"b\"\n", "", {{5, "a"}, {5, "b"}}},
      {"other lines are skipped", "# languages 1 null\n  # language 1 null\n# language\n# camera 1 1\n", "", {}},
      {"white space around the value", "# language 3  null \n", "", {{3, std::nullopt}}},
      {"prefix only", "# language \n", "Invalid recorded language change", {}},
      {"no blank after the frame", "# language 12\n", "Invalid recorded language change", {}},
      {"negative frame", "# language -7 null\n", "invalid digit found in string", {}},
      {"empty frame", "# language  null\n", "cannot parse integer from empty string", {}},
      {"decreasing frames", "# language 120 null\n# language 120 null\n# language 90 null\n",
       "Invalid language event order", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(parse_language_event_lines(c.text), c.message,
                            [&](const std::vector<LanguageEvent>& events) { EXPECT_EQ(events, c.events); });
  }
}

// The value must be JSON null or one JSON string; its errors are the JSON
// reader's, positioned within the value.
TEST(Localization, LanguageEventValuesMustBeNullOrString) {
  struct Case {
    std::string value;
    std::string message;
  };
  // Columns count from the start of the value: 42 ends at column 2, though the 13 characters
  // before it would put it at column 15 of the line.
  const std::vector<Case> cases = {
      {"42", "invalid type: integer `42`, expected a string at line 1 column 2"},
      {"\"open", "EOF while parsing a string at line 1 column 5"},
      {"null x", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = parse_language_event_lines("# language 1 " + c.value + "\n");
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error().message, c.message) << c.value;
  }
}

TEST(Localization, ReadsTheInputFile) {
  testing::ScratchDir dir;
  // The last line has no newline and still has to yield its event.
  auto r = parse_language_events(dir.write("in", "gba-input v1\n# language 7 null"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (std::vector<LanguageEvent>{{7, std::nullopt}}));
  EXPECT_FALSE(parse_language_events(dir / "missing"));
}

}  // namespace
}  // namespace corvanta
