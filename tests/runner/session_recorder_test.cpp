/*
 * Checks the settings parser, the session recorder and the frame captures through the text and
 * bytes they produce. A recording is started in a new folder, fed masks, camera events, aims and
 * hashes in frame order, and closed with a summary; only then are its files compared with exact
 * expected contents. Captures work from the machine's current frame count and framebuffer, so the
 * test sets both by hand.
 */
#include "src/runner/session_recorder.h"

#include <gtest/gtest.h>

#include "src/runner/frame_captures.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

TEST(SessionSettings, ReadsNumbersAndFlagsLineByLine) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> seconds;
    std::optional<std::uint64_t> after;
    bool cash;
  };
  // The second case repeats one key three times: the two unusable values leave the field unset and
  // the third sets 120. The last two show that neither a carriage return nor a missing final
  // newline spoils a value.
  const std::vector<Case> cases{
      {"drop_lifetime_seconds=45\n", 45, std::nullopt, false},
      {"drop_lifetime_after_frame=-5\ndrop_lifetime_after_frame=\ndrop_lifetime_after_frame=+120\n", std::nullopt,
       120, false},
      {"preserve_cash=1 \n", std::nullopt, std::nullopt, false},
      {"preserve_cash=1\r\ndrop_lifetime_seconds=30\r\n", 30, std::nullopt, true},
      {"preserve_cash=1", std::nullopt, std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto s = parse_session_settings(c.text);
    EXPECT_EQ(s.drop_lifetime_seconds, c.seconds) << c.text;
    EXPECT_EQ(s.drop_lifetime_after_frame, c.after) << c.text;
    EXPECT_EQ(s.preserve_cash, c.cash) << c.text;
  }
}

TEST(SessionRecorder, WritesItsFilesInTheirFormats) {
  ScratchDir dir;
  auto machine = gba::Machine::create(testing::fixture_bytes("checkerboard.gba"));
  const std::vector<std::filesystem::path> libs{"native/a.dll"};
  auto session = start_session_recording(dir / "s", machine, "rom.gba", libs);
  ASSERT_TRUE(session) << session.error().message;
  // The starting save is the full 8192-byte EEPROM image, written as soon as recording starts.
  EXPECT_EQ(std::filesystem::file_size(dir / "s" / "initial.sav"), 8192u);
  // A mask that never changes gives one row; aim rows start at the first active aim.
  for (std::uint64_t f = 0; f < 3; ++f) ASSERT_TRUE(record_input_mask(*session, f, 0x3FF));
  // One cleared bit makes this mask differ from 0x3FF, so frame 3 gets the second row, written in
  // hex as 3fe.
  ASSERT_TRUE(record_input_mask(*session, 3, 0x3FE));
  ASSERT_TRUE(record_camera_event(*session, 3, 2));
  ASSERT_TRUE(record_aim_row(*session, 0, false, 0));
  ASSERT_TRUE(record_aim_row(*session, 300, true, 1024));
  ASSERT_TRUE(record_aim_row(*session, 301, true, 1024));
  ASSERT_TRUE(record_aim_row(*session, 400, false, 0));
  machine.bus.frames = 1;
  ASSERT_TRUE(record_frame_hashes(*session, 1, hash_halfwords(machine.bus.framebuffer), hash_samples(machine.bus.audio_buf)));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(write_session_summary(*session, 1, 7, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Recorded session: " + (dir / "s").string() + "\n");
  EXPECT_EQ(testing::read_file(dir / "s" / "input.gba-input"), "gba-input v1\n0 3ff\n3 3fe\n# camera 3 2\n");
  EXPECT_EQ(testing::read_file(dir / "s" / "aim.gba-aim"), "gba-aim v1\n0 none\n300 1024\n400 none\n");
  EXPECT_EQ(testing::read_file(dir / "s" / "frames.csv"),
            "frame,framebuffer_upstream_hash,audio_samples_hash\n1,80a69197c1fb9325,cbf29ce484222325\n");
  EXPECT_EQ(testing::read_file(dir / "s" / "summary.txt"), "frames=1\nnative_dispatches=7\ninterpreted_steps=2\n");
  const auto info = testing::read_file(dir / "s" / "info.txt");
  EXPECT_EQ(info, "corvanta-session v1\nrom=" + std::filesystem::absolute("rom.gba").string() +
                      "\ninitial_frame=0\ninput=input.gba-input\ninitial_save=initial.sav\nlibrary=" +
                      std::filesystem::absolute("native/a.dll").string() + "\n");
  // The folder must be new.
  EXPECT_FALSE(start_session_recording(dir / "s", machine, "rom.gba", libs));
}

TEST(FrameCaptureFiles, PicturesAreCreatedExclusively) {
  ScratchDir dir;
  auto machine = gba::Machine::create(testing::fixture_bytes("checkerboard.gba"));
  machine.bus.frames = 42;
  machine.bus.framebuffer.assign(240 * 160, 0);
  // Full 15-bit white: stored low byte first it reads FF 7F in the raw file, and each 5-bit
  // channel of 31 becomes 255 in the PPM.
  machine.bus.framebuffer[0] = 0x7FFF;
  auto captures = open_frame_captures(dir / "c", {42});
  ASSERT_TRUE(captures);
  ASSERT_TRUE(capture_frame(*captures, machine));
  auto raw = testing::read_file(dir / "c" / "000042.rgb555");
  EXPECT_EQ(raw.substr(0, 2), "\xFF\x7F");
  auto ppm = testing::read_file(dir / "c" / "000042.ppm");
  // Offset 15 is the first byte after the PPM header, so this covers the white pixel and the start
  // of the black one next to it.
  EXPECT_EQ(ppm.substr(15, 4), std::string("\xFF\xFF\xFF\x00", 4));
  EXPECT_FALSE(capture_frame(*captures, machine));  // the pictures exist now
  EXPECT_EQ(capture_stem(1234567), "1234567");
}

}  // namespace
}  // namespace corvanta
