// The ARM7TDMI register file, the shared decoded-instruction cache and the
// machine: CPU, bus and cache, with its step and run loop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "gba-core/src/decode.h"
#include "gba-core/src/mem.h"

namespace gba {

// CPSR bits.
inline constexpr std::uint32_t kFlagN = 1u << 31;
inline constexpr std::uint32_t kFlagZ = 1u << 30;
inline constexpr std::uint32_t kFlagC = 1u << 29;
inline constexpr std::uint32_t kFlagV = 1u << 28;
inline constexpr std::uint32_t kIrqDisable = 1u << 7;
inline constexpr std::uint32_t kFiqDisable = 1u << 6;
inline constexpr std::uint32_t kThumbBit = 1u << 5;
inline constexpr std::uint32_t kModeMask = 0x1F;

// Processor modes (CPSR bits 0-4).
inline constexpr std::uint32_t kModeUser = 0x10;
inline constexpr std::uint32_t kModeFiq = 0x11;
inline constexpr std::uint32_t kModeIrq = 0x12;
inline constexpr std::uint32_t kModeSupervisor = 0x13;
inline constexpr std::uint32_t kModeAbort = 0x17;
inline constexpr std::uint32_t kModeUndefined = 0x1B;
inline constexpr std::uint32_t kModeSystem = 0x1F;

// Bank slot of a mode: 0 User/System (and every invalid mode), 1 FIQ, 2 IRQ,
// 3 Supervisor, 4 Abort, 5 Undefined.
constexpr unsigned bank_index(std::uint32_t mode) {
  switch (mode & kModeMask) {
    case kModeFiq: return 1;
    case kModeIrq: return 2;
    case kModeSupervisor: return 3;
    case kModeAbort: return 4;
    case kModeUndefined: return 5;
    default: return 0;
  }
}

// Guest address of the high-level interrupt return (the BIOS handler's tail).
inline constexpr std::uint32_t kIrqReturnAddress = 0x138;
// Where the guest keeps its interrupt handler's address.
inline constexpr std::uint32_t kIrqHandlerPointer = 0x03007FFC;
inline constexpr std::uint32_t kResetStack = 0x03007F00;
inline constexpr std::uint32_t kResetIrqStack = 0x03007FA0;
inline constexpr std::uint32_t kResetSupervisorStack = 0x03007FE0;
inline constexpr std::uint32_t kResetPc = 0x08000000;

// A default-constructed Cpu is the reset state: System mode, ARM state, the
// stacks of System, IRQ and Supervisor mode set, r15 at the cartridge entry.
struct Cpu {
  // r0-r15 of the current mode; r15 is the address of the next instruction
  // (the instruction's own address, without the pipeline offset).
  std::array<std::uint32_t, 16> regs{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kResetStack, 0, kResetPc};
  std::uint32_t cpsr = kModeSystem;
  // A write to r15 by the executing instruction, applied when it completes.
  std::optional<std::uint32_t> branch;
  std::array<std::uint32_t, 6> bank_r13{kResetStack, 0, kResetIrqStack, kResetSupervisorStack, 0, 0};
  std::array<std::uint32_t, 6> bank_r14{};
  std::array<std::uint32_t, 6> spsr{};  // slot 0 unused
  std::array<std::uint32_t, 5> usr_r8_12{};  // r8-r12 of the other modes while in FIQ
  std::array<std::uint32_t, 5> fiq_r8_12{};  // r8-r12 of FIQ while in another mode

  // Writes cpsr and switches the register bank when the mode changes.
  // Every mode change goes through here.
  void set_cpsr(std::uint32_t value);
  // MSR: `field_mask` bits 0-3 select the control, extension, status and
  // flag bytes. CPSR writes change only the flags in User mode and never T.
  void write_psr(bool to_spsr, std::uint32_t field_mask, std::uint32_t value);
  // The current mode's SPSR, or null for User, System and invalid modes.
  std::uint32_t* current_spsr();
  std::uint32_t mode() const { return cpsr & kModeMask; }
  bool thumb() const { return (cpsr & kThumbBit) != 0; }
  // Completes an instruction: r15 goes to the pending branch target
  // (aligned to the state), or else to `next`.
  void complete_instruction(std::uint32_t next) {
    if (branch) {
      regs[15] = thumb() ? *branch & ~1u : *branch & ~3u;
      branch.reset();
    } else {
      regs[15] = next;
    }
  }

  friend bool operator==(const Cpu&, const Cpu&) = default;
};

// Native blocks read and write this prefix directly: r0-r15, then CPSR.
static_assert(std::is_standard_layout_v<Cpu>);
static_assert(offsetof(Cpu, regs) == 0);
static_assert(offsetof(Cpu, cpsr) == 64);

// Executes a decoded instruction if its condition passes, without charging
// its cycles or completing it; `hle` answers SWIs with the high-level BIOS.
using InstructionHandler = void (*)(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool hle);

struct DecodeEntry {
  std::uint32_t tag;     // ARM: pc & ~3; Thumb: pc | 1
  std::uint32_t opcode;  // raw opcode (Thumb zero-extended)
  DecodedInstruction ins;
  InstructionHandler handler;  // the routine for the instruction's form
  std::uint32_t cycles;        // its cost at this address
  // The cartridge image version the opcode was read from, for cartridge
  // addresses whose reads have no side effects; 0 elsewhere.
  std::uint32_t rom_version;
};
static_assert(sizeof(DecodeEntry) == 48);

// Decoded instructions by address: 0x8000 entries indexed by (pc >> 2) in ARM
// state and (pc >> 1) in Thumb state, shared by ARM and Thumb. Copies share
// one table (a machine and its forks); the first store into a shared table
// gives the storing copy a private table.
//
// Cartridge code is trusted while the image keeps its version: a hit there
// neither fetches nor compares the opcode. Everywhere else the opcode is
// fetched and compared, so code written to RAM is seen at once.
struct DecodeCache {
  static constexpr std::size_t kEntries = 0x8000;
  static constexpr std::uint32_t kIndexMask = kEntries - 1;

  std::shared_ptr<DecodeEntry[]> table;

  static DecodeCache create();

  // The entry for the instruction at pc in the given state, decoding and
  // storing it unless the entry already holds this address and opcode.
  const DecodeEntry& lookup(MemMap& bus, std::uint32_t pc, bool thumb);

  const DecodeEntry& entry(std::size_t index) const { return table[index]; }
  bool shares_table_with(const DecodeCache& other) const { return table == other.table; }

 private:
  const DecodeEntry& store(const MemMap& bus, std::uint32_t index, std::uint32_t tag, std::uint32_t opcode,
                           const DecodedInstruction& ins);
};

// Fetch cost in cycles by the region of the instruction's address (bits
// 24-27) and its state, plus the extra cost of its kind.
std::uint32_t instruction_cycles(std::uint32_t pc, const DecodedInstruction& ins);

struct Machine {
  Cpu cpu;  // first: the machine record handed to native code begins with it
  // Room for native code's fast-path data (the native interface's
  // NativeView, at a fixed offset): the native host points it at this
  // machine before native code runs; a copy points into the original until
  // then.
  alignas(8) std::array<std::byte, 96> native_view{};
  MemMap bus;
  DecodeCache decode_cache;

  // The reset state for a cartridge image (MemMap::create stands in for the
  // bus constructor).
  static Machine create(std::vector<std::uint8_t> image);

  // One step: halt wait, interrupt return at 0x138, interrupt entry, or one
  // instruction with its cycles. A result with thumb == 2 executed nothing.
  DecodedInstruction step();
  // The same step without its record, for callers that do not read it.
  void advance();
  // Clears frame_ready and steps until a step leaves it set or max_steps
  // steps have run; returns the number of steps run.
  std::uint64_t run_until_frame(std::uint64_t max_steps);
  // Exactly the instruction at r15, with its cycles, without the halt and
  // interrupt checks; returns the new r15 with T in bit 0.
  std::uint32_t interpret_one() noexcept;
  // Native block guard: whether the 64-bit FNV-1a hash of `len` guest bytes
  // at `addr` equals `expected` (native_side.cpp).
  bool block_hash_matches(std::uint32_t addr, std::uint32_t len, std::uint64_t expected);
  // The instruction at r15 without charging cycles; high-level BIOS calls
  // answer SWIs when `hle` is set.
  DecodedInstruction execute(bool hle);

  // The conditions step() tests before an instruction: an interrupt that
  // the CPU takes now (IME, a requested enabled one, I clear), and the
  // high-level BIOS's interrupt return at 0x138 in IRQ mode.
  bool irq_due() const {
    return bus.ime && (bus.reg_ie & bus.reg_if) != 0 && (cpu.cpsr & kIrqDisable) == 0;
  }
  bool at_irq_return() const { return !bus.real_bios && cpu.regs[15] == kIrqReturnAddress && cpu.mode() == kModeIrq; }

  // One test for the three rare steps: halt, interrupt return, interrupt
  // entry. When it holds, step_special decides.
  bool special_step_due() const {
    return bus.halted | (cpu.regs[15] == kIrqReturnAddress) | (bus.ime & ((bus.reg_ie & bus.reg_if) != 0));
  }
  // Halt wait, interrupt return and interrupt entry, in that order; false
  // when the step goes on to execute an instruction.
  bool step_special();
  void irq_enter_hle();
  void irq_return_hle();
  void irq_enter_bios();

  // A copy for speculative runs: registers copied, bus forked (MemMap::fork's
  // refusal passed on unchanged), decoded-instruction cache shared.
  corvanta::Result<Machine> fork() const;
  // The same copy into `copy`: a new fork when it holds none, else into
  // its machine, whose buffers are reused.
  corvanta::Result<void> fork_into(std::optional<Machine>& copy) const;
};

// A step result that executed nothing.
inline DecodedInstruction step_not_executed() {
  DecodedInstruction d;
  d.thumb = kStepNotExecuted;
  return d;
}

}  // namespace gba
