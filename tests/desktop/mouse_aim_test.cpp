/*
 * Checks the path from a pointer position to the angle the guest sees. Plain geometry comes first:
 * where the player is drawn plus a pointer gives an angle, or none. Then come the override and the
 * record of the aim presented, which outlive a single call and are therefore reset at the end of
 * the tests that set them. Desktop tests add the held angle and the conditions under which the
 * mouse may aim, and a table covers the text format of recorded aim. Most machines here start on
 * foot, and a test changes one condition at a time.
 */
#include "src/desktop/mouse_aim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "src/desktop/control_context.h"
#include "src/desktop/desktop.h"
#include "tests/runner/guest_state.h"

namespace corvanta {
namespace {

using testing::hook_machine;
using testing::poke32;

// A 720 x 480 frame showing the guest picture at three times its size, with the player at its
// centre. The world position 100, 50 and the player record must match what the tests pass to
// aim_angle, since a different record gives no angle.
AimPresentation presentation_480() {
  AimPresentation a;
  a.found = true;
  a.presented_x = 360;
  a.presented_y = 240;
  a.world_x = 100;
  a.world_y = 50;
  a.scale_x = 3;
  a.scale_y = 3;
  a.frame_width = 720;
  a.frame_height = 480;
  a.player_record = 0x02001000;
  return a;
}

// A full turn is 1024 units, starting at 0 for straight up and running clockwise: right is 256,
// down 512, left 768, and the diagonal up and right 128.
TEST(AimAngle, Directions) {
  const AimPresentation a = presentation_480();
  struct Case {
    double mx, my;
    std::optional<std::uint16_t> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The frame's far edges are exclusive, so x = 720 and y = 480 already count as outside. The dead
  // zone is measured in guest pixels: 368 is 8 / 3 = 2.67 away and gives nothing, while 369 is
  // exactly 3 away and aims.
  const Case cases[] = {
      {360, 100, 0},    {500, 240, 256}, {360, 400, 512}, {200, 240, 768}, {460, 140, 128},
      {368, 240, std::nullopt},  // within 3 guest pixels (9 in a 480-high frame)
      {369, 240, 256},
      {nan, 240, std::nullopt},  {720, 240, std::nullopt}, {-1, 240, std::nullopt}, {360, 480, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aim_angle(a, a.player_record, 100, 50, c.mx, c.my), c.expected) << c.mx << "," << c.my;
  // The pointer is a valid one from here on, straight above the player, so only the changed field
  // can be the cause of an empty result.
  EXPECT_EQ(aim_angle(a, a.player_record + 4, 100, 50, 360, 100), std::nullopt);
  AimPresentation not_found = a;
  not_found.found = false;
  EXPECT_EQ(aim_angle(not_found, a.player_record, 100, 50, 360, 100), std::nullopt);
  // A zero scale cannot turn frame pixels back into guest pixels, so it gives no angle.
  AimPresentation flat = a;
  flat.scale_y = 0;
  EXPECT_EQ(aim_angle(flat, a.player_record, 100, 50, 360, 100), std::nullopt);
}

using testing::kP;
using testing::kE;
using testing::on_foot_machine;

// An override takes effect only when it is requested, its angle is below 1024 and the machine
// shows on-foot play. The angle is stored in the upper half of the word: 512 becomes 512 << 16 =
// 0x02000000.
TEST(AimOverrideGates, Table) {
  struct Case {
    const char* name;
    bool active;
    std::uint32_t angle;
    bool vehicle;
    bool expected;
  };
  const Case cases[] = {{"Active", true, 512, false, true},
                        {"Inactive", false, 512, false, false},
                        {"Angle1024", true, 1024, false, false},
                        {"Vehicle", true, 512, true, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    gba::Machine m = on_foot_machine();
    if (tc.vehicle) m.bus.io[0] = 0;  // not the in-game display: Menu
    set_aim_override(m, tc.active, tc.angle);
    EXPECT_EQ(aim_override().active, tc.expected);
    if (tc.expected) {
      EXPECT_EQ(aim_override().player_record, kP);
      EXPECT_EQ(aim_override().position_record, kE);
      EXPECT_EQ(aim_override().value, tc.angle << 16);
    }
    // Setting an override does not by itself count as presenting an aim; that record is filled by
    // current_aim_angle.
    EXPECT_FALSE(presented_aim().valid);
  }
  // The records are not part of the machine, so a fresh machine does not clear them; without this
  // a later test would start with the last override.
  reset_aim_records();
}

// The same record is read after three calls in a row: the override's 700 wins while it is active,
// the guest's own 300 returns once it is off, and a call with false invalidates the record.
TEST(PresentedAimRecord, OverrideOrGuestAim) {
  gba::Machine m = on_foot_machine();
  set_aim_override(m, true, 700);
  current_aim_angle(m, true);
  EXPECT_EQ(presented_aim().angle, 700);
  set_aim_override(m, false, 0);
  current_aim_angle(m, true);
  EXPECT_TRUE(presented_aim().valid);
  EXPECT_EQ(presented_aim().angle, 300);
  current_aim_angle(m, false);
  EXPECT_FALSE(presented_aim().valid);
  reset_aim_records();
}

TEST(OriginalAimPresentation, FromGuestCamera) {
  gba::Machine m = on_foot_machine();
  // Takes a guest address and turns it into an offset within the internal work RAM array. It has
  // to return void, because ASSERT_TRUE leaves the function with a plain return.
  auto iw = [&](std::uint32_t addr, std::uint32_t v) {
    ASSERT_TRUE(guest::store_le<std::uint32_t>(m.bus.iwram, addr - 0x03000000, v));
  };
  iw(0x03000050, 40);
  iw(0x03000054, 10);
  iw(0x03000060, 0x10000);
  iw(0x03000064, 0x20000);
  auto a = original_aim_presentation(m.bus);
  ASSERT_TRUE(a);
  // These values fit a player at world 100, 50: 100 - 40 = 60 across, and (50 - 10) * 2 = 80 down,
  // with 0x20000 read as 2 in 16.16 fixed point.
  EXPECT_EQ(a->presented_x, 60);
  EXPECT_EQ(a->presented_y, 80);
  EXPECT_EQ(a->frame_width, 240u);
  EXPECT_EQ(a->player_record, kP);
}

TEST(DesktopMouseAim, PointerOverThePresentedPictureGivesTheAngle) {
  gba::Machine m = on_foot_machine();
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
    std::uint16_t angle;
  };
  // The order matters, because the steps share one Desktop and its held angle. The pointer 2 frame
  // pixels from the player keeps 256 in the third step, but the same pointer gives nothing in the
  // fifth, since leaving the frame dropped the angle.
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
    // Without an active aim the angle has no meaning, so it is not compared.
    if (s.active) {
      EXPECT_EQ(angle, s.angle) << s.what;
    }
  }
  // Another player record drops the held angle.
  d.aim_presentation = wide;
  d.logical_mouse = std::pair{500.0, 240.0};
  ASSERT_TRUE(update_mouse_aim(d, m.bus).first);
  // The pointer stays at a spot that would aim right; only the record now differs from the one the
  // machine is using.
  d.aim_presentation->player_record = kP + 4;
  EXPECT_FALSE(update_mouse_aim(d, m.bus).first);
  EXPECT_FALSE(d.aim_active);
}

// Two gates are compared. They part ways around cheats, where the mouse may go on aiming although
// the frame does not present it, and a pause stops both unless a save and quit is under way.
TEST(DesktopMouseAim, GateInEveryControlState) {
  gba::Machine m = on_foot_machine();
  struct Case {
    const char* what;
    std::function<void(Desktop&)> set;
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
         d.menus.pause_menu.save_phase = 0;
         d.paused = true;
       }, true, true},
      {"cheat panel open", [](Desktop& d) { d.cheat.open = true; }, true, false},
      {"cheat keys queued", [](Desktop& d) { d.key_queue.push_back(0x3FE); }, true, false},
  };
  for (const auto& c : cases) {
    // A fresh Desktop for each case keeps one case's change and held angle out of the next. The
    // pointer starts where it aims right, so a refusal comes from the change alone.
    Desktop d;
    d.controls.mode = ControlsMode::Enhanced;
    d.controls.mouse_aim = true;
    d.aim_presentation = AimPresentation{true, 360, 240, 100, 50, 3, 3, 720, 480, kP};
    d.logical_mouse = std::pair{500.0, 240.0};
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
  m.bus.io[1] = 0x00;  // no background layers: not on foot
  ASSERT_NE(classify_control_context(m.bus), ControlContext::OnFoot);
  EXPECT_FALSE(update_mouse_aim(d, m.bus).first);
}

TEST(AimStream, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // After the header a row is a frame, one space, and an angle or "none". Frames start at 0 and
  // must increase; blank lines are skipped and a trailing carriage return is dropped, even without
  // a line feed. A row is split at its first space, so a second space ends up in the number. 1024
  // still fits 16 bits and fails the range check, while 70000 already fails as a number.
  const Case cases[] = {
      {"Accepted", "gba-aim v1\r\n0 none\n\n  \n10 512\n20 1023\n", ""},
      {"CrLfWithoutFinalFeed", "gba-aim v1\r\n0 none\r\n10 512\r\n20 1023\r", ""},
      {"Empty", "", "Invalid mouse aim header"},
      {"WrongHeader", "gba-aim v2\n0 none\n", "Invalid mouse aim header"},
      {"NoRows", "gba-aim v1\n", "Aim stream must start at frame zero"},
      {"StartsAt5", "gba-aim v1\n5 none\n", "Aim stream must start at frame zero"},
      {"TwoRowsFrame0", "gba-aim v1\n0 none\n0 5\n", "Invalid aim angle/order"},
      {"Angle1024", "gba-aim v1\n0 1024\n", "Invalid aim angle/order"},
      {"TwoSpaces", "gba-aim v1\n0  5\n", "invalid digit found in string"},
      {"NoSpace", "gba-aim v1\n0\n", "Invalid aim row"},
      {"NegativeFrame", "gba-aim v1\n-1 5\n", "invalid digit found in string"},
      {"AngleTooLarge", "gba-aim v1\n0 70000\n", "number too large to fit in target type"},
      {"EmptyAngle", "gba-aim v1\n0 \n", "cannot parse integer from empty string"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parse_aim_stream(tc.text);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Accepted texts must all yield these samples, so the line endings make no difference;
      // "none" becomes an empty angle.
      EXPECT_EQ(*r, (std::vector<AimSample>{{0, std::nullopt}, {10, 512}, {20, 1023}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

}  // namespace
}  // namespace corvanta
