// A block's local state: the table, the machine, its view and the clock
// with the deadline kept in locals; the registers spilled around host
// calls, and the clock's tests after an instruction.
#pragma once

#include "block_runtime_flags.h"

namespace rt {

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

}  // namespace rt
