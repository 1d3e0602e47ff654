// A machine on a 16 MiB KQVE cartridge laid out like the guest's building
// pass and ground: the IWRAM routines' instruction words, a vertex list with
// its material header, the guest's 20-byte output records, a reciprocal
// table, a model texture, asymmetric 128 x 128 textures with a material
// table, a raster-quad descriptor, and a cartridge ground map with its area
// records. Register and memory helpers poke the machine directly.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "gba-core/src/exec.h"
#include "tests/support/cartridge_builder.h"

namespace corvanta::testing {

inline constexpr std::uint32_t kVertexList = 0x02001004;   // material header at 0x02001000
inline constexpr std::uint32_t kOutputRecords = 0x02002000;
inline constexpr std::uint32_t kReciprocals = 0x02010000;
inline constexpr std::uint32_t kModelTexture = 0x08100000;
inline constexpr std::uint32_t kTextures = 0x08200000;     // texture k at + 0x4000 k
inline constexpr std::uint32_t kMaterialTable = 0x08300000;
inline constexpr std::uint32_t kQuadDescriptor = 0x08310000;
inline constexpr std::uint32_t kQuadUvs = 0x08310100;
inline constexpr std::uint32_t kGroundMap = 0x08400000;
inline constexpr std::uint32_t kGroundMetatiles = 0x08410000;
inline constexpr std::uint32_t kGroundTiles = 0x08420000;
inline constexpr std::uint32_t kGroundRecords[3] = {0xCABE98, 0xCABED4, 0xCABF10};

// Texel (x, y) of texture k: differs under every rotation and mirror.
inline std::uint8_t texture_texel(std::uint32_t k, std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(1 + (x * 3 + y * 7 + (x * y) % 5 + k * 11) % 250);
}

struct WideviewGuest {
  gba::Machine m;

  void reg(int r, std::uint32_t v) { m.cpu.regs[static_cast<std::size_t>(r)] = v; }

  std::uint8_t* at(std::uint32_t address) {
    switch (address >> 24) {
      case 0x02: return &m.bus.ewram[address & 0x3FFFF];
      case 0x03: return &m.bus.iwram[address & 0x7FFF];
      case 0x04: return &m.bus.io[address & 0x3FF];
      case 0x05: return &m.bus.palette[address & 0x3FF];
      case 0x06: return &m.bus.vram[address & 0x1FFFF];
      default: return &m.bus.rom.make_mut()[address & 0x1FFFFFF];
    }
  }
  void put8(std::uint32_t address, std::uint8_t v) { *at(address) = v; }
  void put16(std::uint32_t address, std::uint16_t v) {
    put8(address, static_cast<std::uint8_t>(v));
    put8(address + 1, static_cast<std::uint8_t>(v >> 8));
  }
  void put32(std::uint32_t address, std::uint32_t v) {
    put16(address, static_cast<std::uint16_t>(v));
    put16(address + 2, static_cast<std::uint16_t>(v >> 16));
  }
  void put_words(std::uint32_t address, const std::vector<std::int32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) put32(address + 4 * static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(words[i]));
  }

  // The vertex list: material header bytes 2 and 3, int16 triples, then
  // the (u, v) bytes when given.
  void put_vertex_list(std::uint8_t flat_index, std::uint8_t flags, const std::vector<std::array<std::int16_t, 3>>& v,
                       const std::vector<std::pair<std::uint8_t, std::uint8_t>>& uvs) {
    put8(kVertexList - 2, flat_index);
    put8(kVertexList - 1, flags);
    for (std::size_t i = 0; i < v.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k)
        put16(kVertexList + static_cast<std::uint32_t>(6 * i + 2 * k), static_cast<std::uint16_t>(v[i][k]));
    const std::uint32_t uv_at = kVertexList + static_cast<std::uint32_t>(6 * v.size());
    for (std::size_t i = 0; i < uvs.size(); ++i) {
      put8(uv_at + static_cast<std::uint32_t>(2 * i), uvs[i].first);
      put8(uv_at + static_cast<std::uint32_t>(2 * i + 1), uvs[i].second);
    }
  }

  void set_camera(std::int32_t x, std::int32_t y, std::int32_t z) { put_words(0x03000014, {x, y, z}); }
};

inline CartridgeLayout wideview_cartridge_layout() {
  CartridgeLayout layout;
  std::vector<std::uint8_t> model(64 * 64);
  for (std::uint32_t i = 0; i < model.size(); ++i) model[i] = static_cast<std::uint8_t>(1 + i % 200);
  layout.data.emplace_back(kModelTexture & 0xFFFFFF, model);
  for (std::uint32_t k = 0; k < 6; ++k) {
    std::vector<std::uint8_t> t(128 * 128);
    for (std::uint32_t y = 0; y < 128; ++y)
      for (std::uint32_t x = 0; x < 128; ++x) t[y * 128 + x] = texture_texel(k, x, y);
    layout.data.emplace_back((kTextures + 0x4000 * k) & 0xFFFFFF, t);
  }
  // Mip levels 0..2: normal and alternate texture each.
  layout.data.emplace_back(kMaterialTable & 0xFFFFFF,
                           words_le({kTextures, kTextures + 0x4000, kTextures + 0x8000, kTextures + 0xC000,
                                     kTextures + 0x10000, kTextures + 0x14000}));
  // Ground map: 2^7 metatiles wide, 4 rows; metatile id = column + row;
  // metatile m lists tiles m*25 .. m*25+24; tile t is filled with index
  // (t % 200) + 1 except its pixel (0, 0), which is 0 (transparent).
  std::vector<std::uint8_t> map(128 * 4 * 2);
  for (std::uint32_t row = 0; row < 4; ++row)
    for (std::uint32_t col = 0; col < 128; ++col) {
      const std::uint32_t id = col + row;
      map[(row * 128 + col) * 2] = static_cast<std::uint8_t>(id);
      map[(row * 128 + col) * 2 + 1] = static_cast<std::uint8_t>(id >> 8);
    }
  layout.data.emplace_back(kGroundMap & 0xFFFFFF, map);
  std::vector<std::uint8_t> metatiles(132 * 50);
  for (std::uint32_t m = 0; m < 132; ++m)
    for (std::uint32_t i = 0; i < 25; ++i) {
      const std::uint32_t tile = m * 25 + i;
      metatiles[m * 50 + i * 2] = static_cast<std::uint8_t>(tile);
      metatiles[m * 50 + i * 2 + 1] = static_cast<std::uint8_t>(tile >> 8);
    }
  layout.data.emplace_back(kGroundMetatiles & 0xFFFFFF, metatiles);
  std::vector<std::uint8_t> tiles(132 * 25 * 64);
  for (std::uint32_t t = 0; t < 132 * 25; ++t)
    for (std::uint32_t p = 1; p < 64; ++p) tiles[t * 64 + p] = static_cast<std::uint8_t>(t % 200 + 1 + p % 3);
  layout.data.emplace_back(kGroundTiles & 0xFFFFFF, tiles);
  // Area records: the first matches only in the map and metatile table, the
  // second is the current area (m = 64 * 128, h = 64 * 4), the third unused.
  layout.data.emplace_back(kGroundRecords[0], words_le({0, 64 * 128, 64 * 4, kGroundMap, kGroundMetatiles, 0x08000000}));
  layout.data.emplace_back(kGroundRecords[1], words_le({0, 64 * 128, 64 * 4, kGroundMap, kGroundMetatiles, kGroundTiles}));
  return layout;
}

// The machine with IWRAM instruction words, EWRAM ground addresses, IWRAM
// bounds and scale words, and a 256-colour palette.
inline WideviewGuest make_wideview_guest(const CartridgeLayout& layout = wideview_cartridge_layout()) {
  WideviewGuest g{gba::Machine::create(build_cartridge(layout))};
  for (std::uint32_t a : {0x03001720u, 0x030017F8u, 0x030018A8u, 0x0300196Cu}) g.put32(a, 0xE8B20038);
  for (std::uint32_t a : {0x03001754u, 0x03001828u}) g.put32(a, 0xE8A90060);
  g.put_words(0x0201CE60, {static_cast<std::int32_t>(kGroundMap), static_cast<std::int32_t>(kGroundMetatiles),
                           static_cast<std::int32_t>(kGroundTiles)});
  g.put32(0x0201CE74, 7);
  for (std::uint32_t i = 0; i < 256; ++i) g.put16(0x05000000 + 2 * i, static_cast<std::uint16_t>(0x8000 | i * 129));
  return g;
}

// A live display the camera preview accepts: mode 1 with BG2 and objects,
// no sprite shown, camera (16, 8, 100) with matching bounds, unit scales.
inline WideviewGuest make_presentation_guest() {
  WideviewGuest g = make_wideview_guest();
  g.put16(0x04000000, 0x1401);
  for (std::uint32_t slot = 0; slot < 128; ++slot) g.m.bus.oam[8 * slot + 1] = 0x02;  // hidden
  g.set_camera(0x00100000, 0x00080000, 0x00640000);
  g.put_words(0x03000050, {16 - 120, 8 - 120, 16 + 120});
  g.put_words(0x03000060, {0x10000, 0x10000, 0x10000, 0x10000});
  return g;
}

}  // namespace corvanta::testing
