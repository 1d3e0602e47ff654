// Pokes video registers, VRAM, palette RAM and OAM of a bus directly (no CPU,
// no bus side effects), for picture-processor tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gba-core/src/mem.h"

namespace corvanta::testing {

inline void poke16(std::uint8_t* p, std::size_t off, std::uint16_t v) {
  p[off] = static_cast<std::uint8_t>(v);
  p[off + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void set_io16(gba::MemMap& bus, std::size_t off, std::uint16_t v) { poke16(bus.io.data(), off, v); }

inline void set_io32(gba::MemMap& bus, std::size_t off, std::uint32_t v) {
  set_io16(bus, off, static_cast<std::uint16_t>(v));
  set_io16(bus, off + 2, static_cast<std::uint16_t>(v >> 16));
}

// Background palette entry (0-255) or object palette entry (256-511).
inline void set_color(gba::MemMap& bus, std::size_t index, std::uint16_t color) {
  poke16(bus.palette.data(), index * 2, color);
}

inline void set_vram16(gba::MemMap& bus, std::size_t off, std::uint16_t v) { poke16(bus.vram.data(), off, v); }

// A 16-colour tile at `addr` whose pixel (x, y) is nibble(x, y).
template <typename F>
void put_tile4(gba::MemMap& bus, std::size_t addr, F nibble) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; x += 2) {
      bus.vram[addr + y * 4 + x / 2] = static_cast<std::uint8_t>((nibble(x, y) & 0xF) | ((nibble(x + 1, y) & 0xF) << 4));
    }
  }
}

// A 256-colour tile at `addr` whose pixel (x, y) is index(x, y).
template <typename F>
void put_tile8(gba::MemMap& bus, std::size_t addr, F index) {
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) bus.vram[addr + y * 8 + x] = static_cast<std::uint8_t>(index(x, y));
  }
}

// Text map entry at tile (col, row) of the 32 x 32 screen block `block`.
inline void set_map(gba::MemMap& bus, std::size_t block, int col, int row, std::uint16_t entry) {
  set_vram16(bus, block * 0x800 + static_cast<std::size_t>(row * 32 + col) * 2, entry);
}

inline void set_obj(gba::MemMap& bus, int n, std::uint16_t a0, std::uint16_t a1, std::uint16_t a2) {
  poke16(bus.oam.data(), n * 8, a0);
  poke16(bus.oam.data(), n * 8 + 2, a1);
  poke16(bus.oam.data(), n * 8 + 4, a2);
}

// Affine parameter group g of OAM.
inline void set_obj_affine(gba::MemMap& bus, int g, std::int16_t pa, std::int16_t pb, std::int16_t pc,
                           std::int16_t pd) {
  const std::int16_t v[4] = {pa, pb, pc, pd};
  for (int i = 0; i < 4; ++i) poke16(bus.oam.data(), g * 32 + i * 8 + 6, static_cast<std::uint16_t>(v[i]));
}

// A busy mode-0 frame: four scrolled text backgrounds (two of them 256
// colours), 64 objects of mixed sizes including affine and semi-transparent
// ones, both windows, and alpha blending.
inline void build_busy_scene(gba::MemMap& bus) {
  for (int i = 0; i < 512; ++i) {
    set_color(bus, i, static_cast<std::uint16_t>((i * 0x2A5 + 0x1234) & 0x7FFF));
  }
  // Character blocks 0 and 1: 16-colour tiles; block 2: 256-colour tiles.
  for (int t = 0; t < 1024; ++t) {
    put_tile4(bus, t * 32, [t](int x, int y) { return (x * 3 + y * 5 + t) % 16; });
  }
  for (int t = 0; t < 256; ++t) {
    put_tile8(bus, 0x8000 + t * 64, [t](int x, int y) { return (x * 7 + y * 11 + t * 3) % 256; });
  }
  // Screen blocks 24-31; BG1 and BG3 use 64-wide maps.
  for (int block = 24; block < 32; ++block) {
    for (int r = 0; r < 32; ++r) {
      for (int c = 0; c < 32; ++c) {
        const int tile = (c * 13 + r * 7 + block) % 256;
        set_map(bus, block, c, r,
                static_cast<std::uint16_t>(tile | ((c + r) % 4 << 10) | (((c ^ r) & 15) << 12)));
      }
    }
  }
  set_io16(bus, 0x008, 0x1800 | 0x0000 | 3);           // BG0: block 24, 16 colours, priority 3
  set_io16(bus, 0x00A, 0x5A00 | 0x0004 | 2);           // BG1: blocks 26-27, 64 wide
  set_io16(bus, 0x00C, 0x1C00 | 0x0088 | 1);           // BG2: block 28, 256 colours
  set_io16(bus, 0x00E, 0x5E00 | 0x0088 | 0);           // BG3: blocks 30-31, 256 colours, 64 wide
  for (int bg = 0; bg < 4; ++bg) {
    set_io16(bus, 0x010 + 4 * bg, static_cast<std::uint16_t>(37 * bg + 5));
    set_io16(bus, 0x012 + 4 * bg, static_cast<std::uint16_t>(23 * bg + 3));
  }
  // Object tiles.
  for (int t = 0; t < 1024; ++t) {
    put_tile4(bus, 0x10000 + t * 32, [t](int x, int y) { return (x + y * 2 + t) % 16 ? (x ^ y ^ t) % 16 : 0; });
  }
  for (int n = 0; n < 64; ++n) {
    const auto shape = static_cast<std::uint16_t>(n % 3);
    const auto size = static_cast<std::uint16_t>((n / 3) % 4);
    const auto y = static_cast<std::uint16_t>((n * 37) % 200);
    const auto x = static_cast<std::uint16_t>((n * 53) % 300);
    std::uint16_t a0 = static_cast<std::uint16_t>(y | shape << 14);
    if (n % 5 == 0) a0 |= 0x0100 | (n % 10 == 0 ? 0x0200 : 0);  // affine, some double size
    if (n % 7 == 0) a0 |= 0x0400;                                 // semi-transparent
    std::uint16_t a1 = static_cast<std::uint16_t>(x | size << 14);
    a1 |= (n % 5 == 0) ? static_cast<std::uint16_t>((n % 32) << 9) : static_cast<std::uint16_t>((n % 4) << 12);
    const auto a2 = static_cast<std::uint16_t>((n * 17) % 1024 | ((n % 4) << 10) | ((n % 16) << 12));
    set_obj(bus, n, a0, a1, a2);
  }
  for (int g = 0; g < 32; ++g) {
    set_obj_affine(bus, g, static_cast<std::int16_t>(0x100 + g * 9), static_cast<std::int16_t>(g * 11 - 150),
                   static_cast<std::int16_t>(80 - g * 7), static_cast<std::int16_t>(0xC0 + g * 5));
  }
  for (int n = 64; n < 128; ++n) set_obj(bus, n, 0x0200, 0, 0);  // disabled
  set_io16(bus, 0x040, 0x10A0);  // WIN0 x 16-160
  set_io16(bus, 0x044, 0x2070);  // WIN0 y 32-112
  set_io16(bus, 0x042, 0xC828);  // WIN1 x 200-40 (wraps)
  set_io16(bus, 0x046, 0x0090);  // WIN1 y 0-144
  set_io16(bus, 0x048, 0x3B3F);
  set_io16(bus, 0x04A, 0x1F37);
  set_io16(bus, 0x050, 0x3F51);  // alpha: BG0 and objects over everything
  set_io16(bus, 0x052, 0x0A07);
  set_io16(bus, 0x054, 0x0006);
  set_io16(bus, 0x000, 0x7F40);  // mode 0, 1D objects, all layers, windows 0 and 1
}

}  // namespace corvanta::testing
