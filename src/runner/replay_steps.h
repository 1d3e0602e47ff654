// The game runner's replay work: the offline playback of `--replay-play`
// (set up in place of the live state, applied frame by frame and compared
// after each frame), the recording of `--replay-record` (started at its
// frame, one record per frame, saved at the one-hour limit and at the end of
// the run), and the replays overlay's actions in the window, whose live
// playback sets the live game aside and gives it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "gba-core/src/exec.h"
#include "src/audio/enhanced_audio.h"
#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/game/drop_lifetime.h"
#include "src/menus/localization.h"
#include "src/platform/threads.h"
#include "src/replay/frame.h"
#include "src/replay/replay.h"
#include "src/wideview/camera_preview.h"

namespace corvanta {

// The live state a start record describes and playback replaces.
struct ReplayLiveState {
  gba::Machine& machine;
  std::optional<Output>& output;
  std::optional<Policy>& policy;
  PresentationSettings& settings;
  bool& preserve_cash;
  std::uint64_t& drop_start;
  std::optional<Language>& language;
  // The run's camera preview (none without --camera-preview); a live
  // playback presents through a fresh one of its own.
  std::optional<CameraPreview>& camera_preview;
};

// The live game set aside while a replay plays back in the window.
struct PlaybackStash {
  gba::Machine machine;
  std::optional<Output> output;
  std::optional<Policy> policy;
  PresentationSettings settings;
  bool preserve_cash = false;
  std::uint64_t drop_start = 0;
  std::optional<Language> language;
  std::optional<CameraPreview> camera_preview;
};

// A replay loading beside the frame loop for a live playback: its language
// compiles would otherwise hold the picture. Dropping it (Stop, the end of
// the run) asks the loader to stop at its next step and waits for it.
struct ReplayLoad {
  std::filesystem::path path;
  std::shared_ptr<Result<Replay>> replay;  // written by the loader before it finishes
  platform::Background loader;
};

struct ReplaySteps {
  gba::SharedRom cartridge;  // the verified image as read, never patched
  std::filesystem::path replays_dir;
  std::optional<Recording> recording;
  std::optional<Replay> playback;
  bool offline = false;                // the playback is --replay-play's
  std::optional<PlaybackStash> stash;  // the live game during a live playback
  std::optional<ReplayLoad> loading;   // a live playback's replay being loaded
  Frame frame;                         // the pass's record
  // Language changes made during the pass while recording; they go into
  // the pass's record.
  std::vector<LanguageChoice> frame_languages;
  // A text for the replays overlay: a mismatch, or the one-hour save.
  std::optional<std::string> status;
  // A recording that a language bound ended and that left no replay
  // ("No replay saved: {}"): a headless run ends with it.
  std::optional<Error> unsaved;

  bool active() const { return recording.has_value() || playback.has_value(); }
  bool playback_done() const { return playback && playback->cursor >= playback->frames.size(); }
};

// Loads the replay and puts its start record in place of the live state
// (the renderer choice stays the viewer's);
// returns the run's new frame limit (the snapshot's frame plus the records).
Result<std::uint64_t> start_offline_playback(ReplaySteps& steps, const std::filesystem::path& dir,
                                             ReplayLiveState live);

// Starts a recording once the replays folder has shown that it can take the
// replay (check_replays_folder).
Result<void> start_recording(ReplaySteps& steps, ReplayLiveState live);

// The aim of the pass: (active, angle) and the presentation flag.
struct PassAim {
  bool active = false;
  std::uint16_t angle = 0;
  bool presentation = false;
};

// Before the frame: applies the playback record under the cursor (keys, aim,
// settings but the renderer, camera mode, language changes in order), then
// assembles the pass's record.
Result<void> replay_before_frame(ReplaySteps& steps, ReplayLiveState live, PassAim& aim);

// A language change made during the pass. While recording it goes into the
// pass's record when the recording's language bounds (those a load checks)
// take it; a change that would cross a bound ends the recording with the
// record before the pass: it is saved, and the reason goes to standard error
// and the overlay's status line. When that leaves no replay (no record yet,
// or the save failed) the status and `unsaved` say "No replay saved: {}".
void record_language_change(ReplaySteps& steps, LanguageChoice choice);

// After the frame: the checksum, appended to a recording (saved at the
// one-hour limit) or compared with the playback record.
Result<void> replay_after_frame(ReplaySteps& steps, const gba::Machine& machine);

// The replays overlay's requests (window play).
enum class ReplayAction { RecordOrSave, PlayLatest, OpenList, PlayChosen, Stop };

// What the overlay shows after an action.
struct ReplayActionOutcome {
  std::optional<std::string> status;
  std::optional<std::vector<ReplayListEntry>> list;  // open the list with these
  bool recording = false;                            // the recording indicator
  bool playback_started = false;
  bool playback_stopped = false;
};

// Saves or starts a recording, lists the replays, starts loading a replay
// for a live playback beside the frame loop (a recording is saved first;
// status "Loading replay"; where no thread can be started it loads at once
// on the caller's thread) or stops the playback. While a replay loads, the
// live game plays on; Stop and another play request (F3 again) drop the load
// (status "Replay load stopped"), other actions wait for it ("Loading
// replay"). Escape is the live game's: it opens the pause menu, and a load
// that finishes meanwhile waits until the menus are closed
// (finish_replay_load). Failures are status texts: the run goes on.
ReplayActionOutcome handle_replay_action(ReplaySteps& steps, ReplayLiveState live, ReplayAction action,
                                         const std::filesystem::path& chosen = {});

// Once the replay being loaded is there (at once when `wait`), its live
// playback starts (the live game is set aside) or the failure is the
// status; none while it is still loading, while `hold` (a menu is open or a
// save-and-quit runs: the finished load waits) or when nothing loads.
std::optional<ReplayActionOutcome> finish_replay_load(ReplaySteps& steps, ReplayLiveState live, bool wait,
                                                      bool hold = false);

// While a replay plays back in the window, the settings the player changes
// (from `before` to `after`: the options menu, the renderer key) are the live
// game's choices too, given back with it when the playback ends.
void keep_player_settings(ReplaySteps& steps, const PresentationSettings& before, const PresentationSettings& after);

// Puts the set-aside live game back, all six settings included; false when
// nothing was set aside.
bool restore_live_state(ReplaySteps& steps, ReplayLiveState live);

// End of run: a recording still in progress is saved; none when it saved.
std::optional<Error> finish_recording(ReplaySteps& steps);

}  // namespace corvanta
