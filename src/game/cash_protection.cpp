/*
 * Decides whether a cash record may be kept and, if so, changes the guest's decision code in r2
 * from 2 to 0. Registers, ROM and the record are checked first, then the room in two guest lists;
 * a single mismatch or unreadable field leaves the machine untouched.
 */
#include "src/game/cash_protection.h"

#include "gba-core/src/exec.h"
#include "src/game/guest_ram.h"

namespace corvanta {

using namespace guest;

bool cash_list_weight(std::span<const std::uint8_t> ewram) {
  auto node = ewram_word(ewram, 0x02022F50);
  if (!node || *node == 0) return false;
  for (unsigned n = 0;; ++n) {
    // The range holds 16 nodes of 16 bytes, so a 17th step means the chain loops.
    if (*node < 0x02022E50 || *node > 0x02022F4F || *node % 16 != 0 || n > 15) return false;
    auto next = ewram_word(ewram, *node + 8);
    if (!next) return false;
    if (*next == 0) {
      if (n == 0) return false;  // a single node is not enough
      break;
    }
    node = next;
  }
  auto count = ewram_half(ewram, 0x020110C2);
  auto shift = ewram_half(ewram, 0x020110C4);
  auto index = ewram_half(ewram, 0x020110C6);
  if (!count || !shift || !index || *shift >= 16 || *index == 0x7777) return false;
  std::uint64_t sum = 0;
  std::uint32_t i = *index;
  for (std::uint32_t visited = 0;; ++visited) {
    // At most count entries are visited, which ends a looping list. The index 0x7777 marks its
    // end.
    if (i >= *count || visited >= *count) return false;
    std::uint32_t entry = 0x020110CC + 8 * i;
    auto weight = ewram_half(ewram, entry);
    auto next = ewram_half(ewram, entry + 4);
    if (!weight || !next) return false;
    auto w = static_cast<std::int16_t>(*weight);
    if (w <= 0) return false;
    // With a shift of 4, a single weight of 96 gives 1536 and just passes.
    sum += static_cast<std::uint64_t>(w) << *shift;
    i = *next;
    if (i == 0x7777) return sum >= 1536;
  }
}

bool protect_cash(gba::Machine& machine) {
  auto& regs = machine.cpu.regs;
  std::uint32_t offset = regs[8];
  if (offset > 415 || offset % kCashSlotSize != 0) return false;
  if (regs[2] != 2) return false;
  // r7 and r8 must name the same slot.
  if (regs[7] != kCashDecisionBase + offset) return false;
  auto rom = machine.bus.rom.bytes();
  if (!is_usa_cartridge(rom) || rom.size() < 0x60720 || load_le<std::uint16_t>(rom, 0x6071E) != 0x2A00) return false;

  std::span<const std::uint8_t> ewram = machine.bus.ewram;
  std::uint32_t record = kCashRecordBase + offset;
  auto active = ewram_byte(ewram, record + 0x40);
  auto zero = ewram_byte(ewram, record + 0x43);
  auto level = ewram_byte(ewram, record + 0x42);
  auto flags = ewram_word(ewram, record + 0x4C);
  auto entry = ewram_word(ewram, record + 0x1C);
  auto kind = ewram_half(ewram, record + 0x08);
  auto head = ewram_word(ewram, record);
  // Comparing an empty optional with a value counts as unequal, so unreadable active and zero
  // bytes fail too.
  if (active != 1 || zero != 0 || !level || *level > 21 || !flags || (*flags & 6) != 4) return false;
  if (!entry || *entry < 0x02022AC0 || *entry > 0x02022E3F || (*entry - 0x02022AC0) % 28 != 0) return false;
  if (!kind || (*kind & 3) != 2 || !head || *head == 0) return false;
  if (!cash_list_weight(ewram)) return false;
  regs[2] = 0;
  return true;
}

}  // namespace corvanta
