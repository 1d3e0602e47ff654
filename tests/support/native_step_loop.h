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

// Steps a frame may take before the loops give up (as the runner's step
// guard does): a step that makes no progress repeats until then.
inline constexpr std::uint64_t kMaxFrameSteps = 20'000'000;

// Runs the machine until the end of a frame, calling `before(key)` at every
// step it dispatches (as the runner's per-step hooks run) before the key's
// candidates; false when `before` returns false, a candidate moved r15
// while rejecting, or the frame took more than kMaxFrameSteps steps.
template <class Before>
bool run_native_frame_with(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                           std::span<std::uint64_t> selected, NativeStepCounters& counters, Before&& before) {
  NativeStats& stats = native_stats();
  m.bus.frame_ready = false;
  std::uint64_t steps = 0;
  while (!m.bus.frame_ready) {
    if (++steps > kMaxFrameSteps) return false;
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
    if (!before(key)) return false;
    prepare_native_call(m, table);
    if (!run_native_step(m, stats, table, map.candidates(key), key, single, selected, counters)) return false;
  }
  return true;
}

// The loop as the runner's frame loop runs it: a key with an entry in
// `direct` (one candidate, no hook; or the first of several, which the
// chain sets there once it was accepted after `before(key)`) goes straight
// to its block, and on through the chain of blocks, unless `long_way()`
// holds (a pending capture, say); every other key calls `before(key)`, then
// takes the map's candidates, or the interpreter (inside the chain, for a
// key of several). A `before` that must see every visit of a key clears
// the key in `direct` first, as the runner does for a hook's keys.
template <class Before, class LongWay>
bool run_direct_frame_with(gba::Machine& m, const BlockMap& map, DirectBlocks& direct,
                           const NativeCallbackTable& table, bool single, std::span<std::uint64_t> selected,
                           NativeStepCounters& counters, Before&& before, LongWay&& long_way) {
  NativeStats& stats = native_stats();
  m.bus.frame_ready = false;
  prepare_native_call(m, table);
  std::uint64_t steps = 0;
  while (!m.bus.frame_ready) {
    if (++steps > kMaxFrameSteps) return false;
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
    if (const NativeBlockFn block = direct.find(key); block && !long_way()) [[likely]] {
      // A key of several candidates is chosen among inside the chain, after
      // `before(key)`; `before` is asked again in this loop only for a key it
      // refused, where the run fails anyway.
      const auto candidates_of = [&](std::uint32_t at) -> std::span<const NativeBlockFn> {
        const std::span<const NativeBlockFn> candidates = map.candidates(at);
        if (candidates.size() < 2 || !before(at)) return {};
        return candidates;
      };
      if (!run_native_chain(m, stats, table, direct, block, key, single, selected, counters, steps, kMaxFrameSteps,
                            candidates_of))
        return false;
      continue;
    }
    if (!before(key)) return false;
    prepare_native_call(m, table);
    if (!run_native_step(m, stats, table, map.candidates(key), key, single, selected, counters)) return false;
  }
  return true;
}

inline bool run_direct_frame(gba::Machine& m, const BlockMap& map, DirectBlocks& direct,
                             const NativeCallbackTable& table, bool single, std::span<std::uint64_t> selected,
                             NativeStepCounters& counters) {
  return run_direct_frame_with(
      m, map, direct, table, single, selected, counters, [](std::uint32_t) { return true; }, [] { return false; });
}

// Runs the machine until the end of a frame; false when a candidate moved
// r15 while rejecting.
inline bool run_native_frame(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                             std::span<std::uint64_t> selected, NativeStepCounters& counters) {
  return run_native_frame_with(m, map, table, single, selected, counters, [](std::uint32_t) { return true; });
}

}  // namespace corvanta::testing
