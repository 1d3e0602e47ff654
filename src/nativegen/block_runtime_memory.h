// Guest memory accesses of blocks: reads and writes with their direct paths
// into work RAM and the cartridge, loads as the interpreter makes them, and
// block transfers.
#pragma once

#include "block_runtime_context.h"

namespace rt {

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

}  // namespace rt
