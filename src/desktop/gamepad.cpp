// The one open game controller: chosen at start and again whenever a
// controller is attached or removed; its polled state.
#include <SDL.h>

#include <fmt/format.h>

#include "src/desktop/desktop.h"

namespace corvanta {

// Keeps at most one open controller handle in the desktop and turns its live state into a
// GamepadState. reopen_gamepad leaves a still attached pad alone, closes a detached one, then
// takes the lowest joystick index that SDL knows as a controller and manages to open. poll_gamepad
// reads through that handle, and yields the default, unattached state when there is none.
void reopen_gamepad(Desktop& d) {
  if (d.gamepad) {
    if (SDL_GameControllerGetAttached(d.gamepad)) return;
    SDL_GameControllerClose(d.gamepad);
    d.gamepad = nullptr;
    fmt::print(stderr, "Gamepad disconnected; keyboard remains available\n");
  }
  const int count = SDL_NumJoysticks();
  for (int index = 0; index < count; ++index) {
    if (!SDL_IsGameController(index)) continue;
    if (SDL_GameController* pad = SDL_GameControllerOpen(index)) {
      const char* name = SDL_GameControllerName(pad);
      fmt::print(stderr, "Gamepad connected: {}\n", name ? name : "");
      d.gamepad = pad;
      return;
    }
    fmt::print(stderr, "Cannot open gamepad: SDL error: {}\n", SDL_GetError());
  }
}

GamepadState poll_gamepad(const Desktop& d) {
  GamepadState state;
  if (!d.gamepad || !SDL_GameControllerGetAttached(d.gamepad)) return state;
  state.attached = true;
  for (int button = 0; button < SDL_CONTROLLER_BUTTON_MAX; ++button) {
    if (SDL_GameControllerGetButton(d.gamepad, static_cast<SDL_GameControllerButton>(button))) {
      // Button n lands in bit n, the numbering gamepad_key_mask tests.
      state.buttons |= 1u << button;
    }
  }
  state.left_x = SDL_GameControllerGetAxis(d.gamepad, SDL_CONTROLLER_AXIS_LEFTX);
  state.left_y = SDL_GameControllerGetAxis(d.gamepad, SDL_CONTROLLER_AXIS_LEFTY);
  return state;
}

}  // namespace corvanta
