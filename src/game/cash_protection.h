// Cash preservation: at the guest's cash-loss decision, replaces code 2 by 0
// when the guest state is exactly the expected one.
#pragma once

#include <cstdint>
#include <span>

namespace gba {
struct Machine;
}

namespace corvanta {

// The four 104-byte guest cash records. The drop-lifetime hook addresses
// them from their start; the cash check's record view starts 0x18 later.
inline constexpr std::uint32_t kCashSlotBase = 0x02035CF0;
inline constexpr std::uint32_t kCashSlotSize = 104;
inline constexpr std::uint32_t kCashSlotCount = 4;
inline constexpr std::uint32_t kCashRecordBase = kCashSlotBase + 0x18;  // 0x02035D08
// The address the guest passes in r7 at its cash decisions: slot + 0x64.
inline constexpr std::uint32_t kCashDecisionBase = kCashSlotBase + 0x64;  // 0x02035D54

// Guest key of the hooked Thumb instruction (CMP r2, #0 at 0x0806071E).
inline constexpr std::uint32_t kProtectCashKey = 0x0806071F;

// True when it acted (r2 set to 0); touches nothing otherwise.
bool protect_cash(gba::Machine& machine);

// The heap-room check over the chain at 0x02022F50 and the weighted list
// at 0x020110C2.
bool cash_list_weight(std::span<const std::uint8_t> ewram);

}  // namespace corvanta
