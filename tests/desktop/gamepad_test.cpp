// Game controllers as SDL virtual joysticks: attached before the start and
// during play, removed during play, a second controller, the stick's dead
// zone and buttons combined with the keyboard.
#include <SDL.h>
#include <gtest/gtest.h>

#include "src/desktop/desktop.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

using testing::DesktopTest;

// A virtual controller whose buttons and axes are numbered as SDL's game
// controller buttons and axes.
class VirtualPad {
 public:
  // Attaches the virtual device and keeps a handle of its own, separate from the one the desktop
  // opens. Setting buttons and axes needs that handle, so the pad can be driven whether or not the
  // desktop has chosen it.
  explicit VirtualPad(const char* name) {
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_DPAD_RIGHT + 1;
    // The masks tell SDL which controls exist, one bit each: DPAD_RIGHT is 14, so nbuttons is 15
    // and the mask is 0x7FFF; six axes give 0x3F.
    desc.button_mask = (1u << desc.nbuttons) - 1;
    desc.axis_mask = (1u << desc.naxes) - 1;
    desc.name = name;
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    EXPECT_GE(index, 0) << SDL_GetError();
    joystick_ = SDL_JoystickOpen(index);
    EXPECT_TRUE(joystick_) << SDL_GetError();
  }
  ~VirtualPad() { detach(); }

  // The new state is only stored here. SDL turns it into joystick input at its next update, so a
  // test has to pump before it can see the change.
  void button(SDL_GameControllerButton b, bool down) { SDL_JoystickSetVirtualButton(joystick_, b, down); }
  void axis(SDL_GameControllerAxis a, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, a, value); }

  // Device indices shift as pads come and go, so the device is looked up by its instance id, which
  // has to be read before the handle is closed. Clearing the handle makes a second call, such as
  // the one from the destructor, do nothing.
  void detach() {
    if (!joystick_) return;
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
      if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
  }

 private:
  SDL_Joystick* joystick_ = nullptr;
};

class Gamepads : public DesktopTest {
 protected:
  // SDL drops joystick presses while no window has the keyboard focus unless background events are
  // allowed, so the variable is set before the subsystem starts.
  void SetUp() override {
    DesktopTest::SetUp();
    ::setenv("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1", 1);
    // The controller subsystem runs before the desktop so that a pad can be
    // attached before the start.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }

  // The Menu context sends keyboard keys through the GBA bindings. A failed step returns 0, which
  // in this active-low mask means everything pressed and matches no expectation here.
  KeyMask pump(Desktop& d) {
    PresentationSettings settings;
    auto r = pump_events(d, settings, false, ControlContext::Menu);
    EXPECT_TRUE(r) << r.error().message;
    return r ? r->keys : 0;
  }
};

TEST_F(Gamepads, ButtonsAndStickReachTheGuestBesideTheKeyboard) {
  VirtualPad pad("Test pad");
  ::testing::internal::CaptureStderr();
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("Gamepad connected: Test pad\n"), std::string::npos);
  ASSERT_TRUE(d->gamepad);

  struct Button {
    SDL_GameControllerButton button;
    KeyMask mask;
  };
  // A pressed button clears its bit in 0x3FF: the right shoulder has bit 8, so 0x3FF - 0x100 =
  // 0x2FF. X and Y reach no GBA key.
  const Button buttons[] = {
      {SDL_CONTROLLER_BUTTON_A, 0x3FE},          {SDL_CONTROLLER_BUTTON_B, 0x3FD},
      {SDL_CONTROLLER_BUTTON_BACK, 0x3FB},       {SDL_CONTROLLER_BUTTON_START, 0x3F7},
      {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, 0x3EF}, {SDL_CONTROLLER_BUTTON_DPAD_LEFT, 0x3DF},
      {SDL_CONTROLLER_BUTTON_DPAD_UP, 0x3BF},    {SDL_CONTROLLER_BUTTON_DPAD_DOWN, 0x37F},
      {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, 0x2FF}, {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, 0x1FF},
      {SDL_CONTROLLER_BUTTON_X, 0x3FF},          {SDL_CONTROLLER_BUTTON_Y, 0x3FF},
  };
  for (auto [button, mask] : buttons) {
    pad.button(button, true);
    EXPECT_EQ(pump(*d), mask) << "button " << button;
    pad.button(button, false);
  }
  // The pad's A and the keyboard's B together.
  pad.button(SDL_CONTROLLER_BUTTON_A, true);
  (*d->host.keyboard)[d->controls.gba[1].at(0)] = 1;
  // Pad and keyboard each clear their own bit: 0x3FE & 0x3FD = 0x3FC.
  EXPECT_EQ(pump(*d), 0x3FC);
  pad.button(SDL_CONTROLLER_BUTTON_A, false);
  (*d->host.keyboard)[d->controls.gba[1].at(0)] = 0;

  struct Stick {
    SDL_GameControllerAxis axis;
    Sint16 value;
    KeyMask mask;
  };
  // 8192 still lies in the dead zone and 8193 is the first value outside it, in either direction.
  // SDL's Y axis grows downwards, so a negative value is Up. The right stick presses nothing.
  const Stick sticks[] = {
      {SDL_CONTROLLER_AXIS_LEFTX, 8192, 0x3FF},  {SDL_CONTROLLER_AXIS_LEFTX, 8193, 0x3EF},
      {SDL_CONTROLLER_AXIS_LEFTX, -8192, 0x3FF}, {SDL_CONTROLLER_AXIS_LEFTX, -8193, 0x3DF},
      {SDL_CONTROLLER_AXIS_LEFTY, -8193, 0x3BF}, {SDL_CONTROLLER_AXIS_LEFTY, 8193, 0x37F},
      {SDL_CONTROLLER_AXIS_RIGHTX, 32767, 0x3FF},
  };
  for (auto [axis, value, mask] : sticks) {
    pad.axis(axis, value);
    EXPECT_EQ(pump(*d), mask) << "axis " << axis << " at " << value;
    pad.axis(axis, 0);
  }
  // D-pad left with the stick right: both directions are released.
  pad.button(SDL_CONTROLLER_BUTTON_DPAD_LEFT, true);
  pad.axis(SDL_CONTROLLER_AXIS_LEFTX, 20000);
  // Left alone gives 0x3DF and Right alone 0x3EF. Together they would be 0x3CF, but the event step
  // sets both bits again.
  EXPECT_EQ(pump(*d), 0x3FF);
}

TEST_F(Gamepads, AttachAndRemoveDuringPlay) {
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->gamepad);
  EXPECT_EQ(pump(*d), kNoKeys);

  ::testing::internal::CaptureStderr();
  // The desktop is already open, so it learns of this pad from the event that the next pump
  // handles.
  auto pad = std::make_unique<VirtualPad>("Late pad");
  pump(*d);
  ASSERT_TRUE(d->gamepad);
  pad->button(SDL_CONTROLLER_BUTTON_A, true);
  EXPECT_EQ(pump(*d), 0x3FE);
  // Removed while A is held: the held button releases, no stale mask stays.
  pad.reset();
  EXPECT_EQ(pump(*d), kNoKeys);
  EXPECT_FALSE(d->gamepad);
  EXPECT_EQ(pump(*d), kNoKeys);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Gamepad connected: Late pad\nGamepad disconnected; keyboard remains available\n");
}

TEST_F(Gamepads, ASecondControllerWaitsUntilTheFirstIsRemoved) {
  auto first = std::make_unique<VirtualPad>("First pad");
  auto d = open();
  ASSERT_TRUE(d);
  VirtualPad second("Second pad");
  pump(*d);
  second.button(SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(pump(*d), kNoKeys) << "the second pad is not the open one";
  ::testing::internal::CaptureStderr();
  first.reset();
  // One step handles the removal, opens the waiting pad and reads it. B has been held on that pad
  // all along, so its bit is already clear in this mask.
  EXPECT_EQ(pump(*d), 0x3FD);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Gamepad disconnected; keyboard remains available\nGamepad connected: Second pad\n");
}

}  // namespace
}  // namespace corvanta
