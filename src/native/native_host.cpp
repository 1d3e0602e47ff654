/*
 * Supplies the host functions that native blocks call back into and decides which memory accesses
 * blocks may make without them. A top-level call refreshes the machine's view, tries the key's
 * candidates in order and reads the thread's statistics to learn whether a guard failed, a flag
 * the hash-check slot sets. The dispatch slot repeats this for one nested instruction, shielding
 * the outer call's flags and chain, and interprets when no candidate takes it. Halts, interrupt
 * entries and interrupt returns belong to the interpreter and are tested before any native step.
 */
#include "src/native/native_host.h"

#include <algorithm>
#include <array>
#include <utility>

#include "gba-core/src/exec.h"
#include "gba-core/src/hle.h"
#include "gba-core/src/mem.h"
#include "gba-core/src/native_side.h"
#include "src/game/control_context.h"
#include "src/game/drop_lifetime.h"
#include "src/game/guest_ram.h"
#include "src/game/mouse_aim.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"

namespace corvanta {

// The machine keeps room for the NativeView where native code looks for it,
// and its RAM sizes and pages are the ones the interface names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(gba::Machine, native_view) == kNativeViewOffset);
#pragma GCC diagnostic pop
static_assert(sizeof(gba::Machine::native_view) == sizeof(NativeView));
static_assert(gba::RamGenerations::kPageShift == kRamPageShift);
static_assert(gba::RamGenerations::kEwramPages == kEwramPages);
// One array holds both memories' generations: 0x40000 >> 8 = 1024 EWRAM pages, then 0x8000 >> 8 =
// 128 IWRAM pages, 1152 in all. A different split would make native writes stamp the wrong page.
static_assert(gba::RamGenerations::kPages == kEwramPages + kIwramPages);
static_assert(gba::kEwramSize == 0x40000 && gba::kIwramSize == 0x8000);

namespace {

// The dispatch slot receives only the machine, so the table for nested blocks has to come from
// here. Null selects the default table.
thread_local const NativeCallbackTable* current_table = nullptr;

constexpr std::uint8_t kPlayerOnFootType = 2;

}  // namespace

// ---- Tables ----

NativeCallbackTable host_callback_table(NativeReadFn read8, NativeReadFn read32, NativeWriteFn write8,
                                        NativeWriteFn write16, NativeWriteFn write32) {
  // Initialised by position, so the order must follow NativeCallbackTable. Several slots share a
  // signature, and swapping two of those would still compile.
  return NativeCallbackTable{
      native_dispatch_callback,
      read8,
      native_read16_override_callback,
      read32,
      write8,
      write16,
      write32,
      gba::native_add_cycles_callback,
      native_verify_block_hash_callback,
      native_should_yield_callback,
      native_read_psr_callback,
      native_write_psr_callback,
      native_swi_callback,
  };
}

const NativeCallbackTable& default_callback_table() {
  // Static storage keeps the address valid for blocks. Since read16 is the plain bus function
  // here, reads through this table never get the aim override, and native_fast_paths grants it
  // kFastReads | kFastWrites = 3.
  static constexpr NativeCallbackTable table{
      native_dispatch_callback,          gba::native_read8_callback,   gba::native_read16_callback,
      gba::native_read32_callback,       gba::native_write8_callback,  gba::native_write16_callback,
      gba::native_write32_callback,      gba::native_add_cycles_callback, native_verify_block_hash_callback,
      native_should_yield_callback,      native_read_psr_callback,     native_write_psr_callback,
      native_swi_callback,
  };
  return table;
}

const NativeCallbackTable* current_callback_table() { return current_table; }

const NativeCallbackTable* set_current_callback_table(const NativeCallbackTable* table) {
  return std::exchange(current_table, table);
}

void reset_native_host_state() { current_table = nullptr; }

namespace {
// Shared by all threads, unlike current_table, and accessed without a lock, so it must not be set
// while another thread may be asking for fast paths.
QuietReadHooks quiet_read_hooks;
}  // namespace

// New hooks take effect only when native_fast_paths is asked again; cached_fast_paths keeps its
// answer until the table, the machine or the frame count changes.
void set_quiet_read_hooks(const QuietReadHooks& hooks) { quiet_read_hooks = hooks; }

std::uint32_t native_fast_paths(const NativeCallbackTable& table, const gba::Machine& machine) {
  std::uint32_t fast = 0;
  const QuietReadHooks& hooks = quiet_read_hooks;
  const bool quiet = hooks.quiet != nullptr && hooks.quiet(machine);
  // A slot may be bypassed when it is the bus's own function, or the registered hook while that
  // hook watches nothing. Any other replacement must see every access.
  auto plain = [&](NativeReadFn slot, NativeReadFn bus, NativeReadFn hook) {
    return slot == bus || (hook != nullptr && slot == hook && quiet);
  };
  // The halfword slot's override answers only while mouse aim is active.
  const bool plain_read16 = table.read16 == gba::native_read16_callback ||
                            (table.read16 == native_read16_override_callback && !aim_override().active);
  // One bit covers all three widths, so a single watched width sends all reads through the slots.
  // With a foreign read8 and plain writes the result is kFastWrites alone, 2.
  if (plain(table.read8, gba::native_read8_callback, hooks.read8) && plain_read16 &&
      plain(table.read32, gba::native_read32_callback, hooks.read32))
    fast |= kFastReads;
  if (table.write8 == gba::native_write8_callback && table.write16 == gba::native_write16_callback &&
      table.write32 == gba::native_write32_callback)
    fast |= kFastWrites;
  return fast;
}

// ---- Slots ----

std::uint32_t native_dispatch_callback(gba::Machine* machine) noexcept {
  return gba::native_guard([&]() -> std::uint32_t {
    {
      const NativeStats& stats = native_stats();
      // The native call in progress was already rejected: run nothing more.
      if (stats.guards_armed && stats.rejected) return guest_key(*machine);
    }
    const std::uint32_t key = guest_key(*machine);
    const std::span<const NativeBlockFn> candidates = rescue_candidates(key);
    const NativeCallbackTable* table = current_table ? current_table : &default_callback_table();
    // Nested blocks run one at a time: none goes on to the next key's block.
    NativeView& view = native_view(machine);
    const DirectRange* const chain = std::exchange(view.chain, kNoChain);
    // Clearing the chain alone would not do: under these bits a block may go on to another without
    // looking in the chain table. The other fast-path bits stay as they were.
    const std::uint32_t fast = std::exchange(view.fast, view.fast & ~(kFastChain | kFastChainSlots));
    // The outer block may still be running when this slot returns and reads the same view, so the
    // destructor puts both values back on either return path.
    struct RestoreChain {
      NativeView& view;
      const DirectRange* chain;
      std::uint32_t fast;
      ~RestoreChain() {
        view.chain = chain;
        view.fast = fast;
      }
    } restore{view, chain, fast};
    for (const NativeBlockFn candidate : candidates) {
      // Nested calls are always guarded, also in mode "single"; the caller's
      // flags are restored afterwards so a nested rejection never leaks out.
      // No reference to the statistics is held across the call.
      const bool saved_rejected = native_stats().rejected;
      const bool saved_armed = native_stats().guards_armed;
      native_stats().rejected = false;
      native_stats().guards_armed = true;
      const std::uint32_t next = candidate(table, machine);
      NativeStats& after = native_stats();
      after.guards_armed = saved_armed;
      const bool nested_rejected = after.rejected;
      after.rejected = saved_rejected;
      // A rejecting block leaves r15 and the Thumb state unchanged, so the next candidate can
      // start from the same instruction.
      if (!nested_rejected) {
        ++after.rescued_native_instructions;
        return next;
      }
    }
    // Reached when the key has no candidate or all of them rejected. The fallback is recorded
    // before interpreting, while r15 still names the instruction concerned.
    ++native_stats().internal_interp_steps;
    record_fallback(FallbackReason::Internal, *machine);
    return machine->interpret_one();
  });
}

// The answer goes back to the block unchanged. A mismatch also marks the thread's current call as
// rejected, which is how the caller learns of it after the block returns.
bool native_verify_block_hash_callback(gba::Machine* machine, std::uint32_t address, std::uint32_t length,
                                       std::uint64_t expected) noexcept {
  const bool matched = gba::native_block_hash_callback(machine, address, length, expected);
  gba::native_guard([&] { record_block_hash_check(matched, address); });
  return matched;
}

bool native_should_yield_callback(gba::Machine* machine) noexcept {
  return machine->bus.frame_ready || machine->bus.halted || machine->irq_due();
}

std::uint32_t native_read_psr_callback(gba::Machine* machine, std::uint32_t which) noexcept {
  gba::Cpu& cpu = machine->cpu;
  if (which != 0) {
    // In a mode without an SPSR the pointer is null and the read falls through to the CPSR.
    if (const std::uint32_t* spsr = cpu.current_spsr()) return *spsr;
  }
  return cpu.cpsr;
}

void native_write_psr_callback(gba::Machine* machine, std::uint32_t which, std::uint32_t field_mask,
                               std::uint32_t value) noexcept {
  // Only the four byte-select bits pass: a mask of 0x9 selects the control and flag bytes.
  machine->cpu.write_psr(which != 0, field_mask & 0xF, value);
}

std::uint32_t native_swi_callback(gba::Machine* machine, std::uint32_t number, std::uint32_t return_address,
                                  std::uint32_t cycles) noexcept {
  return gba::native_guard([&] {
    gba::Cpu& cpu = machine->cpu;
    gba::MemMap& bus = machine->bus;
    bus.track_bios_pc(guest_key(*machine));
    // One bit per number modulo 64, which keeps the shift in range: call 0x45 (69) shares bit 5
    // with call 5.
    if (!gba::hle_swi(cpu, bus, number)) bus.unhandled_swis |= std::uint64_t{1} << (number & 63);
    bus.bios_open = gba::kBiosOpenAfterSwi;
    // A BIOS call that waits branches back to the SWI itself (r15 held its
    // address during the call); otherwise execution goes on after it.
    cpu.complete_instruction(return_address);
    // Charged only once r15 is settled, so an event that falls due here meets the state after the
    // call.
    bus.add_cycles(cycles);
    return guest_key(*machine);
  });
}

std::uint32_t native_read16_override_callback(gba::Machine* machine, std::uint32_t address) noexcept {
  // The bus read takes place even when its value is then replaced, so its effects on the machine
  // stay the same.
  const std::uint32_t value = gba::native_read16_callback(machine, address);
  return gba::native_guard([&] {
    return aim_read_override(machine->bus, machine->cpu.regs[15], address, 2).value_or(value);
  });
}

// Answers only if every test below holds; otherwise the caller keeps the bus value. The exact pc
// must be found because the inline bit test looks at bits 1-6 alone: 0x080145BE passes it just as
// the site 0x0801453E does.
std::optional<std::uint32_t> aim_read_override_at(const gba::MemMap& bus, std::uint32_t pc, std::uint32_t address,
                                                  unsigned width) {
  const auto site = std::find_if(kAimReadSites.begin(), kAimReadSites.end(),
                                 [pc](const AimReadSite& s) { return s.pc == pc; });
  if (site == kAimReadSites.end() || site->width != width) return std::nullopt;
  const AimOverride& aim = aim_override();
  if (!aim.active) return std::nullopt;
  // Both widths read the same little-endian word at offset 12; its upper half lies at offset 14.
  // For a value of 0x12345678 the halfword read therefore gets 0x1234.
  if (address != aim.position_record + (width == 2 ? 14u : 12u)) return std::nullopt;
  // Checks that the cartridge really holds the expected instruction there, so an image with other
  // code at this address is left alone.
  if (guest::load_le<std::uint16_t>(bus.rom.bytes(), pc - guest::kCartridgeBase) != site->halfword) {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> ewram = bus.ewram;
  if (ewram.size() < 0xF14) return std::nullopt;
  // Follows the guest's pointers again, from player record to position record. If either has
  // changed since the override was set, its value belongs to another object and is not used.
  if (guest::ewram_word(ewram, kPlayerRecordPointer) != aim.player_record) return std::nullopt;
  if (guest::ewram_word(ewram, aim.player_record + 24) != aim.position_record) return std::nullopt;
  if (guest::ewram_byte(ewram, aim.player_record + 8) != kPlayerOnFootType) return std::nullopt;
  return width == 4 ? aim.value : aim.value >> 16;
}

// ---- Native call protocol ----

void record_block_hash_check(bool matched, std::uint32_t address) {
  NativeStats& stats = native_stats();
  ++stats.guard_checks;
  // A match does not clear an earlier failure of the same call; the flag is reset only by whoever
  // starts a call.
  if (matched) return;
  ++stats.guard_failures;
  ++stats.guard_failures_by_address[address];
  stats.rejected = true;
}

Result<bool> run_native_candidates(gba::Machine& machine, const NativeCallbackTable& table,
                                   std::span<const NativeBlockFn> candidates, std::uint32_t key, bool single,
                                   std::span<std::uint64_t> selected) {
  // Also resets the chain to kNoChain and drops the chaining and direct-call bits, so a candidate
  // called from here does not go on to other keys' blocks.
  prepare_native_call(machine, table);
  switch (call_native_candidates(native_stats(), machine, table, candidates, key, single, selected)) {
    case CandidateOutcome::Accepted: return true;
    case CandidateOutcome::Rejected: return false;
    // Arises only when `single` is false. The guest has left `key`, so neither another candidate
    // nor the interpreter can redo the step.
    case CandidateOutcome::PcChanged: break;
  }
  return fail_text(std::string(kGuardRejectionMovedPc));
}

// ---- The frame loop's step ----

bool run_special_interpreter_step(gba::Machine& m) {
  const bool at_irq_return = m.at_irq_return();
  if (m.bus.halted) {
    // Woken by a request the CPU cannot take yet: the interpreter goes on.
    if ((m.bus.reg_ie & m.bus.reg_if) != 0 && !at_irq_return && !m.irq_due()) {
      count_halt_wake();
      record_fallback(FallbackReason::HaltWake, m);
    }
  } else if (!at_irq_return && !m.irq_due()) {
    // The caller's pre-check is broader than the three cases; when none applies, nothing has run
    // and the step is left to native code.
    return false;
  }
  m.advance();
  return true;
}

// ---- Guest-key predicates ----

bool is_drop_lifetime_pc(std::uint32_t key) {
  return std::find(kDropLifetimeKeys.begin(), kDropLifetimeKeys.end(), key) != kDropLifetimeKeys.end();
}

bool is_menu_hook_pc(std::uint32_t key) {
  // These are guest keys, not addresses: each has the Thumb bit set, so 0x080011ED stands for the
  // instruction at 0x080011EC, and passing the bare address answers false.
  static constexpr std::array<std::uint32_t, 10> kKeys{0x080011ED, 0x080013AD, 0x08006DC1, 0x080073D9, 0x08007A15,
                                                       0x08007A2D, 0x08007AD1, 0x08007AEB, 0x08007B9D, 0x08007CF5};
  return std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
}

}  // namespace corvanta
