#include "gba-core/src/exec.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/alu.h"
#include "gba-core/src/hle.h"
#include "gba-core/src/remix.h"

namespace gba {

// The machine record handed to native code starts with the Cpu. offsetof on
// a record with non-trivial members is conditionally supported; g++ gives
// the plain member offset here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(Machine, cpu) == 0);
#pragma GCC diagnostic pop

namespace {

[[noreturn]] void internal_error(const char* what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Normalised mode for banking: the six named modes stay, all else is System.
constexpr std::uint32_t bank_mode(std::uint32_t mode) {
  switch (mode & kModeMask) {
    case kModeUser: case kModeFiq: case kModeIrq: case kModeSupervisor: case kModeAbort: case kModeUndefined:
      return mode & kModeMask;
    default:
      return kModeSystem;
  }
}

// Bit n of kCondPass[cond] says whether the condition holds for NZCV = n.
constexpr std::array<std::uint16_t, 16> make_cond_table() {
  std::array<std::uint16_t, 16> t{};
  for (unsigned flags = 0; flags < 16; ++flags) {
    const bool n = flags & 8, z = flags & 4, c = flags & 2, v = flags & 1;
    const bool pass[16] = {z, !z, c, !c, n, !n, v, !v, c && !z, !c || z, n == v, n != v, !z && n == v, z || n != v,
                           true, false};
    for (unsigned cond = 0; cond < 16; ++cond)
      if (pass[cond]) t[cond] = static_cast<std::uint16_t>(t[cond] | (1u << flags));
  }
  return t;
}
constexpr std::array<std::uint16_t, 16> kCondPass = make_cond_table();

inline bool condition_passes(std::uint8_t cond, std::uint32_t cpsr) { return (kCondPass[cond] >> (cpsr >> 28)) & 1; }

// Handler H behind its instruction's condition test. Instructions without
// a condition get H itself, so they pay for no test.
template <InstructionHandler H>
void when_condition_passes(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool hle) {
  if (condition_passes(d.cond, cpu.cpsr)) H(cpu, bus, d, hle);
}

template <bool Conditional, InstructionHandler H>
constexpr InstructionHandler guarded() {
  if constexpr (Conditional)
    return &when_condition_passes<H>;
  else
    return H;
}

inline std::uint32_t carry_flag(std::uint32_t cpsr) { return (cpsr >> 29) & 1; }

inline void set_nz(Cpu& cpu, std::uint32_t result) {
  cpu.cpsr = (cpu.cpsr & ~(kFlagN | kFlagZ)) | (result & kFlagN) | (result == 0 ? kFlagZ : 0);
}

inline void set_nzcv(Cpu& cpu, std::uint32_t result, std::uint32_t carry, std::uint32_t overflow) {
  cpu.cpsr = (cpu.cpsr & 0x0FFFFFFF) | (result & kFlagN) | (result == 0 ? kFlagZ : 0) | (carry << 29) | (overflow << 28);
}

// r15 as an operand: the pipeline offset of the instruction's state.
inline std::uint32_t pipeline_pc(const DecodedInstruction& d) { return d.pc + (d.thumb ? 4 : 8); }

// Register operand r of instruction d: r15 reads as its pipeline address,
// `extra` further on (a register-shifted operand), worked out only then.
[[gnu::always_inline]] inline std::uint32_t read_reg(const Cpu& cpu, const DecodedInstruction& d, unsigned r,
                                                     std::uint32_t extra = 0) {
  if (r == 15) [[unlikely]]
    return pipeline_pc(d) + extra;
  return cpu.regs[r];
}

// Writes to r15 become the pending branch.
inline void write_reg(Cpu& cpu, unsigned r, std::uint32_t value) {
  if (r == 15)
    cpu.branch = value;
  else
    cpu.regs[r] = value;
}


// User-bank slot of register r (8-14) for the S-bit block transfers.
std::uint32_t& user_reg(Cpu& cpu, unsigned r) {
  const std::uint32_t mode = bank_mode(cpu.mode());
  if (r >= 8 && r <= 12 && mode == kModeFiq) return cpu.usr_r8_12[r - 8];
  if ((r == 13 || r == 14) && mode != kModeUser && mode != kModeSystem)
    return r == 13 ? cpu.bank_r13[0] : cpu.bank_r14[0];
  return cpu.regs[r];
}

// Ends the run loop's current run of instructions after this one, so that
// the pre-step checks (halt, interrupts) look again: for every bus access
// with side effects and every change of the CPU's mode or interrupt bits.
inline void end_run(MemMap& bus) { bus.run_deadline = 0; }

void restore_cpsr_from_spsr(Cpu& cpu, MemMap& bus) {
  end_run(bus);
  if (const std::uint32_t* spsr = cpu.current_spsr()) cpu.set_cpsr(*spsr);
}

}  // namespace

// ---- Cpu ----

std::uint32_t* Cpu::current_spsr() {
  const unsigned index = bank_index(cpsr);
  return index == 0 ? nullptr : &spsr[index];
}

void Cpu::set_cpsr(std::uint32_t value) {
  const std::uint32_t old_mode = bank_mode(cpsr);
  const std::uint32_t new_mode = bank_mode(value);
  if (old_mode != new_mode) {
    const unsigned old_index = bank_index(old_mode);
    const unsigned new_index = bank_index(new_mode);
    bank_r13[old_index] = regs[13];
    bank_r14[old_index] = regs[14];
    auto& save = old_mode == kModeFiq ? fiq_r8_12 : usr_r8_12;
    std::copy_n(regs.begin() + 8, 5, save.begin());
    regs[13] = bank_r13[new_index];
    regs[14] = bank_r14[new_index];
    const auto& load = new_mode == kModeFiq ? fiq_r8_12 : usr_r8_12;
    std::copy_n(load.begin(), 5, regs.begin() + 8);
  }
  cpsr = value;
}

void Cpu::write_psr(bool to_spsr, std::uint32_t field_mask, std::uint32_t value) {
  std::uint32_t mask = 0;
  for (unsigned i = 0; i < 4; ++i)
    if (field_mask & (1u << i)) mask |= 0xFFu << (8 * i);
  if (to_spsr) {
    if (std::uint32_t* spsr_slot = current_spsr()) *spsr_slot = (*spsr_slot & ~mask) | (value & mask);
    return;
  }
  mask &= mode() == kModeUser ? 0xFF000000u : ~kThumbBit;
  set_cpsr((cpsr & ~mask) | (value & mask));
}

// ---- Cycle costs ----

namespace {

// Fetch cost by region (bits 24-27 of the address): ARM, then Thumb.
constexpr std::array<std::array<std::uint8_t, 16>, 2> kFetchCycles = {{
    {1, 1, 6, 1, 1, 2, 2, 1, 4, 4, 4, 4, 4, 4, 1, 1},
    {1, 1, 3, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 1, 1},
}};

// Extra cost by kind; a block transfer adds one per listed register on top.
constexpr std::array<std::uint8_t, 16> kKindCycles = {0, 2, 2, 2, 2, 2, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0};

}  // namespace

std::uint32_t instruction_cycles(std::uint32_t pc, const DecodedInstruction& ins) {
  std::uint32_t cycles = kFetchCycles[ins.thumb & 1][(pc >> 24) & 0xF] + kKindCycles[static_cast<unsigned>(ins.kind) & 15];
  if (ins.kind == Kind::BlockTransfer) cycles += listed_register_count(ins.reg_list);
  return cycles;
}

// ---- Memory access of the fetch, loads and stores ----

namespace {

// Reads a T at an address aligned to it: straight from memory where the bus
// would read it so (work, video and cartridge memory), else through the bus.
template <typename T>
[[gnu::always_inline]] inline T bus_load(MemMap& bus, std::uint32_t addr) {
  if (const std::uint8_t* src = direct_read(bus, addr, sizeof(T))) [[likely]] {
    T v;
    std::memcpy(&v, src, sizeof(T));
    return v;
  }
  end_run(bus);
  if constexpr (sizeof(T) == 4)
    return bus.read32(addr);
  else if constexpr (sizeof(T) == 2)
    return bus.read16(addr);
  else
    return bus.read8(addr);
}

// Writes a T at an address aligned to it: straight into work RAM, and into
// the video memories for halfwords and words, where the bus would write it
// so; bytes to video memory and every other region go through the bus.
template <typename T>
[[gnu::always_inline]] inline void bus_store(MemMap& bus, std::uint32_t addr, T value) {
  std::uint8_t* dst;
  if constexpr (sizeof(T) == 1) {
    const std::uint32_t region = addr >> 24;
    dst = region == 0x02 || region == 0x03 ? ram_direct(bus, addr, 1) : nullptr;
  } else {
    dst = ram_direct(bus, addr, sizeof(T));
  }
  if (dst != nullptr) [[likely]] {
    std::memcpy(dst, &value, sizeof(T));
    bus.ram_gen.note(addr, sizeof(T));
    return;
  }
  end_run(bus);
  if constexpr (sizeof(T) == 4)
    bus.write32(addr, value);
  else if constexpr (sizeof(T) == 2)
    bus.write16(addr, value);
  else
    bus.write8(addr, value);
}

// The opcode at an address aligned to it: straight from the work RAMs,
// where code that runs from RAM lives, else as bus_load reads it.
template <typename T>
[[gnu::always_inline]] inline T fetch_opcode(MemMap& bus, std::uint32_t addr) {
  const std::uint32_t region = addr >> 24;
  const std::uint8_t* src = region == 0x03 ? bus.iwram.data() + (addr & 0x7FFF)
                            : region == 0x02 ? bus.ewram.data() + (addr & 0x3FFFF)
                                             : nullptr;
  if (src == nullptr) return bus_load<T>(bus, addr);
  T v;
  std::memcpy(&v, src, sizeof(T));
  return v;
}

// Cartridge addresses whose reads have no side effects, whatever clock port
// or EEPROM the cartridge has: code there changes only with the image.
constexpr bool trusted_code_address(std::uint32_t pc) {
  const std::uint32_t region = pc >> 24;
  return region >= 0x08 && region <= 0x0C && (pc & 0x1FFFFFF) > kGpioLast;
}

}  // namespace

// ---- Execution by kind ----

namespace {

// Data-processing operand forms: a register shifted by an immediate of
// Shift 0-3, an immediate, or a register shifted by a register.
constexpr unsigned kOperandImmediate = 4;
constexpr unsigned kOperandShiftByReg = 5;
constexpr unsigned kOperandForms = 6;

unsigned operand_form(const DecodedInstruction& d) {
  if (d.has(kImmediate)) return kOperandImmediate;
  if (d.has(kShiftByReg)) return kOperandShiftByReg;
  return static_cast<unsigned>(d.shift_type);
}

// Data processing with S into r15: the SPSR comes back instead of the
// flags. Apart, so that the handlers' usual path needs no stack frame.
[[gnu::noinline, gnu::cold]] void exception_return(Cpu& cpu, MemMap& bus, bool writes, std::uint32_t result) {
  restore_cpsr_from_spsr(cpu, bus);
  if (writes) cpu.branch = result;
}

// One handler per operation, operand form and S bit, so the operation and
// the shift fold into straight-line code.
template <unsigned Op, unsigned Form, bool S>
void data_processing(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  const std::uint32_t cpsr = cpu.cpsr;
  const std::uint32_t carry_in = carry_flag(cpsr);
  // A register-shifted operand reads r15 one word further on.
  constexpr std::uint32_t extra = Form == kOperandShiftByReg ? 4 : 0;
  std::uint32_t shifter_carry = carry_in;
  std::uint32_t op2;
  if constexpr (Form == kOperandImmediate) {
    op2 = d.imm;
    if (d.shift_amount != 0) shifter_carry = d.imm >> 31;
  } else if constexpr (Form == kOperandShiftByReg) {
    const std::uint32_t amount = read_reg(cpu, d, d.rs, extra) & 0xFF;
    op2 = shift_by_register(read_reg(cpu, d, d.rm, extra), d.shift_type, amount, carry_in, shifter_carry);
  } else {
    op2 = shift_by_immediate(read_reg(cpu, d, d.rm), static_cast<Shift>(Form), d.shift_amount, carry_in,
                             shifter_carry);
  }
  const std::uint32_t a = Op == kMov || Op == kMvn ? 0 : read_reg(cpu, d, d.rn, extra);

  std::uint32_t carry = shifter_carry;
  std::uint32_t overflow = (cpsr >> 28) & 1;
  bool arithmetic;
  const std::uint32_t result = data_operation(Op, a, op2, carry_in, carry, overflow, arithmetic);
  constexpr bool kWrites = Op < kTst || Op > kCmn;
  if constexpr (S) {
    if (d.rd == 15) [[unlikely]]
      return exception_return(cpu, bus, kWrites, result);
    if (arithmetic)
      set_nzcv(cpu, result, carry, overflow);
    else
      set_nzcv(cpu, result, shifter_carry, (cpsr >> 28) & 1);
  }
  if constexpr (kWrites) write_reg(cpu, d.rd, result);
}

template <bool Conditional, std::size_t... I>
constexpr std::array<InstructionHandler, sizeof...(I)> make_data_processing_handlers(std::index_sequence<I...>) {
  return {guarded<Conditional, &data_processing<I / (kOperandForms * 2), (I / 2) % kOperandForms, (I % 2) != 0>>()...};
}
// Indexed by (opcode * kOperandForms + form) * 2 + S; with and without the
// condition test.
template <bool Conditional>
constexpr auto kDataProcessingHandlers =
    make_data_processing_handlers<Conditional>(std::make_index_sequence<16 * kOperandForms * 2>{});

void execute_multiply(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  std::uint32_t result = read_reg(cpu, d, d.rm) * read_reg(cpu, d, d.rs);
  if (d.has(kAccumulate)) result += read_reg(cpu, d, d.rn);
  write_reg(cpu, d.rd, result);
  if (d.has(kSetFlags)) set_nz(cpu, result);
}

void execute_long_multiply(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  const std::uint32_t m = read_reg(cpu, d, d.rm);
  const std::uint32_t s = read_reg(cpu, d, d.rs);
  std::uint64_t result = d.has(kSigned) ? static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(m)) *
                                                                     static_cast<std::int32_t>(s))
                                        : static_cast<std::uint64_t>(m) * s;
  if (d.has(kAccumulate))
    result += (static_cast<std::uint64_t>(read_reg(cpu, d, d.rd)) << 32) | read_reg(cpu, d, d.rn);
  // RdLo first, then RdHi: RdHi wins when both name one register.
  write_reg(cpu, d.rn, static_cast<std::uint32_t>(result));
  write_reg(cpu, d.rd, static_cast<std::uint32_t>(result >> 32));
  if (d.has(kSetFlags)) {
    cpu.cpsr = (cpu.cpsr & ~(kFlagN | kFlagZ)) | (static_cast<std::uint32_t>(result >> 32) & kFlagN) |
               (result == 0 ? kFlagZ : 0);
  }
}

void execute_swap(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  const std::uint32_t addr = read_reg(cpu, d, d.rn);
  const std::uint32_t value = read_reg(cpu, d, d.rm);
  std::uint32_t loaded;
  if (d.has(kByte)) {
    loaded = bus_load<std::uint8_t>(bus, addr);
    bus_store<std::uint8_t>(bus, addr, static_cast<std::uint8_t>(value));
  } else {
    loaded = std::rotr(bus_load<std::uint32_t>(bus, addr & ~3u), static_cast<int>(8 * (addr & 3)));
    bus_store<std::uint32_t>(bus, addr & ~3u, value);
  }
  write_reg(cpu, d.rd, loaded);
}

template <unsigned Size, bool Signed>
[[gnu::always_inline]] inline std::uint32_t load_value(MemMap& bus, std::uint32_t addr) {
  if constexpr (Size == kSizeByte) {
    const std::uint8_t b = bus_load<std::uint8_t>(bus, addr);
    return Signed ? static_cast<std::uint32_t>(static_cast<std::int8_t>(b)) : b;
  } else if constexpr (Size == kSizeHalf) {
    if constexpr (Signed) {
      if (addr & 1) return static_cast<std::uint32_t>(static_cast<std::int8_t>(bus_load<std::uint8_t>(bus, addr)));
      return static_cast<std::uint32_t>(static_cast<std::int16_t>(bus_load<std::uint16_t>(bus, addr)));
    }
    return std::rotr(static_cast<std::uint32_t>(bus_load<std::uint16_t>(bus, addr & ~1u)), static_cast<int>(8 * (addr & 1)));
  } else {
    return std::rotr(bus_load<std::uint32_t>(bus, addr & ~3u), static_cast<int>(8 * (addr & 3)));
  }
}

// Single-transfer addressing: an offset alone, pre-indexed with write-back,
// or post-indexed (which always writes back).
enum Indexing : unsigned { kOffset = 0, kPreWriteBack = 1, kPostIndex = 2 };

unsigned indexing(const DecodedInstruction& d) {
  if (!d.has(kPreIndex)) return kPostIndex;
  return d.has(kWriteBack) ? kPreWriteBack : kOffset;
}

// One handler per direction, size, sign extension, offset kind, offset
// direction and indexing, so a transfer runs without tests on its form.
template <bool Load, unsigned Size, bool Signed, bool Immediate, bool Up, unsigned Index>
void single_transfer(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  std::uint32_t base_addr;
  if (d.rn == 15) [[unlikely]]
    base_addr = d.thumb ? (d.pc + 4) & ~3u : d.pc + 8;
  else
    base_addr = cpu.regs[d.rn];
  std::uint32_t offset;
  if constexpr (Immediate) {
    offset = d.imm;
  } else {
    if (d.has(kShiftByReg)) internal_error("reg-shifted mem offset");
    std::uint32_t unused_carry;
    offset = shift_by_immediate(read_reg(cpu, d, d.rm), d.shift_type, d.shift_amount,
                                carry_flag(cpu.cpsr), unused_carry);
  }
  const std::uint32_t moved = Up ? base_addr + offset : base_addr - offset;
  const std::uint32_t addr = Index == kPostIndex ? base_addr : moved;
  constexpr bool write_back = Index != kOffset;

  if constexpr (Load) {
    const std::uint32_t value = load_value<Size, Signed>(bus, addr);
    if (write_back && d.rn != d.rd) write_reg(cpu, d.rn, moved);
    write_reg(cpu, d.rd, value);
  } else {
    const std::uint32_t value = d.rd == 15 ? d.pc + (d.thumb ? 4 : 12) : cpu.regs[d.rd];
    if constexpr (Size == kSizeByte)
      bus_store<std::uint8_t>(bus, addr, static_cast<std::uint8_t>(value));
    else if constexpr (Size == kSizeHalf)
      bus_store<std::uint16_t>(bus, addr & ~1u, static_cast<std::uint16_t>(value));
    else
      bus_store<std::uint32_t>(bus, addr & ~3u, value);
    if (write_back) write_reg(cpu, d.rn, moved);
  }
}

template <bool Conditional, std::size_t... I>
constexpr std::array<InstructionHandler, sizeof...(I)> make_single_transfer_handlers(std::index_sequence<I...>) {
  return {guarded<Conditional, &single_transfer<(I / 72) != 0, (I / 24) % 3, ((I / 12) % 2) != 0, ((I / 6) % 2) != 0,
                                                ((I / 3) % 2) != 0, I % 3>>()...};
}
// Indexed by ((((load * 3 + size) * 2 + signed) * 2 + immediate) * 2 + up) * 3 + indexing.
template <bool Conditional>
constexpr auto kSingleTransferHandlers =
    make_single_transfer_handlers<Conditional>(std::make_index_sequence<2 * 3 * 2 * 2 * 2 * 3>{});

template <bool Conditional>
InstructionHandler single_transfer_handler(const DecodedInstruction& d) {
  const unsigned size = std::min<unsigned>(d.size, kSizeWord);
  const bool sign = d.has(kLoad) && d.has(kSigned) && size != kSizeWord;
  return kSingleTransferHandlers<Conditional>[(((((d.has(kLoad) ? 3u : 0u) + size) * 2 + (sign ? 1 : 0)) * 2 +
                                   (d.has(kImmediate) ? 1 : 0)) * 2 + (d.has(kUp) ? 1 : 0)) * 3 + indexing(d)];
}

void execute_block_transfer(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  // An empty list transfers r15 alone and moves the base by 0x40, as the
  // hardware's 16-register footprint does.
  const std::uint16_t list = d.reg_list ? d.reg_list : 0x8000;
  const std::uint32_t span = 4u * (d.reg_list ? listed_register_count(d.reg_list) : 16u);
  const std::uint32_t base_value = read_reg(cpu, d, d.rn);
  std::uint32_t addr;
  std::uint32_t final_base;
  if (d.has(kUp)) {
    addr = d.has(kPreIndex) ? base_value + 4 : base_value;
    final_base = base_value + span;
  } else {
    addr = d.has(kPreIndex) ? base_value - span : base_value - span + 4;
    final_base = base_value - span;
  }
  const bool base_in_list = (list >> d.rn) & 1;
  const bool user_bank = d.has(kSetFlags) && !(d.has(kLoad) && (list & 0x8000));

  if (d.has(kLoad)) {
    if (d.has(kWriteBack) && !base_in_list) write_reg(cpu, d.rn, final_base);
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      const auto r = static_cast<unsigned>(std::countr_zero(bits));
      const std::uint32_t value = bus_load<std::uint32_t>(bus, addr & ~3u);
      addr += 4;
      if (r == 15) {
        if (d.has(kSetFlags)) restore_cpsr_from_spsr(cpu, bus);
        cpu.branch = value;
      } else if (user_bank) {
        user_reg(cpu, r) = value;
      } else {
        cpu.regs[r] = value;
      }
    }
    return;
  }

  const unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
  for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
    const auto r = static_cast<unsigned>(std::countr_zero(bits));
    std::uint32_t value;
    if (r == 15)
      value = d.pc + (d.thumb ? 8 : 12);
    else if (r == d.rn && d.has(kWriteBack) && r != lowest)
      value = final_base;
    else
      value = user_bank ? user_reg(cpu, r) : cpu.regs[r];
    bus_store<std::uint32_t>(bus, addr & ~3u, value);
    addr += 4;
  }
  if (d.has(kWriteBack)) write_reg(cpu, d.rn, final_base);
}

// Exception entry to `mode` at `vector`: I set, T clear, F kept; the mode's
// SPSR keeps the old CPSR and r14 the next instruction's address.
void enter_exception(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, std::uint32_t mode, std::uint32_t vector) {
  end_run(bus);
  const std::uint32_t old = cpu.cpsr;
  cpu.set_cpsr((old & 0xFFFFFF40u) | mode | kIrqDisable);
  cpu.spsr[bank_index(mode)] = old;
  cpu.regs[14] = d.pc + (d.thumb ? 2 : 4);
  cpu.branch = vector;
}

void execute_branch_exchange(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  const std::uint32_t target = read_reg(cpu, d, d.rm);
  cpu.cpsr = (target & 1) ? cpu.cpsr | kThumbBit : cpu.cpsr & ~kThumbBit;
  cpu.branch = target;
}

template <bool Link>
void execute_branch(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  if constexpr (Link) cpu.regs[14] = d.pc + 4;
  cpu.branch = d.imm;
}

void execute_long_branch_prefix(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) { cpu.regs[14] = d.imm; }

void execute_long_branch_suffix(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  const std::uint32_t target = cpu.regs[14] + d.imm * 2;
  cpu.regs[14] = (d.pc + 2) | 1;
  cpu.branch = target;
}

void execute_mrs(Cpu& cpu, MemMap&, const DecodedInstruction& d, bool) {
  const std::uint32_t* spsr = d.has(kSpsr) ? cpu.current_spsr() : nullptr;
  write_reg(cpu, d.rd, spsr ? *spsr : cpu.cpsr);
}

void execute_msr_register(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  end_run(bus);
  cpu.write_psr(d.has(kSpsr), d.field_mask, read_reg(cpu, d, d.rm));
}

void execute_msr_immediate(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  end_run(bus);
  cpu.write_psr(d.has(kSpsr), d.field_mask, d.imm);
}

void execute_software_interrupt(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool hle) {
  end_run(bus);
  if (hle) {
    // The high-level calls read r15 (a wait runs its SWI again); a run
    // stores r15 only when it ends.
    cpu.regs[15] = d.pc;
    const std::uint32_t number = d.thumb ? d.imm : (d.imm >> 16) & 0xFF;
    if (!hle_swi(cpu, bus, number)) bus.unhandled_swis |= std::uint64_t{1} << (number & 63);
    bus.bios_open = kBiosOpenAfterSwi;
  } else {
    enter_exception(cpu, bus, d, kModeSupervisor, 0x08);
  }
}

void execute_undefined(Cpu& cpu, MemMap& bus, const DecodedInstruction& d, bool) {
  enter_exception(cpu, bus, d, kModeUndefined, 0x04);
}

// The handler for a decoded instruction, with or without the condition test.
template <bool C>
InstructionHandler handler_in(const DecodedInstruction& d) {
  switch (d.kind) {
    case Kind::DataProcessing:
      return kDataProcessingHandlers<C>[((d.opcode & 15u) * kOperandForms + operand_form(d)) * 2 +
                                        (d.has(kSetFlags) ? 1 : 0)];
    case Kind::Multiply: return guarded<C, &execute_multiply>();
    case Kind::LongMultiply: return guarded<C, &execute_long_multiply>();
    case Kind::Swap: return guarded<C, &execute_swap>();
    case Kind::BranchExchange: return guarded<C, &execute_branch_exchange>();
    case Kind::Branch: return d.has(kLink) ? guarded<C, &execute_branch<true>>() : guarded<C, &execute_branch<false>>();
    case Kind::LongBranchPrefix: return guarded<C, &execute_long_branch_prefix>();
    case Kind::LongBranchSuffix: return guarded<C, &execute_long_branch_suffix>();
    case Kind::SingleTransfer: return single_transfer_handler<C>(d);
    case Kind::BlockTransfer: return guarded<C, &execute_block_transfer>();
    case Kind::Mrs: return guarded<C, &execute_mrs>();
    case Kind::MsrRegister: return guarded<C, &execute_msr_register>();
    case Kind::MsrImmediate: return guarded<C, &execute_msr_immediate>();
    case Kind::SoftwareInterrupt: return guarded<C, &execute_software_interrupt>();
    case Kind::Undefined: return guarded<C, &execute_undefined>();
  }
  internal_error("instruction kind");
}

// The handler the cache keeps for a decoded instruction: it tests the
// condition itself unless the instruction always runs.
InstructionHandler handler_for(const DecodedInstruction& d) {
  return d.cond == kCondAlways ? handler_in<false>(d) : handler_in<true>(d);
}

}  // namespace

// ---- DecodeCache ----

namespace {

// A table of empty entries in zeroed memory from the system: a page of it is
// touched only when an address falling in it is first decoded, so a machine
// that runs a few thousand addresses never pays for the whole table. An
// empty entry is all zeros (no handler).
std::shared_ptr<DecodeEntry[]> zeroed_table() {
  static_assert(std::is_trivially_copyable_v<DecodeEntry> && std::is_trivially_destructible_v<DecodeEntry>);
  auto* entries = static_cast<DecodeEntry*>(std::calloc(DecodeCache::kEntries, sizeof(DecodeEntry)));
  if (entries == nullptr) throw std::bad_alloc();
  return std::shared_ptr<DecodeEntry[]>(entries, [](DecodeEntry* p) { std::free(p); });
}

}  // namespace

DecodeCache DecodeCache::create() { return DecodeCache{zeroed_table()}; }

[[gnu::always_inline]] inline const DecodeEntry& DecodeCache::lookup(MemMap& bus, std::uint32_t pc, bool thumb) {
  const std::uint32_t index = (thumb ? pc >> 1 : pc >> 2) & kIndexMask;
  const std::uint32_t tag = thumb ? pc | 1u : pc & ~3u;
  const DecodeEntry& e = table[index];
  if (e.tag == tag && e.rom_version == bus.rom.version) [[likely]]
    return e;
  const std::uint32_t opcode =
      thumb ? fetch_opcode<std::uint16_t>(bus, pc & ~1u) : fetch_opcode<std::uint32_t>(bus, pc & ~3u);
  // Version 0 marks code outside the trusted cartridge range: it holds
  // while memory still has its opcode. A trusted address whose image
  // changed is decoded afresh, which also renews its version.
  // An empty entry is all zeros: its version never matches an image's, and
  // its missing handler tells it from ARM code at address 0 whose opcode is 0.
  if (e.tag == tag && e.rom_version == 0 && e.opcode == opcode && e.handler != nullptr) return e;
  return store(bus, index, tag, opcode,
               thumb ? decode_thumb(static_cast<std::uint16_t>(opcode), pc & ~1u) : decode_arm(opcode, pc & ~3u));
}

const DecodeEntry& DecodeCache::store(const MemMap& bus, std::uint32_t index, std::uint32_t tag, std::uint32_t opcode,
                                      const DecodedInstruction& ins) {
  if (table.use_count() > 1) {
    // Copy on write: another machine still reads the shared table.
    auto own = zeroed_table();
    std::copy_n(table.get(), kEntries, own.get());
    table = std::move(own);
  }
  DecodeEntry& e = table[index];
  e.tag = tag;
  e.opcode = opcode;
  e.ins = ins;
  e.handler = handler_for(ins);
  e.cycles = instruction_cycles(ins.pc, ins);
  e.rom_version = trusted_code_address(ins.pc) ? bus.rom.version : 0;
  return e;
}

// ---- Machine ----

Machine Machine::create(std::vector<std::uint8_t> image) {
  return Machine{Cpu{}, {}, MemMap::create(std::move(image)), DecodeCache::create()};
}

namespace {

// Executes the instruction at `pc`, which is r15, without charging its
// cycles; returns its entry and leaves the new r15 in `pc` (the caller
// stores it: instructions read r15 from their record, SWIs store it
// themselves). Nothing executed stores into the cache, so the entry stays put.
// The next address comes from `pc` itself rather than from the entry (whose
// pc is `pc` aligned to the state), so that a run of steps does not wait on
// each entry's load to find the next. `RealBios` is the bus's real_bios,
// fixed for a whole run.
// `thumb` is the state the instruction runs in (the CPU's T bit); a branch
// leaves the new state there. Only a branch or an instruction that ends the
// run (end_run) changes T.
template <bool RealBios>
[[gnu::always_inline]] inline const DecodeEntry& execute_at(Machine& m, std::uint32_t& pc, bool& thumb, bool hle) {
  Cpu& cpu = m.cpu;
  MemMap& bus = m.bus;
  if constexpr (RealBios) bus.track_bios_pc(pc | (thumb ? 1u : 0u));
  const DecodeEntry& e = m.decode_cache.lookup(bus, pc, thumb);
  const DecodedInstruction& d = e.ins;
  e.handler(cpu, bus, d, hle);
  if (cpu.branch) [[unlikely]] {
    thumb = cpu.thumb();
    pc = thumb ? *cpu.branch & ~1u : *cpu.branch & ~3u;
    cpu.branch.reset();
    // The interrupt return address is a pre-step check's case. Code reaches
    // it by a branch or from the BIOS region, whose fetches end the run.
    if (pc == kIrqReturnAddress) end_run(bus);
  } else {
    pc = thumb ? (pc & ~1u) + 2 : (pc & ~3u) + 4;
  }
  return e;
}

// execute_at for an instruction known to run in state `Thumb`.
template <bool RealBios, bool Thumb>
[[gnu::always_inline]] inline const DecodeEntry& execute_in_state(Machine& m, std::uint32_t& pc, bool& thumb, bool hle) {
  thumb = Thumb;
  return execute_at<RealBios>(m, pc, thumb, hle);
}

template <bool RealBios>
[[gnu::always_inline]] inline const DecodeEntry& execute_instruction(Machine& m, bool hle) {
  std::uint32_t pc = m.cpu.regs[15];
  bool thumb = m.cpu.thumb();
  const DecodeEntry& e = execute_at<RealBios>(m, pc, thumb, hle);
  m.cpu.regs[15] = pc;
  return e;
}

// One step: the executed instruction's entry, or null when the step was a
// halt wait, an interrupt return or an interrupt entry.
template <bool RealBios>
[[gnu::always_inline]] inline const DecodeEntry* step_inline(Machine& m) {
  MemMap& bus = m.bus;
  if (m.special_step_due() | remixer_attached(bus)) [[unlikely]] {
    if (m.special_step_due() && m.step_special()) return nullptr;
    if (remixer_attached(bus)) run_remixer_hooks(m);
  }
  const DecodeEntry& e = execute_instruction<RealBios>(m, !RealBios);
  bus.add_cycles(e.cycles);
  return &e;
}

// Instructions from r15 without the pre-step checks, the first counted in
// `steps` already, until the clock reaches run_deadline: the next event or
// sample, or earlier (below). What the checks read changes only through
// instructions that end the run at once (end_run: bus side effects, mode
// and interrupt bits, a branch to the interrupt return address) and
// through events, which end it too. The run keeps the clock in a register
// and stores it for each instruction, which sees the clock as of its
// start; r15 is stored when the run ends. As every instruction costs at
// least a cycle, a deadline at most max_steps - steps + 1 cycles ahead also
// ends the run by the last allowed step; a run that this ends early is
// followed by another. Returns the last instruction's cycles, which the
// caller charges.
template <bool RealBios>
[[gnu::always_inline]] inline std::uint32_t run_instructions(Machine& m, std::uint64_t& steps,
                                                             std::uint64_t max_steps) {
  MemMap& bus = m.bus;
  const std::uint64_t steps_left = std::min<std::uint64_t>(max_steps - steps, std::uint64_t{1} << 32);
  bus.run_deadline = std::min({bus.next_event, bus.audio_cursor, bus.clock + steps_left + 1});
  std::uint32_t pc = m.cpu.regs[15];
  bool thumb = m.cpu.thumb();
  std::uint64_t clock = bus.clock;
  for (;;) {
    // One copy of the instruction's work per state, so neither tests it.
    const std::uint32_t cycles = thumb ? execute_in_state<RealBios, true>(m, pc, thumb, !RealBios).cycles
                                       : execute_in_state<RealBios, false>(m, pc, thumb, !RealBios).cycles;
    if (clock + cycles >= bus.run_deadline) [[unlikely]] {
      // Charged onto bus.clock, which an instruction that ended the run may
      // have moved (DMA).
      m.cpu.regs[15] = pc;
      return cycles;
    }
    clock += cycles;
    bus.clock = clock;
    ++steps;
  }
}

// Steps until a step leaves frame_ready set or max_steps steps have run.
// Only line events set frame_ready, and they run only when the clock
// reaches the next event or sample, or in the halt and interrupt steps.
// After the pre-step checks let an instruction through, it and the ones
// after it run as one run of instructions (run_instructions); with
// re-mixer hooks, which look at every instruction, one at a time. Re-mixer
// slots are filled and emptied only between runs, so whether the hooks are
// looked at is decided once (`Hooks`).
template <bool RealBios, bool Hooks>
std::uint64_t run_steps_until_frame(Machine& m, std::uint64_t max_steps) {
  MemMap& bus = m.bus;
  std::uint64_t steps = 0;
  while (steps < max_steps) {
    ++steps;
    if (m.special_step_due() && m.step_special()) [[unlikely]] {
      if (bus.frame_ready) break;
      continue;
    }
    if constexpr (Hooks) {
      run_remixer_hooks(m);
      if (bus.add_cycles(execute_instruction<RealBios>(m, !RealBios).cycles) && bus.frame_ready) break;
    } else {
      if (bus.add_cycles(run_instructions<RealBios>(m, steps, max_steps)) && bus.frame_ready) break;
    }
  }
  return steps;
}

}  // namespace

DecodedInstruction Machine::execute(bool hle) {
  return (bus.real_bios ? execute_instruction<true>(*this, hle) : execute_instruction<false>(*this, hle)).ins;
}

DecodedInstruction Machine::step() {
  const DecodeEntry* e = bus.real_bios ? step_inline<true>(*this) : step_inline<false>(*this);
  return e ? e->ins : step_not_executed();
}

void Machine::advance() { bus.real_bios ? step_inline<true>(*this) : step_inline<false>(*this); }

bool Machine::step_special() {
  if (bus.halted) {
    if ((bus.reg_ie & bus.reg_if) == 0) {
      bus.add_cycles(bus.clock < bus.next_event ? bus.next_event - bus.clock : 0);
      return true;
    }
    bus.halted = false;  // wakes whatever IME and the I bit say
  }
  if (at_irq_return()) {
    irq_return_hle();
    return true;
  }
  if (irq_due()) {
    if (bus.real_bios)
      irq_enter_bios();
    else
      irq_enter_hle();
    return true;
  }
  return false;
}

std::uint64_t Machine::run_until_frame(std::uint64_t max_steps) {
  bus.frame_ready = false;
  if (remixer_attached(bus)) [[unlikely]] {
    return bus.real_bios ? run_steps_until_frame<true, true>(*this, max_steps)
                         : run_steps_until_frame<false, true>(*this, max_steps);
  }
  return bus.real_bios ? run_steps_until_frame<true, false>(*this, max_steps)
                       : run_steps_until_frame<false, false>(*this, max_steps);
}

std::uint32_t Machine::interpret_one() noexcept {
  bus.add_cycles(bus.real_bios ? execute_instruction<true>(*this, false).cycles
                               : execute_instruction<false>(*this, true).cycles);
  return cpu.regs[15] | (cpu.thumb() ? 1u : 0u);
}

namespace {

bool interrupt_trace_on() {
  static const bool on = trace_iow_enabled();
  return on;
}

void trace_interrupt(const MemMap& bus, const char* suffix) {
  if (!interrupt_trace_on()) return;
  fmt::print(stderr, "IRQDISPATCH f={} line={} if={:04x}{}\n", bus.frames,
             (bus.vline_start / kCyclesPerLine) % kLinesPerFrame, bus.reg_if, suffix);
}

}  // namespace

void Machine::irq_enter_hle() {
  trace_interrupt(bus, "");
  const std::uint32_t old_cpsr = cpu.cpsr;
  const std::uint32_t old_pc = cpu.regs[15];
  cpu.set_cpsr((old_cpsr & 0xFFFFFF40u) | 0x80u | kModeIrq);
  cpu.spsr[bank_index(kModeIrq)] = old_cpsr;
  cpu.regs[13] -= 24;
  const std::uint32_t sp = cpu.regs[13];
  const std::uint32_t pushed[6] = {cpu.regs[0], cpu.regs[1], cpu.regs[2], cpu.regs[3], cpu.regs[12], old_pc + 4};
  for (unsigned i = 0; i < 6; ++i) bus.write32(sp + 4 * i, pushed[i]);
  cpu.regs[0] = 0x04000000;
  cpu.regs[14] = kIrqReturnAddress;
  bus.bios_open = kBiosOpenAfterIrqEntry;
  cpu.regs[15] = bus.read32(kIrqHandlerPointer) & ~3u;  // the handler always starts in ARM state
  bus.add_cycles(24);
}

void Machine::irq_return_hle() {
  const std::uint32_t sp = cpu.regs[13];
  std::uint32_t popped[6];
  for (unsigned i = 0; i < 6; ++i) popped[i] = bus.read32(sp + 4 * i);
  cpu.regs[0] = popped[0];
  cpu.regs[1] = popped[1];
  cpu.regs[2] = popped[2];
  cpu.regs[3] = popped[3];
  cpu.regs[12] = popped[4];
  cpu.regs[13] = sp + 24;
  const std::uint32_t* spsr = cpu.current_spsr();
  cpu.set_cpsr(spsr ? *spsr : cpu.cpsr);
  const std::uint32_t target = popped[5] - 4;
  cpu.regs[15] = cpu.thumb() ? target & ~1u : target & ~3u;
  bus.bios_open = kBiosOpenAfterIrqReturn;
  bus.add_cycles(16);
}

void Machine::irq_enter_bios() {
  trace_interrupt(bus, " (real bios)");
  const std::uint32_t old_cpsr = cpu.cpsr;
  cpu.set_cpsr((old_cpsr & 0xFFFFFF40u) | 0x80u | kModeIrq);
  cpu.spsr[bank_index(kModeIrq)] = old_cpsr;
  cpu.regs[14] = cpu.regs[15] + 4;
  cpu.branch.reset();
  cpu.regs[15] = 0x18;
  bus.add_cycles(3);
}

}  // namespace gba
