// The block runtime's base: its integer types and flag bits, the guest key,
// the flags of additions, subtractions and logical operations (on the CPSR
// or on four flag locals), and shifts by a register with their carry.
// Includes nothing but native_abi.h and the standard library.
#pragma once

#include <cstdint>

#if __has_include("native_abi.h")
#include "native_abi.h"
#else
#include "src/native/native_abi.h"
#endif

#define RT_INLINE [[gnu::always_inline]] static inline

namespace rt {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using corvanta::MachineRecord;
using corvanta::NativeCallbackTable;

inline constexpr u32 kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kV = 1u << 28, kT = 1u << 5;

// The record's guest key: r15 | T.
RT_INLINE u32 key(const MachineRecord& r) { return r.regs[15] | ((r.cpsr >> 5) & 1u); }

RT_INLINE u32 rotr(u32 v, u32 n) { return n == 0 ? v : (v >> n) | (v << (32 - n)); }

RT_INLINE u32 carry(u32 cpsr) { return (cpsr >> 29) & 1u; }

// The flags an instruction sets, as a mask F of N (8), Z (4), C (2) and V
// (1): a flag no later instruction, exit or host call can see is left out,
// and the CPSR keeps its old value there.
RT_INLINE u32 set_flags(u32 cpsr, u32 F, u32 flags) { return (cpsr & ~(F << 28)) | (flags & (F << 28)); }

// N and Z of a result, the rest of the CPSR kept.
template <u32 F = 12>
RT_INLINE u32 nz(u32 cpsr, u32 result) {
  return set_flags(cpsr, F, (result & kN) | (result == 0 ? kZ : 0));
}

// N, Z and C of a logical operation with the shifter's carry; V kept.
template <u32 F = 14>
RT_INLINE u32 nzc(u32 cpsr, u32 result, u32 c) {
  return set_flags(cpsr, F, (result & kN) | (result == 0 ? kZ : 0) | (c << 29));
}

// a + b + carry_in, setting NZCV.
template <u32 F = 15>
RT_INLINE u32 adds(u32& cpsr, u32 a, u32 b, u32 carry_in) {
  const u64 wide = u64{a} + b + carry_in;
  const u32 r = static_cast<u32>(wide);
  if constexpr (F != 0)
    cpsr = set_flags(cpsr, F, (r & kN) | (r == 0 ? kZ : 0) | (static_cast<u32>(wide >> 32) << 29) |
                                  (((~(a ^ b) & (a ^ r)) >> 31) << 28));
  return r;
}

// a - b - (1 - carry_in), setting NZCV (C: no borrow).
template <u32 F = 15>
RT_INLINE u32 subs(u32& cpsr, u32 a, u32 b, u32 carry_in) {
  const u32 borrow = 1u - carry_in;
  const u32 r = a - b - borrow;
  if constexpr (F != 0) {
    const u32 c = u64{a} >= u64{b} + borrow ? 1u : 0u;
    cpsr = set_flags(cpsr, F, (r & kN) | (r == 0 ? kZ : 0) | (c << 29) | ((((a ^ b) & (a ^ r)) >> 31) << 28));
  }
  return r;
}

// An ordinary routine keeps N, Z, C and V apart, in four locals of 0 or 1,
// and the CPSR's other bits in `cp`: the compiler then drops a flag nothing
// reads and computes one read only where control leaves (an exit, a host
// call, the test after a run) there alone. pack gives the whole CPSR,
// unpack takes the four from one.
RT_INLINE u32 pack(u32 cp, u32 n, u32 z, u32 c, u32 v) {
  return (cp & 0x0FFFFFFFu) | (n << 31) | (z << 30) | (c << 29) | (v << 28);
}
RT_INLINE void unpack(u32 cpsr, u32& n, u32& z, u32& c, u32& v) {
  n = cpsr >> 31;
  z = (cpsr >> 30) & 1u;
  c = (cpsr >> 29) & 1u;
  v = (cpsr >> 28) & 1u;
}
// adds and subs on the four flags: the mask F as above.
template <u32 F = 15>
RT_INLINE u32 adds(u32& n, u32& z, u32& c, u32& v, u32 a, u32 b, u32 carry_in) {
  const u64 wide = u64{a} + b + carry_in;
  const u32 r = static_cast<u32>(wide);
  if constexpr ((F & 8) != 0) n = r >> 31;
  if constexpr ((F & 4) != 0) z = r == 0;
  if constexpr ((F & 2) != 0) c = static_cast<u32>(wide >> 32);
  if constexpr ((F & 1) != 0) v = (~(a ^ b) & (a ^ r)) >> 31;
  return r;
}
template <u32 F = 15>
RT_INLINE u32 subs(u32& n, u32& z, u32& c, u32& v, u32 a, u32 b, u32 carry_in) {
  const u32 borrow = 1u - carry_in;
  const u32 r = a - b - borrow;
  if constexpr ((F & 8) != 0) n = r >> 31;
  if constexpr ((F & 4) != 0) z = r == 0;
  if constexpr ((F & 2) != 0) c = u64{a} >= u64{b} + borrow;
  if constexpr ((F & 1) != 0) v = ((a ^ b) & (a ^ r)) >> 31;
  return r;
}

// Shifts by the low byte of a register (`amount` already masked): 0 keeps
// value and carry; 32 and above as the architecture says.
RT_INLINE u32 lsl_reg(u32 v, u32 amount, u32 carry_in, u32& c) {
  if (amount == 0) return c = carry_in, v;
  if (amount < 32) return c = (v >> (32 - amount)) & 1, v << amount;
  c = amount == 32 ? (v & 1) : 0;
  return 0;
}
RT_INLINE u32 lsr_reg(u32 v, u32 amount, u32 carry_in, u32& c) {
  if (amount == 0) return c = carry_in, v;
  if (amount < 32) return c = (v >> (amount - 1)) & 1, v >> amount;
  c = amount == 32 ? (v >> 31) : 0;
  return 0;
}
RT_INLINE u32 asr_reg(u32 v, u32 amount, u32 carry_in, u32& c) {
  if (amount == 0) return c = carry_in, v;
  if (amount < 32) return c = (v >> (amount - 1)) & 1, static_cast<u32>(static_cast<std::int32_t>(v) >> amount);
  c = v >> 31;
  return static_cast<u32>(static_cast<std::int32_t>(v) >> 31);
}
RT_INLINE u32 ror_reg(u32 v, u32 amount, u32 carry_in, u32& c) {
  if (amount == 0) return c = carry_in, v;
  const u32 r = amount & 31;
  if (r == 0) return c = v >> 31, v;
  c = (v >> (r - 1)) & 1;
  return rotr(v, r);
}

}  // namespace rt
