// The replays overlay's actions on the runner's replay state: recording,
// saving, listing, and a live playback that sets the live game aside and
// gives it back unchanged.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "gba-core/src/exec_json.h"
#include "src/platform/threads.h"
#include "src/runner/replay_steps.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

// The live game's state, held as the runner holds it.
struct Live : PlaybackStash {
  ReplayLiveState state() {
    return {machine, output, policy, settings, preserve_cash, drop_start, language, camera_preview};
  }
};

class ReplayActions : public ::testing::Test {
 protected:
  testing::ScratchDir dir_;
  ReplaySteps steps_;
  Live live_;

  void SetUp() override {
    testing::CartridgeLayout layout;
    layout.program = testing::words_le({0xEAFFFFFE});
    layout.size = 0x10000;
    live_.machine = gba::Machine::create(testing::build_cartridge(layout));
    steps_.cartridge = live_.machine.bus.rom;
    steps_.replays_dir = dir_ / "replays";
    run_frame();
  }
  void run_frame() { live_.machine.run_until_frame(1'000'000); }
  // One recorded frame, as the runner's passes append them.
  void record_frame() {
    PassAim aim;
    ASSERT_TRUE(replay_before_frame(steps_, live_.state(), aim).has_value());
    run_frame();
    ASSERT_TRUE(replay_after_frame(steps_, live_.machine).has_value());
  }
  ReplayActionOutcome act(ReplayAction action, const std::filesystem::path& chosen = {}) {
    ::testing::internal::CaptureStderr();
    auto out = handle_replay_action(steps_, live_.state(), action, chosen);
    // A playback's replay loads beside the frame loop: here it is awaited.
    if (steps_.loading) {
      EXPECT_EQ(out.status, "Loading replay");
      out = finish_replay_load(steps_, live_.state(), true).value();
    }
    stderr_ = ::testing::internal::GetCapturedStderr();
    return out;
  }
  // An action served as the window serves it: a load is not awaited.
  ReplayActionOutcome request(ReplayAction action) {
    ::testing::internal::CaptureStderr();
    auto out = handle_replay_action(steps_, live_.state(), action);
    stderr_ = ::testing::internal::GetCapturedStderr();
    return out;
  }
  // Records `frames` frames and saves them as the latest replay.
  void save_replay_of(int frames) {
    ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
    for (int i = 0; i < frames; ++i) record_frame();
    ASSERT_EQ(act(ReplayAction::RecordOrSave).status, "Replay saved");
  }
  std::string stderr_;
};

TEST_F(ReplayActions, RecordSaveListAndPlayBack) {
  EXPECT_EQ(act(ReplayAction::PlayLatest).status, "No saved replay. Press F2 to record.");

  auto out = act(ReplayAction::RecordOrSave);
  EXPECT_TRUE(out.recording);
  EXPECT_FALSE(out.status);
  out = act(ReplayAction::RecordOrSave);
  EXPECT_EQ(out.status, "Empty replay discarded");
  EXPECT_FALSE(out.recording);

  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  const std::string start_state = json::to_json(live_.machine);
  for (int i = 0; i < 5; ++i) record_frame();
  out = act(ReplayAction::RecordOrSave);
  EXPECT_EQ(out.status, "Replay saved");
  EXPECT_TRUE(stderr_.starts_with("Replay saved: ")) << stderr_;

  out = act(ReplayAction::OpenList);
  ASSERT_TRUE(out.list.has_value());
  ASSERT_EQ(out.list->size(), 1u);

  // Playing sets the live game aside; the renderer stays the viewer's.
  live_.settings.renderer = RendererMode::Original;
  live_.settings.aspect = AspectMode::Original;
  for (int i = 0; i < 3; ++i) run_frame();
  const std::string live_state = json::to_json(live_.machine);
  out = act(ReplayAction::PlayLatest);
  ASSERT_TRUE(out.playback_started) << out.status.value_or("");
  EXPECT_TRUE(stderr_.starts_with("Replay started: ")) << stderr_;
  EXPECT_EQ(json::to_json(live_.machine), start_state);
  EXPECT_EQ(live_.settings.renderer, RendererMode::Original);
  EXPECT_EQ(live_.settings.aspect, AspectMode::Wide);
  for (int i = 0; i < 5; ++i) record_frame();
  EXPECT_TRUE(steps_.playback_done());
  EXPECT_EQ(steps_.playback->cursor, 5u) << "every frame matched";

  out = act(ReplayAction::Stop);
  EXPECT_TRUE(out.playback_stopped);
  EXPECT_FALSE(steps_.playback);
  EXPECT_EQ(json::to_json(live_.machine), live_state);
  EXPECT_EQ(live_.settings.aspect, AspectMode::Original);
  EXPECT_FALSE(act(ReplayAction::Stop).playback_stopped);
}

// A live playback's replay loads beside the frame loop: the action returns
// at once with the status while the live game runs on, and other actions
// wait for the load. Once loaded, a held load (a menu is open) waits; then
// its playback starts.
TEST_F(ReplayActions, AReplayLoadsBesideTheFrameLoop) {
  save_replay_of(3);
  const std::string live_state = json::to_json(live_.machine);
  auto out = request(ReplayAction::PlayLatest);
  EXPECT_EQ(out.status, "Loading replay");
  EXPECT_FALSE(out.playback_started);
  ASSERT_TRUE(steps_.loading);
  EXPECT_TRUE(steps_.loading->loader.threaded);
  EXPECT_FALSE(steps_.playback);
  EXPECT_EQ(json::to_json(live_.machine), live_state);
  EXPECT_EQ(request(ReplayAction::RecordOrSave).status, "Loading replay");
  EXPECT_FALSE(steps_.recording);
  platform::join_background(steps_.loading->loader);
  EXPECT_FALSE(finish_replay_load(steps_, live_.state(), false, true)) << "held while a menu is open";
  ASSERT_TRUE(steps_.loading);
  ::testing::internal::CaptureStderr();
  auto done = finish_replay_load(steps_, live_.state(), false);
  stderr_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value());
  EXPECT_FALSE(steps_.loading);
  EXPECT_TRUE(done->playback_started) << done->status.value_or("");
  EXPECT_NE(json::to_json(live_.machine), live_state) << "the start record in place of the live game";
  EXPECT_TRUE(act(ReplayAction::Stop).playback_stopped);
  EXPECT_FALSE(finish_replay_load(steps_, live_.state(), true));
}

// Stop, and F3 again, drop a load in progress at once: no playback follows,
// the live game stays.
TEST_F(ReplayActions, StopAndAnotherPlayRequestDropALoad) {
  save_replay_of(3);
  for (const ReplayAction drop : {ReplayAction::Stop, ReplayAction::PlayLatest, ReplayAction::PlayChosen}) {
    const std::string live_state = json::to_json(live_.machine);
    ASSERT_EQ(request(ReplayAction::PlayLatest).status, "Loading replay");
    const auto out = request(drop);
    EXPECT_EQ(out.status, "Replay load stopped");
    EXPECT_EQ(stderr_, "Replay load stopped\n");
    EXPECT_FALSE(out.playback_started || out.playback_stopped);
    EXPECT_FALSE(steps_.loading);
    EXPECT_FALSE(finish_replay_load(steps_, live_.state(), true));
    EXPECT_FALSE(steps_.playback);
    EXPECT_EQ(json::to_json(live_.machine), live_state);
  }
}

// Where no thread can be started the replay loads on the caller's thread:
// the playback starts at the next pass.
TEST_F(ReplayActions, WithoutThreadsTheReplayLoadsOnTheCallersThread) {
  save_replay_of(2);
  platform::simulate_thread_start_failure(true);
  const auto out = request(ReplayAction::PlayLatest);
  platform::simulate_thread_start_failure(false);
  EXPECT_EQ(out.status, "Loading replay");
  ASSERT_TRUE(steps_.loading);
  EXPECT_FALSE(steps_.loading->loader.threaded);
  ::testing::internal::CaptureStderr();
  auto done = finish_replay_load(steps_, live_.state(), false);
  stderr_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done.has_value()) << "loaded already";
  EXPECT_TRUE(done->playback_started) << done->status.value_or("");
  EXPECT_TRUE(act(ReplayAction::Stop).playback_stopped);
}

TEST_F(ReplayActions, PlayingSavesARecordingFirstAndReportsFailures) {
  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  record_frame();
  auto out = act(ReplayAction::PlayChosen, dir_ / "missing");
  EXPECT_FALSE(out.recording);
  EXPECT_FALSE(steps_.recording);
  EXPECT_TRUE(out.status->starts_with("Cannot play replay: ")) << *out.status;
  EXPECT_NE(stderr_.find("Replay saved: "), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("Cannot play replay: "), std::string::npos) << stderr_;
  EXPECT_FALSE(out.playback_started);

  // A replays path that is a file: the listing fails.
  steps_.replays_dir = dir_.write("plain", "x");
  EXPECT_TRUE(act(ReplayAction::OpenList).status->starts_with("Cannot list replays: "));
  EXPECT_EQ(act(ReplayAction::PlayLatest).status, "No saved replay. Press F2 to record.");
  // A replays folder that becomes a file while recording: the save fails,
  // the run goes on.
  steps_.replays_dir = dir_ / "taken";
  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  record_frame();
  std::filesystem::remove_all(steps_.replays_dir);
  dir_.write("taken", "x");
  out = act(ReplayAction::RecordOrSave);
  EXPECT_TRUE(out.status->starts_with("Replay save failed: ")) << *out.status;
  EXPECT_TRUE(stderr_.starts_with("Cannot save replay: ")) << stderr_;
}

// F2 where no replay folder can be made refuses the recording at once, with
// the error shown and printed; a folder that can take one is made on the way
// and left empty.
TEST_F(ReplayActions, RecordingStartsOnlyWhereTheReplayCanBeSaved) {
  const auto file = dir_.write("plain", "x");
  for (const auto& folder : {file, file / "replays"}) {
    steps_.replays_dir = folder;
    const auto out = act(ReplayAction::RecordOrSave);
    EXPECT_FALSE(out.recording);
    EXPECT_FALSE(steps_.recording);
    ASSERT_TRUE(out.status) << folder;
    EXPECT_TRUE(out.status->starts_with(fmt::format("Cannot record replay: {}: ", folder.string()))) << *out.status;
    EXPECT_EQ(stderr_, *out.status + "\n");
  }
  steps_.replays_dir = dir_ / "new" / "replays";
  const auto out = act(ReplayAction::RecordOrSave);
  EXPECT_FALSE(out.status);
  EXPECT_TRUE(out.recording);
  EXPECT_TRUE(std::filesystem::is_empty(steps_.replays_dir));
}

// While a replay plays back, the settings the player changes are the live
// game's too; the rest of the live settings come back as they were.
TEST_F(ReplayActions, PlayerSettingsChangedDuringPlaybackStayWithTheLiveGame) {
  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  record_frame();
  ASSERT_EQ(act(ReplayAction::RecordOrSave).status, "Replay saved");
  live_.settings.aspect = AspectMode::Original;
  live_.settings.textures = TextureMode::Affine;
  ASSERT_TRUE(act(ReplayAction::PlayLatest).playback_started) << stderr_;
  ASSERT_EQ(live_.settings.aspect, AspectMode::Wide);
  PresentationSettings before = live_.settings;
  live_.settings.renderer = RendererMode::Original;
  live_.settings.hud.status = HudSize::Half;
  keep_player_settings(steps_, before, live_.settings);
  record_frame();  // the record's settings again, the viewer's renderer kept
  EXPECT_EQ(live_.settings.renderer, RendererMode::Original);
  EXPECT_EQ(live_.settings.hud.status, HudSize::Original);
  EXPECT_TRUE(act(ReplayAction::Stop).playback_stopped);
  PresentationSettings expected;
  expected.renderer = RendererMode::Original;
  expected.textures = TextureMode::Affine;
  expected.aspect = AspectMode::Original;
  expected.hud.status = HudSize::Half;
  EXPECT_EQ(live_.settings, expected);
}

TEST_F(ReplayActions, OneHourOfRecordsIsSavedAtOnce) {
  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  steps_.recording->frames.resize(kReplayFrameLimit - 2);
  record_frame();
  ASSERT_TRUE(steps_.recording.has_value()) << "215018 records: still recording";
  record_frame();
  EXPECT_FALSE(steps_.recording.has_value());
  const auto list = list_replays(steps_.replays_dir).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].label.ends_with("   59:59")) << list[0].label;
}

// With the camera preview on, a live playback presents through a fresh
// preview without output directory; the live one waits in the stash and
// returns unchanged when the playback stops.
TEST_F(ReplayActions, PlaybackPresentsThroughAFreshCameraPreview) {
  ASSERT_FALSE(act(ReplayAction::RecordOrSave).status);
  for (int i = 0; i < 2; ++i) record_frame();
  ASSERT_EQ(act(ReplayAction::RecordOrSave).status, "Replay saved");
  const auto previews = dir_ / "preview";
  auto preview = new_camera_preview(previews, 1);
  ASSERT_TRUE(preview) << preview.error().message;
  live_.camera_preview = std::move(*preview);
  live_.camera_preview->accepted_scenes = 7;  // the live preview's own count

  ASSERT_TRUE(act(ReplayAction::PlayLatest).playback_started) << stderr_;
  ASSERT_TRUE(live_.camera_preview);
  EXPECT_EQ(live_.camera_preview->accepted_scenes, 0u);
  EXPECT_FALSE(live_.camera_preview->output_dir);
  ASSERT_TRUE(steps_.stash && steps_.stash->camera_preview);
  EXPECT_EQ(steps_.stash->camera_preview->accepted_scenes, 7u);

  EXPECT_TRUE(act(ReplayAction::Stop).playback_stopped);
  ASSERT_TRUE(live_.camera_preview);
  EXPECT_EQ(live_.camera_preview->accepted_scenes, 7u);
  EXPECT_EQ(live_.camera_preview->output_dir, previews);
  // Without a preview the playback has none either.
  live_.camera_preview.reset();
  ASSERT_TRUE(act(ReplayAction::PlayLatest).playback_started) << stderr_;
  EXPECT_FALSE(live_.camera_preview);
  EXPECT_TRUE(act(ReplayAction::Stop).playback_stopped);
}

}  // namespace
}  // namespace corvanta
