// scripts/play.sh, the main command, with a player's cartridge that cannot
// be played: one line on standard error that names the file, exit code 1,
// and the earlier installation (program, profile, saves) untouched. The runs
// use this build tree (its program and corvanta-native are built) and an
// installation folder in the test's scratch folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct PlayRun {
  int status = -1;
  std::string err;
};

// play.sh ARGS with the build tree and installation folder given, no
// display, and ENV before it.
PlayRun run_play(const testing::ScratchDir& dir, const fs::path& install, const std::string& env,
                 const std::string& args) {
  const std::string command = fmt::format(
      "cd {} && env -u DISPLAY -u WAYLAND_DISPLAY CORVANTA_PLAY_BUILD={} CORVANTA_PLAY_INSTALL='{}' {} {}/scripts/play.sh "
      "{} > out.txt 2> err.txt < /dev/null",
      dir.path().string(), CORVANTA_BINARY_DIR, install.string(), env, CORVANTA_SOURCE_DIR, args);
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "err.txt")};
}

// Every file under the folder with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_file(entry.path());
  return files;
}

TEST(PlayScript, BadInputGivesOneLineAndKeepsTheInstallation) {
  const testing::ScratchDir dir;
  // An earlier installation: its program, profile and save.
  const fs::path install = dir / "install";
  fs::create_directories(install / "native" / "usa");
  fs::create_directories(install / "data" / "saves");
  dir.write("install/corvanta", "the earlier program");
  dir.write("install/native/usa/manifest.json", "the earlier manifest");
  dir.write("install/native/usa/profile-stamp.txt", "the earlier stamp");
  dir.write("install/data/saves/usa.sav", "the player's save");
  const auto before = tree(install);

  const fs::path other = dir / "other release.gba";
  dir.write("other release.gba", "");
  fs::resize_file(other, 0x1000000);
  ASSERT_EQ(::mkfifo((dir / "pipe.gba").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.gba");
  dir.write("a file", "");
  const fs::path demo = dir / "demo.gba";
  fs::copy_file(fs::path(CORVANTA_FIXTURE_DIR) / "demo.gba", demo);

  struct Case {
    const char* name;
    std::string args;
    std::string env;
    std::string line;
    fs::path install;
  };
  const std::string p = dir.path().string();
  const Case cases[] = {
      {"NotTheRelease", "'other release.gba'", "",
       fmt::format("Cannot play {}/other release.gba: it is not the supported cartridge; the unmodified USA release "
                   "(game code \"KQVE\") is expected.",
                   p),
       install},
      {"MissingFile", "missing.gba", "", fmt::format("Cannot play {}/missing.gba: there is no such file.", p), install},
      {"Fifo", "pipe.gba", "", fmt::format("Cannot play {}/pipe.gba: it is a FIFO, not a cartridge image file.", p),
       install},
      {"Folder", "folder.gba", "",
       fmt::format("Cannot play {}/folder.gba: it is a folder, not a cartridge image file.", p), install},
      {"NoCompiler", "demo.gba", "CXX=/nowhere/c++",
       fmt::format("Cannot build the native profile for {}/demo.gba: no C++ compiler (/nowhere/c++ not found; "
                   "install g++ or set CXX).",
                   p),
       install},
      {"InstallationNotWritable", "demo.gba", "",
       fmt::format("Cannot install into {0}/a file/install: {0}/a file cannot be written.", p), dir / "a file" / "install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayRun run = run_play(dir, c.install, c.env, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_EQ(tree(install), before);
  }
  // No temporary folder was left beside the installation.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace
}  // namespace corvanta
