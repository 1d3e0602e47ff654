// Block functions from decoded instructions: the one-instruction blocks of
// a group, a routine's block, and the prologue every compile unit starts
// with.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/nativegen/emit_instruction.h"

namespace corvanta::nativegen::gen {

// The text every compile unit starts with (includes, the BLOCK, ARGS and
// ENTRY macros).
const char* unit_prologue();

// The name of block function number `number` of a library.
std::string block_name(std::size_t number);

// A library's one-instruction blocks by key, for those of its keys that have
// exactly one block in the profile: the block's number.
struct LibraryBlocks {
  std::vector<std::pair<std::uint32_t, std::size_t>> by_key;  // sorted by key

  std::optional<std::size_t> find(std::uint32_t key) const;
};

// One-instruction blocks of a group: one function `group` holding the
// instructions as the cases of a switch, each block (names[i]) an entry stub
// passing its case number. A block goes on to a block of `library` outside
// the group by a direct jump where it may (see chain_exit). A `hot` group
// (code the traced run ran) goes with its stubs to the section the linker
// places first (HOT in the unit's prologue).
std::string group_blocks(const std::string& group, const std::vector<std::string>& names, const std::vector<Ins>& body,
                         const std::optional<Fault>& fault, const LibraryBlocks& library = {}, bool hot = false);

// Routine blocks of the same library a routine may call directly: the
// block function of each key that has exactly one block in the profile.
using DirectCallees = std::map<std::uint32_t, std::string>;

// Routines small enough to run inline at a BL that calls them: by entry
// key, their instructions.
using Leaves = std::map<std::uint32_t, const std::vector<Ins>*>;

// Instructions at most of a leaf that runs inline.
inline constexpr std::size_t kLeafInstructions = 8;

// Whether a routine's instructions are a leaf that may run inline: straight
// from its entry to a `bx lr`, calling no host slot but reads and writes.
bool inlinable_leaf(const std::vector<Ins>& body);

// One block `name` running a routine's instructions (ascending by key),
// calling the blocks of `callees` directly at its BLs, or running the
// callee's instructions there when it is one of `leaves`; a `hot` one goes
// to the section placed first, as a hot group does.
std::string routine_block(const std::string& name, const std::vector<Ins>& body, const std::optional<Fault>& fault,
                          const DirectCallees& callees = {}, const Leaves& leaves = {}, bool hot = false);

}  // namespace corvanta::nativegen::gen
