#include "src/runner/replay_steps.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "src/runner/camera_mode.h"
#include "src/runner/guest_ram.h"

namespace corvanta {
namespace {

Result<void> save_taken(ReplaySteps& steps) {
  Recording recording = std::move(*steps.recording);
  steps.recording.reset();
  auto saved = save_replay(std::move(recording), steps.replays_dir, steps.cartridge.bytes());
  if (!saved) return std::unexpected(saved.error());
  return {};
}

}  // namespace

Result<std::uint64_t> start_offline_playback(ReplaySteps& steps, const std::filesystem::path& dir,
                                             ReplayLiveState live) {
  auto loaded = load_replay(dir, steps.cartridge.bytes());
  if (!loaded) return std::unexpected(loaded.error());
  Initial& start = loaded->initial;
  const std::uint64_t first = start.machine.bus.frames;
  if (loaded->frames.size() > std::numeric_limits<std::uint64_t>::max() - first) {
    return fail_text("Replay frame overflow");
  }
  live.machine = std::move(start.machine);
  live.policy = std::move(start.drops);
  live.settings = start.settings;
  live.preserve_cash = start.preserve_cash;
  live.drop_start = start.drop_start;
  steps.playback = std::move(*loaded);
  return first + steps.playback->frames.size();
}

Result<void> start_recording(ReplaySteps& steps, ReplayLiveState live) {
  auto recording = build_start_record(live.machine, steps.cartridge.bytes(), live.policy, live.settings,
                                      live.preserve_cash, live.drop_start);
  if (!recording) return std::unexpected(recording.error());
  steps.recording = std::move(*recording);
  return {};
}

Result<void> replay_before_frame(ReplaySteps& steps, ReplayLiveState live, PassAim& aim) {
  if (!steps.active()) return {};
  gba::MemMap& bus = live.machine.bus;
  if (steps.playback) {
    const Frame& f = steps.playback->frames[steps.playback->cursor];
    bus.keys = f.keys;
    aim = {f.aim.has_value(), f.aim.value_or(0), f.aim_presentation};
    const RendererMode renderer = live.settings.renderer;
    live.settings = f.settings;
    live.settings.renderer = renderer;
    if (auto w = set_usa_camera_mode(bus, f.camera); !w) return w;
  }
  const std::uint8_t camera = guest::ewram_read<std::uint8_t>(bus.ewram, kCameraModeAddress).value_or(0);
  steps.frame = Frame{bus.keys,
                      aim.active ? std::optional<std::uint16_t>(aim.angle) : std::nullopt,
                      aim.presentation,
                      std::min<std::uint8_t>(camera, 3),
                      live.settings,
                      {},
                      0};
  return {};
}

Result<void> replay_after_frame(ReplaySteps& steps, const gba::Machine& machine) {
  if (!steps.active()) return {};
  const std::uint64_t checksum = frame_checksum_of(machine);
  if (steps.recording) {
    steps.frame.checksum = checksum;
    steps.recording->frames.push_back(std::move(steps.frame));
    if (steps.recording->frames.size() >= kReplayFrameLimit) return save_taken(steps);
    return {};
  }
  Replay& replay = *steps.playback;
  if (checksum == replay.frames[replay.cursor].checksum) {
    ++replay.cursor;
  } else {
    fmt::print(stderr, "Replay diverged at frame {}\n", replay.cursor);
    replay.cursor = replay.frames.size();
  }
  return {};
}

std::optional<Error> finish_recording(ReplaySteps& steps) {
  if (!steps.recording) return std::nullopt;
  if (auto saved = save_taken(steps); !saved) return saved.error();
  return std::nullopt;
}

}  // namespace corvanta
