// Routine building: cutting the static walk's graph into routines.
//
// Routines: the entry point and every call, known jump and pointer target.
// A routine's body is what the walk reached from it without entering calls
// or other routines and without taking what an earlier routine took (so
// bodies do not overlap and their sum is the code found), at most
// `kRoutineLimit` instructions: what lies beyond starts routines of its own.
// Further entries: the instruction after each call and each BIOS call (SWI:
// it may halt the CPU, and the block hands back to the host there), table
// targets, and every key another routine's body flows to.
#pragma once

#include <cstddef>
#include <functional>

#include "src/nativegen/code_set.h"
#include "src/nativegen/walk_graph.h"

namespace corvanta::nativegen::walk {

constexpr std::size_t kRoutineLimit = 2000;  // instructions of a routine's body

// Adds the routines of `graph` to `code.routines`, each entry's in address
// order, then the parts beyond the limit. `cancelled` is asked now and then;
// true ends it at once, leaving the routines made so far.
void build_routines(const WalkGraph& graph, CodeSet& code, const std::function<bool()>& cancelled);

}  // namespace corvanta::nativegen::walk
