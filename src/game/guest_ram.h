// Direct little-endian access to the machine's EWRAM array and cartridge
// image for the gameplay hooks. Every access first checks that the whole
// range lies inside the array (no mirroring); a failed check reads as none
// and writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace corvanta::guest {

inline constexpr std::uint32_t kEwramBase = 0x02000000;
inline constexpr std::uint32_t kCartridgeBase = 0x08000000;

template <class T>
std::optional<T> load_le(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= std::uint64_t{bytes[offset + i]} << (8 * i);
  return static_cast<T>(v);
}

template <class T>
bool store_le(std::span<std::uint8_t> bytes, std::uint64_t offset, T value) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[offset + i] = static_cast<std::uint8_t>(std::uint64_t(value) >> (8 * i));
  return true;
}

// EWRAM at guest address `address`.
template <class T>
std::optional<T> ewram_read(std::span<const std::uint8_t> ewram, std::uint32_t address) {
  if (address < kEwramBase) return std::nullopt;
  return load_le<T>(ewram, address - kEwramBase);
}

template <class T>
bool ewram_write(std::span<std::uint8_t> ewram, std::uint32_t address, T value) {
  if (address < kEwramBase) return false;
  return store_le<T>(ewram, address - kEwramBase, value);
}

inline std::optional<std::uint32_t> ewram_word(std::span<const std::uint8_t> ewram, std::uint32_t address) {
  return ewram_read<std::uint32_t>(ewram, address);
}
inline std::optional<std::uint16_t> ewram_half(std::span<const std::uint8_t> ewram, std::uint32_t address) {
  return ewram_read<std::uint16_t>(ewram, address);
}
inline std::optional<std::uint8_t> ewram_byte(std::span<const std::uint8_t> ewram, std::uint32_t address) {
  return ewram_read<std::uint8_t>(ewram, address);
}

// Whether a 32-bit word at the address is readable.
inline bool ewram_readable(std::span<const std::uint8_t> ewram, std::uint32_t address) {
  return ewram_word(ewram, address).has_value();
}

// The cartridge header's game code is "KQVE" (the image is at least 0xB0 bytes).
inline bool is_usa_cartridge(std::span<const std::uint8_t> image) {
  constexpr std::string_view kCode = "KQVE";
  if (image.size() < 0xB0) return false;
  for (std::size_t i = 0; i < 4; ++i)
    if (image[0xAC + i] != static_cast<std::uint8_t>(kCode[i])) return false;
  return true;
}

}  // namespace corvanta::guest
