// The few helpers generated blocks share, each part in a header of its own:
// flags and shifts, the block's local state (clock and deadline, registers
// spilled around host calls), chaining of one-instruction blocks, direct
// calls between routines, memory accesses with their direct paths, the
// out-of-line accesses of one-instruction blocks, the guards of code in
// work RAM, and the rare state changes that go through the callback table
// (SPSR restore, the user bank of block transfers). Everything else a block
// does is written out as straight statements with its constants folded.
//
// Generated sources include this header beside native_abi.h and its parts;
// the program carries their text, so they include nothing but each other,
// that header and the standard library.
#pragma once

#include "block_runtime_flags.h"
#include "block_runtime_context.h"
#include "block_runtime_chain.h"
#include "block_runtime_calls.h"
#include "block_runtime_memory.h"
#include "block_runtime_step.h"
#include "block_runtime_guards.h"
#include "block_runtime_host_state.h"
