/*
 * Checks the path from a mouse position to the aim the game uses. aim_angle turns a pointer in the
 * host frame into an angle of 1024 units per turn, set_aim_override stores an angle for the
 * current player, and current_aim_angle publishes either that or the guest's own aim. The override
 * and the published aim live outside the machine, so they carry over to the next machine until
 * replaced or reset. The reader for aim text is tested on its own.
 */
#include "src/game/mouse_aim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "src/game/control_context.h"
#include "tests/support/guest_state.h"

namespace corvanta {
namespace {

using testing::hook_machine;
using testing::poke32;

// A 240x160 guest screen shown three times larger, with the player in its middle.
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

TEST(AimAngle, Directions) {
  const AimPresentation a = presentation_480();
  struct Case {
    double mx, my;
    std::optional<std::uint16_t> expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Zero points up and angles grow clockwise: (460, 140) lies 100 right of and 100 above the
  // player, an eighth of a turn, so 128. The frame's right and bottom edges, 720 and 480, already
  // count as outside.
  const Case cases[] = {
      {360, 100, 0},    {500, 240, 256}, {360, 400, 512}, {200, 240, 768}, {460, 140, 128},
      {368, 240, std::nullopt},  // within 3 guest pixels (9 in a 480-high frame)
      {369, 240, 256},
      {nan, 240, std::nullopt},  {720, 240, std::nullopt}, {-1, 240, std::nullopt}, {360, 480, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(aim_angle(a, a.player_record, 100, 50, c.mx, c.my), c.expected) << c.mx << "," << c.my;
  // A presentation taken for one player record must not steer another.
  EXPECT_EQ(aim_angle(a, a.player_record + 4, 100, 50, 360, 100), std::nullopt);
  AimPresentation not_found = a;
  not_found.found = false;
  EXPECT_EQ(aim_angle(not_found, a.player_record, 100, 50, 360, 100), std::nullopt);
  AimPresentation flat = a;
  flat.scale_y = 0;
  EXPECT_EQ(aim_angle(flat, a.player_record, 100, 50, 360, 100), std::nullopt);
}

using testing::kP;
using testing::kE;
using testing::on_foot_machine;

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
    // No reset runs between rows, so the Inactive row also shows that the override left by the row
    // before is cleared.
    set_aim_override(m, tc.active, tc.angle);
    EXPECT_EQ(aim_override().active, tc.expected);
    if (tc.expected) {
      EXPECT_EQ(aim_override().player_record, kP);
      EXPECT_EQ(aim_override().position_record, kE);
      EXPECT_EQ(aim_override().value, tc.angle << 16);
    }
    // Setting an override publishes nothing by itself; that takes a call to current_aim_angle.
    EXPECT_FALSE(presented_aim().valid);
  }
  reset_aim_records();
}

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
  // ASSERT_TRUE leaves only this lambda on failure, not the test, and needs it to return void.
  auto iw = [&](std::uint32_t addr, std::uint32_t v) {
    ASSERT_TRUE(guest::store_le<std::uint32_t>(m.bus.iwram, addr - 0x03000000, v));
  };
  iw(0x03000050, 40);
  iw(0x03000054, 10);
  iw(0x03000060, 0x10000);
  iw(0x03000064, 0x20000);
  auto a = original_aim_presentation(m.bus);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->presented_x, 60);
  EXPECT_EQ(a->presented_y, 80);
  EXPECT_EQ(a->frame_width, 240u);
  EXPECT_EQ(a->player_record, kP);
}

TEST(AimStream, ReaderTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  // A row is split at its first space, so a second space stays in the angle text and fails as a
  // digit. 70000 fails while parsing because it does not fit 16 bits, but 1024 parses and is then
  // refused by the range check.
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
      EXPECT_EQ(*r, (std::vector<AimSample>{{0, std::nullopt}, {10, 512}, {20, 1023}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
}

}  // namespace
}  // namespace corvanta
