/*
 * Checks the controls text format from both ends: the built-in text is read, written and read
 * again, and small hand-made texts are read to see which bindings or which exact error come out.
 * The parser is the common path, since the rebinding cases also expect its line-numbered messages.
 * Bindings are lists of input codes in which SDL scancodes and mouse buttons mix. Most cases build
 * on one block of button lines, so the line numbers in the expected messages depend on its length.
 * The last tests change a parsed value in place and check what a refused change leaves behind.
 */
#include "src/desktop/controls.h"

#include <SDL_scancode.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace corvanta {
namespace {

const std::string kGbaLines =
    "A = Space, Z\nB = Left Shift, Right Shift, X\nSelect = Tab\nStart = Return\nRight = D, Right\n"
    "Left = A, Left\nUp = W, Up\nDown = S, Down\nR = E\nL = Q\n";

TEST(ControlsDefault, TextIsByteExact) {
  const std::string& text = default_controls_text();
  // Size and line count catch an edit that changes the length; the fragments below pin the
  // opening, two section starts and the ending.
  EXPECT_EQ(text.size(), 911u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 47);
  EXPECT_TRUE(text.starts_with("Mode = Enhanced\nMouseAim = true\n\n[GBA]\n# SDL scancode names;"));
  EXPECT_NE(text.find("\n[OnFoot]\nUp = W, Up\n"), std::string::npos);
  EXPECT_NE(text.find("Aim = MouseRight\n\n[Vehicle]\nAccelerate = W, Up\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("ChangeWeapon = Tab\n\n[Shortcuts]\nCycleCamera = V\n"));
}

// The text and the default binding tables are separate sources, so a default changed in one must
// be changed in the other.
TEST(ControlsDefault, ReadsAndRoundTrips) {
  auto c = parse_controls(default_controls_text());
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->mode, ControlsMode::Enhanced);
  EXPECT_TRUE(c->mouse_aim);
  EXPECT_EQ(c->gba[0], (BindingList{SDL_SCANCODE_SPACE, SDL_SCANCODE_Z}));
  EXPECT_EQ(c->on_foot[kFootFire], (BindingList{SDL_SCANCODE_J, kMouseLeft}));
  EXPECT_EQ(c->on_foot[kFootAim], (BindingList{kMouseRight}));
  EXPECT_EQ(c->vehicle[kCarTurretModifier], (BindingList{SDL_SCANCODE_LCTRL, SDL_SCANCODE_RCTRL}));
  EXPECT_EQ(c->cycle_camera, (BindingList{SDL_SCANCODE_V}));
  EXPECT_EQ(c->on_foot, default_on_foot_bindings());
  EXPECT_EQ(c->vehicle, default_vehicle_bindings());
  // Compares parsed values rather than text, so the writer may lay the file out differently as
  // long as nothing is lost.
  auto again = parse_controls(write_controls(*c));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, *c);
}

// A missing Mode or MouseAim line reads as Classic and false, whereas the built-in text sets
// Enhanced and true. Unnamed on-foot actions and the camera shortcut still get their default keys.
TEST(ControlsParse, GbaOnlyTextTakesReaderDefaults) {
  auto c = parse_controls(kGbaLines);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->mode, ControlsMode::Classic);
  EXPECT_FALSE(c->mouse_aim);
  EXPECT_EQ(c->on_foot, default_on_foot_bindings());
  EXPECT_EQ(c->cycle_camera, (BindingList{SDL_SCANCODE_V}));
}

struct ErrorCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and a valid
  // GoogleTest name.
  const char* name;
  std::string text;
  std::string message;
};

class ControlsErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ControlsErrors, ExactText) {
  auto c = parse_controls(GetParam().text);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, GetParam().message);
}

// Line numbers count comments and blank lines: in NoEquals the bad line is the third. Errors that
// concern the file as a whole, such as a missing button or a key shared by two actions, carry no
// line number.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlsErrors,
    ::testing::Values(
        ErrorCase{"UnknownSection", kGbaLines + "[ OnFoot ]\n",
                  "Controls line 11: unknown section (GBA, OnFoot, Vehicle, Shortcuts)"},
        ErrorCase{"NoEquals", "# c\n\nA Space\n", "Controls line 3: expected action = keys"},
        ErrorCase{"DuplicateMode", "Mode = Classic\nmode = Enhanced\n", "Controls line 2: duplicate action"},
        ErrorCase{"BadMode", "Mode = Fancy\n", "Controls line 1: Mode must be Classic or Enhanced"},
        ErrorCase{"BadMouseAim", "MouseAim = yes\n", "Controls line 1: MouseAim must be true or false"},
        ErrorCase{"ModeInOnFoot", kGbaLines + "[OnFoot]\nMode = Classic\n",
                  "Controls line 12: unknown action in this section"},
        ErrorCase{"ByteOrderMark", "\xEF\xBB\xBFMode = Enhanced\n", "Controls line 1: unknown action in this section"},
        ErrorCase{"NoneInGba", "A = none\n", "Controls line 1: unknown or empty SDL key name"},
        ErrorCase{"TrailingComma", "A = Space,\n", "Controls line 1: unknown or empty SDL key name"},
        ErrorCase{"UnknownKey", "A = NoSuchKey\n", "Controls line 1: unknown or empty SDL key name"},
        ErrorCase{"ReservedF12", "A = F12\n",
                  "Controls line 1: P, Escape, F2, F3, F4, F5, F6, F11 and F12 are reserved"},
        ErrorCase{"DuplicateKeyCaseFolded", kGbaLines + "[OnFoot]\nFire = J, j\n", "Controls line 12: duplicate key"},
        ErrorCase{"MissingGbaButton", "A = Space\n", "Controls must define all ten GBA buttons"},
        ErrorCase{"AimConflict", kGbaLines + "[OnFoot]\nFire = MouseRight\nAim = MouseRight\n",
                  "Controls [OnFoot]: key 'MouseRight' is assigned to both 'Fire' and 'Aim'"},
        ErrorCase{"GbaConflict", "A = Space\nB = Space\nSelect = Tab\nStart = Return\nRight = D\nLeft = A\nUp = W\n"
                                 "Down = S\nR = E\nL = Q\n",
                  "Controls [GBA]: key 'Space' is assigned to both 'A' and 'B'"},
        ErrorCase{"CameraConflict",
                  "A = Space\nB = X\nSelect = V\nStart = Return\nRight = D\nLeft = A\nUp = W\nDown = S\nR = E\nL = Q\n"
                  "[Shortcuts]\nCycleCamera = V\n",
                  "Camera shortcut conflicts with a gameplay binding"}),
    [](const auto& info) { return std::string(info.param.name); });

// A default gives way to a key the text assigns elsewhere. Writing both sides out is an error
// instead, as AimConflict and CameraConflict show.
TEST(ControlsParse, WholeFileRules) {
  // MouseRight on Fire without naming Aim empties Aim.
  auto fire = parse_controls(kGbaLines + "[OnFoot]\nFire = MouseRight\n");
  ASSERT_TRUE(fire) << fire.error().message;
  EXPECT_TRUE(fire->on_foot[kFootAim].empty());
  // V on a GBA button without naming CycleCamera empties the shortcut.
  std::string v_select = kGbaLines;
  // 12 is the length of "Select = Tab", so the rest of the block stays as it was.
  v_select.replace(v_select.find("Select = Tab"), 12, "Select = V");
  auto cam = parse_controls(v_select);
  ASSERT_TRUE(cam) << cam.error().message;
  EXPECT_TRUE(cam->cycle_camera.empty());
}

TEST(ControlsParse, CaseCommentsAndReopenedSections) {
  // Section, action and key names ignore case, and the comma inside the comment does not start
  // another key. Fire ends with J alone, so a written list replaces the default J and left mouse
  // button instead of extending it.
  auto c = parse_controls(kGbaLines + "[onfoot]\nfire = j # comment, mouse\r\n[VEHICLE]\nhorn = none\n"
                                      "[OnFoot]\nAim = None\n");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->on_foot[kFootFire], (BindingList{SDL_SCANCODE_J}));
  EXPECT_TRUE(c->vehicle[kCarHorn].empty());
  EXPECT_TRUE(c->on_foot[kFootAim].empty());
}

TEST(ControlsRebind, EdgeCases) {
  auto base = *parse_controls(default_controls_text());
  struct Case {
    const char* name;
    std::size_t section, action;
    InputCode code;
    bool add;
    std::string error;  // empty: success
  };
  // The comma separates keys and # starts a comment, so key names containing them cannot be read
  // back from text. The equals sign can, although it also divides action from keys.
  const Case cases[] = {
      {"UnknownSection", 4, 0, SDL_SCANCODE_K, false, "Unknown action"},
      {"UnknownActionIndex", kSectionOnFoot, 12, SDL_SCANCODE_K, false, "Unknown action"},
      {"CommaKeyCannotBeStored", kSectionOnFoot, kFootJump, SDL_SCANCODE_COMMA, false,
       "Controls line 24: unknown or empty SDL key name"},
      {"HashKeyCannotBeStored", kSectionOnFoot, kFootJump, SDL_SCANCODE_KP_HASH, false,
       "Controls line 24: unknown or empty SDL key name"},
      {"EqualsKeyStores", kSectionOnFoot, kFootJump, SDL_SCANCODE_EQUALS, false, ""},
      {"EmptyingGbaFails", kSectionGba, 0, 0, false, "Controls line 6: unknown or empty SDL key name"},
      {"EmptyingOnFootSucceeds", kSectionOnFoot, kFootJump, 0, false, ""},
      {"AddExistingIsNoChange", kSectionOnFoot, kFootFire, SDL_SCANCODE_J, true, ""},
      {"ConflictRefused", kSectionOnFoot, kFootJump, SDL_SCANCODE_J, false,
       "Controls [OnFoot]: key 'J' is assigned to both 'Fire' and 'Jump'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy for each case keeps one rebinding from affecting the next.
    Controls c = base;
    auto r = rebind_action(c, tc.section, tc.action, tc.code, tc.add);
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
      // A refused rebinding must leave the controls exactly as they were.
      EXPECT_EQ(c, base);
    }
  }
  Controls c = base;
  ASSERT_TRUE(rebind_action(c, kSectionOnFoot, kFootJump, SDL_SCANCODE_EQUALS, false));
  EXPECT_EQ(c.on_foot[kFootJump], (BindingList{SDL_SCANCODE_EQUALS}));
  // Code 0 clears the list, which a GBA button does not allow but an on-foot action does.
  ASSERT_TRUE(rebind_action(c, kSectionOnFoot, kFootJump, 0, false));
  EXPECT_EQ(binding_text(c, kSectionOnFoot, kFootJump), "None");
  // Scancode 158 shares the name "Return" with 40 and reads back as 40.
  ASSERT_TRUE(rebind_action(c, kSectionOnFoot, kFootPause, 158, false));
  EXPECT_EQ(c.on_foot[kFootPause], (BindingList{SDL_SCANCODE_RETURN}));
}

TEST(ControlsToggle, ConflictKeepsMode) {
  Controls c = *parse_controls(kGbaLines);
  // Written straight into the field, past the checks of rebind_action, so the toggle itself has to
  // find the clash.
  c.vehicle[kCarHorn] = {SDL_SCANCODE_F};  // also ExitVehicle
  auto r = toggle_controls_mode(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Controls [Vehicle]: key 'F' is assigned to both 'Horn' and 'ExitVehicle'");
  EXPECT_EQ(c.mode, ControlsMode::Classic);
  c.vehicle[kCarHorn] = {};
  ASSERT_TRUE(toggle_controls_mode(c));
  EXPECT_EQ(c.mode, ControlsMode::Enhanced);
}

}  // namespace
}  // namespace corvanta
