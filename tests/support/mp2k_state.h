// MP2K driver state laid out in a bare bus for the re-mixer tests: the
// driver pointer at IWRAM 0x7FF0, the driver record, its channel records and
// two 100-sample waves in the cartridge (looped uncompressed, and
// compressed: 52 bytes).
#pragma once

#include <cstdint>
#include <vector>

#include "gba-core/src/mem.h"
#include "tests/support/rdrv_blob.h"

namespace corvanta::testing {

inline constexpr std::uint32_t kMp2kWave = 0x08100000;            // uncompressed, looped at 20
inline constexpr std::uint32_t kMp2kCompressedWave = 0x08100100;  // compressed, 52 bytes
inline constexpr std::uint32_t kMp2kWaveLength = 100;

struct Mp2kDriverState {
  std::uint32_t record = 0x03001000;  // EWRAM or IWRAM
  std::uint32_t ident = 0x68736D54;
  std::uint8_t reverb = 0;
  std::uint8_t channels = 12;
  std::uint8_t volume = 15;
  std::uint8_t dma_period = 1;
  std::uint32_t samples_per_frame = 224;
  std::uint32_t rate = 13379;
};

struct Mp2kChannelRecord {
  std::uint8_t status = 0x80;
  std::uint8_t type = 0;
  std::uint8_t right = 255;
  std::uint8_t left = 255;
  std::uint8_t attack = 255;
  std::uint8_t decay = 0;
  std::uint8_t sustain = 255;
  std::uint8_t release = 0;
  std::uint8_t envelope = 0;
  std::uint8_t echo_volume = 0;
  std::uint8_t echo_length = 0;
  std::uint32_t count = 0;
  std::uint32_t frequency = 0x10000;  // one sample per output sample
  std::uint32_t wave = kMp2kWave;
};

inline std::uint32_t mp2k_channel_address(const Mp2kDriverState& s, unsigned i) { return s.record + 0x50 + 0x40 * i; }

inline void write_mp2k_state(gba::MemMap& bus, const Mp2kDriverState& s) {
  poke_guest32(bus, 0x03007FF0, s.record);
  poke_guest32(bus, s.record, s.ident);
  poke_guest32(bus, s.record + 4, (std::uint32_t{s.reverb} << 8) | (std::uint32_t{s.channels} << 16) |
                                      (std::uint32_t{s.volume} << 24));
  poke_guest32(bus, s.record + 8, std::uint32_t{s.dma_period} << 24);
  poke_guest32(bus, s.record + 0x10, s.samples_per_frame);
  poke_guest32(bus, s.record + 0x14, s.rate);
}

inline void write_mp2k_channel(gba::MemMap& bus, const Mp2kDriverState& s, unsigned i, const Mp2kChannelRecord& c) {
  const std::uint32_t a = mp2k_channel_address(s, i);
  poke_guest32(bus, a, c.status | (c.type << 8) | (c.right << 16) | (std::uint32_t{c.left} << 24));
  poke_guest32(bus, a + 4, c.attack | (c.decay << 8) | (c.sustain << 16) | (std::uint32_t{c.release} << 24));
  poke_guest32(bus, a + 8, std::uint32_t{c.envelope} << 8);
  poke_guest32(bus, a + 0x0C, c.echo_volume | (c.echo_length << 8));
  poke_guest32(bus, a + 0x18, c.count);
  poke_guest32(bus, a + 0x20, c.frequency);
  poke_guest32(bus, a + 0x24, c.wave);
}

// A wave header and its sample bytes.
inline void write_mp2k_wave(gba::MemMap& bus, std::uint32_t wave, bool looped, std::uint32_t loop_start,
                            std::uint32_t length, const std::vector<std::uint8_t>& bytes) {
  poke_guest32(bus, wave, looped ? 0x40000000u : 0u);
  poke_guest32(bus, wave + 8, loop_start);
  poke_guest32(bus, wave + 12, length);
  for (std::size_t i = 0; i < bytes.size(); ++i) poke_guest8(bus, wave + 16 + static_cast<std::uint32_t>(i), bytes[i]);
}

// The two waves: a looped ramp of 100 samples (sample i = i - 50) and a
// compressed 100-sample wave of 52 bytes (two blocks).
inline void write_mp2k_waves(gba::MemMap& bus) {
  std::vector<std::uint8_t> ramp;
  for (int i = 0; i < 100; ++i) ramp.push_back(static_cast<std::uint8_t>(i - 50));
  write_mp2k_wave(bus, kMp2kWave, true, 20, kMp2kWaveLength, ramp);
  std::vector<std::uint8_t> packed(52, 0x11);
  packed[0] = 10;     // sample 0
  packed[1] = 0xF7;   // sample 1: + 49 (high bits unused)
  packed[2] = 0x8F;   // samples 2, 3: - 64, - 1
  packed[33] = 0x7F;  // sample 64: 127
  packed[34] = 0x01;  // sample 65: 127 + 1 wraps to -128
  write_mp2k_wave(bus, kMp2kCompressedWave, false, 0, kMp2kWaveLength, packed);
  // Cartridge bytes after it, so that its second block is wholly readable.
  poke_guest32(bus, kMp2kCompressedWave + 16 + 64, 0);
}

}  // namespace corvanta::testing
