// Process services: the running executable, the standard streams, and child
// processes started without a shell. (Process id and current directory:
// process_info.h; environment: host_env.h.)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/platform/files.h"

namespace corvanta::platform {

// The suffix of executable file names on this platform ("" here), for texts
// that name the program file.
inline constexpr std::string_view kExecutableSuffix = "";

// The absolute path of the running executable, links resolved.
Result<std::filesystem::path> executable_path();

// Whole texts to the standard streams, flushed at once.
Result<> write_stdout(std::string_view text);
Result<> write_stderr(std::string_view text);

struct SpawnRequest {
  std::filesystem::path program;     // run directly, no shell, no search path
  std::vector<std::string> args;     // arguments after the program name
  std::filesystem::path working_directory;  // empty: the parent's
  // Standard output and error both go to this open file when set (output to
  // a duplicate, error to the file itself); otherwise they are inherited.
  // Standard input is always inherited.
  const File* output = nullptr;
  // Standard error alone goes to this open file when set (after `output`).
  const File* error = nullptr;
  // The child leads a process group of its own (stop_process then ends it
  // with everything it started; a terminal's Ctrl+C does not reach it).
  bool own_process_group = false;
  // The child, and everything it starts in its process group, ends when the
  // thread that started it ends in any way (killed too): a small keeper
  // process leads the group, starts the program and, when the parent is
  // gone, sends SIGTERM to the group. The keeper ends as the program ends
  // (its exit code, or the signal that ended it). Implies own_process_group.
  bool end_with_parent = false;
};

struct ChildProcess {
  pid_t pid = -1;
};

// How a child ended: its exit code, or the signal that ended it, the minor
// page faults it made (fresh memory shows here: a page touched for the first
// time, also after the allocator gave a freed block back) and its peak
// resident set.
struct ExitStatus {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  std::uint64_t minor_faults = 0;
  std::uint64_t peak_rss_kib = 0;  // the child's largest resident set
  // Processor time (user and system) of the child and of the children it
  // waited for.
  std::uint64_t cpu_micros = 0;

  bool success() const { return !signaled && code == 0; }
};

// Starts the child; a program that cannot be executed (missing, not
// executable, bad working directory) fails here with the system's text.
Result<ChildProcess> spawn_process(const SpawnRequest& request);
// Blocks until the child ends.
Result<ExitStatus> wait_process(ChildProcess& child);
// The status of the first of `children` found ended, with its index, waiting
// at most `timeout`; nothing when none ended in that time. Children already
// waited for (pid -1) are skipped.
struct EndedChild {
  std::size_t index = 0;
  ExitStatus status;
};
Result<std::optional<EndedChild>> wait_any_process(std::span<ChildProcess> children,
                                                   std::chrono::milliseconds timeout);
// Ends the child (SIGTERM, to its process group when it leads one) and waits
// for it; one that has not ended `grace` after the SIGTERM gets SIGKILL the
// same way, so the stop never waits longer than that.
inline constexpr std::chrono::milliseconds kStopGrace{1000};
Result<ExitStatus> stop_process(ChildProcess& child, std::chrono::milliseconds grace = kStopGrace);
// Ends all of `children` as stop_process ends one, together: SIGTERM to
// each, one `grace` shared by all, then SIGKILL to each still running, so
// the stop waits at most one grace however many there are. Children
// already waited for (pid -1) are skipped; every other one is collected.
Result<void> stop_processes(std::span<ChildProcess> children, std::chrono::milliseconds grace = kStopGrace);

// Sends the child `signal` (an interrupt passed on to it).
void send_signal(const ChildProcess& child, int signal);

// The program a command name runs: a name with a '/' as it is, else the
// first executable regular file of that name in the PATH directories.
// Fails with ErrorKind::NotFound when there is none.
Result<std::filesystem::path> find_program(std::string_view name);

}  // namespace corvanta::platform
