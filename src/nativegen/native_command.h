// The corvanta-native command: builds the native profile of a cartridge
// (native/usa/ with its libraries and manifest.json) in an output folder.
// It checks the cartridge as the launcher does, finds its code, generates
// and compiles the blocks with the system's C++ compiler, and replaces an
// older profile only once the new one is complete.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/emit.h"

namespace corvanta::nativegen {

struct NativeOptions {
  std::filesystem::path cartridge;
  std::filesystem::path out;
  LibraryKind kind = LibraryKind::OneInstruction;
  std::uint64_t trace_frames = 3600;
  std::filesystem::path trace_input;  // empty: the default presses
  std::vector<std::filesystem::path> profiles;
  unsigned jobs = 0;  // 0: one per processor
  std::optional<std::filesystem::path> symbols;
  std::optional<PlantedFault> fault;  // --plant-fault, for the tests only
  bool help = false;
  bool print_stamp = false;  // prints the profile's stamp for these options; builds nothing
};

std::string native_usage_text();
Result<NativeOptions> parse_native_options(const std::vector<std::string>& args);

// The compiler's arguments for one unit, and for linking a library.
std::vector<std::string> compile_arguments(const std::filesystem::path& source, const std::filesystem::path& object,
                                           const std::filesystem::path& include_dir, LibraryKind kind,
                                           bool large = false);
std::vector<std::string> link_arguments(const std::vector<std::filesystem::path>& objects,
                                        const std::filesystem::path& library);

// The C++ compiler: $CXX when set (a command with arguments, split as a
// shell splits words, nothing evaluated), else c++ on PATH.
Result<CompilerCommand> find_cxx();

// The stamp of a profile, written beside its manifest (profile-stamp.txt):
// what the profile was built from, without paths. Two builds with the same
// stamp build the same profile, so a profile whose stamp matches needs no
// rebuild (scripts/play.sh asks with --print-stamp).
Result<std::string> profile_stamp(const NativeOptions& options);

// Builds the profile the options ask for, printing progress and the summary
// on standard output.
Result<void> build_native_profile(const NativeOptions& options);

// Runs the command: progress and the summary on standard output, a failure
// on standard error. Returns the exit status (0, or 1 on any failure).
int run_native_command(const std::vector<std::string>& args);

}  // namespace corvanta::nativegen
