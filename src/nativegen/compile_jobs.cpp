#include "src/nativegen/compile_jobs.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/nativegen/progress.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"

namespace corvanta::nativegen {

namespace {

constexpr std::size_t kShownCompilerLines = 12;
constexpr std::uint64_t kLogReadLimit = 64 * 1024;

std::unexpected<JobFailure> failed(std::string message) {
  return std::unexpected(JobFailure{JobFailure::Kind::Other, std::move(message)});
}

// Whether a compiler that failed without a word (its log is empty, as a log
// on a full disk stays) failed for want of space: a small file cannot be
// written beside its log either.
bool no_space_beside(const std::filesystem::path& log) {
  const std::filesystem::path probe = log.parent_path() / ".space-probe";
  const std::string bytes(64 * 1024, '\0');
  auto written = platform::write_new_file(probe, bytes);
  (void)platform::remove_file(probe);
  return !written && written.error().kind == ErrorKind::DiskFull;
}

constexpr std::string_view kNoSpace = "No space left on device";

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
  // One slot per parallel job; a free slot holds pid -1.
  std::vector<platform::ChildProcess> running(parallel);
  std::vector<std::size_t> running_job(parallel);
  const auto stop_all = [&] {
    for (auto& child : running)
      if (child.pid >= 0) (void)platform::stop_process(child);
  };

  std::size_t next = 0;
  std::size_t done = 0;
  progress.update(done_before);
  while (done < jobs.size()) {
    if (platform::interrupt_signal() != 0) {
      stop_all();
      return std::unexpected(JobFailure{JobFailure::Kind::Interrupted, {}});
    }
    for (std::size_t slot = 0; slot < running.size() && next < jobs.size(); ++slot) {
      if (running[slot].pid >= 0) continue;
      const CompileJob& job = jobs[next];
      auto log = platform::create_or_truncate_file(job.log);
      if (!log) {
        stop_all();
        return failed(fmt::format("Cannot write {}: {}", utf8_lossy(job.log.native()), log.error().message));
      }
      std::vector<std::string> args = compiler.args;
      args.insert(args.end(), job.args.begin(), job.args.end());
      auto child = platform::spawn_process({.program = compiler.program, .args = std::move(args),
                                            .working_directory = {}, .output = &*log, .error = nullptr,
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
      const CompileJob& job = jobs[running_job[(*ended)->index]];
      if (!(*ended)->status.success()) {
        stop_all();
        // A compiler stopped by our own interrupt is no compiler failure.
        if (platform::interrupt_signal() != 0) return std::unexpected(JobFailure{JobFailure::Kind::Interrupted, {}});
        auto output = platform::read_file_prefix(job.log, kLogReadLimit);
        std::string text = output ? utf8_lossy(std::string_view(reinterpret_cast<const char*>(output->data()),
                                                                output->size()))
                                  : std::string();
        const bool silent = first_lines(text, 1).empty();
        if ((silent && no_space_beside(job.log)) || text.find(kNoSpace) != std::string::npos) {
          std::string message = fmt::format("the C++ compiler could not write its output for {}",
                                            utf8_lossy(job.source.filename().native()));
          if (!silent) message += fmt::format(":\n{}", first_lines(text, kShownCompilerLines));
          return std::unexpected(JobFailure{JobFailure::Kind::DiskFull, std::move(message)});
        }
        if (silent && (*ended)->status.signaled)
          text = fmt::format("ended by signal {}", (*ended)->status.signal);
        return std::unexpected(JobFailure{JobFailure::Kind::JobFailed,
                                          fmt::format("The C++ compiler failed on {}:\n{}",
                                                      utf8_lossy(job.source.native()),
                                                      first_lines(text, kShownCompilerLines))});
      }
      ++done;
    }
    progress.update(done_before + done);
  }
  return {};
}

}  // namespace corvanta::nativegen
