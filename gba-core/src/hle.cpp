// High-level BIOS calls. Memory is reached only through the bus operations,
// so every access has its device side effects; the decompressors build their
// output in host memory first.
#include "gba-core/src/hle.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "src/common/saturate.h"

namespace gba {

namespace {

using corvanta::Rounding;
using corvanta::saturating_cast;

// Performs the console's BIOS calls in host code: hle_swi picks the operation by number, takes its
// arguments from the registers and either writes results back there or hands guest addresses to a
// helper that works through MemMap. Floating-point results are converted toward zero and clamp
// when out of range. The decompressors share one path: decompress reads the size from the header,
// a decoder fills a host vector, and write_output stores it only after the decoder has finished
// reading. The wait calls may instead make the CPU repeat the call.
constexpr std::uint32_t kBiosChecksum = 0xBAAE187F;

// A value toward zero as a signed 32-bit word (saturating; NaN gives 0).
std::uint32_t i32_word(double v) {
  return static_cast<std::uint32_t>(corvanta::to_int32_saturating(v, Rounding::TowardZero));
}

// 8.8 fixed point of a value, as stored in a halfword or word.
std::uint16_t fixed_half(double v) { return static_cast<std::uint16_t>(i32_word(v * 256.0)); }
// Scaling by 256 puts the fraction in the low byte: 1.0 becomes 0x100 and -1.5 becomes -384, which
// is 0xFE80 as a halfword.
std::uint32_t fixed_word(double v) { return i32_word(v * 256.0); }

// A full turn is 65536 units, so 0x4000 is a quarter turn.
double angle_radians(std::uint16_t angle) { return angle * 2.0 * std::numbers::pi / 65536.0; }

// Narrows to the low halfword first, so the sign comes from bit 15 and the upper half of a
// register is ignored.
std::int16_t s16(std::uint32_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

// Each set flag bit clears one memory area with word stores. Bytes would not do, because the bus
// drops byte stores to OAM.
void register_ram_reset(MemMap& bus, std::uint32_t flags) {
  struct Area {
    std::uint32_t bit, begin, end;
  };
  // The IWRAM range ends at 0x03007E00, so the top 0x200 bytes, where stacks and the interrupt
  // vector usually live, survive the reset.
  static constexpr Area kAreas[] = {
      {0x01, 0x02000000, 0x02040000}, {0x02, 0x03000000, 0x03007E00}, {0x04, 0x05000000, 0x05000400},
      {0x08, 0x06000000, 0x06018000}, {0x10, 0x07000000, 0x07000400},
  };
  for (const Area& a : kAreas) {
    if (!(flags & a.bit)) continue;
    for (std::uint32_t addr = a.begin; addr < a.end; addr += 4) bus.write32(addr, 0);
  }
  // Sets the forced blank bit of the display control register and clears its other bits.
  if (flags & 0x80) bus.write16(0x04000000, 0x0080);
}

// Copies `count` halfwords or words upward, or with `fill` writes the one
// unit at the source `count` times; addresses are aligned to the unit.
template <bool Words>
void copy_units(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t count, bool fill) {
  constexpr std::uint32_t kUnit = Words ? 4 : 2;
  auto read = [&bus](std::uint32_t addr) -> std::uint32_t {
    if constexpr (Words) return bus.read32(addr);
    return bus.read16(addr);
  };
  auto write = [&bus](std::uint32_t addr, std::uint32_t value) {
    if constexpr (Words) {
      bus.write32(addr, value);
    } else {
      bus.write16(addr, static_cast<std::uint16_t>(value));
    }
  };
  src &= ~(kUnit - 1);
  dst &= ~(kUnit - 1);
  // The fill value is read once, before the first store, so a destination that overlaps the source
  // cannot change it. With a count of 0 nothing is read, which matters because a bus read can have
  // side effects.
  const std::uint32_t fill_value = fill && count != 0 ? read(src) : 0;
  for (std::uint32_t i = 0; i < count; ++i, dst += kUnit) {
    if (fill) {
      write(dst, fill_value);
    } else {
      // Units are copied one at a time in ascending order, so a destination one unit above the
      // source repeats the first unit through the whole range.
      write(dst, read(src));
      src += kUnit;
    }
  }
}

// The low 21 bits of the control word count units, not bytes: a count of 16 moves 32 bytes as
// halfwords or 64 bytes as words when bit 26 is set.
void cpu_set(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t control) {
  const std::uint32_t count = control & 0x1FFFFF;
  const bool fill = (control & (1u << 24)) != 0;
  if (control & (1u << 26)) {
    copy_units<true>(bus, src, dst, count, fill);
  } else {
    copy_units<false>(bus, src, dst, count, fill);
  }
}

// The count is taken up to the next multiple of 8 words.
void cpu_fast_set(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t control) {
  // Masking drops the low three bits and a nonzero remainder adds a full block: 9 gives 8 + 8 = 16
  // words, while 16 stays 16.
  const std::uint32_t words = (control & 0x1FFFF8) + ((control & 7) != 0 ? 8 : 0);
  copy_units<true>(bus, src, dst, words, (control & (1u << 24)) != 0);
}

struct AffineMatrix {
  double pa, pb, pc, pd;
};

// Builds the rotation scaled per row: scale_x multiplies pa and pb, scale_y multiplies pc and pd.
// Both scales are 8.8 fixed point, so 0x100 with angle 0 gives the identity.
AffineMatrix affine_matrix(std::int16_t scale_x, std::int16_t scale_y, std::uint16_t angle) {
  const double sx = scale_x / 256.0;
  const double sy = scale_y / 256.0;
  const double a = angle_radians(angle);
  const double s = std::sin(a);
  const double c = std::cos(a);
  return {sx * c, -sx * s, sy * s, sy * c};
}

// Source entries are 20 bytes (two words, five halfwords, two bytes unused) and results are 16
// bytes (four matrix halfwords, two origin words).
void bg_affine_set(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i, src += 20, dst += 16) {
    const double cx = static_cast<std::int32_t>(bus.read32(src)) / 256.0;
    const double cy = static_cast<std::int32_t>(bus.read32(src + 4)) / 256.0;
    const double dx = s16(bus.read16(src + 8));
    const double dy = s16(bus.read16(src + 10));
    const AffineMatrix m = affine_matrix(s16(bus.read16(src + 12)), s16(bus.read16(src + 14)), bus.read16(src + 16));
    bus.write16(dst, fixed_half(m.pa));
    bus.write16(dst + 2, fixed_half(m.pb));
    bus.write16(dst + 4, fixed_half(m.pc));
    bus.write16(dst + 6, fixed_half(m.pd));
    // The origin is chosen so that screen point (dx, dy) lands on texture point (cx, cy). With an
    // identity matrix, cx = 128 and dx = 120 give 8.0, stored as 0x800.
    bus.write32(dst + 8, fixed_word(cx - (m.pa * dx + m.pb * dy)));
    bus.write32(dst + 12, fixed_word(cy - (m.pc * dx + m.pd * dy)));
  }
}

// The stride is the distance in bytes between the four matrix values. A stride of 2 packs them
// into 8 bytes, while 8 spreads them over 32 bytes, which fits the gaps between OAM attributes.
void obj_affine_set(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t count, std::uint32_t stride) {
  for (std::uint32_t i = 0; i < count; ++i, src += 8, dst += 4 * stride) {
    const AffineMatrix m = affine_matrix(s16(bus.read16(src)), s16(bus.read16(src + 2)), bus.read16(src + 4));
    bus.write16(dst, fixed_half(m.pa));
    bus.write16(dst + stride, fixed_half(m.pb));
    bus.write16(dst + 2 * stride, fixed_half(m.pc));
    bus.write16(dst + 3 * stride, fixed_half(m.pd));
  }
}

// Expands packed units of src_width bits to dst_width bits, lowest bits first. With widths 1 and
// 4, offset 1 and the zero flag clear, source byte 0x05 gives 0x00000202.
void bit_unpack(MemMap& bus, std::uint32_t src, std::uint32_t dst, std::uint32_t info) {
  const std::uint16_t length = bus.read16(info);
  const unsigned src_width = bus.read8(info + 2);
  const unsigned dst_width = bus.read8(info + 3);
  const std::uint32_t offset_word = bus.read32(info + 4);
  // These checks also keep the loops sound: a source width of 0 would never advance past the first
  // byte.
  if (src_width == 0 || dst_width == 0 || dst_width > 32 || length == 0) return;
  const bool zero_flag = (offset_word & 0x80000000u) != 0;
  const std::uint32_t offset = offset_word & 0x7FFFFFFFu;
  // The source width is a whole byte: widths of 32 and more take every bit.
  const std::uint32_t mask = src_width >= 32 ? 0xFFFFFFFFu : (1u << src_width) - 1;
  std::uint32_t acc = 0;
  unsigned out_pos = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint8_t byte = bus.read8(src + i);
    for (unsigned pos = 0; pos < 8; pos += src_width) {
      std::uint32_t unit = (std::uint32_t{byte} >> pos) & mask;
      // Zero units stay zero unless bit 31 of the offset word asks for the offset to be added to
      // them too.
      if (zero_flag || unit != 0) unit += offset;
      acc |= unit << out_pos;
      out_pos += dst_width;
      if (out_pos >= 32) {
        bus.write32(dst, acc);
        dst += 4;
        acc = 0;
        out_pos = 0;
      }
    }
  }
  // A last word that is only partly filled is still written, with zeros in its upper bits.
  if (out_pos > 0) bus.write32(dst, acc);
}

// Writes a decompressed buffer as halfwords; an odd last byte gets a zero high byte.
void write_output(MemMap& bus, std::uint32_t dst, const std::vector<std::uint8_t>& out) {
  for (std::size_t i = 0; i < out.size(); i += 2, dst += 2) {
    const std::uint16_t hi = i + 1 < out.size() ? out[i + 1] : 0;
    bus.write16(dst, static_cast<std::uint16_t>(out[i] | (hi << 8)));
  }
}

// Decodes flag bytes from the top bit down: a clear bit copies one literal byte, a set bit takes a
// two-byte back reference. Checking the size in every loop stops a reference that would run past
// the announced length.
std::vector<std::uint8_t> lz77_decode(MemMap& bus, std::uint32_t src, std::uint32_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint32_t p = src + 4;
  while (out.size() < size) {
    const std::uint8_t flags = bus.read8(p++);
    for (int bit = 7; bit >= 0 && out.size() < size; --bit) {
      if (!(flags & (1u << bit))) {
        out.push_back(bus.read8(p++));
        continue;
      }
      const std::uint8_t b0 = bus.read8(p++);
      const std::uint8_t b1 = bus.read8(p++);
      // Lengths run from 3 to 18 and distances from 1 to 4096: bytes 0x35 and 0x02 mean 6 bytes
      // from 1283 back.
      const std::size_t length = (b0 >> 4) + 3u;
      const std::size_t distance = (((b0 & 0x0Fu) << 8) | b1) + 1u;
      for (std::size_t j = 0; j < length && out.size() < size; ++j) {
        // Copying byte by byte lets a reference overlap its own output, so distance 1 repeats the
        // last byte. A reference to before the start of the output yields zero.
        out.push_back(out.size() >= distance ? out[out.size() - distance] : 0);
      }
    }
  }
  return out;
}

// A flag with bit 7 set repeats one byte 3 to 130 times (0x82 gives 5); otherwise 1 to 128 literal
// bytes follow.
std::vector<std::uint8_t> rl_decode(MemMap& bus, std::uint32_t src, std::uint32_t size) {
  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::uint32_t p = src + 4;
  while (out.size() < size) {
    const std::uint8_t flag = bus.read8(p++);
    if (flag & 0x80) {
      const std::uint8_t value = bus.read8(p++);
      for (unsigned j = 0; j < (flag & 0x7Fu) + 3u && out.size() < size; ++j) out.push_back(value);
    } else {
      for (unsigned j = 0; j < flag + 1u && out.size() < size; ++j) out.push_back(bus.read8(p++));
    }
  }
  return out;
}

std::vector<std::uint8_t> huffman_decode(MemMap& bus, std::uint32_t src, std::uint32_t header, std::uint32_t size) {
  unsigned width = header & 0x0F;
  if (width == 0) width = 1;
  if (width > 8) width = 8;
  const std::uint32_t unit_mask = (1u << width) - 1;
  const std::uint32_t root = src + 5;
  // The byte at src + 4 gives the tree size, and the bit stream starts after the tree: a value of
  // 3 puts it at src + 12.
  std::uint32_t stream = src + 6 + 2u * bus.read8(src + 4);

  std::vector<std::uint8_t> out;
  out.reserve(size);
  std::size_t stream_read = 0;
  std::uint32_t node_addr = root;
  std::uint8_t node = bus.read8(root);
  std::uint8_t current = 0;
  unsigned bit_pos = 0;
  // The source limit ends the walk when a malformed tree loops without reaching data, since the
  // output size alone would never stop it.
  while (out.size() < size && stream_read < kHuffmanSourceLimit) {
    const std::uint32_t word = bus.read32(stream);
    stream += 4;
    stream_read += 4;
    for (int bit = 31; bit >= 0 && out.size() < size; --bit) {
      const unsigned b = (word >> bit) & 1;
      // A node's low six bits give the distance to its child pair, counted from the node's address
      // rounded down to even; the stream bit picks one of the two. Bit 7 marks child 0 as data and
      // bit 6 marks child 1.
      const std::uint32_t child = (node_addr & ~1u) + (node & 0x3Fu) * 2 + 2 + b;
      const bool is_data = (node & (b == 0 ? 0x80 : 0x40)) != 0;
      if (!is_data) {
        node_addr = child;
        node = bus.read8(child);
        continue;
      }
      // Units fill the output byte from its low end, so with width 4 the first unit becomes the
      // low nibble.
      current = static_cast<std::uint8_t>(current | ((bus.read8(child) & unit_mask) << bit_pos));
      bit_pos += width;
      if (bit_pos >= 8) {
        out.push_back(current);
        current = 0;
        bit_pos = 0;
      }
      node_addr = root;
      node = bus.read8(root);
    }
  }
  // A stream that never completes the output leaves zeros after what was decoded.
  out.resize(size, 0);
  return out;
}

// The header's upper 24 bits hold the output size, and a size of 0 writes nothing. All formats are
// stored as halfwords because byte stores to video memory would be doubled or dropped.
void decompress(MemMap& bus, std::uint32_t number, std::uint32_t src, std::uint32_t dst) {
  const std::uint32_t header = bus.read32(src);
  const std::uint32_t size = header >> 8;
  if (size == 0) return;
  std::vector<std::uint8_t> out;
  switch (number) {
    case 17:
    case 18: out = lz77_decode(bus, src, size); break;
    case 19: out = huffman_decode(bus, src, header, size); break;
    default: out = rl_decode(bus, src, size); break;
  }
  write_output(bus, dst, out);
}

std::uint32_t midi_key_to_freq(MemMap& bus, std::uint32_t wave, std::uint32_t key, std::uint32_t fine) {
  const double base = bus.read32(wave + 4);
  // Twelve keys make an octave: key 180 with fine 0 returns the base unchanged and key 168 returns
  // half of it.
  const double exponent = (180.0 - static_cast<double>(key) - static_cast<double>(fine) / 256.0) / 12.0;
  return saturating_cast<std::uint32_t>(base / std::pow(2.0, exponent), Rounding::TowardZero);
}

}  // namespace

// Fills r0, r1 and r3 without ever performing a host division that is undefined. For example, -7 /
// 2 gives -3, remainder -1 and absolute quotient 3.
void hle_div(Cpu& cpu, std::int32_t numerator, std::int32_t divisor) {
  auto& r = cpu.regs;
  if (divisor == 0) {
    r[0] = numerator < 0 ? 0xFFFFFFFFu : 1u;
    r[1] = static_cast<std::uint32_t>(numerator);
    r[3] = 1;
  } else if (numerator == std::numeric_limits<std::int32_t>::min() && divisor == -1) {
    r[0] = 0x80000000u;
    r[1] = 0;
    r[3] = 0x80000000u;
  } else {
    const std::int32_t q = numerator / divisor;
    r[0] = static_cast<std::uint32_t>(q);
    r[1] = static_cast<std::uint32_t>(numerator % divisor);
    // Negating as unsigned keeps a quotient of -2^31 defined; it yields 0x80000000.
    r[3] = q < 0 ? 0u - static_cast<std::uint32_t>(q) : static_cast<std::uint32_t>(q);
  }
}

bool hle_swi(Cpu& cpu, MemMap& bus, std::uint32_t number) {
  auto& r = cpu.regs;
  switch (number) {
    case 1: register_ram_reset(bus, r[0]); return true;
    case 2: bus.halted = true; return true;
    case 4:
    case 5: {
      // Call 5 takes no arguments: it acts as call 4 with discard set and only bit 0, the vertical
      // blank, in the mask.
      const bool discard = number == 5 || r[0] != 0;
      const auto mask = static_cast<std::uint16_t>(number == 5 ? 1 : r[1]);
      // Until the wait is satisfied the SWI runs again when the CPU wakes.
      if (!bus.intr_wait_check(discard, mask)) cpu.branch = r[15];
      return true;
    }
    case 6: hle_div(cpu, static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1])); return true;
    // Same division as call 6 with the two operands swapped.
    case 7: hle_div(cpu, static_cast<std::int32_t>(r[1]), static_cast<std::int32_t>(r[0])); return true;
    case 8:
      r[0] = saturating_cast<std::uint32_t>(std::sqrt(static_cast<double>(r[0])), Rounding::TowardZero);
      return true;
    case 9:
      // The input has 14 fraction bits, so 0x4000 means 1.0 and returns 0x2000, an eighth of a
      // turn.
      r[0] = i32_word(std::atan(s16(r[0]) / 16384.0) / std::numbers::pi * 32768.0);
      return true;
    case 10: {
      const double angle = std::atan2(static_cast<double>(s16(r[1])), static_cast<double>(s16(r[0])));
      // The mask wraps negative angles into one full turn: -16384 becomes 0xC000.
      r[0] = i32_word(angle / (2.0 * std::numbers::pi) * 65536.0) & 0xFFFF;
      return true;
    }
    case 11: cpu_set(bus, r[0], r[1], r[2]); return true;
    case 12: cpu_fast_set(bus, r[0], r[1], r[2]); return true;
    case 13: r[0] = kBiosChecksum; return true;
    case 14: bg_affine_set(bus, r[0], r[1], r[2]); return true;
    case 15: obj_affine_set(bus, r[0], r[1], r[2], r[3]); return true;
    case 16: bit_unpack(bus, r[0], r[1], r[2]); return true;
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: decompress(bus, number, r[0], r[1]); return true;
    case 31: r[0] = midi_key_to_freq(bus, r[0], r[1], r[2]); return true;
    default: return false;
  }
}

}  // namespace gba
