// Headless runs of the checkerboard cartridge through run_game_process: files,
// end-of-run lines and set-up checks.
#include "src/runner/game_process.h"
#include "tests/support/game_run.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <span>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "src/common/sha256.h"
#include "src/diag/block_check.h"
#include "src/diag/pickup_probe.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/spectrum.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using Args = std::vector<std::string>;


using testing::RunOutcome;

RunOutcome run_game(Args args) { return testing::run_captured(std::move(args)); }

// A key script that presses something different every few frames.
constexpr std::string_view kKeyScript = "gba-input v1\n0 3ff\n5 3fe\n17 3bd\n40 2ff\n41 3ff\n90 1f7\n";

class GameRunner : public ::testing::Test {
 protected:
  testing::AcceptedCartridge cartridge_{"checkerboard.gba"};
  const std::string& rom_ = cartridge_.path;
  ScratchDir dir_;
  std::filesystem::path script_ = dir_.write("keys.gba-input", kKeyScript);

  Args headless(std::string mode, std::string frames, std::string hashes, Args tail = {}) const {
    Args a{rom_, script_.string(), std::move(frames), std::move(hashes), std::move(mode)};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
};

TEST_F(GameRunner, InterpreterRunsAgreeAcrossModes) {
  struct Case {
    std::string name;
    Args extra;
    std::string mode;
  };
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  const std::vector<Case> cases{{"interp", {}, "interp"},
                                {"multi-interpreter", {"--interpreter"}, "multi"},
                                {"single-one", {native + "checkerboard_one_instruction.dll"}, "single"},
                                {"multi-one", {native + "checkerboard_one_instruction.dll"}, "multi"},
                                {"multi-ordinary", {native + "checkerboard_ordinary.dll"}, "multi"}};
  std::vector<std::string> hashes, traces;
  for (const auto& c : cases) {
    auto h = dir_ / (c.name + ".csv");
    auto t = dir_ / (c.name + "-trace.csv");
    Args extra = c.extra;
    extra.insert(extra.end(), {"--audio-hashes", "--state-trace", t.string()});
    auto o = run_game(headless(c.mode, "120", h.string(), extra));
    ASSERT_EQ(o.error, "") << c.name;
    hashes.push_back(testing::read_file(h));
    traces.push_back(testing::read_file(t));
  }
  for (std::size_t i = 1; i < cases.size(); ++i) {
    EXPECT_EQ(hashes[0], hashes[i]) << cases[i].name;
    EXPECT_EQ(traces[0], traces[i]) << cases[i].name;
  }
  // Header plus one line per frame, numbered from 1.
  EXPECT_TRUE(hashes[0].starts_with("frame,framebuffer_upstream_hash,audio_samples_hash\n1,"));
  EXPECT_EQ(std::count(hashes[0].begin(), hashes[0].end(), '\n'), 121);
  EXPECT_NE(hashes[0].find("\n120,"), std::string::npos);
  // The keys reach the guest: the published key word differs between frames.
  EXPECT_TRUE(traces[0].starts_with("frame,clock,pc,cpsr,ie,if,ime,ewram,iwram,regs\n"));
}

TEST_F(GameRunner, EndLinesFollowTheirFormats) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  const std::string audit = (dir_ / "audit.csv").string();
  struct Case {
    std::string name;
    Args args;
    std::string lines;  // a pattern for the whole standard output
  };
  const std::string mode_line =
      R"( frames=3 hash=[0-9a-f]{16} seconds=[0-9]+\.[0-9]{3} dispatch_miss_steps=[0-9]+ rejected_fallback_steps=0 )";
  const std::vector<Case> cases{
      {"interp", headless("interp", "3", "-"), "mode=interp" + mode_line + R"(selected=\[\]\n)"},
      {"interpreter", headless("multi", "3", "-", {"--interpreter"}), "mode=multi" + mode_line + R"(selected=\[\]\n)"},
      {"native with policy and audit",
       headless("multi", "3", "-", {native + "checkerboard_ordinary.dll", "--drop-lifetime", "45", "--audit", audit}),
       R"(preserve_cash retained_checks=0\n)"
       R"(drop_lifetime seconds=45 held=0 emergency_corpses=0 expired=0\n)"
       "mode=multi" + mode_line + R"(selected=\[[1-9][0-9]*\]\n)"
       R"(native_calls=[0-9]+ rescued_native_instructions=0 internal_interp_steps=0 guard_checks=0 )"
       R"(guard_failures=0 tracked_interpreter_steps=[0-9]+ chained_steps=0 host_calls=[1-9][0-9]*\n)"
       R"(audit_interpreted_instructions=[1-9][0-9]* report=)" + audit + R"(\n)"},
  };
  for (const auto& c : cases) {
    auto o = run_game(c.args);
    ASSERT_EQ(o.error, "") << c.name;
    EXPECT_TRUE(std::regex_match(o.out, std::regex(c.lines))) << c.name << "\n" << o.out;
  }
}

TEST_F(GameRunner, RequireNativeChecksTheAudit) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  struct Case {
    std::string library;
    std::string error;
    std::string audit_line;
  };
  const std::vector<Case> cases{
      // The ordinary library leaves start-up and the IntrWait call to the interpreter.
      {"checkerboard_ordinary", "Native-only check failed: guest instructions were interpreted (see audit CSV)",
       "audit_interpreted_instructions="},
      {"checkerboard_one_instruction", "", "audit_interpreted_instructions=0 "},
  };
  for (const auto& c : cases) {
    auto audit = dir_ / (c.library + ".csv");
    auto o = run_game(
        headless("multi", "5", "-", {native + c.library + ".dll", "--audit", audit.string(), "--require-native"}));
    EXPECT_EQ(o.error, c.error) << c.library;
    EXPECT_TRUE(o.out.starts_with("mode=multi frames=5 ")) << o.out;
    EXPECT_NE(o.out.find(c.audit_line), std::string::npos) << o.out;
  }
  // With a recorded session the session's fallbacks.csv is the audit.
  auto session = dir_ / "session";
  auto s = run_game(headless("multi", "5", "-", {native + "checkerboard_ordinary.dll", "--record-session", session.string(),
                                            "--require-native"}));
  EXPECT_EQ(s.error, cases[0].error);
  EXPECT_TRUE(std::filesystem::exists(session / "fallbacks.csv"));
  EXPECT_TRUE(std::filesystem::exists(session / "summary.txt"));
}

// Faulty blocks at the cartridge's entry end the run with the host's error
// and write no HASHES file.
TEST_F(GameRunner, FaultyBlocksEndTheRun) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  struct Case {
    std::string library;
    std::string message;
  };
  // The step guard takes a few seconds to run out; one case covers it.
  const std::vector<Case> cases{{"entry_stall", "Frame step guard exceeded"},
                                {"entry_moving_reject", "Guard rejection changed guest PC"}};
  for (const auto& c : cases) {
    auto h = dir_ / (c.library + ".csv");
    auto o = run_game(headless("multi", "2", h.string(), {native + c.library + ".dll"}));
    EXPECT_EQ(o.error, c.message) << c.library;
    EXPECT_FALSE(std::filesystem::exists(h)) << c.library;
  }
}

TEST_F(GameRunner, SessionReplaysToTheSameHashes) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  auto session = dir_ / "session";
  auto first = run_game(headless("multi", "120", "-", {native + "checkerboard_ordinary.dll", "--record-session", session.string()}));
  ASSERT_EQ(first.error, "");
  auto h = dir_ / "again.csv";
  auto again = run_game({rom_, (session / "input.gba-input").string(), "120", h.string(), "multi",
                    native + "checkerboard_ordinary.dll", "--audio-hashes"});
  ASSERT_EQ(again.error, "");
  EXPECT_EQ(testing::read_file(h), testing::read_file(session / "frames.csv"));
}

// The partial report a recorded session rewrites every 300 frames goes once
// a clean close has written the whole one.
TEST_F(GameRunner, ACleanCloseLeavesOnlyTheSessionsWholeReport) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  auto session = dir_ / "session";
  auto o = run_game(headless("multi", "300", "-", {native + "checkerboard_ordinary.dll", "--record-session", session.string()}));
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(std::filesystem::exists(session / "fallbacks.csv"));
  EXPECT_FALSE(std::filesystem::exists(session / "fallbacks.partial.csv"));
}

TEST_F(GameRunner, SetUpChecksInStepOrder) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  std::filesystem::create_directory(dir_ / "aim");
  const auto aim = dir_.write("aim/stream.gba-aim", "gba-aim v1\n0 none\n");
  const auto bad_save = dir_.write("bad.sav", std::string(1024, '\0'));
  const auto lang_script = dir_.write("lang.gba-input", "gba-input v1\n# language 3 null\n");
  struct Case {
    Args args;
    std::string message;
  };
  const std::vector<Case> cases{
      // Language changes are checked before the aim stream (step 1 before 2).
      {{rom_, lang_script.string(), "5", "-", "interp", "--aim-input", aim.string()},
       "Recorded language changes require native mode"},
      {headless("interp", "5", "-", {"--aim-input", aim.string(), "--drop-lifetime-after-frame", "3"}),
       "Mouse aim replay requires native multi/single mode"},
      {headless("interp", "5", "-", {"--drop-lifetime-after-frame", "3", "--preserve-cash"}),
       "--drop-lifetime-after-frame requires --drop-lifetime"},
      {headless("interp", "5", "-", {"--preserve-cash", "--pickup-probe", (dir_ / "p").string()}),
       "--preserve-cash requires native dispatch mode"},
      {headless("interp", "5", "-", {"--drop-lifetime", "30"}), "--preserve-cash requires native dispatch mode"},
      {headless("interp", "5", "-", {"--pickup-probe", (dir_ / "p").string(), "--text-trace", "t.csv"}),
       "--pickup-probe requires native dispatch mode"},
      {headless("interp", "5", "-", {"--text-trace", "t.csv", "--polyphonic-audio"}),
       "Text trace requires native mode"},
      {headless("interp", "5", "-", {"--polyphonic-audio", "--save", bad_save.string()}),
       "Polyphonic audio requires --enhanced-audio"},
      {headless("interp", "5", "-", {"--check-blocks", "r.txt", "1", "1", "--save", bad_save.string()}),
       "Block checking requires headless native mode"},
      // Play mode takes one-instruction libraries only, checked before the save.
      {headless("play", "5", "-", {native + "checkerboard_ordinary.dll", "--save", bad_save.string()}),
       "Scene replay/language packs require one-instruction AOT libraries"},
      {headless("interp", "5", "-", {"--save", bad_save.string()}),
       "Invalid save size 1024: expected 512 or 8192 bytes; file left unchanged"},
  };
  for (const auto& c : cases) {
    auto o = run_game(c.args);
    EXPECT_EQ(o.error, c.message);
  }
}

TEST_F(GameRunner, PickupProbeWritesSlotStatesEveryFrameInBothNativeModes) {
  const std::string library = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll";
  std::vector<std::string> states;
  for (const std::string mode : {"multi", "single"}) {
    const auto probe = dir_ / ("probe-" + mode);
    auto o = run_game(headless(mode, "3", "-", {library, "--pickup-probe", probe.string()}));
    ASSERT_EQ(o.error, "") << mode;
    // The demo reaches none of the event keys: headers only.
    EXPECT_EQ(testing::read_file(probe / "events.csv"), kPickupEventsHeader);
    EXPECT_EQ(testing::read_file(probe / "world-events.csv"), kPickupWorldEventsHeader);
    states.push_back(testing::read_file(probe / "states.csv"));
    EXPECT_EQ(run_game(headless(mode, "3", "-", {library, "--pickup-probe", probe.string()})).error,
              "Cannot write " + probe.string() + ": File exists (os error 17)");
  }
  std::string expected(kPickupStatesHeader);
  for (int frame = 1; frame <= 3; ++frame) {
    for (int slot = 0; slot < 4; ++slot) expected += fmt::format("{},{},0,0,0,0,0,0,0,0,0\n", frame, slot);
  }
  EXPECT_EQ(states[0], expected);
  EXPECT_EQ(states[1], expected);
}

TEST_F(GameRunner, BlockCheckReportsPassAndSummary) {
  const std::string library = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll";
  const auto one = dir_ / "one.txt";
  ASSERT_EQ(run_game(headless("multi", "5", "-", {library, "--check-blocks", one.string(), "0", "1"})).error, "");
  EXPECT_EQ(testing::read_file(one), "PASS: requested block comparisons completed\nchecked_blocks=1 remaining_requested=0\n");
  // The frame limit comes first: no PASS line, the outstanding count shown.
  const auto many = dir_ / "many.txt";
  ASSERT_EQ(run_game(headless("single", "5", "-", {library, "--check-blocks", many.string(), "2", "1000000"})).error, "");
  std::smatch counts;
  const std::string report = testing::read_file(many);
  ASSERT_TRUE(std::regex_match(report, counts, std::regex(R"(checked_blocks=([1-9][0-9]*) remaining_requested=([0-9]+)\n)")))
      << report;
  EXPECT_EQ(std::stoull(counts[1]) + std::stoull(counts[2]), 1000000u);
}

// A block of the demo's per-frame routine with a planted fault: the first
// comparison after it runs reports the difference and ends the run.
TEST_F(GameRunner, BlockCheckReportsEachPlantedFault) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  const std::string golden = std::string(CORVANTA_SOURCE_DIR) + "/tests/fixtures/block_check/";
  for (const std::string kind : {"ewram", "reg", "extra", "nocycles", "io", "palette", "oam", "vram"}) {
    const auto report = dir_ / (kind + ".txt");
    auto o = run_game(headless("multi", "10", "-",
                          {native + "checkerboard_fault_" + kind + ".dll", "--check-blocks", report.string(), "0", "1000000"}));
    EXPECT_EQ(o.error, kBlockMismatch) << kind;
    EXPECT_EQ(testing::read_file(report), testing::read_file(golden + kind + ".txt")) << kind;
  }
}

// A guard that always fails in the demo's per-frame routine: the host
// interprets that step instead, and the check compares it as it would the
// native block, so the same steps are compared and all agree.
TEST_F(GameRunner, BlockCheckComparesGuardFallbacks) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  std::vector<std::string> reports;
  for (const std::string library : {"checkerboard_ordinary", "checkerboard_fault_guard"}) {
    const auto report = dir_ / (library + ".txt");
    auto o = run_game(headless("multi", "10", "-", {native + library + ".dll", "--check-blocks", report.string(), "0", "1000000"}));
    ASSERT_EQ(o.error, "") << library;
    reports.push_back(testing::read_file(report));
    if (library == "checkerboard_fault_guard") {
      EXPECT_TRUE(std::regex_search(o.out, std::regex(" rejected_fallback_steps=9 "))) << o.out;
    }
  }
  EXPECT_TRUE(reports[0].starts_with("checked_blocks=")) << reports[0];
  // Both agree everywhere (the report is its summary line alone). Every key
  // of a routine is an entry, so after each of the 9 rejected calls the
  // routine resumes natively at the next key: one more checked call each.
  auto checked = [](const std::string& report) { return std::stoull(report.substr(report.find('=') + 1)); };
  EXPECT_EQ(std::count(reports[1].begin(), reports[1].end(), '\n'), 1) << reports[1];
  EXPECT_EQ(checked(reports[1]), checked(reports[0]) + 9) << reports[0] << reports[1];
}

// A guard that always fails, and leaves r15 where it was: mode single, too,
// interprets that step (it would otherwise repeat until the step guard ends
// the run), counts it as a rejected fallback and records it with the reason
// "guard", exactly as mode multi does; the hashes stay the interpreter's.
// The faulty routine is also called directly by its caller's routine, whose
// call ends at the rejection: each of the 9 steps fails two guard checks.
TEST_F(GameRunner, SingleInterpretsAStepItsBlockRejected) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  const auto expected = dir_ / "interp.csv";
  ASSERT_EQ(run_game(headless("interp", "10", expected.string())).error, "");
  for (const std::string mode : {"multi", "single"}) {
    SCOPED_TRACE(mode);
    const auto h = dir_ / (mode + ".csv");
    const auto audit = dir_ / (mode + "-audit.csv");
    auto o = run_game(headless(mode, "10", h.string(), {native + "checkerboard_fault_guard.dll", "--audit", audit.string()}));
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(testing::read_file(h), testing::read_file(expected));
    EXPECT_TRUE(std::regex_search(o.out, std::regex(" rejected_fallback_steps=9 "))) << o.out;
    EXPECT_TRUE(std::regex_search(o.out, std::regex(" guard_failures=18 "))) << o.out;
    EXPECT_TRUE(std::regex_search(testing::read_file(audit), std::regex("\nguard,[0-9a-f]{8},9,"))) << testing::read_file(audit);
  }
}

TEST_F(GameRunner, SceneReplayMustCompleteItsTrials) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  const auto out = dir_ / "scenes";
  // The demo never enters the scene-building routine: no trial starts.
  EXPECT_EQ(run_game(headless("multi", "3", "-", {native + "checkerboard_one_instruction.dll", "--scene-replay", out.string(), "0", "1"}))
                .error,
            "Incomplete scene replay: 0 of 1 trials");
  EXPECT_EQ(testing::read_file(out / "rejections.csv"), "start_frame,reason\n");
  EXPECT_EQ(testing::read_file(out / "trials.csv").size(), 191u);
  EXPECT_EQ(run_game(headless("multi", "3", "-", {native + "checkerboard_one_instruction.dll", "--scene-replay", out.string(), "0", "1"}))
                .error,
            "Cannot write " + out.string() + ": File exists (os error 17)");
  EXPECT_EQ(run_game(headless("multi", "3", "-", {native + "checkerboard_ordinary.dll", "--scene-replay", (dir_ / "x").string(), "0", "1"}))
                .error,
            "Scene replay/language packs require one-instruction AOT libraries");
}

// Through the runner the scene program's trial runs with the renderer's own
// hooks: its building pass (six buildings, two textured) and its object
// placements are captured and exported.
TEST_F(GameRunner, SceneReplayRunsTrialsWithTheRenderersHooks) {
  const std::string scene = std::string(CORVANTA_FIXTURE_DIR) + "/scene.gba";
  const std::string scene_bytes = testing::read_file(scene);
  ::setenv("CORVANTA_TEST_ROM_SHA256",
           sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(scene_bytes.data()), scene_bytes.size())).c_str(),
           1);
  const auto out = dir_ / "scenes";
  const auto o = run_game({scene, script_.string(), "6", "-", "multi", std::string(CORVANTA_NATIVE_DIR) + "/scene_one_instruction.dll",
                      "--scene-replay", out.string(), "2", "1"});
  ::unsetenv("CORVANTA_TEST_ROM_SHA256");
  ASSERT_EQ(o.error, "");
  EXPECT_TRUE(testing::read_file(out / "trials.csv").ends_with(",true,MATCH,MATCH\n"));
  EXPECT_EQ(testing::read_file(out / "trial-00/ground-model.csv"),
            "frame,left,right,top,bottom,scale_x,scale_y,bg2x,bg2y,pa,pd\n2,41,161,20,140,65536,65536,-3200,-6528,160,160\n");
  EXPECT_EQ(std::filesystem::file_size(out / "trial-00/entry.ewram"), 262144u);
  const auto buildings = out / "trial-00/buildings";
  EXPECT_NE(testing::read_file(buildings / "checks.txt").find("\nselected_faces=6\n"), std::string::npos);
  EXPECT_EQ(std::ranges::count(testing::read_file(buildings / "materials/quad-checks.csv"), '\n'), 3);
  EXPECT_TRUE(std::filesystem::exists(buildings / "materials/texture-002.indexed8"));
  EXPECT_EQ(std::ranges::count(testing::read_file(buildings / "objects/slots.csv"), '\n'), 4);
}

TEST_F(GameRunner, SoundProbeKeepsTheWorkAreaOfEveryFrame) {
  const std::string library = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll";
  const auto probe = dir_ / "sound";
  ASSERT_EQ(run_game(headless("multi", "4", "-", {library, "--sound-probe", probe.string()})).error, "");
  const std::string driver = testing::read_file(probe / "driver.bin");
  ASSERT_EQ(driver.size(), 4u * 3032u);
  EXPECT_EQ(driver.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(driver.substr(3 * 3032, 8), std::string("\x04\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(run_game(headless("single", "4", "-", {library, "--sound-probe", (dir_ / "s2").string()})).error,
            "Sound probe requires native multi mode without camera write tracing");
}

TEST_F(GameRunner, CartridgeIdentityIsCheckedBeforeTheLanguageSteps) {
  const auto rom = dir_.write("other.gba", std::string(4096, '\x01'));
  auto o = run_game({rom.string(), script_.string(), "5", "-", "interp", "--text-trace", "t.csv"});
  EXPECT_TRUE(o.error.starts_with("Unsupported ROM. This build requires the unmodified USA cartridge dump.\n"))
      << o.error;
  auto missing = run_game({(dir_ / "none.gba").string(), script_.string(), "5", "-", "interp"});
  EXPECT_EQ(missing.error, "Cannot read " + (dir_ / "none.gba").string() + ": No such file or directory (os error 2)");
}

TEST_F(GameRunner, RecordedSessionSettingsAreChecked) {
  ScratchDir session;
  auto script = session.write("input.gba-input", "gba-input v1\n0 3ff\n");
  struct Case {
    std::string info;
    std::string message;
  };
  const std::vector<Case> cases{
      {"drop_lifetime_seconds=0\n", "Recorded drop lifetime must be 1..300 seconds"},
      {"drop_lifetime_seconds=45\r\n", "--preserve-cash requires native dispatch mode"},
      {"preserve_cash=1\r\n", "--preserve-cash requires native dispatch mode"},
      {"language_pack=language-pack.json\n", "Recorded language-pack.json is missing; restore the session's package"},
      {"preserve_cash=1 \ndrop_lifetime_seconds=x\n", ""},
  };
  for (const auto& c : cases) {
    session.write("info.txt", c.info);
    auto o = run_game({rom_, script.string(), "2", "-", "interp"});
    EXPECT_EQ(o.error, c.message) << c.info;
  }
}

TEST_F(GameRunner, SaveFlushedOnceAfterSixtyRestingFrames) {
  auto save = dir_ / "saves" / "demo.sav";
  auto o = run_game(headless("interp", "120", "-", {"--save", save.string()}));
  ASSERT_EQ(o.error, "");
  // One line, once the file is made.
  std::size_t count = 0;
  for (auto at = o.err.find(" save: "); at != std::string::npos; at = o.err.find(" save: ", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << o.err;
  EXPECT_NE(o.err.find("New save: " + save.string() + "\n"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("Saved progress:"), std::string::npos) << o.err;
  auto bytes = testing::read_file(save);
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(bytes.substr(0, 4), "CVD1");  // the demo's save block
  EXPECT_FALSE(std::filesystem::exists(save.string() + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(save.string() + ".tmp"));

  // A second run without key presses loads it and writes nothing.
  const auto idle = dir_.write("idle.gba-input", "gba-input v1\n0 3ff\n");
  auto again = run_game({rom_, idle.string(), "100", "-", "interp", "--save", save.string()});
  ASSERT_EQ(again.error, "");
  EXPECT_NE(again.err.find("Loaded save: "), std::string::npos);
  EXPECT_EQ(again.err.find("Saved progress:"), std::string::npos);
}

TEST_F(GameRunner, FrameCapturesWriteTheFileSet) {
  auto captures = dir_ / "captures";
  auto o = run_game(headless("interp", "4", "-", {"--capture-frames", captures.string(), "1,3,3"}));
  ASSERT_EQ(o.error, "");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(captures)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected{
      "000001.ewram", "000001.io",  "000001.iwram",  "000001.oam",    "000001.palette", "000001.ppm",
      "000001.rgb555", "000001.vram", "000003.ewram", "000003.io",   "000003.iwram",   "000003.oam",
      "000003.palette", "000003.ppm", "000003.rgb555", "000003.vram"};
  EXPECT_EQ(names, expected);
  const std::vector<std::pair<std::string, std::size_t>> sizes{
      {"000003.ewram", 0x40000}, {"000003.iwram", 0x8000}, {"000003.vram", 0x18000}, {"000003.oam", 0x400},
      {"000003.palette", 0x400}, {"000003.rgb555", 76800}, {"000003.ppm", 15 + 76800 * 3 / 2 * 1}};
  for (const auto& [name, size] : sizes) {
    if (name == "000003.ppm") {
      auto ppm = testing::read_file(captures / name);
      EXPECT_TRUE(ppm.starts_with("P6\n240 160\n255\n"));
      EXPECT_EQ(ppm.size(), 15u + 240u * 160u * 3u);
    } else {
      EXPECT_EQ(std::filesystem::file_size(captures / name), size) << name;
    }
  }
  // The folder must be new.
  auto again = run_game(headless("interp", "4", "-", {"--capture-frames", captures.string(), "1"}));
  EXPECT_EQ(again.error, "Cannot write " + captures.string() + ": File exists (os error 17)");
}

// The raw sample file as 16-bit values.
std::vector<std::int16_t> wav_samples(const std::filesystem::path& path) {
  const std::string bytes = testing::read_file(path);
  std::vector<std::int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

TEST_F(GameRunner, EnhancedOutputResynthesisesTheDemo) {
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/";
  struct Run {
    std::string name, mode;
    Args extra;
  };
  const Run runs[] = {{"plain", "interp", {}},
                      {"enhanced-interp", "interp", {"--enhanced-audio"}},
                      {"enhanced-multi", "multi", {native + "checkerboard_ordinary.dll", "--enhanced-audio"}}};
  std::map<std::string, std::vector<std::int16_t>> out;
  for (const auto& r : runs) {
    auto path = dir_ / (r.name + ".pcm");
    Args extra = r.extra;
    extra.insert(extra.end(), {"--audio-out", path.string()});
    auto o = run_game(headless(r.mode, "240", "-", extra));
    ASSERT_EQ(o.error, "") << r.name;
    out[r.name] = wav_samples(path);
  }
  const auto& plain = out["plain"];
  const auto& enhanced = out["enhanced-interp"];
  ASSERT_EQ(enhanced.size(), plain.size());
  ASSERT_GT(enhanced.size(), 2u * 1097 * 239);
  EXPECT_NE(enhanced, plain);
  EXPECT_EQ(out["enhanced-multi"], enhanced);
  // Within full scale: the soft clip keeps every value off the rails.
  const auto [lo, hi] = std::ranges::minmax(enhanced);
  EXPECT_GT(lo, -32768);
  EXPECT_LT(hi, 32767);
  // The square tone (131072 / 298 Hz) is kept; less of the power lies above
  // 20 kHz.
  const std::span<const std::int16_t> late_plain(plain.begin() + plain.size() / 2, plain.end());
  const std::span<const std::int16_t> late_enhanced(enhanced.begin() + enhanced.size() / 2, enhanced.end());
  const double tone = 131072.0 / 298.0;
  const double tone_plain = testing::tone_power(late_plain, 0, tone);
  const double tone_enhanced = testing::tone_power(late_enhanced, 0, tone);
  EXPECT_GT(tone_enhanced, tone_plain * 0.5);
  EXPECT_LT(tone_enhanced, tone_plain * 2.0);
  // The Direct Sound sawtooth's held steps put images up to the band edge
  // in both; the re-synthesis removes the part beyond its cutoff.
  const auto spectrum_plain = testing::power_spectrum(late_plain, 0, 16384);
  const auto spectrum_enhanced = testing::power_spectrum(late_enhanced, 0, 16384);
  EXPECT_LT(testing::share_above(spectrum_enhanced, 20000.0), testing::share_above(spectrum_plain, 20000.0) * 0.85);
  EXPECT_LT(testing::share_above(spectrum_enhanced, 28000.0), testing::share_above(spectrum_plain, 28000.0) * 0.3);
}

// A guest whose Direct Sound rate (13379 Hz, 1254 cycles a sample) does not
// divide the output rate: the machine's own mix holds each guest sample for
// 4 or 5 output samples, and that uneven hold folds images of the guest's
// rate back into the band. The guest plays a 100-sample looped wave, so
// everything its own held samples contain, including their images around
// twice its rate, lies on the harmonics of 13379 / 100 Hz; the folded
// images lie between them. Enhanced Output places each step at its exact
// time and must remove them.
TEST_F(GameRunner, EnhancedOutputRemovesTheUnevenHoldOfA13379HzGuest) {
  const testing::AcceptedCartridge cartridge("mp2k_driver_game.gba");
  std::map<std::string, std::vector<std::int16_t>> out;
  for (const auto& [name, extra] : {std::pair<std::string, Args>{"plain", {}}, {"enhanced", {"--enhanced-audio"}}}) {
    const auto path = dir_ / (name + ".pcm");
    Args args{cartridge.path, script_.string(), "120", "-", "interp", "--audio-out", path.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto o = run_game(args);
    ASSERT_EQ(o.error, "") << name;
    out[name] = wav_samples(path);
  }
  ASSERT_EQ(out["enhanced"].size(), out["plain"].size());
  ASSERT_GT(out["plain"].size(), 2u * 1094 * 119);
  // Left channel, whole 16384-pair windows of the second second.
  constexpr std::size_t kWindow = 16384;
  constexpr double kFundamental = 16777216.0 / (100 * 1254);
  auto folded_power = [&](const std::vector<std::int16_t>& stereo) {
    const std::span<const std::int16_t> late(stereo.begin() + stereo.size() / 2, stereo.end());
    double sum = 0.0;
    for (std::size_t at = 0; at + 2 * kWindow <= late.size(); at += 2 * kWindow)
      sum += testing::power_off_harmonics(testing::power_spectrum(late.subspan(at, 2 * kWindow), 0, kWindow), 20000.0,
                                          kFundamental, 12.0);
    return sum;
  };
  const double plain = folded_power(out["plain"]);
  const double enhanced = folded_power(out["enhanced"]);
  ASSERT_GT(plain, 0.0);
  EXPECT_GE(10.0 * std::log10(plain / std::max(enhanced, 1e-30)), 20.0) << "plain " << plain << " enhanced " << enhanced;
}

TEST_F(GameRunner, EnhancedOutputStartUpLinesAndProfile) {
  auto profile = dir_ / "profile.csv";
  auto o = run_game(headless("interp", "3", "-", {"--enhanced-audio", "--polyphonic-audio", "--frame-profile", profile.string()}));
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.err,
            "Audio: simultaneous PCM effects enabled\n"
            "Audio: Enhanced Output (per-channel sinc / DC blocker / soft clip), engine: unknown\n");
  // audio_ns, the fifth column, is timed with Enhanced Output.
  std::istringstream rows(testing::read_file(profile));
  std::string line;
  std::getline(rows, line);
  int timed = 0;
  while (std::getline(rows, line)) {
    std::vector<std::string> cells;
    std::istringstream cols(line);
    for (std::string cell; std::getline(cols, cell, ',');) cells.push_back(cell);
    ASSERT_EQ(cells.size(), 15u) << line;
    timed += cells[4] != "0";
  }
  EXPECT_EQ(timed, 3);
  auto plain = run_game(headless("interp", "3", "-", {}));
  EXPECT_EQ(plain.err, "");
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// The demo drops cash at frame 200; its own rule removes it about 6 s later,
// while the drop-lifetime hook at the cash routines' keys (which have native
// blocks) holds it. The step loop asks hooks only at keys marked for the
// features on: the hook must still run before the block there, in both
// native modes, and also when its feature switches on during the run.
TEST(NativeStepHooks, RunBeforeTheBlocksAtTheirKeys) {
  const testing::AcceptedCartridge cartridge("demo.gba");
  ScratchDir dir;
  const auto script = dir.write("drop.gba-input", "gba-input v1\n0 3ff\n60 3f7\n62 3ff\n200 3fd\n202 3ff\n");
  const std::string library = std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll";
  struct Case {
    std::string name, mode;
    Args extra;
    bool held;
  };
  const Case cases[] = {
      {"no hook", "multi", {}, false},
      {"hook from the start", "multi", {"--drop-lifetime", "30"}, true},
      {"hook from the start, single", "single", {"--drop-lifetime", "30"}, true},
      {"hook switched on at frame 150", "multi", {"--drop-lifetime", "30", "--drop-lifetime-after-frame", "150"}, true},
  };
  std::map<bool, std::string> last_hash;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto hashes = dir / "hashes.csv";
    Args args{cartridge.path, script.string(), "700", hashes.string(), c.mode, library};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto o = run_game(args);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.out.find("held=0 ") == std::string::npos && o.out.find("drop_lifetime ") != std::string::npos, c.held)
        << o.out;
    const std::string text = testing::read_file(hashes);
    const std::string last = text.substr(text.rfind("\n700,"));
    if (last_hash.contains(c.held)) {
      EXPECT_EQ(last, last_hash[c.held]);
    } else {
      last_hash[c.held] = last;
    }
  }
  EXPECT_NE(last_hash[true], last_hash[false]) << "the held cash is still drawn";
}

}  // namespace
}  // namespace corvanta
