// A guest speaking the cartridge clock's serial protocol through the bus.
#pragma once

#include <cstdint>
#include <vector>

#include "gba-core/src/mem.h"

namespace gba::testing {

// The clock's port: data, direction and control registers.
inline constexpr std::uint32_t kData = 0x080000C4;
inline constexpr std::uint32_t kDirection = 0x080000C6;
inline constexpr std::uint32_t kControl = 0x080000C8;

// Drives the port as a guest would: chip select, clock and data bits.
struct ClockGuest {
  MemMap& m;

  void begin(std::uint8_t command, bool lsb_first = false) {
    m.write8(kControl, 1);
    m.write8(kDirection, 7);
    m.write8(kData, 1);  // CS low, SCK high
    m.write8(kData, 5);  // CS rises
    send(lsb_first ? reverse(command) : command);
  }
  void send(std::uint8_t byte) {
    for (int i = 7; i >= 0; --i) {
      const std::uint8_t sio = static_cast<std::uint8_t>(((byte >> i) & 1) << 1);
      m.write8(kData, static_cast<std::uint8_t>(4 | sio));
      m.write8(kData, static_cast<std::uint8_t>(5 | sio));
    }
  }
  // Clocks one byte out of the chip, bits in arrival order, first bit in bit 7.
  std::uint8_t receive() {
    m.write8(kDirection, 5);
    std::uint8_t byte = 0;
    for (int i = 0; i < 8; ++i) {
      m.write8(kData, 4);
      m.write8(kData, 5);
      byte = static_cast<std::uint8_t>((byte << 1) | ((m.read8(kData) >> 1) & 1));
    }
    return byte;
  }
  void end() { m.write8(kData, 1); }

  std::vector<std::uint8_t> read_register(std::uint8_t command, std::size_t n) {
    begin(command);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(receive());
    end();
    return out;
  }
  void write_register(std::uint8_t command, const std::vector<std::uint8_t>& bytes) {
    begin(command);
    for (std::uint8_t b : bytes) send(b);
    end();
  }
  void set_24_hour(bool on) { write_register(0x62, {static_cast<std::uint8_t>(on ? 0x40 : 0x00)}); }

  static std::uint8_t reverse(std::uint8_t b) {
    std::uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = static_cast<std::uint8_t>(r | (((b >> i) & 1) << (7 - i)));
    return r;
  }
};

}  // namespace gba::testing
