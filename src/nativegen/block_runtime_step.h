// One-instruction blocks' clock test and memory accesses, out of line.
#pragma once

#include "block_runtime_memory.h"

namespace rt {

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
// A block transfer's words in one call: straight from or into work RAM
// (or from the cartridge) when all lie there, else one by one as a
// routine's block transfers take them (rt::read_words, rt::write_words).
// One call per word made long transfers the larger part of a unit's
// compile time (work RAM code of many loads: 47 of 66 s).
[[gnu::noinline]] inline u64 read_words_at(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u32 a, u32 pc,
                                           u32* w, u32 n) {
  Ctx c = apart(t, m, clk);
  if (const std::uint8_t* p = words_in(c, a, n))
    __builtin_memcpy(w, p, 4 * n);
  else
    rt::read_words(c, a, pc, w, n);
  return took(c, 0);
}
[[gnu::noinline]] inline u64 write_words_at(const NativeCallbackTable* t, gba::Machine* m, u64 clk, u32 a,
                                            const u32* w, u32 n) {
  Ctx c = apart(t, m, clk);
  if (std::uint8_t* p = words_out(c, a, n))
    __builtin_memcpy(p, w, 4 * n);
  else
    rt::write_words(c, a, w, n);
  return took(c, 0);
}
RT_INLINE void read_words(Ctx& c, u32 a, u32 pc, u32* w, u32 n) { back(c, read_words_at(c.t, c.m, c.clk, a, pc, w, n)); }
RT_INLINE void write_words(Ctx& c, u32 a, const u32* w, u32 n) { back(c, write_words_at(c.t, c.m, c.clk, a, w, n)); }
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

}  // namespace rt
