/*
 * Turns held keys, mouse buttons and pad state into active-low key masks. InputTracker::key_mask
 * collects the bound codes that are down, updates the held and suppressed sets against the
 * previous call, then clears the bits of the bindings acting in the current context. is_aim_held
 * reads the sets that call left behind, so it must come after key_mask for the same frame.
 * gamepad_key_mask keeps no state between calls.
 */
#include "src/desktop/input_tracker.h"

#include <SDL_gamecontroller.h>
#include <SDL_scancode.h>

#include <algorithm>

namespace corvanta {

// A different SDL scancode count fails the build here, since InputSet is sized and indexed by this
// limit.
static_assert(kInputCodeLimit == SDL_NUM_SCANCODES);

namespace {

bool is_down(InputCode code, const HeldInputs& inputs) {
  switch (code) {
    case kMouseLeft: return (inputs.mouse_buttons & 1) != 0;
    case kMouseMiddle: return (inputs.mouse_buttons & 2) != 0;
    case kMouseRight: return (inputs.mouse_buttons & 4) != 0;
    // A code past the end of the keyboard span counts as up, so a short or empty span is accepted.
    default: return code < inputs.keyboard.size() && inputs.keyboard[code] != 0;
  }
}

// Bits each OnFoot action clears (Aim clears none).
constexpr KeyMask kOnFootBits[kOnFootActions] = {0x040, 0x080, 0x020, 0x010, 0x001, 0x002,
                                                 0x003, 0x200, 0x004, 0x008, 0x100, 0x000};
// Bits each Vehicle action clears (TurretModifier clears none by itself).
constexpr KeyMask kVehicleBits[kVehicleActions] = {0x001, 0x002, 0x020, 0x010, 0x100, 0x140,
                                                   0x300, 0x000, 0x200, 0x008, 0x004};

// The direction slot (0..3) of the context whose list holds the code.
std::optional<std::size_t> direction_slot(const Controls& c, ControlContext context, InputCode code) {
  if (context == ControlContext::Menu) return std::nullopt;
  const auto& lists = context == ControlContext::OnFoot ? std::span<const BindingList>(c.on_foot)
                                                        : std::span<const BindingList>(c.vehicle);
  // Only the first four lists of either context are directions, and the first list holding the
  // code wins.
  for (std::size_t slot = 0; slot < 4; ++slot)
    if (std::find(lists[slot].begin(), lists[slot].end(), code) != lists[slot].end()) return slot;
  return std::nullopt;
}

// Whether one of the list's codes is in `acting` (held, not suppressed).
bool any_acting(const BindingList& list, const InputSet& acting) {
  return std::any_of(list.begin(), list.end(),
                     [&](InputCode code) { return code < kInputCodeLimit && acting.test(code); });
}

}  // namespace

InputSet collect_held_inputs(const Controls& c, const HeldInputs& inputs) {
  InputSet held;
  auto collect = [&](std::span<const BindingList> lists) {
    for (const auto& list : lists)
      for (InputCode code : list)
        if (code < kInputCodeLimit && is_down(code, inputs)) held.set(code);
  };
  // Lists of every context are collected, not just the current one, so a key held across a context
  // change is already known when the change is examined.
  collect(c.gba);
  collect(c.on_foot);
  collect(c.vehicle);
  collect({&c.cycle_camera, 1});
  return held;
}

KeyMask InputTracker::key_mask(const Controls& c, ControlContext context, const HeldInputs& inputs) {
  const InputSet now = collect_held_inputs(c, inputs);
  // A suppressed code stays so only while it is down; releasing it drops it here, and the next
  // press acts again.
  suppressed &= now;
  if (c.mode == ControlsMode::Enhanced) {
    // The first call has no last_mode and counts as no change. Later, a new context or a switch
    // into Enhanced mode does.
    bool changed = last_mode && !(last_context == context && *last_mode == ControlsMode::Enhanced);
    if (changed) {
      // Here held is still the previous call's set, so kept means down both then and now. A code
      // pressed just at the change is not kept and acts at once.
      const InputSet kept = held & now;
      for (std::size_t code = 0; code < kInputCodeLimit; ++code) {
        if (!kept.test(code)) continue;
        auto before = direction_slot(c, last_context, static_cast<InputCode>(code));
        auto after = direction_slot(c, context, static_cast<InputCode>(code));
        // A held code survives the change only in the same direction slot: one in slot 0 of both
        // lists goes on acting, though its bit moves from 0x040 on foot to 0x001 in a vehicle.
        // Menu has no slots, so entering or leaving it suppresses all kept codes.
        if (!before || !after || *before != *after) suppressed.set(code);
      }
    }
  } else {
    suppressed.reset();
  }
  // Stored only after the comparison above, which needs the old values.
  last_context = context;
  last_mode = c.mode;
  held = now;

  const InputSet acting = held & ~suppressed;
  auto active = [&](const BindingList& list) { return any_acting(list, acting); };
  KeyMask mask = kNoKeys;
  if (c.mode == ControlsMode::Classic || context == ControlContext::Menu) {
    for (std::size_t k = 0; k < kGbaActions; ++k)
      if (active(c.gba[k])) mask &= static_cast<KeyMask>(~(1u << k));
  } else if (context == ControlContext::OnFoot) {
    bool sprint = active(c.on_foot[kFootSprint]);
    for (std::size_t a = 0; a < kOnFootActions; ++a) {
      // While sprint acts, the fire binding clears nothing itself; another action may still clear
      // the same bits.
      if (a == kFootFire && sprint) continue;
      if (active(c.on_foot[a])) mask &= static_cast<KeyMask>(~kOnFootBits[a]);
    }
  } else {
    for (std::size_t a = 0; a < kVehicleActions; ++a)
      if (active(c.vehicle[a])) mask &= static_cast<KeyMask>(~kVehicleBits[a]);
    // The modifier acts only together with steering: both low bits are then cleared on top of what
    // the loop did, so 0x3FF would become 0x3FC.
    if (active(c.vehicle[kCarTurretModifier]) &&
        (active(c.vehicle[kCarSteerLeft]) || active(c.vehicle[kCarSteerRight])))
      mask &= static_cast<KeyMask>(~0x003u);
  }
  return mask;
}

bool InputTracker::is_aim_held(const Controls& c, ControlContext context) const {
  if (context != ControlContext::OnFoot || c.mode != ControlsMode::Enhanced || !c.mouse_aim) return false;
  // Aim has no bit in the mask, so it is reported here; a suppressed aim code does not count until
  // pressed anew.
  return any_acting(c.on_foot[kFootAim], held & ~suppressed);
}

KeyMask gamepad_key_mask(const GamepadState& pad) {
  if (!pad.attached) return kNoKeys;
  static constexpr std::pair<SDL_GameControllerButton, int> kButtons[] = {
      {SDL_CONTROLLER_BUTTON_A, 0},          {SDL_CONTROLLER_BUTTON_B, 1},
      {SDL_CONTROLLER_BUTTON_BACK, 2},       {SDL_CONTROLLER_BUTTON_START, 3},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 4}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 5},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, 6},    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 7},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 8}, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 9},
  };
  KeyMask mask = kNoKeys;
  for (auto [button, bit] : kButtons)
    if (pad.buttons & (1u << button)) mask &= static_cast<KeyMask>(~(1u << bit));
  // The stick clears the same bits as the D-pad once beyond 8192, about a quarter of its travel:
  // 9000 turns 0x3FF into 0x3EF, while exactly 8192 does nothing. Negative y is up.
  if (pad.left_x > 8192) mask &= static_cast<KeyMask>(~(1u << 4));
  if (pad.left_x < -8192) mask &= static_cast<KeyMask>(~(1u << 5));
  if (pad.left_y < -8192) mask &= static_cast<KeyMask>(~(1u << 6));
  if (pad.left_y > 8192) mask &= static_cast<KeyMask>(~(1u << 7));
  return mask;
}

}  // namespace corvanta
