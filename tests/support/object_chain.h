// The guest's OBJ descriptor chain on hand-built states: descriptors in
// EWRAM mirroring OAM slots, linked from the chain head.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "gba-core/src/mem.h"
#include "src/wideview/oam_objects.h"
#include "tests/support/video_scene.h"

namespace corvanta::testing {

inline constexpr std::uint32_t kNodes = 0x02010000;

inline void set_node_word(gba::MemMap& bus, std::uint32_t addr, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bus.ewram[addr - 0x02000000 + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Links `count` descriptors mirroring OAM slots 0..count-1 into the bus's
// chain, descriptor i at kNodes + 16 i with depth i.
inline void mirror_object_chain(gba::MemMap& bus, std::size_t count) {
  set_node_word(bus, kObjectChainHead, count ? kNodes : 0);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t node = kNodes + 16 * static_cast<std::uint32_t>(i);
    std::copy_n(bus.oam.begin() + static_cast<std::ptrdiff_t>(8 * i), 6, bus.ewram.begin() + (node - 0x02000000));
    bus.ewram[node - 0x02000000 + 6] = static_cast<std::uint8_t>(i);
    set_node_word(bus, node + 8, i + 1 < count ? node + 16 : 0);
  }
}

// A mode-1 state with every OAM slot hidden and `count` chain descriptors.
inline gba::MemMap chain_state(std::size_t count) {
  gba::MemMap bus = gba::MemMap::create({});
  bus.io[0] = 0x01;
  for (unsigned slot = 0; slot < 128; ++slot) set_obj(bus, static_cast<int>(slot), 0x0200, 0, 0);
  mirror_object_chain(bus, count);
  return bus;
}

// Puts a sprite in slot `slot` and mirrors it into its descriptor.
inline void put_object(gba::MemMap& bus, unsigned slot, std::uint16_t a0, std::uint16_t a1, std::uint16_t a2) {
  set_obj(bus, static_cast<int>(slot), a0, a1, a2);
  std::copy_n(bus.oam.begin() + slot * 8, 6, bus.ewram.begin() + (kNodes + 16 * slot - 0x02000000));
}

}  // namespace corvanta::testing
