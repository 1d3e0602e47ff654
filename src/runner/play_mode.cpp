#include "src/runner/play_mode.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/desktop/cheats.h"
#include "src/platform/process.h"
#include "src/runner/camera_mode.h"
#include "src/runner/command_line.h"
#include "src/runner/guest_ram.h"
#include "src/runner/language_steps.h"
#include "src/runner/session_recorder.h"

namespace corvanta {

namespace {

Result<void> refresh_title(Desktop& desktop, const RunnerCounters& counters, bool interpreter_only) {
  const NativeTotals totals = native_dispatch_stats(counters);
  return update_title(desktop, totals.native, totals.interpreted, interpreter_only);
}

// The camera shortcut's presses since the last pass, each one step of the
// guest's camera mode while the input is live and no replay plays back.
Result<void> apply_camera_presses(Desktop& desktop, gba::MemMap& bus, const DesktopStepArgs& args) {
  const std::uint32_t presses = std::exchange(desktop.camera_presses, 0);
  if (args.config.input || args.replays.playback) return {};
  for (std::uint32_t i = 0; i < presses; ++i) {
    auto mode = cycle_camera_mode(bus);
    if (!mode) continue;
    play_menu_sound(desktop);
    if (args.session) {
      if (auto w = record_camera_event(*args.session, bus.frames, *mode); !w) return w;
    }
    fmt::print(stderr, "Camera: {}\n", camera_mode_name(*mode));
  }
  return {};
}

// The pack list again after the options menu opened, and the language
// change it asked for.
void language_steps(Desktop& desktop, gba::Machine& machine, const DesktopStepArgs& args) {
  LanguageRun& run = args.language;
  if (std::exchange(desktop.rescan_packs, false)) {
    const auto& image = run.verified.empty() ? machine.bus.rom.bytes() : std::span<const std::uint8_t>(run.verified);
    update_language_packs(desktop, discover_language_packs(run.languages, image));
  }
  if (!desktop.language_request) return;
  const std::optional<std::string> choice = std::move(*desktop.language_request);
  desktop.language_request.reset();
  const std::uint64_t frame = machine.bus.frames;
  std::vector<LanguageChoice>* frame_languages = args.replays.recording ? &args.replays.frame_languages : nullptr;
  auto changed = apply_live_language_change(run, machine, choice, args.config.interpreter, frame, args.session,
                                            frame_languages);
  if (!changed) {
    language_load_failed(desktop, run.applied_file, changed.error().message);
    return;
  }
  fmt::print(stderr, "Language applied live at frame {}\n", frame);
}

ReplayAction replay_action_of(ReplayRequestKind kind) {
  switch (kind) {
    case ReplayRequestKind::ToggleRecording: return ReplayAction::RecordOrSave;
    case ReplayRequestKind::PlayLatest: return ReplayAction::PlayLatest;
    case ReplayRequestKind::OpenList: return ReplayAction::OpenList;
    case ReplayRequestKind::PlaySelected: return ReplayAction::PlayChosen;
    case ReplayRequestKind::StopPlayback: return ReplayAction::Stop;
  }
  return ReplayAction::Stop;
}

// Serves the overlay's request and shows its outcome.
void serve_replay_request(Desktop& desktop, ReplayRequest request, const DesktopStepArgs& args) {
  auto out = handle_replay_action(args.replays, args.live, replay_action_of(request.kind), request.path);
  ReplaysOverlay& overlay = desktop.replays;
  if (out.playback_started) set_replay_mode(desktop, true);
  if (out.playback_stopped) set_replay_mode(desktop, false);
  if (out.list) open_replay_list(overlay, std::move(*out.list));
  if (out.status) show_status_message(overlay, std::move(*out.status), desktop.clock.now());
}

}  // namespace

Result<std::filesystem::path> controls_path_of(const RunConfig& c) {
  if (c.controls) return *c.controls;
  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  return exe->parent_path() / "controls.cfg";
}

Result<PlayMode> start_play_mode(const RunConfig& c, PresentationSettings& settings) {
  auto controls_path = controls_path_of(c);
  if (!controls_path) return std::unexpected(controls_path.error());
  auto desktop = Desktop::create(controls_path->string());
  if (!desktop) return std::unexpected(desktop.error());
  PlayMode play;
  play.desktop = std::move(*desktop);
  play.textures = std::make_unique<FrameTextures>(play.desktop->renderer);
  // The command line's renderer, texture and aspect choices are kept; the
  // HUD sizes always come from the saved options.
  const PresentationSettings& saved = play.desktop->settings;
  if (c.presentation.renderer != RendererMode::Original) settings.renderer = saved.renderer;
  if (c.presentation.textures != TextureMode::Affine) settings.textures = saved.textures;
  if (c.presentation.aspect != AspectMode::Wide) settings.aspect = saved.aspect;
  settings.hud = saved.hud;
  return play;
}

void replay_mode_ended(PlayMode& play) { set_replay_mode(*play.desktop, false); }

Result<PassAction> desktop_step(PlayMode& play, gba::Machine& machine, const DesktopStepArgs& args, PassAim& aim) {
  Desktop& desktop = *play.desktop;
  auto& bus = machine.bus;
  ReplaySteps& replays = args.replays;
  if (auto status = std::exchange(replays.status, std::nullopt)) {
    show_status_message(desktop.replays, std::move(*status), desktop.clock.now());
  }
  desktop.replays.recording = replays.recording.has_value();
  cheat_gate(desktop, bus);
  sync_guest_settings(desktop, bus);
  auto pumped = pump_events(desktop, args.settings, args.config.camera_preview, args.context);
  if (!pumped) return std::unexpected(pumped.error());
  if (!pumped->keep_running) return PassAction::Quit;
  if (auto w = apply_camera_presses(desktop, bus, args); !w) return std::unexpected(w.error());
  language_steps(desktop, machine, args);
  const bool live = !args.config.input;
  if (live) bus.keys = pumped->keys;
  if (auto request = std::exchange(desktop.replays.request, std::nullopt)) {
    serve_replay_request(desktop, std::move(*request), args);
    desktop.replays.recording = replays.recording.has_value();
    return PassAction::Again;
  }
  // A held game shows its last picture again; a save the guest is making
  // keeps it running.
  if (desktop.replays.list_open || desktop.options_menu ||
      (!desktop.menus.save_in_progress && (desktop.paused || !desktop.focused))) {
    if (auto r = redraw(desktop, *play.textures); !r) return std::unexpected(r.error());
    if (auto r = refresh_title(desktop, args.counters, args.config.interpreter); !r) return std::unexpected(r.error());
    return PassAction::Again;
  }
  if (live && !args.config.interpreter) {
    std::tie(aim.active, aim.angle) = update_mouse_aim(desktop, bus);
    aim.presentation = aim_presentation_gate(desktop);
  }
  return PassAction::Emulate;
}

Result<void> present_step(PlayMode& play, const gba::MemMap& bus, const PresentationSettings& settings,
                          std::optional<std::span<const std::int16_t>> audio, const RunnerCounters& counters,
                          bool interpreter_only) {
  Desktop& desktop = *play.desktop;
  desktop.settings = settings;
  if (auto r = present_frame(desktop, bus, std::nullopt, *play.textures, audio); !r) return r;
  desktop.aim_presentation = original_aim_presentation(bus);
  return refresh_title(desktop, counters, interpreter_only);
}

void print_play_stats(PlayMode& play) { print_stats(*play.desktop, *play.textures); }

Result<void> print_final_title(PlayMode& play, const RunnerCounters& counters, bool interpreter_only) {
  Desktop& desktop = *play.desktop;
  desktop.title_set = false;
  if (auto r = refresh_title(desktop, counters, interpreter_only); !r) return r;
  fmt::print("window_title={}\n", window_title(desktop));
  return {};
}

}  // namespace corvanta
