/*
 * Records play as frames of input with a checksum, and plays such recordings back.
 * replay_before_frame runs ahead of each emulated frame, to set the recorded input or note the
 * live one, and replay_after_frame follows it, to store or compare the checksum. A live playback
 * loads on a background thread, is started by finish_replay_load, and puts the live state into a
 * stash that restore_live_state brings back. An offline playback has no stash, so there is nothing
 * to return to.
 */
#include "src/runner/replay_steps.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "src/common/presentation_json.h"
#include "src/game/camera_mode.h"
#include "src/game/guest_ram.h"
#include "src/platform/process_info.h"
#include "src/platform/threads.h"
#include "src/wideview/row_split.h"

namespace corvanta {
namespace {

// The status while a live playback's replay loads beside the frame loop.
constexpr std::string_view kLoadingReplay = "Loading replay";

// The recording is taken out before the save, so it has ended even when the save fails. A
// recording without frames, for which no replay is written, counts as success here.
Result<void> save_taken(ReplaySteps& steps) {
  Recording recording = std::move(*steps.recording);
  steps.recording.reset();
  auto saved = save_replay(std::move(recording), steps.replays_dir, steps.cartridge.bytes());
  if (!saved) return std::unexpected(saved.error());
  return {};
}

// A replay's settings in place of the shown ones; the renderer choice stays
// the viewer's.
void show_recorded_settings(PresentationSettings& shown, const PresentationSettings& recorded) {
  // Read before the assignment below overwrites it.
  const RendererMode renderer = shown.renderer;
  shown = recorded;
  shown.renderer = renderer;
}

// The start record's state in place of the live one.
void install_start_record(Initial& start, ReplayLiveState live) {
  live.machine = std::move(start.machine);
  live.output = std::move(start.audio);
  live.policy = std::move(start.drops);
  show_recorded_settings(live.settings, start.settings);
  live.preserve_cash = start.preserve_cash;
  live.drop_start = start.drop_start;
  live.language = std::move(start.language);
}

}  // namespace

// Returns the frame count at which the playback ends: a start at frame 1000 with 600 recorded
// frames gives 1600.
Result<std::uint64_t> start_offline_playback(ReplaySteps& steps, const std::filesystem::path& dir,
                                             ReplayLiveState live) {
  auto loaded = load_replay(dir, steps.cartridge.bytes());
  if (!loaded) return std::unexpected(loaded.error());
  Initial& start = loaded->initial;
  // Read now, because install_start_record moves the machine away.
  const std::uint64_t first = start.machine.bus.frames;
  // Written as a subtraction so that the test itself cannot wrap around.
  if (loaded->frames.size() > std::numeric_limits<std::uint64_t>::max() - first) {
    return fail_text("Replay frame overflow");
  }
  install_start_record(start, live);
  steps.playback = std::move(*loaded);
  steps.offline = true;
  return first + steps.playback->frames.size();
}

Result<void> start_recording(ReplaySteps& steps, ReplayLiveState live) {
  // A folder that cannot be used is reported at the start, not after the play has been recorded.
  if (auto w = check_replays_folder(steps.replays_dir); !w) return w;
  auto recording = build_start_record(live.machine, steps.cartridge.bytes(), live.output, live.policy, live.language,
                                      live.settings, live.preserve_cash, live.drop_start);
  if (!recording) return std::unexpected(recording.error());
  steps.recording = std::move(*recording);
  // Changes noted for an earlier recording must not enter this one's first frame.
  steps.frame_languages.clear();
  return {};
}

Result<void> replay_before_frame(ReplaySteps& steps, ReplayLiveState live, PassAim& aim) {
  if (!steps.active()) return {};
  gba::MemMap& bus = live.machine.bus;
  if (steps.playback) {
    // Needs a cursor below the number of frames; nothing here checks it.
    const Frame& f = steps.playback->frames[steps.playback->cursor];
    bus.keys = f.keys;
    // A frame without an aim turns aiming off and gives angle 0.
    aim = {f.aim.has_value(), f.aim.value_or(0), f.aim_presentation};
    show_recorded_settings(live.settings, f.settings);
    if (auto w = set_usa_camera_mode(bus, f.camera); !w) return w;
    // Each change switches to a language the load compiled.
    for (const LanguageChoice& choice : f.language) {
      // get_if gives null when the choice is not a pack, and the switch is told so by that
      // pointer.
      if (auto w = switch_replay_language(*steps.playback, std::get_if<LanguagePackBytes>(&choice), live.machine,
                                          live.language, steps.cartridge.bytes());
          !w) {
        return w;
      }
    }
  }
  const std::uint8_t camera = guest::ewram_read<std::uint8_t>(bus.ewram, kCameraModeAddress).value_or(0);
  // The input is noted before the frame runs, and the last field, the checksum, stays 0 until
  // replay_after_frame fills it in. Taking frame_languages out ties each change to one frame. The
  // camera byte is capped, so 9 is stored as 3, and an unreadable one is stored as 0. A playback
  // passes here too, but the frame is stored only while recording.
  steps.frame = Frame{bus.keys,
                      aim.active ? std::optional<std::uint16_t>(aim.angle) : std::nullopt,
                      aim.presentation,
                      std::min<std::uint8_t>(camera, 3),
                      live.settings,
                      std::exchange(steps.frame_languages, {}),
                      0};
  return {};
}

Result<void> replay_after_frame(ReplaySteps& steps, const gba::Machine& machine) {
  if (!steps.active()) return {};
  const std::uint64_t checksum = frame_checksum_of(machine);
  if (steps.recording) {
    steps.frame.checksum = checksum;
    steps.recording->frames.push_back(std::move(steps.frame));
    // Tested after the push, so the frame that reaches the limit is part of the saved replay. A
    // failed save at this point is returned to the caller as an error.
    if (steps.recording->frames.size() < kReplayFrameLimit) return {};
    if (auto w = save_taken(steps); !w) return w;
    steps.status = "Replay saved (one-hour limit)";
    return {};
  }
  Replay& replay = *steps.playback;
  // Only a matching checksum moves on to the next frame. The frame number in the message is
  // counted from 0 within the replay.
  if (checksum == replay.frames[replay.cursor].checksum) {
    ++replay.cursor;
  } else {
    fmt::print(stderr, "Replay diverged at frame {}\n", replay.cursor);
    steps.status = "Replay stopped: simulation mismatch";
    // Moving the cursor to the end makes the replay count as played out, so no further recorded
    // input is used after the mismatch.
    replay.cursor = replay.frames.size();
  }
  return {};
}

namespace {

struct ActionSave {
  std::string status;
  std::optional<std::string> unsaved;  // why no replay was saved: the save's error, or "" for no frames
};

// Saves the recording for an action.
ActionSave save_for_action(ReplaySteps& steps) {
  Recording recording = std::move(*steps.recording);
  steps.recording.reset();
  auto saved = save_replay(std::move(recording), steps.replays_dir, steps.cartridge.bytes());
  if (!saved) {
    fmt::print(stderr, "Cannot save replay: {}\n", saved.error().message);
    return {fmt::format("Replay save failed: {}", saved.error().message), saved.error().message};
  }
  // The save succeeded but gave no path, because the recording held no frames.
  if (!*saved) return {"Empty replay discarded", std::string()};
  fmt::print(stderr, "Replay saved: {}\n", (*saved)->string());
  return {"Replay saved", std::nullopt};
}

}  // namespace

void record_language_change(ReplaySteps& steps, LanguageChoice choice) {
  if (!steps.recording) return;
  // The index of the record now being built: with 300 frames stored, 0 to 299, the change belongs
  // to record 300.
  const std::uint64_t record = steps.recording->frames.size();
  auto taken = take_language_change(steps.recording->languages, record, std::get_if<LanguagePackBytes>(&choice));
  if (taken) {
    // Moved only now, since the call above still read the pack inside choice.
    steps.frame_languages.push_back(std::move(choice));
    return;
  }
  // The pass's record is not taken: the replay ends with the one before.
  steps.frame_languages.clear();
  fmt::print(stderr, "Replay recording ended before frame {}: {}\n", record, taken.error().message);
  const ActionSave saved = save_for_action(steps);
  if (saved.unsaved) {
    // Nothing of the recording is kept: said plainly, and the run is told.
    const std::string& why = saved.unsaved->empty() ? taken.error().message : *saved.unsaved;
    steps.unsaved = Error{fmt::format("No replay saved: {}", why)};
    steps.status = steps.unsaved->message;
    return;
  }
  steps.status = fmt::format("Recording ended: {}. {}", taken.error().message, saved.status);
}

namespace {

// A fresh camera preview without output directory for a live playback,
// when the live run shows the camera preview.
Result<std::optional<CameraPreview>> playback_preview(ReplayLiveState live) {
  // Success with an empty value: the playback then runs without a preview.
  if (!live.camera_preview) return std::optional<CameraPreview>();
  auto preview = new_camera_preview(std::nullopt, rendering_processors());
  if (!preview) return std::unexpected(preview.error());
  return std::optional(std::move(*preview));
}

void start_live_playback(ReplaySteps& steps, ReplayLiveState live, const std::filesystem::path& path,
                         Result<Replay> loaded, ReplayActionOutcome& out) {
  // The preview is built only after a good load. Until both have succeeded nothing of the live
  // state is touched, so a failure leaves the live game as it was.
  auto preview = loaded ? playback_preview(live) : Result<std::optional<CameraPreview>>();
  if (!loaded || !preview) {
    const std::string& message = loaded ? preview.error().message : loaded.error().message;
    fmt::print(stderr, "Cannot play replay: {}\n", message);
    out.status = fmt::format("Cannot play replay: {}", message);
    return;
  }
  Replay& replay = *loaded;
  // The live state must be put away before the start record is installed over it. The settings are
  // copied, not moved, because show_recorded_settings still reads the viewer's renderer from them.
  steps.stash = PlaybackStash{std::move(live.machine),  std::move(live.output),   std::move(live.policy),
                              live.settings,            live.preserve_cash,       live.drop_start,
                              std::move(live.language), std::move(live.camera_preview)};
  live.camera_preview = std::move(*preview);
  install_start_record(replay.initial, live);
  steps.playback = std::move(replay);
  steps.offline = false;
  fmt::print(stderr, "Replay started: {}\n", path.string());
  out.playback_started = true;
}

}  // namespace

// Gives nothing while there is no load to finish. With wait set, the hold is ignored and the call
// blocks until the loader ends; otherwise a held or unfinished load stays for a later call.
std::optional<ReplayActionOutcome> finish_replay_load(ReplaySteps& steps, ReplayLiveState live, bool wait,
                                                      bool hold) {
  if (!steps.loading) return std::nullopt;
  ReplayLoad& loading = *steps.loading;
  if (!wait && (hold || !platform::background_finished(loading.loader))) return std::nullopt;
  // The loader's thread ends before its result is taken.
  platform::join_background(loading.loader);
  // The result and the path are taken out before the reset, which ends the life of what loading
  // refers to.
  Result<Replay> loaded = std::move(*loading.replay);
  const std::filesystem::path path = std::move(loading.path);
  steps.loading.reset();
  // The load's compiles are done: what they took beside the kept languages goes back.
  platform::release_free_memory();
  ReplayActionOutcome out;
  start_live_playback(steps, live, path, std::move(loaded), out);
  out.recording = steps.recording.has_value();
  return out;
}

ReplayActionOutcome handle_replay_action(ReplaySteps& steps, ReplayLiveState live, ReplayAction action,
                                         const std::filesystem::path& chosen) {
  ReplayActionOutcome out;
  out.recording = steps.recording.has_value();
  const bool play = action == ReplayAction::PlayLatest || action == ReplayAction::PlayChosen;
  // While a replay loads, Stop and both play actions only cancel it. To play another replay the
  // player has to ask again.
  if (steps.loading && (action == ReplayAction::Stop || play)) {
    steps.loading.reset();
    fmt::print(stderr, "{}\n", kReplayLoadStopped);
    out.status = std::string(kReplayLoadStopped);
    return out;
  }
  if (action == ReplayAction::Stop) {
    // False when there was no live playback to leave.
    out.playback_stopped = restore_live_state(steps, live);
    return out;
  }
  // Recording and the list wait for the load: the request is answered with the loading status and
  // dropped.
  if (steps.loading) {
    out.status = std::string(kLoadingReplay);
    return out;
  }
  if (action == ReplayAction::OpenList) {
    auto list = list_replays(steps.replays_dir);
    if (list) {
      out.list = std::move(*list);
    } else {
      out.status = fmt::format("Cannot list replays: {}", list.error().message);
    }
    return out;
  }
  // The three actions that remain all end a running recording. RecordOrSave is finished with that;
  // a play action goes on, and because the save comes before the listing, PlayLatest can find the
  // replay just written. Its later status replaces the one from the save.
  if (steps.recording) {
    out.status = save_for_action(steps).status;
    out.recording = false;
    if (action == ReplayAction::RecordOrSave) return out;
  } else if (action == ReplayAction::RecordOrSave) {
    if (auto started = start_recording(steps, live); !started) {
      fmt::print(stderr, "Cannot record replay: {}\n", started.error().message);
      out.status = fmt::format("Cannot record replay: {}", started.error().message);
    }
    out.recording = steps.recording.has_value();
    return out;
  }
  std::filesystem::path path = chosen;
  if (action == ReplayAction::PlayLatest) {
    auto list = list_replays(steps.replays_dir);
    // A folder that cannot be listed and an empty one give the same message.
    if (!list || list->empty()) {
      out.status = "No saved replay. Press F2 to record.";
      return out;
    }
    path = list->front().path;
  }
  // The cartridge's buffer is shared, and never patched: the load reads it
  // beside the frame loop.
  auto replay = std::make_shared<Result<Replay>>(std::unexpected(Error{}));
  steps.loading.emplace(path, replay,
                        platform::start_background("replay-load", [path, replay, cartridge = steps.cartridge](
                                                                      const std::atomic<bool>& stop) {
                          *replay = load_replay(path, cartridge.bytes(), nullptr, &stop);
                        }));
  out.status = std::string(kLoadingReplay);
  return out;
}

void keep_player_settings(ReplaySteps& steps, const PresentationSettings& before,
                          const PresentationSettings& after) {
  // Without a stash the live settings are the shown ones and nothing needs carrying over. With
  // one, only what differs between before and after is taken, so the replay's own settings do not
  // reach the live game.
  if (steps.stash) json::take_changes(steps.stash->settings, before, after);
}

// Returns false and changes nothing when no stash is held, as in an offline playback.
bool restore_live_state(ReplaySteps& steps, ReplayLiveState live) {
  if (!steps.stash) return false;
  PlaybackStash& s = *steps.stash;
  live.machine = std::move(s.machine);
  live.output = std::move(s.output);
  live.policy = std::move(s.policy);
  live.settings = s.settings;
  live.preserve_cash = s.preserve_cash;
  live.drop_start = s.drop_start;
  live.language = std::move(s.language);
  live.camera_preview = std::move(s.camera_preview);
  // s refers into the stash, so the reset comes after the last move out of it.
  steps.stash.reset();
  steps.playback.reset();
  // The playback's languages and images are freed: their memory goes back.
  platform::release_free_memory();
  return true;
}

// An empty result means either that nothing was being recorded or that the save succeeded; only a
// failed save gives an error.
std::optional<Error> finish_recording(ReplaySteps& steps) {
  if (!steps.recording) return std::nullopt;
  if (auto saved = save_taken(steps); !saved) return saved.error();
  return std::nullopt;
}

}  // namespace corvanta
