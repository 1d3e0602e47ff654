// Little-endian halfwords and words at fixed offsets of a graphics state's
// byte lists (I/O registers, IWRAM, OAM, palette); the caller keeps the
// offset in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta {

inline std::uint16_t read_le16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

inline std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return read_le16(bytes, offset) | static_cast<std::uint32_t>(read_le16(bytes, offset + 2)) << 16;
}

}  // namespace corvanta
