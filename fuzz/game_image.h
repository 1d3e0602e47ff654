// The synthetic game cartridge of tests/support, accepted as the verified
// image through the test digest override, so that language packs compile
// against it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "src/common/sha256.h"
#include "tests/support/game_cartridge.h"

namespace corvanta::fuzz {

inline const std::vector<std::uint8_t>& accepted_game_image() {
  static const std::vector<std::uint8_t>& image = [] -> const std::vector<std::uint8_t>& {
    const auto& built = testing::game_image();
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(built).c_str(), 1);
    return built;
  }();
  return image;
}

}  // namespace corvanta::fuzz
