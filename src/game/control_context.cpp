/*
 * Classifies the player by following pointers from the player record and checking that the
 * structures agree with each other. The record's type byte suggests walking or driving, and the
 * result is returned only once its ROM descriptor and linked objects confirm it.
 */
#include "src/game/control_context.h"

#include "gba-core/src/mem.h"
#include "src/game/guest_ram.h"

namespace corvanta {

ControlContext classify_control_context(const gba::MemMap& bus) {
  using namespace guest;
  std::span<const std::uint8_t> rom = bus.rom.bytes();
  std::span<const std::uint8_t> ewram = bus.ewram;
  if (!is_usa_cartridge(rom)) return ControlContext::Menu;
  auto dispcnt = load_le<std::uint16_t>(bus.io, 0);
  // The mask requires video mode 1 with background 2 and sprites enabled.
  if (!dispcnt || (*dispcnt & 0x1407) != 0x1401) return ControlContext::Menu;
  auto p = ewram_word(ewram, kPlayerRecordPointer);
  // The upper limit keeps the address p + 8 from wrapping.
  if (!p || *p % 4 != 0 || *p > 0xFFFFFFF7) return ControlContext::Menu;
  auto type_word = ewram_word(ewram, *p + 8);
  if (!type_word) return ControlContext::Menu;
  std::uint32_t type = *type_word & 0xFF;
  ControlContext context;
  if (type == 2) context = ControlContext::OnFoot;
  else if (type == 4) context = ControlContext::Vehicle;
  else return ControlContext::Menu;

  auto d = ewram_word(ewram, *p + 16);
  if (!d || *d % 4 != 0 || *d < kCartridgeBase) return ControlContext::Menu;
  auto descriptor = load_le<std::uint32_t>(rom, std::uint64_t{*d} - kCartridgeBase);
  if (!descriptor || *descriptor != type) return ControlContext::Menu;

  auto g = ewram_word(ewram, *p + 24);
  auto h = ewram_word(ewram, *p + 28);
  if (!g || !h || *g % 4 != 0 || !ewram_readable(ewram, *g) || *h % 4 != 0) return ControlContext::Menu;
  // The object at h must start with g and point back to the player record at offset 48, so a stale
  // or half-built link gives Menu.
  auto h_first = ewram_word(ewram, *h);
  if (!h_first || *h_first != *g) return ControlContext::Menu;
  if (*h > 0xFFFFFFFF - 48) return ControlContext::Menu;
  auto back = ewram_word(ewram, *h + 48);
  if (!back || *back != *p) return ControlContext::Menu;
  return context;
}

}  // namespace corvanta
