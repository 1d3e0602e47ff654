/*
 * Joins the desktop window to the emulated machine during a play run. start_play_mode opens the
 * desktop and settles the presentation settings; desktop_step then takes in events and requests
 * and answers whether the pass emulates, starts again or quits, and present_step shows the
 * emulated frame. Requests from the menus and overlays wait in the Desktop object and are taken
 * out before they are served, so a failed one is not repeated on the next pass. Replays and
 * language changes can put another cartridge image into the machine, so the pause menu is checked
 * against that image's version afterwards.
 */
#include "src/runner/play_mode.h"

#include <algorithm>
#include <filesystem>
#include <tuple>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/desktop/cheats.h"
#include "src/game/camera_mode.h"
#include "src/game/guest_ram.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"
#include "src/runner/command_line.h"
#include "src/runner/language_steps.h"
#include "src/runner/session_recorder.h"
#include "src/session/save_media.h"

namespace corvanta {

namespace {

// EWRAM bytes of the guest's own sound settings.
constexpr std::uint32_t kGuestVolumeValid = 0x020003E4;
// Read as a volume only while the byte at kGuestVolumeValid is 1.
constexpr std::uint32_t kGuestVolume = 0x02010C61;
// The game's current language, which picks the pause menu's background.
constexpr std::uint32_t kGuestLanguage = 0x020303D0;

Result<void> refresh_title(Desktop& desktop, const RunnerCounters& counters, bool interpreter_only) {
  const NativeTotals totals = native_dispatch_stats(counters);
  return update_title(desktop, totals.native, totals.interpreted, interpreter_only);
}

// The camera shortcut's presses since the last pass, each one step of the
// guest's camera mode while the input is live and no replay plays back.
Result<void> apply_camera_presses(Desktop& desktop, gba::MemMap& bus, const DesktopStepArgs& args) {
  // The count is cleared before the input check, so presses made under scripted input or during a
  // playback are dropped instead of taking effect later.
  const std::uint32_t presses = std::exchange(desktop.camera_presses, 0);
  if (args.config.input || args.replays.playback) return {};
  for (std::uint32_t i = 0; i < presses; ++i) {
    auto mode = cycle_camera_mode(bus);
    // A press that yields no mode makes no sound and no session event, and the remaining presses
    // are still tried.
    if (!mode) continue;
    play_menu_sound(desktop);
    if (args.session) {
      // The event carries the frame count at the time of the change; a failed write ends the whole
      // desktop step with its error.
      if (auto w = record_camera_event(*args.session, bus.frames, *mode); !w) return w;
    }
    fmt::print(stderr, "Camera: {}\n", camera_mode_name(*mode));
  }
  return {};
}

Result<void> follow_live_language(Desktop& desktop, const DesktopStepArgs& args) {
  // The menu takes a pointer, so a live state without a language is passed as null.
  const auto& language = args.live.language;
  return follow_menu_language(desktop, args.config, args.live.machine, language ? &*language : nullptr);
}

// The pack list again after the options menu opened, and the language
// change it asked for (the pause menu follows it in the desktop step).
Result<void> language_steps(Desktop& desktop, gba::Machine& machine, const DesktopStepArgs& args) {
  LanguageRun& run = args.language;
  if (std::exchange(desktop.rescan_packs, false)) {
    // Packs are matched against the run's verified image when there is one, otherwise against the
    // cartridge bytes now in the machine.
    const auto& image = run.verified.empty() ? machine.bus.rom.bytes() : std::span<const std::uint8_t>(run.verified);
    update_language_packs(desktop, discover_language_packs(run.languages, image));
  }
  if (!desktop.language_request) return {};
  // There are two levels of optional here: the outer one says that a change was asked for, the
  // inner one is the choice itself and may be empty. The request is reset before it is applied, so
  // a choice that fails to load is not tried again on each pass.
  const std::optional<std::string> choice = std::move(*desktop.language_request);
  desktop.language_request.reset();
  // Taken once before the change, so the call and the line on standard error name the same frame.
  const std::uint64_t frame = machine.bus.frames;
  auto changed =
      apply_live_language_change(run, machine, choice, args.config.interpreter, frame, args.session, args.replays);
  if (!changed) {
    // A failed change is shown on the desktop together with the file applied so far, and the step
    // still succeeds: the run goes on.
    language_load_failed(desktop, run.applied_file, changed.error().message);
    return {};
  }
  fmt::print(stderr, "Language applied live at frame {}\n", frame);
  return {};
}

// A menu is open, on its way or a save-and-quit runs: a replay that finished
// loading waits.
bool replay_start_held(const Desktop& d) {
  // desktop_step passes the answer to finish_replay_load as its hold; the loaded replay stays in
  // the replay steps and is asked for again on later passes.
  return pause_menu_open(d) || save_and_quit_running(d) || synthesizer_busy(d) || d.options_menu ||
         d.replays.list_open || d.cheat.open;
}

ReplayAction replay_action_of(ReplayRequestKind kind) {
  switch (kind) {
    case ReplayRequestKind::ToggleRecording: return ReplayAction::RecordOrSave;
    case ReplayRequestKind::PlayLatest: return ReplayAction::PlayLatest;
    case ReplayRequestKind::OpenList: return ReplayAction::OpenList;
    case ReplayRequestKind::PlaySelected: return ReplayAction::PlayChosen;
    case ReplayRequestKind::StopPlayback: return ReplayAction::Stop;
  }
  // Reached only by a value outside the enumerators; it then counts as Stop.
  return ReplayAction::Stop;
}

// Shows the outcome of a replay action or of a finished replay load.
Result<void> show_replay_outcome(Desktop& desktop, ReplayActionOutcome out, const DesktopStepArgs& args) {
  ReplaysOverlay& overlay = desktop.replays;
  if (out.list) open_replay_list(overlay, std::move(*out.list));
  if (out.status) show_status_message(overlay, std::move(*out.status), desktop.clock.now());
  // Without a start or a stop the machine was not exchanged, so the replay mode and the pause menu
  // stay as they are. Otherwise playback_started is itself the new mode: a stop leaves it false
  // and so turns replay mode off.
  if (!out.playback_started && !out.playback_stopped) return {};
  set_replay_mode(desktop, out.playback_started);
  return follow_live_language(desktop, args);
}

// Serves the overlay's request and shows its outcome.
Result<void> serve_replay_request(Desktop& desktop, ReplayRequest request, const DesktopStepArgs& args) {
  // The path matters only for PlayChosen; the other actions do not read it.
  auto out = handle_replay_action(args.replays, args.live, replay_action_of(request.kind), request.path);
  return show_replay_outcome(desktop, std::move(out), args);
}

// Returns a reference to the one path the process keeps, so the setter can assign through it. As a
// function-local static it is built on first use and needs no start-up order between source files.
std::optional<std::filesystem::path>& executable_stand_in() {
  static std::optional<std::filesystem::path> path;
  return path;
}

}  // namespace

Result<std::filesystem::path> run_executable_path() {
  if (const auto& stand_in = executable_stand_in()) return *stand_in;
  return platform::executable_path();
}

void set_run_executable_path(std::optional<std::filesystem::path> path) { executable_stand_in() = std::move(path); }

// An error can come only from looking up the executable, so a run with --controls does not fail
// here. For an executable /games/run the default is /games/controls.cfg.
Result<std::filesystem::path> controls_path_of(const RunConfig& c) {
  if (c.controls) return *c.controls;
  auto exe = run_executable_path();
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
  // The textures are built on the desktop's renderer, so the desktop must exist first. Returning
  // PlayMode moves only the pointers, and the renderer stays where it is.
  play.textures = std::make_unique<FrameTextures>(play.desktop->renderer);
  // The command line's renderer, texture and aspect choices are kept; the
  // HUD sizes always come from the saved options.
  const PresentationSettings& saved = play.desktop->settings;
  // Original, Affine and Wide are the values that count as chosen on the command line. With the
  // aspect at Wide, for example, settings.aspect stays as the caller passed it; with another
  // aspect the saved one replaces it.
  if (c.presentation.renderer != RendererMode::Original) settings.renderer = saved.renderer;
  if (c.presentation.textures != TextureMode::Affine) settings.textures = saved.textures;
  if (c.presentation.aspect != AspectMode::Wide) settings.aspect = saved.aspect;
  settings.hud = saved.hud;
  return play;
}

// Call this once the live machine is back in place, because the menu is compared with the
// cartridge image of the machine given here.
Result<void> replay_mode_ended(PlayMode& play, const RunConfig& config, const gba::Machine& machine,
                               const Language* language) {
  set_replay_mode(*play.desktop, false);
  return follow_menu_language(*play.desktop, config, machine, language);
}

Result<void> follow_menu_language(Desktop& desktop, const RunConfig& config, const gba::Machine& machine,
                                  const Language* language) {
  // Equal versions end the call at once, which makes it cheap enough for desktop_step to call it
  // on each pass that gets that far.
  if (config.original_menus || desktop.menu_rom_version == machine.bus.rom.version) return {};
  if (auto w = install_game_menu(desktop, machine.bus.rom.bytes(), language); !w) return w;
  // Noted only after the menu was installed, so after a failure the versions still differ and a
  // later call tries again.
  desktop.menu_rom_version = machine.bus.rom.version;
  return {};
}
void sync_guest_settings(Desktop& desktop, const gba::MemMap& bus) {
  const auto volume = guest::ewram_byte(bus.ewram, kGuestVolume);
  if (guest::ewram_byte(bus.ewram, kGuestVolumeValid) == 1 && volume) {
    // Volumes run from 0 to 3. A guest byte of 7 becomes 3; if the menu volume was 2 it is stored
    // and sent to the audio, and the next call finds 3 equal to 3 and does nothing.
    const auto v = std::min<std::uint8_t>(*volume, 3);
    if (v != desktop.menu_volume) {
      desktop.menu_volume = v;
      // Without audio the volume is still remembered in menu_volume.
      if (desktop.audio) set_menu_sound_volume(*desktop.audio, v);
    }
  }
  // The shared resources are copied before their background changes.
  const auto language = guest::ewram_word(bus.ewram, kGuestLanguage);
  // Only the values 0 to 2 of a USA cartridge select a background. The comparison with the current
  // index keeps the resources from being copied again on each call.
  if (guest::is_usa_cartridge(bus.rom.bytes()) && language && *language < 3 && desktop.menu_resources &&
      *language != desktop.menu_resources->background_index) {
    auto resources = std::make_shared<MenuResources>(*desktop.menu_resources);
    resources->background_index = *language;
    desktop.menu_resources = std::move(resources);
    // An options menu that is already open is handed the new resources as well.
    if (desktop.options_menu) refresh_menu_resources(*desktop.options_menu, desktop.menu_resources);
  }
}

void pause_menu_hook(Desktop& desktop, const gba::Machine& machine, std::uint32_t key) {
  // Done first, so the hook runs with the volume and background the guest has set by this key.
  sync_guest_settings(desktop, machine.bus);
  GameMenu::guest_hook(desktop.menus.pause_menu, machine, key);
}

// The write request is tested first, so it is served even while a replay plays. Its failure,
// including a missing save file, goes to the pause menu and not to the caller; only the usual
// flush returns its error.
Result<void> save_after_frame(Desktop& desktop, SaveMedia* save, const gba::Machine& machine, bool replay_playing) {
  GameMenuState& menu = desktop.menus.pause_menu;
  if (menu.save_phase == kSaveWriteRequested) {
    GameMenu::save_finished(menu, save ? flush_save_media(*save, machine, true) : fail("No save file is configured"));
    return {};
  }
  if (!save || GameMenu::save_running(menu) || replay_playing) return {};
  return flush_save_media(*save, machine, false);
}

// The order matters: settings and events come first, then changes to the machine, then replay
// requests, and the hold of an idle game last. Again means that no frame is emulated in this pass.
Result<PassAction> desktop_step(PlayMode& play, gba::Machine& machine, const DesktopStepArgs& args, PassAim& aim) {
  Desktop& desktop = *play.desktop;
  auto& bus = machine.bus;
  ReplaySteps& replays = args.replays;
  // The status was left by the replay steps, for example at the end of a frame; taking it out
  // shows it once.
  if (auto status = std::exchange(replays.status, std::nullopt)) {
    show_status_message(desktop.replays, std::move(*status), desktop.clock.now());
  }
  // Copied afresh here because a recording can end after a frame, at its length limit. It is
  // copied again below wherever a replay action may have changed it.
  desktop.replays.recording = replays.recording.has_value();
  cheat_gate(desktop, bus);
  sync_guest_settings(desktop, bus);
  // A copy, because pump_events may change args.settings. The difference between the two is what
  // the player chose, and keep_player_settings carries it past the end of a playback.
  const PresentationSettings before = args.settings;
  auto pumped = pump_events(desktop, args.settings, args.config.camera_preview, args.context);
  if (!pumped) return std::unexpected(pumped.error());
  keep_player_settings(replays, before, args.settings);
  if (!pumped->keep_running) return PassAction::Quit;
  // An interrupt ends the run as closing the window does, once a running
  // save-and-quit has finished.
  if (platform::interrupt_signal() != 0 && !save_and_quit_running(desktop)) return PassAction::Quit;
  if (auto w = apply_camera_presses(desktop, bus, args); !w) return std::unexpected(w.error());
  if (auto w = language_steps(desktop, machine, args); !w) return std::unexpected(w.error());
  // The pause menu follows this step's change and the recorded changes
  // applied before it.
  if (auto w = follow_live_language(desktop, args); !w) return std::unexpected(w.error());
  const bool live = !args.config.input;
  // Scripted input keeps its own keys in the machine. During a playback replay_before_frame later
  // overwrites the keys set here.
  if (live) bus.keys = pumped->keys;
  // A replay loaded beside the frame loop starts playing, once no menu is
  // open and no save-and-quit runs.
  if (auto out = finish_replay_load(replays, args.live, false, replay_start_held(desktop))) {
    if (auto w = show_replay_outcome(desktop, std::move(*out), args); !w) return std::unexpected(w.error());
    desktop.replays.recording = replays.recording.has_value();
    // The machine is now the replay's, so the pass starts over with it. After a failed load
    // playback is empty and the live game continues below.
    if (replays.playback) return PassAction::Again;
  }
  // Taken out before it is served, so the pass that starts again does not find it a second time.
  if (auto request = std::exchange(desktop.replays.request, std::nullopt)) {
    if (auto w = serve_replay_request(desktop, std::move(*request), args); !w) return std::unexpected(w.error());
    desktop.replays.recording = replays.recording.has_value();
    return PassAction::Again;
  }
  // A held game shows its last picture again; a save the guest is making
  // keeps it running.
  if (desktop_idle(desktop)) {
    if (auto r = redraw_when_changed(desktop, *play.textures); !r) return std::unexpected(r.error());
    if (auto r = refresh_title(desktop, args.counters, args.config.interpreter); !r) return std::unexpected(r.error());
    return PassAction::Again;
  }
  // Under scripted input or the interpreter aim keeps what the caller passed in.
  if (live && !args.config.interpreter) {
    std::tie(aim.active, aim.angle) = update_mouse_aim(desktop, bus);
    aim.presentation = aim_presentation_gate(desktop);
  }
  return PassAction::Emulate;
}

Result<void> present_step(PlayMode& play, const gba::MemMap& bus, const PresentationSettings& settings,
                          std::optional<EnhancedPicture> enhanced, std::optional<std::span<const std::int16_t>> audio,
                          const RunnerCounters& counters, bool interpreter_only) {
  Desktop& desktop = *play.desktop;
  // The desktop draws from its own copy of the settings, so it is brought up to date before the
  // frame is presented.
  desktop.settings = settings;
  std::optional<std::span<const std::uint16_t>> pixels;
  if (enhanced) pixels = enhanced->pixels;
  if (auto r = present_frame(desktop, bus, pixels, *play.textures, audio); !r) return r;
  // Stored only after a successful present; an error above leaves the earlier value in place.
  desktop.aim_presentation = enhanced ? std::optional(enhanced->aim) : original_aim_presentation(bus);
  return refresh_title(desktop, counters, interpreter_only);
}

void print_play_stats(PlayMode& play) { print_stats(*play.desktop, *play.textures); }

Result<void> print_final_title(PlayMode& play, const RunnerCounters& counters, bool interpreter_only) {
  Desktop& desktop = *play.desktop;
  desktop.title_set = false;
  // Refreshed before the print, so the printed title is built with the run's final counters.
  if (auto r = refresh_title(desktop, counters, interpreter_only); !r) return r;
  fmt::print("window_title={}\n", window_title(desktop));
  return {};
}

}  // namespace corvanta
