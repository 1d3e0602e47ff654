// The frame loop's play-mode stages: the desktop is set up after the
// cartridge save and session, gives each pass its input (or holds the game),
// and presents each emulated frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/desktop/desktop.h"
#include "src/game/control_context.h"
#include "src/native/native_stats.h"
#include "src/runner/language_steps.h"
#include "src/runner/replay_steps.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

struct RunConfig;
struct SessionRecorder;
struct SaveMedia;

struct PlayMode {
  std::unique_ptr<Desktop> desktop;
  std::unique_ptr<FrameTextures> textures;  // released before the desktop

  PlayMode() = default;
  PlayMode(PlayMode&&) = default;
  PlayMode& operator=(PlayMode&&) = default;
  ~PlayMode() { textures.reset(); }
};

// Opens the desktop with the run's controls file and takes the saved
// presentation settings into `settings`, except those the command line chose.
Result<PlayMode> start_play_mode(const RunConfig& config, PresentationSettings& settings);

// What a pass does after the desktop step.
enum class PassAction { Emulate, Again, Quit };

struct DesktopStepArgs {
  const RunConfig& config;
  PresentationSettings& settings;
  ControlContext context;
  SessionRecorder* session;  // none: no session recorded
  RunnerCounters counters;   // for the window title of a pass that only redraws
  ReplaySteps& replays;
  ReplayLiveState live;
  LanguageRun& language;
};

// The desktop step of a pass: the replay status, the cheat gate and guest
// settings, the events, the camera shortcut, the language pack list and a
// live language change, the key mask (into the machine with live input), a
// replays overlay request (the pass then starts again), the hold of a paused
// or unfocused game or an open menu (the last picture again) and mouse aim.
Result<PassAction> desktop_step(PlayMode& play, gba::Machine& machine, const DesktopStepArgs& args, PassAim& aim);

// The camera preview's Enhanced frame with where it drew the player.
struct EnhancedPicture {
  std::span<const std::uint16_t> pixels;
  AimPresentation aim;
};

// Presents the emulated frame (or the Enhanced frame when there is one) with
// its audio (the machine's own samples when none are given), keeps the aim
// presentation and refreshes the title.
Result<void> present_step(PlayMode& play, const gba::MemMap& bus, const PresentationSettings& settings,
                          std::optional<EnhancedPicture> enhanced, std::optional<std::span<const std::int16_t>> audio,
                          const RunnerCounters& counters, bool interpreter_only);

// The end of a play run: the statistics line, the final title and
// "window_title={}".
void print_play_stats(PlayMode& play);
Result<void> print_final_title(PlayMode& play, const RunnerCounters& counters, bool interpreter_only);

// The path the run takes as its executable's, from which the folders beside
// it derive (the languages folder, the default controls file): the running
// executable's, unless a test that runs game processes inside its own process
// gives its scratch folder's stand-in; none gives back the real one.
Result<std::filesystem::path> run_executable_path();
void set_run_executable_path(std::optional<std::filesystem::path> path);

// The controls file of a play run: --controls, or controls.cfg beside the
// executable.
Result<std::filesystem::path> controls_path_of(const RunConfig& config);

// A live playback ended: the desktop leaves replay mode and the pause menu
// follows the live game.
[[nodiscard]] Result<void> replay_mode_ended(PlayMode& play, const RunConfig& config, const gba::Machine& machine,
                                             const Language* language);
// Unless the run keeps the game's own menus, builds the pause menu again
// when the machine's cartridge image is not the one it was built from: after
// every language change (options menu, recorded changes, a replay's
// changes, a playback's start and end).
[[nodiscard]] Result<void> follow_menu_language(Desktop& desktop, const RunConfig& config,
                                                const gba::Machine& machine, const Language* language);
// Takes the guest's own menu volume and language into the desktop: the menu
// sound's volume and the pause menu's background.
void sync_guest_settings(Desktop& desktop, const gba::MemMap& bus);

// At a pause-menu hook key: the guest's settings, then the pause menu's hook.
void pause_menu_hook(Desktop& desktop, const gba::Machine& machine, std::uint32_t key);

// The cartridge save after a frame: written at once when a save-and-quit
// asks for it (the result goes to the pause menu), else flushed as usual
// unless a save-and-quit runs or a replay plays back.
[[nodiscard]] Result<void> save_after_frame(Desktop& desktop, SaveMedia* save, const gba::Machine& machine,
                                            bool replay_playing);

}  // namespace corvanta
