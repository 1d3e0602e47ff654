/*
 * Checks how the corvanta program treats its command line, first through direct calls and then by
 * running the built executable. The direct tests pass argument lists to the role choice and the
 * UTF-8 check. The others go through run_executable, which spawns a child, waits for it and
 * returns its exit status and standard error for comparison. The child inherits this process's
 * environment, so a variable set before the call shapes its run.
 */
#include "src/runner/process_entry.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "tests/support/accepted_cartridge.h"
#include "tests/support/scratch_dir.h"

// POSIX leaves this declaration to the program; no header is required to supply it.
extern char** environ;

namespace corvanta {
namespace {

TEST(ProcessEntry, RoleChoice) {
  struct Case {
    std::vector<std::string> args;
    Role role;
  };
  // The fifth argument decides, and must match a mode word exactly: case or a trailing space sends
  // the run to the launcher. Leading options count as positions too, so with "--save s" in front
  // the fifth argument is "c", not "play".
  const std::vector<Case> cases = {
      {{}, Role::Launcher},
      {{"a", "b", "c", "play"}, Role::Launcher},
      {{"a", "b", "c", "d", "play"}, Role::GameProcess},
      {{"a", "b", "c", "d", "multi", "x.dll"}, Role::GameProcess},
      {{"a", "b", "c", "d", "single"}, Role::GameProcess},
      {{"a", "b", "c", "d", "interp", "--save", "s"}, Role::GameProcess},
      {{"a", "b", "c", "d", "Play"}, Role::Launcher},
      {{"a", "b", "c", "d", "MULTI"}, Role::Launcher},
      {{"a", "b", "c", "d", "interp "}, Role::Launcher},
      {{"--save", "s", "a", "b", "c", "d", "play"}, Role::Launcher},
      {{"--rom", "x.gba"}, Role::Launcher},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_role(c.args), c.role) << ::testing::PrintToString(c.args);
  }
}

TEST(ProcessEntry, ArgumentsMustBeUtf8) {
  EXPECT_EQ(non_utf8_argument_message(std::vector<std::string>{"ok", "caf\xc3\xa9"}), std::nullopt);
  // A lone 0xE9 opens a three-byte sequence that never continues. Positions in the message count
  // from 1, so index 1 is reported as 2.
  EXPECT_EQ(non_utf8_argument_message(std::vector<std::string>{"ok", "caf\xe9"}),
            "Command-line argument 2 is not valid UTF-8");
  // An overlong encoding of "/", which UTF-8 forbids although its bit pattern could be decoded.
  EXPECT_EQ(non_utf8_argument_message(std::vector<std::string>{"\xc0\xaf"}),
            "Command-line argument 1 is not valid UTF-8");
}

struct Outcome {
  // Stays -1 if the spawn fails or a signal ends the child; real exit statuses are 0 to 255.
  int status = -1;
  std::string stderr_text;
};

// Runs the built executable with `args` and collects its exit status and
// standard error.
Outcome run_executable(const std::vector<std::string>& args) {
  testing::ScratchDir dir;
  const auto err = dir / "stderr";
  const std::string exe = std::string(CORVANTA_BINARY_DIR) + "/src/corvanta";
  // The pointers borrow from `exe` and `args`, which must outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(exe.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in the order added, so this opens before the directory change below.
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  pid_t pid = 0;
  Outcome out;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read only after waitpid, when the child has finished writing.
  out.stderr_text = testing::read_file(err);
  return out;
}

TEST(ProcessEntry, ExecutableReportsOneLineAndStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"ROM", "-", "0", "-", "multi", "x.dll"}, "FRAMES must be positive\n"},
      {{"ROM", "-", "1", "-", "play"}, "single needs one library, multi/play need at least one\n"},
      {{"ROM", "-", "1", "-", "play", "x.dll", "--hud-scale", "\xff"}, "Command-line argument 8 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    const Outcome out = run_executable(c.args);
    EXPECT_EQ(out.status, 1) << c.line;
    EXPECT_EQ(out.stderr_text, c.line);
  }
}

// Headless runs never call the window system library, so it is never
// loaded: the dynamic loader's own trace of the files it opens (LD_DEBUG
// goes to standard error) names the C library but not it.
TEST(ProcessEntry, HeadlessRunsDoNotLoadTheWindowLibrary) {
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  testing::ScratchDir dir;
  const std::string keys = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n").string();
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_one_instruction.dll";
  const std::vector<std::vector<std::string>> tails = {
      {"interp"}, {"multi", "--interpreter"}, {"single", native}, {"multi", native}};
  ::setenv("LD_DEBUG", "files", 1);
  std::vector<Outcome> outcomes;
  for (const auto& tail : tails) {
    // Three values follow the cartridge path, so each tail's mode word lands fifth.
    std::vector<std::string> args{cartridge.path, keys, "2", "-"};
    args.insert(args.end(), tail.begin(), tail.end());
    outcomes.push_back(run_executable(args));
  }
  ::unsetenv("LD_DEBUG");
  for (std::size_t i = 0; i < tails.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(tails[i]));
    EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].stderr_text;
    // Proves the trace was captured; with empty output the libSDL2 check below would pass without
    // showing anything.
    EXPECT_NE(outcomes[i].stderr_text.find("file=libc.so"), std::string::npos);
    EXPECT_EQ(outcomes[i].stderr_text.find("libSDL2"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvanta
