// Headless replays of the checkerboard cartridge: a recording made with --replay-record plays
// back with --replay-play frame for frame, and a damaged replay diverges.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using Args = std::vector<std::string>;

const std::string kNative = std::string(CORVANTA_BINARY_DIR) + "/native/";

using testing::RunOutcome;

RunOutcome run_replay(Args args) { return testing::run_captured(std::move(args)); }

// The HASHES lines from `frame` on (the header dropped).
std::vector<std::string> hash_lines_from(const std::string& text, std::uint64_t frame) {
  // Without a newline find gives npos, and npos + 1 wraps to 0, so an empty text yields an empty
  // list. Each row must end in a newline, since the step past `end` relies on finding one.
  std::vector<std::string> lines;
  std::size_t at = text.find('\n') + 1;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    if (std::stoull(line.substr(0, line.find(','))) >= frame) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Replaces one file of a replay, keeping info.json's digest of it current.
void rewrite(const std::filesystem::path& replay, const std::string& name, const std::string& bytes) {
  ASSERT_TRUE(platform::write_file(replay / name, bytes).has_value());
  auto info = info_from_json(testing::read_file(replay / "info.json")).value();
  (name == "initial.json" ? info.initial_sha256 : info.input_sha256) = sha256_hex(bytes);
  ASSERT_TRUE(platform::write_file(replay / "info.json", json::to_json(info, json::Layout::Pretty)).has_value());
}

// SetUp runs 150 scripted frames and records a replay from frame kStart on; play then runs that
// replay with a chosen library. The tests compare both runs through their hash files, so replay_
// and recorded_hashes_ must come from the same recording.
class ReplayRun : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kStart = 20;
  testing::AcceptedCartridge cartridge_{"checkerboard.gba"};
  const std::string& rom_ = cartridge_.path;
  ScratchDir dir_;
  std::filesystem::path replay_;
  std::string recorded_hashes_;
  // Gives each SetUp call its own folder: a test that calls SetUp again gets replays-1 after
  // replays-0, and the check for exactly one listed replay still holds.
  int recordings_ = 0;

  void SetUp() override {
    // Each row is a frame and the key mask in force from then on, where a cleared bit is a held
    // key: 3fe clears bit 0 (A), 37f bit 7 (Down) and 3df bit 5 (Left).
    const auto script = dir_.write("keys.gba-input", "gba-input v1\n0 3ff\n25 3fe\n31 3ff\n40 37f\n70 3df\n90 3ff\n");
    const auto hashes = dir_ / "recorded.csv";
    const auto replays = dir_ / ("replays-" + std::to_string(recordings_++));
    auto o = run_replay({rom_, script.string(), "150", hashes.string(), "multi", kNative + "checkerboard_ordinary.dll",
                  "--audio-hashes", "--replay-record", replays.string(), std::to_string(kStart)});
    ASSERT_EQ(o.error, "");
    auto list = list_replays(replays);
    ASSERT_TRUE(list.has_value() && list->size() == 1);
    replay_ = list->front().path;
    recorded_hashes_ = testing::read_file(hashes);
    EXPECT_EQ(info_from_json(testing::read_file(replay_ / "info.json")).value().frames, 150 - kStart);
  }

  RunOutcome play(const std::string& library, const std::filesystem::path& hashes) {
    // The frame count passed is 1, yet a full playback is expected to give 130 rows: the length
    // comes from the replay, not from this argument.
    return run_replay({rom_, "-", "1", hashes.string(), "multi", kNative + library, "--audio-hashes", "--replay-play",
                replay_.string()});
  }
};

TEST_F(ReplayRun, PlaybackFollowsTheRecordingFrameForFrame) {
  for (const std::string library : {"checkerboard_ordinary.dll", "checkerboard_one_instruction.dll"}) {
    const auto hashes = dir_ / (library + ".csv");
    auto o = play(library, hashes);
    ASSERT_EQ(o.error, "") << library;
    // A divergence is reported on stderr and leaves o.error empty, so the error check alone would
    // not catch it.
    EXPECT_EQ(o.err.find("diverged"), std::string::npos) << library << ": " << o.err;
    const auto played = hash_lines_from(testing::read_file(hashes), 0);
    // Whole rows are compared, frame number included. The first replayed frame gives row 21, not
    // 20, so the played rows must match recorded rows 21 to 150.
    EXPECT_EQ(played, hash_lines_from(recorded_hashes_, kStart + 1)) << library;
    EXPECT_EQ(played.size(), 150 - kStart);
  }
}

TEST_F(ReplayRun, DivergenceStopsThePlaybackAtTheFirstDifferentFrame) {
  struct Case {
    const char* what;
    // Called after SetUp has made a new recording; the lambdas read replay_ at that moment, not
    // when the table is built.
    std::function<void()> damage;
    std::uint64_t first_possible;  // no record before it can differ
  };
  const Case cases[] = {
      {"a key row changed",
       [&] {
         auto frames = frames_from_json(testing::read_file(replay_ / "input.json")).value();
         // Entry 60 of the replay is frame 20 + 60 = 80 of the recording, inside the script's
         // stretch of 3df from 70 to 89, so the new mask differs from the recorded one.
         frames[60].keys = 0x37F;  // Down instead of Left: the sprite moves another way
         rewrite(replay_, "input.json", frames_to_json(frames));
       },
       60},
      {"a work-RAM byte of the start record changed",
       [&] {
         auto doc = json::parse(testing::read_file(replay_ / "initial.json")).value();
         json::Value& ewram = *doc.find("machine")->find("bus")->find("ewram");
         ewram.items[0x3FFF0] = json::Value::from_u64(0x5A);
         rewrite(replay_, "initial.json", json::to_compact_text(doc));
       },
       0},
  };
  for (const auto& c : cases) {
    // Each case needs an undamaged recording, and this call points replay_ at a new one.
    SetUp();
    c.damage();
    const auto hashes = dir_ / (std::string(c.what) + ".csv");
    auto o = play("checkerboard_ordinary.dll", hashes);
    ASSERT_EQ(o.error, "") << c.what;
    const std::string prefix = "Replay diverged at frame ";
    const std::size_t at = o.err.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.what << ": " << o.err;
    const std::uint64_t diverged = std::stoull(o.err.substr(at + prefix.size()));
    // Only a lower bound, because a changed input can take some frames to show in the compared
    // state.
    EXPECT_GE(diverged, c.first_possible) << c.what;
    // The run stops after the diverging frame: one HASHES line per played frame.
    EXPECT_EQ(hash_lines_from(testing::read_file(hashes), 0).size(), diverged + 1) << c.what;
  }
}

// With Enhanced Output the start record carries its state, and playback
// renders the very samples the recording run rendered from its start on.
TEST_F(ReplayRun, EnhancedOutputStateTravelsInTheStartRecord) {
  // A is held for frame 33 alone, 12 frames before the recording starts at 45. Whatever it set off
  // can reach the playback only through the start record, not through the replayed input.
  const auto script = dir_.write("audio-keys.gba-input", "gba-input v1\n0 3ff\n33 3fe\n34 3ff\n");
  const auto replays = dir_ / "audio-replays";
  const auto recorded = dir_ / "recorded.pcm";
  auto o = run_replay({rom_, script.string(), "90", "-", "multi", kNative + "checkerboard_ordinary.dll", "--enhanced-audio",
                "--audio-out", recorded.string(), "--replay-record", replays.string(), "45"});
  ASSERT_EQ(o.error, "");
  const auto replay = list_replays(replays).value().front().path;
  const auto initial = initial_from_json(testing::read_file(replay / "initial.json"));
  ASSERT_TRUE(initial.has_value()) << initial.error().message;
  ASSERT_TRUE(initial->audio.has_value());

  const auto played = dir_ / "played.pcm";
  o = run_replay({rom_, "-", "1", "-", "multi", kNative + "checkerboard_ordinary.dll", "--enhanced-audio", "--audio-out",
           played.string(), "--replay-play", replay.string()});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.err.find("diverged"), std::string::npos) << o.err;
  const std::string all = testing::read_file(recorded), tail = testing::read_file(played);
  // An empty tail would pass ends_with, so a minimum size is required first; being shorter than
  // the whole shows that playback began at the start record.
  ASSERT_GT(tail.size(), 40'000u);
  EXPECT_LT(tail.size(), all.size());
  EXPECT_TRUE(all.ends_with(tail));
}

TEST_F(ReplayRun, DamagedReplayEndsTheRunBeforeItStarts) {
  // The digest is updated along with the file, so the refusal comes from the empty frame list and
  // not from a stale digest.
  rewrite(replay_, "input.json", "[]");
  auto o = play("checkerboard_ordinary.dll", dir_ / "h.csv");
  EXPECT_EQ(o.error, "Invalid replay controls");
}

// A recording that could not be saved is refused before any frame runs: a
// replays folder that is a file, or one inside a file.
TEST(ReplayRecording, AFolderThatCannotTakeTheReplayIsRefusedAtTheStart) {
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  ScratchDir dir;
  const auto script = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  const auto file = dir.write("plain", "x");
  // The first path is itself a plain file; the second would need a directory made beneath that
  // file.
  for (const auto& folder : {file, file / "replays"}) {
    const auto hashes = dir / "hashes.csv";
    auto o = run_replay({cartridge.path, script.string(), "300", hashes.string(), "multi", kNative + "checkerboard_ordinary.dll",
                  "--replay-record", folder.string(), "5"});
    EXPECT_TRUE(o.error.starts_with(fmt::format("Cannot record replay: {}: ", folder.string()))) << o.error;
    EXPECT_EQ(o.out, "") << "no frame ran";
    EXPECT_FALSE(platform::path_exists(hashes));
  }
}

}  // namespace
}  // namespace corvanta
