/*
 * Checks when the mouse pointer gives an aiming angle and when aiming is refused. The tests fill a
 * Desktop's controls, aim presentation and logical pointer by hand, then call update_mouse_aim
 * with an on-foot guest machine. The Desktop carries the held angle from one call to the next, so
 * the first test's steps depend on their order. The second test changes one condition at a time
 * and also checks aim_presentation_gate, which can differ from the aiming result.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/desktop/desktop.h"
#include "src/game/control_context.h"
#include "src/game/mouse_aim.h"
#include "tests/support/guest_state.h"

namespace corvanta {
namespace {

using testing::kP;
using testing::on_foot_machine;

TEST(DesktopMouseAim, PointerOverThePresentedPictureGivesTheAngle) {
  gba::Machine m = on_foot_machine();
  // One Desktop serves all the steps: a pointer resting at (362, 240), two pixels from the player,
  // gives 256 only because the step before it aimed right. After the pointer has left the frame,
  // the same position gives nothing.
  Desktop d;
  d.controls.mode = ControlsMode::Enhanced;
  d.controls.mouse_aim = true;
  // A 720 x 480 picture with the player (world 100, 50) at its centre, and
  // the guest's own 240 x 160 picture, whose letterbox bars lie outside it.
  AimPresentation wide{true, 360, 240, 100, 50, 3, 3, 720, 480, kP};
  AimPresentation guest{true, 120, 80, 100, 50, 1, 1, 240, 160, kP};
  struct Step {
    const char* what;
    AimPresentation presentation;
    std::optional<std::pair<double, double>> mouse;
    bool active;
    // In 1024ths of a turn, clockwise from up: right is 256, down 512, left 768. Inactive rows
    // hold a 0 that is not compared.
    std::uint16_t angle;
  };
  const Step steps[] = {
      {"above", wide, std::pair{360.0, 100.0}, true, 0},
      {"right", wide, std::pair{500.0, 240.0}, true, 256},
      {"resting on the player keeps the direction", wide, std::pair{362.0, 240.0}, true, 256},
      {"outside the frame", wide, std::pair{720.0, 240.0}, false, 0},
      {"resting after leaving does not aim", wide, std::pair{362.0, 240.0}, false, 0},
      {"guest picture, below", guest, std::pair{120.0, 150.0}, true, 512},
      {"left bar of the letterbox", guest, std::pair{-5.0, 80.0}, false, 0},
      {"guest picture, left", guest, std::pair{10.0, 80.0}, true, 768},
  };
  for (const auto& s : steps) {
    d.aim_presentation = s.presentation;
    d.logical_mouse = s.mouse;
    const auto [active, angle] = update_mouse_aim(d, m.bus);
    EXPECT_EQ(active, s.active) << s.what;
    if (s.active) {
      EXPECT_EQ(angle, s.angle) << s.what;
    }
  }
  // Another player record drops the held angle.
  d.aim_presentation = wide;
  d.logical_mouse = std::pair{500.0, 240.0};
  // Aiming must work here first, or the refusal below would not show that the changed record
  // caused it.
  ASSERT_TRUE(update_mouse_aim(d, m.bus).first);
  d.aim_presentation->player_record = kP + 4;
  EXPECT_FALSE(update_mouse_aim(d, m.bus).first);
  EXPECT_FALSE(d.aim_active);
}

TEST(DesktopMouseAim, GateInEveryControlState) {
  gba::Machine m = on_foot_machine();
  struct Case {
    const char* what;
    std::function<void(Desktop&)> set;
    // The two results are separate because an open cheat panel or queued cheat keys stop the
    // presentation but not the aiming.
    bool aims;          // update_mouse_aim may aim
    bool presentation;  // the frame presents mouse aim
  };
  const Case cases[] = {
      {"free", [](Desktop&) {}, true, true},
      {"classic controls", [](Desktop& d) { d.controls.mode = ControlsMode::Classic; }, false, false},
      {"mouse aim off", [](Desktop& d) { d.controls.mouse_aim = false; }, false, false},
      {"paused", [](Desktop& d) { d.paused = true; }, false, false},
      {"unfocused", [](Desktop& d) { d.focused = false; }, false, false},
      {"waiting for release", [](Desktop& d) { d.wait_for_release = true; }, false, false},
      {"options menu", [](Desktop& d) { d.options_menu.emplace(); }, false, false},
      {"replays list", [](Desktop& d) { d.replays.list_open = true; }, false, false},
      {"save and quit while paused", [](Desktop& d) {
         // With a save phase set, paused no longer blocks aiming, unlike in the plain "paused"
         // case.
         d.menus.pause_menu.save_phase = 0;
         d.paused = true;
       }, true, true},
      {"cheat panel open", [](Desktop& d) { d.cheat.open = true; }, true, false},
      {"cheat keys queued", [](Desktop& d) { d.key_queue.push_back(0x3FE); }, true, false},
  };
  for (const auto& c : cases) {
    // A fresh Desktop for each case keeps one case's change, or a held angle, out of the next.
    Desktop d;
    d.controls.mode = ControlsMode::Enhanced;
    d.controls.mouse_aim = true;
    d.aim_presentation = AimPresentation{true, 360, 240, 100, 50, 3, 3, 720, 480, kP};
    d.logical_mouse = std::pair{500.0, 240.0};
    // Applied last, over a setup that aims right (140 pixels from the player), so a refusal comes
    // from this change alone.
    c.set(d);
    EXPECT_EQ(update_mouse_aim(d, m.bus).first, c.aims) << c.what;
    EXPECT_EQ(aim_presentation_gate(d), c.presentation) << c.what;
  }
  // Off foot nothing aims.
  Desktop d;
  d.controls.mode = ControlsMode::Enhanced;
  d.controls.mouse_aim = true;
  d.aim_presentation = AimPresentation{true, 360, 240, 100, 50, 3, 3, 720, 480, kP};
  d.logical_mouse = std::pair{500.0, 240.0};
  // This alters the machine the cases above share, so it has to come after them.
  m.bus.io[1] = 0x00;  // no background layers: not on foot
  ASSERT_NE(classify_control_context(m.bus), ControlContext::OnFoot);
  EXPECT_FALSE(update_mouse_aim(d, m.bus).first);
}

}  // namespace
}  // namespace corvanta
