#pragma once

// The state one game run owns, shared by the run's stages: set-up
// (run_setup.cpp), the frame loop (game_process.cpp), the frame's outputs
// (frame_outputs.cpp) and the closing steps (run_closing.cpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/audio/enhanced_audio.h"
#include "src/common/presentation.h"
#include "src/diag/block_check.h"
#include "src/diag/pickup_probe.h"
#include "src/game/drop_lifetime.h"
#include "src/game/mouse_aim.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/runner/command_line.h"
#include "src/runner/frame_captures.h"
#include "src/runner/language_steps.h"
#include "src/runner/play_mode.h"
#include "src/runner/preview_steps.h"
#include "src/runner/replay_steps.h"
#include "src/runner/session_recorder.h"
#include "src/session/input_script.h"
#include "src/session/save_media.h"
#include "src/wideview/scene_replay.h"

namespace corvanta {

// The features whose guest-key hooks can run in a frame's steps.
struct StepHookSet {
  bool drop_lifetime = false;  // a drop-lifetime policy, at or after its start frame
  bool cash = false;           // --preserve-cash
  bool play = false;           // the main-menu frame and the pause menu's hooks
  bool pickup = false;         // the pickup probe
  bool glyphs = false;         // a language is installed
  bool traced_glyphs = false;  // ... and the text trace is on
  bool preview = false;        // the camera preview's capture keys
  friend bool operator==(const StepHookSet&, const StepHookSet&) = default;
};

// Per entry of the BlockMap, whether its key has a hook of `set`; and the
// step loop's direct table, without the keys that have one.
struct StepHookMarks {
  StepHookSet set;
  std::vector<std::uint8_t> hooked;  // empty until the first native frame
  std::optional<DirectBlocks> direct;  // built at the first native frame
  std::vector<std::uint32_t> cleared;  // keys of `direct` cleared for `set`
  bool any = false;                    // some key of the map has a hook of `set`
  // The pending capture's keys, marked and cleared on top of `set`'s while
  // the capture is pending.
  PendingCaptureKeys pending;
};

// Everything the run owns between set-up and the end of the run.
struct Runner {
  RunConfig config;
  std::vector<CameraEvent> camera_events;
  std::size_t camera_cursor = 0;
  std::optional<std::vector<AimSample>> aim_rows;
  std::optional<Policy> policy;
  std::optional<PickupProbe> pickup;
  std::optional<BlockCheck> block_check;
  std::optional<SceneReplay> scene_replay;
  std::optional<std::uint32_t> drop_seconds;
  std::uint64_t drop_start = 0;
  bool preserve_cash = false;
  std::uint64_t retained_checks = 0;
  std::optional<gba::Machine> machine;
  // The run's one record of the presentation settings: the command line's,
  // then enhanced.cfg's in play mode. The options menu changes it, recording
  // stores it, a playing replay replaces it and the picture follows it.
  PresentationSettings settings;
  ReplaySteps replays;
  std::optional<Output> output;
  std::optional<FrameCaptures> captures;
  std::optional<SaveMedia> save;
  std::optional<SessionRecorder> session;
  std::optional<platform::OutputFile> frame_profile;
  std::string frame_profile_row;  // the row being written, its room kept from frame to frame
  std::optional<NativeLibraries> native;
  LanguageRun language;
  NativeCallbackTable callback_table{};
  NativeStepCounters step_counters;
  std::vector<std::uint64_t> selected;
  StepHookMarks hook_marks;
  std::string hashes_text;
  std::uint64_t run_start = 0;
  std::optional<PlayMode> play;
  PreviewRun preview;
  // The live game's counters, set aside while a replay plays back in the window.
  struct LiveCounters {
    NativeStepCounters steps;
    std::vector<std::uint64_t> selected;
    std::uint64_t retained_checks = 0;
    NativeStats stats;  // the process-wide native statistics
  };
  std::optional<LiveCounters> live_counters;

  RunnerCounters counters() const {
    return RunnerCounters{selected, step_counters.dispatch_miss_steps, step_counters.rejected_fallback_steps};
  }
};

inline std::uint64_t elapsed_ns(std::optional<std::uint64_t> since) {
  return since ? platform::monotonic_nanos() - *since : 0;
}

// The live game's state that a replay sets aside and gives back.
ReplayLiveState live_state(Runner& r);
// A live playback counts from zero and records no fallbacks; its end gives
// the live game's counters back (the playback's are dropped).
void follow_playback_counters(Runner& r);
// The recorded session, set aside while a replay plays back in the window.
SessionRecorder* live_session(Runner& r);

// Reads the run's inputs and opens everything the configuration asks for.
Result<void> set_up_run(Runner& r);
// Everything a finished frame feeds: traces, captures, hashes, the save, the
// wide view, sound, the window and the profiles.
Result<void> frame_outputs(Runner& r, std::uint64_t native_ns, std::optional<std::uint64_t> frame_start);
// Gives a playing replay's live state back, saves a recording and runs the
// closing steps (summaries, reports, final lines).
Result<void> end_of_run(Runner& r);

}  // namespace corvanta
