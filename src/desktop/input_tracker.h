// Evaluation of held keyboard and mouse inputs into the guest key mask,
// through the live bindings and the frame's control context.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "src/desktop/controls.h"
#include "src/game/control_context.h"

namespace corvanta {

// 10-bit active-low button state; 0x3FF = nothing pressed.
using KeyMask = std::uint16_t;
inline constexpr KeyMask kNoKeys = 0x3FF;

// Mouse button bits of the input state: bit 0 left, 1 middle, 2 right.
struct HeldInputs {
  std::span<const std::uint8_t> keyboard;  // one byte per SDL scancode, non-zero while down
  std::uint32_t mouse_buttons = 0;
};

// Input codes below this limit (the SDL scancode count, which also covers the
// mouse codes 1-3) can be held; a larger code is never down.
inline constexpr std::size_t kInputCodeLimit = 512;
// A set of input codes, one bit per code: a fixed size, so evaluating a
// frame allocates nothing.
using InputSet = std::bitset<kInputCodeLimit>;

struct InputTracker {
  InputSet held;
  InputSet suppressed;
  ControlContext last_context = ControlContext::Menu;
  std::optional<ControlsMode> last_mode;

  KeyMask key_mask(const Controls& controls, ControlContext context, const HeldInputs& inputs);
  bool is_aim_held(const Controls& controls, ControlContext context) const;
};

InputSet collect_held_inputs(const Controls& controls, const HeldInputs& inputs);

// A polled game-controller state: buttons in SDL_GameControllerButton order
// and the left stick.
struct GamepadState {
  bool attached = false;
  std::uint32_t buttons = 0;  // bit n set while SDL button n is held
  std::int16_t left_x = 0;
  std::int16_t left_y = 0;
};

KeyMask gamepad_key_mask(const GamepadState& pad);

}  // namespace corvanta
