// Re-execution of guest code on machine forks: one guest instruction at a
// time through the one-instruction native code of the RescueMap, never the
// interpreter, with a callback table of the fork's own (the plain bus and
// clock, no runner hooks or statistics).
#pragma once

#include <cstdint>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/runner/native_abi.h"
#include "src/runner/native_libraries.h"

namespace corvanta {

// Slot 0 of the fork table: marks that the candidate gave its instruction
// back (this thread's left-native flag) and returns the guest key.
std::uint32_t fork_dispatch_callback(gba::Machine* machine) noexcept;

// The fork callback table.
const NativeCallbackTable& fork_callback_table();

// One guest step of the fork: the machine's own step for a halt wait, the
// interrupt return at 0x138 and an interrupt entry, otherwise the first
// candidate of the key that runs the instruction.
[[nodiscard]] Result<void> fork_native(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map);

// Steps the fork (interrupts masked) until its key is `target`, with this
// thread's RescueMap; at most 199999 steps.
[[nodiscard]] Result<void> run_presentation_span(gba::Machine& fork, std::uint32_t target);

inline constexpr std::uint64_t kSpanStepBudget = 200000;

}  // namespace corvanta
