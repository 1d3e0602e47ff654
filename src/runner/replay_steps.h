// The game runner's replay work in headless runs: the offline playback of
// `--replay-play` (set up in place of the live state, applied frame by frame
// and compared after each frame) and the recording of `--replay-record`
// (started at its frame, one record per frame, saved at the one-hour limit
// and at the end of the run).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/replay/frame.h"
#include "src/replay/replay.h"
#include "src/runner/drop_lifetime.h"

namespace corvanta {

// The live state a start record describes and playback replaces.
struct ReplayLiveState {
  gba::Machine& machine;
  std::optional<Policy>& policy;
  PresentationSettings& settings;
  bool& preserve_cash;
  std::uint64_t& drop_start;
};

struct ReplaySteps {
  gba::SharedRom cartridge;  // the verified image as read, never patched
  std::filesystem::path replays_dir;
  std::optional<Recording> recording;
  std::optional<Replay> playback;
  Frame frame;  // the pass's record

  bool active() const { return recording.has_value() || playback.has_value(); }
  bool playback_done() const { return playback && playback->cursor >= playback->frames.size(); }
};

// Loads the replay and puts its start record in place of the live state;
// returns the run's new frame limit (the snapshot's frame plus the records).
Result<std::uint64_t> start_offline_playback(ReplaySteps& steps, const std::filesystem::path& dir,
                                             ReplayLiveState live);

Result<void> start_recording(ReplaySteps& steps, ReplayLiveState live);

// The aim of the pass: (active, angle) and the presentation flag.
struct PassAim {
  bool active = false;
  std::uint16_t angle = 0;
  bool presentation = false;
};

// Before the frame: applies the playback record under the cursor (keys, aim,
// settings but the renderer, camera mode), then assembles the pass's record.
Result<void> replay_before_frame(ReplaySteps& steps, ReplayLiveState live, PassAim& aim);

// After the frame: the checksum, appended to a recording (saved at the
// one-hour limit) or compared with the playback record.
Result<void> replay_after_frame(ReplaySteps& steps, const gba::Machine& machine);

// End of run: a recording still in progress is saved; none when it saved.
std::optional<Error> finish_recording(ReplaySteps& steps);

}  // namespace corvanta
