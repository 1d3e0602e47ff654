#include "src/platform/process.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

}  // namespace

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
  if (rc != 0) return std::unexpected(os_error(rc));

  std::string program = request.program.string();
  std::vector<char*> argv;
  argv.reserve(request.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = request.args;  // posix_spawn wants mutable strings
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Anything buffered would otherwise be written twice or out of order.
  std::fflush(nullptr);
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, program.c_str(), &fa.actions, nullptr, argv.data(), environ);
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
  const auto faults = static_cast<std::uint64_t>(usage.ru_minflt > 0 ? usage.ru_minflt : 0);
  const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss > 0 ? usage.ru_maxrss : 0);  // KiB on Linux
  if (WIFSIGNALED(status)) return ExitStatus{true, 0, WTERMSIG(status), faults, peak};
  return ExitStatus{false, WEXITSTATUS(status), 0, faults, peak};
}

}  // namespace corvanta::platform
