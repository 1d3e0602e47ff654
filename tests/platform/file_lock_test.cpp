#include "src/platform/file_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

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

// Held folders: each new one has a name of its own; a build clearing
// abandoned ones removes those no one holds (any folder of the prefix, also
// one this process made and let go) and keeps held ones and other names.
TEST(HeldFolder, UniqueNamesAndOnlyAbandonedOnesAreRemoved) {
  ScratchDir dir;
  auto first = make_held_folder(dir.path(), "work-");
  auto second = make_held_folder(dir.path(), "work-");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  EXPECT_TRUE(first->path.filename().string().starts_with("work-"));
  EXPECT_EQ(first->path.filename().string().size(), 11u);
  std::filesystem::create_directories(dir / "work-4242" / "src");
  std::filesystem::create_directories(dir / "other");
  { std::ofstream(dir / "work-file") << "x"; }
  const std::string let_go = second->path.filename().string();
  second.value().lock = File();
  auto removed = remove_abandoned_folders(dir.path(), "work-");
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected = {let_go, "work-4242"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(std::filesystem::is_directory(first->path));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "other"));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "work-file"));
  EXPECT_FALSE(std::filesystem::exists(dir / "work-4242"));

  auto refused = make_held_folder(dir / "missing", "work-");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            fmt::format("Cannot write to {}: No such file or directory (os error 2)", (dir / "missing").string()));
}

}  // namespace
}  // namespace corvanta::platform
