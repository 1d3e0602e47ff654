#include "src/nativegen/native_command.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/progress.h"
#include "src/platform/clock.h"
#include "src/platform/file_lock.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"
#include "src/platform/process_info.h"
#include "src/platform/signals.h"
#include "src/platform/threads.h"
#include "src/session/rom_identity.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInterrupted = "Interrupted: the native profile was not changed.";

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

void print(std::string_view text) { (void)platform::write_stdout(text); }

constexpr std::string_view kWorkPrefix = "native-build-";
constexpr std::string_view kStampFile = "profile-stamp.txt";

// The work folder inside the output folder: sources, objects, compiler logs
// and the new profile. It has a name of its own (native-build-XXXXXX) and is
// held while the command runs, so the next build in the folder removes it
// when this one was killed. Removed when the build ends, unless kept to show
// a compiler failure.
struct WorkFolder {
  platform::HeldFolder held;
  fs::path path;
  bool keep = false;

  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!path.empty() && !keep) (void)platform::remove_tree(path);
  }
};

// A failure for want of disk space, said as such: the folder the profile is
// built in, and the work folder gone (the caller lets it go).
Error disk_full(const fs::path& out, std::string_view cause) {
  return Error{fmt::format("The disk is full: no space left in {} ({}).\n"
                           "The work folder was removed; free some space there and run the command again.",
                           text_of(out), cause),
               ErrorKind::DiskFull};
}

// What a profile is built from, without paths (see profile_stamp).
Result<std::string> stamp_text(const NativeOptions& options, std::string_view rom_sha256, const CodeSet& profiled) {
  const auto digest_of = [](const fs::path& path) -> Result<std::string> {
    auto bytes = platform::read_file(path);
    if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), path));
    return sha256_hex(*bytes);
  };
  auto exe = platform::executable_path();
  if (!exe) return std::unexpected(exe.error());
  auto builder = digest_of(*exe);
  if (!builder) return std::unexpected(builder.error());
  std::string input = "default presses";
  if (!options.trace_input.empty()) {
    auto d = digest_of(options.trace_input);
    if (!d) return std::unexpected(d.error());
    input = "sha256 " + *d;
  }
  std::string symbols = "none";
  if (options.symbols) {
    auto d = digest_of(*options.symbols);
    if (!d) return std::unexpected(d.error());
    symbols = "sha256 " + *d;
  }
  // The instructions the profiles add, not their files: a profile with no
  // rows is no profile.
  std::string rows;
  for (const auto& [key, ways] : profiled.instructions) rows += fmt::format("{:08x} {:08x}\n", key.first, key.second);
  const std::string profiles = profiled.instructions.empty()
                                   ? std::string("none")
                                   : fmt::format("{} instructions, sha256 {}", profiled.instructions.size(),
                                                 sha256_hex(rows));
  return fmt::format(
      "cartridge: sha256 {}\nbuilder: sha256 {}\nkind: {}\ntrace frames: {}\ntrace input: {}\nprofiles: {}\n"
      "symbols: {}\n",
      rom_sha256, *builder, options.kind == LibraryKind::Ordinary ? "ordinary" : "one-instruction",
      options.trace_frames, input, profiles, symbols);
}

// Ends the command at once after an interrupt outside the compile (the
// traced run): nothing of the profile has changed yet.
[[noreturn]] void end_interrupted(const fs::path& work) {
  (void)platform::remove_tree(work);
  (void)platform::write_stderr(fmt::format("{}\n", kInterrupted));
  std::exit(1);
}

Result<void> write_new(const fs::path& path, std::string_view text) {
  // The writer's error names the file.
  return platform::write_new_file(path, text);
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

// Instructions per compile unit: small programs are split so that every
// job has two units, large ones into units of bounded compiler memory.
std::size_t unit_size(std::size_t instructions, unsigned jobs) {
  constexpr std::size_t kMin = 200;
  const std::size_t even = (instructions + 2 * jobs - 1) / (2 * jobs);
  return std::clamp(even, kMin, EmitOptions{}.unit_instructions);
}

std::string seconds_text(std::uint64_t nanos) { return fmt::format("{:.1f} s", static_cast<double>(nanos) / 1e9); }

// A library name from the emitter becomes a manifest path: plain, ".dll".
bool plain_library_name(std::string_view name) {
  return !name.empty() && name.find_first_of("/\\:\"") == std::string_view::npos && name.ends_with(".dll") &&
         name.front() != '.';
}

struct BuiltLibrary {
  std::string name;
  std::string sha256;
  std::uint64_t bytes = 0;
};

std::string manifest_text(std::string_view rom_sha256, const std::vector<BuiltLibrary>& libraries) {
  std::string entries;
  for (std::size_t i = 0; i < libraries.size(); ++i)
    entries += fmt::format("    {{\"path\": \"native/usa/{}\", \"sha256\": \"{}\"}}{}\n", libraries[i].name,
                           libraries[i].sha256, i + 1 < libraries.size() ? "," : "");
  return fmt::format("{{\n  \"format\": 1,\n  \"rom_sha256\": \"{}\",\n  \"libraries\": [\n{}  ]\n}}\n", rom_sha256,
                     entries);
}

// Checks each library, flushes it to the disk and takes its digest.
Result<BuiltLibrary> seal_library(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), path));
  auto file = platform::open_read_file(path);
  if (!file) return std::unexpected(platform::cannot_read(file.error(), path));
  if (auto r = platform::sync_file(*file); !r) return fail("Cannot write {}: {}", text_of(path), r.error().message);
  return BuiltLibrary{path.filename().string(), sha256_hex(*bytes), bytes->size()};
}

// Puts the complete new profile in place of the old one (if any) in one
// step; the old one ends up in the work folder.
Result<void> install_profile(const fs::path& fresh, const fs::path& target) {
  Result<> moved = platform::metadata(target, platform::LinkMode::NoFollow) ? platform::exchange_paths(fresh, target)
                                                                            : platform::rename_file(fresh, target);
  if (!moved) return fail("Cannot write {}: {}", text_of(target), moved.error().message);
  if (auto r = platform::sync_directory(target.parent_path()); !r)
    return fail("Cannot write {}: {}", text_of(target.parent_path()), r.error().message);
  return {};
}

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


struct Generated {
  std::vector<CompileJob> compiles;
  std::vector<CompileJob> links;
  std::vector<std::string> libraries;
  std::size_t blocks = 0;
  std::vector<std::uint32_t> record_keys;  // sorted
};

// Generates the sources of every library and writes each unit as soon as
// the generator has made it, so the builder holds one unit's text at a time
// whatever the image holds; lists the compiles and links they need.
Result<Generated> generate_sources(CodeSet& code, const NativeOptions& options, unsigned jobs, const fs::path& src,
                                   const fs::path& obj, const fs::path& logs, const fs::path& fresh) {
  const std::size_t unit_limit = unit_size(code.instructions.size(), jobs);
  // No routine becomes a unit larger than the limit.
  split_routines(code, unit_limit);
  for (const auto& [name, text] : support_headers())
    if (auto r = write_new(src / name, text); !r) return std::unexpected(r.error());
  std::size_t total = code.instructions.size();
  if (options.kind == LibraryKind::Ordinary)
    for (const Routine& routine : code.routines) total += routine.body.size();
  Progress progress("Generating", "instructions", total);
  Generated out;
  std::vector<fs::path> objects;
  std::size_t done = 0;
  // The sink's failure, carried out of the generator by an exception.
  struct Stop {};
  std::optional<Error> failure;
  auto sink = [&](EmittedSource&& source) {
    if (platform::interrupt_signal() != 0) {
      failure = Error{std::string(kInterrupted)};
      throw Stop{};
    }
    if (!plain_library_name(source.library_name)) {
      failure = Error{fmt::format("Invalid native library name from the generator: {}", source.library_name)};
      throw Stop{};
    }
    const SourceUnit& unit = source.unit;
    const fs::path file = src / unit.file_name;
    if (auto r = write_new(file, unit.text); !r) {
      failure = r.error();
      throw Stop{};
    }
    const fs::path object = obj / fs::path(unit.file_name).replace_extension(".o");
    objects.push_back(object);
    // A unit above the largest unit holds one routine of its own, whose
    // compile time grows steeply with its size at -O2.
    const bool large = unit.instructions > EmitOptions{}.unit_instructions;
    out.compiles.push_back({file, compile_arguments(file, object, src, options.kind, large),
                            logs / fs::path(unit.file_name).replace_extension(".log")});
    done = std::min(total, done + unit.instructions);
    progress.update(done);
    if (!source.exports) return;
    const fs::path output = fresh / source.library_name;
    out.links.push_back({output, link_arguments(objects, output),
                         logs / fs::path(source.library_name).replace_extension(".link.log")});
    out.libraries.push_back(source.library_name);
    out.blocks += source.blocks;
    objects.clear();
  };
  try {
    EmitSummary summary = emit_libraries(
        code, EmitOptions{.kind = options.kind, .unit_instructions = unit_limit, .fault = options.fault}, sink);
    out.record_keys = std::move(summary.block_keys);
  } catch (const Stop&) {
    progress.abandon();
    return std::unexpected(*failure);
  }
  progress.finish();
  return out;
}

// The static walk, answering an interrupt within a fraction of a second and
// showing its time while it runs (lines: it knows no total in advance).
void walk_cartridge(std::span<const std::uint8_t> image, CodeSet& code) {
  print("Walking the cartridge's code\n");
  const std::uint64_t start = platform::monotonic_nanos();
  std::uint64_t shown = start;
  find_static(image, code, [&] {
    const std::uint64_t now = platform::monotonic_nanos();
    if (now - shown >= 3'000'000'000) {
      shown = now;
      print(fmt::format("Walking: {} instructions, {} elapsed\n", code.instructions.size(), clock_text(now - start)));
    }
    return platform::interrupt_signal() != 0;
  });
}

// What a profile is built from before any finding: the cartridge, checked as
// the launcher checks it, and the code of the audit profiles.
struct ProfileSources {
  RomFile rom;
  CodeSet profiled;
};

Result<ProfileSources> read_sources(const NativeOptions& options) {
  auto cartridge = platform::absolute_path(options.cartridge);
  if (!cartridge) return fail("Cannot open ROM {}: {}", text_of(options.cartridge), cartridge.error().message);
  auto rom = read_rom_file(*cartridge);
  if (!rom) return std::unexpected(rom.error());
  if (auto ok = verify_rom_file(*rom); !ok) return std::unexpected(ok.error());
  ProfileSources sources{std::move(*rom), {}};
  if (!options.profiles.empty())
    if (auto r = add_profiles(options.profiles, sources.rom.bytes, sources.profiled); !r)
      return std::unexpected(r.error());
  return sources;
}

Result<void> build_profile(const NativeOptions& options) {
  const std::uint64_t start = platform::monotonic_nanos();

  // The cartridge, checked as the launcher checks it, and the audit profiles
  // first: a path without one fails before the long traced run.
  auto sources = read_sources(options);
  if (!sources) return std::unexpected(sources.error());
  const RomFile* rom = &sources->rom;
  CodeSet& profiled = sources->profiled;
  auto stamp = stamp_text(options, rom->sha256, profiled);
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
  // Work folders of builds that were killed.
  (void)platform::remove_abandoned_folders(*out, kWorkPrefix);
  WorkFolder work;
  auto held = platform::make_held_folder(*out, kWorkPrefix);
  if (!held) return std::unexpected(held.error());
  work.path = held->path;
  work.held = std::move(*held);
  const fs::path src = work.path / "src", obj = work.path / "obj", logs = work.path / "logs",
                 fresh = work.path / "usa";
  for (const fs::path& dir : {src, obj, logs, fresh})
    if (auto r = platform::create_directory_new(dir); !r) return std::unexpected(r.error());

  // Finding the code.
  CodeSet code;
  walk_cartridge(rom->bytes, code);
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);
  if (options.symbols) {
    auto symbols = add_elf_symbols(*options.symbols, rom->bytes, code);
    if (!symbols) return std::unexpected(symbols.error());
  }
  std::optional<TraceRun> run;
  if (options.trace_frames > 0) {
    Progress progress("Tracing", "frames", options.trace_frames);
    TraceOptions trace{.frames = options.trace_frames, .input = options.trace_input,
                       .progress = [&](std::uint64_t done, std::uint64_t) {
                         if (platform::interrupt_signal() != 0) {
                           progress.abandon();
                           end_interrupted(work.path);
                         }
                         progress.update(done);
                       }};
    auto traced = trace_run(rom->bytes, trace, code);
    if (!traced) {
      progress.abandon();
      return std::unexpected(traced.error());
    }
    progress.finish();
    run = std::move(*traced);
  }
  for (const auto& [key, ways] : profiled.instructions) code.instructions[key] |= ways;
  for (const std::string& note : profiled.notes) print(note + "\n");
  for (const std::string& note : code.notes) print(note + "\n");
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);

  // The sources.
  const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(platform::processor_count(), 1u);
  auto generated = generate_sources(code, options, jobs, src, obj, logs, fresh);
  if (!generated) return std::unexpected(generated.error());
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
        case JobFailure::Kind::DiskFull: return std::unexpected(disk_full(*out, ran.error().message));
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

}  // namespace

Result<void> build_native_profile(const NativeOptions& options) {
  auto built = build_profile(options);
  // A write of the command's own on a full disk (the compilers' are said so
  // where they fail); the work folder is gone by now.
  if (!built && built.error().kind == ErrorKind::DiskFull && !built.error().message.starts_with("The disk is full")) {
    auto out = platform::absolute_path(options.out);
    return std::unexpected(disk_full(out ? *out : options.out, built.error().message));
  }
  return built;
}

Result<std::string> profile_stamp(const NativeOptions& options) {
  auto sources = read_sources(options);
  if (!sources) return std::unexpected(sources.error());
  return stamp_text(options, sources->rom.sha256, sources->profiled);
}

std::string native_usage_text() {
  return "Usage: corvanta-native CARTRIDGE OUT_FOLDER [options]\n\n"
         "Builds the native profile of the cartridge in OUT_FOLDER/native/usa/ with the C++ compiler\n"
         "named by CXX (else c++).\n\n"
         "Options:\n"
         "--kind one-instruction|ordinary (default: one-instruction)\n"
         "--trace-frames N (frames of the traced run; default: 3600; 0: none)\n"
         "--trace-input SCRIPT (scripted input of the traced run)\n"
         "--profile PATH (an audit CSV, or a folder searched for them; repeatable)\n"
         "--jobs N (compilers at a time; default: one per processor)\n"
         "--symbols ELF (the linked program, when at hand)\n"
         "--print-stamp (prints the stamp of the profile these options build; builds nothing)";
}

Result<NativeOptions> parse_native_options(const std::vector<std::string>& args) {
  NativeOptions o;
  if (args.size() == 1 && args[0] == "--help") {
    o.help = true;
    return o;
  }
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> Result<std::string> {
      if (i + 1 >= args.size()) return fail("{} requires a value", arg);
      return args[++i];
    };
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--print-stamp") {
      o.print_stamp = true;
      continue;
    }
    auto v = value();
    if (!v) return std::unexpected(v.error());
    if (arg == "--kind") {
      if (*v == "one-instruction") {
        o.kind = LibraryKind::OneInstruction;
      } else if (*v == "ordinary") {
        o.kind = LibraryKind::Ordinary;
      } else {
        return fail("Invalid library kind: {} (one-instruction or ordinary)", *v);
      }
    } else if (arg == "--trace-frames") {
      auto n = parse_unsigned<std::uint64_t>(*v);
      if (!n) return fail("Invalid frame count: {}", *v);
      o.trace_frames = *n;
    } else if (arg == "--trace-input") {
      o.trace_input = *v;
    } else if (arg == "--profile") {
      o.profiles.emplace_back(*v);
    } else if (arg == "--jobs") {
      auto n = parse_unsigned<std::uint32_t>(*v);
      if (!n || *n == 0 || *n > 1024) return fail("Invalid job count: {} (1..1024)", *v);
      o.jobs = *n;
    } else if (arg == "--symbols") {
      o.symbols = fs::path(*v);
    } else if (arg == "--plant-fault") {
      // For the tests only, not in --help: KIND@KEY (KEY in hex) plants a
      // known fault, e.g. guard_ignored@0 makes every RAM guard pass.
      const std::size_t at = v->find('@');
      char* end = nullptr;
      const std::string key = at == std::string::npos ? std::string() : v->substr(at + 1);
      const auto number = std::strtoul(key.c_str(), &end, 16);
      if (at == std::string::npos || key.empty() || *end != '\0' || !known_fault_kind(v->substr(0, at)))
        return fail("Invalid fault: {} (KIND@KEY)", *v);
      o.fault = PlantedFault{static_cast<std::uint32_t>(number), v->substr(0, at)};
    } else {
      return fail("Unknown option: {}\nUse --help for the options.", arg);
    }
  }
  if (positional.size() != 2) return fail("{}", native_usage_text());
  o.cartridge = positional[0];
  o.out = positional[1];
  return o;
}

std::vector<std::string> compile_arguments(const fs::path& source, const fs::path& object,
                                           const fs::path& include_dir, LibraryKind kind, bool large) {
  // No debug information, no warnings. The level by kind, measured on the
  // demo's blocks (compiler CPU seconds per 10,000 guest instructions, run
  // time against mode interp on a CPU-bound guest): routines keep registers
  // and clock in locals, which only -O1 and up hold in host registers
  // (-Og 50 s, ratio 0.69; -O1 73 s, 0.47; -O2 120 s, 0.38), so -O2;
  // one-instruction blocks are a small part of a step (-Og 23 s, -O1 35 s,
  // -O2 41 s), so -O1 for its scalar context at a modest cost. A routine
  // of more than a unit's instructions takes -O1 too.
  const char* level = kind == LibraryKind::Ordinary && !large ? "-O2" : "-O1";
  return {"-std=c++20", level, "-g0",   "-w", "-fPIC", "-fvisibility=hidden", "-fno-exceptions",
          "-fno-rtti",  "-I",  include_dir.string(), "-c", source.string(), "-o", object.string()};
}

std::vector<std::string> link_arguments(const std::vector<fs::path>& objects, const fs::path& library) {
  // No symbol table beyond the dynamic one, and the export table's relative
  // relocations packed (GNU ld older than 2.38 warns and ignores the
  // option): unpacked, the two take a quarter of a large library.
  std::vector<std::string> args = {"-shared", "-s", "-Wl,-z,pack-relative-relocs", "-o", library.string()};
  for (const auto& object : objects) args.push_back(object.string());
  return args;
}

Result<CompilerCommand> find_cxx() {
  const auto variable = platform::env_var("CXX");
  auto words = split_command_words(variable.value_or(""));
  if (!words) return fail("No C++ compiler: CXX=\"{}\" is no command: {}.", *variable, words.error());
  if (!words->empty()) {
    // The message names CXX's first word, and the whole of it when there is more.
    const std::string from = words->size() == 1 ? std::string("from CXX") : fmt::format("from CXX=\"{}\"", *variable);
    auto program = platform::find_program(words->front());
    if (!program) return fail("No C++ compiler: {} ({}) is not on PATH.", words->front(), from);
    auto info = platform::metadata(*program);
    if (!info) return fail("No C++ compiler at {} ({}): {}", text_of(*program), from, info.error().message);
    if (info->type != platform::EntryType::File)
      return fail("No C++ compiler at {} ({}): not a file", text_of(*program), from);
    return CompilerCommand{*program, std::vector<std::string>(words->begin() + 1, words->end())};
  }
  auto program = platform::find_program("c++");
  if (!program) return fail("No C++ compiler: c++ is not on PATH. Install one (g++ or clang++) or set CXX.");
  return CompilerCommand{*program, {}};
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
  if (auto r = build_native_profile(*options); !r) {
    (void)platform::write_stderr(r.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace corvanta::nativegen
