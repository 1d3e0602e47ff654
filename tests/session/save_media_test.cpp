/*
 * Checks how a save file and the emulated EEPROM are kept in step. open_save_media loads the file
 * into machine_.bus.eeprom and holds a .lock file for as long as its result lives;
 * flush_save_media writes changes back, after a rest or at once when forced. The tests alter
 * EEPROM bytes directly, then look at the .sav, .bak, .tmp and .lock files and at the messages on
 * stderr. GoogleTest allows one stderr capture at a time, so each must be ended before the next
 * begins.
 */
#include "src/session/save_media.h"

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

class SaveFile : public ::testing::Test {
 protected:
  // Must stay above path_, which is built from it: members are initialised in the order of their
  // declaration.
  ScratchDir dir_;
  // The tests use bus.eeprom without a check, so the fixture has to be a cartridge with an EEPROM.
  gba::Machine machine_ = gba::Machine::create(testing::fixture_bytes("checkerboard.gba"));  // EEPROM cartridge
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
      // The result lives only in this inner block. Its destruction removes the lock, which the
      // check after the block relies on.
      auto save = open_save_media(path_, machine_);
      ::testing::internal::GetCapturedStderr();
      if (c.message.empty()) {
        ASSERT_TRUE(save) << save.error().message;
        EXPECT_TRUE(std::filesystem::exists(dir_ / "usa.sav.lock"));
        // The last byte of the file, index 511 or 8191, shows that the load reached the end and
        // not just the start.
        EXPECT_EQ(machine_.bus.eeprom->data[c.size - 1], 0x5A);
      } else {
        ASSERT_FALSE(save);
        EXPECT_EQ(save.error().message, c.message);
      }
    }
    // Holds for the refused sizes as well: a failed open leaves no lock behind and does not touch
    // the file. An existing file of 0 bytes is an error, unlike a missing one, which is accepted
    // as a new save.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "usa.sav.lock")) << c.size;
    EXPECT_EQ(testing::read_file(path_), content);
  }
}

TEST_F(SaveFile, SecondOwnerIsRefused) {
  ::testing::internal::CaptureStderr();
  // Has to stay alive during the second call. The lock is the mere existence of the file, so even
  // a second open in the same process is refused.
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
  EXPECT_EQ(testing::read_file(path_)[0], '\x11');
  // Call 61 in all: the first saw the change and the next 59 only counted. A further change in
  // between is not covered here.
  ASSERT_TRUE(flush_save_media(*save, machine_, false));  // 60th unchanged call
  // A second write in these calls would add another "Saved progress" line and replace the backup
  // with the new content, so the checks below would catch it.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(flush_save_media(*save, machine_, false));
  auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(testing::read_file(path_)[0], '\x22');
  EXPECT_EQ(testing::read_file(path_.string() + ".bak"), std::string(8192, '\x11'));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(path_.string() + ".bak.tmp"));
  EXPECT_EQ(err, "Loaded save: " + path_.string() + "\nSaved progress: " + path_.string() + "\n");
}

// "New save" is said once, when the file is really made; a run that writes
// nothing says nothing about it.
TEST_F(SaveFile, ForcedFlushWritesAtOnceWithoutBackupWhenFileIsGone) {
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  ASSERT_TRUE(flush_save_media(*save, machine_, true));  // nothing changed: nothing written
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // Counts as a change because a fresh EEPROM does not hold 0 here. The first forced flush creates
  // the file, the second finds it and reports progress instead.
  machine_.bus.eeprom->data[5] = 0;
  ASSERT_TRUE(flush_save_media(*save, machine_, true));
  machine_.bus.eeprom->data[5] = 1;
  ASSERT_TRUE(flush_save_media(*save, machine_, true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "New save: " + path_.string() + "\nSaved progress: " + path_.string() + "\n");
  // With no file to set the size, a new save gets the larger of the two.
  EXPECT_EQ(std::filesystem::file_size(path_), 8192u);
  EXPECT_EQ(testing::read_file(path_.string() + ".bak")[5], '\0');  // the first write's file
}

TEST_F(SaveFile, BackupWriteFailureKeepsTheSaveFile) {
  dir_.write("usa.sav", std::string(512, '\x11'));
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  // A directory where the backup's temporary file must go makes the write fail.
  std::filesystem::create_directory(path_.string() + ".bak.tmp");
  // The entry inside keeps the folder from being removed like an ordinary leftover temporary file,
  // since a plain remove fails on a folder that is not empty.
  std::filesystem::create_directory(path_.string() + ".bak.tmp/x");
  machine_.bus.eeprom->data[0] = 0x33;
  EXPECT_FALSE(flush_save_media(*save, machine_, true));
  ::testing::internal::GetCapturedStderr();
  // The backup comes first, and its failure ends the flush before the save is touched.
  EXPECT_EQ(testing::read_file(path_), std::string(512, '\x11'));
}

// A save that cannot be written (a folder where its temporary file goes)
// leaves both files as they were: the backup keeps the older save.
TEST_F(SaveFile, SaveWriteFailureKeepsTheBackup) {
  dir_.write("usa.sav", std::string(512, '\x11'));
  // Differs from the save's 0x11, so a backup replaced too early would show.
  dir_.write("usa.sav.bak", std::string(512, '\x01'));
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(path_, machine_);
  ASSERT_TRUE(save);
  std::filesystem::create_directory(path_.string() + ".tmp");
  std::filesystem::create_directory(path_.string() + ".tmp/x");
  machine_.bus.eeprom->data[0] = 0x33;
  // The result is stored so that the capture can end before the first ASSERT, which would leave
  // the function with the capture still running.
  const auto flushed = flush_save_media(*save, machine_, true);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(flushed);
  // rfind with position 0 tests for a prefix only; the rest of the message is left open.
  EXPECT_EQ(flushed.error().message.rfind("Cannot write " + path_.string() + ".tmp: ", 0), 0u) << flushed.error().message;
  EXPECT_EQ(testing::read_file(path_), std::string(512, '\x11'));
  EXPECT_EQ(testing::read_file(path_.string() + ".bak"), std::string(512, '\x01'));
}

}  // namespace
}  // namespace corvanta
