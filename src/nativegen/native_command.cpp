#include "src/nativegen/native_command.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/generate_sources.h"
#include "src/nativegen/profile_install.h"
#include "src/nativegen/profile_manifest.h"
#include "src/nativegen/profile_stamp.h"
#include "src/nativegen/progress.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"
#include "src/platform/threads.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

namespace {

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

void print(std::string_view text) { (void)platform::write_stdout(text); }

// A failure for want of disk space, said as such: the folder the profile is
// built in, and the work folder gone (the caller lets it go).
Error disk_full(const fs::path& out, std::string_view cause) {
  return Error{fmt::format("The disk is full: no space left in {} ({}).\n"
                           "The work folder was removed; free some space there and run the command again.",
                           text_of(out), cause),
               ErrorKind::DiskFull};
}

// The same for the compilers' temporary folder, which TMPDIR moves.
Error temp_folder_full(const fs::path& temp, std::string_view cause) {
  return Error{fmt::format("The disk is full: no space left in {}, the C++ compiler's temporary folder ({}).\n"
                           "The work folder was removed; free some space there, or set TMPDIR to a folder with "
                           "space, and run the command again.",
                           text_of(temp), cause),
               ErrorKind::DiskFull};
}

// Ends the command at once after an interrupt outside the compile (the
// traced run): nothing of the profile has changed yet.
[[noreturn]] void end_interrupted(const fs::path& work) {
  (void)platform::remove_tree(work);
  (void)platform::write_stderr(fmt::format("{}\n", kInterrupted));
  std::exit(1);
}

struct Counts {
  std::map<Way, std::size_t> by_way;
  std::size_t all = 0;
};

Counts count_ways(const CodeSet& code) {
  Counts counts;
  for (const auto& [key, ways] : code.instructions) {
    for (Way way : {Way::Static, Way::Symbols, Way::Trace, Way::Profile})
      if (ways & way_bit(way)) ++counts.by_way[way];
    ++counts.all;
  }
  return counts;
}

// Steps of the traced run at keys that have a block record, of all its
// steps, as the game process counts them: a RAM key's step only when its
// code bytes are a version that got a block (others fail the guard).
double native_share(const TraceRun& run, const std::vector<std::uint32_t>& record_keys, const CodeSet& code) {
  if (run.steps == 0) return 0.0;
  std::set<std::pair<std::uint32_t, std::uint32_t>> ram_versions;
  for (const auto& [ins, ways] : code.instructions)
    if (key_in_ram(ins.first)) ram_versions.insert(ins);
  for (const Routine& routine : code.routines)
    for (const auto& ins : routine.body)
      if (key_in_ram(ins.first)) ram_versions.insert(ins);
  std::uint64_t covered = 0;
  for (const auto& [ins, steps] : run.executed) {
    if (!std::binary_search(record_keys.begin(), record_keys.end(), ins.first)) continue;
    if (key_in_ram(ins.first) && !ram_versions.contains(ins)) continue;
    covered += steps;
  }
  return static_cast<double>(covered) / static_cast<double>(run.steps);
}

std::string seconds_text(std::uint64_t nanos) { return fmt::format("{:.1f} s", static_cast<double>(nanos) / 1e9); }

struct Summary {
  Counts counts;
  std::size_t blocks = 0;
  std::vector<BuiltLibrary> libraries;
  std::uint64_t build_nanos = 0;
  std::optional<double> share;
  fs::path manifest;
};

std::string summary_text(const Summary& s) {
  const auto way = [&](Way w) { return s.counts.by_way.contains(w) ? s.counts.by_way.at(w) : 0; };
  std::uint64_t library_bytes = 0;
  for (const auto& lib : s.libraries) library_bytes += lib.bytes;
  std::string text = fmt::format(
      "Instructions found: {} (static walk {}, symbols {}, traced run {}, profiles {})\n"
      "Blocks: {} in {} {} ({:.1f} MB)\n"
      "Build time: {}\n",
      s.counts.all, way(Way::Static), way(Way::Symbols), way(Way::Trace), way(Way::Profile), s.blocks,
      s.libraries.size(), s.libraries.size() == 1 ? "library" : "libraries", static_cast<double>(library_bytes) / 1e6,
      seconds_text(s.build_nanos));
  if (s.share)
    text += fmt::format("Native share of the traced run: {:.2f} %\n", *s.share * 100.0);
  else
    text += "Native share of the traced run: no traced run\n";
  text += fmt::format("Native profile: {}\n", text_of(s.manifest));
  return text;
}

// The most instructions a build of a 16 MiB image takes: twice the code of
// a large cartridge of the era (about 600,000). Only an image of something
// else holds more (plain code from end to end, say), and the build stops,
// saying so, rather than compile for hours. A larger image may hold more
// code: the limit grows with its size.
constexpr std::size_t kMaxInstructions16MiB = 1'200'000;
constexpr std::size_t k16MiB = std::size_t{16} << 20;

std::size_t instruction_limit(const NativeOptions& options, std::size_t image_bytes) {
  if (options.max_instructions) return *options.max_instructions;
  return static_cast<std::size_t>(std::uint64_t{kMaxInstructions16MiB} * std::max(image_bytes, k16MiB) / k16MiB);
}

// 1200000 as "1,200,000".
std::string thousands_text(std::size_t n) {
  std::string digits = fmt::format("{}", n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

Error too_much_code(std::string_view where, std::size_t limit) {
  return Error{fmt::format("Stopped: {} found more than {} instructions of code, more than a cartridge of its size "
                           "holds; no profile was built (--max-instructions N raises the limit).",
                           where, thousands_text(limit))};
}

// The static walk, answering an interrupt within a fraction of a second and
// showing its time while it runs (lines: it knows no total in advance). It
// ends early at more than `limit` instructions.
void walk_cartridge(std::span<const std::uint8_t> image, CodeSet& code, std::size_t limit) {
  print("Walking the cartridge's code\n");
  const std::uint64_t start = platform::monotonic_nanos();
  std::uint64_t shown = start;
  find_static(
      image, code,
      [&] {
        const std::uint64_t now = platform::monotonic_nanos();
        if (now - shown >= 3'000'000'000) {
          shown = now;
          print(fmt::format("Walking: {} instructions, {} elapsed\n", code.instructions.size(),
                            clock_text(now - start)));
        }
        return platform::interrupt_signal() != 0;
      },
      limit);
}

// What a build holds while it runs, the large part of its memory.
struct BuildState {
  CodeSet code;
  std::optional<TraceRun> run;
  Generated generated;
};

Result<void> build_profile(const NativeOptions& options, BuildState& state) {
  const std::uint64_t start = platform::monotonic_nanos();

  // The cartridge, checked as the launcher checks it, and the audit profiles
  // first: a path without one fails before the long traced run.
  auto sources = read_sources(options);
  if (!sources) return std::unexpected(sources.error());
  const RomFile* rom = &sources->rom;
  CodeSet& profiled = sources->profiled;
  auto stamp = stamp_text(options, *sources);
  if (!stamp) return std::unexpected(stamp.error());

  auto compiler = find_cxx();
  if (!compiler) return std::unexpected(compiler.error());

  auto out = platform::absolute_path(options.out);
  if (!out) return fail("Cannot write to {}: {}", text_of(options.out), out.error().message);
  const fs::path native_dir = *out / "native";
  if (auto info = platform::metadata(*out); info && info->type != platform::EntryType::Directory)
    return fail("Cannot write to {}: not a folder", text_of(*out));
  if (auto r = platform::create_directory_tree(native_dir); !r)
    return std::unexpected(with_context(r.error(), "Cannot write to {}: {}", text_of(*out)));
  WorkFolder work;
  if (auto r = open_work_folder(*out, work); !r) return r;
  const fs::path fresh = work.fresh();

  // Finding the code.
  CodeSet& code = state.code;
  const std::size_t limit = instruction_limit(options, rom->bytes.size());
  walk_cartridge(rom->bytes, code, limit);
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);
  if (code.instructions.size() > limit) return std::unexpected(too_much_code("the walk", limit));
  if (options.symbols) {
    auto symbols = add_elf_symbols(*options.symbols, rom->bytes, code);
    if (!symbols) return std::unexpected(symbols.error());
  }
  std::optional<TraceRun>& run = state.run;
  if (options.trace_frames > 0) {
    Progress progress("Tracing", "frames", options.trace_frames);
    TraceOptions trace{.frames = options.trace_frames, .input = options.trace_input,
                       .progress = [&](std::uint64_t done, std::uint64_t) {
                         if (platform::interrupt_signal() != 0) {
                           progress.abandon();
                           end_interrupted(work.path);
                         }
                         progress.update(done);
                       },
                       .stop = [] { return platform::interrupt_signal() != 0; }};
    auto traced = trace_run(rom->bytes, trace, code);
    if (platform::interrupt_signal() != 0) {
      progress.abandon();
      end_interrupted(work.path);
    }
    if (!traced) {
      progress.abandon();
      return std::unexpected(traced.error());
    }
    progress.finish();
    run = std::move(*traced);
  }
  for (const auto& [key, ways] : profiled.instructions) code.instructions[key] |= ways;
  drop_clock_port_code(rom->bytes, code);
  for (const std::string& note : profiled.notes) print(note + "\n");
  for (const std::string& note : code.notes) print(note + "\n");
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);
  if (code.instructions.size() > limit)
    return std::unexpected(too_much_code("the walk, the traced run and the profiles", limit));

  // The sources.
  const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(platform::processor_count(), 1u);
  code.image = rom->bytes;
  auto made = generate_sources(code, options.kind, compiler->family, jobs, {work.src(), work.obj(), work.logs(), work.fresh()});
  if (!made) return std::unexpected(made.error());
  state.generated = std::move(*made);
  const Generated* generated = &state.generated;
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);
  const std::size_t blocks = generated->blocks;
  const std::vector<CompileJob>& compiles = generated->compiles;
  const std::vector<CompileJob>& links = generated->links;

  // The compile and the links.
  Progress progress("Compiling", "files", compiles.size() + links.size());
  for (const auto* step : {&compiles, &links}) {
    auto ran = run_compile_jobs(*compiler, *step, jobs, progress, step == &links ? compiles.size() : 0);
    if (!ran) {
      progress.abandon();
      switch (ran.error().kind) {
        case JobFailure::Kind::Interrupted: return fail("{}", kInterrupted);
        case JobFailure::Kind::DiskFull:
          if (!ran.error().full_folder.empty())
            return std::unexpected(temp_folder_full(ran.error().full_folder, ran.error().message));
          return std::unexpected(disk_full(*out, ran.error().message));
        case JobFailure::Kind::JobFailed:
          work.keep = true;
          return fail("{}\nThe work folder is kept: {}", ran.error().message, text_of(work.path));
        case JobFailure::Kind::Other: break;
      }
      return fail("{}", ran.error().message);
    }
  }
  progress.finish();

  // The manifest, last, then the whole profile in place of the old one.
  Summary summary;
  for (const std::string& library : generated->libraries) {
    auto built = seal_library(fresh / library);
    if (!built) return std::unexpected(built.error());
    summary.libraries.push_back(*built);
  }
  // The stamp goes with the profile it describes.
  if (auto r = platform::write_new_file_synced(fresh / kStampFile, *stamp); !r) return r;
  const fs::path manifest = fresh / "manifest.json";
  if (auto r = platform::write_new_file_synced(manifest, manifest_text(rom->sha256, summary.libraries)); !r) return r;
  if (auto r = platform::sync_directory(fresh); !r)
    return std::unexpected(with_context(r.error(), "Cannot write {}: {}", text_of(fresh)));
  if (platform::interrupt_signal() != 0) return fail("{}", kInterrupted);
  if (auto r = install_profile(fresh, native_dir / "usa"); !r) return r;

  summary.counts = count_ways(code);
  summary.blocks = blocks;
  summary.build_nanos = platform::monotonic_nanos() - start;
  if (run) summary.share = native_share(*run, generated->record_keys, code);
  summary.manifest = native_dir / "usa" / "manifest.json";
  print(summary_text(summary));
  return {};
}

// The build in `state`; a write of its own on a full disk said as such.
Result<void> build_in(const NativeOptions& options, BuildState& state) {
  auto built = build_profile(options, state);
  // A write of the command's own on a full disk (the compilers' are said so
  // where they fail); the work folder is gone by now.
  if (!built && built.error().kind == ErrorKind::DiskFull && !built.error().message.starts_with("The disk is full")) {
    auto out = platform::absolute_path(options.out);
    return std::unexpected(disk_full(out ? *out : options.out, built.error().message));
  }
  return built;
}

}  // namespace

Result<void> build_native_profile(const NativeOptions& options) {
  BuildState state;
  return build_in(options, state);
}

int run_native_command(const std::vector<std::string>& args) {
  auto options = parse_native_options(args);
  if (!options) {
    (void)platform::write_stderr(options.error().message + "\n");
    return 1;
  }
  if (options->help) {
    print(native_usage_text() + "\n");
    return 0;
  }
  if (options->print_stamp) {
    auto stamp = profile_stamp(*options);
    if (!stamp) {
      (void)platform::write_stderr(stamp.error().message + "\n");
      return 1;
    }
    print(*stamp);
    return 0;
  }
  platform::catch_interrupts();
  // The command ends as soon as it has printed its summary: what the build
  // held (millions of map nodes for a large cartridge) is left to the
  // system, not freed node by node. Reachable until the end, so no leak.
  static BuildState* const state = new BuildState;
  if (auto r = build_in(*options, *state); !r) {
    (void)platform::write_stderr(r.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace corvanta::nativegen
