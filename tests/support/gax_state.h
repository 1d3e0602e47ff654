// A GAX engine work area laid out in a bare bus for the re-mixer tests and
// benchmarks: the routine pointers to the engine's mixer code, the voice
// table and its 28-byte voice records, over an 8-bit sine in the cartridge.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "gba-core/src/mem.h"
#include "tests/support/rdrv_blob.h"

namespace corvanta::testing {

inline constexpr std::uint32_t kGaxSine = 0x08100000;  // 64-byte period, 16 periods
inline constexpr std::uint32_t kGaxSineLength = 1024;
inline constexpr std::uint16_t kGaxReload = 65536 - 1254;  // 13379 Hz
inline constexpr double kGaxMixStep = 1254.0 / 256.0;
inline constexpr std::uint64_t kGaxHookSamples = 627;  // 128 engine samples

struct Routines {
  std::uint32_t mix_a, commit, echo;
};

inline void write_bytes(gba::MemMap& bus, std::uint32_t at, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) poke_guest8(bus, at + static_cast<std::uint32_t>(i), bytes[i]);
}

// A work area at `w` whose routine pointers lead to the engine's code.
inline void write_work_area(gba::MemMap& bus, std::uint32_t w, const Routines& r, bool stereo) {
  static constexpr std::uint8_t mix_a[] = {0xFE, 0x5F, 0x2D, 0xE9, 0x04, 0x20, 0x90, 0xE5,
                                           0x08, 0xA0, 0x90, 0xE5, 0xB6, 0xB1, 0xD0, 0xE1};
  static constexpr std::uint8_t commit_stereo[] = {0xF7, 0x43, 0x2D, 0xE9, 0x00, 0xE0, 0xA0, 0xE3,
                                                   0x20, 0x90, 0xA0, 0xE3, 0xF4, 0x40, 0xD0, 0xE0};
  static constexpr std::uint8_t commit_mono[] = {0xF3, 0x43, 0x2D, 0xE9, 0x00, 0xE0, 0xA0, 0xE3,
                                                 0x20, 0x90, 0xA0, 0xE3, 0xF0, 0x40, 0xD0, 0xE1};
  static constexpr std::uint8_t echo[] = {0xFE, 0x5F, 0x2D, 0xE9, 0x00, 0x20, 0x90, 0xE5,
                                          0x0C, 0x30, 0x90, 0xE5, 0x08, 0x40, 0x90, 0xE5};
  write_bytes(bus, r.mix_a, mix_a);
  write_bytes(bus, r.commit, stereo ? std::span<const std::uint8_t>(commit_stereo) : std::span<const std::uint8_t>(commit_mono));
  if (r.echo != 0) write_bytes(bus, r.echo, echo);
  poke_guest32(bus, w + 0xD0, r.mix_a);
  poke_guest32(bus, w + 0xD8, r.commit);
  poke_guest32(bus, w + 0xDC, r.echo);
}

inline constexpr std::uint32_t kGaxWork = 0x03001000;
inline constexpr std::uint32_t kGaxTable = 0x03001200;
inline constexpr std::uint32_t kGaxRecords = 0x03001300;
inline constexpr Routines kGaxRoutines{0x03002000, 0x03002100, 0x03002200};

struct GaxVoice {
  double pos;   // guest address
  double step;  // bytes per engine sample
  std::uint32_t end = kGaxSine + kGaxSineLength;
  std::uint32_t loop_start = kGaxSine;
  std::uint32_t loop_len = kGaxSineLength;
  std::uint8_t left = 255, right = 255;
  bool surround = false, echo = false, playing = true;
};

inline void write_gax_sine(gba::MemMap& bus) {
  for (std::uint32_t i = 0; i < kGaxSineLength; ++i) {
    poke_guest8(bus, kGaxSine + i, static_cast<std::uint8_t>(std::lround(100.0 * std::sin(2.0 * std::numbers::pi * i / 64.0))));
  }
}

// The voice table at kGaxTable and records at kGaxRecords for `voices`.
inline void write_gax_voices(gba::MemMap& bus, const std::vector<GaxVoice>& voices) {
  poke_guest8(bus, kGaxWork, static_cast<std::uint8_t>(voices.size()));
  for (std::uint32_t v = 0; v < voices.size(); ++v) {
    const GaxVoice& x = voices[v];
    const std::uint32_t r = kGaxRecords + 28 * v;
    poke_guest32(bus, kGaxTable + 4 * v, r);
    const auto whole = static_cast<std::uint32_t>(std::floor(x.pos));
    const auto fraction = static_cast<std::uint32_t>((x.pos - whole) * 4096);
    poke_guest32(bus, r + 4, x.playing ? whole : 0);
    poke_guest32(bus, r + 8, x.end);
    poke_guest32(bus, r + 0x0C, x.loop_start);
    poke_guest32(bus, r + 0x10, x.loop_len);
    poke_guest32(bus, r + 0x14, static_cast<std::uint32_t>(std::lround(x.step * 4096)) | ((fraction & 0xFF) << 16) |
                                    ((fraction >> 8) << 24));
    poke_guest32(bus, r + 0x18, x.left | (x.right << 8) | ((x.surround ? 1u : 0u) << 16) | ((x.echo ? 1u : 0u) << 24));
  }
}

}  // namespace corvanta::testing
