// Runs compiler commands side by side: at most N at a time, each in a
// process group of its own with its output in a log file, showing progress,
// and stopping them all on the first failure or an interrupt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::nativegen {

class Progress;

struct CompileJob {
  std::filesystem::path source;   // the file it works on, for messages
  std::vector<std::string> args;  // the compiler's arguments
  std::filesystem::path log;      // its standard output and error
};

struct JobFailure {
  bool interrupted = false;  // a signal stopped the jobs
  bool job_failed = false;   // a compiler ran and failed (its log tells why)
  std::string message;
};

// Runs every job with `compiler`, `parallel` at a time, reporting
// `done_before` + the jobs done so far to `progress`. A failing job ends the
// run with "The C++ compiler failed on {source}:" and the first lines of its
// output.
std::expected<void, JobFailure> run_compile_jobs(const std::filesystem::path& compiler,
                                                 const std::vector<CompileJob>& jobs, unsigned parallel,
                                                 Progress& progress, std::uint64_t done_before);

// The first `count` lines of a text.
std::string first_lines(std::string_view text, std::size_t count);

}  // namespace corvanta::nativegen
