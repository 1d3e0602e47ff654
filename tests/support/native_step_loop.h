// A guest step loop over a BlockMap for tests and benchmarks of the native
// host: the routing of each step to the interpreter or to the key's native
// candidates, without the runner's hooks.
#pragma once

#include <cstdint>
#include <span>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"

namespace corvanta::testing {

// Runs the machine until the end of a frame, calling `before(key)` at every
// step it dispatches (as the runner's per-step hooks run) before the key's
// candidates; false when `before` returns false or a candidate moved r15
// while rejecting.
template <class Before>
bool run_native_frame_with(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                           std::span<std::uint64_t> selected, NativeStepCounters& counters, Before&& before) {
  NativeStats& stats = native_stats();
  m.bus.frame_ready = false;
  while (!m.bus.frame_ready) {
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
    if (!before(key)) return false;
    if (!run_native_step(m, stats, table, map.candidates(key), key, single, selected, counters)) return false;
  }
  return true;
}

// Runs the machine until the end of a frame; false when a candidate moved
// r15 while rejecting.
inline bool run_native_frame(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                             std::span<std::uint64_t> selected, NativeStepCounters& counters) {
  return run_native_frame_with(m, map, table, single, selected, counters, [](std::uint32_t) { return true; });
}

}  // namespace corvanta::testing
