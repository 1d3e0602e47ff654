#include "src/wideview/scene_replay.h"

#include "gba-core/src/native_side.h"
#include "src/runner/native_host.h"

namespace corvanta {

namespace {

thread_local bool t_left_native = false;

}  // namespace

std::uint32_t fork_dispatch_callback(gba::Machine* machine) noexcept {
  t_left_native = true;
  return guest_key(*machine);
}

const NativeCallbackTable& fork_callback_table() {
  static constexpr NativeCallbackTable table{
      fork_dispatch_callback,           gba::native_read8_callback,      gba::native_read16_callback,
      gba::native_read32_callback,      gba::native_write8_callback,     gba::native_write16_callback,
      gba::native_write32_callback,     gba::native_add_cycles_callback, gba::native_block_hash_callback,
      native_should_yield_callback,     native_read_psr_callback,        native_write_psr_callback,
      native_swi_callback,
  };
  return table;
}

Result<void> fork_native(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map) {
  const gba::MemMap& bus = fork.bus;
  if (bus.halted) {
    if ((bus.reg_ie & bus.reg_if) != 0 && (!bus.ime || (fork.cpu.cpsr & gba::kIrqDisable) != 0))
      return fail_text("Fork would interpret an instruction on HALT wake");
    fork.step();
    return {};
  }
  if ((fork.cpu.regs[15] == 0x138 && fork.cpu.mode() == gba::kModeIrq) || fork.irq_due()) {
    fork.step();
    return {};
  }
  const std::uint32_t key = guest_key(fork);
  const auto candidates = map.candidates(key);
  if (candidates.empty()) return fail("Fork native miss {:08x}", key);
  for (const NativeBlockFn candidate : candidates) {
    t_left_native = false;
    const std::uint64_t clock = bus.clock;
    candidate(&table, &fork);
    if (!t_left_native) return {};
    if (bus.clock != clock || guest_key(fork) != key) return fail_text("Fork rejected candidate changed PC/clock");
  }
  return fail("Fork has no accepted native variant {:08x}", key);
}

Result<void> run_presentation_span(gba::Machine& fork, std::uint32_t target) {
  fork.cpu.cpsr |= gba::kIrqDisable;
  const RescueMap& map = thread_rescue_map();
  const NativeCallbackTable& table = fork_callback_table();
  for (std::uint64_t steps = 0; guest_key(fork) != target;) {
    if (fork.bus.halted) return fail_text("Presentation span halted");
    if (auto r = fork_native(fork, table, map); !r) return r;
    if (++steps >= kSpanStepBudget) return fail_text("Presentation span exceeded budget");
  }
  return {};
}

}  // namespace corvanta
