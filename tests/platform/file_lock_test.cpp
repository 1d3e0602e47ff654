#include "src/platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scratch_dir.h"

namespace corvanta::platform {
namespace {

using testing::ScratchDir;

// One holder at a time; the holder's release removes the file; a file that
// no holder locks (left by a process that ended without releasing it) is
// taken over and said to be.
TEST(LockFile, OneHolderAtATimeAndAnUnheldFileIsTakenOver) {
  ScratchDir dir;
  const auto path = dir / "usa.sav.lock";
  {
    auto first = take_lock_file(path);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_FALSE(first->taken_over);
    auto second = take_lock_file(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "File exists (os error 17)");
    EXPECT_EQ(second.error().kind, ErrorKind::AlreadyExists);
    EXPECT_TRUE(std::filesystem::exists(path)) << "the refused attempt leaves the holder's file";
    // A move keeps the lock: one release, by the last owner.
    LockFile moved = std::move(*first);
    EXPECT_TRUE(moved.is_held());
    EXPECT_FALSE(take_lock_file(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  dir.write("usa.sav.lock", "");
  {
    auto stale = take_lock_file(path);
    ASSERT_TRUE(stale) << stale.error().message;
    EXPECT_TRUE(stale->taken_over);
    EXPECT_FALSE(take_lock_file(path)) << "the taken-over file is held";
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A link in the lock file's place is not followed.
  dir.write("target", "keep");
  std::filesystem::create_symlink(dir / "target", path);
  auto linked = take_lock_file(path);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, "Not a regular file (a link)");
  EXPECT_EQ(testing::read_file(dir / "target"), "keep");
}

}  // namespace
}  // namespace corvanta::platform
