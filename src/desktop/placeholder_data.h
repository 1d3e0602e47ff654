// Data of the game and release that this tree does not have, replaced by
// legible placeholders of our own: see placeholder_data.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "src/desktop/input_tracker.h"

namespace corvanta {

inline constexpr int kIconSize = 256;

// The window icon: 256 x 256 pixels, bytes R, G, B, A, rows of 1024 bytes.
std::vector<std::uint8_t> window_icon_rgba();

// The guest's own cheat codes, entered as button steps: each step of an
// entry holds exactly one guest button (one bit clear in the key mask); the
// chord that switches the guest's cheat mode holds three.
inline constexpr std::size_t kCheatEntries = 9;
inline constexpr std::size_t kLevelSelectEntry = 8;
struct GuestCheatCodes {
  std::array<std::array<KeyMask, 6>, kCheatEntries> steps;
  std::array<KeyMask, 2> level_select_extra;  // entry 8's two further steps
  KeyMask mode_chord;
};
const GuestCheatCodes& guest_cheat_codes();

}  // namespace corvanta
