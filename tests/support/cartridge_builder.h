// Lays out synthetic cartridge images for tests and for the demo build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace corvanta::testing {

inline constexpr std::size_t kCartridgeSize = 0x1000000;  // 16 MiB
inline constexpr std::uint32_t kProgramOffset = 0xC0;      // first byte after the header

struct CartridgeLayout {
  std::string game_code = "KQVE";
  std::string title = "CORVANTA";
  // Placed at kProgramOffset; the header's branch jumps there in ARM state.
  std::vector<std::uint8_t> program;
  // Identification texts ("EEPROM_V", "SIIRTC_V", ...) appended after the
  // program, each 4-byte aligned.
  std::vector<std::string> ids;
  // Raw bytes at given cartridge offsets, written last (they win).
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> data;
  std::size_t size = kCartridgeSize;
};

std::vector<std::uint8_t> build_cartridge(const CartridgeLayout& layout);

// Little-endian 32-bit words as bytes, for CartridgeLayout::data.
std::vector<std::uint8_t> words_le(const std::vector<std::uint32_t>& words);

}  // namespace corvanta::testing
