/*
 * Checks the text format that replays key input and camera modes by frame number. One text serves
 * two readers: parse_input_script takes the key rows and passes over camera lines, while
 * read_camera_events takes the camera lines and asks for no header. input_mask_at then looks up
 * the mask in force at a frame, and read_input_script runs the key parser on a file. The tables
 * pair each text with the exact error message or, when that is empty, with the values it must
 * yield.
 */
#include "src/session/input_script.h"

#include <gtest/gtest.h>

#include "tests/support/expect_outcome.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

TEST(InputScript, KeyRows) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
    std::vector<InputRow> rows;
  };
  // Frames are decimal and masks hexadecimal. A row is trimmed and then split at its first blank,
  // so "1 " loses its blank and fails as a line, while "5  3ff" leaves " 3ff" as the mask and
  // fails as a number. A mask of 400 fits 16 bits but exceeds 0x3FF, so it gets the range message;
  // 10000 does not fit and fails earlier, in the number parser.
  const std::vector<Case> cases = {
      {"header only", "gba-input v1\n", "", {}},
      {"header without line feed", "gba-input v1", "", {}},
      {"CRLF line ends", "gba-input v1\r\n0 3fe\r\n", "", {{0, 0x3FE}}},
      {"rows, blanks and skipped lines",
       "gba-input v1\n  0 3fe  \n\n   \n# camera 1 2\n  # camera 1 9\n# language 3 null\n120 +3FF\n", "",
       {{0, 0x3FE}, {120, 0x3FF}}},
      {"equal frames", "gba-input v1\n5 1\n5 2\n", "", {{5, 1}, {5, 2}}},
      {"frame with plus", "gba-input v1\n+7 0\n", "", {{7, 0}}},
      {"empty file", "", "Invalid input header", {}},
      {"header followed by a blank", "gba-input v1 \n", "Invalid input header", {}},
      {"header in capitals", "GBA-INPUT V1\n", "Invalid input header", {}},
      {"no blank", "gba-input v1\n12\n", "Invalid input line", {}},
      {"mask above 0x3FF", "gba-input v1\n0 400\n", "Invalid input ordering or mask", {}},
      {"mask above 16 bits", "gba-input v1\n0 10000\n", "number too large to fit in target type", {}},
      {"decreasing frame", "gba-input v1\n5 0\n4 0\n", "Invalid input ordering or mask", {}},
      {"second blank", "gba-input v1\n5 3ff 1\n", "invalid digit found in string", {}},
      {"two blanks between fields", "gba-input v1\n5  3ff\n", "invalid digit found in string", {}},
      {"other comment", "gba-input v1\n# note here\n", "invalid digit found in string", {}},
      {"camera line without its blank", "gba-input v1\n# camera\n", "invalid digit found in string", {}},
      {"negative frame", "gba-input v1\n-1 0\n", "invalid digit found in string", {}},
      {"empty mask", "gba-input v1\n1 \n", "Invalid input line", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(parse_input_script(c.text), c.message,
                            [&](const InputScript& script) { EXPECT_EQ(script.rows, c.rows); });
  }
}

TEST(InputScript, MaskHeldFromItsFrame) {
  const InputScript script{{{10, 0x3FE}, {120, 0x3FD}, {120, 0x3FB}}};
  struct Case {
    std::uint64_t frame;
    std::uint16_t mask;
  };
  // GBA key bits are 0 while pressed, so 0x3FF before the first row means no key is held. Frame
  // 119 still has the mask set at 10, the later of the two rows for 120 wins, and the last mask
  // holds without end.
  for (const Case c : {Case{0, 0x3FF}, Case{9, 0x3FF}, Case{10, 0x3FE}, Case{119, 0x3FE}, Case{120, 0x3FB},
                       Case{~0ull, 0x3FB}}) {
    EXPECT_EQ(input_mask_at(script, c.frame), c.mask) << c.frame;
  }
  EXPECT_EQ(input_mask_at(InputScript{}, 0), 0x3FF);
}

TEST(InputScript, CameraEvents) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // empty: accepted
    std::vector<CameraEvent> events;
  };
  // A camera line must start in the first column and is not trimmed: the blank after "2" becomes
  // part of the mode and spoils it. Equal frames are accepted, decreasing ones are not.
  const std::vector<Case> cases = {
      {"events in order", "gba-input v1\n# camera 0 1\r\n0 3ff\n# camera 0 3\n# camera +9 +0\n", "",
       {{0, 1}, {0, 3}, {9, 0}}},
      {"indented lines are not events", "gba-input v1\n  # camera 1 9\n# cameras 1 9\n#camera 1 1\n", "", {}},
      {"mode above 3", "# camera 1 4\n", "Invalid camera mode or event ordering", {}},
      {"decreasing frame", "# camera 5 1\n# camera 4 1\n", "Invalid camera mode or event ordering", {}},
      {"no mode", "# camera 12\n", "Invalid camera event", {}},
      {"bad frame", "# camera x 1\n", "Invalid camera frame", {}},
      {"mode beyond 8 bits", "# camera 1 256\n", "Invalid camera mode", {}},
      {"trailing blank", "# camera 1 2 \n", "Invalid camera mode", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::expect_outcome(read_camera_events(c.text), c.message,
                            [&](const std::vector<CameraEvent>& events) { EXPECT_EQ(events, c.events); });
  }
}

TEST(InputScript, ReadsFiles) {
  testing::ScratchDir dir;
  auto ok = read_input_script(dir.write("a", "gba-input v1\n3 2a\n"));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->rows, (std::vector<InputRow>{{3, 0x2A}}));

  // The byte 0xFF cannot occur in UTF-8. The message shows that the encoding is checked before any
  // line is parsed, since this comment line would otherwise fail as an invalid digit.
  auto not_text = read_input_script(dir.write("b", "gba-input v1\n# \xff\n"));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().message, "Cannot read " + (dir / "b").string() + ": stream did not contain valid UTF-8");

  auto missing = read_input_script(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot read " + (dir / "none").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvanta
