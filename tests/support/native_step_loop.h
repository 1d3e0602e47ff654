// A guest step loop over a BlockMap for tests and benchmarks of the native
// host: the routing of each step to the interpreter or to the key's native
// candidates, without the runner's hooks.
#pragma once

#include <cstdint>
#include <span>

#include "gba-core/src/exec.h"
#include "src/runner/native_host.h"
#include "src/runner/native_libraries.h"

namespace corvanta::testing {

struct NoStepHook {
  void operator()(gba::Machine&, std::uint32_t) const {}
};

// Runs the machine until the end of a frame, calling `hook` with each
// native step's key first; false when a candidate moved r15 while rejecting.
template <class Hook = NoStepHook>
inline bool run_native_frame(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                             std::span<std::uint64_t> selected, NativeStepCounters& counters, Hook hook = {}) {
  m.bus.frame_ready = false;
  while (!m.bus.frame_ready) {
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
    hook(m, key);
    if (!route_native_step(m, map, table, key, single, selected, counters)) return false;
  }
  return true;
}

}  // namespace corvanta::testing
