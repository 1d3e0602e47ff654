/*
 * Checks how a cartridge save moves between disk and the machine's EEPROM, and how a session's
 * settings, logs and pictures are read or written. open_save_media loads the file into the machine
 * and takes a lock that lasts as long as the returned object; flush_save_media later compares the
 * EEPROM with what was saved and writes it back, either after a rest or at once when forced. The
 * SaveFile tests therefore open first, change EEPROM bytes directly, then flush. The remaining
 * tests compare the recorder's and the capture code's files byte for byte.
 */
#include "src/runner/save_media.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "src/runner/frame_captures.h"
#include "src/runner/session_recorder.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// A file that cannot be opened gives an empty image here, with no error of its own.
std::vector<std::uint8_t> checkerboard_image() {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes exact. A missing file also reads as empty, so tests that care about
// existence check it separately.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets a new folder and machine. No save file exists until a test writes one, and path_
// is built from dir_, which must stay declared before it.
class SaveFile : public ::testing::Test {
 protected:
  ScratchDir dir_;
  gba::Machine machine_ = gba::Machine::create(checkerboard_image());  // EEPROM cartridge
  std::filesystem::path path_ = dir_ / "usa.sav";
};

TEST_F(SaveFile, LoadsOnlyTheTwoSizesAndReleasesTheLock) {
  struct Case {
    std::size_t size;
    std::string message;
  };
  const std::vector<Case> cases{{512, ""},
                                {8192, ""},
                                {0, "Invalid save size 0: expected 512 or 8192 bytes; file left unchanged"},
                                {1024, "Invalid save size 1024: expected 512 or 8192 bytes; file left unchanged"}};
  for (const auto& c : cases) {
    const std::string content(c.size, '\x5A');
    dir_.write("usa.sav", content);
    ::testing::internal::CaptureStderr();
    {
      // The inner scope ends the save object's life before the lock is checked below; a refused
      // size must leave no lock behind either.
      auto save = open_save_media(path_, machine_);
      ::testing::internal::GetCapturedStderr();
      if (c.message.empty()) {
        ASSERT_TRUE(save) << save.error().message;
        EXPECT_TRUE(std::filesystem::exists(dir_ / "usa.sav.lock"));
        // The last byte shows that the whole file was loaded: data[511] for 512 bytes, data[8191]
        // for 8192.
        EXPECT_EQ(machine_.bus.eeprom->data[c.size - 1], 0x5A);
      } else {
        ASSERT_FALSE(save);
        EXPECT_EQ(save.error().message, c.message);
      }
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "usa.sav.lock")) << c.size;
    EXPECT_EQ(slurp(path_), content);
  }
}

TEST_F(SaveFile, SecondOwnerIsRefused) {
  ::testing::internal::CaptureStderr();
  // There is no save file yet, and opening still succeeds. `first` stays alive to the end of the
  // test, so its lock is held during the second attempt, which is refused even within one process.
  auto first = open_save_media(path_, machine_);
  ASSERT_TRUE(first);
  auto second = open_save_media(path_, machine_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message,
            "Cannot lock save " + path_.string() +
                ": File exists (os error 17). Close the other runtime; after a crash remove the .lock file only "
                "when no runtime is running.");
  // The refused attempt leaves the owner's lock in place.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "usa.sav.lock"));
}

TEST_F(SaveFile, WritesAfterRestWithBackupFirst) {
  dir_.write("usa.sav", std::string(8192, '\x11'));
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  machine_.bus.eeprom->data[0] = 0x22;
  // The call that sees the change, then 59 resting calls: nothing written.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(flush_save_media(*save, machine_, false));
  EXPECT_EQ(slurp(path_)[0], '\x11');
  ASSERT_TRUE(flush_save_media(*save, machine_, false));  // 60th unchanged call
  // None of these calls may write again; the single "Saved progress" line in the captured text
  // proves it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(flush_save_media(*save, machine_, false));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(path_)[0], '\x22');
  // The backup holds the contents from before the write, with 0x11 still in byte 0.
  EXPECT_EQ(slurp(path_.string() + ".bak"), std::string(8192, '\x11'));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".bak.tmp"));
  EXPECT_EQ(err, "Loaded save: " + path_.string() + "\nSaved progress: " + path_.string() + "\n");
}

TEST_F(SaveFile, ForcedFlushWritesAtOnceWithoutBackupWhenFileIsGone) {
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  ASSERT_TRUE(flush_save_media(*save, machine_, true));  // nothing changed: nothing written
  EXPECT_FALSE(std::filesystem::exists(path_));
  // The new value has to differ from the fresh EEPROM's byte, or the forced flush would again find
  // nothing to write.
  machine_.bus.eeprom->data[5] = 0;
  ASSERT_TRUE(flush_save_media(*save, machine_, true));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::filesystem::file_size(path_), 8192u);
  // With no earlier file on disk there is nothing to back up.
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".bak"));
}

TEST_F(SaveFile, BackupWriteFailureKeepsTheSaveFile) {
  dir_.write("usa.sav", std::string(512, '\x11'));
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  // A directory where the backup's temporary file must go makes the write fail.
  std::filesystem::create_directory(path_.string() + ".bak.tmp");
  // The entry inside makes the directory non-empty, so a plain remove or a rename over it fails
  // too.
  std::filesystem::create_directory(path_.string() + ".bak.tmp/x");
  machine_.bus.eeprom->data[0] = 0x33;
  EXPECT_FALSE(flush_save_media(*save, machine_, true));
  ::testing::internal::GetCapturedStderr();
  // The backup comes before the save is replaced, so a failure there leaves all 512 old bytes in
  // place.
  EXPECT_EQ(slurp(path_), std::string(512, '\x11'));
}

TEST(SessionSettings, ReadsNumbersAndFlagsLineByLine) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> seconds;
    std::optional<std::uint64_t> after;
    bool cash;
  };
  // A value that is no valid number is skipped without clearing or ending anything: -5 and the
  // empty value are passed over and +120 is taken. The flag needs exactly 1, so a trailing space
  // turns it off, while a carriage return or a missing final newline does no harm.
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
  auto machine = gba::Machine::create(checkerboard_image());
  const std::vector<std::filesystem::path> libs{"native/a.dll"};
  auto session = start_session_recording(dir / "s", machine, "rom.gba", libs);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(std::filesystem::file_size(dir / "s" / "initial.sav"), 8192u);
  // A mask that never changes gives one row; aim rows start at the first active aim.
  for (std::uint64_t f = 0; f < 3; ++f) ASSERT_TRUE(record_input_mask(*session, f, 0x3FF));
  ASSERT_TRUE(record_input_mask(*session, 3, 0x3FE));
  // The event goes into the input file as a row starting with #, after the mask row of the same
  // frame.
  ASSERT_TRUE(record_camera_event(*session, 3, 2));
  ASSERT_TRUE(record_aim_row(*session, 0, false, 0));
  ASSERT_TRUE(record_aim_row(*session, 300, true, 1024));
  // Repeats the aim of frame 300 and so adds no row; frame 400 gets one because the aim ends.
  ASSERT_TRUE(record_aim_row(*session, 301, true, 1024));
  ASSERT_TRUE(record_aim_row(*session, 400, false, 0));
  machine.bus.frames = 1;
  ASSERT_TRUE(record_frame_hashes(*session, 1, hash_halfwords(machine.bus.framebuffer), hash_samples(machine.bus.audio_buf)));
  ::testing::internal::CaptureStdout();
  // The numbers land in summary.txt in this order: 1 frame, 7 native dispatches, 2 interpreted
  // steps.
  ASSERT_TRUE(write_session_summary(*session, 1, 7, 2));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Recorded session: " + (dir / "s").string() + "\n");
  EXPECT_EQ(slurp(dir / "s" / "input.gba-input"), "gba-input v1\n0 3ff\n3 3fe\n# camera 3 2\n");
  EXPECT_EQ(slurp(dir / "s" / "aim.gba-aim"), "gba-aim v1\n0 none\n300 1024\n400 none\n");
  EXPECT_EQ(slurp(dir / "s" / "frames.csv"),
            "frame,framebuffer_upstream_hash,audio_samples_hash\n1,80a69197c1fb9325,cbf29ce484222325\n");
  EXPECT_EQ(slurp(dir / "s" / "summary.txt"), "frames=1\nnative_dispatches=7\ninterpreted_steps=2\n");
  const auto info = slurp(dir / "s" / "info.txt");
  // Relative paths are stored as absolute ones, so the expected text depends on the working
  // directory. The test creates neither rom.gba nor native/a.dll; only their paths are recorded.
  EXPECT_EQ(info, "corvanta-session v1\nrom=" + std::filesystem::absolute("rom.gba").string() +
                      "\ninitial_frame=0\ninput=input.gba-input\ninitial_save=initial.sav\nlibrary=" +
                      std::filesystem::absolute("native/a.dll").string() + "\n");
  // The folder must be new.
  EXPECT_FALSE(start_session_recording(dir / "s", machine, "rom.gba", libs));
}

TEST(FrameCaptureFiles, PicturesAreCreatedExclusively) {
  ScratchDir dir;
  auto machine = gba::Machine::create(checkerboard_image());
  machine.bus.frames = 42;
  machine.bus.framebuffer.assign(240 * 160, 0);
  machine.bus.framebuffer[0] = 0x7FFF;
  // The list names the frames to capture, so it has to contain the machine's frame count of 42 set
  // above.
  auto captures = open_frame_captures(dir / "c", {42});
  ASSERT_TRUE(captures);
  ASSERT_TRUE(capture_frame(*captures, machine));
  auto raw = slurp(dir / "c" / "000042.rgb555");
  EXPECT_EQ(raw.substr(0, 2), "\xFF\x7F");
  auto ppm = slurp(dir / "c" / "000042.ppm");
  // The header "P6\n240 160\n255\n" takes 3 + 8 + 4 = 15 bytes. The white pixel follows, then the
  // first byte of a black one; the explicit length 4 keeps the zero byte in the string.
  EXPECT_EQ(ppm.substr(15, 4), std::string("\xFF\xFF\xFF\x00", 4));
  EXPECT_FALSE(capture_frame(*captures, machine));  // the pictures exist now
  // Stems are padded to six digits, as in 000042, but a longer number is not cut.
  EXPECT_EQ(capture_stem(1234567), "1234567");
}

}  // namespace
}  // namespace corvanta
