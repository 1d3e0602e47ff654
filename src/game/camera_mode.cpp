/*
 * Names the camera modes and stores one in guest memory; the checks run left to right, so a bad
 * mode or another cartridge fails before anything is written.
 */
#include "src/game/camera_mode.h"

#include "gba-core/src/mem.h"
#include "src/game/guest_ram.h"

namespace corvanta {

std::string_view camera_mode_name(std::uint8_t mode) {
  static constexpr std::string_view kNames[] = {"Auto", "Low", "Medium", "High"};
  return mode < 4 ? kNames[mode] : std::string_view{};
}

Result<void> set_usa_camera_mode(gba::MemMap& bus, std::uint8_t mode) {
  if (mode > 3 || !guest::is_usa_cartridge(bus.rom.bytes()) ||
      !guest::ewram_write<std::uint8_t>(bus.ewram, kCameraModeAddress, mode))
    return fail("Invalid USA camera mode");
  return {};
}

}  // namespace corvanta
