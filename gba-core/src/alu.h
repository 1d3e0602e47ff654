// Barrel shifter, adder and data-processing operations of the ARM7TDMI,
// shared by the interpreter and the stand-in native libraries so both
// compute results and flags the same way.
#pragma once

#include <bit>
#include <cstdint>

#include "gba-core/src/decode.h"

namespace gba {

// Shift by an immediate amount: LSR and ASR by 0 mean 32, ROR by 0 is RRX,
// LSL by 0 keeps value and carry.
constexpr std::uint32_t shift_by_immediate(std::uint32_t v, Shift type, unsigned amount, std::uint32_t carry_in,
                                           std::uint32_t& carry) {
  switch (type) {
    case Shift::Lsl:
      if (amount == 0) {
        carry = carry_in;
        return v;
      }
      carry = (v >> (32 - amount)) & 1;
      return v << amount;
    case Shift::Lsr:
      if (amount == 0) {
        carry = v >> 31;
        return 0;
      }
      carry = (v >> (amount - 1)) & 1;
      return v >> amount;
    case Shift::Asr:
      if (amount == 0) amount = 32;
      carry = (v >> (amount - 1)) & 1;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> (amount == 32 ? 31 : amount));
    default:
      if (amount == 0) {
        carry = v & 1;
        return (carry_in << 31) | (v >> 1);
      }
      carry = (v >> (amount - 1)) & 1;
      return std::rotr(v, static_cast<int>(amount));
  }
}

// Shift by the low byte of a register: 0 leaves value and carry; 32 and
// above follow the architecture (LSL/LSR give 0, ASR the sign, ROR wraps).
constexpr std::uint32_t shift_by_register(std::uint32_t v, Shift type, unsigned amount, std::uint32_t carry_in,
                                          std::uint32_t& carry) {
  if (amount == 0) {
    carry = carry_in;
    return v;
  }
  switch (type) {
    case Shift::Lsl:
      if (amount < 32) {
        carry = (v >> (32 - amount)) & 1;
        return v << amount;
      }
      carry = amount == 32 ? (v & 1) : 0;
      return 0;
    case Shift::Lsr:
      if (amount < 32) {
        carry = (v >> (amount - 1)) & 1;
        return v >> amount;
      }
      carry = amount == 32 ? (v >> 31) : 0;
      return 0;
    case Shift::Asr:
      if (amount < 32) {
        carry = (v >> (amount - 1)) & 1;
        return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> amount);
      }
      carry = v >> 31;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> 31);
    default: {
      const unsigned r = amount & 31;
      if (r == 0) {
        carry = v >> 31;
        return v;
      }
      carry = (v >> (r - 1)) & 1;
      return std::rotr(v, static_cast<int>(r));
    }
  }
}

constexpr std::uint32_t add_overflow(std::uint32_t a, std::uint32_t b, std::uint32_t r) { return (~(a ^ b) & (a ^ r)) >> 31; }
constexpr std::uint32_t sub_overflow(std::uint32_t a, std::uint32_t b, std::uint32_t r) { return ((a ^ b) & (a ^ r)) >> 31; }

// a - b - borrow, with the carry meaning "no borrow".
constexpr std::uint32_t subtract(std::uint32_t a, std::uint32_t b, std::uint32_t carry_in, std::uint32_t& carry,
                                 std::uint32_t& overflow) {
  const std::uint32_t borrow = 1 - carry_in;
  const std::uint32_t r = a - b - borrow;
  carry = static_cast<std::uint64_t>(a) >= static_cast<std::uint64_t>(b) + borrow ? 1 : 0;
  overflow = sub_overflow(a, b, r);
  return r;
}

constexpr std::uint32_t add(std::uint32_t a, std::uint32_t b, std::uint32_t carry_in, std::uint32_t& carry,
                            std::uint32_t& overflow) {
  const std::uint64_t wide = static_cast<std::uint64_t>(a) + b + carry_in;
  const auto r = static_cast<std::uint32_t>(wide);
  carry = static_cast<std::uint32_t>(wide >> 32);
  overflow = add_overflow(a, b, r);
  return r;
}

// The second operand of a data-processing instruction, with the shifter's
// carry in `carry`: an immediate (its rotation gives the carry), a register
// shifted by a register, or a register shifted by an immediate. The
// register-shift form reads r15 one word further on, so it moves `r15` on
// for the caller's first-operand read too. `read(r, r15)` reads register r.
template <class ReadReg>
[[gnu::always_inline]] constexpr std::uint32_t shifter_operand(const DecodedInstruction& d, std::uint32_t carry_in,
                                                               std::uint32_t& r15, std::uint32_t& carry,
                                                               ReadReg&& read) {
  carry = carry_in;
  if (d.flags & kImmediate) {
    if (d.shift_amount != 0) carry = d.imm >> 31;
    return d.imm;
  }
  if (d.flags & kShiftByReg) {
    r15 += 4;
    const std::uint32_t amount = read(d.rs, r15) & 0xFF;
    return shift_by_register(read(d.rm, r15), d.shift_type, amount, carry_in, carry);
  }
  return shift_by_immediate(read(d.rm, r15), d.shift_type, d.shift_amount, carry_in, carry);
}

// The data-processing operation `opcode` on a and op2. Arithmetic
// operations set carry and overflow and report `arithmetic`; logical ones
// leave both for the caller, who takes the shifter's carry instead.
[[gnu::always_inline]] constexpr std::uint32_t data_operation(unsigned opcode, std::uint32_t a, std::uint32_t op2,
                                                              std::uint32_t carry_in, std::uint32_t& carry,
                                                              std::uint32_t& overflow, bool& arithmetic) {
  arithmetic = true;
  switch (opcode) {
    case kAnd: case kTst: arithmetic = false; return a & op2;
    case kEor: case kTeq: arithmetic = false; return a ^ op2;
    case kSub: case kCmp: return subtract(a, op2, 1, carry, overflow);
    case kRsb: return subtract(op2, a, 1, carry, overflow);
    case kAdd: case kCmn: return add(a, op2, 0, carry, overflow);
    case kAdc: return add(a, op2, carry_in, carry, overflow);
    case kSbc: return subtract(a, op2, carry_in, carry, overflow);
    case kRsc: return subtract(op2, a, carry_in, carry, overflow);
    case kOrr: arithmetic = false; return a | op2;
    case kMov: arithmetic = false; return op2;
    case kBic: arithmetic = false; return a & ~op2;
    default: arithmetic = false; return ~op2;  // kMvn
  }
}

}  // namespace gba
