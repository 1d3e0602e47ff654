#include "src/platform/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <string>

#include "src/platform/clock.h"
#include "src/platform/dynamic_library.h"
#include "src/platform/host_env.h"
#include "src/platform/host_time.h"
#include "src/platform/keeper_seam.h"
#include "src/platform/process_info.h"
#include "src/platform/threads.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::platform {
namespace {

using testing::ScratchDir;

Result<ExitStatus> run(const SpawnRequest& request) {
  auto child = spawn_process(request);
  if (!child) return std::unexpected(child.error());
  return wait_process(*child);
}

TEST(Process, ChildWritesBothStreamsIntoTheFileInItsDirectory) {
  ScratchDir dir;
  auto log = create_new_file(dir / "launch.log");
  ASSERT_TRUE(log.has_value());
  ASSERT_TRUE(write_all(*log, std::string_view("header\n")).has_value());

  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "echo out; echo err >&2; pwd; exit 3"};
  request.working_directory = dir.path();
  request.output = &*log;
  auto status = run(request);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_FALSE(status->signaled);
  EXPECT_EQ(status->code, 3);
  EXPECT_FALSE(status->success());

  auto canonical = canonical_path(dir.path()).value();
  EXPECT_EQ(read_text_file(dir / "launch.log").value(), "header\nout\nerr\n" + canonical.string() + "\n");
}

// The exit status counts the child's page faults: a child that fills 8 MB
// of fresh memory makes at least a page's fault per 4 KiB more than one that
// does not.
TEST(Process, ExitStatusCountsTheChildsPageFaults) {
  auto faults = [](const char* script) -> std::uint64_t {
    SpawnRequest request;
    request.program = "/bin/sh";
    request.args = {"-c", script};
    auto status = run(request);
    EXPECT_TRUE(status.has_value() && status->success()) << script;
    return status ? status->minor_faults : 0;
  };
  const std::uint64_t idle = faults("true");
  const std::uint64_t filled = faults("x=$(head -c 8000000 /dev/zero | tr '\\000' a); test ${#x} -eq 8000000");
  EXPECT_GT(idle, 0u);
  EXPECT_GT(filled, idle + 1500);
}

TEST(Process, ArgumentsPassVerbatimWithoutAShell) {
  ScratchDir dir;
  auto out = create_new_file(dir / "out");
  ASSERT_TRUE(out.has_value());
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "printf '%s|' \"$@\"", "sh", "a b", "*", "$HOME", ""};
  request.output = &*out;
  auto status = run(request);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
  EXPECT_EQ(read_text_file(dir / "out").value(), "a b|*|$HOME||");
}

TEST(Process, SignalIsReportedApartFromExitCode) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", "kill -TERM $$"};
  auto status = run(request);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->signaled);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(status->success());
}

TEST(Process, StartFailuresAreErrors) {
  ScratchDir dir;
  SpawnRequest missing;
  missing.program = dir / "no-such-program";
  auto r = spawn_process(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);

  SpawnRequest bad_cwd;
  bad_cwd.program = "/bin/sh";
  bad_cwd.args = {"-c", "exit 0"};
  bad_cwd.working_directory = dir / "missing-dir";
  EXPECT_FALSE(spawn_process(bad_cwd).has_value());
}

// Whether the process has ended by `deadline` (gone, or a zombie nobody
// collected yet), looked at every 5 ms until then.
bool ends_by(pid_t pid, std::uint64_t deadline) {
  const auto gone = [pid] {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
    return stat.empty() || stat.find(") Z") != std::string::npos;
  };
  while (!gone() && monotonic_nanos() < deadline) sleep_at_least(std::chrono::milliseconds(5));
  return gone();
}

// Waiting for the first of several children: the one that ends is found,
// ended ones are skipped, a timeout answers nothing, and stopping a child
// that leads its own group ends what it started too.
TEST(Process, WaitsForAnyChildAndStopsAGroup) {
  ScratchDir dir;
  auto sleeper = [](const char* script) {
    return spawn_process({.program = "/bin/sh", .args = {"-c", script}, .working_directory = {},
                          .output = nullptr, .error = nullptr, .own_process_group = true}).value();
  };
  ChildProcess children[] = {sleeper("tail -f /dev/null"), sleeper("exit 4")};
  auto ended = wait_any_process(children, std::chrono::seconds(60)).value();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->index, 1u);
  EXPECT_EQ(ended->status.code, 4);
  EXPECT_EQ(children[1].pid, -1);
  EXPECT_FALSE(wait_any_process(children, std::chrono::milliseconds(20)).value().has_value());

  // The shell's own child (the blocked tail) writes its pid; the group's end takes it too.
  const std::string pid_file = (dir / "pid").string();
  ChildProcess group = sleeper(("tail -f /dev/null & echo $! > " + pid_file + "; wait").c_str());
  const auto deadline = monotonic_nanos() + 60'000'000'000ull;
  while (read_text_file(pid_file).value_or("").empty() && monotonic_nanos() < deadline)
    sleep_at_least(std::chrono::milliseconds(5));
  const pid_t grandchild = std::stoi(read_text_file(pid_file).value());
  EXPECT_TRUE(stop_process(children[0]).value().signaled);
  EXPECT_TRUE(stop_process(group).value().signaled);
  // The orphaned tail is gone (or a zombie until init collects it).
  EXPECT_TRUE(ends_by(grandchild, deadline)) << grandchild;
}

// A child kept by a keeper (end_with_parent) is a child as any other: its
// exit code, the signal that ended it, its output in its folder, a program
// that cannot start as an error, and the stop of its group.
TEST(Process, AKeptChildIsAChildAsAnyOther) {
  ScratchDir dir;
  auto log = create_new_file(dir / "out.txt").value();
  const auto kept = [&](std::vector<std::string> args, std::filesystem::path program = "/bin/sh") {
    return spawn_process({.program = std::move(program), .args = std::move(args), .working_directory = dir.path(),
                          .output = &log, .error = nullptr, .own_process_group = false, .end_with_parent = true});
  };
  auto code = kept({"-c", "pwd; exit 3"}).value();
  EXPECT_EQ(wait_process(code).value().code, 3);
  EXPECT_EQ(read_text_file(dir / "out.txt").value(), dir.path().string() + "\n");
  auto signaled = kept({"-c", "kill -HUP $$"}).value();
  const ExitStatus status = wait_process(signaled).value();
  EXPECT_TRUE(status.signaled);
  EXPECT_EQ(status.signal, SIGHUP);
  auto missing = kept({}, dir / "no-such-program");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  auto sleeper = kept({"-c", "tail -f /dev/null"}).value();
  EXPECT_EQ(stop_process(sleeper).value().signal, SIGTERM);
}

// A child that ignores SIGTERM is killed once the stop's grace has passed,
// whether it leads a group of its own, is kept by a keeper or neither: the
// stop ends it with SIGKILL instead of waiting for it (its sleep would end it
// by itself only after 60 s).
TEST(Process, StopKillsAChildThatIgnoresTheTerminationSignal) {
  struct Case {
    const char* name;
    bool own_process_group;
    bool end_with_parent;
  };
  const Case cases[] = {{"plain", false, false}, {"group leader", true, false}, {"kept", false, true}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string mark = (dir / "mark").string();
    ChildProcess child = spawn_process({.program = "/bin/sh",
                                        .args = {"-c", "trap '' TERM; echo > " + mark + "; exec tail -f /dev/null"},
                                        .own_process_group = c.own_process_group,
                                        .end_with_parent = c.end_with_parent})
                             .value();
    // The signal is ignored from the mark on (and by the tail it becomes).
    const auto deadline = monotonic_nanos() + 60'000'000'000ull;
    while (!std::filesystem::exists(mark) && monotonic_nanos() < deadline) sleep_at_least(std::chrono::milliseconds(5));
    auto status = stop_process(child, std::chrono::milliseconds(100));
    ASSERT_TRUE(status) << c.name << ": " << status.error().message;
    EXPECT_TRUE(status->signaled) << c.name;
    EXPECT_EQ(status->signal, SIGKILL) << c.name;
    EXPECT_EQ(child.pid, -1) << c.name;
  }
}

// Children that ignore SIGTERM are stopped together: one grace for all,
// then SIGKILL to all before any is collected. The second watches the
// first and leaves a mark once the first is collected; it never sees that,
// where a stop one after another would give it a grace of its own.
TEST(Process, StopProcessesSharesOneGrace) {
  ScratchDir dir;
  const auto kept = [&](const std::string& script) {
    return spawn_process({.program = "/bin/sh", .args = {"-c", "trap '' TERM; " + script}, .working_directory = {},
                          .output = nullptr, .error = nullptr, .own_process_group = false, .end_with_parent = true})
        .value();
  };
  const auto wait_for = [](const std::filesystem::path& mark) {
    const auto deadline = monotonic_nanos() + 60'000'000'000ull;
    while (!std::filesystem::exists(mark) && monotonic_nanos() < deadline) sleep_at_least(std::chrono::milliseconds(5));
  };
  const std::string marks = dir.path().string();
  ChildProcess children[3] = {kept("echo > " + marks + "/first; exec tail -f /dev/null")};
  children[1] = kept(fmt::format("echo > {0}/second; while kill -0 {1} 2> /dev/null; do sleep 0.01; done; "
                                 "echo > {0}/outlived; exec tail -f /dev/null",
                                 marks, children[0].pid));
  // An empty slot is skipped.
  wait_for(dir / "first");
  wait_for(dir / "second");
  ASSERT_TRUE(stop_processes(children, std::chrono::milliseconds(300)));
  for (const ChildProcess& child : children) EXPECT_EQ(child.pid, -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "outlived"));
}

// A kept child and what it starts end when the process that started it is
// killed: a process of this test starts one, and is killed.
TEST(Process, AKeptChildEndsWhenItsParentIsKilled) {
  ScratchDir dir;
  const std::string marks = dir.path().string();
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    auto child = spawn_process({.program = "/bin/sh",
                                .args = {"-c", "tail -f /dev/null & echo > " + marks + "/mark.$!; echo > " + marks +
                                                   "/mark.$$; wait"},
                                .end_with_parent = true});
    if (!child) ::_exit(1);
    for (;;) ::pause();
  }
  const auto deadline = monotonic_nanos() + 60'000'000'000ull;
  std::vector<pid_t> pids;
  while (pids.size() < 2 && monotonic_nanos() < deadline) {
    pids.clear();
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      pids.push_back(std::stoi(entry.path().extension().string().substr(1)));
    sleep_at_least(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(pids.size(), 2u);
  ASSERT_EQ(::kill(parent, SIGKILL), 0);
  ChildProcess killed{parent};
  EXPECT_EQ(wait_process(killed).value().signal, SIGKILL);
  for (pid_t pid : pids) EXPECT_TRUE(ends_by(pid, deadline)) << pid;
}

// Where the keeper of the next test notes its process id.
char keeper_note[4096];

// Kills the keeper's parent and waits until it is gone; notes the keeper's
// process id first (async-signal-safe calls only).
extern "C" void note_keeper_and_kill_parent() {
  char digits[16];
  char* first = std::end(digits);
  for (pid_t pid = ::getpid(); pid > 0; pid /= 10) *--first = static_cast<char>('0' + pid % 10);
  const int fd = ::open(keeper_note, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  (void)!::write(fd, first, static_cast<std::size_t>(std::end(digits) - first));
  ::close(fd);
  const pid_t parent = ::getppid();
  ::kill(parent, SIGKILL);
  while (::getppid() == parent) ::sched_yield();
}

// The parent dies at the keeper's worst moment, after the keeper saw it
// alive and before the program starts: the program ends all the same, and
// so does the keeper.
TEST(Process, AKeptChildEndsWhenItsParentDiesAsItStarts) {
  ScratchDir dir;
  const std::string note = (dir.path() / "keeper").string();
  ASSERT_LT(note.size(), sizeof keeper_note);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    note.copy(keeper_note, note.size());
    set_keeper_before_start(note_keeper_and_kill_parent);
    (void)spawn_process({.program = "/bin/sh", .args = {"-c", "exec tail -f /dev/null"}, .end_with_parent = true});
    ::_exit(1);
  }
  ChildProcess killed{parent};
  EXPECT_EQ(wait_process(killed).value().signal, SIGKILL);
  const auto noted = read_text_file(note);
  ASSERT_TRUE(noted) << "no keeper started";
  const pid_t keeper = std::stoi(*noted);
  if (!ends_by(keeper, monotonic_nanos() + 60'000'000'000ull)) {
    ADD_FAILURE() << "the keeper still waits for its program";
    ::kill(-keeper, SIGKILL);  // and what it keeps
  }
}

// A command name: with a '/' as given; otherwise the first executable
// regular file of that name along PATH (an empty entry is the current
// directory), skipping folders and files that cannot be run.
TEST(Process, FindsProgramsAlongThePath) {
  ScratchDir dir;
  for (const char* sub : {"a", "b", "c"}) std::filesystem::create_directories(dir / sub);
  std::filesystem::create_directories(dir / "a" / "tool");  // a folder of the name
  dir.write("b/tool", "not executable");
  dir.write("c/tool", "#!/bin/sh\n");
  std::filesystem::permissions(dir / "c" / "tool", std::filesystem::perms::owner_all);
  const auto old_path = env_var("PATH");
  set_env_var("PATH", (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string());
  auto found = find_program("tool");
  auto missing = find_program("no-such-tool");
  auto slash = find_program("./relative/tool");
  set_env_var("PATH", old_path.value_or(""));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, dir / "c" / "tool");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "no-such-tool is not on PATH");
  EXPECT_EQ(slash.value(), std::filesystem::path("./relative/tool"));
}

TEST(Process, SelfAndEnvironment) {
  auto exe = executable_path();
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename().string(), "test_platform" + std::string(kExecutableSuffix));
  EXPECT_TRUE(std::filesystem::path(current_directory().value()).is_absolute());

  const char* name = "CORVANTA_PLATFORM_TEST_VAR";
  unset_env_var(name);
  EXPECT_FALSE(env_present(name));
  EXPECT_EQ(env_var(name), std::nullopt);
  set_env_var(name, "");  // present with an empty value
  EXPECT_TRUE(env_present(name));
  EXPECT_EQ(env_var(name), std::optional<std::string>(""));
  unset_env_var(name);
}

TEST(Clock, CountersAndSleep) {
  auto wall = wall_clock();
  ASSERT_TRUE(wall.has_value());
  EXPECT_GT(wall->seconds, 1'600'000'000u);
  EXPECT_LT(wall->nanos, 1'000'000'000u);
  // The same clock as one number of nanoseconds, read a moment later.
  std::uint64_t nanos = wall_clock_nanos();
  EXPECT_GE(nanos / 1'000'000'000u, wall->seconds);
  EXPECT_LE(nanos / 1'000'000'000u, wall->seconds + 1);

  LocalTime local = host_local_time();
  EXPECT_GE(local.year, 2020);
  EXPECT_TRUE(local.month >= 1 && local.month <= 12);
  EXPECT_TRUE(local.weekday >= 0 && local.weekday <= 6);

  std::uint64_t before = monotonic_nanos();
  sleep_at_least(std::chrono::milliseconds(3));
  EXPECT_GE(monotonic_nanos() - before, 3'000'000u);
}

TEST(Threads, ProcessorCountAndNaming) {
  EXPECT_GE(processor_count(), 1u);
  set_current_thread_name("a-name-longer-than-fifteen-bytes");  // shortened, not refused
}

TEST(DynamicLibrary, LoadsByPathAndFindsExports) {
  auto lib = load_library(CORVANTA_TEST_PLUGIN);
  ASSERT_TRUE(lib.has_value()) << lib.error().message;
  auto symbol = find_symbol(*lib, "corvanta_test_plugin_value");
  ASSERT_TRUE(symbol.has_value());
  EXPECT_EQ(reinterpret_cast<int (*)()>(*symbol)(), 42);
  auto missing = find_symbol(*lib, "no_such_export");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("no_such_export"), std::string::npos);
  unload_library(*lib);
  EXPECT_EQ(lib->handle, nullptr);
}

TEST(DynamicLibrary, BareNamesNeverUseTheSearchPath) {
  // libc is on the loader's search path but not in the current directory.
  auto r = load_library("libc.so.6");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find(current_directory().value()), std::string::npos);
}

}  // namespace
}  // namespace corvanta::platform
