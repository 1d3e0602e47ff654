/*
 * Feeds argument lists to parse_command_line and compares either the exact error message or the
 * fields of the parsed RunConfig. Many tests are tables of cases, with SCOPED_TRACE naming the row
 * that fails. Together they pin down the order of the work: options are taken first, then the
 * positional and mode rules run, and INPUT is read last. Parsing also acts outside its result, by
 * creating output files, installing the roof trace and switching the fallback recorder. Rows that
 * create files therefore need paths that are still free, which the fixture's scratch directory
 * gives.
 */
#include "src/runner/command_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "src/diag/roof_trace.h"
#include "src/native/fallback_recorder.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using Args = std::vector<std::string>;

// Takes head by value, so appending changes a copy and the shared kPlay stays as it is from row to
// row. The tail lands after the library name, where options and further libraries are expected.
Args concat(Args head, const Args& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// A play command line that needs no files: INPUT "-" means live input.
const Args kPlay{"rom.gba", "-", "0", "-", "play", "lib.dll"};

// Gives each test its own scratch directory with an empty but valid script. Modes other than play
// read INPUT as a file, so an accepted multi command line needs such a script on disk.
class CommandLine : public ::testing::Test {
 protected:
  // The installed roof trace lives outside RunConfig and outlasts the parse, even a failed one.
  // Taking it here keeps it from reaching the next test, and does so before dir_ is destroyed,
  // because TearDown runs ahead of the fixture's destructor.
  void TearDown() override { (void)take_roof_trace(); }

  // A headless multi command line reading an empty script.
  Args multi(const Args& tail = {}) const {
    // FRAMES is 10 because multi refuses 0, which play accepts. The hash output is "-", so no hash
    // file is named.
    return concat({"rom.gba", script_.string(), "10", "-", "multi", "lib.dll"}, tail);
  }

  // Must stay declared above script_: members are initialised in declaration order, and script_'s
  // initialiser already writes through dir_.
  ScratchDir dir_;
  std::filesystem::path script_ = dir_.write("input.gba-input", "gba-input v1\n");
};

// Reduces a parse to one comparable string. An unexpected success becomes "<accepted>", which
// matches no expected message, so the failure shows plainly that the arguments went through. The
// parsed config is dropped; tests that need its fields call parse_command_line themselves.
std::string error_of(Args args) {
  auto r = parse_command_line(std::move(args));
  return r ? std::string("<accepted>") : r.error().message;
}

// Each row stops exactly one value short, so an option with three values is given two:
// "--scene-replay d 1" lacks its trial count, and the message still lists all three. The option
// has to end the command line, since any word after it would be taken as the missing value.
TEST_F(CommandLine, MissingValueMessages) {
  struct Case {
    Args tail;
    std::string message;
  };
  // The --preview-output row also passes --camera-preview, so that the rule tying the two options
  // together is satisfied and only the missing value is left to report.
  const std::vector<Case> cases = {
      {{"--language-pack"}, "--language-pack requires FILE.json"},
      {{"--text-trace"}, "--text-trace requires NEW_FILE.csv"},
      {{"--aim-input"}, "--aim-input requires FILE.gba-aim"},
      {{"--control-state"}, "--control-state requires NEW_FILE.csv"},
      {{"--hud-scale"}, "--hud-scale requires 50,65,75,85 or 100"},
      {{"--camera-preview", "--preview-output"}, "--preview-output requires NEW_DIRECTORY"},
      {{"--scene-replay", "d", "1"}, "--scene-replay requires NEW_DIRECTORY START_FRAME TRIAL_COUNT"},
      {{"--camera-trace", "d", "1"}, "--camera-trace requires NEW_DIRECTORY START_FRAME END_FRAME"},
      {{"--drop-lifetime"}, "--drop-lifetime requires seconds (1..300)"},
      {{"--drop-lifetime-after-frame"}, "--drop-lifetime-after-frame requires FRAME"},
      {{"--pickup-probe"}, "--pickup-probe requires NEW_DIRECTORY"},
      {{"--state-trace"}, "--state-trace requires NEW_CSV"},
      {{"--check-blocks", "r", "1"}, "--check-blocks requires NEW_REPORT START_FRAME COUNT"},
      {{"--capture-frames", "d"}, "--capture-frames requires NEW_DIRECTORY FRAME,FRAME,..."},
      {{"--replay-play"}, "--replay-play requires a replay directory"},
      {{"--replay-record", "d"}, "--replay-record requires DIRECTORY START_FRAME"},
      {{"--replays"}, "--replays requires a directory"},
      {{"--record-session"}, "--record-session requires a new directory"},
      {{"--capture-profile"}, "--capture-profile requires NEW_CSV"},
      {{"--frame-profile"}, "--frame-profile requires a new CSV path"},
      {{"--roof-trace", "t.csv", "1"}, "--roof-trace requires NEW_CSV START_FRAME END_FRAME"},
      {{"--sound-probe"}, "--sound-probe requires NEW_DIRECTORY"},
      {{"--audio-out"}, "--audio-out requires a new PCM file path"},
      {{"--audit"}, "--audit requires a new CSV path"},
      {{"--controls"}, "--controls requires a path"},
      {{"--save"}, "--save requires a path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail.front());
    EXPECT_EQ(error_of(concat(kPlay, c.tail)), c.message);
  }
}

// Options are taken in one fixed order, whatever order they stand in, and
// their values are taken blindly.
TEST_F(CommandLine, TakeOrder) {
  // A row with a message leaves check null, as there is no config to look at. Accepted rows use
  // check to show where each word ended up.
  struct Case {
    const char* name;
    Args tail;
    std::string message;  // empty: accepted
    std::function<void(const RunConfig&)> check;
  };
  // In the rejected rows the message reveals which option was handled first. With "--save
  // --hud-scale 50", the HUD option and its 50 are removed first, which leaves --save last with no
  // value. With "--drop-lifetime 0 --hud-scale 7" both values are bad, but the HUD size is the one
  // reported.
  const std::vector<Case> cases = {
      {"a value may look like an option", {"--language-pack", "--save", "x"}, "",
       [](const RunConfig& c) {
         // --language-pack is taken before --save and swallows the next word, whatever it is. That
         // removes "--save" from the list, so no save path is set and the leftover "x" falls in
         // with the libraries.
         EXPECT_EQ(c.language_pack, std::filesystem::path("--save"));
         EXPECT_FALSE(c.save);
         EXPECT_EQ(c.libraries, (std::vector<std::filesystem::path>{"lib.dll", "x"}));
       }},
      {"--hud-scale is taken before --save", {"--save", "--hud-scale", "50"}, "--save requires a path", nullptr},
      {"the earlier option's check wins", {"--drop-lifetime", "0", "--hud-scale", "7"},
       "HUD size must be 50, 65, 75, 85 or 100", nullptr},
      {"--replay-play is taken before --replay-record", {"--replay-record", "d", "5", "--replay-play"},
       "--replay-play requires a replay directory", nullptr},
      {"--audit beside --record-session is refused before its value", {"--record-session", "s", "--audit"},
       "--record-session already includes an audit; omit --audit", nullptr},
      {"a repeated option stays as positional arguments", {"--save", "a.sav", "--save", "b.sav"}, "",
       [](const RunConfig& c) {
         // Only the first --save and its value are taken. The second pair is not reported as an
         // error; both words stay in the list and are counted as libraries.
         EXPECT_EQ(c.save, std::filesystem::path("a.sav"));
         EXPECT_EQ(c.libraries, (std::vector<std::filesystem::path>{"lib.dll", "--save", "b.sav"}));
       }},
      {"options between libraries keep the libraries' order", {"l2.dll", "--widescreen", "l3.dll"}, "",
       [](const RunConfig& c) {
         // Taking --widescreen out closes the gap it leaves, so the remaining words keep their
         // relative order. That order is part of the result, not just the set of names.
         EXPECT_EQ(c.libraries, (std::vector<std::filesystem::path>{"lib.dll", "l2.dll", "l3.dll"}));
         EXPECT_EQ(c.presentation.aspect, AspectMode::Wide);
       }},
      {"a flag taken as another option's value", {"--replays", "--interpreter"}, "",
       [](const RunConfig& c) {
         // --replays consumes "--interpreter" as its directory, so the flag is gone by the time it
         // is looked for and interpreter stays false.
         EXPECT_EQ(c.replays, std::filesystem::path("--interpreter"));
         EXPECT_FALSE(c.interpreter);
       }},
      {"--preview-output without --camera-preview", {"--preview-output", "p"},
       "--preview-output requires --camera-preview", nullptr},
      {"--scene-camera-offsets without --scene-replay", {"--scene-camera-offsets"},
       "--scene-camera-offsets requires --scene-replay", nullptr},
      {"--replay-record beside --replay-play", {"--replay-play", "d", "--replay-record", "e", "1"},
       "Choose recording or playing an offline replay", nullptr},
      {"--require-native needs an audit path", {"--require-native"}, "--require-native requires --audit PATH",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(parse_command_line(concat(kPlay, c.tail)), c.message, c.check);
  }
}

// Checks single values at and just past their limits. A number that cannot be parsed gives the
// parser's message, while one that parses but lies out of range gives the option's own message.
TEST_F(CommandLine, OptionValues) {
  struct Case {
    Args tail;
    std::string message;  // empty: accepted
    std::function<void(const RunConfig&)> check;
  };
  // Drop lifetime accepts 1 and 300 and refuses 0 and 301. 4294967296 is 2^32, one more than 32
  // bits hold, so it fails while being parsed and never reaches the range check. "--hud-scale
  // 100%" differs: text that is no number gets the same message as an unlisted size. Capture
  // frames form a set, so "3,1,3" becomes {1, 3}, while the empty piece in "1,,2" is an error, not
  // skipped.
  const std::vector<Case> cases = {
      {{"--hud-scale", "85"}, "",
       [](const RunConfig& c) { EXPECT_EQ(c.presentation.hud, (HudSettings{HudSize::Large, HudSize::Large, HudSize::Large})); }},
      {{"--hud-scale", "100%"}, "HUD size must be 50, 65, 75, 85 or 100", nullptr},
      {{"--drop-lifetime", "0"}, "Drop lifetime must be 1..300 seconds", nullptr},
      {{"--drop-lifetime", "301"}, "Drop lifetime must be 1..300 seconds", nullptr},
      {{"--drop-lifetime", "4294967296"}, "number too large to fit in target type", nullptr},
      {{"--drop-lifetime", "1"}, "", [](const RunConfig& c) { EXPECT_EQ(c.drop_lifetime_seconds, 1u); }},
      {{"--drop-lifetime", "+300"}, "", [](const RunConfig& c) { EXPECT_EQ(c.drop_lifetime_seconds, 300u); }},
      {{"--capture-frames", "d", "3,1,3"}, "",
       [](const RunConfig& c) { EXPECT_EQ(c.capture_frames->frames, (std::set<std::uint64_t>{1, 3})); }},
      {{"--capture-frames", "d", "1,,2"}, "cannot parse integer from empty string", nullptr},
      {{"--capture-frames", "d", "0"}, "Capture frames must be positive", nullptr},
      {{"--capture-frames", "d", "2,0"}, "Capture frames must be positive", nullptr},
      {{"--scene-replay", "d", "1", "0"}, "Scene trial count must be positive", nullptr},
      {{"--scene-replay", "d", "1", "4294967296"}, "number too large to fit in target type", nullptr},
      {{"--check-blocks", "r", "1", "0"}, "Block comparison count must be positive", nullptr},
      {{"--check-blocks", "r", "x", "1"}, "invalid digit found in string", nullptr},
      {{"--camera-trace", "d", "5", "4"}, "Camera trace frame range is reversed", nullptr},
      {{"--roof-trace", "t.csv", "5", "4"}, "Reversed roof trace range", nullptr},
      {{"--replay-record", "d", "-1"}, "invalid digit found in string", nullptr},
      {{"--original-renderer", "--affine-textures", "--original-menus"}, "",
       [](const RunConfig& c) {
         // The three flags are independent and each sets its own field. The aspect expected here
         // is also the default, so it shows that none of them widens the picture.
         EXPECT_EQ(c.presentation.renderer, RendererMode::Original);
         EXPECT_EQ(c.presentation.textures, TextureMode::Affine);
         EXPECT_EQ(c.presentation.aspect, AspectMode::Original);
         EXPECT_TRUE(c.original_menus);
       }},
      {{}, "",
       [](const RunConfig& c) {
         // No options at all: this row fixes the defaults, so a changed default in
         // PresentationSettings or in the parser shows up here.
         EXPECT_EQ(c.presentation, (PresentationSettings{RendererMode::Enhanced, TextureMode::Perspective,
                                                         HudSettings{}, AspectMode::Original}));
         // The default replay folder hangs off the working directory at run time, so the expected
         // path is built the same way instead of being written out.
         EXPECT_EQ(c.replays, std::filesystem::current_path() / "replays");
         EXPECT_FALSE(c.audit);
       }},
  };
  for (const auto& c : cases) {
    // The empty tail needs its own name, because front() and back() on an empty vector are
    // undefined. Other rows show their first and last word, such as "--drop-lifetime 301".
    SCOPED_TRACE(c.tail.empty() ? "defaults" : c.tail.front() + " " + c.tail.back());
    testing::expect_outcome(parse_command_line(concat(kPlay, c.tail)), c.message, c.check);
  }
}

// The ranges include both ends, so 5 to 5 is valid, whereas OptionValues shows 5 to 4 refused as
// reversed. It uses multi because camera tracing is refused in play.
TEST_F(CommandLine, RangesMayBeOneFrame) {
  auto r = parse_command_line(multi({"--camera-trace", (dir_ / "cam").string(), "5", "5", "--roof-trace",
                                     (dir_ / "roof.csv").string(), "5", "5"}));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->camera_trace->start_frame, 5u);
  EXPECT_EQ(r->camera_trace->end_frame, 5u);
  // The roof trace is not read from the config as the camera trace is; whether it was set up is
  // asked of the global state.
  EXPECT_TRUE(roof_trace_installed());
}

// FRAMES is an unsigned 64-bit count whose zero depends on the mode: multi refuses it, while play
// turns it into the largest value, in effect no limit. One leading plus is allowed; a minus, a
// space or a plus alone is an invalid digit.
TEST_F(CommandLine, FramesRules) {
  struct Case {
    std::string frames;
    std::string mode;
    std::string message;  // empty: accepted
    std::uint64_t value;
  };
  // 18446744073709551615 is 2^64 - 1 and is still accepted; the next number up overflows. The
  // value column is not used in rows that expect a message.
  const std::vector<Case> cases = {
      {"0", "multi", "FRAMES must be positive", 0},
      {"0", "play", "", std::numeric_limits<std::uint64_t>::max()},
      {"+5", "play", "", 5},
      {"18446744073709551615", "multi", "", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", "play", "number too large to fit in target type", 0},
      {"-1", "play", "invalid digit found in string", 0},
      {"", "play", "cannot parse integer from empty string", 0},
      {"+", "play", "invalid digit found in string", 0},
      {" 5", "play", "invalid digit found in string", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames + " " + c.mode);
    // Play gets "-" for live input and multi the real script, so that the accepted rows do not
    // fail later when INPUT is read.
    const std::string input = c.mode == "play" ? "-" : script_.string();
    testing::expect_outcome(parse_command_line({"rom.gba", input, c.frames, "-", c.mode, "lib.dll"}), c.message,
                            [&](const RunConfig& config) { EXPECT_EQ(config.frames, c.value); });
  }
}

// The positional and mode rules in their order; each row also breaks a later
// rule where it can, to show which one is tested first.
TEST_F(CommandLine, PositionalAndModeRules) {
  const std::string in = script_.string();
  // This path is never written, so reading it fails. In the multi row without a library it proves
  // that libraries are counted before INPUT is opened, since the library message wins.
  const std::string missing = (dir_ / "missing.gba-input").string();
  // The number that starts each rule is its place in the checking order, so a new row should carry
  // the number of the rule whose message it expects.
  struct Case {
    const char* rule;
    Args args;
    std::string message;
  };
  // Shown when fewer than five positional arguments remain. "rom.gba - 0 play --save x" has six
  // words, but four are left once --save and its value are taken.
  const std::string usage =
      "Usage: Corvanta ROM INPUT|- FRAMES HASHES.csv|- interp|single|multi|play [LIBRARY ...] [--save PATH] "
      "[--controls PATH]";
  // FRAMES 0 outside play breaks rule 8, so the rows for rules 3 to 7 that carry it show that
  // their own rule is tested earlier. "Play" with a capital is no valid mode: with FRAMES 0 the
  // frame count is reported, and with 1 the mode is. In the last row the language events run from
  // frame 5 back to frame 4, which breaks their order.
  const std::vector<Case> cases = {
      {"1 usage", {"rom.gba", "-", "0", "play"}, usage},
      {"1 usage after options are taken", {"rom.gba", "-", "0", "play", "--save", "x"}, usage},
      {"3 offline tools outside multi", {"rom.gba", "-", "0", "-", "play", "--replay-play", "d"},
       "Offline replay tools require native multi mode"},
      {"3 offline tools with --interpreter", {"rom.gba", in, "0", "-", "multi", "--replay-record", "d", "1", "--interpreter"},
       "Offline replay tools require native multi mode"},
      {"3 offline playback writing saves", {"rom.gba", in, "0", "-", "multi", "--replay-play", "d", "--save", "s"},
       "Offline playback cannot write cartridge saves/sessions or run block checks"},
      {"3 offline playback with a session", {"rom.gba", in, "0", "-", "multi", "--replay-play", "d", "--record-session", (dir_ / "s").string()},
       "Offline playback cannot write cartridge saves/sessions or run block checks"},
      {"3 offline playback with a block check", {"rom.gba", in, "0", "-", "multi", "--replay-play", "d", "--check-blocks", "r", "1", "1"},
       "Offline playback cannot write cartridge saves/sessions or run block checks"},
      {"4 camera preview in single", {"rom.gba", in, "0", "-", "single", "--camera-preview"},
       "Camera preview requires native multi/play without other scene observers"},
      {"4 camera preview beside a camera trace", {"rom.gba", in, "0", "-", "multi", "--camera-preview", "--camera-trace", "d", "1", "2"},
       "Camera preview requires native multi/play without other scene observers"},
      {"4 camera preview beside a scene replay", {"rom.gba", in, "0", "-", "multi", "--camera-preview", "--scene-replay", "d", "1", "1"},
       "Camera preview requires native multi/play without other scene observers"},
      {"5 scene replay in play", {"rom.gba", "-", "0", "-", "play", "--scene-replay", "d", "1", "1"},
       "Scene replay requires headless multi without camera tracing"},
      {"5 scene replay beside a camera trace", {"rom.gba", in, "0", "-", "multi", "--scene-replay", "d", "1", "1", "--camera-trace", "c", "1", "1"},
       "Scene replay requires headless multi without camera tracing"},
      {"6 camera trace in play", {"rom.gba", "-", "1", "-", "play", "--camera-trace", "d", "1", "2"},
       "Camera tracing requires headless native mode"},
      {"6 camera trace in interp", {"rom.gba", in, "0", "-", "interp", "--camera-trace", "d", "1", "2"},
       "Camera tracing requires headless native mode"},
      {"6 camera trace with --interpreter", {"rom.gba", in, "0", "-", "single", "--interpreter", "--camera-trace", "d", "1", "2"},
       "Camera tracing requires headless native mode"},
      {"7 audit in interp", {"rom.gba", in, "0", "-", "interp", "--audit", (dir_ / "a.csv").string()},
       "Native audit/session requires recompiled single/multi/play without --interpreter"},
      {"7 session with --interpreter", {"rom.gba", in, "0", "-", "multi", "--interpreter", "--record-session", (dir_ / "s").string()},
       "Native audit/session requires recompiled single/multi/play without --interpreter"},
      {"8 FRAMES before libraries", {"rom.gba", in, "0", "-", "multi"}, "FRAMES must be positive"},
      {"8 FRAMES before the mode", {"rom.gba", in, "0", "-", "Play", "lib.dll"}, "FRAMES must be positive"},
      {"9 mode", {"rom.gba", in, "1", "-", "Play", "lib.dll"}, "Invalid mode"},
      {"10 single with two libraries", {"rom.gba", in, "1", "-", "single", "a.dll", "b.dll"},
       "single needs one library, multi/play need at least one"},
      {"10 single without a library", {"rom.gba", in, "1", "-", "single"},
       "single needs one library, multi/play need at least one"},
      {"10 multi without a library", {"rom.gba", missing, "1", "-", "multi"},
       "single needs one library, multi/play need at least one"},
      {"10 play without a library", {"rom.gba", "-", "0", "-", "play"},
       "single needs one library, multi/play need at least one"},
      {"11 INPUT is read", {"rom.gba", missing, "1", "-", "interp"},
       "Cannot read " + missing + ": No such file or directory (os error 2)"},
      {"11 INPUT \"-\" is a file name outside play", {"rom.gba", "-", "1", "-", "multi", "lib.dll"},
       "Cannot read -: No such file or directory (os error 2)"},
      {"11 the script's own error", {"rom.gba", dir_.write("bad", "gba-input v2\n").string(), "1", "-", "interp"},
       "Invalid input header"},
      {"11 the language lines' error",
       {"rom.gba", dir_.write("lang", "gba-input v1\n# language 5 null\n# language 4 null\n").string(), "1", "-",
        "interp"},
       "Invalid language event order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(error_of(c.args), c.message);
  }
}

TEST_F(CommandLine, AcceptedModeCombinations) {
  struct Case {
    const char* name;
    Args args;
  };
  const std::string in = script_.string();
  // Nothing creates these libraries or the replay directory "r", yet the rows are accepted:
  // parsing records such names without opening them. The offline playback row has INPUT "-" in
  // multi, which would otherwise be read as a missing file, so its acceptance proves that INPUT is
  // skipped.
  const std::vector<Case> cases = {
      {"play with --interpreter loads nothing", {"rom.gba", "-", "0", "-", "play", "--interpreter"}},
      {"interp takes any number of libraries", {"rom.gba", in, "1", "-", "interp", "a.dll", "b.dll"}},
      {"single with one library", {"rom.gba", in, "1", "-", "single", "a.dll"}},
      {"offline playback reads no INPUT", {"rom.gba", "-", "1", "-", "multi", "a.dll", "--replay-play", "r"}},
      {"camera preview in play", {"rom.gba", "-", "0", "-", "play", "a.dll", "--camera-preview"}},
      {"scene replay in multi", {"rom.gba", in, "1", "-", "multi", "a.dll", "--scene-replay", "d", "1", "2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_command_line(c.args);
    EXPECT_TRUE(r) << r.error().message;
  }
}

TEST_F(CommandLine, PositionalValues) {
  // Mixes key rows with "#" lines. Key values are hexadecimal, and the camera line must end up in
  // neither the key rows nor the language events.
  const auto script = dir_.write("keys.gba-input",
                                 "gba-input v1\n0 3fe\n# camera 2 1\n# language 3 \"{}\"\n9 3ff\n");
  auto r = parse_command_line({"rom.gba", script.string(), "+12", "out.csv", "multi", "a.dll", "b.dll"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->rom, std::filesystem::path("rom.gba"));
  EXPECT_EQ(r->input, script);
  EXPECT_EQ(r->frames, 12u);
  EXPECT_EQ(r->hashes, std::filesystem::path("out.csv"));
  EXPECT_EQ(r->mode, RunMode::Multi);
  EXPECT_EQ(r->input_script.rows, (std::vector<InputRow>{{0, 0x3FE}, {9, 0x3FF}}));
  // The quoted text after the frame number is stored without its quotes, so the event for frame 3
  // holds just {}.
  EXPECT_EQ(r->language_events, (std::vector<LanguageEvent>{{3, "{}"}}));

  // With "-" for both INPUT and the hash file, the two paths stay unset instead of holding a path
  // named "-".
  auto live = parse_command_line(kPlay);
  ASSERT_TRUE(live) << live.error().message;
  EXPECT_FALSE(live->input);
  EXPECT_FALSE(live->hashes);
  EXPECT_EQ(live->mode, RunMode::Play);
}

// The refusing flag wins over both others. Without it, --polyphonic-audio turns the feature on
// even in multi, while --enhanced-audio does so only in play. With no flags it is off.
TEST_F(CommandLine, PolyphonicRule) {
  struct Case {
    Args flags;
    std::string mode;
    bool on;
  };
  const std::vector<Case> cases = {
      {{"--polyphonic-audio", "--no-polyphonic-audio"}, "play", false},
      {{"--polyphonic-audio"}, "multi", true},
      {{"--no-polyphonic-audio", "--enhanced-audio"}, "play", false},
      {{"--enhanced-audio"}, "play", true},
      {{"--enhanced-audio"}, "multi", false},
      {{}, "play", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + (c.flags.empty() ? "" : c.flags.front()));
    const std::string input = c.mode == "play" ? "-" : script_.string();
    auto r = parse_command_line(concat({"rom.gba", input, "1", "-", c.mode, "lib.dll"}, c.flags));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->polyphonic_audio, c.on);
  }
}

// Output files are created exclusively as their option is taken, with their
// header, and stay behind when a later check fails.
TEST_F(CommandLine, OutputFilesCreatedAtOnce) {
  struct Case {
    std::string option;
    std::string header;
  };
  // The headers are compared byte for byte, line end included, so adding or reordering a column in
  // one of these outputs means changing its row here too.
  const std::vector<Case> cases = {
      {"--control-state", "frame,context,actor,display,gate\n"},
      {"--state-trace", "frame,clock,pc,cpsr,ie,if,ime,ewram,iwram,regs\n"},
      {"--capture-profile",
       "frame,native_ns,capture_ns,capture_calls,validate_total_ns,graphics_total_ns,geometry_total_ns,"
       "compose_total_ns,flat_faces,textured64_faces,textured128_faces\n"},
      {"--frame-profile",
       "frame,total_ns,native_ns,render_ns,audio_ns,accepted_scenes,audio_samples,fifo_underruns_a,"
       "fifo_underruns_b,fifo_refills_a,fifo_refills_b,queued_audio_bytes,audio_underruns,present_interval_ns,"
       "present_lateness_ns\n"},
      {"--audio-out", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    // Drops the two dashes, so "--control-state" writes to control-state.out. Each option gets its
    // own file, and none exists before its first parse.
    const auto path = dir_ / (c.option.substr(2) + ".out");
    // FRAMES 0 in multi fails after every option is taken.
    EXPECT_EQ(error_of({"rom.gba", "-", "0", "-", "multi", c.option, path.string()}), "FRAMES must be positive");
    EXPECT_EQ(testing::read_file(path), c.header);
    // The same command line now fails earlier: the file left by the first parse blocks the
    // exclusive creation while options are being taken, before FRAMES is tested. The existing file
    // is refused, not overwritten.
    EXPECT_EQ(error_of({"rom.gba", "-", "0", "-", "multi", c.option, path.string()}),
              "Cannot write " + path.string() + ": File exists (os error 17)");
  }
}

TEST_F(CommandLine, RoofTraceOpenedWhileOptionsAreTaken) {
  const auto path = dir_ / "roof.csv";
  EXPECT_EQ(error_of({"rom.gba", "-", "0", "-", "multi", "--roof-trace", path.string(), "1", "2"}),
            "FRAMES must be positive");
  // The parse failed on FRAMES, but the trace was installed before that check and is not undone by
  // the failure.
  EXPECT_TRUE(roof_trace_installed());
  // Takes the trace out of the global state before its file is read back and before the second
  // parse tries the same path.
  ASSERT_TRUE(take_roof_trace());
  EXPECT_EQ(testing::read_file(path), kRoofTraceHeader);
  EXPECT_EQ(error_of({"rom.gba", "-", "0", "-", "multi", "--roof-trace", path.string(), "1", "2"}),
            "Cannot write " + path.string() + ": File exists (os error 17)");
}

TEST_F(CommandLine, SessionAndAudit) {
  // A plain file, not a folder. Both options refuse a path that is already in use, and the session
  // option does so whatever kind of entry is there.
  const auto existing = dir_.write("taken", "");
  const auto session = dir_ / "session";
  const auto audit = dir_ / "audit.csv";
  EXPECT_EQ(error_of(multi({"--record-session", existing.string()})),
            "Session directory already exists; choose a new directory (" + existing.string() + ")");
  EXPECT_EQ(error_of(multi({"--audit", existing.string()})),
            "Audit output already exists; choose a new path (" + existing.string() + ")");

  // --require-native is accepted without --audit here, although TakeOrder shows it refused on its
  // own: a session brings its own audit path, fallbacks.csv inside the session folder.
  auto with_session = parse_command_line(multi({"--record-session", session.string(), "--require-native"}));
  ASSERT_TRUE(with_session) << with_session.error().message;
  EXPECT_EQ(with_session->audit, session / "fallbacks.csv");
  EXPECT_TRUE(with_session->require_native);
  // The recorder switch is global, like the roof trace, and is already on when the parse returns.
  EXPECT_TRUE(fallback_recorder_enabled());
  EXPECT_FALSE(std::filesystem::exists(session)) << "the session folder is created by set-up";

  auto with_audit = parse_command_line(multi({"--audit", audit.string()}));
  ASSERT_TRUE(with_audit) << with_audit.error().message;
  EXPECT_EQ(with_audit->audit, audit);

  // A parse with neither a session nor an audit switches the recorder off again, so an earlier
  // command line in the same process does not leave it running.
  ASSERT_TRUE(parse_command_line(multi()));
  EXPECT_FALSE(fallback_recorder_enabled());
}

}  // namespace
}  // namespace corvanta
