// Data of the game and release that this tree does not have, replaced by
// legible placeholders of our own: see placeholder_data.cpp.
#pragma once

#include <cstdint>
#include <vector>

namespace corvanta {

inline constexpr int kIconSize = 256;

// The window icon: 256 x 256 pixels, bytes R, G, B, A, rows of 1024 bytes.
std::vector<std::uint8_t> window_icon_rgba();

}  // namespace corvanta
