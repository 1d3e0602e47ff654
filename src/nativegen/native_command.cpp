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

// The work folder inside the output folder: sources, objects, compiler logs
// and the new profile. Removed when the build ends, unless kept to show a
// compiler failure.
struct WorkFolder {
  fs::path path;
  bool keep = false;

  WorkFolder() = default;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder() {
    if (!path.empty() && !keep) (void)platform::remove_tree(path);
  }
};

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

// The keys of an export table's block records ("{0x0800012bu, 0, b3},").
void add_record_keys(std::string_view exports, std::vector<std::uint32_t>& keys) {
  for (std::size_t at = exports.find("\n{0x"); at != std::string_view::npos; at = exports.find("\n{0x", at + 1)) {
    if (auto key = parse_unsigned<std::uint32_t>(exports.substr(at + 4, 8), 16)) keys.push_back(*key);
  }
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


// Instructions per generated library: the sources of one are made, written
// and dropped before the next, so the builder's memory stays bounded
// whatever the image holds.
constexpr std::size_t kLibraryInstructions = 65536;

struct Generated {
  std::vector<CompileJob> compiles;
  std::vector<CompileJob> links;
  std::vector<std::string> libraries;
  std::size_t blocks = 0;
  std::vector<std::uint32_t> record_keys;  // sorted
};

// The instructions of a library outside its routines: for ordinary
// libraries those of no routine, for one-instruction libraries every
// instruction (routine bodies too), each once, in key order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> single_instructions(const CodeSet& code, LibraryKind kind) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bodies;
  for (const Routine& routine : code.routines) bodies.insert(bodies.end(), routine.body.begin(), routine.body.end());
  std::sort(bodies.begin(), bodies.end());
  bodies.erase(std::unique(bodies.begin(), bodies.end()), bodies.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> singles;
  if (kind == LibraryKind::Ordinary) {
    for (const auto& [ins, ways] : code.instructions)
      if (!std::binary_search(bodies.begin(), bodies.end(), ins)) singles.push_back(ins);
  } else {
    singles.reserve(code.instructions.size());
    for (const auto& [ins, ways] : code.instructions) singles.push_back(ins);
    const std::size_t found = singles.size();
    for (const auto& ins : bodies)
      if (!code.instructions.contains(ins)) singles.push_back(ins);
    std::inplace_merge(singles.begin(), singles.begin() + static_cast<std::ptrdiff_t>(found), singles.end());
  }
  return singles;
}

// Hands the code set to `make` in slices of about kLibraryInstructions
// instructions, each a code set of its own made just before: whole
// routines (ordinary libraries), then the single instructions.
template <class Make>
Result<void> each_slice(const CodeSet& code, LibraryKind kind,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& singles, Make&& make) {
  CodeSet slice;
  std::size_t size = 0;
  auto room = [&](std::size_t more) -> Result<void> {
    if (size > 0 && size + more > kLibraryInstructions) {
      if (auto r = make(slice, size); !r) return r;
      slice = CodeSet{};
      size = 0;
    }
    size += more;
    return {};
  };
  if (kind == LibraryKind::Ordinary) {
    for (const Routine& routine : code.routines) {
      if (auto r = room(routine.body.size()); !r) return r;
      slice.routines.push_back(routine);
    }
  }
  for (const auto& ins : singles) {
    if (auto r = room(1); !r) return r;
    slice.instructions.emplace_hint(slice.instructions.end(), ins, way_bit(Way::Static));
  }
  return make(slice, size);
}

// Generates and writes the sources of every library, one slice at a time,
// and lists the compiles and links they need.
Result<Generated> generate_sources(CodeSet& code, LibraryKind kind, unsigned jobs, const fs::path& src,
                                   const fs::path& obj, const fs::path& logs, const fs::path& fresh) {
  const std::size_t unit_limit = unit_size(code.instructions.size(), jobs);
  // No routine becomes a unit larger than the limit.
  split_routines(code, unit_limit);
  for (const auto& [name, text] : support_headers())
    if (auto r = write_new(src / name, text); !r) return std::unexpected(r.error());
  Generated out;
  const auto singles = single_instructions(code, kind);
  std::size_t total = singles.size();
  if (kind == LibraryKind::Ordinary)
    for (const Routine& routine : code.routines) total += routine.body.size();
  Progress progress("Generating", "instructions", total);
  std::size_t done = 0;
  auto made = each_slice(code, kind, singles, [&](const CodeSet& slice, std::size_t size) -> Result<void> {
    if (platform::interrupt_signal() != 0) return fail("{}", kInterrupted);
    auto libraries = emit_libraries(slice, EmitOptions{.kind = kind, .unit_instructions = unit_limit, .fault = {}});
    for (LibrarySources& library : libraries) {
      // Each slice's library gets a name of its own.
      library.library_name = fmt::format("usa_{}.dll", out.libraries.size());
      const std::string prefix = fmt::format("l{}_", out.libraries.size());
      if (!plain_library_name(library.library_name))
        return fail("Invalid native library name from the generator: {}", library.library_name);
      out.blocks += library.blocks;
      add_record_keys(library.exports.text, out.record_keys);
      std::vector<fs::path> objects;
      std::vector<SourceUnit*> units;
      for (SourceUnit& unit : library.units) units.push_back(&unit);
      units.push_back(&library.exports);
      for (SourceUnit* unit : units) {
        const std::string file_name = prefix + unit->file_name;
        const fs::path source = src / file_name;
        if (auto r = write_new(source, unit->text); !r) return std::unexpected(r.error());
        std::string().swap(unit->text);
        const fs::path object = obj / fs::path(file_name).replace_extension(".o");
        objects.push_back(object);
        out.compiles.push_back({source, compile_arguments(source, object, src),
                                logs / fs::path(file_name).replace_extension(".log")});
      }
      const fs::path output = fresh / library.library_name;
      out.links.push_back({output, link_arguments(objects, output),
                           logs / fs::path(library.library_name).replace_extension(".link.log")});
      out.libraries.push_back(library.library_name);
    }
    done += size;
    progress.update(done);
    return {};
  });
  if (!made) {
    progress.abandon();
    return std::unexpected(made.error());
  }
  progress.finish();
  std::sort(out.record_keys.begin(), out.record_keys.end());
  out.record_keys.erase(std::unique(out.record_keys.begin(), out.record_keys.end()), out.record_keys.end());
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
}  // namespace

Result<void> build_native_profile(const NativeOptions& options) {
  const std::uint64_t start = platform::monotonic_nanos();

  // The cartridge, checked as the launcher checks it.
  auto cartridge = platform::absolute_path(options.cartridge);
  if (!cartridge) return fail("Cannot open ROM {}: {}", text_of(options.cartridge), cartridge.error().message);
  auto rom = read_rom_file(*cartridge);
  if (!rom) return std::unexpected(rom.error());
  if (auto ok = verify_rom_file(*rom); !ok) return std::unexpected(ok.error());

  auto compiler = find_cxx();
  if (!compiler) return std::unexpected(compiler.error());

  auto out = platform::absolute_path(options.out);
  if (!out) return fail("Cannot write to {}: {}", text_of(options.out), out.error().message);
  const fs::path native_dir = *out / "native";
  if (auto info = platform::metadata(*out); info && info->type != platform::EntryType::Directory)
    return fail("Cannot write to {}: not a folder", text_of(*out));
  if (auto r = platform::create_directory_tree(native_dir); !r)
    return fail("Cannot write to {}: {}", text_of(*out), r.error().message);
  WorkFolder work;
  const fs::path work_path = *out / fmt::format("native-build-{}", platform::process_id());
  // The error names the work folder the command could not make.
  if (auto r = platform::create_directory_new(work_path); !r) return std::unexpected(r.error());
  work.path = work_path;
  const fs::path src = work.path / "src", obj = work.path / "obj", logs = work.path / "logs",
                 fresh = work.path / "usa";
  for (const fs::path& dir : {src, obj, logs, fresh})
    if (auto r = platform::create_directory_new(dir); !r)
      return fail("Cannot write to {}: {}", text_of(dir), r.error().message);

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
  if (!options.profiles.empty())
    if (auto r = add_profiles(options.profiles, rom->bytes, code); !r) return std::unexpected(r.error());
  for (const std::string& note : code.notes) print(note + "\n");
  if (platform::interrupt_signal() != 0) end_interrupted(work.path);

  // The sources.
  const unsigned jobs = options.jobs != 0 ? options.jobs : std::max(platform::processor_count(), 1u);
  auto generated = generate_sources(code, options.kind, jobs, src, obj, logs, fresh);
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
      if (ran.error().interrupted) return fail("{}", kInterrupted);
      if (ran.error().job_failed) {
        work.keep = true;
        return fail("{}\nThe work folder is kept: {}", ran.error().message, text_of(work.path));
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
  const fs::path manifest = fresh / "manifest.json";
  if (auto r = platform::write_new_file_synced(manifest, manifest_text(rom->sha256, summary.libraries)); !r)
    return fail("Cannot write {}: {}", text_of(manifest), r.error().message);
  if (auto r = platform::sync_directory(fresh); !r) return fail("Cannot write {}: {}", text_of(fresh), r.error().message);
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
         "--symbols ELF (the linked program, when at hand)";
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
                                           const fs::path& include_dir) {
  // Quick to compile, in bounded memory: the optimisations that cost little
  // compile time (-Og: about a third faster than -O1 on generated blocks,
  // for code a few per cent larger), no debug information, no warnings.
  return {"-std=c++20", "-Og", "-g0",   "-w", "-fPIC", "-fvisibility=hidden", "-fno-exceptions",
          "-fno-rtti",  "-I",  include_dir.string(), "-c", source.string(), "-o", object.string()};
}

std::vector<std::string> link_arguments(const std::vector<fs::path>& objects, const fs::path& library) {
  std::vector<std::string> args = {"-shared", "-o", library.string()};
  for (const auto& object : objects) args.push_back(object.string());
  return args;
}

Result<fs::path> find_cxx() {
  const auto variable = platform::env_var("CXX");
  if (variable && !variable->empty()) {
    auto program = platform::find_program(*variable);
    if (!program) return fail("No C++ compiler: {} (from CXX) is not on PATH.", *variable);
    auto info = platform::metadata(*program);
    if (!info) return fail("No C++ compiler at {} (from CXX): {}", text_of(*program), info.error().message);
    if (info->type != platform::EntryType::File)
      return fail("No C++ compiler at {} (from CXX): not a file", text_of(*program));
    return *program;
  }
  auto program = platform::find_program("c++");
  if (!program) return fail("No C++ compiler: c++ is not on PATH. Install one (g++ or clang++) or set CXX.");
  return *program;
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
  platform::catch_interrupts();
  if (auto r = build_native_profile(*options); !r) {
    (void)platform::write_stderr(r.error().message + "\n");
    return 1;
  }
  return 0;
}

}  // namespace corvanta::nativegen
