// Generates the C++ sources of native libraries from a `CodeSet`: straight
// code per guest instruction (decoded here, constants folded, the
// interpreter's cycle charge as a constant), split into units that compile
// in parallel, and each library's export table.
//
// One-instruction libraries hold a block per (key, opcode). Ordinary
// libraries hold a block per routine, entered at its entry and its further
// entries, with branches inside it native; it returns where the interpreter
// would stop stepping (the host's should_yield) and whenever control leaves
// the routine. Instructions of the code set outside every routine get
// one-instruction blocks in the ordinary library too. Code in RAM is
// guarded by the FNV-1a hash of its bytes. Undefined instructions get no
// block: the host interprets them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/code_set.h"

namespace corvanta::nativegen {

enum class LibraryKind { OneInstruction, Ordinary };

struct EmitOptions {
  LibraryKind kind = LibraryKind::OneInstruction;
  // Guest instructions per compile unit, at most (a larger routine gets a
  // unit of its own). About 1.5 ms of compiler time each at -O1; a unit of
  // 2,000 needs about 100 MB of compiler memory.
  std::size_t unit_instructions = 2000;
  // Asked every few thousand instructions while the libraries are laid out
  // (before the first unit): true ends emission with a failure. Between
  // units the sink may stop it.
  std::function<bool()> stop;
};

// One compile unit: block functions. It includes the headers of
// support_headers() by their file names and compiles on its own, as C++17
// or later, at any optimisation level (-O1 recommended).
struct SourceUnit {
  std::string file_name;  // e.g. "lib0_unit3.cpp"
  std::string text;
  std::size_t instructions = 0;
  // Holds code the traced run ran. One-instruction groups of such code and
  // of the rest never share a unit (see compile_arguments).
  bool traced = false;
};

// One library: its units, and the unit that defines its exports
// (rcg_blocks in key order with entries as distances from it,
// rcg_block_count, corvanta_native_api_version, corvanta_native_layout,
// corvanta_native_table_form and, for a one-instruction library,
// corvanta_native_rescue_v1).
struct LibrarySources {
  std::string library_name;  // e.g. "usa_0.dll"
  std::vector<SourceUnit> units;
  SourceUnit exports;
  std::size_t blocks = 0;
};

// Libraries of at most 1,000,000 blocks each; one library without blocks
// for an empty code set.
std::vector<LibrarySources> emit_libraries(const CodeSet& code, const EmitOptions& options);

// One finished source of the streaming form: a compile unit of library
// `library`, or (exports set) that library's export unit, which comes last
// for it, after all its units.
struct EmittedSource {
  std::size_t library = 0;   // 0, 1, ... in order
  std::string library_name;  // e.g. "usa_0.dll"
  bool exports = false;
  SourceUnit unit;
  std::size_t blocks = 0;  // with exports: the library's block records
};

// Receives each source as soon as it is complete; it may keep, write or drop
// it. A failure from the sink ends emission: emit_libraries returns it.
using SourceSink = std::function<Result<void>(EmittedSource&&)>;

struct EmitSummary {
  std::vector<std::string> library_names;
  std::vector<std::size_t> library_blocks;
  std::size_t units = 0;  // compile units, exports not counted
  // Every key with a block record in any library, ascending, once each:
  // the steps at these keys are the ones native code can run.
  std::vector<std::uint32_t> block_keys;
};

// The streaming form of emit_libraries: the same sources in the same order
// (each library's units, then its exports), handed to `sink` one by one so
// that no more than one unit's text is held at a time.
Result<EmitSummary> emit_libraries(const CodeSet& code, const EmitOptions& options, const SourceSink& sink);

// The headers the generated sources include (the native interface, the
// block runtime and its parts), as (file name, text), native_abi.h first,
// to be written beside the sources.
// The program carries their text; the source tree is never read.
std::vector<std::pair<std::string, std::string>> support_headers();

// For the tests' faulty stand-ins only (no option of the command reaches
// it): the sources of emit_libraries with a known fault planted, e.g.
// {0, "guard_ignored"} makes every RAM guard pass, or {KEY, "reg"} makes
// the instruction at KEY also flip r3 (the kinds: ewram, reg, extra,
// nocycles, io, palette, oam, vram, guard, guard_ignored, camera_unaligned,
// sound_widths).
struct PlantedFault {
  std::uint32_t key = 0;
  std::string kind;
};
bool known_fault_kind(std::string_view kind);
// Fails on an unknown kind.
Result<std::vector<LibrarySources>> emit_libraries_with_fault(const CodeSet& code, const EmitOptions& options,
                                                              const PlantedFault& fault);

}  // namespace corvanta::nativegen
