// The guest's camera mode byte (0 Auto, 1 Low, 2 Medium, 3 High).
#pragma once

#include <cstdint>
#include <string_view>

#include "src/common/error.h"

namespace gba {
struct MemMap;
}

namespace corvanta {

inline constexpr std::uint32_t kCameraModeAddress = 0x02010C66;

// "Auto", "Low", "Medium", "High"; other values have no name.
std::string_view camera_mode_name(std::uint8_t mode);

// Writes the camera mode after checking the cartridge is the USA game.
Result<void> set_usa_camera_mode(gba::MemMap& bus, std::uint8_t mode);

}  // namespace corvanta
