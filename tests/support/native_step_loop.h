// A guest step loop over a BlockMap for tests and benchmarks of the native
// host: the routing of each step to the interpreter or to the key's native
// candidates, without the runner's hooks.
#pragma once

#include <cstdint>
#include <span>

#include "gba-core/src/exec.h"
#include "src/runner/fallback_recorder.h"
#include "src/runner/native_host.h"
#include "src/runner/native_libraries.h"
#include "src/runner/native_stats.h"

namespace corvanta::testing {

struct NativeStepCounters {
  std::uint64_t dispatch_miss_steps = 0;
  std::uint64_t rejected_fallback_steps = 0;
};

// Runs the machine until the end of a frame; false when a candidate moved
// r15 while rejecting.
inline bool run_native_frame(gba::Machine& m, const BlockMap& map, const NativeCallbackTable& table, bool single,
                             std::span<std::uint64_t> selected, NativeStepCounters& counters) {
  m.bus.frame_ready = false;
  while (!m.bus.frame_ready) {
    const bool pending = (m.bus.reg_ie & m.bus.reg_if) != 0;
    const bool at_irq_return = m.cpu.regs[15] == gba::kIrqReturnAddress && m.cpu.mode() == gba::kModeIrq;
    if (m.bus.halted) {
      if (pending && !at_irq_return && (!m.bus.ime || (m.cpu.cpsr & gba::kIrqDisable))) {
        count_halt_wake();
        record_fallback(FallbackReason::HaltWake, m);
      }
      m.step();
      continue;
    }
    if (at_irq_return || (m.bus.ime && pending && !(m.cpu.cpsr & gba::kIrqDisable))) {
      m.step();
      continue;
    }
    const std::uint32_t key = m.cpu.regs[15] | ((m.cpu.cpsr >> 5) & 1u);
    const auto candidates = map.candidates(key);
    if (candidates.empty()) {
      ++counters.dispatch_miss_steps;
      record_fallback(FallbackReason::Dispatch, m);
      m.step();
      continue;
    }
    const auto accepted = run_native_candidates(m, table, candidates, key, single, selected);
    if (!accepted) return false;
    if (!*accepted) {
      ++counters.rejected_fallback_steps;
      record_fallback(FallbackReason::Guard, m);
      m.interpret_one();
    }
  }
  return true;
}

}  // namespace corvanta::testing
