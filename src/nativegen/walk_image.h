// What the static walk reads: the cartridge image, or a copy of its bytes
// that the game places in RAM, and the instructions decoded from them.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "gba-core/src/decode.h"
#include "src/nativegen/code_set.h"

namespace corvanta::nativegen::walk {

constexpr std::uint32_t kRomBase = 0x08000000;

// Copied code: `length` bytes of the image at `source` running at `dest` in RAM.
struct RamCopy {
  std::uint32_t dest = 0;
  std::uint32_t source = 0;
  std::uint32_t length = 0;
  auto operator<=>(const RamCopy&) const = default;
};

// Code the game may copy to RAM: IWRAM and EWRAM.
constexpr bool ram_address(std::uint32_t addr) {
  return (addr >= 0x02000000 && addr < 0x02040000) || (addr >= 0x03000000 && addr < 0x03008000);
}

// The image, and the code the walk decodes: the image's own, or (walking
// code copied to RAM) the copy's.
struct Image {
  std::span<const std::uint8_t> bytes;
  std::optional<RamCopy> copy;

  bool in_rom(std::uint32_t addr, std::uint32_t size) const {
    return addr >= kRomBase && std::uint64_t{addr - kRomBase} + size <= bytes.size();
  }
  bool in_copy(std::uint32_t addr, std::uint32_t size) const {
    return copy && addr >= copy->dest && std::uint64_t{addr - copy->dest} + size <= copy->length;
  }
  // Code the walk may decode at `addr`.
  bool code(std::uint32_t addr, std::uint32_t size) const { return copy ? in_copy(addr, size) : in_rom(addr, size); }
  // Bytes the walk knows at `addr` (code, literals, tables).
  bool contains(std::uint32_t addr, std::uint32_t size) const { return in_rom(addr, size) || in_copy(addr, size); }
  std::uint32_t read(std::uint32_t addr, std::uint32_t size) const {
    const std::uint32_t at = in_copy(addr, size) ? copy->source + (addr - copy->dest) : addr;
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + (at - kRomBase), size);
    return v;
  }
};

// An ARM instruction of condition NV: on this CPU it never runs, and the
// code goes on after it (decoded as undefined).
inline bool never_runs(const gba::DecodedInstruction& d) {
  return d.kind == gba::Kind::Undefined && !d.thumb && d.cond == gba::kCondNever;
}

// The instruction at `key` as (opcode, decoded), if it is code the walk may
// decode there and not undefined (`never`: an NV instruction counts as code).
inline std::optional<std::pair<std::uint32_t, gba::DecodedInstruction>> fetch(const Image& image, std::uint32_t key,
                                                                              bool never = false) {
  const bool thumb = key_is_thumb(key);
  const std::uint32_t addr = key_address(key);
  if (!thumb && (addr & 3) != 0) return std::nullopt;
  if (!image.code(addr, thumb ? 2 : 4)) return std::nullopt;
  const std::uint32_t opcode = image.read(addr, thumb ? 2 : 4);
  const gba::DecodedInstruction d =
      thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), addr) : gba::decode_arm(opcode, addr);
  if (d.kind == gba::Kind::Undefined && !(never && never_runs(d))) return std::nullopt;
  return std::pair{opcode, d};
}

}  // namespace corvanta::nativegen::walk
