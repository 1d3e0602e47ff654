// The English export and pack discovery in a languages folder.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/common/json.h"
#include "src/common/sha256.h"
#include "src/menus/localization.h"
#include "src/menus/menu_text.h"
#include "src/platform/process_info.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::game_image;
using testing::read_file;
using testing::ScratchDir;

class LanguageFiles : public ::testing::Test {
 protected:
  // Puts the hash of the synthetic image into the environment before the test body runs; the final
  // 1 replaces a value that is already set. The export accepts only a verified image, so the hash
  // has to be taken from the same bytes the tests pass in.
  void SetUp() override { ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(game_image()).c_str(), 1); }
  ScratchDir dir_;
  std::filesystem::path languages_ = dir_ / "languages";
  std::filesystem::path en_ = languages_ / "en.json";

  // Runs the export and returns the path it wrote, or nullopt when it left the folder as it was.
  // An error also comes back as nullopt, but it is recorded as a test failure first, so a caller
  // comparing with nullopt cannot pass on an error unnoticed.
  std::optional<std::filesystem::path> exported() {
    auto r = export_english_pack(languages_, game_image());
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::nullopt);
  }
};

TEST_F(LanguageFiles, ExportCreatesTheEnglishPack) {
  EXPECT_EQ(exported(), en_);
  const std::string text = read_file(en_);
  // The raw text is compared because a parsed document would not show the key order, the two-space
  // indent or the final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"alphabet\": \"\",\n  \"entries\": {\n    \"text.00100000\": \"Text 0 EN\",\n"));
  EXPECT_TRUE(text.ends_with("  \"name\": \"English (editable)\",\n  \"version\": 2\n}\n"));
  const auto doc = json::parse(text).value();
  EXPECT_EQ(doc.find("entries")->members.size(), kSupportedTextIdCount);
  EXPECT_EQ(doc.find("menu")->members.size(), menu_catalog().size());
  // The ids are 0x28 apart, so 00100050 is text 2 (2 * 0x28 = 0x50). This text contains a line
  // break, which has to survive being written as JSON and parsed again.
  const json::Value* broken_line = doc.find("entries")->find("text.00100050");
  ASSERT_TRUE(broken_line);
  EXPECT_EQ(broken_line->text, "Text 2\nEN");
  // The export compiles as a pack; a second run changes nothing.
  EXPECT_TRUE(load_language_pack({text.begin(), text.end()}, game_image()));
  // With no id missing, the second run reports nullopt instead of the path, and the bytes on disk
  // stay the same.
  EXPECT_EQ(exported(), std::nullopt);
  EXPECT_EQ(read_file(en_), text);
}

TEST_F(LanguageFiles, ExportAddsOnlyMissingIds) {
  ASSERT_TRUE(exported());
  auto doc = json::parse(read_file(en_)).value();
  auto& entries = doc.find("entries")->members;
  // Entry 3 has the id 3 * 0x28 = 0x78. It is the one gap the export has to fill; the edits below
  // must survive, including source_slot, a key the export does not write itself.
  entries.erase(entries.begin() + 3);  // text.00100078 is missing
  doc.find("entries")->set("ui.0001", json::Value::from_string("Eins"));
  doc.set("source_slot", json::Value::from_string("kept"));
  doc.find("menu")->set("back", json::Value::from_string("Zurück"));
  std::filesystem::remove(en_);
  dir_.write("languages/en.json", json::to_pretty_file_text(doc));

  EXPECT_EQ(exported(), en_);
  const auto after = json::parse(read_file(en_)).value();
  EXPECT_EQ(after.find("entries")->find("text.00100078")->text, testing::game_text(3, 0));
  EXPECT_EQ(after.find("entries")->find("ui.0001")->text, "Eins");
  EXPECT_EQ(after.find("menu")->find("back")->text, "Zurück");
  EXPECT_EQ(after.find("source_slot")->text, "kept");
  // One entry was removed and one restored. The total also shows that ui.0001 replaced an exported
  // entry above, since an added one would make the count one too high.
  EXPECT_EQ(after.find("entries")->members.size(), kSupportedTextIdCount);
  EXPECT_FALSE(std::filesystem::exists(languages_ / fmt::format(".en-additions-{}.tmp", platform::process_id())));
}

TEST_F(LanguageFiles, ExportLeavesUnusableFilesAlone) {
  // Each text breaks one condition for being extended: a version written as 2.0, a language code
  // in capitals, entries that are an array, a missing closing brace, and a top level that is no
  // object. All of them give nullopt rather than an error.
  const std::vector<std::string> untouched = {
      R"({"version":2.0,"language":"en","entries":{}})",
      R"({"version":2,"language":"EN","entries":{}})",
      R"({"version":2,"language":"en","entries":[]})",
      R"({"version":2,"language":"en","entries":{})",
      "[]",
  };
  std::filesystem::create_directories(languages_);
  for (const auto& text : untouched) {
    dir_.write("languages/en.json", text);
    EXPECT_EQ(exported(), std::nullopt) << text;
    EXPECT_EQ(read_file(en_), text);
  }
  // A menu that is no object gets no menu texts; the result would not load
  // as a pack, so nothing is written.
  const std::string array_menu = R"({"version":2,"language":"en","name":"E","entries":{},"menu":[]})";
  dir_.write("languages/en.json", array_menu);
  auto refused = export_english_pack(languages_, game_image());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("invalid type: sequence, expected an object with unique keys"));
  EXPECT_EQ(read_file(en_), array_menu);
  // Another export of this process still writing: nothing happens.
  const std::string before = R"({"version":2,"language":"en","name":"E","entries":{}})";
  dir_.write("languages/en.json", before);
  // The file name carries the process id, so this stands for an export already under way. The
  // empty entries in en.json would otherwise be filled, which is why the unchanged text shows that
  // the export stopped.
  dir_.write(fmt::format("languages/.en-additions-{}.tmp", platform::process_id()), "partial");
  EXPECT_EQ(exported(), std::nullopt);
  EXPECT_EQ(read_file(en_), before);
}

TEST_F(LanguageFiles, ExportNeedsTheVerifiedImage) {
  std::vector<std::uint8_t> other = game_image();
  // One changed header byte is enough to give the image another hash. The refusal has to come
  // before anything is written, so en.json must not exist afterwards.
  other[0xAC] = 'X';
  auto r = export_english_pack(languages_, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "English export requires the verified USA ROM");
  EXPECT_FALSE(std::filesystem::exists(en_));
}

TEST_F(LanguageFiles, DiscoveryListsLoadablePacksInOrder) {
  ::testing::internal::CaptureStderr();
  // This call comes before the test creates the folder: having no packs is an ordinary result,
  // without a message.
  EXPECT_TRUE(discover_language_packs(languages_, game_image()).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  const std::string de = R"({"version":2,"language":"de","name":"Deutsch","entries":{}})";
  std::filesystem::create_directories(languages_);
  dir_.write("languages/zz.json", de);
  dir_.write("languages/ab.JSON", de);
  dir_.write("languages/fr.json", R"({"version":2,"language":"fr","name":"Alpha","entries":{}})");
  dir_.write("languages/bad.json", R"({"version":3,"language":"fr","name":"x","entries":{}})");
  dir_.write("languages/ x.json", de);
  dir_.write("languages/a=b.json", de);
  dir_.write("languages/notes.txt", de);
  // A directory with a matching extension is no pack either. It is passed over silently, like the
  // text file and the names with a leading space or an equals sign.
  std::filesystem::create_directory(languages_ / "dir.json");
  ::testing::internal::CaptureStderr();
  const auto packs = discover_language_packs(languages_, game_image());
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> names;
  for (const auto& p : packs) names.push_back(p.file_name + "=" + p.label);
  // The packs are ordered by label, not by file name, so fr.json comes first. The two equal labels
  // follow their file names, ab before zz, and the upper-case extension is accepted.
  EXPECT_EQ(names, (std::vector<std::string>{"fr.json=Alpha (fr)", "ab.JSON=Deutsch (de)", "zz.json=Deutsch (de)"}));
  // Comparing the whole output shows that only bad.json is reported; the other files left out
  // cause no message.
  EXPECT_EQ(err, "Language pack skipped: " + (languages_ / "bad.json").string() + ": Unsupported language pack version\n");
}

}  // namespace
}  // namespace corvanta
