// Chaining of one-instruction blocks: whether a block may go on to the next
// key's block instead of returning to the host, and which one.
#pragma once

#include "block_runtime_context.h"

namespace rt {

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

}  // namespace rt
