#include "src/platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "src/platform/clock.h"
#include "src/platform/host_env.h"
#include "src/platform/keeper_seam.h"
#include "src/platform/os_error.h"

extern char** environ;

namespace corvanta::platform {

namespace {

Result<> write_stream(std::FILE* stream, std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stream) != text.size())
    return std::unexpected(last_os_error());
  if (std::fflush(stream) != 0) return std::unexpected(last_os_error());
  return {};
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  SpawnAttributes() { posix_spawnattr_init(&attributes); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

ExitStatus exit_status(int status, const struct rusage& usage) {
  const auto faults = static_cast<std::uint64_t>(usage.ru_minflt > 0 ? usage.ru_minflt : 0);
  const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss > 0 ? usage.ru_maxrss : 0);  // KiB on Linux
  const auto micros = [](const struct timeval& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000u + static_cast<std::uint64_t>(t.tv_usec);
  };
  const std::uint64_t cpu = micros(usage.ru_utime) + micros(usage.ru_stime);
  if (WIFSIGNALED(status)) return ExitStatus{true, 0, WTERMSIG(status), faults, peak, cpu};
  return ExitStatus{false, WEXITSTATUS(status), 0, faults, peak, cpu};
}

// The child's status when it has ended; nothing while it runs.
Result<std::optional<ExitStatus>> poll_process(ChildProcess& child) {
  int status = 0;
  struct rusage usage {};
  for (;;) {
    pid_t r = ::wait4(child.pid, &status, WNOHANG, &usage);
    if (r == 0) return std::nullopt;
    if (r == child.pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
  child.pid = -1;
  return exit_status(status, usage);
}

bool is_executable_file(const std::filesystem::path& path) {
  auto info = metadata(path);
  return info && info->type == EntryType::File && ::access(path.c_str(), X_OK) == 0;
}

// The keeper of a child started with end_with_parent (see SpawnRequest). It
// runs between fork and exec of a possibly threaded process, so it calls
// only async-signal-safe functions.
extern "C" void on_parent_gone(int) { ::kill(0, SIGTERM); }

// Sets a signal's action (async-signal-safe).
void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void (*keeper_before_start)() = nullptr;  // set_keeper_before_start

[[noreturn]] void run_keeper(pid_t parent, const char* program, char* const* argv, const SpawnRequest& request,
                             int report_fd) {
  // The parent's death and the group's SIGTERM wait until the program
  // exists: a parent gone before the fork would otherwise signal a group
  // without it, and the program would outlive it.
  sigset_t held;
  sigset_t previous;
  sigemptyset(&held);
  sigaddset(&held, SIGUSR1);
  sigaddset(&held, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &held, &previous);
  ::setpgid(0, 0);
  // The keeper outlives the SIGTERM its group gets, to collect the program.
  set_action(SIGTERM, SIG_IGN);
  set_action(SIGUSR1, on_parent_gone);
  ::prctl(PR_SET_PDEATHSIG, SIGUSR1);
  if (::getppid() != parent) ::_exit(127);  // the parent ended before the request took hold
  if (keeper_before_start != nullptr) keeper_before_start();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // A SIGTERM held here stays pending (a blocked signal is kept even while
    // ignored) and ends the program once the default action is back.
    for (int signal : {SIGTERM, SIGUSR1, SIGINT, SIGHUP}) set_action(signal, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    int failed = 0;
    if (!request.working_directory.empty() && ::chdir(request.working_directory.c_str()) != 0) failed = errno;
    if (failed == 0 && request.output &&
        (::dup2(request.output->fd, STDOUT_FILENO) < 0 || ::dup2(request.output->fd, STDERR_FILENO) < 0))
      failed = errno;
    if (failed == 0 && request.error && ::dup2(request.error->fd, STDERR_FILENO) < 0) failed = errno;
    if (failed == 0) {
      ::execve(program, argv, environ);
      failed = errno;
    }
    (void)!::write(report_fd, &failed, sizeof failed);
    ::_exit(127);
  }
  if (pid < 0) {
    const int failed = errno;
    (void)!::write(report_fd, &failed, sizeof failed);
    ::_exit(127);
  }
  // A parent already gone signals the group now, the program in it.
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
  // Nothing of the parent's stays open here (its files, its locks).
  ::close_range(3, ~0u, 0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) ::_exit(127);
  }
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  // Ends by the program's signal.
  const int signal = WTERMSIG(status);
  set_action(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

Result<ChildProcess> spawn_kept(const SpawnRequest& request, const std::string& program, char* const* argv) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  const pid_t parent = ::getpid();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) run_keeper(parent, program.c_str(), argv, request, report[1]);
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(os_error(fork_error));
  }
  // The group exists before anyone signals it.
  ::setpgid(pid, pid);
  // Empty at the program's exec; its errno when it could not be started.
  int failed = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  ChildProcess child{pid};
  if (n == static_cast<ssize_t>(sizeof failed)) {
    (void)wait_process(child);
    return std::unexpected(os_error(failed));
  }
  return child;
}

}  // namespace

void set_keeper_before_start(void (*hook)()) { keeper_before_start = hook; }

Result<std::filesystem::path> executable_path() { return canonical_path("/proc/self/exe"); }

Result<> write_stdout(std::string_view text) { return write_stream(stdout, text); }

Result<> write_stderr(std::string_view text) { return write_stream(stderr, text); }

Result<ChildProcess> spawn_process(const SpawnRequest& request) {
  FileActions fa;
  int rc = 0;
  if (!request.working_directory.empty())
    rc = posix_spawn_file_actions_addchdir_np(&fa.actions, request.working_directory.c_str());
  if (rc == 0 && request.output) {
    rc = posix_spawn_file_actions_adddup2(&fa.actions, request.output->fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&fa.actions, request.output->fd, STDERR_FILENO);
  }
  if (rc == 0 && request.error) rc = posix_spawn_file_actions_adddup2(&fa.actions, request.error->fd, STDERR_FILENO);
  if (rc != 0) return std::unexpected(os_error(rc));

  std::string program = request.program.string();
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = request.args;  // posix_spawn wants mutable strings
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (request.end_with_parent) return spawn_kept(request, program, argv.data());

  // Anything buffered would otherwise be written twice or out of order.
  std::fflush(nullptr);
  SpawnAttributes sa;
  if (request.own_process_group) {
    rc = posix_spawnattr_setpgroup(&sa.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setflags(&sa.attributes, POSIX_SPAWN_SETPGROUP);
    if (rc != 0) return std::unexpected(os_error(rc));
  }
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, &sa.attributes, argv.data(), environ);
  if (rc != 0) return std::unexpected(os_error(rc));
  return ChildProcess{pid};
}

Result<ExitStatus> wait_process(ChildProcess& child) {
  int status = 0;
  struct rusage usage {};
  for (;;) {
    pid_t r = ::wait4(child.pid, &status, 0, &usage);
    if (r == child.pid) break;
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(last_os_error());
  }
  child.pid = -1;
  return exit_status(status, usage);
}

Result<std::optional<EndedChild>> wait_any_process(std::span<ChildProcess> children,
                                                   std::chrono::milliseconds timeout) {
  const std::uint64_t deadline =
      monotonic_nanos() + static_cast<std::uint64_t>(std::chrono::nanoseconds(timeout).count());
  for (;;) {
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (children[i].pid < 0) continue;
      auto status = poll_process(children[i]);
      if (!status) return std::unexpected(status.error());
      if (*status) return EndedChild{i, **status};
    }
    if (monotonic_nanos() >= deadline) return std::nullopt;
    sleep_at_least(std::chrono::milliseconds(5));
  }
}

namespace {

// The child's process group when it leads one, else the child. The group
// may be gone already when its leader ended; a wait still collects the
// leader.
pid_t stop_target(const ChildProcess& child) { return ::getpgid(child.pid) == child.pid ? -child.pid : child.pid; }

// SIGTERM to every child, one grace for all, then SIGKILL to those left,
// each child's status into `statuses` (same index) as it is collected.
Result<void> stop_each(std::span<ChildProcess> children, std::chrono::milliseconds grace,
                       std::span<ExitStatus> statuses) {
  // The targets before any is collected: a collected leader's group id can
  // no longer be asked for.
  std::vector<pid_t> targets(children.size(), 0);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].pid < 0) continue;
    targets[i] = stop_target(children[i]);
    ::kill(targets[i], SIGTERM);
  }
  const std::uint64_t deadline =
      monotonic_nanos() + static_cast<std::uint64_t>(std::chrono::nanoseconds(grace).count());
  const auto running = [&] {
    return std::ranges::any_of(children, [](const ChildProcess& child) { return child.pid >= 0; });
  };
  while (running()) {
    const std::uint64_t now = monotonic_nanos();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::nanoseconds(deadline > now ? deadline - now : 0));
    auto ended = wait_any_process(children, left);
    if (!ended) return std::unexpected(ended.error());
    if (!*ended) break;
    statuses[(*ended)->index] = (*ended)->status;
  }
  // Those that outlived the grace (SIGTERM ignored or handled slowly):
  // SIGKILL, which nothing outlives, to all of them before any is waited for.
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i].pid >= 0) ::kill(targets[i], SIGKILL);
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].pid < 0) continue;
    auto status = wait_process(children[i]);
    if (!status) return std::unexpected(status.error());
    statuses[i] = *status;
  }
  return {};
}

}  // namespace

Result<ExitStatus> stop_process(ChildProcess& child, std::chrono::milliseconds grace) {
  ExitStatus status;
  if (auto r = stop_each(std::span(&child, 1), grace, std::span(&status, 1)); !r) return std::unexpected(r.error());
  return status;
}

Result<void> stop_processes(std::span<ChildProcess> children, std::chrono::milliseconds grace) {
  std::vector<ExitStatus> statuses(children.size());
  return stop_each(children, grace, statuses);
}

void send_signal(const ChildProcess& child, int signal) {
  if (child.pid >= 0) ::kill(child.pid, signal);
}

Result<std::filesystem::path> find_program(std::string_view name) {
  const auto not_found = [&] {
    return std::unexpected(Error{fmt::format("{} is not on PATH", name), ErrorKind::NotFound});
  };
  if (name.empty()) return not_found();
  if (name.find('/') != std::string_view::npos) return std::filesystem::path(name);
  const std::string path = env_var("PATH").value_or("");
  std::string_view rest = path;
  for (;;) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty entry names the current directory.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return not_found();
    rest = rest.substr(colon + 1);
  }
}

}  // namespace corvanta::platform
