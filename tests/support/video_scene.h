// Pokes video registers, VRAM, palette RAM and OAM of a bus directly (no CPU,
// no bus side effects), for picture-processor tests and benchmarks.
#pragma once

#include <cmath>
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

// A busy mode-0 frame that still reads as a picture: a banded sky (BG0), a
// grid of boxes (BG1, 64 wide), 256-colour diamonds (BG2), striped ground
// (BG3, 64 wide), 64 ring-shaped objects of every size (some rotated, some
// double size, some semi-transparent, one object window), windows 0 and 1,
// and alpha blending.
inline void build_busy_scene(gba::MemMap& bus) {
  auto rgb = [](int r, int g, int b) { return static_cast<std::uint16_t>((r & 31) | (g & 31) << 5 | (b & 31) << 10); };
  for (int i = 1; i < 256; ++i) {
    const int bank = i / 16, j = i % 16;
    set_color(bus, i, rgb(bank * 2, j * 2, 31 - j * 2));
    set_color(bus, 256 + i, rgb(31 - j * 2, bank * 2, j * 2));
  }
  set_color(bus, 0, rgb(4, 8, 16));

  // 16-colour tiles in character block 0: 1-15 solid, 16 a box outline,
  // 17 diagonal stripes, 18 a checker.
  for (int t = 1; t < 16; ++t) put_tile4(bus, t * 32, [t](int, int) { return t; });
  put_tile4(bus, 16 * 32, [](int x, int y) { return (x == 0 || y == 0 || x == 7 || y == 7) ? 15 : (x == y ? 9 : 0); });
  put_tile4(bus, 17 * 32, [](int x, int y) { return (x + y) % 4 < 2 ? 12 : 0; });
  put_tile4(bus, 18 * 32, [](int x, int y) { return ((x / 2 + y / 2) & 1) ? 5 : 0; });
  // 256-colour tile 1 in character block 2: a shaded diamond.
  put_tile8(bus, 0x8000 + 64, [](int x, int y) {
    const int d = (x < 4 ? 3 - x : x - 4) + (y < 4 ? 3 - y : y - 4);
    return d > 3 ? 0 : 0x40 + d * 16 + x + y;
  });

  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 64; ++c) {
      const int block = c / 32, col = c % 32;
      if (c < 32) set_map(bus, 24, col, r, static_cast<std::uint16_t>((1 + (r / 2) % 15) | (r % 16) << 12));
      set_map(bus, 26 + block, col, r, (c + r) % 3 == 0 ? static_cast<std::uint16_t>(16 | (c % 16) << 12 | (r & 1) << 10) : 0);
      if (c < 32) set_map(bus, 28, col, r, (c * r) % 5 == 1 ? 1 : 0);
      const bool ground = r >= 13 && r <= 19;
      set_map(bus, 30 + block, col, r,
              ground ? static_cast<std::uint16_t>((c % 4 == 0 ? 18 : 17) | ((r + 3) % 16) << 12) : 0);
    }
  }
  set_io16(bus, 0x008, 0x1803);  // BG0: block 24, priority 3
  set_io16(bus, 0x00A, 0x5A02);  // BG1: blocks 26-27, priority 2
  set_io16(bus, 0x00C, 0x1C89);  // BG2: block 28, 256 colours, character block 2, priority 1
  set_io16(bus, 0x00E, 0x5E00);  // BG3: blocks 30-31, priority 0
  const std::uint16_t scroll[4][2] = {{0, 0}, {37, 11}, {300, 5}, {83, 40}};
  for (int bg = 0; bg < 4; ++bg) {
    set_io16(bus, 0x010 + 4 * bg, scroll[bg][0]);
    set_io16(bus, 0x012 + 4 * bg, scroll[bg][1]);
  }

  // Object textures, 1D mapping: one ring per size, laid out one after another.
  static constexpr int kW[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
  static constexpr int kH[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};
  int base[3][4];
  int next_tile = 0;
  for (int shape = 0; shape < 3; ++shape) {
    for (int size = 0; size < 4; ++size) {
      const int w = kW[shape][size], h = kH[shape][size];
      base[shape][size] = next_tile;
      for (int ty = 0; ty < h / 8; ++ty) {
        for (int tx = 0; tx < w / 8; ++tx) {
          put_tile4(bus, 0x10000 + static_cast<std::size_t>(next_tile++) * 32, [=](int x, int y) {
            const int u = tx * 8 + x, v = ty * 8 + y;
            const int du = (2 * u + 1 - w) * h, dv = (2 * v + 1 - h) * w;
            const long d = static_cast<long>(du) * du + static_cast<long>(dv) * dv;
            const long r2 = static_cast<long>(w) * w * h * h;
            return d > r2 ? 0 : 1 + static_cast<int>(14 * d / (r2 + 1));
          });
        }
      }
    }
  }
  for (int n = 0; n < 64; ++n) {
    const int shape = n % 3, size = (n / 3) % 4;
    const auto y = static_cast<std::uint16_t>((n * 37 + 11) % 180);
    const auto x = static_cast<std::uint16_t>((n * 53 + 7) % 260);
    std::uint16_t a0 = static_cast<std::uint16_t>(y | shape << 14);
    std::uint16_t a1 = static_cast<std::uint16_t>(x | size << 14);
    if (n % 5 == 0) {
      a0 |= 0x0100 | (n % 10 == 0 ? 0x0200 : 0);  // affine, every other one double size
      a1 |= static_cast<std::uint16_t>((n / 5 % 8) << 9);
    } else {
      a1 |= static_cast<std::uint16_t>((n % 4) << 12);  // flips
    }
    if (n % 7 == 3) a0 |= 0x0400;  // semi-transparent
    if (n == 20) a0 = static_cast<std::uint16_t>((a0 & ~0x0C00) | 0x0800);  // the object window
    const auto a2 = static_cast<std::uint16_t>(base[shape][size] | (n % 4) << 10 | (n % 16) << 12);
    set_obj(bus, n, a0, a1, a2);
  }
  for (int n = 64; n < 128; ++n) set_obj(bus, n, 0x0200, 0, 0);  // disabled
  // Affine groups 0-7: rotations by 45-degree steps, scaled 1, 0.75, 1.5, ...
  for (int g = 0; g < 8; ++g) {
    const double angle = g * 3.14159265358979 / 4;
    const double scale = g % 3 == 0 ? 1.0 : (g % 3 == 1 ? 0.75 : 1.5);
    const auto c = static_cast<std::int16_t>(std::lround(std::cos(angle) * 256 / scale));
    const auto s = static_cast<std::int16_t>(std::lround(std::sin(angle) * 256 / scale));
    set_obj_affine(bus, g, c, static_cast<std::int16_t>(-s), s, c);
  }

  set_io16(bus, 0x040, 0x18A0);  // window 0: x 24-159
  set_io16(bus, 0x044, 0x1870);  // y 24-111
  set_io16(bus, 0x042, 0xC828);  // window 1: x 200-39 (wraps)
  set_io16(bus, 0x046, 0x5098);  // y 80-151
  set_io16(bus, 0x048, 0x1D3F);  // inside 0: everything; inside 1: no BG1, no effects
  set_io16(bus, 0x04A, 0x0B37);  // object window: BG0, BG1, BG3; outside: no BG3
  set_io16(bus, 0x050, 0x0758);  // alpha: BG3 and objects over BG0-BG2
  set_io16(bus, 0x052, 0x060A);
  set_io16(bus, 0x054, 0x0006);
  set_io16(bus, 0x000, 0xFF40);  // mode 0, 1D objects, all layers and windows
}


// ---- A mode-1 scene as the game draws it: BG0 the buildings, BG1 the HUD
// (radar top left, status top right, message box at the bottom), BG2 a
// 256-colour affine ground, and 24 objects of every kind. ----

// What differs between variants of the scene.
struct Mode1Scene {
  bool one_dimensional = true;  // object tile mapping
  std::uint16_t bldcnt = 0, bldalpha = 0, bldy = 0;
  bool windows = false;  // window 0 and a wrapping window 1
};

inline constexpr std::uint16_t kMode1Dispcnt = 0x1701;  // mode 1, BG0-BG2 and objects

// One sprite description of the scene.
struct SceneSprite {
  int shape, size;
  bool colour256, hflip, vflip, affine, doubled, semi;
  int group, priority, x, y;
};

inline constexpr int kSceneSprites = 24;
inline constexpr SceneSprite kSceneSpriteTable[kSceneSprites] = {
    {0, 0, false, false, false, false, false, false, 0, 0, 10, 100},
    {0, 1, false, true, false, false, false, false, 0, 1, 30, 90},
    {0, 2, true, false, true, false, false, false, 0, 2, 60, 70},
    {0, 3, false, false, false, true, false, false, 0, 1, 100, 60},
    {1, 0, false, false, false, false, false, false, 0, 0, 150, 100},
    {1, 1, true, true, true, false, false, false, 0, 3, 170, 120},
    {1, 2, false, false, false, false, false, true, 0, 1, 120, 110},
    {1, 3, false, false, false, true, true, false, 1, 2, 0, 90},
    {2, 0, false, false, false, false, false, false, 0, 0, 220, 130},
    {2, 1, true, false, false, false, false, true, 0, 1, 200, 100},
    {2, 2, false, false, true, false, false, false, 0, 2, 80, 120},
    {2, 3, true, false, false, true, false, false, 2, 1, 180, 40},
    {0, 1, true, false, false, true, true, false, 3, 1, 230, 60},
    {0, 2, false, true, false, false, false, true, 0, 2, 500, 140},  // x -12
    {1, 0, false, false, false, false, false, false, 0, 0, 5, 155},
    {2, 1, false, false, false, true, false, true, 1, 1, 40, 30},
    {0, 0, true, false, false, false, false, false, 0, 0, 90, 20},
    {1, 1, false, false, false, false, false, false, 0, 2, 140, 20},
    {2, 0, true, true, false, false, false, false, 0, 1, 110, 140},
    {0, 1, false, false, false, false, false, false, 0, 3, 50, 50},
    {1, 2, true, false, false, true, false, false, 2, 2, 60, 130},
    {0, 2, false, false, false, true, true, false, 0, 1, 150, 110},
    {2, 2, false, false, false, false, false, true, 0, 2, 210, 80},
    {0, 2, false, false, false, false, false, false, 0, 0, 200, 8},  // the HUD anchor
};

inline constexpr int kSpriteWidth[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
inline constexpr int kSpriteHeight[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};

// Writes a sprite's pixels where the handheld reads them: index(u, v) for
// each pixel, tiles from `first_tile` in the given mapping.
template <typename F>
void put_sprite(gba::MemMap& bus, int first_tile, int w, int h, bool colour256, bool one_dim, F index) {
  const int stride = one_dim ? (colour256 ? w / 4 : w / 8) : 32;
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      const int i = index(u, v);
      if (colour256) {
        const int tile = first_tile + (u / 8) * 2 + (v / 8) * stride;
        bus.vram[0x10000 + ((tile * 32) & ~0x3F) + (v % 8) * 8 + u % 8] = static_cast<std::uint8_t>(i);
      } else {
        const int tile = first_tile + u / 8 + (v / 8) * stride;
        std::uint8_t& b = bus.vram[0x10000 + tile * 32 + (v % 8) * 4 + (u % 8) / 2];
        b = static_cast<std::uint8_t>((u & 1) ? ((b & 0x0F) | (i & 0xF) << 4) : ((b & 0xF0) | (i & 0xF)));
      }
    }
  }
}

// IWRAM words of the scene's camera: camera (64, 48) in 16.16, bounds 0,
// scale 1.0 for objects and ground. The ground plane of the model is then
// origin (64, 48) x 160 - 120 x 160 per axis, 160 plane units per pixel.
inline void set_scene_camera(gba::MemMap& bus) {
  auto word = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bus.iwram[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  word(0x14, 64u << 16);
  word(0x18, 48u << 16);
  for (std::size_t off : {0x60u, 0x64u, 0x68u, 0x6Cu}) word(off, 0x10000);
}

inline void build_mode1_scene(gba::MemMap& bus, const Mode1Scene& variant = {}) {
  auto rgb = [](int r, int g, int b) { return static_cast<std::uint16_t>((r & 31) | (g & 31) << 5 | (b & 31) << 10); };
  set_color(bus, 0, rgb(2, 4, 10));
  for (int i = 1; i < 256; ++i) {
    set_color(bus, i, rgb(i % 32, (i * 7) % 32, (i / 8) % 32));
    set_color(bus, 256 + i, rgb((i * 5) % 32, 31 - i % 32, (i * 3) % 32));
  }

  // BG0, the buildings: 16-colour tiles 1-6 (character block 0), blocks of
  // walls with windows (index 0) so the ground shows through.
  for (int t = 1; t <= 6; ++t) {
    put_tile4(bus, static_cast<std::size_t>(t) * 32, [t](int x, int y) { return ((x + y * t) % 5 == 0) ? 0 : (x * 2 + y + t) % 15 + 1; });
  }
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      const bool wall = (c % 8 < 5) && (r % 7 < 4) && r < 20;
      set_map(bus, 24, c, r, wall ? static_cast<std::uint16_t>((1 + (c + r) % 6) | ((c / 8 + r) % 16) << 12 | ((c + r) % 3 == 0) << 10) : 0);
    }
  }
  // BG1, the HUD: 16-colour tiles 1-4 in character block 1.
  put_tile4(bus, 0x4000 + 32, [](int x, int y) { return (x == 0 || y == 0 || x == 7 || y == 7) ? 3 : 0; });
  put_tile4(bus, 0x4000 + 64, [](int x, int y) { return (x + y) % 3 == 0 ? 7 : 0; });
  put_tile4(bus, 0x4000 + 96, [](int x, int) { return x < 6 ? 11 : 0; });
  put_tile4(bus, 0x4000 + 128, [](int x, int y) { return (x * y) % 4 == 1 ? 14 : 2; });
  for (int r = 0; r < 20; ++r) {
    for (int c = 0; c < 30; ++c) {
      std::uint16_t entry = 0;
      if (r < 8 && c < 8) entry = static_cast<std::uint16_t>((r == 0 || c == 0 || r == 7 || c == 7) ? 1 : 2);  // radar
      if (r < 3 && c >= 18) entry = static_cast<std::uint16_t>(3 | (c % 2) << 10 | (r % 2) << 11);       // status
      if (r >= 16 && c >= 1 && c < 29) entry = static_cast<std::uint16_t>(r == 16 ? 1 : 4);                // messages
      set_map(bus, 26, c, r, static_cast<std::uint16_t>(entry | (entry ? (5 + r % 3) << 12 : 0)));
    }
  }
  // BG2, the ground: 256-colour tiles 1-4 in character block 2, a 128 x 128
  // wrapping map in screen block 28.
  for (int t = 1; t <= 4; ++t) {
    put_tile8(bus, 0x8000 + static_cast<std::size_t>(t) * 64, [t](int x, int y) { return 0x40 + t * 24 + ((x / 2 + y) % 4) * 4 + x % 3; });
  }
  for (int r = 0; r < 16; ++r) {
    for (int c = 0; c < 16; ++c) bus.vram[28 * 0x800 + r * 16 + c] = static_cast<std::uint8_t>(1 + (c * 3 + r) % 4);
  }
  set_io16(bus, 0x008, 0x1801);  // BG0: screen block 24, priority 1
  set_io16(bus, 0x00A, 0x1A04);  // BG1: character block 1, screen block 26, priority 0
  set_io16(bus, 0x00C, 0x3C8A);  // BG2: 256 colours, character block 2, screen block 28, wrap, priority 2
  set_io16(bus, 0x010, 0);
  set_io16(bus, 0x012, 0);
  set_io16(bus, 0x014, 0);
  set_io16(bus, 0x016, 0);
  // The ground as the model draws it for the camera of set_scene_camera:
  // plane origin (-8960, -11520) and 160 units per guest pixel; the
  // registers are a third of a pixel further so that output pixel centres
  // at three times the resolution meet the handheld's pixels.
  set_scene_camera(bus);
  set_io16(bus, 0x020, 160);
  set_io16(bus, 0x022, 0);
  set_io16(bus, 0x024, 0);
  set_io16(bus, 0x026, 160);
  set_io32(bus, 0x028, static_cast<std::uint32_t>(-8960 + 53));
  set_io32(bus, 0x02C, static_cast<std::uint32_t>(-11520 + 53));

  // Objects.
  int next_tile = 0;        // one-dimensional cursor
  int band = 0, column = 0;  // two-dimensional: bands of 8 tile rows of 32 columns
  for (int n = 0; n < kSceneSprites; ++n) {
    const SceneSprite& s = kSceneSpriteTable[n];
    const int w = kSpriteWidth[s.shape][s.size], h = kSpriteHeight[s.shape][s.size];
    const int step = s.colour256 ? 2 : 1;  // 256-colour tiles start on even numbers
    int first = 0;
    if (variant.one_dimensional) {
      next_tile = (next_tile + step - 1) / step * step;
      first = next_tile;
      next_tile += (w / 8) * (h / 8) * step;
    } else {
      column = (column + step - 1) / step * step;
      if (column + (w / 8) * step > 32) {
        ++band;
        column = 0;
      }
      first = band * 256 + column;
      column += (w / 8) * step;
    }
    put_sprite(bus, first, w, h, s.colour256, variant.one_dimensional, [&](int u, int v) {
      if ((u + 2 * v + n) % 7 == 0) return 0;
      return s.colour256 ? 16 + (u * 7 + v * 3 + n * 11) % 239 : (u * 3 + v * 5 + n) % 15 + 1;
    });
    std::uint16_t a0 = static_cast<std::uint16_t>((s.y & 0xFF) | s.shape << 14 | (s.colour256 ? 0x2000 : 0) | (s.semi ? 0x0400 : 0));
    std::uint16_t a1 = static_cast<std::uint16_t>((s.x & 0x1FF) | s.size << 14);
    if (s.affine) {
      a0 |= s.doubled ? 0x0300 : 0x0100;
      a1 |= static_cast<std::uint16_t>(s.group << 9);
    } else {
      a1 |= static_cast<std::uint16_t>((s.hflip ? 0x1000 : 0) | (s.vflip ? 0x2000 : 0));
    }
    const auto a2 = static_cast<std::uint16_t>(first | s.priority << 10 | (s.colour256 ? 0 : (n % 16) << 12));
    set_obj(bus, n, a0, a1, a2);
  }
  for (int n = kSceneSprites; n < 128; ++n) set_obj(bus, n, 0x0200, 0, 0);
  // Affine groups: identity, 30 degrees, half size turned 90 degrees, mirrored.
  set_obj_affine(bus, 0, 256, 0, 0, 256);
  set_obj_affine(bus, 1, 222, -128, 128, 222);
  set_obj_affine(bus, 2, 0, -512, 512, 0);
  set_obj_affine(bus, 3, -256, 0, 0, 256);

  std::uint16_t dispcnt = kMode1Dispcnt | (variant.one_dimensional ? 0x40 : 0);
  if (variant.windows) {
    dispcnt |= 0x6000;
    set_io16(bus, 0x040, 0x1464);  // window 0: x 20-99
    set_io16(bus, 0x044, 0x0A5A);  // y 10-89
    set_io16(bus, 0x042, 0xC81E);  // window 1: x 200-29, wrapping
    set_io16(bus, 0x046, 0x6496);  // y 100-149
    set_io16(bus, 0x048, 0x1B35);  // inside 0: BG0, BG2, OBJ, effects; inside 1: BG0, BG1, BG3, OBJ
    set_io16(bus, 0x04A, 0x0027);  // outside: BG0-BG2 and effects, no objects
  }
  set_io16(bus, 0x050, variant.bldcnt);
  set_io16(bus, 0x052, variant.bldalpha);
  set_io16(bus, 0x054, variant.bldy);
  set_io16(bus, 0x000, dispcnt);
}

// A fresh bus holding the mode-1 scene.
inline gba::MemMap mode1_scene_bus(const Mode1Scene& variant = {}) {
  gba::MemMap bus = gba::MemMap::create({});
  build_mode1_scene(bus, variant);
  return bus;
}

}  // namespace corvanta::testing
