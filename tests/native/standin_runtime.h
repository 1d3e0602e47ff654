// Instruction semantics for the stand-in native libraries. A generated block
// runs decoded guest instructions through the callback table: registers in
// the machine record, everything else through the slots. Each instruction
// behaves exactly as the interpreter's, and charges the interpreter's cycles
// once, after its own bus accesses.
//
// `run_one<D, Cycles>` is specialised per instruction at compile time, so a
// generated block folds to straight code.
#pragma once

#include <bit>
#include <cstdint>

#include "gba-core/src/alu.h"
#include "gba-core/src/decode.h"
#include "src/native/native_abi.h"

namespace standin {

using corvanta::MachineRecord;
using corvanta::NativeCallbackTable;
using gba::DecodedInstruction;
using gba::Kind;

inline constexpr std::uint32_t kFlagN = 1u << 31;
inline constexpr std::uint32_t kFlagZ = 1u << 30;
inline constexpr std::uint32_t kThumb = 1u << 5;

// Lives for one run_one call. Registers and CPSR are changed directly through r; memory, cycles,
// PSR moves and SWIs go through the slots of t, which take m.
struct Context {
  const NativeCallbackTable* t;
  gba::Machine* m;
  MachineRecord* r;
  // A write to r15 by the executing instruction, applied when it completes.
  bool branch = false;
  // The raw value as written; run_one clears its low bits at the end, by the Thumb bit in force
  // then.
  std::uint32_t target = 0;
};

constexpr bool has(const DecodedInstruction& d, std::uint16_t flag) { return (d.flags & flag) != 0; }

constexpr bool condition_passes(unsigned cond, std::uint32_t cpsr) {
  const bool n = cpsr >> 31, z = (cpsr >> 30) & 1, c = (cpsr >> 29) & 1, v = (cpsr >> 28) & 1;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    // Signed less-than needs V as well as N: comparing 0x80000000 with 1 gives 0x7FFFFFFF, so N is
    // 0 and V is 1, and the condition rightly passes.
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    // Condition 15 never passes, so such an instruction has no effect beyond its cycles and the
    // step to the next address.
    default: return false;
  }
}

// The caller supplies the value for r15, because regs[15] holds the instruction's own address and
// not the one read ahead by the pipeline.
inline std::uint32_t read_reg(const Context& c, unsigned r, std::uint32_t r15) { return r == 15 ? r15 : c.r->regs[r]; }

// A write to r15 is held back, so slots called later in the same instruction still find its own
// address there.
inline void write_reg(Context& c, unsigned r, std::uint32_t value) {
  if (r == 15) {
    c.branch = true;
    c.target = value;
  } else {
    c.r->regs[r] = value;
  }
}

// carry and overflow must be 0 or 1, as they are shifted into place unmasked. A zero result with
// carry 1 and overflow 0 makes the top four bits 0110.
inline void set_nzcv(Context& c, std::uint32_t result, std::uint32_t carry, std::uint32_t overflow) {
  c.r->cpsr = (c.r->cpsr & 0x0FFFFFFF) | (result & kFlagN) | (result == 0 ? kFlagZ : 0) | (carry << 29) | (overflow << 28);
}

inline void set_nz(Context& c, std::uint32_t result) {
  c.r->cpsr = (c.r->cpsr & ~(kFlagN | kFlagZ)) | (result & kFlagN) | (result == 0 ? kFlagZ : 0);
}

using gba::shift_by_immediate;

template <DecodedInstruction D>
constexpr std::uint32_t pipeline_pc() {
  return D.pc + (D.thumb ? 4 : 8);
}

// Whether the stand-ins can run an instruction natively. The rest (exception
// returns, user-bank transfers, undefined instructions) needs banked state
// that only the host reaches; the host interprets them.
constexpr bool supported(const DecodedInstruction& d) {
  switch (d.kind) {
    case Kind::DataProcessing: return !(has(d, gba::kSetFlags) && d.rd == 15);
    case Kind::BlockTransfer: return !has(d, gba::kSetFlags);
    // single_transfer shifts its offset by the constant D.shift_amount, so an amount held in a
    // register has no path there.
    case Kind::SingleTransfer: return !has(d, gba::kShiftByReg);
    case Kind::Undefined: return false;
    default: return true;
  }
}

template <DecodedInstruction D>
inline void data_processing(Context& c) {
  const std::uint32_t cpsr = c.r->cpsr;
  const std::uint32_t carry_in = (cpsr >> 29) & 1;
  std::uint32_t r15 = pipeline_pc<D>();
  std::uint32_t shifter_carry;
  const std::uint32_t op2 = gba::shifter_operand(D, carry_in, r15, shifter_carry,
                                                 [&](unsigned r, std::uint32_t pc) { return read_reg(c, r, pc); });
  // Keep this read after op2: it uses the value r15 holds once shifter_operand has run.
  const std::uint32_t a = read_reg(c, D.rn, r15);
  std::uint32_t carry = shifter_carry;
  std::uint32_t overflow = (cpsr >> 28) & 1;
  bool arithmetic;
  const std::uint32_t result = gba::data_operation(D.opcode, a, op2, carry_in, carry, overflow, arithmetic);
  // Arithmetic operations set C and V from the result; logical ones take C from the shifter and
  // keep the old V.
  if constexpr (has(D, gba::kSetFlags)) {
    if (arithmetic)
      set_nzcv(c, result, carry, overflow);
    else
      set_nzcv(c, result, shifter_carry, (cpsr >> 28) & 1);
  }
  // The opcodes from kTst to kCmn set flags and have no destination.
  if constexpr (D.opcode < gba::kTst || D.opcode > gba::kCmn) write_reg(c, D.rd, result);
}

template <DecodedInstruction D>
inline std::uint32_t load_value(Context& c, std::uint32_t addr) {
  if constexpr (D.size == gba::kSizeByte) {
    const auto b = static_cast<std::uint8_t>(c.t->read8(c.m, addr));
    return has(D, gba::kSigned) ? static_cast<std::uint32_t>(static_cast<std::int8_t>(b)) : b;
  } else if constexpr (D.size == gba::kSizeHalf) {
    if constexpr (has(D, gba::kSigned)) {
      // A signed halfword load from an odd address loads just that byte, sign-extended: 0x80
      // becomes 0xFFFFFF80.
      if (addr & 1) return static_cast<std::uint32_t>(static_cast<std::int8_t>(c.t->read8(c.m, addr)));
      return static_cast<std::uint32_t>(static_cast<std::int16_t>(c.t->read16(c.m, addr)));
    }
    // An odd address reads the aligned halfword and rotates it by 8 bits: 0x1234 becomes
    // 0x34000012.
    return std::rotr(c.t->read16(c.m, addr & ~1u) & 0xFFFF, static_cast<int>(8 * (addr & 1)));
  } else {
    // A misaligned load rotates the aligned word so that the addressed byte comes lowest:
    // 0x11223344 at offset 1 gives 0x44112233.
    return std::rotr(c.t->read32(c.m, addr & ~3u), static_cast<int>(8 * (addr & 3)));
  }
}

template <DecodedInstruction D>
inline void single_transfer(Context& c) {
  std::uint32_t base_addr;
  // Thumb rounds the r15 base down to a word: at 0x08000102 it is 0x08000104, not 0x08000106.
  if constexpr (D.rn == 15)
    base_addr = D.thumb ? (D.pc + 4) & ~3u : D.pc + 8;
  else
    base_addr = c.r->regs[D.rn];
  std::uint32_t offset;
  if constexpr (has(D, gba::kImmediate)) {
    offset = D.imm;
  } else {
    std::uint32_t unused;
    offset = shift_by_immediate(read_reg(c, D.rm, pipeline_pc<D>()), D.shift_type, D.shift_amount, (c.r->cpsr >> 29) & 1, unused);
  }
  const std::uint32_t moved = has(D, gba::kUp) ? base_addr + offset : base_addr - offset;
  const std::uint32_t addr = has(D, gba::kPreIndex) ? moved : base_addr;
  // Post-indexing uses the old base as the address and writes the moved one back whether or not
  // the flag is set.
  constexpr bool write_back = has(D, gba::kWriteBack) || !has(D, gba::kPreIndex);
  if constexpr (has(D, gba::kLoad)) {
    const std::uint32_t value = load_value<D>(c, addr);
    // When base and destination are the same register, the loaded value wins.
    if (write_back && D.rn != D.rd) write_reg(c, D.rn, moved);
    write_reg(c, D.rd, value);
  } else {
    const std::uint32_t value = D.rd == 15 ? D.pc + (D.thumb ? 4 : 12) : c.r->regs[D.rd];
    if constexpr (D.size == gba::kSizeByte)
      c.t->write8(c.m, addr, value & 0xFF);
    else if constexpr (D.size == gba::kSizeHalf)
      c.t->write16(c.m, addr & ~1u, value & 0xFFFF);
    else
      c.t->write32(c.m, addr & ~3u, value);
    // The base changes after the store, so storing the base register itself stores its old value.
    if (write_back) write_reg(c, D.rn, moved);
  }
}

template <DecodedInstruction D>
inline void block_transfer(Context& c) {
  // An empty list transfers r15 alone but moves the base by 16 words, 0x40 bytes.
  constexpr std::uint16_t list = D.reg_list ? D.reg_list : 0x8000;
  constexpr std::uint32_t span = 4u * (D.reg_list ? gba::listed_register_count(D.reg_list) : 16u);
  const std::uint32_t base_value = read_reg(c, D.rn, pipeline_pc<D>());
  std::uint32_t addr;
  std::uint32_t final_base;
  // addr becomes the lowest address in each mode, since both loops count upwards. Three registers
  // below 0x03007F00 start at 0x03007EF4 with pre-indexing and at 0x03007EF8 without; the final
  // base is 0x03007EF4 either way.
  if constexpr (has(D, gba::kUp)) {
    addr = has(D, gba::kPreIndex) ? base_value + 4 : base_value;
    final_base = base_value + span;
  } else {
    addr = has(D, gba::kPreIndex) ? base_value - span : base_value - span + 4;
    final_base = base_value - span;
  }
  constexpr bool base_in_list = (list >> D.rn) & 1;
  if constexpr (has(D, gba::kLoad)) {
    // With the base in the list, the value loaded for it stays and no write-back happens.
    if (has(D, gba::kWriteBack) && !base_in_list) write_reg(c, D.rn, final_base);
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      const auto r = static_cast<unsigned>(std::countr_zero(bits));
      const std::uint32_t value = c.t->read32(c.m, addr & ~3u);
      addr += 4;
      write_reg(c, r, value);
    }
  } else {
    // A base that is the first register stored goes out with its old value; further down the list
    // it goes out already updated. With base r1, {r1, r2} stores the old r1 and {r0, r1} the new
    // one.
    constexpr unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
    for (std::uint32_t bits = list; bits != 0; bits &= bits - 1) {
      const auto r = static_cast<unsigned>(std::countr_zero(bits));
      std::uint32_t value;
      if (r == 15)
        value = D.pc + (D.thumb ? 8 : 12);
      else if (r == D.rn && has(D, gba::kWriteBack) && r != lowest)
        value = final_base;
      else
        value = c.r->regs[r];
      c.t->write32(c.m, addr & ~3u, value);
      addr += 4;
    }
    // Must follow the loop, which still reads the old base from the registers.
    if (has(D, gba::kWriteBack)) write_reg(c, D.rn, final_base);
  }
}

// Runs the instruction at D.pc (r15 holds D.pc on entry) and returns the
// guest key of the next one.
template <DecodedInstruction D, std::uint32_t Cycles>
inline std::uint32_t run_one(const NativeCallbackTable* t, gba::Machine* m) {
  static_assert(supported(D));
  Context c{t, m, corvanta::machine_record(m)};
  MachineRecord& r = *c.r;
  // A failed condition skips the body, yet r15 still advances and the full Cycles are charged.
  if (condition_passes(D.cond, r.cpsr)) {
    if constexpr (D.kind == Kind::DataProcessing) {
      data_processing<D>(c);
    } else if constexpr (D.kind == Kind::Multiply) {
      std::uint32_t result = read_reg(c, D.rm, pipeline_pc<D>()) * read_reg(c, D.rs, pipeline_pc<D>());
      if constexpr (has(D, gba::kAccumulate)) result += read_reg(c, D.rn, pipeline_pc<D>());
      write_reg(c, D.rd, result);
      if constexpr (has(D, gba::kSetFlags)) set_nz(c, result);
    } else if constexpr (D.kind == Kind::LongMultiply) {
      const std::uint32_t a = read_reg(c, D.rm, pipeline_pc<D>());
      const std::uint32_t b = read_reg(c, D.rs, pipeline_pc<D>());
      // The operands are widened before multiplying: 0xFFFFFFFF times 2 is 0xFFFFFFFFFFFFFFFE
      // signed and 0x1FFFFFFFE unsigned.
      std::uint64_t result = has(D, gba::kSigned)
                                 ? static_cast<std::uint64_t>(std::int64_t{static_cast<std::int32_t>(a)} *
                                                              static_cast<std::int32_t>(b))
                                 : std::uint64_t{a} * b;
      // rd holds the high word and rn the low one; both are read here before the result overwrites
      // them.
      if constexpr (has(D, gba::kAccumulate))
        result += (std::uint64_t{read_reg(c, D.rd, pipeline_pc<D>())} << 32) | read_reg(c, D.rn, pipeline_pc<D>());
      write_reg(c, D.rn, static_cast<std::uint32_t>(result));
      write_reg(c, D.rd, static_cast<std::uint32_t>(result >> 32));
      // N is bit 63 and Z covers all 64 bits, so 0x100000000 is not zero although its low word is.
      if constexpr (has(D, gba::kSetFlags))
        r.cpsr = (r.cpsr & ~(kFlagN | kFlagZ)) | (static_cast<std::uint32_t>(result >> 32) & kFlagN) |
                 (result == 0 ? kFlagZ : 0);
    } else if constexpr (D.kind == Kind::Swap) {
      const std::uint32_t addr = read_reg(c, D.rn, pipeline_pc<D>());
      // Read before rd is written, so the same register can give the stored value and receive the
      // loaded one.
      const std::uint32_t value = read_reg(c, D.rm, pipeline_pc<D>());
      std::uint32_t loaded;
      if constexpr (has(D, gba::kByte)) {
        loaded = t->read8(m, addr) & 0xFF;
        t->write8(m, addr, value & 0xFF);
      } else {
        loaded = std::rotr(t->read32(m, addr & ~3u), static_cast<int>(8 * (addr & 3)));
        t->write32(m, addr & ~3u, value);
      }
      write_reg(c, D.rd, loaded);
    } else if constexpr (D.kind == Kind::BranchExchange) {
      const std::uint32_t target = read_reg(c, D.rm, pipeline_pc<D>());
      // Bit 0 of the target selects Thumb. It has to be set before the end of run_one, where the
      // new state decides how the target is aligned.
      r.cpsr = (target & 1) ? r.cpsr | kThumb : r.cpsr & ~kThumb;
      write_reg(c, 15, target);
    } else if constexpr (D.kind == Kind::Branch) {
      if constexpr (has(D, gba::kLink)) r.regs[14] = D.pc + 4;
      write_reg(c, 15, D.imm);
    } else if constexpr (D.kind == Kind::LongBranchPrefix) {
      r.regs[14] = D.imm;
    } else if constexpr (D.kind == Kind::LongBranchSuffix) {
      // Take the target from r14 before the next line replaces it with the return address. That
      // address has bit 0 set for Thumb: a suffix at 0x08000202 leaves 0x08000205.
      const std::uint32_t target = r.regs[14] + D.imm * 2;
      r.regs[14] = (D.pc + 2) | 1;
      write_reg(c, 15, target);
    } else if constexpr (D.kind == Kind::SingleTransfer) {
      single_transfer<D>(c);
    } else if constexpr (D.kind == Kind::BlockTransfer) {
      block_transfer<D>(c);
    } else if constexpr (D.kind == Kind::Mrs) {
      write_reg(c, D.rd, t->read_psr(m, has(D, gba::kSpsr) ? 1 : 0));
    } else if constexpr (D.kind == Kind::MsrRegister) {
      t->write_psr(m, has(D, gba::kSpsr) ? 1 : 0, D.field_mask, read_reg(c, D.rm, pipeline_pc<D>()));
    } else if constexpr (D.kind == Kind::MsrImmediate) {
      t->write_psr(m, has(D, gba::kSpsr) ? 1 : 0, D.field_mask, D.imm);
    } else if constexpr (D.kind == Kind::SoftwareInterrupt) {
      // r15 still holds the SWI's own address: a waiting BIOS call resumes there.
      constexpr std::uint32_t number = D.thumb ? D.imm : (D.imm >> 16) & 0xFF;
      // Returns at once: the slot receives the return address and the cycles and supplies the next
      // key, so the r15 update and the charge below must not run as well.
      return t->swi(m, number, D.pc + (D.thumb ? 2 : 4), Cycles);
    }
  }
  // Uses the Thumb bit as the instruction left it: a BranchExchange to 0x08000201 ends with r15 at
  // 0x08000200.
  if (c.branch)
    r.regs[15] = (r.cpsr & kThumb) ? c.target & ~1u : c.target & ~3u;
  else
    r.regs[15] = D.pc + (D.thumb ? 2 : 4);
  t->add_cycles(m, Cycles);
  // The key is taken from the record last, once r15 and the Thumb bit have their new values.
  return corvanta::record_key(r);
}

}  // namespace standin
