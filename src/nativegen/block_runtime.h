// The few helpers generated blocks share: flags of additions and
// subtractions, shifts by a register with their carry, the condition test,
// and the rare state changes that go through the callback table (SPSR
// restore, the user bank of block transfers). Everything else a block does
// is written out as straight statements with its constants folded.
//
// Generated sources include it beside native_abi.h; the program carries its
// text, so it includes nothing but that header and the standard library.
#pragma once

#include <bit>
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

inline constexpr u32 kN = 1u << 31, kZ = 1u << 30, kC = 1u << 29, kT = 1u << 5;

// The record's guest key: r15 | T.
RT_INLINE u32 key(const MachineRecord& r) { return r.regs[15] | ((r.cpsr >> 5) & 1u); }

RT_INLINE u32 carry(u32 cpsr) { return (cpsr >> 29) & 1u; }

// N and Z of a result, the rest of the CPSR kept.
RT_INLINE u32 nz(u32 cpsr, u32 result) { return (cpsr & 0x3FFFFFFFu) | (result & kN) | (result == 0 ? kZ : 0); }

// N, Z and C of a logical operation with the shifter's carry; V kept.
RT_INLINE u32 nzc(u32 cpsr, u32 result, u32 c) {
  return (cpsr & 0x1FFFFFFFu) | (result & kN) | (result == 0 ? kZ : 0) | (c << 29);
}

// a + b + carry_in, setting NZCV.
RT_INLINE u32 adds(u32& cpsr, u32 a, u32 b, u32 carry_in) {
  const u64 wide = u64{a} + b + carry_in;
  const u32 r = static_cast<u32>(wide);
  cpsr = (cpsr & 0x0FFFFFFFu) | (r & kN) | (r == 0 ? kZ : 0) | (static_cast<u32>(wide >> 32) << 29) |
         (((~(a ^ b) & (a ^ r)) >> 31) << 28);
  return r;
}

// a - b - (1 - carry_in), setting NZCV (C: no borrow).
RT_INLINE u32 subs(u32& cpsr, u32 a, u32 b, u32 carry_in) {
  const u32 borrow = 1u - carry_in;
  const u32 r = a - b - borrow;
  const u32 c = u64{a} >= u64{b} + borrow ? 1u : 0u;
  cpsr = (cpsr & 0x0FFFFFFFu) | (r & kN) | (r == 0 ? kZ : 0) | (c << 29) | ((((a ^ b) & (a ^ r)) >> 31) << 28);
  return r;
}

// Condition `cond` (0-15) on the CPSR's flags.
RT_INLINE bool cond(unsigned cond, u32 cpsr) {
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
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    case 14: return true;
    default: return false;
  }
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
  return std::rotr(v, static_cast<int>(r));
}

// Loads as the interpreter makes them: unaligned words and halfwords rotate,
// a signed halfword at an odd address loads its byte.
RT_INLINE u32 load32(const NativeCallbackTable* t, gba::Machine* m, u32 a) {
  return std::rotr(t->read32(m, a & ~3u), static_cast<int>(8 * (a & 3)));
}
RT_INLINE u32 load16(const NativeCallbackTable* t, gba::Machine* m, u32 a) {
  return std::rotr(t->read16(m, a & ~1u) & 0xFFFFu, static_cast<int>(8 * (a & 1)));
}
RT_INLINE u32 load16s(const NativeCallbackTable* t, gba::Machine* m, u32 a) {
  if (a & 1) return static_cast<u32>(static_cast<std::int8_t>(t->read8(m, a)));
  return static_cast<u32>(static_cast<std::int16_t>(t->read16(m, a)));
}
RT_INLINE u32 load8s(const NativeCallbackTable* t, gba::Machine* m, u32 a) {
  return static_cast<u32>(static_cast<std::int8_t>(t->read8(m, a)));
}

// CPSR := SPSR of the current mode (nothing in User or System mode), banked
// registers switching. write_psr keeps T in privileged modes, so T is taken
// over here.
[[gnu::noinline]] inline void restore_spsr(const NativeCallbackTable* t, gba::Machine* m, MachineRecord& r) {
  const u32 spsr = t->read_psr(m, 1);
  t->write_psr(m, 0, 0xF, spsr);
  r.cpsr = (r.cpsr & ~kT) | (spsr & kT);
}

// Whether the mode has its own r13/r14 (FIQ also r8-r12): the user bank of
// an S-bit block transfer is then reached through System mode.
RT_INLINE bool banked_mode(u32 cpsr) {
  switch (cpsr & 0x1F) {
    case 0x11: case 0x12: case 0x13: case 0x17: case 0x1B: return true;
    default: return false;
  }
}

// Switches to System mode for a user-bank transfer; returns the CPSR to go
// back to (0 when no switch was needed).
[[gnu::noinline]] inline u32 enter_user_bank(const NativeCallbackTable* t, gba::Machine* m, const MachineRecord& r) {
  const u32 old = r.cpsr;
  if (!banked_mode(old)) return 0;
  t->write_psr(m, 0, 1, (old & ~0x1Fu) | 0x1Fu);
  return old;
}
[[gnu::noinline]] inline void leave_user_bank(const NativeCallbackTable* t, gba::Machine* m, u32 old) {
  if (old != 0) t->write_psr(m, 0, 1, old);
}

// Whether a store of `length` bytes at `a` may have changed code in RAM at
// [lo, lo + span) of region `region` (2 or 3, mirrors included), or wrote an
// I/O register (which may start a copy into RAM).
RT_INLINE bool store_hits_code(u32 a, u32 length, u32 region, u32 lo, u32 span) {
  const u32 r = a >> 24;
  if (r == 4) return true;
  if (r != region) return false;
  const u32 off = a & (region == 2 ? 0x3FFFFu : 0x7FFFu);
  return off + length > lo && off < lo + span;
}

}  // namespace rt
