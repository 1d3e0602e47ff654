// Guards of code in work RAM: the pages' generations a block saw, the hash
// of its bytes, and a rejection without the check.
#pragma once

#include "block_runtime_context.h"

namespace rt {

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

}  // namespace rt
