// The event step: every pending SDL event is offered, in a fixed order of
// precedence, to the replays overlay, the options menu, the cheat panel, the
// camera binding, the pause menu and the shortcuts; then the held inputs,
// with the presses nothing took, become the frame's key mask, unless the
// desktop supplies one of its own. No press is lost at a hand-over: while
// input waits to be let go, presses are held back and handled afterwards by
// whatever is open then.
#include <SDL.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "src/desktop/cheats.h"
#include "src/desktop/desktop.h"
#include "src/desktop/desktop_options.h"

namespace corvanta {

namespace {

static_assert(sizeof(SDL_Event) == sizeof(HeldEvent::bytes));

enum class EventOutcome { Continue, Quit };

void show_cursor(Desktop& d, bool crosshair) {
  SDL_Cursor* cursor = crosshair ? d.crosshair : d.arrow;
  if (cursor) SDL_SetCursor(cursor);
  d.crosshair_shown = crosshair;
}

// The arrow replaces a shown crosshair.
void arrow_cursor(Desktop& d) {
  if (d.crosshair_shown) show_cursor(d, false);
}

bool is_key_press(const SDL_Event& e) { return e.type == SDL_KEYDOWN && !e.key.repeat; }

// The input code of a camera-binding candidate: mouse buttons 1-3, or the
// scancode of a key press.
std::optional<InputCode> camera_input_code(const SDL_Event& e) {
  if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button >= 1 && e.button.button <= 3) return e.button.button;
  if (is_key_press(e) && e.key.keysym.scancode != SDL_SCANCODE_UNKNOWN) {
    return static_cast<InputCode>(e.key.keysym.scancode);
  }
  return std::nullopt;
}

bool camera_shortcut_allowed(const Desktop& d, ControlContext context) {
  return d.focused && !d.replays.list_open && context != ControlContext::Menu && !d.paused &&
         !pause_menu_open(d) && !d.menus.pause_menu.prompt_open && !synthesizer_busy(d) && !d.cheat.open &&
         d.key_queue.empty();
}

bool key_is(const SDL_Event& e, std::initializer_list<SDL_Keycode> keys) {
  return is_key_press(e) && std::find(keys.begin(), keys.end(), e.key.keysym.sym) != keys.end();
}

bool pad_is(const SDL_Event& e, std::initializer_list<int> buttons) {
  return e.type == SDL_CONTROLLERBUTTONDOWN &&
         std::find(buttons.begin(), buttons.end(), e.cbutton.button) != buttons.end();
}

// The pause menu's reading of an event: moves, confirm, back or a click in
// the menu picture's 720 x 480 coordinates.
std::optional<MenuInput> menu_input(const SDL_Event& e) {
  if (key_is(e, {SDLK_RETURN, SDLK_KP_ENTER, SDLK_j}) || pad_is(e, {SDL_CONTROLLER_BUTTON_A})) {
    return MenuInput{MenuCommand::Confirm};
  }
  if (key_is(e, {SDLK_ESCAPE}) ||
      pad_is(e, {SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_START})) {
    return MenuInput{MenuCommand::Back};
  }
  if (key_is(e, {SDLK_UP}) || pad_is(e, {SDL_CONTROLLER_BUTTON_DPAD_UP})) return MenuInput{MenuCommand::Up};
  if (key_is(e, {SDLK_DOWN}) || pad_is(e, {SDL_CONTROLLER_BUTTON_DPAD_DOWN})) return MenuInput{MenuCommand::Down};
  if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
    return MenuInput{MenuCommand::Click, e.button.x, e.button.y};
  }
  return std::nullopt;
}

// Events that reach the shortcuts even while the pause menu is open.
bool passes_pause_menu(const SDL_Event& e) {
  return e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED ||
         key_is(e, {SDLK_F5, SDLK_F6, SDLK_F11, SDLK_p});
}

// Menu keys before the play bindings. An open pause menu takes every event
// but the shortcuts (it is driven while focused, swallowed while not). While
// the game runs, Return/Escape (or the pad's B, Guide, Start) answer the
// guest's prompt screens with A, and in the game's other menus Return
// confirms (A) and Escape or Backspace goes back (B). A paused game gets
// neither, so its Escape opens the options menu in every context rather than
// queueing a press for a guest that does not run. Returns whether the event
// was taken.
bool offer_pause_menu(Desktop& d, const SDL_Event& e, const PresentationSettings& settings, ControlContext context) {
  if (!d.menu_resources) return false;
  GameMenuState& menu = d.menus.pause_menu;
  if (menu.items && !passes_pause_menu(e)) {
    if (!d.focused) return true;
    if (auto input = menu_input(e)) {
      const int result = GameMenu::handle_event(menu, *input);
      if (std::exchange(menu.play_move_sound, false)) play_menu_sound(d);
      if (result >= 1) open_options_menu(d, settings, result >= 2);
    }
    return true;
  }
  if (d.paused) return false;
  if (menu.prompt_open &&
      (key_is(e, {SDLK_RETURN, SDLK_KP_ENTER, SDLK_ESCAPE}) ||
       pad_is(e, {SDL_CONTROLLER_BUTTON_B, SDL_CONTROLLER_BUTTON_GUIDE, SDL_CONTROLLER_BUTTON_START}))) {
    GameMenu::queue_press(menu, menu_keys::kA);
    return true;
  }
  if (context == ControlContext::Menu) {
    if (key_is(e, {SDLK_RETURN, SDLK_KP_ENTER})) {
      GameMenu::queue_press(menu, menu_keys::kA);
      return true;
    }
    if (key_is(e, {SDLK_BACKSPACE, SDLK_ESCAPE})) {
      GameMenu::queue_press(menu, menu_keys::kB);
      return true;
    }
  }
  return false;
}

Result<void> toggle_fullscreen(Desktop& d) {
  const bool fullscreen = (SDL_GetWindowFlags(d.window) & SDL_WINDOW_FULLSCREEN) != 0;
  if (SDL_SetWindowFullscreen(d.window, fullscreen ? 0 : SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) {
    return fail_text(SDL_GetError());
  }
  return {};
}

void reload_controls(Desktop& d) {
  if (auto controls = load_controls(d.controls_path)) {
    d.controls = std::move(*controls);
    fmt::print(stderr, "Controls reloaded: {}\n", d.controls_path);
  } else {
    fmt::print(stderr, "Controls unchanged: {}\n", controls.error().message);
  }
}

// The shortcuts of the last rule; whether the event was one.
Result<bool> handle_shortcut(Desktop& d, const SDL_Event& e, PresentationSettings& settings,
                             bool renderer_toggle_allowed, ControlContext context) {
  const bool guide = e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.button == SDL_CONTROLLER_BUTTON_GUIDE;
  if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
    if (d.gamepad_subsystem) reopen_gamepad(d);
    return true;
  }
  if (!guide && !(is_key_press(e) && e.key.keysym.sym != SDLK_UNKNOWN)) return false;
  const SDL_Keycode key = guide ? SDLK_ESCAPE : e.key.keysym.sym;
  switch (key) {
    case SDLK_ESCAPE:
      // In running gameplay the game opens its own pause menu, which the
      // rebuilt one then follows; elsewhere, and always while paused,
      // Escape opens the options menu.
      if (context != ControlContext::Menu && d.menu_resources && !d.paused) {
        GameMenu::queue_press(d.menus.pause_menu, menu_keys::kStart);
      } else {
        open_options_menu(d, settings, false);
      }
      break;
    case SDLK_p: d.paused = !d.paused; break;
    case SDLK_F5: reload_controls(d); break;
    case SDLK_F6:
      if (renderer_toggle_allowed) {
        settings.renderer =
            settings.renderer == RendererMode::Enhanced ? RendererMode::Original : RendererMode::Enhanced;
        d.title_set = false;
      }
      break;
    case SDLK_F11:
      if (auto r = toggle_fullscreen(d); !r) return std::unexpected(r.error());
      break;
    default: return false;
  }
  return true;
}

// Input waits while the inputs that closed a menu or ended a synthesised
// press are still held, while a synthesised press is on its way to open the
// game's pause menu, and while the synthesised B that leaves the open menu
// runs, so that a press made meanwhile reaches what is open afterwards (the
// menu, or play once the guest has closed it).
bool input_held_back(const Desktop& d) {
  return d.wait_for_release ||
         (synthesizer_busy(d) && (!pause_menu_open(d) || GameMenu::backing_out(d.menus.pause_menu)));
}

// Events a later rule may act on once held-back input is let go: presses
// (not repeats of a held key) and controllers coming and going.
bool worth_holding_back(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN: return !e.key.repeat;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERDEVICEADDED:
    case SDL_CONTROLLERDEVICEREMOVED: return true;
    default: return false;
  }
}

// A press nothing took counts as held in this frame's key mask.
void latch_press(PressLatch& latch, const SDL_Event& e) {
  if (is_key_press(e) && e.key.keysym.scancode > SDL_SCANCODE_UNKNOWN &&
      static_cast<std::size_t>(e.key.keysym.scancode) < latch.keys.size()) {
    latch.keys.set(static_cast<std::size_t>(e.key.keysym.scancode));
  } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button >= 1 && e.button.button <= 3) {
    latch.mouse |= 1u << (e.button.button - 1);
  } else if (e.type == SDL_CONTROLLERBUTTONDOWN && e.cbutton.button < 32) {
    latch.pad |= 1u << e.cbutton.button;
  }
}

// Window events (exposed, resized, shown, focus) and presses may change
// what a held game shows; pointer and stick motion alone do not.
bool changes_held_picture(const SDL_Event& e) { return e.type == SDL_WINDOWEVENT || is_button_event(e); }

Result<EventOutcome> handle_event(Desktop& d, const SDL_Event& e, PresentationSettings& settings,
                                  bool renderer_toggle_allowed, ControlContext context) {
  if (e.type == SDL_QUIT) {
    // A running save-and-quit finishes first.
    return save_and_quit_running(d) ? EventOutcome::Continue : EventOutcome::Quit;
  }
  if (changes_held_picture(e)) d.redraw_wanted = true;
  if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) {
    d.textures_lost = true;
    d.black_bars.reset();
  }
  if (e.type == SDL_WINDOWEVENT) {
    d.black_bars.reset();  // the window's surface may be new
    if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) d.focused = true;
    if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) d.focused = false;
  }
  if (save_and_quit_running(d)) return EventOutcome::Continue;
  if (d.focused) {
    const bool allowed = !d.replays.list_open && !d.options_menu && !d.paused && context != ControlContext::Menu &&
                         !pause_menu_open(d) && !synthesizer_busy(d);
    if (handle_replay_keys(d.replays, e, allowed)) {
      if (!d.replays.list_open) d.wait_for_release = true;
      return EventOutcome::Continue;
    }
  }
  if (d.replays.request) return EventOutcome::Continue;
  if (d.options_menu) {
    return options_menu_event(d, e, settings) ? EventOutcome::Continue : EventOutcome::Quit;
  }
  if (input_held_back(d)) {
    // Held back, not dropped.
    if (worth_holding_back(e) && d.held_events.size() < kMaxHeldEvents) {
      HeldEvent& held = d.held_events.emplace_back();
      std::memcpy(held.bytes.data(), &e, sizeof e);
    }
    return EventOutcome::Continue;
  }
  if (d.focused && !d.replays.list_open && !d.paused && handle_cheat_key(d, e)) {
    GameMenu::reset_synthesizer(d.menus.pause_menu);
    if (!d.cheat.open) d.wait_for_release = true;
    d.input = InputTracker{};
    return EventOutcome::Continue;
  }
  if (camera_shortcut_allowed(d, context)) {
    if (auto code = camera_input_code(e)) {
      const auto& bindings = d.controls.cycle_camera;
      if (std::find(bindings.begin(), bindings.end(), *code) != bindings.end()) {
        if (d.camera_presses != UINT32_MAX) ++d.camera_presses;
        return EventOutcome::Continue;
      }
    }
  }
  if (offer_pause_menu(d, e, settings, context)) return EventOutcome::Continue;
  auto shortcut = handle_shortcut(d, e, settings, renderer_toggle_allowed, context);
  if (!shortcut) return std::unexpected(shortcut.error());
  if (!*shortcut) latch_press(d.latched, e);
  return EventOutcome::Continue;
}

}  // namespace

bool is_button_event(const SDL_Event& e) {
  switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: return true;
    default: return false;
  }
}

void hold_presentation(Desktop& d) {
  const std::uint64_t now = d.clock.now();
  d.fps_window_start = now;
  d.fps_window_frames = 0;
  d.fps.reset();
  if (d.audio) clear_audio_queue(*d.audio);
  d.deadline = now;
  d.last_present.reset();
  d.present_interval = d.present_lateness = 0;
}

void set_replay_mode(Desktop& d, bool entering) {
  if (entering) {
    d.replays.status.reset();
    d.replay_stash = ReplayStash{d.menus, d.cheat, std::move(d.key_queue), d.paused, std::move(d.options_menu)};
    d.menus = MenuState{};
    d.cheat = CheatPanel{};
    d.key_queue.clear();
    d.paused = false;
    d.options_menu.reset();
  } else if (d.replay_stash) {
    d.menus = d.replay_stash->menus;
    d.cheat = d.replay_stash->cheat;
    d.key_queue = std::move(d.replay_stash->key_queue);
    d.paused = d.replay_stash->paused;
    d.options_menu = std::move(d.replay_stash->options_menu);
    if (d.options_menu) d.options_menu->cached_picture.reset();
    d.replay_stash.reset();
  }
  d.replays.playing = entering;
  d.replays.list_open = false;
  d.replays.request.reset();
  d.input = InputTracker{};
  d.wait_for_release = true;
  d.camera_presses = 0;
  d.aim_presentation.reset();
  d.aim_active = false;
  const std::uint64_t now = d.clock.now();
  d.deadline = now;
  d.last_present.reset();
  d.present_interval = d.present_lateness = 0;
  if (d.audio) clear_audio_queue(*d.audio);
}

Result<PumpResult> pump_events(Desktop& d, PresentationSettings& settings, bool renderer_toggle_allowed,
                               ControlContext context) {
  if (save_and_quit_finished(d)) return PumpResult{false, kNoKeys};
  if (d.host.before_events) d.host.before_events(d);
  // A cancelled save-and-quit hands its message to the options menu's quit page.
  if (auto message = std::exchange(d.menus.pause_menu.message, std::nullopt)) {
    if (d.stashed_paused) d.paused = *std::exchange(d.stashed_paused, std::nullopt);
    open_options_menu(d, settings, true);
    show_options_message(d, *message);
  }
  d.latched = PressLatch{};
  auto handle = [&](const SDL_Event& e) -> Result<bool> {
    auto outcome = handle_event(d, e, settings, renderer_toggle_allowed, context);
    if (!outcome) return std::unexpected(outcome.error());
    return *outcome == EventOutcome::Continue;
  };
  // Presses held back until the last step found everything let go come
  // first, in order; one that makes input wait again keeps the rest back.
  std::size_t taken = 0;
  while (!input_held_back(d) && taken < d.held_events.size()) {
    SDL_Event e;
    std::memcpy(&e, d.held_events[taken++].bytes.data(), sizeof e);
    auto go_on = handle(e);
    if (!go_on || !*go_on) {
      d.held_events.erase(d.held_events.begin(), d.held_events.begin() + static_cast<std::ptrdiff_t>(taken));
      if (!go_on) return std::unexpected(go_on.error());
      return PumpResult{false, kNoKeys};
    }
  }
  d.held_events.erase(d.held_events.begin(), d.held_events.begin() + static_cast<std::ptrdiff_t>(taken));
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    auto go_on = handle(e);
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) return PumpResult{false, kNoKeys};
  }

  follow_fullscreen_request(d);

  // The held inputs.
  d.settings = settings;
  std::span<const std::uint8_t> keyboard;
  if (d.host.keyboard) {
    keyboard = *d.host.keyboard;
  } else {
    int count = 0;
    const Uint8* state = SDL_GetKeyboardState(&count);
    keyboard = std::span<const std::uint8_t>(state, static_cast<std::size_t>(count));
  }
  MouseState mouse;
  if (d.host.mouse) {
    mouse = *d.host.mouse;
  } else {
    mouse.buttons = SDL_GetMouseState(&mouse.x, &mouse.y);
  }
  d.logical_mouse.reset();
  GamepadState pad = poll_gamepad(d);
  const KeyMask pad_mask = gamepad_key_mask(pad);

  // Inputs that closed a menu reach the guest only after being let go.
  const bool waited = d.wait_for_release;
  if (waited) {
    const bool key_down = std::any_of(keyboard.begin(), keyboard.end(), [](std::uint8_t k) { return k != 0; });
    d.wait_for_release = key_down || (mouse.buttons & 7) != 0 || pad_mask != kNoKeys;
    d.input = InputTracker{};
  }

  if (desktop_idle(d)) {
    arrow_cursor(d);
    hold_presentation(d);
    d.clock.sleep_at_least(10'000'000);
    return PumpResult{true, kNoKeys};
  }
  if (d.replays.playing || d.replays.request) {
    arrow_cursor(d);
    return PumpResult{true, kNoKeys};
  }
  if (!d.key_queue.empty() || d.cheat.open) {
    arrow_cursor(d);
    if (d.key_queue.empty()) return PumpResult{true, kNoKeys};
    const KeyMask front = d.key_queue.front();
    d.key_queue.pop_front();
    if (d.key_queue.empty()) {
      d.cheat.status = "Sequence sent to the game.";
      if (d.cheat.level_select_pending) {
        if (d.cheat.open) d.wait_for_release = true;
        d.cheat.open = false;
      }
    }
    return PumpResult{true, front};
  }
  if (d.menu_resources && (pause_menu_open(d) || synthesizer_busy(d) || save_and_quit_running(d))) {
    // The rebuilt pause menu's keys; the input that started a press waits
    // to be let go once the press ends.
    arrow_cursor(d);
    const bool busy = synthesizer_busy(d);
    const KeyMask keys = GameMenu::step_frame(d.menus.pause_menu);
    if (busy && !synthesizer_busy(d)) d.wait_for_release = true;
    return PumpResult{true, keys};
  }
  if (waited) {
    arrow_cursor(d);
    return PumpResult{true, kNoKeys};
  }

  // Gameplay: what is held, and what was pressed since the last step.
  std::array<std::uint8_t, kInputCodeLimit> pressed{};
  std::copy_n(keyboard.begin(), std::min(keyboard.size(), pressed.size()), pressed.begin());
  for (std::size_t code = 0; code < pressed.size(); ++code) {
    if (d.latched.keys.test(code)) pressed[code] = 1;
  }
  KeyMask mask = d.input.key_mask(d.controls, context, HeldInputs{pressed, (mouse.buttons | d.latched.mouse) & 7});
  pad.buttons |= d.latched.pad;
  const KeyMask pad_pressed = gamepad_key_mask(pad);
  if (context == ControlContext::Menu && d.menu_resources) mask |= 0x008;
  const bool mouse_focus =
      d.host.mouse_focus.value_or((SDL_GetWindowFlags(d.window) & SDL_WINDOW_MOUSE_FOCUS) != 0);
  if (context == ControlContext::OnFoot && d.input.is_aim_held(d.controls, context) && pad_pressed == kNoKeys &&
      mouse_focus) {
    float x = 0, y = 0;
    SDL_RenderWindowToLogical(d.renderer, mouse.x, mouse.y, &x, &y);
    d.logical_mouse = std::pair<double, double>(x, y);
  } else {
    d.aim_active = false;
  }
  if (d.logical_mouse) {
    const auto [x, y] = *d.logical_mouse;
    const bool inside = x >= 0 && x < d.picture_width && y >= 0 && y < d.picture_height;
    if (inside != d.crosshair_shown) show_cursor(d, inside);
  } else {
    arrow_cursor(d);
  }
  mask &= pad_pressed;
  if ((mask & 0x030) == 0) mask |= 0x030;  // Right and Left together: neither
  if ((mask & 0x0C0) == 0) mask |= 0x0C0;  // Up and Down together: neither
  if (guest_prompt(d)) mask |= 0x008;
  return PumpResult{true, mask};
}

}  // namespace corvanta
