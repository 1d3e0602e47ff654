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

#include "src/common/sha256.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

struct PlayRun {
  int status = -1;
  std::string out;
  std::string err;
};

// play.sh ARGS with the build tree and installation folder given, no
// display, and ENV before it.
PlayRun run_play(const testing::ScratchDir& dir, const fs::path& install, const std::string& env,
                 const std::string& args) {
  const std::string command = fmt::format(
      "cd {} && env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER -u JOBS CORVANTA_PLAY_BUILD={} CORVANTA_PLAY_INSTALL='{}' {} {}/scripts/play.sh "
      "{} > out.txt 2> err.txt < /dev/null",
      dir.path().string(), CORVANTA_BINARY_DIR, install.string(), env, CORVANTA_SOURCE_DIR, args);
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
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
  // The system's compiler under a name with a space.
  fs::create_directories(dir / "my compilers");
  fs::create_symlink(fs::canonical("/usr/bin/c++"), dir / "my compilers" / "c++");
  const std::string zeros_digest = sha256_hex(read_file(other));

  struct Case {
    const char* name;
    std::string args;
    std::string env;
    std::string line;
    fs::path install;
    std::string out_line = {};  // a line standard output holds
  };
  const std::string p = dir.path().string();
  // The display is checked first: the cases that fail after it play
  // without a picture.
  const std::string no_picture = "SDL_VIDEODRIVER=dummy";
  const Case cases[] = {
      {"NotTheRelease", "'other release.gba'", no_picture,
       fmt::format("Cannot play {}/other release.gba: it is not the supported cartridge; the unmodified USA release "
                   "(game code \"KQVE\") is expected.",
                   p),
       install},
      {"MissingFile", "missing.gba", "", fmt::format("Cannot play {}/missing.gba: there is no such file.", p), install},
      {"Fifo", "pipe.gba", "", fmt::format("Cannot play {}/pipe.gba: it is a FIFO, not a cartridge image file.", p),
       install},
      {"Folder", "folder.gba", "",
       fmt::format("Cannot play {}/folder.gba: it is a folder, not a cartridge image file.", p), install},
      {"NoCompiler", "demo.gba", no_picture + " CXX=/nowhere/c++",
       fmt::format("Cannot build the native profile for {}/demo.gba: no C++ compiler (/nowhere/c++ not found; "
                   "install g++ or set CXX).",
                   p),
       install},
      {"InstallationNotWritable", "demo.gba", no_picture,
       fmt::format("Cannot install into {0}/a file/install: {0}/a file cannot be written.", p), dir / "a file" / "install"},
      // CXX is a command with arguments: its first word, quoted, is found,
      // and the run goes on to the identity check.
      {"CompilerWithArguments", "'other release.gba'", no_picture + fmt::format(" CXX=\"'{}/my compilers/c++' -O0\"", p),
       fmt::format("Cannot play {}/other release.gba: it is not the supported cartridge; the unmodified USA release "
                   "(game code \"KQVE\") is expected.",
                   p),
       install},
      {"CompilerWithAnOpenQuote", "demo.gba", no_picture + " CXX=\"'c++ -O0\"",
       fmt::format("Cannot build the native profile for {}/demo.gba: CXX=\"'c++ -O0\" is no command (a quote is not "
                   "closed).",
                   p),
       install},
      {"NoDisplay", "demo.gba", "",
       fmt::format("Cannot play {}/demo.gba: the game opens a window, and there is no display; set DISPLAY (or "
                   "WAYLAND_DISPLAY) to the display to play on.",
                   p),
       install},
      {"DisplayDoesNotAnswer", "demo.gba", "DISPLAY=:4177",
       fmt::format("Cannot play {}/demo.gba: the display :4177 (DISPLAY) does not answer; start it, or set DISPLAY "
                   "(or WAYLAND_DISPLAY) to one that does.",
                   p),
       install},
      // A cartridge accepted through the test digest says so, with no
      // shell warning about its bytes (the run then stops at the
      // installation folder).
      {"AcceptedThroughTheTestDigest", "'other release.gba'",
       no_picture + " CORVANTA_TEST_ROM_SHA256=" + zeros_digest,
       fmt::format("Cannot install into {0}/a file/install: {0}/a file cannot be written.", p),
       dir / "a file" / "install",
       fmt::format("Cartridge: {}/other release.gba (accepted through the test digest in CORVANTA_TEST_ROM_SHA256)\n",
                   p)},
      // JOBS reaches corvanta-native's options as --jobs (which takes at
      // most 1024), checked before the long builds.
      {"JobsReachTheBuilder", "demo.gba", "JOBS=1025 SDL_VIDEODRIVER=dummy",
       fmt::format("Cannot play {}/demo.gba: corvanta-native refuses its options (CORVANTA_NATIVE_OPTIONS, JOBS): "
                   "Invalid job count: 1025 (1..1024)",
                   p),
       install},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PlayRun run = run_play(dir, c.install, c.env, c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.line + "\n");
    EXPECT_NE(run.out.find(c.out_line), std::string::npos) << run.out;
    EXPECT_EQ(tree(install), before);
  }
  // No temporary folder was left beside the installation.
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

}  // namespace
}  // namespace corvanta
