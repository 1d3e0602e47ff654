// Runs compiler commands side by side: at most N at a time, each in a
// process group of its own, showing progress, and stopping them all on the
// first failure or an interrupt; a failed compiler's output goes to its log.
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
  std::filesystem::path log;      // its standard output and error, when it fails
};

// Which compiler a command runs, where the flags it takes differ: GCC, or
// any other (which gets only the flags every compiler takes).
enum class CompilerFamily { Gcc, Other };

// The compiler as a command: the program and the arguments that come before
// each job's own (CXX="ccache g++" runs ccache with g++ first).
struct CompilerCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  CompilerFamily family = CompilerFamily::Other;
};

// The words of a command line as a shell splits them, with nothing
// evaluated: blanks separate words, '...' keeps everything, "..." keeps all
// but a backslash before \, ", $ and `, and a backslash outside quotes keeps
// the next character. Fails on an unterminated quote.
std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view text);

struct JobFailure {
  enum class Kind : std::uint8_t {
    Other,        // the jobs could not run (the message says why)
    Interrupted,  // a signal stopped the jobs
    JobFailed,    // a compiler ran and failed (its log tells why)
    DiskFull,     // ... for want of disk space
  };
  Kind kind = Kind::Other;
  std::string message;
  // DiskFull: the compilers' temporary folder when the compiler's words
  // name a file in it; empty: the folder the outputs go to.
  std::filesystem::path full_folder;
};

// Runs every job with `compiler`, `parallel` at a time, reporting
// `done_before` + the jobs done so far to `progress`. A failing job ends the
// run with "The C++ compiler failed on {source}:" and the first lines of its
// output; a compiler that says there is no space left (its output is held
// in memory, so a full disk cannot swallow it), or whose output cannot be
// written to its log for want of space, ends it as a full disk (naming the
// temporary folder when the compiler's words name a file there). The
// compilers end with this process, also when it is killed.
std::expected<void, JobFailure> run_compile_jobs(const CompilerCommand& compiler,
                                                 const std::vector<CompileJob>& jobs, unsigned parallel,
                                                 Progress& progress, std::uint64_t done_before);

// The first `count` lines of a text.
std::string first_lines(std::string_view text, std::size_t count);

}  // namespace corvanta::nativegen
