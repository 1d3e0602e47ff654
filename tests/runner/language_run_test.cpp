// Headless runs of the synthetic game cartridge with language packs: the
// start-up pack, recorded language changes and recorded sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "gba-core/src/exec.h"
#include "src/common/sha256.h"
#include "src/menus/text_trace.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"
#include "src/runner/language_steps.h"
#include "src/runner/replay_steps.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using Args = std::vector<std::string>;

using testing::RunOutcome;

RunOutcome run_language(Args args) { return testing::run_captured(std::move(args)); }

const std::string kPackA = R"({"version":2,"language":"de","name":"Deutsch","entries":{"text.00100000":"Hallo Welt"}})";
const std::string kPackB = R"({"version":2,"language":"fr","name":"Fran\u00e7ais","entries":{"text.00100000":"Salut"}})";

class LanguageRunTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::vector<std::uint8_t> image_;  // the cartridge with the printing routine
  std::filesystem::path rom_;
  std::string keys_;  // no keys pressed
  const std::string library_ = std::string(CORVANTA_BINARY_DIR) + "/native/text_print_one_instruction.dll";

  void SetUp() override {
    auto layout = testing::game_cartridge_layout();
    const std::string program = testing::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/text_print.bin");
    layout.program.assign(program.begin(), program.end());
    image_ = testing::build_cartridge(layout);
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(image_).c_str(), 1);
    rom_ = dir_.write("game.gba", std::string(image_.begin(), image_.end()));
    keys_ = dir_.write("keys.gba-input", "gba-input v1\n0 3ff\n").string();
  }
  // Later tests of the same process must not accept this cartridge.
  void TearDown() override { ::unsetenv("CORVANTA_TEST_ROM_SHA256"); }

  // The text the guest copied into VRAM by the end of `frame` of a capture.
  std::string vram_text(const std::filesystem::path& captures, std::uint64_t frame) const {
    const std::string vram = testing::read_file(captures / fmt::format("{:06}.vram", frame));
    std::string text;
    for (std::size_t i = 0; i + 1 < vram.size() && vram[i] != 0; i += 2) text.push_back(vram[i]);
    return text;
  }

  Args headless(const std::string& input, std::string frames, const std::filesystem::path& hashes, Args tail) const {
    Args a{rom_.string(), input, std::move(frames), hashes.string(), "multi", library_};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
};

TEST_F(LanguageRunTest, StartUpPackReachesTheGuest) {
  const auto pack = dir_.write("de.json", kPackA);
  auto o = run_language(headless(keys_, "3", dir_ / "h.csv", {"--language-pack", pack.string(), "--capture-frames",
                                                     (dir_ / "cap").string(), "2"}));
  ASSERT_EQ(o.error, "");
  EXPECT_NE(o.out.find("Language pack: Deutsch (de) | translated=1 | CustomFont=false\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("language_pack_translated=1 extended_glyph_calls=0\n"), std::string::npos) << o.out;
  EXPECT_EQ(vram_text(dir_ / "cap", 2), "Hallo Welt");

  auto plain = run_language(headless(keys_, "3", dir_ / "p.csv", {"--capture-frames", (dir_ / "cap2").string(), "2"}));
  ASSERT_EQ(plain.error, "");
  EXPECT_EQ(vram_text(dir_ / "cap2", 2), "Text 0 EN");
  EXPECT_EQ(plain.out.find("language_pack_translated"), std::string::npos);

  // A broken pack ends the run with its reason, naming the file.
  const auto bad = dir_.write("bad.json", R"({"version":2,"language":"de","name":"x","entries":{"ui.9999":"x"}})");
  EXPECT_EQ(run_language(headless(keys_, "3", "-", {"--language-pack", bad.string()})).error,
            bad.string() + ": Unknown text ID: ui.9999");
}

std::string quoted(const std::string& pack) {
  std::string out = "\"";
  for (char c : pack) out += c == '"' ? std::string("\\\"") : (c == '\\' ? std::string("\\\\") : std::string(1, c));
  return out + "\"";
}

// The end lines of a run come in their fixed order: the language's count
// before the cash and drop-lifetime counters, all before the mode line.
TEST_F(LanguageRunTest, EndLinesComeInTheirOrder) {
  const auto pack = dir_.write("de.json", kPackA);
  auto o = run_language(headless(keys_, "3", "-", {"--language-pack", pack.string(), "--drop-lifetime", "30"}));
  ASSERT_EQ(o.error, "");
  std::vector<std::size_t> at;
  for (const char* line : {"language_pack_translated=", "preserve_cash ", "drop_lifetime ", "mode=multi "}) {
    at.push_back(o.out.find(line));
    ASSERT_NE(at.back(), std::string::npos) << line << "\n" << o.out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << o.out;
}

TEST_F(LanguageRunTest, RecordedChangesSwitchLiveAndBack) {
  // English, then A at frame 2, B at frame 4, English again at frame 6.
  const auto script = dir_.write("lang.gba-input", "gba-input v1\n0 3ff\n# language 2 " + quoted(kPackA) +
                                                       "\n# language 4 " + quoted(kPackB) + "\n# language 6 null\n");
  const auto cap = dir_ / "cap";
  auto o = run_language(headless(script.string(), "9", dir_ / "switch.csv",
                        {"--capture-frames", cap.string(), "1,3,5,7", "--record-session", (dir_ / "s").string()}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(vram_text(cap, 1), "Text 0 EN");
  EXPECT_EQ(vram_text(cap, 3), "Hallo Welt");
  EXPECT_EQ(vram_text(cap, 5), "Salut");
  EXPECT_EQ(vram_text(cap, 7), "Text 0 EN");
  EXPECT_NE(o.out.find("language_pack_translated=0 extended_glyph_calls=0\n"), std::string::npos) << o.out;

  // From frame 7 on the pictures equal those of a run that never changed
  // language; the frames in pack A or B differ from it.
  auto english = run_language(headless(keys_, "9", dir_ / "english.csv", {}));
  ASSERT_EQ(english.error, "");
  const auto switched = testing::read_file(dir_ / "switch.csv"), plain = testing::read_file(dir_ / "english.csv");
  auto row = [](const std::string& csv, int frame) {
    const auto at = csv.find("\n" + std::to_string(frame) + ",");
    return csv.substr(at + 1, csv.find('\n', at + 1) - at - 1);
  };
  EXPECT_EQ(row(switched, 8), row(plain, 8));
  EXPECT_EQ(row(switched, 9), row(plain, 9));
  EXPECT_NE(row(switched, 4), row(plain, 4));
  EXPECT_NE(row(switched, 6), row(plain, 6));

  // The recorded session holds the changes and plays back to the same hashes.
  const std::string input = testing::read_file(dir_ / "s" / "input.gba-input");
  EXPECT_NE(input.find("# language 2 " + quoted(kPackA) + "\n"), std::string::npos) << input;
  EXPECT_NE(input.find("# language 6 null\n"), std::string::npos);
  auto again = run_language(headless((dir_ / "s" / "input.gba-input").string(), "9", dir_ / "again.csv", {}));
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(testing::read_file(dir_ / "again.csv"), switched);
}

TEST_F(LanguageRunTest, RecordedSessionKeepsTheStartUpPack) {
  const auto pack = dir_.write("de.json", kPackA);
  const auto session = dir_ / "s";
  auto o = run_language(headless(keys_, "4", dir_ / "rec.csv", {"--language-pack", pack.string(), "--record-session",
                                                      session.string()}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(testing::read_file(session / "language-pack.json"), kPackA);
  EXPECT_NE(testing::read_file(session / "info.txt").find("language_pack=language-pack.json\n"), std::string::npos);
  auto played = run_language(headless((session / "input.gba-input").string(), "4", dir_ / "play.csv", {}));
  ASSERT_EQ(played.error, "");
  EXPECT_NE(played.out.find("Language pack: Deutsch (de)"), std::string::npos);
  EXPECT_EQ(testing::read_file(dir_ / "play.csv"), testing::read_file(dir_ / "rec.csv"));
}


// A replay recorded with a pack in use carries the compiled pack in its start
// record and the changes made while recording in its frames; played back,
// it shows the same texts and follows the recording's hashes.
TEST_F(LanguageRunTest, ReplaysCarryTheLanguageAndItsChanges) {
  const auto pack = dir_.write("de.json", kPackA);
  const auto script = dir_.write("lang.gba-input", "gba-input v1\n0 3ff\n# language 4 " + quoted(kPackB) +
                                                       "\n# language 6 null\n# language 8 " + quoted(kPackA) + "\n");
  const auto replays = dir_ / "replays";
  constexpr std::uint64_t kStart = 2;
  auto recorded = run_language(headless(script.string(), "10", dir_ / "rec.csv",
                               {"--language-pack", pack.string(), "--replay-record", replays.string(),
                                std::to_string(kStart)}));
  ASSERT_EQ(recorded.error, "");
  auto list = list_replays(replays);
  ASSERT_TRUE(list.has_value() && list->size() == 1);
  const auto replay = list->front().path;
  const std::string initial = testing::read_file(replay / "initial.json");
  EXPECT_NE(initial.find(R"x("label":"Deutsch (de)")x"), std::string::npos);

  const auto cap = dir_ / "cap";
  auto played = run_language({rom_.string(), "-", "1", (dir_ / "play.csv").string(), "multi", library_, "--replay-play",
                     replay.string(), "--capture-frames", cap.string(), "3,5,7,9"});
  ASSERT_EQ(played.error, "");
  EXPECT_EQ(played.err.find("diverged"), std::string::npos) << played.err;
  EXPECT_EQ(vram_text(cap, 3), "Hallo Welt");
  EXPECT_EQ(vram_text(cap, 5), "Salut");
  EXPECT_EQ(vram_text(cap, 7), "Text 0 EN");
  EXPECT_EQ(vram_text(cap, 9), "Hallo Welt");
  // The HASHES rows from the start frame on are the recording's.
  const std::string rec = testing::read_file(dir_ / "rec.csv"), play = testing::read_file(dir_ / "play.csv");
  const auto from = rec.find("\n" + std::to_string(kStart + 1) + ",");
  ASSERT_NE(from, std::string::npos) << rec;
  EXPECT_EQ(play.substr(play.find('\n')), rec.substr(from)) << play;

  // A replay whose start pack no longer loads is refused before it plays.
  auto doc = json::parse(initial).value();
  const std::string broken = R"({"version":2,"language":"de","name":"x","entries":{"ui.9999":"x"}})";
  std::string bytes;
  for (unsigned char c : broken) bytes += fmt::format("{}{}", bytes.empty() ? "[" : ",", c);
  doc.find("language")->set("bytes", json::parse(bytes + "]").value());
  const std::string damaged = json::to_compact_text(doc);
  ASSERT_TRUE(platform::write_file(replay / "initial.json", damaged).has_value());
  auto info = info_from_json(testing::read_file(replay / "info.json")).value();
  info.initial_sha256 = sha256_hex(damaged);
  ASSERT_TRUE(platform::write_file(replay / "info.json", json::to_json(info, json::Layout::Pretty)).has_value());
  auto refused = run_language({rom_.string(), "-", "1", "-", "multi", library_, "--replay-play", replay.string()});
  EXPECT_EQ(refused.error, "Invalid replay language: Unknown text ID: ui.9999");
}

// A recording keeps the bounds a load checks: the change that would cross
// one ends the recording with the record before it, says why on standard
// error, and what was saved plays back; a bound crossed in the first record
// saves nothing, and the run says so and fails.
TEST_F(LanguageRunTest, RecordingsEndBeforeALanguageChangeOverTheBounds) {
  const auto start_pack = dir_.write("de.json", kPackA);
  auto pack = [](std::size_t n) {
    return quoted(fmt::format(R"({{"version":2,"language":"de","name":"P{}","entries":{{"text.00100000":"HALLO {}"}}}})",
                              n, n));
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::string>> changes;  // frame, pack (JSON text)
    std::string reason;
    std::uint64_t saved_records;  // 0: no replay saved
  };
  // Recording starts at frame 2: frame 2 is record 0.
  std::vector<std::pair<std::uint64_t, std::string>> many_changes, many_packs, first_record;
  for (std::size_t i = 0; i <= kReplayFrameLanguageChangeLimit; ++i) many_changes.emplace_back(4, i % 2 ? "null" : pack(0));
  // With the start pack, the 64th new pack is the 65th distinct one.
  for (std::size_t i = 0; i < kReplayLanguagePackLimit; ++i) many_packs.emplace_back(4 + i / 32, pack(i));
  for (std::size_t i = 0; i <= kReplayFrameLanguageChangeLimit; ++i) first_record.emplace_back(2, "null");
  const Case cases[] = {
      {"65 changes in one frame", many_changes, "frame 2 makes more than 64 language changes", 2},
      {"65 distinct packs", many_packs, "more than 64 distinct language packs", 3},
      {"over a bound in the first record", first_record, "frame 0 makes more than 64 language changes", 0},
  };
  for (const Case& c : cases) {
    std::string text = "gba-input v1\n0 3ff\n";
    for (const auto& [frame, json] : c.changes) text += fmt::format("# language {} {}\n", frame, json);
    const auto script = dir_.write(fmt::format("{}.gba-input", c.what), text);
    const auto replays = dir_ / c.what / "replays";
    auto recorded = run_language(headless(script.string(), "8", "-",
                                 {"--language-pack", start_pack.string(), "--replay-record", replays.string(), "2"}));
    // A recording that left no replay ends the headless run with the reason.
    ASSERT_EQ(recorded.error, c.saved_records == 0 ? "No replay saved: " + c.reason : "") << c.what;
    const std::string told = fmt::format("Replay recording ended before frame {}: {}\n", c.saved_records, c.reason);
    EXPECT_NE(recorded.err.find(told), std::string::npos) << c.what << ": " << recorded.err;
    auto list = list_replays(replays);
    ASSERT_TRUE(list.has_value()) << c.what;
    if (c.saved_records == 0) {
      EXPECT_TRUE(list->empty()) << c.what;
      continue;
    }
    ASSERT_EQ(list->size(), 1u) << c.what;
    auto loaded = load_replay(list->front().path, image_);
    ASSERT_TRUE(loaded.has_value()) << c.what << ": " << loaded.error().message;
    EXPECT_EQ(loaded->frames.size(), c.saved_records) << c.what;
    auto played = run_language({rom_.string(), "-", "1", "-", "multi", library_, "--replay-play", list->front().path.string()});
    EXPECT_EQ(played.error, "") << c.what;
    EXPECT_EQ(played.err.find("diverged"), std::string::npos) << c.what << ": " << played.err;
  }
}

TEST_F(LanguageRunTest, TextTraceLogsSlotReadsOncePerFrame) {
  EXPECT_EQ(glyph_trace_path("a/trace.csv"), std::filesystem::path("a/trace.glyphs.csv"));
  EXPECT_EQ(glyph_trace_path("a/trace"), std::filesystem::path("a/trace.glyphs.csv"));
  const auto pack = dir_.write("de.json", kPackA);
  const auto trace = dir_ / "trace.csv";
  auto o = run_language(headless(keys_, "3", "-", {"--language-pack", pack.string(), "--text-trace", trace.string()}));
  ASSERT_EQ(o.error, "");
  const std::string rows = testing::read_file(trace);
  ASSERT_TRUE(rows.starts_with("frame,pc,text_id,slot,pointer\n")) << rows;
  // The guest reads the English slot of the first record once a frame, and
  // gets the pack's pointer.
  std::vector<std::string> lines;
  for (std::size_t at = rows.find('\n') + 1; at < rows.size(); at = rows.find('\n', at) + 1) {
    lines.push_back(rows.substr(at, rows.find('\n', at) - at));
  }
  ASSERT_EQ(lines.size(), 3u) << rows;
  for (std::size_t f = 0; f < lines.size(); ++f) {
    EXPECT_TRUE(lines[f].starts_with(std::to_string(f) + ",080000")) << lines[f];
    EXPECT_NE(lines[f].find(",text.00100000,0,09"), std::string::npos) << lines[f];  // a pointer past 16 MiB
  }
  EXPECT_EQ(testing::read_file(dir_ / "trace.glyphs.csv"), "frame,pc,r0,r1,r2,r4,lr\n");

  // Both files must be new.
  auto again = run_language(headless(keys_, "3", "-", {"--text-trace", trace.string()}));
  EXPECT_EQ(again.error, "Cannot write " + trace.string() + ": File exists (os error 17)");
  auto glyphs_exist = run_language(headless(keys_, "3", "-", {"--text-trace", (dir_ / "trace.glyphs").string()}));
  EXPECT_EQ(glyphs_exist.error,
            "Cannot write " + (dir_ / "trace.glyphs.csv").string() + ": File exists (os error 17)");
}

TEST_F(LanguageRunTest, LivePlayExportsAndListsPacks) {
  const auto languages = dir_ / "languages";
  LanguageRun run_language;
  ::testing::internal::CaptureStderr();
  prepare_play_languages(run_language, languages, image_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Editable English language pack created: " + (languages / "en.json").string() + "\n");
  ASSERT_EQ(run_language.packs.size(), 1u);
  EXPECT_EQ(run_language.packs[0].label, "English (editable) (en)");
  // Nothing to add the second time: no line.
  dir_.write("languages/de.json", kPackA);
  ::testing::internal::CaptureStderr();
  prepare_play_languages(run_language, languages, image_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(run_language.packs.size(), 2u);
  EXPECT_EQ(run_language.packs[0].file_name, "de.json");
  // Another cartridge: the export reports its error and play goes on.
  ::testing::internal::CaptureStderr();
  prepare_play_languages(run_language, dir_ / "other", std::vector<std::uint8_t>(64, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "English language export: English export requires the verified USA ROM\n");
}

// A change chosen in the options menu: the pack file is read from the
// languages folder, switched in, and noted for the replay being recorded.
TEST_F(LanguageRunTest, LiveChangesFromTheOptionsMenu) {
  std::filesystem::create_directories(dir_ / "languages");
  dir_.write("languages/de.json", kPackA);
  dir_.write("languages/bad.json", R"({"version":2,"language":"de","name":"x","entries":{"ui.9999":"x"}})");
  dir_.write("languages/huge.json", std::string(kMaxPackBytes + 2, ' '));
  LanguageRun run_language;
  run_language.verified = image_;
  run_language.languages = dir_ / "languages";
  gba::Machine machine = gba::Machine::create(image_);
  ReplaySteps replays;
  replays.recording.emplace();
  const std::vector<LanguageChoice>& frame = replays.frame_languages;
  struct Refused {
    std::optional<std::string> file;
    bool interpreter;
    std::string error;
  };
  for (const auto& c : {Refused{"de.json", true, "Live language changes require native mode"},
                        Refused{"missing.json", false,
                                "Cannot read " + (run_language.languages / "missing.json").string() +
                                    ": No such file or directory (os error 2)"},
                        Refused{"bad.json", false, (run_language.languages / "bad.json").string() + ": Unknown text ID: ui.9999"},
                        Refused{"huge.json", false,
                                (run_language.languages / "huge.json").string() + ": Language pack exceeds 4 MiB"}}) {
    auto r = apply_live_language_change(run_language, machine, c.file, c.interpreter, 3, nullptr, replays);
    ASSERT_FALSE(r) << *c.file;
    EXPECT_EQ(r.error().message, c.error);
  }
  EXPECT_TRUE(frame.empty());
  EXPECT_FALSE(run_language.installed);

  ASSERT_TRUE(apply_live_language_change(run_language, machine, "de.json", false, 3, nullptr, replays));
  ASSERT_TRUE(run_language.installed);
  EXPECT_EQ(run_language.installed->label, "Deutsch (de)");
  EXPECT_EQ(run_language.applied_file, "de.json");
  ASSERT_TRUE(apply_live_language_change(run_language, machine, std::nullopt, false, 4, nullptr, replays));
  EXPECT_EQ(run_language.applied_file, std::nullopt);
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame[0], LanguageChoice(LanguagePackBytes(kPackA.begin(), kPackA.end())));
  EXPECT_EQ(frame[1], LanguageChoice(LanguageOriginal{}));
}

// Live changes in the window (F2's recording) keep the same bounds: the
// change over one is made, but ends the recording with the record before
// it, saved, and the status line says why.
TEST_F(LanguageRunTest, LiveChangesEndARecordingOverTheBounds) {
  std::filesystem::create_directories(dir_ / "languages");
  dir_.write("languages/de.json", kPackA);
  LanguageRun run_language;
  run_language.verified = image_;
  run_language.languages = dir_ / "languages";
  ReplaySteps replays;
  replays.cartridge = gba::SharedRom::from_bytes(image_);
  replays.replays_dir = dir_ / "replays";
  PlaybackStash live{gba::Machine::create(image_)};  // the live game's state
  gba::Machine& machine = live.machine;
  ASSERT_TRUE(start_recording(replays, {machine, live.output, live.policy, live.settings, live.preserve_cash,
                                        live.drop_start, run_language.installed, live.camera_preview}));
  replays.recording->frames.push_back(Frame{});  // record 0; the changes go into record 1
  auto change = [&](std::size_t i) {
    const auto file = i % 2 ? std::nullopt : std::optional<std::string>("de.json");
    return apply_live_language_change(run_language, machine, file, false, 3, nullptr, replays);
  };
  for (std::size_t i = 0; i < kReplayFrameLanguageChangeLimit; ++i) ASSERT_TRUE(change(i)) << i;
  ASSERT_TRUE(replays.recording);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(change(kReplayFrameLanguageChangeLimit));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(replays.recording);
  EXPECT_TRUE(replays.frame_languages.empty());
  EXPECT_EQ(replays.status, "Recording ended: frame 1 makes more than 64 language changes. Replay saved");
  EXPECT_TRUE(err.starts_with("Replay recording ended before frame 1: frame 1 makes more than 64 language changes\n"))
      << err;
  auto list = list_replays(replays.replays_dir);
  ASSERT_TRUE(list.has_value() && list->size() == 1);
  auto loaded = load_replay(list->front().path, image_);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  EXPECT_EQ(loaded->frames.size(), 1u);
}

TEST_F(LanguageRunTest, SavedLanguageChoiceNeedsAListedPack) {
  LanguageRun run_language;
  run_language.languages = dir_ / "languages";
  run_language.packs = {LanguagePackInfo{"de.json", "Deutsch (de)", {}}};
  const Result<std::filesystem::path> controls = dir_ / "config" / "controls.cfg";
  std::filesystem::create_directories(dir_ / "config");
  struct Case {
    std::string enhanced;
    std::optional<std::filesystem::path> pack;
    std::string err;
  };
  for (const auto& c : {Case{"Language = de.json\n", run_language.languages / "de.json", ""},
                        Case{"Language = fr.json\n",
                             std::nullopt, "Saved language pack unavailable: fr.json; using original game language\n"},
                        Case{"Language = Original\n", std::nullopt, ""}, Case{"Language = ../x\n", std::nullopt, ""}}) {
    dir_.write("config/enhanced.cfg", c.enhanced);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(saved_language_pack(run_language, controls), c.pack) << c.enhanced;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err) << c.enhanced;
  }
  EXPECT_EQ(saved_language_pack(run_language, fail_text("no executable")), std::nullopt);
}

}  // namespace
}  // namespace corvanta
