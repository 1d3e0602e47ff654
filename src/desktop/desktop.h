// The desktop host: the SDL window with its renderer, the event pump, the
// game controller, the cursors and the sound device, and all per-run state
// of input, menus, overlays, cheat panel and presentation statistics. Built
// once per play run by the runner; dropping it releases every SDL object.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/audio/audio_queue.h"
#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/desktop/audio_device.h"
#include "src/desktop/controls.h"
#include "src/desktop/input_tracker.h"
#include "src/desktop/menu_drawing.h"
#include "src/desktop/options_menu.h"
#include "src/desktop/picture_scaling.h"
#include "src/desktop/replays_overlay.h"
#include "src/game/control_context.h"
#include "src/game/mouse_aim.h"
#include "src/menus/game_menu.h"
#include "src/session/frame_pacing.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
struct SDL_Cursor;
struct _SDL_GameController;
union SDL_Event;

namespace gba {
struct MemMap;
}

namespace corvanta {

struct Desktop;

// The pointer as the desktop reads it: window coordinates and the SDL button
// mask (bit 0 left, 1 middle, 2 right).
struct MouseState {
  int x = 0, y = 0;
  std::uint32_t buttons = 0;
};

// Where the desktop reads held input. SDL's keyboard and mouse state change
// only with real device input, not with pushed events, so tests fill these;
// an empty field reads SDL.
struct HostInput {
  std::optional<std::vector<std::uint8_t>> keyboard;  // one byte per scancode
  std::optional<MouseState> mouse;
  std::optional<std::uint16_t> modifiers;  // KMOD_* bits
  std::optional<bool> mouse_focus;         // the window has the mouse
  // The window's size as the window system has it (see window_size.h).
  std::optional<std::pair<int, int>> window_size;
  // Runs at the start of every event step, before events are read.
  std::function<void(Desktop&)> before_events;
};

// The host input every Desktop::create starts with (SDL's own by default).
void set_default_host_input(HostInput input);

// Inputs pressed during one event step, whether or not still held when the
// step reads the held state.
struct PressLatch {
  InputSet keys;             // scancodes
  std::uint32_t mouse = 0;   // bit 0 left, 1 middle, 2 right
  std::uint32_t pad = 0;     // bit n: SDL controller button n
};

// An SDL event kept for a later step, as its bytes (SDL stays out of this
// header; events.cpp checks the size).
struct HeldEvent {
  std::array<std::byte, 56> bytes{};
};
inline constexpr std::size_t kMaxHeldEvents = 64;

// The pause menu's state as the desktop sees it.
struct MenuState {
  GameMenuState pause_menu;  // the rebuilt pause menu's mirror, synthesiser and save-and-quit
};

// The cheat panel's fields; its behaviour is in cheats.cpp.
struct CheatPanel {
  std::optional<std::uint64_t> main_menu_frame;
  std::string status;
  std::uint32_t selected = 0;
  bool open = false;
  bool native_mode_on = false;
  bool in_gameplay = false;
  bool at_main_menu = false;
  bool level_select_pending = false;
};

// The live-play parts set aside while a replay plays back in the window.
struct ReplayStash {
  MenuState menus;
  CheatPanel cheat;
  std::deque<KeyMask> key_queue;
  bool paused = false;
  std::optional<OptionsMenu> options_menu;
};

struct Desktop {
  // SDL objects, released in reverse order by the destructor.
  bool sdl_started = false;
  bool gamepad_subsystem = false;
  _SDL_GameController* gamepad = nullptr;
  SDL_Window* window = nullptr;
  SDL_Renderer* renderer = nullptr;
  SDL_Cursor* crosshair = nullptr;
  SDL_Cursor* arrow = nullptr;
  std::optional<AudioDevice> audio;

  std::string controls_path;
  std::string enhanced_path;

  Controls controls;
  InputTracker input;
  PresentationSettings settings;
  std::optional<std::string> language_choice;  // none: Original

  MenuState menus;
  std::optional<OptionsMenu> options_menu;
  ReplaysOverlay replays;
  std::vector<LanguagePackInfo> language_packs;
  bool rescan_packs = false;  // the runner lists the language packs again
  // A live language change for the runner: Original (none) or a pack file name.
  std::optional<std::optional<std::string>> language_request;
  // The pause menu's cartridge resources, shared with an open options menu;
  // absent until install_game_menu succeeds.
  std::shared_ptr<const MenuResources> menu_resources;
  // The version of the cartridge image the resources were built from (0:
  // none); every language change gives the machine an image of a new version.
  std::uint32_t menu_rom_version = 0;
  MenuClip menu_clip;  // filled when the pause menu is installed
  std::uint8_t menu_volume = 3;

  CheatPanel cheat;
  std::deque<KeyMask> key_queue;
  std::optional<ReplayStash> replay_stash;

  bool paused = false;
  bool focused = true;
  // A fullscreen window not yet found at the size SDL reports: since when.
  std::optional<std::uint64_t> fullscreen_unconfirmed_since;
  // The fullscreen window needs no more watching: SDL's size was found real,
  // or leaving a fullscreen the window system did not grant failed.
  bool fullscreen_settled = false;
  bool wait_for_release = false;
  // Presses pumped while input waits to be let go: handled, in order, by
  // whatever is open once everything is released (at most kMaxHeldEvents).
  std::vector<HeldEvent> held_events;
  // Presses of this frame's events that nothing took: they count as held
  // for the frame's key mask, so a tap between two frames is one press.
  PressLatch latched;
  std::optional<bool> stashed_paused;  // the paused flag while a save-and-quit runs
  std::uint32_t camera_presses = 0;
  bool crosshair_shown = false;
  std::optional<std::pair<double, double>> logical_mouse;

  std::optional<AimPresentation> aim_presentation;
  bool aim_active = false;
  std::uint32_t aim_player_record = 0;
  std::uint16_t aim_angle = 0;

  // Presentation.
  std::uint32_t picture_width = 240, picture_height = 160;
  // The software renderer draws into the window's own surface, which keeps
  // its pixels from one flip to the next: the black bars around a frame's
  // picture are cleared again only when the window or the picture's place
  // in it changed or something else was drawn since. The place last
  // cleared around: (output width, height, viewport x, y, width, height).
  // While the place is kept and the frame's texture holds the same picture
  // as at its last drawing, the window already shows it and the scaled copy
  // is not made again.
  bool software_renderer = false;
  std::optional<std::array<int, 6>> black_bars;
  // The software renderer's nearest stretch is matched pixel for pixel by
  // the program's own copy, which converts and scales in one pass and
  // leaves the renderer a plain copy: used where the picture is enlarged
  // and the processor runs it.
  bool own_scaling = false;
  // A renderer whose textures were lost (a device or targets reset) has the
  // frame textures' record dropped before the next picture.
  bool textures_lost = false;
  std::uint64_t deadline = 0;
  std::optional<std::uint64_t> last_present;
  std::uint64_t present_interval = 0, present_lateness = 0, present_work = 0;  // nanoseconds
  std::uint64_t frames_presented = 0;
  std::uint64_t fps_window_start = 0, fps_window_frames = 0;
  std::optional<double> fps;
  std::uint64_t last_title_update = 0;
  std::string title_text;  // the title last given to the window
  bool title_set = false;
  // The held picture (pause, menus, lists) is drawn again only when it
  // changes: a window event, a press or a presented frame asks for it, and
  // so does an options menu that opened, closed or dropped its picture, or
  // an overlay that shows something else than when last drawn.
  bool redraw_wanted = true;
  bool drawn_options_menu = false;
  OverlayView drawn_overlay;
  std::uint64_t redraws = 0;

  PacingClock clock;  // every monotonic reading of the desktop
  HostInput host;

  Desktop() = default;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  // Loads both configuration files, writes a default controls.cfg when none
  // exists, opens the window, renderer, cursors, game controller and sound
  // device. Missing gamepad support or sound only degrade the run.
  static Result<std::unique_ptr<Desktop>> create(const std::string& controls_path);
};

// The picture textures: one streaming 0x00RRGGBB texture per picture size
// (the format the renderers draw without converting) and one RGB24 texture
// for menu pictures, each made on first use. Held by the runner beside the
// desktop and dropped before it.
struct FrameTextures {
  SDL_Renderer* renderer = nullptr;
  SDL_Texture* small = nullptr;   // 240 x 160
  SDL_Texture* wide = nullptr;    // 720 x 480
  SDL_Texture* widest = nullptr;  // 854 x 480
  SDL_Texture* menu = nullptr;    // 720 x 480
  SDL_Texture* presented = nullptr;  // the slot shown last, drawn again by redraw
  std::uint64_t allocations = 0;
  // The picture last converted into a frame texture, and that texture: rows
  // equal to it are not converted again (none when the texture last took
  // another picture or the record was dropped). For the scaled texture, the
  // picture last drawn through it.
  SDL_Texture* converted = nullptr;
  std::vector<std::uint16_t> converted_pixels;
  std::vector<std::uint8_t> menu_picture;  // the pause menu picture the menu texture holds
  MenuLook menu_look;                      // what menu_picture shows, when it holds a picture
  MenuCanvas menu_canvas;                  // where the pause menu is drawn
  MenuSurfacePixels menu_drawn;            // the pause menu's last drawing
  // The picture converted and scaled to its place in the window, a band of
  // rows at a time, each band drawn there as it is (see
  // Desktop::own_scaling), and its sampling; the slot of the picture's size
  // then does not hold the picture until a redraw fills it from the record.
  SDL_Texture* scaled = nullptr;
  NearestScale scale;
  WindowRect scaled_place;  // where the scaled texture's picture was drawn

  explicit FrameTextures(SDL_Renderer* r) : renderer(r) {}
  FrameTextures(const FrameTextures&) = delete;
  FrameTextures& operator=(const FrameTextures&) = delete;
  ~FrameTextures();
};

Result<SDL_Texture*> frame_texture(FrameTextures& textures, std::uint32_t width, std::uint32_t height);
Result<SDL_Texture*> menu_texture(FrameTextures& textures);
// The texture of the scaled copy, remade when its size changes.
Result<SDL_Texture*> scaled_texture(FrameTextures& textures, int width, int height);

// "desktop_present frames={} cpu_ms={:.3} texture_allocations={}" on stderr.
void print_stats(const Desktop& desktop, const FrameTextures& textures);

// The window's current title.
std::string window_title(const Desktop& desktop);

// The 32 x 32 crosshair cursor as SDL_CreateCursor takes it: 128 bytes of
// data, then 128 bytes of mask.
std::array<std::uint8_t, 256> crosshair_cursor_bits();

// Presentation (presentation.cpp).

// The frame's picture (an Enhanced frame when given, else the machine's),
// the overlays, the frame's audio (the machine's own samples when none are
// given), pacing and the flip.
Result<void> present_frame(Desktop& desktop, const gba::MemMap& bus,
                           std::optional<std::span<const std::uint16_t>> enhanced_frame, FrameTextures& textures,
                           std::optional<std::span<const std::int16_t>> audio);
// The last picture again, without audio, pacing or statistics.
Result<void> redraw(Desktop& desktop, FrameTextures& textures);
// The redraw of a held game, only when the picture on screen is out of date.
Result<void> redraw_when_changed(Desktop& desktop, FrameTextures& textures);
// At most twice a second: the status text and the frame rate in the title.
Result<void> update_title(Desktop& desktop, std::uint64_t native, std::uint64_t interpreted, bool interpreter_only);
// 15-bit guest colour to R, G, B bytes.
void convert_pixels(std::span<const std::uint16_t> pixels, std::span<std::uint8_t> rgb);
// The same as 32-bit words 0x00RRGGBB (the picture textures' format), for
// the first min(pixels, xrgb) pixels.
void convert_pixels_xrgb(std::span<const std::uint16_t> pixels, std::span<std::uint32_t> xrgb);
// The desktop holds the game without emulating (menus, lists, pause, no focus).
bool desktop_idle(const Desktop& desktop);

// The rebuilt pause menu as the desktop sees it: installed and mirroring a
// guest menu; a save-and-quit running (the guest keeps running); finished.
inline bool pause_menu_open(const Desktop& d) { return d.menu_resources && d.menus.pause_menu.items; }
inline bool save_and_quit_running(const Desktop& d) { return GameMenu::save_running(d.menus.pause_menu); }
inline bool save_and_quit_finished(const Desktop& d) { return d.menus.pause_menu.save_phase == kSaveDone; }
inline bool synthesizer_busy(const Desktop& d) { return !GameMenu::synthesizer_idle(d.menus.pause_menu); }
inline bool guest_prompt(const Desktop& d) { return d.menu_resources && d.menus.pause_menu.prompt_open; }

// Events (events.cpp).

struct PumpResult {
  bool keep_running = true;
  KeyMask keys = kNoKeys;
};
// Drains the events, acts on the shortcuts and gives the frame's key mask.
// The only error is a failed fullscreen switch.
Result<PumpResult> pump_events(Desktop& desktop, PresentationSettings& settings, bool renderer_toggle_allowed,
                               ControlContext context);
// Key, mouse-button, wheel and controller-button events, pressed or let go.
bool is_button_event(const SDL_Event& e);
// Empties the audio queue and restarts the frame rate, pacing and present
// statistics (the idle step and replay starts and stops).
void hold_presentation(Desktop& desktop);

// Why a window on the video driver SDL picked would be seen by no one: with
// no display to open SDL falls back to a driver that draws nowhere
// (offscreen, dummy). One that SDL_VIDEODRIVER (`requested`) names was asked
// for, as tests do, and is no failure. None when the window can be seen.
// A display named in `displays` that SDL could not open is said to not
// answer, by name.
struct WindowDisplays {
  std::optional<std::string> x11;      // DISPLAY
  std::optional<std::string> wayland;  // WAYLAND_DISPLAY
};
std::optional<std::string> unseen_window_cause(std::string_view driver, const std::optional<std::string>& requested,
                                               const WindowDisplays& displays = {});

// A fullscreen request the window system has not carried out a second
// later is taken as refused: the window becomes windowed again at the size
// it really has, so the letterbox is worked out for the visible area.
void follow_fullscreen_request(Desktop& desktop);

// Gamepads (gamepad.cpp).

// Keeps an attached controller, or opens the first one attached.
void reopen_gamepad(Desktop& desktop);
GamepadState poll_gamepad(const Desktop& desktop);

// Services of the desktop for the runner and the other subsystems.

// Mouse aim of the live frame (desktop_mouse_aim.cpp): (active, angle) from
// the pointer over the presented picture, and whether the frame presents
// mouse aim at all.
std::pair<bool, std::uint16_t> update_mouse_aim(Desktop& desktop, const gba::MemMap& bus);
bool aim_presentation_gate(const Desktop& desktop);

// A replay starts (true) or stops (false) playing back in the window: live
// play's menus, options menu, cheat panel, key queue and pause are set aside
// or put back, held input is forgotten and presentation restarts with an
// empty queue.
void set_replay_mode(Desktop& desktop, bool entering);

// Opens the PC options menu on copies of the desktop's controls, language
// choice and fullscreen state and of the given settings.
void open_options_menu(Desktop& desktop, const PresentationSettings& settings, bool quit_page);
// The open options menu's message line (a cancelled save-and-quit's text).
void show_options_message(Desktop& desktop, std::string message);

// A new list of language packs; a chosen pack no longer listed falls back to
// the game's own text.
void update_language_packs(Desktop& desktop, std::vector<LanguagePackInfo> packs);
// A live language change failed: the choice goes back to the language in
// use, which enhanced.cfg holds again, the overlay's status says so and
// "Language unchanged: {}" goes to standard error.
void language_load_failed(Desktop& desktop, std::optional<std::string> in_use, std::string_view error);

// The camera shortcut's step: the guest camera mode moves on by one (0..3);
// none when the byte is out of range or the cartridge is another game.
std::optional<std::uint8_t> cycle_camera_mode(gba::MemMap& bus);
// Decodes the menu sound from the cartridge image when the desktop holds no
// clip yet; a failure is reported as "Menu sound unavailable: {}" on
// standard error and tried again at the next installation.
void install_menu_sound(Desktop& desktop, std::span<const std::uint8_t> image);
// Builds the pause menu's resources from the cartridge image for the
// language in use (none: the game's own), keeping the background of the
// resources it replaces; the menu sound is decoded first when missing.
[[nodiscard]] Result<void> install_game_menu(Desktop& desktop, std::span<const std::uint8_t> image,
                                             const Language* language);
// The options menu's "Save game and exit": starts the save-and-quit when a
// guest menu is mirrored and none runs (the paused flag is set aside and the
// game runs on); false otherwise.
bool start_save_and_quit(Desktop& desktop);
// Starts the menu sound when the desktop has a sound device and a clip.
void play_menu_sound(Desktop& desktop);
// (queued bytes, underruns), (0, 0) without a sound device.
std::pair<std::uint32_t, std::uint64_t> audio_queue_status(Desktop& desktop);

}  // namespace corvanta
