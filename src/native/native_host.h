// The host side of the native callback table: tables of the host's slots and
// the default one, the slots this side provides (dispatch, guard statistics,
// yield, status registers, BIOS calls, the mouse-aim read override), the
// thread-local current table, the native call protocol and the frame loop's
// call of one key's candidates.
//
// Every slot is noexcept: a failure prints its text on standard error and
// ends the process without unwinding into native code.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_abi.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"

namespace corvanta {

// ---- Tables ----

// A table of the host's own slots with the given bus reads and writes (the
// runner chooses them: sound-effect hooks, traces, probes); its read16 is the
// mouse-aim read override.
NativeCallbackTable host_callback_table(NativeReadFn read8, NativeReadFn read32, NativeWriteFn write8,
                                        NativeWriteFn write16, NativeWriteFn write32);
// The table dispatch uses when no table is current: the plain bus functions.
const NativeCallbackTable& default_callback_table();

// This thread's table for nested native calls, or null.
const NativeCallbackTable* current_callback_table();
// Makes `table` current (null for none) and returns the previous value. The
// table must outlive its time as the current one.
const NativeCallbackTable* set_current_callback_table(const NativeCallbackTable* table);

// Makes a table current for a scope and puts the previous one back on every
// path out of it.
struct ScopedCallbackTable {
  explicit ScopedCallbackTable(const NativeCallbackTable* table) : previous(set_current_callback_table(table)) {}
  ~ScopedCallbackTable() { set_current_callback_table(previous); }
  ScopedCallbackTable(const ScopedCallbackTable&) = delete;
  ScopedCallbackTable& operator=(const ScopedCallbackTable&) = delete;
  const NativeCallbackTable* previous;
};

// Resets the thread's host records of this module: no current table.
void reset_native_host_state();

// ---- Slots of this side ----

std::uint32_t native_dispatch_callback(gba::Machine* machine) noexcept;
bool native_verify_block_hash_callback(gba::Machine* machine, std::uint32_t address, std::uint32_t length,
                                       std::uint64_t expected) noexcept;
bool native_should_yield_callback(gba::Machine* machine) noexcept;
std::uint32_t native_read_psr_callback(gba::Machine* machine, std::uint32_t which) noexcept;
void native_write_psr_callback(gba::Machine* machine, std::uint32_t which, std::uint32_t field_mask,
                               std::uint32_t value) noexcept;
std::uint32_t native_swi_callback(gba::Machine* machine, std::uint32_t number, std::uint32_t return_address,
                                  std::uint32_t cycles) noexcept;
// The bus read16, replaced by the aim override (width 2) when it applies.
std::uint32_t native_read16_override_callback(gba::Machine* machine, std::uint32_t address) noexcept;

// Read instructions of the guest's aiming routines whose value the aim
// override replaces: the instruction's address, its halfword in the
// cartridge and the read width.
struct AimReadSite {
  std::uint32_t pc;
  std::uint16_t halfword;
  unsigned width;
};
inline constexpr std::array<AimReadSite, 7> kAimReadSites{{
    {0x0801453E, 0x6800, 4},
    {0x08018BB8, 0x68C5, 4},
    {0x08024A24, 0x68C0, 4},
    {0x08024C26, 0x68C0, 4},
    {0x08025516, 0x68C2, 4},
    {0x08025576, 0x5E80, 2},  // reads the upper half of the aim word
    {0x080270BC, 0x68C0, 4},
}};

// A bit per value of bits 1-6 of a site's pc: every read asks the override,
// and most are ruled out by one bit test.
inline constexpr std::uint64_t kAimReadSiteBits = [] {
  std::uint64_t bits = 0;
  for (const AimReadSite& site : kAimReadSites) bits |= std::uint64_t{1} << ((site.pc >> 1) & 63);
  return bits;
}();

// aim_read_override for a pc that passed the bit test.
std::optional<std::uint32_t> aim_read_override_at(const gba::MemMap& bus, std::uint32_t pc, std::uint32_t address,
                                                  unsigned width);

// The aim value that replaces a guest read of `width` (2 or 4) bytes at
// `address` by the instruction at `pc`, when the thread's aim override is
// active and the guest state still matches it.
inline std::optional<std::uint32_t> aim_read_override(const gba::MemMap& bus, std::uint32_t pc,
                                                      std::uint32_t address, unsigned width) {
  if (((kAimReadSiteBits >> ((pc >> 1) & 63)) & 1) == 0) [[likely]] return std::nullopt;
  return aim_read_override_at(bus, pc, address, width);
}

// ---- Native call protocol ----

// The guest key of the next instruction: its address, bit 0 set in Thumb state.
inline std::uint32_t guest_key(const gba::Machine& machine) {
  return machine.cpu.regs[15] | ((machine.cpu.cpsr >> 5) & 1u);
}

// Before every top-level block call: counts it in the thread's `stats`,
// clears `rejected`, and arms the guards unless `single` (mode "single"
// ignores rejections). Afterwards `stats.rejected` tells whether a guard
// failed during the call.
inline void begin_native_call(NativeStats& stats, bool single) {
  ++stats.native_calls;
  stats.rejected = false;
  stats.guards_armed = !single;
}
// Counts a guard check; a false answer counts a failure for the address and
// rejects the current call.
void record_block_hash_check(bool matched, std::uint32_t address);

// Where the candidates of a key left the step.
enum class CandidateOutcome : std::uint8_t {
  Accepted,   // a candidate ran the step; its position is counted in `selected`
  Rejected,   // every candidate rejected the call: the caller interprets the step
  PcChanged,  // a rejecting candidate moved r15 or the Thumb state
};

// Read slots a runner hooks to watch a few guest reads, and the test under
// which they watch nothing (asked of the machine between frames, when the
// hooks' state changes).
struct QuietReadHooks {
  NativeReadFn read8 = nullptr;
  NativeReadFn read32 = nullptr;
  bool (*quiet)(const gba::Machine& machine) = nullptr;
};
void set_quiet_read_hooks(const QuietReadHooks& hooks);

// Which accesses blocks may make directly with `table` on `machine`: none
// that a slot replaced by a hook must see.
std::uint32_t native_fast_paths(const NativeCallbackTable& table, const gba::Machine& machine);

// native_fast_paths, asked once per frame for each table and machine (the
// hooks' state changes between frames only).
[[gnu::always_inline]] inline std::uint32_t cached_fast_paths(const NativeCallbackTable& table,
                                                             const gba::Machine& machine) {
  struct Cache {
    const NativeCallbackTable* table = nullptr;
    const gba::Machine* machine = nullptr;
    std::uint64_t frames = ~std::uint64_t{0};
    std::uint32_t fast = 0;
  };
  static thread_local Cache cache;
  if (cache.table != &table || cache.machine != &machine || cache.frames != machine.bus.frames) [[unlikely]]
    cache = Cache{&table, &machine, machine.bus.frames, native_fast_paths(table, machine)};
  return cache.fast;
}

// Points the machine's NativeView at its memories, clock and write
// generations, with the direct paths `table` allows. Before the first
// top-level block call on a machine in a frame (a copied or moved machine
// still points into its original), and again after anything that may have
// replaced the machine's state or its table (a hook, a block check).
[[gnu::always_inline]] inline void prepare_native_call(gba::Machine& machine, const NativeCallbackTable& table) {
  NativeView& v = native_view(&machine);
  gba::MemMap& bus = machine.bus;
  v.ewram = bus.ewram.data();
  v.iwram = bus.iwram.data();
  v.rom = bus.rom.data();
  v.rom_size = static_cast<std::uint32_t>(std::min<std::size_t>(bus.rom.size(), 0x2000000));
  v.fast = cached_fast_paths(table, machine);
  v.clock = &bus.clock;
  v.next_event = &bus.next_event;
  v.audio_cursor = &bus.audio_cursor;
  v.page_generation = bus.ram_gen.page.data();
  v.write_stamp = &bus.ram_gen.stamp;
  v.rejected = &native_stats().rejected;
  v.direct_calls = 0;
  v.chained = 0;
  v.chain = kNoChain;
}

// The frame loop's call of the candidates of `key`, in order, with `table`
// (the machine prepared for it by prepare_native_call): the first one not
// rejected is accepted and its position counted in `selected`. Mode
// "single" also accepts a rejected call that moved on from
// `key`; one that left r15 and the Thumb state where they were ran nothing,
// so the next candidate is tried and, after the last, the step interpreted,
// as in mode "multi" (else the same step would repeat for ever). `stats` is
// this thread's native_stats().
[[gnu::always_inline]] inline CandidateOutcome call_native_candidates(NativeStats& stats, gba::Machine& machine,
                                                                      const NativeCallbackTable& table,
                                                                      std::span<const NativeBlockFn> candidates,
                                                                      std::uint32_t key, bool single,
                                                                      std::span<std::uint64_t> selected) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    begin_native_call(stats, single);
    candidates[i](&table, &machine);
    if (!stats.rejected) [[likely]] {
      if (i < selected.size()) ++selected[i];
      return CandidateOutcome::Accepted;
    }
    if (guest_key(machine) != key) {
      if (!single) return CandidateOutcome::PcChanged;
      if (i < selected.size()) ++selected[i];
      return CandidateOutcome::Accepted;
    }
  }
  return CandidateOutcome::Rejected;
}

// call_native_candidates as a result: whether one was accepted; when all
// rejected, the caller interprets the step. A rejecting candidate that moved
// r15 or the Thumb state fails with "Guard rejection changed guest PC".
Result<bool> run_native_candidates(gba::Machine& machine, const NativeCallbackTable& table,
                                   std::span<const NativeBlockFn> candidates, std::uint32_t key, bool single,
                                   std::span<std::uint64_t> selected);

inline constexpr std::string_view kGuardRejectionMovedPc = "Guard rejection changed guest PC";

// ---- The frame loop's step ----

// Interpreted steps the runner counts beside the statistics.
struct NativeStepCounters {
  std::uint64_t dispatch_miss_steps = 0;      // no candidate for the key
  std::uint64_t rejected_fallback_steps = 0;  // every candidate rejected
  // Native steps a block went on to by itself (NativeView::chained), of the
  // native calls; not an interpreted step.
  std::uint64_t chained_steps = 0;
  // Steps at keys of several candidates a chain chose among by their guards
  // without leaving it (run_native_chain).
  std::uint64_t chosen_steps = 0;
};

// The halted, interrupt-return and interrupt-entry cases of
// run_interpreter_owned_step, once the machine's one-test pre-check holds.
bool run_special_interpreter_step(gba::Machine& machine);

// Whether the next step is the interpreter's: a halted CPU, the BIOS's
// interrupt return, or an interrupt the CPU can take now. A request the
// CPSR's I bit masks is not one: blocks go on by themselves past it, since
// whatever makes it takeable (a CPSR write, an IE, IF or IME write, an
// event) is a host call, after which a block returns to the host.
[[gnu::always_inline]] inline bool interpreter_step_due(const gba::Machine& m) {
  return m.special_step_due() && (m.bus.halted || m.at_irq_return() || m.irq_due());
}

// Runs the next step when it is the interpreter's whatever the libraries
// hold (a halted CPU, the BIOS's interrupt return, a pending interrupt's
// entry) and returns true; a halt wake the guest cannot take is counted and
// recorded. False leaves the step to `run_native_step`.
[[gnu::always_inline]] inline bool run_interpreter_owned_step(gba::Machine& machine) {
  // Each of the three cases needs a halted CPU, r15 at the interrupt return
  // or a requested enabled interrupt with IME set: one test rules all out.
  return machine.special_step_due() && run_special_interpreter_step(machine);
}

// The step at `key` through `candidates` (the key's list in the map, maybe
// empty; the machine prepared by prepare_native_call), or interpreted,
// counting and recording the fallback, when it has none or all of them
// rejected it. False when a rejecting candidate moved
// r15 or the Thumb state.
[[gnu::always_inline]] inline bool run_native_step(gba::Machine& m, NativeStats& stats,
                                                   const NativeCallbackTable& table,
                                                   std::span<const NativeBlockFn> candidates, std::uint32_t key,
                                                   bool single, std::span<std::uint64_t> selected,
                                                   NativeStepCounters& counters) {
  if (candidates.empty()) [[unlikely]] {
    ++counters.dispatch_miss_steps;
    record_fallback(FallbackReason::Dispatch, m);
    m.advance();
    return true;
  }
  switch (call_native_candidates(stats, m, table, candidates, key, single, selected)) {
    case CandidateOutcome::Accepted: return true;
    case CandidateOutcome::PcChanged: return false;
    case CandidateOutcome::Rejected: break;
  }
  ++counters.rejected_fallback_steps;
  record_fallback(FallbackReason::Guard, m);
  m.interpret_one();
  return true;
}

// A chain of steps from `block`, the direct table's block of `key`: after
// each accepted call the next key's block comes straight from `direct`, so
// the frame loop is entered once per run of steps rather than once per
// step; and inside a call, one-instruction blocks go on to the next key's
// block themselves while their steps call no host slot (NativeView::chain,
// set only when no step the interpreter owns is due: an interrupt request
// the I bit masks does not stop them). The chain stops before a key
// without a block there (no candidate, or a hook's key the owner cleared;
// several candidates: see `candidates_of` below), at the end of the frame
// (frame_ready, set when the clock reached a line's deadline), before a step the interpreter owns
// (interpreter_step_due: an interrupt it can take now, a halt, the
// interrupt return), after a rejected call (a
// rewritten RAM block), which it finishes as run_native_step does, and when
// `steps` passes `max_steps`. A key without a block in the direct table
// whose `candidates_of(key)` is not empty (work RAM code compiled more than
// once there, no hook) keeps the chain going: its candidates are tried in
// order as the frame loop tries them, a candidate whose guard fails having
// run nothing, and the one accepted goes on by itself (counted in
// `counters.chosen_steps`). When that is the key's first candidate, `direct`
// holds it for the key from then on, so that blocks go on to it by
// themselves (in a loop of RAM code that one version runs, say); when it
// rejects there (the other version was copied in), the entry is cleared and
// the rest are tried in order, as the frame loop would after it. Every step
// counts as run_native_step counts it (native_calls, `selected`); the counts
// of accepted steps are added when the chain ends, which nothing inside it
// reads. The machine is prepared by prepare_native_call. False when a
// rejecting call moved r15 or the Thumb state.
template <class CandidatesOf>
[[gnu::always_inline]] inline bool run_native_chain(gba::Machine& m, NativeStats& stats,
                                                    const NativeCallbackTable& table, DirectBlocks& direct,
                                                    NativeBlockFn block, std::uint32_t key, bool single,
                                                    std::span<std::uint64_t> selected, NativeStepCounters& counters,
                                                    std::uint64_t& steps, std::uint64_t max_steps,
                                                    CandidatesOf&& candidates_of) {
  const gba::MemMap& bus = m.bus;
  NativeView& view = native_view(&m);
  std::uint64_t accepted = 0;
  bool moved = false;
  stats.rejected = false;
  stats.guards_armed = !single;
  // Callers run the interpreter's steps first, so this holds on every call
  // from the frame loop; a masked pending request lets the chain go on.
  const bool chains = !interpreter_step_due(m);
  view.chain = chains ? direct.ranges() : kNoChain;
  if (chains) view.fast |= (direct.whole() ? kFastChain : 0) | direct.whole_slots();
  // The key's candidates after `block` and the position of `block` among
  // them, while the chain chooses among several; `chosen` while `block` is
  // one of them rather than the direct table's.
  std::span<const NativeBlockFn> others;
  std::size_t position = 0;
  bool chosen = false;
  // The key's candidates after its first, when the direct table gave the
  // first (learnt below) and it rejected: the ones tried next.
  const auto after_first = [&](std::uint32_t at) -> std::span<const NativeBlockFn> {
    const std::span<const NativeBlockFn> candidates = candidates_of(at);
    if (candidates.empty()) return {};
    direct.set(at, nullptr);
    return candidates.subspan(1);
  };
  for (;;) {
    view.chained = 0;
    block(&table, &m);
    // Steps the blocks chained on their own, all accepted: a rejecting
    // block ends the call, so only the last step can be the rejected one,
    // and a chained block that rejects leaves r15 at its own key.
    const std::uint32_t chained = view.chained;
    accepted += chained;
    steps += chained;
    counters.chained_steps += chained;
    if (stats.rejected) [[unlikely]] {
      ++stats.native_calls;
      if (chained != 0) {
        // The rejecting block stands in `chained` for the call's first
        // block, counted under position 0: move it to its own position.
        if (position != 0) {
          --accepted;
          ++stats.native_calls;
          if (position < selected.size()) ++selected[position];
        }
        key = guest_key(m);
        position = 0;
        others = {};
        chosen = false;
      }
      if (!chosen && others.empty() && guest_key(m) == key) {
        // The direct table's block of a key of several candidates (its
        // first, learnt when it was accepted) ran nothing: the rest in order.
        others = after_first(key);
        if (!others.empty()) ++counters.chosen_steps;
        position = 0;
        chosen = true;
      }
      if (!others.empty() && guest_key(m) == key) {
        // Its guard failed before it ran anything: the next candidate.
        stats.rejected = false;
        block = others.front();
        others = others.subspan(1);
        ++position;
        continue;
      }
      if (guest_key(m) != key) {
        // Mode single accepts a rejected call that moved on.
        moved = !single;
        if (single && position < selected.size()) ++selected[position];
        break;
      }
      ++counters.rejected_fallback_steps;
      record_fallback(FallbackReason::Guard, m);
      m.interpret_one();
      break;
    }
    if (position == 0) {
      ++accepted;
      // The first candidate of a key of several, accepted: the direct table
      // holds it from now on, so that blocks go on to it by themselves (see
      // own_key) until it rejects, when the rest are tried in order again.
      if (chosen) direct.set(key, block);
    } else {
      ++stats.native_calls;
      if (position < selected.size()) ++selected[position];
    }
    if (bus.frame_ready || interpreter_step_due(m) || ++steps > max_steps) [[unlikely]]
      break;
    key = guest_key(m);
    block = direct.find(key);
    others = {};
    position = 0;
    chosen = false;
    if (!block) {
      const std::span<const NativeBlockFn> candidates = candidates_of(key);
      if (candidates.empty()) break;
      ++counters.chosen_steps;
      block = candidates.front();
      others = candidates.subspan(1);
      chosen = true;
    }
  }
  view.chain = kNoChain;
  view.fast &= ~(kFastChain | kFastChainSlots);
  stats.native_calls += accepted;
  if (!selected.empty()) selected[0] += accepted;
  return !moved;
}

// ---- Guest-key predicates the frame loop asks before the map lookup ----

bool is_drop_lifetime_pc(std::uint32_t key);
bool is_menu_hook_pc(std::uint32_t key);

}  // namespace corvanta
