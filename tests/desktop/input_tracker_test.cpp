/*
 * Checks how held keys and mouse buttons become the guest's active-low key mask, with no window or
 * event queue involved. Tables of steps run through an InputTracker, which remembers earlier
 * calls: an input held while the context or control mode changes may have to be released before it
 * acts again. The order of steps within a sequence therefore matters, and each sequence starts
 * with a fresh tracker. Further tests cover the aim input, which is asked for after a mask has
 * been computed, and the conversion of raw gamepad state, which needs no tracker.
 */
#include "src/desktop/input_tracker.h"

#include <SDL_gamecontroller.h>
#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace corvanta {
namespace {

using C = ControlContext;

// One call to the tracker. The down list is the complete set of held inputs, so a code left out of
// the next step counts as released.
struct TrackerStep {
  C context;
  ControlsMode mode;
  std::vector<InputCode> down;  // scancodes or mouse codes held
  KeyMask expected;
};

struct Sequence {
  const char* name;
  std::vector<TrackerStep> steps;
};

// Controls come in by value, so setting the mode here does not reach the caller. Mouse codes are
// sorted out first because the remaining codes index the keyboard array. The expected field is not
// read; comparing is left to the caller.
KeyMask evaluate(InputTracker& tracker, Controls controls, const TrackerStep& step) {
  std::array<std::uint8_t, SDL_NUM_SCANCODES> keyboard{};
  std::uint32_t mouse = 0;
  for (InputCode code : step.down) {
    if (code == kMouseLeft) mouse |= 1;
    else if (code == kMouseMiddle) mouse |= 2;
    else if (code == kMouseRight) mouse |= 4;
    else keyboard[code] = 1;
  }
  controls.mode = step.mode;
  return tracker.key_mask(controls, step.context, HeldInputs{keyboard, mouse});
}

TEST(KeyMaskEvaluation, Sequences) {
  const Controls controls = *parse_controls(default_controls_text());
  constexpr auto E = ControlsMode::Enhanced, K = ControlsMode::Classic;
  // A cleared bit is a pressed key. Horn clears bits 6 and 8: 0x3FF - 0x40 - 0x100 = 0x2BF.
  // TurretBothSteer keeps Left and Right both pressed (0x3CC), since the tracker does not cancel
  // opposite directions. In PauseIntoMenu, Return gives 0x3F7 on foot, nothing in the menu until
  // it has been let go, then 0x3F7 on a new press. ClassicReleasesSuppression shows that switching
  // to Classic lets a held, suppressed Space act at once.
  const Sequence sequences[] = {
      {"NothingDown", {{C::Menu, E, {}, 0x3FF}, {C::OnFoot, E, {}, 0x3FF}, {C::Vehicle, K, {}, 0x3FF}}},
      {"Jump", {{C::OnFoot, E, {SDL_SCANCODE_SPACE}, 0x3FC}}},
      {"FireWhileSprint", {{C::OnFoot, E, {SDL_SCANCODE_J, SDL_SCANCODE_LSHIFT}, 0x3FD}}},
      {"FireSprintJump", {{C::OnFoot, E, {SDL_SCANCODE_J, SDL_SCANCODE_LSHIFT, SDL_SCANCODE_SPACE}, 0x3FC}}},
      {"MouseFire", {{C::OnFoot, E, {kMouseLeft}, 0x3FE}}},
      {"Horn", {{C::Vehicle, E, {SDL_SCANCODE_LSHIFT}, 0x2BF}}},
      {"SpecialMission", {{C::Vehicle, E, {SDL_SCANCODE_CAPSLOCK}, 0x0FF}}},
      {"TurretAlone", {{C::Vehicle, E, {SDL_SCANCODE_LCTRL}, 0x3FF}}},
      {"TurretSteerLeft", {{C::Vehicle, E, {SDL_SCANCODE_LCTRL, SDL_SCANCODE_A}, 0x3DC}}},
      {"TurretBothSteer", {{C::Vehicle, E, {SDL_SCANCODE_LCTRL, SDL_SCANCODE_A, SDL_SCANCODE_D}, 0x3CC}}},
      {"MenuUsesGba", {{C::Menu, E, {SDL_SCANCODE_SPACE}, 0x3FE}}},
      {"ClassicUsesGba", {{C::Vehicle, K, {SDL_SCANCODE_SPACE, SDL_SCANCODE_E}, 0x2FE}}},
      {"FirstEvaluationNoSuppression", {{C::Vehicle, E, {SDL_SCANCODE_SPACE}, 0x2FF}}},
      // W keeps its slot (Up -> Accelerate); Space (Jump -> ParkingBrake) waits for a release.
      {"FootToVehicle",
       {{C::OnFoot, E, {SDL_SCANCODE_W, SDL_SCANCODE_SPACE}, 0x3BC},
        {C::Vehicle, E, {SDL_SCANCODE_W, SDL_SCANCODE_SPACE}, 0x3FE},
        {C::Vehicle, E, {SDL_SCANCODE_W}, 0x3FE},
        {C::Vehicle, E, {SDL_SCANCODE_W, SDL_SCANCODE_SPACE}, 0x2FE}}},
      {"SameSlotKeepsActing",
       {{C::OnFoot, E, {SDL_SCANCODE_A}, 0x3DF},  // Left (slot 2) -> SteerLeft (slot 2) keeps acting
        {C::Vehicle, E, {SDL_SCANCODE_A}, 0x3DF}}},
      {"PauseIntoMenu",
       {{C::OnFoot, E, {SDL_SCANCODE_RETURN}, 0x3F7},
        {C::Menu, E, {SDL_SCANCODE_RETURN}, 0x3FF},
        {C::Menu, E, {}, 0x3FF},
        {C::Menu, E, {SDL_SCANCODE_RETURN}, 0x3F7},
        {C::OnFoot, E, {SDL_SCANCODE_RETURN}, 0x3FF}}},
      {"ClassicReleasesSuppression",
       {{C::OnFoot, E, {SDL_SCANCODE_SPACE}, 0x3FC},
        {C::Vehicle, E, {SDL_SCANCODE_SPACE}, 0x3FF},
        {C::Vehicle, K, {SDL_SCANCODE_SPACE}, 0x3FE}}},
      {"ClassicToEnhancedOnFoot",
       {{C::OnFoot, K, {SDL_SCANCODE_SPACE, SDL_SCANCODE_W}, 0x3BE},
        {C::OnFoot, E, {SDL_SCANCODE_SPACE, SDL_SCANCODE_W}, 0x3BF}}},
      {"CameraKeyPressesNothing", {{C::OnFoot, E, {SDL_SCANCODE_V}, 0x3FF}}},
  };
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    // Declared inside the loop so that nothing held in one sequence can suppress an input in the
    // next.
    InputTracker tracker;
    for (std::size_t i = 0; i < seq.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(evaluate(tracker, controls, seq.steps[i]), seq.steps[i].expected);
    }
  }
}

// The counterpart of SameSlotKeepsActing: here the held key changes slots between contexts, so it
// goes quiet instead of steering.
TEST(KeyMaskEvaluation, SteerKeyOnOtherSlotIsSuppressed) {
  Controls controls = *parse_controls(default_controls_text());
  // K is Up on foot and SteerLeft in the vehicle: different slots.
  controls.on_foot[kFootUp] = {SDL_SCANCODE_K};
  controls.vehicle[kCarSteerLeft] = {SDL_SCANCODE_K};
  InputTracker tracker;
  // The first call makes K known as held on foot, clearing bit 6 (0x3BF). Without it the second
  // would be a first evaluation, which suppresses nothing.
  EXPECT_EQ(evaluate(tracker, controls, {C::OnFoot, ControlsMode::Enhanced, {SDL_SCANCODE_K}, 0}), 0x3BF);
  EXPECT_EQ(evaluate(tracker, controls, {C::Vehicle, ControlsMode::Enhanced, {SDL_SCANCODE_K}, 0}), 0x3FF);
}

TEST(KeyMaskEvaluation, AimHold) {
  Controls controls = *parse_controls(default_controls_text());
  struct Case {
    const char* name;
    C context;
    ControlsMode mode;
    bool mouse_aim;
    bool expected;
  };
  const Case cases[] = {{"OnFoot", C::OnFoot, ControlsMode::Enhanced, true, true},
                        {"Vehicle", C::Vehicle, ControlsMode::Enhanced, true, false},
                        {"MouseAimOff", C::OnFoot, ControlsMode::Enhanced, false, false},
                        {"Classic", C::OnFoot, ControlsMode::Classic, true, false}};
  // Starting from the one case that aims, each other case changes a single condition: the context,
  // the mouse_aim setting or the mode.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    controls.mouse_aim = tc.mouse_aim;
    InputTracker tracker;
    // is_aim_held takes no held inputs; it relies on what the tracker saw in this call, so the
    // mask has to be computed first.
    evaluate(tracker, controls, {tc.context, tc.mode, {kMouseRight}, 0});
    // evaluate set the mode only in its own copy, so it is set again for the query.
    controls.mode = tc.mode;
    EXPECT_EQ(tracker.is_aim_held(controls, tc.context), tc.expected);
  }
}

TEST(GamepadMask, ButtonsAndDeadZone) {
  struct Case {
    std::uint32_t buttons;
    std::int16_t x, y;
    KeyMask expected;
  };
  // The last row holds Left on the d-pad and Right on the stick and expects both bits clear
  // (0x3CF): this function merges the two sources but does not cancel opposite directions.
  const Case cases[] = {
      {0, 8192, -8192, 0x3FF},
      {0, 8193, 0, 0x3EF},
      {0, -8193, 0, 0x3DF},
      {0, 0, -8193, 0x3BF},
      {0, 0, 8193, 0x37F},
      {1u << SDL_CONTROLLER_BUTTON_A | 1u << SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0, 0, 0x1FE},
      {1u << SDL_CONTROLLER_BUTTON_X | 1u << SDL_CONTROLLER_BUTTON_GUIDE, 0, 0, 0x3FF},
      {1u << SDL_CONTROLLER_BUTTON_DPAD_LEFT, 20000, 0, 0x3CF},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(gamepad_key_mask({true, tc.buttons, tc.x, tc.y}), tc.expected) << tc.buttons << " " << tc.x;
  // With the leading flag false the rest is ignored; the same values with true would give 0x3EE,
  // for A and Right.
  EXPECT_EQ(gamepad_key_mask({false, 1, 20000, 0}), 0x3FF);
}

}  // namespace
}  // namespace corvanta
