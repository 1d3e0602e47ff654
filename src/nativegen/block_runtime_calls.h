// Direct calls between routines: whether the host allows one, the call on
// the record, and what a callee says back (yielded, rejected).
#pragma once

#include "block_runtime_context.h"

namespace rt {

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

}  // namespace rt
