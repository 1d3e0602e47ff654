// The few helpers generated blocks share: flags of additions and
// subtractions, shifts by a register with their carry, the block's local
// state (clock and deadline, registers spilled around host calls), memory
// accesses with their direct paths, the guards of code in work RAM, and the
// rare state changes that go through the callback table (SPSR restore, the
// user bank of block transfers). Everything else a block does is written
// out as straight statements with its constants folded.
//
// Generated sources include it beside native_abi.h; the program carries its
// text, so it includes nothing but that header and the standard library.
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

// ---- A block's local state ----

using corvanta::NativeView;

// What a block keeps in locals while it runs: the table, the machine, its
// view, and the clock with the deadline at which the bus would run events
// or produce a sample. `poll` is set by every host call that may have
// written memory, moved the clock or the deadline, or changed what
// should_yield answers (events, reads and writes through the table,
// status-register writes, BIOS calls).
struct Ctx {
  const NativeCallbackTable* t;
  gba::Machine* m;
  const NativeView* v;
  u64 clk;
  u64 dl;
  bool poll;
};

RT_INLINE u64 deadline(const NativeView* v) {
  const u64 e = *v->next_event, s = *v->audio_cursor;
  return e < s ? e : s;
}
RT_INLINE Ctx enter(const NativeCallbackTable* t, gba::Machine* m) {
  const NativeView* v = &corvanta::native_view(m);
  return Ctx{t, m, v, *v->clock, deadline(v), false};
}
RT_INLINE MachineRecord& rec(const Ctx& c) { return *corvanta::machine_record(c.m); }
// Around a host call that needs only the clock.
RT_INLINE void out(Ctx& c) { *c.v->clock = c.clk; }
RT_INLINE void in(Ctx& c) {
  c.clk = *c.v->clock;
  c.dl = deadline(c.v);
}
// Around a host call that reads or changes the registers: the locals go to
// the record and come back from it.
// Written out rather than looped, so that the registers stay scalars even
// where the compiler unrolls no loop.
RT_INLINE void copy_regs(u32* to, const u32* from) {
  to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = from[3];
  to[4] = from[4], to[5] = from[5], to[6] = from[6], to[7] = from[7];
  to[8] = from[8], to[9] = from[9], to[10] = from[10], to[11] = from[11];
  to[12] = from[12], to[13] = from[13], to[14] = from[14], to[15] = from[15];
}
RT_INLINE void spill(Ctx& c, const u32* g, u32 cp) {
  MachineRecord& r = rec(c);
  if (g != r.regs) copy_regs(r.regs, g);
  r.cpsr = cp;
  out(c);
}
RT_INLINE void fill(Ctx& c, u32* g, u32& cp) {
  const MachineRecord& r = rec(c);
  if (g != r.regs) copy_regs(g, r.regs);
  cp = r.cpsr;
  in(c);
}

// The events due run when the clock has reached the deadline, exactly
// where the bus's add_cycles would run them.
RT_INLINE void check(Ctx& c) {
  if (c.clk >= c.dl) [[unlikely]] {
    out(c);
    c.t->add_cycles(c.m, 0);
    in(c);
    c.poll = true;
  }
}
// An instruction's cycles, then the deadline's test.
RT_INLINE void charge(Ctx& c, u32 n) {
  c.clk += n;
  check(c);
}

// The test after an instruction of a routine, out of line: the events due
// when the clock has reached the deadline, then whether the host wants
// control back (r15 and CPSR as given). The caller reloads the clock and
// the deadline.
[[gnu::noinline, gnu::cold]] inline bool step_events(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u64 dl,
                                                     u32 pc, u32 cp) {
  *corvanta::native_view(m).clock = clk;
  if (clk >= dl) t->add_cycles(m, 0);
  MachineRecord& r = *corvanta::machine_record(m);
  r.regs[15] = pc;
  r.cpsr = cp;
  return t->should_yield(m);
}

// Whether the host wants control back (r15 and CPSR describe the state).
RT_INLINE bool yield(Ctx& c, const u32* g, u32 cp) {
  MachineRecord& r = rec(c);
  r.regs[15] = g[15];
  r.cpsr = cp;
  out(c);
  return c.t->should_yield(c.m);
}

// ---- Chaining of one-instruction blocks ----

// A one-instruction block whose step called no host slot (c.poll clear: no
// event ran, no interrupt was raised, no watched access was made) may go on
// to the next key's block instead of returning: the block chain_to gives,
// null when the host allows no chain now (its table is kNoChain) or the key
// has no block in its direct table (no single candidate, or a hook's key).
// Out of line, by value, so that the block's context stays in registers.
[[gnu::noinline]] inline corvanta::NativeBlockFn chain_to(const NativeView* v, u32 key) {
  return corvanta::direct_block(v->chain, key);
}
// Whether the block may go on to the block of its own library it knows to
// be the next key's without the lookup: `bits` is kFastChain and the next
// key's fast_chain_bit.
RT_INLINE bool own_chain(const Ctx& c, u32 bits) { return c.v->fast & bits; }
// Whether a group's blocks may go on to each other without the lookup:
// kFastChain, or each slot of `slots` (the fast_chain_bit of every key of
// the group) whole. A group that may not sets its `c.dl` to 0, so that the
// test of the clock after each step sends it to the lookup instead.
RT_INLINE bool own_group(const Ctx& c, u32 slots) {
  const u32 fast = c.v->fast;
  return (fast & corvanta::kFastChain) || (slots != 0 && (fast & slots) == slots);
}
// Whether a block of work RAM code may go on to `own`, its group's block
// of `key`, without the lookup: kFastChain, or the direct table holds that
// block for the key (its only candidate, no hook there). Asked per key, so
// that a key of the RAM named twice costs the lookup at that key alone.
RT_INLINE bool own_key(const Ctx& c, u32 key, corvanta::NativeBlockFn own) {
  return (c.v->fast & corvanta::kFastChain) || corvanta::direct_block(c.v->chain, key) == own;
}
// Whether `f` is one of a group's `count` entry stubs, laid out from
// `first` `stride` bytes apart (0 where they are functions of their own),
// with its case in `n`.
RT_INLINE bool own_stub(corvanta::NativeBlockFn f, corvanta::NativeBlockFn first, u32 count, u32 stride,
                        unsigned& n) {
  if (stride == 0) return false;
  const std::uintptr_t d = reinterpret_cast<std::uintptr_t>(f) - reinterpret_cast<std::uintptr_t>(first);
  if (d >= std::uintptr_t{count} * stride) return false;
  n = static_cast<unsigned>(d / stride);
  return true;
}
// Counts a step the block goes on to by itself.
RT_INLINE void chained(const Ctx& c) { ++corvanta::native_view(c.m).chained; }

// ---- Direct calls between routines ----

// Whether the host allows direct calls now and one more fits.
RT_INLINE bool may_call(const Ctx& c) {
  return (c.v->fast & corvanta::kFastCalls) && c.v->direct_calls < corvanta::kMaxDirectCalls;
}
// Whether the host allows a leaf to run inline at its BL (no hook would see
// its keys).
RT_INLINE bool may_inline(const Ctx& c) { return c.v->fast & corvanta::kFastCalls; }
// Runs the callee's block on the record (the caller's locals spilled).
RT_INLINE u32 call(Ctx& c, corvanta::NativeBlockFn callee) {
  corvanta::NativeView& v = corvanta::native_view(c.m);
  ++v.direct_calls;
  const u32 k = callee(c.t, c.m);
  --v.direct_calls;
  return k;
}
// A callee that leaves because the host wants control (should_yield
// answered true) says so to its caller in the top bit of direct_calls,
// which the caller clears: every other way out of a routine comes after its
// last instruction's poll, so the caller need not ask the host again.
inline constexpr u32 kCalleeYielded = 1u << 31;
RT_INLINE void mark_yield(const Ctx& c) {
  corvanta::NativeView& v = corvanta::native_view(c.m);
  if (v.direct_calls != 0) v.direct_calls |= kCalleeYielded;
}
RT_INLINE bool callee_yielded(const Ctx& c) {
  corvanta::NativeView& v = corvanta::native_view(c.m);
  if (!(v.direct_calls & kCalleeYielded)) return false;
  v.direct_calls &= ~kCalleeYielded;
  return true;
}
// Whether the callee rejected the call; the flag is cleared, since the
// caller's own call goes on as accepted and ends at the callee's key.
RT_INLINE bool callee_rejected(const Ctx& c) {
  if (!*c.v->rejected) return false;
  *c.v->rejected = false;
  return true;
}

// ---- Memory ----

// Work RAM and cartridge reads straight from the view; everything else (and
// all of it while the host watches accesses) through the table. `pc` is the
// reading instruction's address, which the host may compare.
template <unsigned N>
RT_INLINE const std::uint8_t* fast_read(const Ctx& c, u32 a) {
  if (!(c.v->fast & corvanta::kFastReads)) return nullptr;
  const u32 region = a >> 24;
  if (region == 3) return c.v->iwram + (a & 0x7FFFu);
  if (region == 2) return c.v->ewram + (a & 0x3FFFFu);
  if (region - 8u < 5u) {
    // Not the clock port at the image's start, nor the save chip's window.
    const u32 o = a & 0x1FFFFFFu;
    if (o >= 0x100u && o + N <= c.v->rom_size) return c.v->rom + o;
  }
  return nullptr;
}
RT_INLINE u32 rd8(Ctx& c, u32 a) {
  if (const std::uint8_t* p = fast_read<1>(c, a)) return *p;
  out(c);
  const u32 v = c.t->read8(c.m, a) & 0xFFu;
  in(c);
  c.poll = true;
  return v;
}
// `a` aligned to 2.
RT_INLINE u32 rd16(Ctx& c, u32 a, u32 pc) {
  if (const std::uint8_t* p = fast_read<2>(c, a)) {
    std::uint16_t v;
    __builtin_memcpy(&v, p, 2);
    return v;
  }
  out(c);
  rec(c).regs[15] = pc;
  const u32 v = c.t->read16(c.m, a);
  in(c);
  c.poll = true;
  return v;
}
// `a` aligned to 4.
RT_INLINE u32 rd32(Ctx& c, u32 a, u32 pc) {
  if (const std::uint8_t* p = fast_read<4>(c, a)) {
    u32 v;
    __builtin_memcpy(&v, p, 4);
    return v;
  }
  out(c);
  rec(c).regs[15] = pc;
  const u32 v = c.t->read32(c.m, a);
  in(c);
  c.poll = true;
  return v;
}

// Work RAM writes straight into the view, setting the page's generation;
// everything else through the table. Aligned halfwords and words never
// cross a page.
template <unsigned N>
RT_INLINE bool fast_write(Ctx& c, u32 a, u32 v) {
  if (!(c.v->fast & corvanta::kFastWrites)) return false;
  const u32 region = a >> 24;
  u32 page;
  std::uint8_t* p;
  if (region == 3) {
    const u32 o = a & 0x7FFFu;
    p = c.v->iwram + o;
    page = corvanta::kEwramPages + (o >> corvanta::kRamPageShift);
  } else if (region == 2) {
    const u32 o = a & 0x3FFFFu;
    p = c.v->ewram + o;
    page = o >> corvanta::kRamPageShift;
  } else {
    return false;
  }
  if constexpr (N == 1) {
    *p = static_cast<std::uint8_t>(v);
  } else if constexpr (N == 2) {
    const std::uint16_t h = static_cast<std::uint16_t>(v);
    __builtin_memcpy(p, &h, 2);
  } else {
    __builtin_memcpy(p, &v, 4);
  }
  c.v->page_generation[page] = *c.v->write_stamp;
  return true;
}
RT_INLINE void wr8(Ctx& c, u32 a, u32 v) {
  if (fast_write<1>(c, a, v)) return;
  out(c);
  c.t->write8(c.m, a, v);
  in(c);
  c.poll = true;
}
RT_INLINE void wr16(Ctx& c, u32 a, u32 v) {
  if (fast_write<2>(c, a, v)) return;
  out(c);
  c.t->write16(c.m, a, v);
  in(c);
  c.poll = true;
}
RT_INLINE void wr32(Ctx& c, u32 a, u32 v) {
  if (fast_write<4>(c, a, v)) return;
  out(c);
  c.t->write32(c.m, a, v);
  in(c);
  c.poll = true;
}

// Loads as the interpreter makes them: unaligned words and halfwords rotate,
// a signed halfword at an odd address loads its byte.
RT_INLINE u32 load32(Ctx& c, u32 a, u32 pc) { return rotr(rd32(c, a & ~3u, pc), 8 * (a & 3)); }
RT_INLINE u32 load16(Ctx& c, u32 a, u32 pc) { return rotr(rd16(c, a & ~1u, pc) & 0xFFFFu, 8 * (a & 1)); }
RT_INLINE u32 load16s(Ctx& c, u32 a, u32 pc) {
  if (a & 1) return static_cast<u32>(static_cast<std::int8_t>(rd8(c, a)));
  return static_cast<u32>(static_cast<std::int16_t>(rd16(c, a, pc)));
}
RT_INLINE u32 load8s(Ctx& c, u32 a) { return static_cast<u32>(static_cast<std::int8_t>(rd8(c, a))); }

// Block transfers in a routine: n words from `a` (aligned to 4). When the
// host watches no access and all of them lie in one work RAM (or, read, in
// the cartridge), the bytes they are; a write sets the generations of
// their pages first. Else nullptr, and the words go one by one, out of
// line, as rd32 and wr32 would take them.
RT_INLINE const std::uint8_t* words_in(const Ctx& c, u32 a, u32 n) {
  if (!(c.v->fast & corvanta::kFastReads)) return nullptr;
  const u32 region = a >> 24;
  if (region == 3) return (a & 0x7FFFu) + 4 * n <= 0x8000u ? c.v->iwram + (a & 0x7FFFu) : nullptr;
  if (region == 2) return (a & 0x3FFFFu) + 4 * n <= 0x40000u ? c.v->ewram + (a & 0x3FFFFu) : nullptr;
  if (region - 8u < 5u) {
    const u32 o = a & 0x1FFFFFFu;
    if (o >= 0x100u && o + 4 * n <= c.v->rom_size) return c.v->rom + o;
  }
  return nullptr;
}
RT_INLINE std::uint8_t* words_out(Ctx& c, u32 a, u32 n) {
  if (!(c.v->fast & corvanta::kFastWrites)) return nullptr;
  const u32 region = a >> 24;
  u32 o, page;
  std::uint8_t* p;
  if (region == 3) {
    o = a & 0x7FFFu;
    if (o + 4 * n > 0x8000u) return nullptr;
    p = c.v->iwram + o;
    page = corvanta::kEwramPages;
  } else if (region == 2) {
    o = a & 0x3FFFFu;
    if (o + 4 * n > 0x40000u) return nullptr;
    p = c.v->ewram + o;
    page = 0;
  } else {
    return nullptr;
  }
  const u64 stamp = *c.v->write_stamp;
  for (u32 q = o >> corvanta::kRamPageShift; q <= (o + 4 * n - 1) >> corvanta::kRamPageShift; ++q)
    c.v->page_generation[page + q] = stamp;
  return p;
}
RT_INLINE u32 word(const std::uint8_t* p, u32 offset) {
  u32 v;
  __builtin_memcpy(&v, p + offset, 4);
  return v;
}
RT_INLINE void put(std::uint8_t* p, u32 offset, u32 v) { __builtin_memcpy(p + offset, &v, 4); }
// The words one by one on a copy of the context: whether the host was
// called, after which the caller reloads clock and deadline.
[[gnu::noinline, gnu::cold]] inline bool read_words_apart(Ctx c, u32 a, u32 pc, u32* w, u32 n) {
  for (u32 k = 0; k < n; ++k) w[k] = rd32(c, a + 4 * k, pc);
  return c.poll;
}
[[gnu::noinline, gnu::cold]] inline bool write_words_apart(Ctx c, u32 a, const u32* w, u32 n) {
  for (u32 k = 0; k < n; ++k) wr32(c, a + 4 * k, w[k]);
  return c.poll;
}
RT_INLINE void read_words(Ctx& c, u32 a, u32 pc, u32* w, u32 n) {
  Ctx apart = c;
  apart.poll = false;
  if (read_words_apart(apart, a, pc, w, n)) {
    in(c);
    c.poll = true;
  }
}
RT_INLINE void write_words(Ctx& c, u32 a, const u32* w, u32 n) {
  Ctx apart = c;
  apart.poll = false;
  if (write_words_apart(apart, a, w, n)) {
    in(c);
    c.poll = true;
  }
}

// ---- One-instruction blocks ----

// The accesses and the event test of one-instruction blocks, out of line:
// a step's code is then little more than its instruction and its way on,
// which keeps a large program's library small. Routines keep them inline,
// where the clock lives in a register.
namespace step {

// The clock and the deadline after a host call.
struct Clock {
  u64 clk;
  u64 dl;
};
[[gnu::noinline, gnu::cold]] inline Clock run_events(const NativeCallbackTable* t, gba::Machine* m, u64 clk) {
  const NativeView* v = &corvanta::native_view(m);
  *v->clock = clk;
  t->add_cycles(m, 0);
  return Clock{*v->clock, deadline(v)};
}
// An instruction's cycles inside a step (a software interrupt not taken):
// `c.poll` set at the deadline; the events due run on the way back to the
// host (`settle`), before anything else.
RT_INLINE void charge(Ctx& c, u32 n) {
  c.clk += n;
  if (c.clk >= c.dl) [[unlikely]] c.poll = true;
}
// The events due, where the clock has reached the deadline (the view's: a
// group may have set its own `c.dl` lower, see own_group).
RT_INLINE void settle(Ctx& c) {
  if (c.clk >= deadline(c.v)) [[unlikely]] {
    const Clock k = run_events(c.t, c.m, c.clk);
    c.clk = k.clk;
    c.dl = k.dl;
  }
}

// The accesses, out of line on a context of their own, so that the
// block's stays in registers: the value read in the low half, and in the
// high half whether the host was called (the block then reloads its clock
// and deadline, as after any host call).
RT_INLINE Ctx apart(const NativeCallbackTable* t, gba::Machine* m, u64 clk) {
  return Ctx{t, m, &corvanta::native_view(m), clk, 0, false};
}
RT_INLINE u64 took(const Ctx& c, u32 v) { return u64{v} | (u64{c.poll} << 32); }
RT_INLINE u32 back(Ctx& c, u64 r) {
  if (r >> 32) [[unlikely]] {
    in(c);
    c.poll = true;
  }
  return static_cast<u32>(r);
}
template <u32 (*Read)(Ctx&, u32)>
[[gnu::noinline]] u64 read_at(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u32 a) {
  Ctx c = apart(t, m, clk);
  return took(c, Read(c, a));
}
template <u32 (*Read)(Ctx&, u32, u32)>
[[gnu::noinline]] u64 read_at(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u32 a, u32 pc) {
  Ctx c = apart(t, m, clk);
  return took(c, Read(c, a, pc));
}
template <void (*Write)(Ctx&, u32, u32)>
[[gnu::noinline]] u64 write_at(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u32 a, u32 v) {
  Ctx c = apart(t, m, clk);
  Write(c, a, v);
  return took(c, 0);
}
RT_INLINE u32 rd8(Ctx& c, u32 a) { return back(c, read_at<rt::rd8>(c.t, c.m, c.clk, a)); }
RT_INLINE u32 load8s(Ctx& c, u32 a) { return back(c, read_at<rt::load8s>(c.t, c.m, c.clk, a)); }
RT_INLINE u32 rd32(Ctx& c, u32 a, u32 pc) { return back(c, read_at<rt::rd32>(c.t, c.m, c.clk, a, pc)); }
RT_INLINE u32 load32(Ctx& c, u32 a, u32 pc) { return back(c, read_at<rt::load32>(c.t, c.m, c.clk, a, pc)); }
RT_INLINE u32 load16(Ctx& c, u32 a, u32 pc) { return back(c, read_at<rt::load16>(c.t, c.m, c.clk, a, pc)); }
RT_INLINE u32 load16s(Ctx& c, u32 a, u32 pc) { return back(c, read_at<rt::load16s>(c.t, c.m, c.clk, a, pc)); }
RT_INLINE void wr8(Ctx& c, u32 a, u32 v) { back(c, write_at<rt::wr8>(c.t, c.m, c.clk, a, v)); }
RT_INLINE void wr16(Ctx& c, u32 a, u32 v) { back(c, write_at<rt::wr16>(c.t, c.m, c.clk, a, v)); }
RT_INLINE void wr32(Ctx& c, u32 a, u32 v) { back(c, write_at<rt::wr32>(c.t, c.m, c.clk, a, v)); }

}  // namespace step

// ---- Guards of code in work RAM ----

// Whether pages still have the generations a block saw when it last checked
// its bytes. `seen` is the block's own and shared by every machine and
// thread that runs it: relaxed atomics, a stale value costs one check.
RT_INLINE bool pages_seen(const u64* now, u64* seen, u32 n) {
  for (u32 i = 0; i < n; ++i)
    if (now[i] != __atomic_load_n(&seen[i], __ATOMIC_RELAXED)) return false;
  return true;
}
RT_INLINE void see_pages(const u64* was, u64* seen, u32 n) {
  for (u32 i = 0; i < n; ++i) __atomic_store_n(&seen[i], was[i], __ATOMIC_RELAXED);
}
// Rejects the call as a failed check would, without the check (the host's
// count of checks does not see it): r15 stays at the block's key, the clock
// keeps the steps chained before it.
RT_INLINE u32 refuse(Ctx& c) {
  out(c);
  *c.v->rejected = true;
  return key(rec(c));
}
// FNV-1a of `len` bytes of a work RAM from offset `o` (inside it).
RT_INLINE u64 ram_hash(const NativeView* v, u32 region, u32 o, u32 len) {
  const std::uint8_t* p = (region == 2 ? v->ewram : v->iwram) + o;
  u64 h = 0xcbf29ce484222325ull;
  for (u32 i = 0; i < len; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
  return h;
}

// ---- State changes through the host ----

// CPSR := SPSR of the current mode (nothing in User or System mode), banked
// registers switching, on the record. write_psr keeps T in privileged
// modes, so T is taken over here.
[[gnu::noinline]] inline void restore_spsr(const NativeCallbackTable* t, gba::Machine* m) {
  MachineRecord& r = *corvanta::machine_record(m);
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
[[gnu::noinline]] inline u32 enter_user_bank(const NativeCallbackTable* t, gba::Machine* m) {
  const u32 old = corvanta::machine_record(m)->cpsr;
  if (!banked_mode(old)) return 0;
  t->write_psr(m, 0, 1, (old & ~0x1Fu) | 0x1Fu);
  return old;
}
[[gnu::noinline]] inline void leave_user_bank(const NativeCallbackTable* t, gba::Machine* m, u32 old) {
  if (old != 0) t->write_psr(m, 0, 1, old);
}

}  // namespace rt
