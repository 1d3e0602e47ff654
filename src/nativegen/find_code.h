// The ways of finding a cartridge's code, each adding to a `CodeSet`: the
// static walk of the image, the traced run, audit profiles and, when a
// linked program is at hand, its ELF symbols.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/code_set.h"

namespace corvanta::nativegen {

// Progress of a long step: `done` of `total` (frames of the traced run).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Asked now and then by a long step: true ends it at once (an interrupt),
// leaving what it found so far.
using StopFn = std::function<bool()>;

// Walks the cartridge image from its entry point (the start of the
// cartridge): every instruction reached (through branches, calls, known
// register jumps, jump tables and function-pointer tables; code the image
// copies to RAM at the RAM keys it is called at, with the image's bytes),
// and the routines of the calls and jump targets (find_static.cpp and the
// walk_*.h headers tell the rules). `stop`, when given, is asked every
// thousand or so units of work (instructions decoded, table entries read);
// the walk also ends early, leaving what it found, once `code` holds more
// than `max_instructions` instructions.
void find_static(std::span<const std::uint8_t> image, CodeSet& code, const StopFn& stop = {},
                 std::size_t max_instructions = SIZE_MAX);

struct TraceOptions {
  std::uint64_t frames = 3600;
  std::filesystem::path input;  // a scripted-input file; empty: the default presses of Start and A
  ProgressFn progress;          // may be empty
  StopFn stop;                  // asked while the run's keys are sorted out; may be empty
};

// What an interpreted run executed.
struct TraceRun {
  // Every instruction the CPU executed. The interpreter's own steps (a halt
  // wait, an interrupt's entry, the high-level interrupt return at 0x138)
  // execute none and are not counted, as the game process runs them
  // interpreted in every mode; a halted CPU's wake-up step that executes
  // the instruction at pc is.
  std::uint64_t steps = 0;
  // Steps per executed (key, opcode), the code bytes as they were then.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint64_t> executed;
};

// Runs the cartridge interpreted for `options.frames` frames and adds every
// executed (key, opcode) in memory that gets blocks (the cartridge, EWRAM,
// IWRAM) to `code`: a mirror's key at the address it mirrors; none on the
// open bus past the image's end, and none of a slide through fill (64 or
// more instructions in a row with one opcode, 1,024 or more repeating a
// pattern of two to eight), and appends those not yet
// in `code.trace_order` to it in the order of their first step. `executed`
// holds the steps at the keys added, under the keys they ran at.
Result<TraceRun> trace_run(std::span<const std::uint8_t> image, const TraceOptions& options, CodeSet& code);

// Adds every interpreted key of audit CSVs (files, or folders searched for
// them) with its code bytes. A row for a cartridge key whose bytes differ
// from `image` is skipped with a note (`CodeSet::notes`).
Result<void> add_profiles(std::span<const std::filesystem::path> paths, std::span<const std::uint8_t> image,
                          CodeSet& code);

// Labels of a linked guest program: name -> guest key (Thumb bit set for
// Thumb code).
using SymbolKeys = std::map<std::string, std::uint32_t>;

// Adds the code of a linked guest program (32-bit little-endian ELF) as its
// symbols mark it, and its routines; returns its labels. A section placed in
// the cartridge whose bytes differ from `image` is skipped with a note
// (`CodeSet::notes`); an empty image checks nothing (a program whose
// cartridge is not at hand).
Result<SymbolKeys> add_elf_symbols(const std::filesystem::path& elf, std::span<const std::uint8_t> image, CodeSet& code);
inline Result<SymbolKeys> add_elf_symbols(const std::filesystem::path& elf, CodeSet& code) {
  return add_elf_symbols(elf, {}, code);
}

}  // namespace corvanta::nativegen
