/*
 * Pins down the text form of the desktop options and what a save leaves on disk when one of its
 * steps fails. The parser is checked by exact error messages and by round trips through the
 * writer, so wording, key order and defaults all count as behaviour. The save tests share a
 * fixture that holds the two target paths, the values to save and helpers that read back the whole
 * folder. The last test wraps the real file operations with counters, so a chosen call fails while
 * the others still reach the disk.
 */
#include "src/desktop/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "src/platform/files.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

TEST(EnhancedOptionsParse, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  // Matching is on exact text: 050 is refused although 50 is a valid size, and a repeated key is
  // refused even when both values agree. With a byte order mark the line no longer starts with
  // '#', so it is not taken as a comment and fails for having no setting.
  const Case cases[] = {
      {"Empty", "", ""},
      {"CommentsOnly", "# Enhanced Options\n  # more\n", ""},
      {"ByteOrderMark", "\xEF\xBB\xBF# Enhanced Options\n", "Expected setting = value"},
      {"LowerCaseKey", "renderer = Enhanced\n", "Invalid setting: renderer = Enhanced"},
      {"LowerCaseValue", "Renderer = enhanced\n", "Invalid setting: Renderer = enhanced"},
      {"Hud60", "HudRadar = 60\n", "HUD size must be 50, 65, 75, 85 or 100"},
      {"HudLeadingZero", "HudStatus = 050\n", "HUD size must be 50, 65, 75, 85 or 100"},
      {"DuplicateValidKey", "Aspect = Wide\nAspect = Wide\n", "Duplicate setting: Aspect"},
      {"LanguageWithoutJson", "Language = french\n", "Invalid setting: Language = french"},
      {"LanguageWithSlash", "Language = a/b.json\n", "Invalid setting: Language = a/b.json"},
      {"LanguageWithColon", "Language = c:b.json\n", "Invalid setting: Language = c:b.json"},
      {"UnknownKey", "Volume = 3\n", "Invalid setting: Volume = 3"},
      {"NoEquals", "Fullscreen\n", "Expected setting = value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parse_enhanced_options(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Text without any setting must give exactly the defaults.
      EXPECT_EQ(*r, EnhancedOptions{});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

TEST(EnhancedOptionsParse, ValuesAndWrittenForm) {
  // Mixes accepted spellings on purpose: a CRLF line end, no spaces around '=', an upper-case
  // .JSON extension and a comment after a value.
  auto r = parse_enhanced_options(
      "Renderer = Original\r\nTextures=Affine\nFullscreen = false\nHudRadar = 50\nHudStatus = 65\n"
      "HudMessages = 85\nAspect = Original\nLanguage = Deutsch.JSON # pack\n");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->renderer, RendererMode::Original);
  EXPECT_EQ(r->textures, TextureMode::Affine);
  EXPECT_FALSE(r->fullscreen);
  EXPECT_EQ(r->hud_radar, HudSize::Half);
  EXPECT_EQ(r->hud_status, HudSize::Small);
  EXPECT_EQ(r->hud_messages, HudSize::Large);
  EXPECT_EQ(r->language, "Deutsch.JSON");
  // Writing normalises the text: LF line ends, one space on each side of '=', a header line, and
  // the trailing "# pack" comment gone.
  EXPECT_EQ(write_enhanced_options(*r),
            "# Enhanced Options\nRenderer = Original\nTextures = Affine\nFullscreen = false\nHudRadar = 50\n"
            "HudStatus = 65\nHudMessages = 85\nAspect = Original\nLanguage = Deutsch.JSON\n");
  // The language default is the bare word Original, which the parser has to accept without a .json
  // ending or the round trip of the defaults below would fail.
  EXPECT_EQ(write_enhanced_options({}),
            "# Enhanced Options\nRenderer = Enhanced\nTextures = Perspective\nFullscreen = true\nHudRadar = 100\n"
            "HudStatus = 100\nHudMessages = 100\nAspect = Wide\nLanguage = Original\n");
  EXPECT_EQ(*parse_enhanced_options(write_enhanced_options(*r)), *r);
  EXPECT_EQ(*parse_enhanced_options(write_enhanced_options({})), EnhancedOptions{});
}

TEST(EnhancedOptionsLoad, MissingFileGivesDefaults) {
  // A missing file counts as success, not as an error.
  auto r = load_enhanced_options("/nonexistent-dir/enhanced.cfg");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, EnhancedOptions{});
}

TEST(PreferencePaths, TempAndBackupNames) {
  EXPECT_EQ(temp_file_path("/d/controls.cfg", 42, 17), "/d/controls.42-17.tmp");
  // The dot in the folder name is no extension, so the suffix is appended to "noext"; above,
  // ".cfg" is replaced by ".42-17.tmp".
  EXPECT_EQ(temp_file_path("/d.x/noext", 1, 2), "/d.x/noext.1-2.tmp");
  EXPECT_EQ(controls_backup_path("/d/controls.cfg"), "/d/controls.cfg.options-backup");
}

TEST(ActionLabels, Table) {
  EXPECT_EQ(action_label("Aim"), "Aim (hold)");
  EXPECT_EQ(action_label("BrakeReverse"), "Brake / reverse");
  EXPECT_EQ(action_label("Fire"), "Fire");
  // Labels are looked up by exact case, and a name without a special label comes back unchanged.
  EXPECT_EQ(action_label("aim"), "aim");
}

// save_preferences with one step made to fail.
class SavePreferences : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    controls_path = (dir / "controls.cfg").string();
    enhanced_path = (dir / "enhanced.cfg").string();
    controls = *parse_controls(default_controls_text());
    controls.mode = ControlsMode::Classic;
    // Differs from the default Enhanced, so a load that fell back to defaults could not pass for a
    // successful save.
    options.renderer = RendererMode::Original;
  }

  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next call. Binary mode keeps line ends as given.
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Maps each file name in the folder to its contents, so a leftover temporary file shows up as an
  // extra entry.
  std::map<std::string, std::string> listing() {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) files[e.path().filename().string()] = read(e.path().string());
    return files;
  }

  // Its own folder per test process: CTest runs these cases in parallel.
  testing::ScratchDir scratch;
  fs::path dir;
  std::string controls_path, enhanced_path;
  Controls controls;
  EnhancedOptions options;
};

TEST_F(SavePreferences, SuccessReplacesBothAndKeepsBackup) {
  write(controls_path, "old controls");
  write(enhanced_path, "old enhanced");
  ASSERT_TRUE(save_preferences(controls_path, enhanced_path, controls, options));
  auto files = listing();
  // Checked before the lookups below, because operator[] on a map inserts an entry for a missing
  // name. Three files means both targets and the backup, with no temporary file left.
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["controls.cfg"], write_controls(controls));
  EXPECT_EQ(files["enhanced.cfg"], write_enhanced_options(options));
  EXPECT_EQ(files["controls.cfg.options-backup"], "old controls");
  EXPECT_EQ(*load_enhanced_options(enhanced_path), options);
}

TEST_F(SavePreferences, NoControlsFileMakesNoBackup) {
  ASSERT_TRUE(save_preferences(controls_path, enhanced_path, controls, options));
  auto files = listing();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_FALSE(files.contains("controls.cfg.options-backup"));
}

TEST_F(SavePreferences, ControlsThatDoNotReadBackWriteNothing) {
  // Gives two on-foot actions the same key. The save has to refuse this before touching the disk,
  // hence the empty folder at the end.
  controls.on_foot[kFootJump] = controls.on_foot[kFootFire];
  auto r = save_preferences(controls_path, enhanced_path, controls, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Controls [OnFoot]: key 'J' is assigned to both 'Fire' and 'Jump'");
  EXPECT_TRUE(listing().empty());
}

TEST_F(SavePreferences, FaultMatrix) {
  struct Case {
    const char* name;
    int fail_step;  // which operation fails
    // Decides the rollback: an earlier enhanced.cfg is restored, while one that is new is removed.
    bool had_enhanced;
    std::map<std::string, std::string> expected;  // resulting folder
    std::string error;
  };
  // Listed in the order the save reaches them. kRestore needs two failures, since a restore
  // happens only after the controls rename has failed.
  enum { kReadOld = 1, kTempControls, kTempEnhanced, kBackup, kRenameEnhanced, kRenameControls, kRestore };
  const std::string new_c = write_controls(controls), new_e = write_enhanced_options(options);
  const std::map<std::string, std::string> untouched = {{"controls.cfg", "old c"}, {"enhanced.cfg", "old e"}};
  // Takes the map by value, so the shared "untouched" map stays as it is. The backup precedes both
  // renames, so it remains in the folder when a rename fails.
  auto with_backup = [](std::map<std::string, std::string> m) {
    m["controls.cfg.options-backup"] = "old c";
    return m;
  };
  const Case cases[] = {
      // The caller's reads and renames name the file at fault.
      {"ReadOld", kReadOld, true, untouched, "Cannot read " + enhanced_path + ": injected"},
      {"TempControls", kTempControls, true, untouched, "injected"},
      {"TempEnhanced", kTempEnhanced, true, untouched, "injected"},
      {"Backup", kBackup, true, untouched, "injected"},
      {"RenameEnhanced", kRenameEnhanced, true, with_backup(untouched), "Cannot write " + enhanced_path + ": injected"},
      {"RenameControlsRestores", kRenameControls, true, with_backup(untouched),
       "Cannot write " + controls_path + ": injected; preferences rollback: restored previous enhanced.cfg"},
      {"RenameControlsRemovesNew", kRenameControls, false, with_backup({{"controls.cfg", "old c"}}),
       "Cannot write " + controls_path + ": injected; preferences rollback: removed new enhanced.cfg"},
      {"RestoreFails", kRestore, true, with_backup({{"controls.cfg", "old c"}, {"enhanced.cfg", new_e}}),
       "Cannot write " + controls_path + ": injected; preferences rollback: cannot restore enhanced.cfg: injected"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    write(controls_path, "old c");
    if (tc.had_enhanced) write(enhanced_path, "old e");

    PreferenceFiles files = system_preference_files();
    auto injected = [] { return fail("injected"); };
    int temps = 0, renames = 0;
    // A second, unmodified set for the wrappers to forward to; forwarding to "files" would make
    // them call themselves.
    auto system = system_preference_files();
    files.read = [&](const std::string& p) -> Result<std::vector<std::uint8_t>> {
      if (tc.fail_step == kReadOld) return injected();
      return system.read(p);
    };
    // Call 1 writes the temporary controls, call 2 the temporary enhanced options, and call 3 the
    // old enhanced text during rollback. As the expected folders hold no temporary file, the
    // partial one must be cleaned up by the save.
    files.create_new_synced = [&](const std::string& p, std::string_view b) -> Result<void> {
      ++temps;
      if ((tc.fail_step == kTempControls && temps == 1) || (tc.fail_step == kTempEnhanced && temps == 2) ||
          (tc.fail_step == kRestore && temps == 3)) {
        system.create_new_synced(p, "partial");  // a failure after creation leaves a partial file
        return injected();
      }
      return system.create_new_synced(p, b);
    };
    files.copy = [&](const std::string& a, const std::string& b) -> Result<void> {
      if (tc.fail_step == kBackup) return injected();
      return system.copy(a, b);
    };
    // Rename 1 puts enhanced.cfg in place and rename 2 controls.cfg. For kRestore, rename 2 fails
    // here and then create 3 fails above, so enhanced.cfg keeps the new text beside the old
    // controls.
    files.rename = [&](const std::string& a, const std::string& b) -> Result<void> {
      ++renames;
      if ((tc.fail_step == kRenameEnhanced && renames == 1) ||
          ((tc.fail_step == kRenameControls || tc.fail_step == kRestore) && renames == 2))
        return injected();
      return system.rename(a, b);
    };
    auto r = save_preferences(controls_path, enhanced_path, controls, options, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
    // Compares names and contents together, so stray files and half-written ones both fail the
    // case.
    EXPECT_EQ(listing(), tc.expected);
  }
}

}  // namespace
}  // namespace corvanta
