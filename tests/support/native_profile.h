// Native profiles built by corvanta-native's own code (in the test process)
// from a cartridge image, and headless game-process runs on them: their
// per-frame hashes and the steps an audit counted as interpreted.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/common/uint_parse.h"
#include "src/native/native_abi.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/native_command.h"
#include "src/nativegen/progress.h"
#include "src/platform/dynamic_library.h"
#include "src/platform/files.h"
#include "tests/support/game_run.h"

namespace corvanta::testing {

inline std::string slurp(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return {};
  return {bytes->begin(), bytes->end()};
}

struct BuiltProfile {
  std::vector<std::string> libraries;
  std::string printed;  // the builder's standard output and error
  std::string error;    // empty on success
};

// Builds a profile in `out` with corvanta-native's code and returns its
// libraries (sorted) and what the builder printed.
inline BuiltProfile build_profile(const std::string& cartridge, const std::filesystem::path& out,
                                  nativegen::LibraryKind kind, std::uint64_t trace_frames,
                                  const std::filesystem::path& input, std::vector<std::filesystem::path> profiles,
                                  std::optional<std::filesystem::path> symbols = std::nullopt) {
  nativegen::NativeOptions options;
  options.cartridge = cartridge;
  options.out = out;
  options.kind = kind;
  options.trace_frames = trace_frames;
  options.trace_input = input;
  options.profiles = std::move(profiles);
  options.symbols = std::move(symbols);
  options.jobs = 2;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto built = nativegen::build_native_profile(options);
  BuiltProfile profile;
  profile.printed = ::testing::internal::GetCapturedStdout();
  profile.printed += ::testing::internal::GetCapturedStderr();
  if (!built) profile.error = built.error().message;
  const auto entries = platform::list_directory(out / "native" / "usa");
  if (!entries) return profile;
  for (const auto& e : *entries)
    if (e.name.ends_with(".dll")) profile.libraries.push_back(e.path.string());
  std::sort(profile.libraries.begin(), profile.libraries.end());
  return profile;
}

// A library's block table: each key's entry address, from one load of the
// library (unloaded on return: the addresses are only compared).
inline std::map<std::uint32_t, std::uintptr_t> library_entries(const std::string& library) {
  std::map<std::uint32_t, std::uintptr_t> entries;
  auto loaded = platform::load_library(library);
  if (!loaded) {
    ADD_FAILURE() << loaded.error().message;
    return entries;
  }
  auto records = platform::find_symbol(*loaded, "rcg_blocks");
  auto count = platform::find_symbol(*loaded, "rcg_block_count");
  if (!records || !count) {
    ADD_FAILURE() << "no block table in " << library;
    return entries;
  }
  const auto* table = static_cast<const BlockRecord*>(*records);
  for (std::uint64_t i = 0; i < *static_cast<const std::uint64_t*>(*count); ++i)
    entries.emplace(table[i].key, reinterpret_cast<std::uintptr_t>(block_entry(table, table[i])));
  return entries;
}

// The keys of a library's block table.
inline std::set<std::uint32_t> library_keys(const std::string& library) {
  std::set<std::uint32_t> keys;
  for (const auto& [key, entry] : library_entries(library)) keys.insert(key);
  return keys;
}

// Compiles the first library of generated sources with the builder's flags
// and its compile jobs into `dir` (which receives the sources, the headers,
// the objects and the logs) and returns the library's path, or the failure.
inline Result<std::filesystem::path> compile_library(const std::vector<nativegen::LibrarySources>& libraries,
                                                     const std::filesystem::path& dir, nativegen::LibraryKind kind) {
  if (libraries.size() != 1) return fail_text("expected one library");
  const auto compiler = nativegen::find_cxx();
  if (!compiler) return std::unexpected(compiler.error());
  for (const auto& [name, text] : nativegen::support_headers())
    if (auto w = platform::write_file(dir / name, text); !w) return std::unexpected(w.error());
  std::vector<nativegen::SourceUnit> units = libraries[0].units;
  units.push_back(libraries[0].exports);
  std::vector<nativegen::CompileJob> compiles;
  std::vector<std::filesystem::path> objects;
  for (const auto& unit : units) {
    const auto source = dir / unit.file_name;
    if (auto w = platform::write_file(source, unit.text); !w) return std::unexpected(w.error());
    objects.push_back(dir / (unit.file_name + ".o"));
    compiles.push_back({source,
                        nativegen::unit_compile_arguments(unit, source, objects.back(), dir, kind, compiler->family),
                        dir / (unit.file_name + ".log")});
  }
  const auto library = dir / libraries[0].library_name;
  std::vector<nativegen::CompileJob> link{
      {library, nativegen::link_arguments(objects, library), dir / "link.log"}};
  nativegen::Progress progress("Compiling", "files", compiles.size() + 1, nativegen::ProgressStyle::Lines);
  for (const std::vector<nativegen::CompileJob>* jobs : {&compiles, &link}) {
    if (auto ran = nativegen::run_compile_jobs(*compiler, *jobs, 4, progress, 0); !ran)
      return fail_text(ran.error().message);
  }
  return library;
}

// The steps of an audit CSV (the run's interpreted steps).
inline std::uint64_t audit_steps(const std::filesystem::path& audit) {
  std::uint64_t sum = 0;
  const std::string text = slurp(audit);
  std::size_t line_start = text.find('\n') + 1;
  while (line_start < text.size()) {
    const std::size_t end = text.find('\n', line_start);
    const std::string_view row(text.data() + line_start, end - line_start);
    std::size_t a = row.find(','), b = row.find(',', a + 1), c = row.find(',', b + 1);
    sum += parse_unsigned<std::uint64_t>(row.substr(b + 1, c - b - 1)).value();
    line_start = end + 1;
  }
  return sum;
}

// The distinct picture hashes of a HASHES file ("frame,hash" lines).
inline std::set<std::string> distinct_hashes(const std::string& hashes) {
  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < hashes.size()) {
    const std::size_t end = std::min(hashes.find('\n', start), hashes.size());
    const std::string_view line(hashes.data() + start, end - start);
    const std::size_t comma = line.find(',');
    if (comma != std::string_view::npos) seen.emplace(line.substr(comma + 1));
    start = end + 1;
  }
  return seen;
}

// A headless run of `frames` frames in `mode` (with the libraries, and the
// extra options): its per-frame hashes, and its outcome.
struct HashedRun {
  RunOutcome outcome;
  std::string hashes;
};

inline HashedRun run_hashed(const std::string& cartridge, const std::filesystem::path& input, std::uint64_t frames,
                            const std::filesystem::path& hashes, const std::string& mode,
                            const std::vector<std::string>& libraries, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args{cartridge, input.string(), std::to_string(frames), hashes.string(), mode};
  args.insert(args.end(), libraries.begin(), libraries.end());
  args.insert(args.end(), extra.begin(), extra.end());
  HashedRun run;
  run.outcome = run_captured(args);
  run.hashes = slurp(hashes);
  return run;
}

// The first frame whose line differs between two HASHES files ("" when
// they agree).
inline std::string first_difference(const std::string& expected, const std::string& actual) {
  std::size_t a = 0, b = 0;
  while (a < expected.size() || b < actual.size()) {
    const std::size_t ea = std::min(expected.find('\n', a), expected.size());
    const std::size_t eb = std::min(actual.find('\n', b), actual.size());
    const std::string_view la(expected.data() + a, ea - a), lb(actual.data() + b, eb - b);
    if (la != lb) return fmt::format("expected \"{}\", got \"{}\"", la, lb);
    a = ea + 1;
    b = eb + 1;
  }
  return "";
}

}  // namespace corvanta::testing
