// Hand-built machine states for the gameplay hooks: a small synthetic image
// carrying the game code and the cartridge words the hooks check, with EWRAM
// written directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "tests/support/cartridge_builder.h"

namespace corvanta::testing {

inline gba::Machine hook_machine(const std::string& game_code = "KQVE",
                                 std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> data = {}) {
  CartridgeLayout layout;
  layout.game_code = game_code;
  layout.size = 0x80000;
  layout.data = std::move(data);
  layout.data.push_back({0x6071E, {0x00, 0x2A}});  // CMP r2, #0 at the cash hook
  return gba::Machine::create(build_cartridge(layout));
}

inline void poke32(gba::Machine& m, std::uint32_t address, std::uint32_t value) {
  ASSERT_TRUE(guest::ewram_write<std::uint32_t>(m.bus.ewram, address, value)) << std::hex << address;
}
inline void poke16(gba::Machine& m, std::uint32_t address, std::uint16_t value) {
  ASSERT_TRUE(guest::ewram_write<std::uint16_t>(m.bus.ewram, address, value)) << std::hex << address;
}
inline void poke8(gba::Machine& m, std::uint32_t address, std::uint8_t value) {
  ASSERT_TRUE(guest::ewram_write<std::uint8_t>(m.bus.ewram, address, value)) << std::hex << address;
}
inline std::uint32_t peek32(const gba::Machine& m, std::uint32_t address) {
  return guest::ewram_word(m.bus.ewram, address).value_or(0xDEADBEEF);
}
inline std::uint16_t peek16(const gba::Machine& m, std::uint32_t address) {
  return guest::ewram_half(m.bus.ewram, address).value_or(0xDEAD);
}

// A machine whose guest memory says the player walks: the player record kP,
// its position record kE at (100, 50) with aim angle 300, the handle kH.
inline constexpr std::uint32_t kP = 0x02001000, kH = 0x02001200, kE = 0x02001300;

inline gba::Machine on_foot_machine() {
  gba::Machine m = hook_machine("KQVE", {{0x70000, {2, 0, 0, 0}}});
  m.bus.io[0] = 0x01;
  m.bus.io[1] = 0x14;
  poke32(m, kPlayerRecordPointer, kP);
  poke32(m, kP + 8, 2);
  poke32(m, kP + 16, 0x08070000);
  poke32(m, kP + 24, kE);  // G is the position record E
  poke32(m, kP + 28, kH);
  poke32(m, kH, kE);
  poke32(m, kH + 48, kP);
  poke32(m, kE, 100 << 16);
  poke32(m, kE + 4, 50 << 16);
  poke32(m, kE + 12, 300u << 16);
  return m;
}

// A heap state for the room checks: a chain of `nodes` nodes at 0x02022F50
// (more than the 16 slots of the node area makes a cycle) and a weighted
// list summing to `weight` (two entries, shift 0).
inline void heap_room(gba::Machine& m, unsigned nodes, std::uint32_t weight) {
  poke32(m, 0x02022F50, nodes ? 0x02022E50 : 0);
  for (unsigned i = 0; i < nodes && i < 16; ++i) {
    std::uint32_t node = 0x02022E50 + 16 * i;
    bool last = i + 1 == nodes;
    poke32(m, node + 8, last ? 0 : 0x02022E50 + 16 * ((i + 1) % 16));
  }
  poke16(m, 0x020110C2, 4);  // count
  poke16(m, 0x020110C4, 0);  // shift
  poke16(m, 0x020110C6, 1);  // first index
  std::uint16_t first = static_cast<std::uint16_t>(weight / 2), second = static_cast<std::uint16_t>(weight - weight / 2);
  poke16(m, 0x020110CC + 8 * 1, first);
  poke16(m, 0x020110CC + 8 * 1 + 4, 3);
  poke16(m, 0x020110CC + 8 * 3, second);
  poke16(m, 0x020110CC + 8 * 3 + 4, 0x7777);
}

}  // namespace corvanta::testing
