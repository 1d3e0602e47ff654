#include "src/nativegen/compile_jobs.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/nativegen/progress.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"

namespace corvanta::nativegen {

namespace {

constexpr std::size_t kShownCompilerLines = 12;
constexpr std::uint64_t kLogReadLimit = 64 * 1024;

std::unexpected<JobFailure> failed(std::string message) {
  return std::unexpected(JobFailure{JobFailure::Kind::Other, std::move(message), {}});
}

// The folder compilers keep their temporary files in: TMPDIR when set and
// not empty, else /tmp.
std::filesystem::path compiler_temp_folder() {
  const auto dir = platform::env_var("TMPDIR");
  return dir && !dir->empty() ? std::filesystem::path(*dir) : std::filesystem::path("/tmp");
}

// The system's text for ENOSPC, as compilers and assemblers print it.
constexpr std::string_view kNoSpace = "No space left on device";

// How a failed compiler's output reads: a compiler that says there is no
// space left failed on a full disk, whatever it freed as it ended (its
// partial object, its temporary files); so did one whose output cannot be
// kept in its log file for want of space. Anything else is its own failure.
JobFailure judge_failure(const CompileJob& job, const std::string& text, const platform::ExitStatus& status) {
  const auto log = platform::write_file(job.log, text);
  const bool says_full = text.find(kNoSpace) != std::string::npos;
  if (says_full || (!log && log.error().kind == ErrorKind::DiskFull)) {
    std::string message = fmt::format("the C++ compiler could not write its output for {}",
                                      utf8_lossy(job.source.filename().native()));
    if (!first_lines(text, 1).empty()) message += fmt::format(":\n{}", first_lines(text, kShownCompilerLines));
    // A compiler out of room for its temporary files names one of them
    // ("error writing to /tmp/ccX.s: No space left on device").
    const std::filesystem::path temp = compiler_temp_folder();
    const bool temp_full = says_full && text.find((temp / "").native()) != std::string::npos;
    return {JobFailure::Kind::DiskFull, std::move(message), temp_full ? temp : std::filesystem::path()};
  }
  std::string shown = first_lines(text, kShownCompilerLines);
  if (shown.empty() && status.signaled) shown = fmt::format("ended by signal {}", status.signal);
  return {JobFailure::Kind::JobFailed,
          fmt::format("The C++ compiler failed on {}:\n{}", utf8_lossy(job.source.native()), shown),
          {}};
}

}  // namespace

std::string first_lines(std::string_view text, std::size_t count) {
  std::string out;
  std::size_t lines = 0;
  while (!text.empty() && lines < count) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += fmt::format("{}{}", lines == 0 ? "" : "\n", line);
    ++lines;
    if (end == std::string_view::npos) break;
    text = text.substr(end + 1);
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected("a single quote is not closed");
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) return std::unexpected("a double quote is not closed");
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\\\"$`").find(text[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(text[i]);
      }
      in_word = true;
    } else if (c == '\\') {
      if (i + 1 < text.size()) word.push_back(text[++i]);
      in_word = true;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::expected<void, JobFailure> run_compile_jobs(const CompilerCommand& compiler,
                                                 const std::vector<CompileJob>& jobs, unsigned parallel,
                                                 Progress& progress, std::uint64_t done_before) {
  parallel = std::max(parallel, 1u);
  // One slot per parallel job; a free slot holds pid -1. Each compiler's
  // output goes to a file in memory, which a full disk cannot cut short;
  // a failure's output is kept in its job's log.
  std::vector<platform::ChildProcess> running(parallel);
  std::vector<std::size_t> running_job(parallel);
  std::vector<platform::File> output(parallel);
  // The compilers end together: one grace for all, not one after another.
  // A compiler has nothing to keep, so the grace is short: an interrupt
  // ends the build within a second even when they ignore SIGTERM.
  const auto stop_all = [&] { (void)platform::stop_processes(running, std::chrono::milliseconds(500)); };

  std::size_t next = 0;
  std::size_t done = 0;
  progress.update(done_before);
  while (done < jobs.size()) {
    if (platform::interrupt_signal() != 0) {
      stop_all();
      return std::unexpected(JobFailure{JobFailure::Kind::Interrupted, {}, {}});
    }
    for (std::size_t slot = 0; slot < running.size() && next < jobs.size(); ++slot) {
      if (running[slot].pid >= 0) continue;
      auto captured = platform::create_memory_file("compiler-output");
      if (!captured) {
        stop_all();
        return failed(fmt::format("Cannot keep the C++ compiler's output: {}", captured.error().message));
      }
      output[slot] = std::move(*captured);
      std::vector<std::string> args = compiler.args;
      args.insert(args.end(), jobs[next].args.begin(), jobs[next].args.end());
      auto child = platform::spawn_process({.program = compiler.program, .args = std::move(args),
                                            .working_directory = {}, .output = &output[slot], .error = nullptr,
                                            .own_process_group = true, .end_with_parent = true});
      if (!child) {
        stop_all();
        return failed(fmt::format("Cannot run the C++ compiler {}: {}", utf8_lossy(compiler.program.native()),
                                  child.error().message));
      }
      running[slot] = *child;
      running_job[slot] = next++;
    }

    auto ended = platform::wait_any_process(running, std::chrono::milliseconds(100));
    if (!ended) {
      stop_all();
      return failed(fmt::format("Cannot wait for the C++ compiler: {}", ended.error().message));
    }
    if (*ended) {
      const std::size_t slot = (*ended)->index;
      if (!(*ended)->status.success()) {
        stop_all();
        // A compiler stopped by our own interrupt is no compiler failure.
        if (platform::interrupt_signal() != 0) return std::unexpected(JobFailure{JobFailure::Kind::Interrupted, {}, {}});
        auto bytes = platform::read_file_start(output[slot], kLogReadLimit);
        const std::string text =
            bytes ? utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                  : std::string();
        return std::unexpected(judge_failure(jobs[running_job[slot]], text, (*ended)->status));
      }
      output[slot] = platform::File();
      ++done;
    }
    progress.update(done_before + done);
  }
  return {};
}

}  // namespace corvanta::nativegen
