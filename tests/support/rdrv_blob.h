// A synthetic in-house sound driver image for the re-mixer tests: the code
// patterns the driver analysis looks for (signature, tick prologue, step
// routines, literal pools, volume routine, interpolation runs) written into
// IWRAM from a parameter record, with the size words in the cartridge, and
// channel records and instruments for the tables. Each refusal of the
// analysis is a change of one field.
#pragma once

#include <cstdint>
#include <vector>

#include "gba-core/src/mem.h"
#include "gba-core/src/rdrv.h"

namespace corvanta::testing {

struct RdrvBlob {
  std::uint32_t signature = 0x03000200;  // A
  std::uint32_t prologue_offset = 0x40;  // the tick routine at A + this
  int step_runs = 2;
  int lerp_runs = 2;
  int indexed_loads = 2;  // ldrb rX, [r0, r6] in the volume routine
  std::uint32_t state = 0x03004000;  // the pool's first word, repeated before the chunk
  std::uint32_t size_a_addr = 0x080F0000;
  std::uint32_t size_a = 2 * 40;
  std::uint32_t size_b_addr = 0x080F0004;
  std::uint32_t size_b = 1 * 40;
  std::uint32_t table_a = 0x03005000;
  std::uint32_t table_b = 0x03005400;
  std::uint32_t gate = 0x03004010;
  std::uint32_t chunk_addr = 0x03004014;
  std::uint32_t chunk = 224;
  std::uint32_t fxvol = 0x03004018;
  std::uint32_t tunevol = 0x03004019;
  std::uint32_t voltab_a = 0x03004020;
  std::uint32_t voltab_b = 0x03004030;

  std::uint32_t tick() const { return signature + prologue_offset; }
  std::uint32_t step_routine(int i) const { return tick() + 0x60 + 0x20 * static_cast<std::uint32_t>(i); }
  std::uint32_t volume_routine() const { return tick() + 0x100; }
};

inline void poke32(std::vector<std::uint8_t>& mem, std::uint32_t offset, std::uint32_t value) {
  if (mem.size() < offset + 4) mem.resize(offset + 4);
  for (unsigned i = 0; i < 4; ++i) mem[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A word at a guest address in IWRAM, EWRAM or the cartridge (which grows).
inline void poke_guest32(gba::MemMap& bus, std::uint32_t addr, std::uint32_t value) {
  switch (addr >> 24) {
    case 0x02: poke32(bus.ewram, addr & 0x3FFFF, value); break;
    case 0x03: poke32(bus.iwram, addr & 0x7FFF, value); break;
    default: poke32(bus.rom.make_mut(), addr & 0x1FFFFFF, value); break;
  }
}

inline void poke_guest8(gba::MemMap& bus, std::uint32_t addr, std::uint8_t value) {
  std::vector<std::uint8_t>& mem = (addr >> 24) == 0x03 ? bus.iwram : (addr >> 24) == 0x02 ? bus.ewram : bus.rom.make_mut();
  const std::uint32_t offset = addr & ((addr >> 24) == 0x03 ? 0x7FFF : (addr >> 24) == 0x02 ? 0x3FFFF : 0x1FFFFFF);
  if (mem.size() <= offset) mem.resize(offset + 1);
  mem[offset] = value;
}

// ldr rd, [pc, #literal - (at + 8)] for a literal after the instruction.
inline std::uint32_t ldr_literal(unsigned rd, std::uint32_t at, std::uint32_t literal) {
  return 0xE59F0000 | (rd << 12) | (literal - (at + 8));
}

// Code words from `at` on; returns the address after them.
inline std::uint32_t emit(gba::MemMap& bus, std::uint32_t at, std::initializer_list<std::uint32_t> words) {
  for (std::uint32_t w : words) {
    poke_guest32(bus, at, w);
    at += 4;
  }
  return at;
}

inline void write_rdrv_blob(gba::MemMap& bus, const RdrvBlob& b) {
  constexpr std::uint32_t kBxLr = 0xE12FFF1E;
  emit(bus, b.signature, {0xE92D4000, 0xE5C53003, 0xE5851024, 0xE5C57001});
  // Tick routine: prologue, eight literal loads, the call of the volume
  // routine, return, then its pool.
  const std::uint32_t x = b.tick();
  const std::uint32_t pool = x + 0x34;
  const std::uint32_t literals[8] = {b.state, b.size_a_addr, b.table_a, b.gate, b.size_b_addr, b.table_b, b.state, b.chunk_addr};
  emit(bus, x, {0xE24DD010, 0xE58DE008});
  for (unsigned i = 0; i < 8; ++i) {
    const std::uint32_t at = x + 8 + 4 * i;
    const unsigned rd = i < 5 ? 5 + i : i;  // r5-r9, then r5-r7 again
    poke_guest32(bus, at, ldr_literal(rd, at, pool + 4 * i));
    poke_guest32(bus, pool + 4 * i, literals[i]);
  }
  const std::uint32_t bl_at = x + 0x28;
  const std::uint32_t t = b.volume_routine();
  emit(bus, bl_at, {0xEB000000 | (((t - (bl_at + 8)) >> 2) & 0xFFFFFF), 0xE28DD010, kBxLr});
  // Step routines: push {lr}; ldr r11, =state; ldr r11, [r11]; ldr r10, =table_a; add r10, r10, r11.
  for (int i = 0; i < b.step_runs; ++i) {
    const std::uint32_t s = b.step_routine(i);
    emit(bus, s, {0xE92D4000, ldr_literal(11, s + 4, s + 0x18), 0xE59BB000, ldr_literal(10, s + 12, s + 0x1C), 0xE08AA00B,
                  kBxLr, b.state, b.table_a});
  }
  // Volume routine: loads of its four addresses, the indexed byte loads, return, pool.
  const std::uint32_t vpool = t + 0x40;
  const std::uint32_t vlits[4] = {b.fxvol, b.tunevol, b.voltab_a, b.voltab_b};
  for (unsigned i = 0; i < 4; ++i) {
    poke_guest32(bus, t + 4 * i, ldr_literal(i, t + 4 * i, vpool + 4 * i));
    poke_guest32(bus, vpool + 4 * i, vlits[i]);
  }
  std::uint32_t at = t + 16;
  for (int i = 0; i < b.indexed_loads; ++i) at = emit(bus, at, {0xE7D01006u + (static_cast<std::uint32_t>(i) << 12)});
  emit(bus, at, {kBxLr});
  // Interpolation runs: ldrsb r1, [r0]; ldrsb r2, [r0, #1]; sub r2, r2, r1; mul r3, r6, r2.
  for (int i = 0; i < b.lerp_runs; ++i) {
    emit(bus, t + 0x80 + 0x20 * static_cast<std::uint32_t>(i), {0xE1D010D0, 0xE1D020D1, 0xE0422001, 0xE0030296, kBxLr});
  }
  poke_guest32(bus, b.size_a_addr, b.size_a);
  poke_guest32(bus, b.size_b_addr, b.size_b);
  poke_guest32(bus, b.chunk_addr, b.chunk);
}

// What the analysis must find in an unchanged blob.
inline gba::RdrvDriver expected_driver(const RdrvBlob& b) {
  return gba::RdrvDriver{
      .hook_keys = {b.tick(), b.step_routine(1), b.step_routine(0)},
      .table_a = b.table_a,
      .count_a = b.size_a / 40,
      .table_b = b.table_b,
      .count_b = b.size_b / 40,
      .gate_addr = b.gate,
      .chunk_addr = b.chunk_addr,
      .fxvol_addr = b.fxvol,
      .tunevol_addr = b.tunevol,
      .voltab_a = b.voltab_a,
      .voltab_b = b.indexed_loads >= 2 ? b.voltab_b : 0,
  };
}

// A channel record of the driver's tables and its instrument.
struct RdrvChannel {
  std::uint8_t status = 0x11;  // 0x11, 0x12 play
  std::uint8_t mode = 2;       // 2, 4 loop
  std::uint8_t volume = 127;
  std::uint8_t volume_index = 0;  // bit 7: the fixed effects volume
  std::uint32_t step = 0;         // units of 2^-23 bytes per engine sample
  std::uint32_t sample = 0;       // sample pointer
  std::uint32_t fraction = 0;     // low 23 bits
  std::uint32_t gain_factor = 0x80000;
  std::uint32_t instrument = 0;
};

inline void write_channel(gba::MemMap& bus, std::uint32_t record, const RdrvChannel& c) {
  poke_guest32(bus, record, c.status | (c.mode << 8) | (c.volume << 24));
  poke_guest32(bus, record + 4, c.volume_index << 16);
  poke_guest32(bus, record + 8, c.step);
  poke_guest32(bus, record + 0x0C, c.sample);
  poke_guest32(bus, record + 0x10, c.fraction);
  poke_guest32(bus, record + 0x14, c.gain_factor);
  poke_guest32(bus, record + 0x20, c.instrument);
}

inline void write_instrument(gba::MemMap& bus, std::uint32_t instrument, std::uint32_t loop_len, std::uint32_t end) {
  poke_guest32(bus, instrument + 0x14, loop_len);
  poke_guest32(bus, instrument + 0x18, end);
}

}  // namespace corvanta::testing
