// Generates the C++ sources of native libraries from a `CodeSet`: one
// function per block, straight code per guest instruction, split into units
// that compile in parallel, and each library's export table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/nativegen/code_set.h"

namespace corvanta::nativegen {

enum class LibraryKind { OneInstruction, Ordinary };

// A planted fault, for the tests' faulty stand-ins only: the instruction at
// `key` also does what `kind` names (ewram, reg, extra, nocycles, io,
// palette, oam, vram, guard, camera_unaligned, sound_widths).
struct PlantedFault {
  std::uint32_t key = 0;
  std::string kind;
};

// Whether `kind` names a fault emit_libraries can plant (it throws
// std::invalid_argument on any other).
bool known_fault_kind(std::string_view kind);

struct EmitOptions {
  LibraryKind kind = LibraryKind::OneInstruction;
  std::size_t unit_instructions = 2000;  // guest instructions per compile unit, at most
  std::optional<PlantedFault> fault;
};

// One compile unit: block functions.
struct SourceUnit {
  std::string file_name;  // e.g. "lib0_unit3.cpp"
  std::string text;
  std::size_t instructions = 0;
};

// One library: its units, and the unit that defines its exports
// (rcg_blocks, rcg_block_count, corvanta_native_api_version and, for a
// one-instruction library, corvanta_native_rescue_v1).
struct LibrarySources {
  std::string library_name;  // e.g. "usa_0.dll"
  std::vector<SourceUnit> units;
  SourceUnit exports;
  std::size_t blocks = 0;
};

// Libraries of at most 1,000,000 blocks each.
std::vector<LibrarySources> emit_libraries(const CodeSet& code, const EmitOptions& options);

// The headers the generated sources include (the native interface and the
// block runtime), as (file name, text), to be written beside the sources.
// The program carries their text; the source tree is never read.
std::vector<std::pair<std::string, std::string>> support_headers();

}  // namespace corvanta::nativegen
