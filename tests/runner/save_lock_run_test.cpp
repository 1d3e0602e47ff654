// A game process holds its save's lock file with an advisory lock: a second
// start on the same save is refused while the first runs; a process killed
// before it could remove the file leaves a stale lock that the next start
// takes over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "src/platform/atomic_file.h"
#include "src/platform/process.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

TEST(SaveLock, ALiveRuntimeRefusesASecondStartAndAKilledOneIsTakenOver) {
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  ScratchDir dir;
  const auto script = dir.write("idle.gba-input", "gba-input v1\n0 3ff\n");
  const auto save = dir / "saves" / "usa.sav";
  const auto lock = path_with_suffix(save, ".lock");
  const auto args = [&](std::string frames) {
    return std::vector<std::string>{cartridge.path, script.string(), std::move(frames), "-", "interp", "--save",
                                    save.string()};
  };

  // The first runtime, in a process of its own, runs far longer than the test.
  auto log = platform::create_new_file(dir / "first.log");
  ASSERT_TRUE(log);
  platform::SpawnRequest request{.program = std::string(CORVANTA_BINARY_DIR) + "/src/corvanta",
                                 .args = args("100000000"),
                                 .output = &*log};
  auto first = platform::spawn_process(request);
  ASSERT_TRUE(first) << first.error().message;
  // A failed check must not leave it running: it is killed on every way out.
  bool first_ended = false;
  const std::unique_ptr<void, std::function<void(void*)>> stop_first(reinterpret_cast<void*>(1), [&](void*) {
    if (first_ended) return;
    ::kill(first->pid, SIGKILL);
    (void)platform::wait_process(*first);
  });
  // It has the lock once its lock file exists and is held.
  const auto held = [&] {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0;
    ::close(fd);
    return taken;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!held() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(held()) << testing::read_file(dir / "first.log");

  const auto refused = testing::run_captured(args("5"));
  EXPECT_EQ(refused.error, "Cannot lock save " + save.string() +
                               ": File exists (os error 17). Close the other runtime; after a crash remove the .lock "
                               "file only when no runtime is running.");
  EXPECT_TRUE(std::filesystem::exists(lock));

  // Killed: no chance to remove its lock file.
  ASSERT_EQ(::kill(first->pid, SIGKILL), 0);
  auto ended = platform::wait_process(*first);
  first_ended = true;
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->signaled);
  ASSERT_TRUE(std::filesystem::exists(lock));

  const auto next = testing::run_captured(args("5"));
  EXPECT_EQ(next.error, "");
  EXPECT_NE(next.err.find("Stale save lock taken over: " + lock.string() + " (no running runtime held it)\n"),
            std::string::npos)
      << next.err;
  EXPECT_FALSE(std::filesystem::exists(lock)) << "released at the end";
}

// Ctrl+C in the terminal (SIGINT), SIGTERM or the terminal's closing
// (SIGHUP) during play ends the run as closing the window does: its closing
// lines, exit status 0 and its lock file gone (no stale lock for the next
// start).
TEST(SaveLock, AnInterruptDuringPlayEndsItAsClosingTheWindow) {
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  testing::use_dummy_sdl_drivers();
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    ScratchDir dir;
    const auto save = dir / "saves" / "usa.sav";
    const auto lock = path_with_suffix(save, ".lock");
    std::filesystem::create_directories(dir / "config");
    dir.write("config/enhanced.cfg", "Fullscreen = false\n");
    auto log = platform::create_new_file(dir / "play.log");
    ASSERT_TRUE(log);
    auto child = platform::spawn_process(
        {.program = std::string(CORVANTA_BINARY_DIR) + "/src/corvanta",
         .args = {cartridge.path, "-", "0", "-", "play",
                  std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_one_instruction.dll", "--save",
                  save.string(), "--controls", (dir / "config" / "controls.cfg").string()},
         .output = &*log});
    ASSERT_TRUE(child) << child.error().message;
    // Playing once the window has shown frames (the title line is written
    // a second in).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (testing::read_file(dir / "play.log").find("Controls: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(std::filesystem::exists(lock)) << testing::read_file(dir / "play.log");
    ASSERT_EQ(::kill(child->pid, signal), 0);
    platform::ChildProcess children[] = {*child};
    auto ended = platform::wait_any_process(children, std::chrono::seconds(60));
    ASSERT_TRUE(ended && *ended) << testing::read_file(dir / "play.log");
    const std::string text = testing::read_file(dir / "play.log");
    EXPECT_TRUE((*ended)->status.success()) << text;
    EXPECT_NE(text.find("mode=play frames="), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(lock)) << text;
  }
}

}  // namespace
}  // namespace corvanta
