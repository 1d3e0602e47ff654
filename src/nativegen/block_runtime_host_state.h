// The rare state changes that go through the callback table: the SPSR
// restore and the user bank of block transfers.
#pragma once

#include "block_runtime_flags.h"

namespace rt {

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
