// The generation step of a build: the sources of every library written to
// the work folder unit by unit, and the compiles and links they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/code_set.h"
#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/emit.h"

namespace corvanta::nativegen {

// The one line of a build stopped by Ctrl+C (or SIGTERM, SIGHUP).
inline constexpr std::string_view kInterrupted = "Interrupted: the native profile was not changed.";

// Instructions per compile unit: small programs are split so that every
// job has two units, large ones into units of bounded compiler memory.
std::size_t unit_size(std::size_t instructions, unsigned jobs);

struct GenerateFolders {
  std::filesystem::path src;    // sources and the headers they include
  std::filesystem::path obj;    // objects
  std::filesystem::path logs;   // compiler logs
  std::filesystem::path fresh;  // the libraries
};

struct Generated {
  std::vector<CompileJob> compiles;
  std::vector<CompileJob> links;
  std::vector<std::string> libraries;
  std::size_t blocks = 0;
  std::vector<std::uint32_t> record_keys;  // sorted
};

// Generates the sources of every library and writes each unit as soon as
// the generator has made it, so the builder holds one unit's text at a time
// whatever the image holds; lists the compiles and links they need. Shows
// progress from the start; an interrupt ends it with kInterrupted.
Result<Generated> generate_sources(CodeSet& code, LibraryKind kind, CompilerFamily family, unsigned jobs,
                                   const GenerateFolders& folders);

}  // namespace corvanta::nativegen
