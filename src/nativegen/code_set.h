// The guest code a native profile covers, as the ways of finding it (the
// static walk, ELF symbols, the traced run, audit profiles) collect it and
// the library builder consumes it.
//
// An instruction is kept with the code bytes found at its key: a key in
// EWRAM or IWRAM may hold several versions (the game copied other code
// there), each of which becomes its own guarded block. A cartridge key has
// the image's bytes only.
#pragma once

#include <cstdint>
#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::nativegen {

// The ways of finding code, as bits of `FoundWays`.
enum class Way : std::uint8_t { Static = 1, Symbols = 2, Trace = 4, Profile = 8 };
using FoundWays = std::uint8_t;

constexpr FoundWays way_bit(Way way) { return static_cast<FoundWays>(way); }

// A guest key: the instruction's address, bit 0 set for Thumb code.
constexpr bool key_is_thumb(std::uint32_t key) { return (key & 1u) != 0; }
constexpr std::uint32_t key_address(std::uint32_t key) { return key & ~1u; }
// Keys in EWRAM or IWRAM (0x02000000-0x03FFFFFF): code that can change.
constexpr bool key_in_ram(std::uint32_t key) { return (key >> 25) == 1u; }

// One routine for a multi-instruction block: its entry and every
// instruction the walk reached from it without leaving it (a call ends at
// the call; its return point is a further entry of the same routine).
struct Routine {
  std::uint32_t entry = 0;
  std::vector<std::uint32_t> entries;  // further keys where the block may be entered (return points)
  // The routine's instructions as (key, opcode), ascending by key. A routine
  // in RAM holds the one version of its code it was found with.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> body;
};

struct CodeSet {
  // (key, opcode) -> the ways that found it. The opcode is the ARM word, or
  // the Thumb halfword in the low 16 bits.
  std::map<std::pair<std::uint32_t, std::uint32_t>, FoundWays> instructions;
  // The traced run's instructions as (key, opcode) in the order of their
  // first step, each once: the library lays its hot code out in this order
  // (see emit.cpp's layout_pieces).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> trace_order;
  // Routines for ordinary libraries.
  std::vector<Routine> routines;
  // One line per profile row or program section the ways of finding passed
  // over (naming the file and the address), for the builder to show.
  std::vector<std::string> notes;
  // The cartridge image the code was found in, when the builder has it:
  // loads of constant cartridge addresses become constants (see
  // gen::fold_literal). Not owned.
  std::span<const std::uint8_t> image;

  void add(std::uint32_t key, std::uint32_t opcode, Way way) { instructions[{key, opcode}] |= way_bit(way); }
};

// Whether the bytes of the instruction at `key` overlap the cartridge
// clock's port (offsets 0xC4-0xC9 in each of the three cartridge windows).
bool key_on_clock_port(std::uint32_t key);

// When `image` carries the clock's ID text, drops every instruction whose
// bytes overlap the clock's port from `code` (from its routines too, as
// the emitter leaves out a routine's undefined instructions), with a note
// when there were any: the CPU fetches those bytes through the port, not
// from the image, so only the interpreter runs them.
void drop_clock_port_code(std::span<const std::uint8_t> image, CodeSet& code);

// Splits every routine of more than `limit` instructions into routines of
// at most `limit`, in address order: each part is entered at its first key,
// at the routine's entries in it and where another part goes to it.
void split_routines(CodeSet& code, std::size_t limit);

}  // namespace corvanta::nativegen
