#include "tests/support/random_program.h"

#include <algorithm>
#include <bit>
#include <random>
#include <stdexcept>

#include "tests/support/cartridge_builder.h"

namespace corvanta::testing {
namespace {

constexpr std::uint32_t kRom = 0x08000000;
constexpr std::uint32_t kHarnessAt = 0x080000C0;
constexpr std::uint32_t kIrqHandlerAt = 0x08008000;
constexpr std::uint32_t kArmLeafAt = 0x08008100;
constexpr std::uint32_t kThumbLeafAt = 0x08008200;
constexpr std::uint32_t kSeedTableAt = 0x08009000;  // the first contents of scratch and slots
constexpr std::uint32_t kTablesAt = 0x0800C000;     // tables of replacement instructions
constexpr std::uint32_t kRoutinesAt = 0x08010000;   // the routines' code, every version

constexpr std::uint32_t kFrameWord = 0x02000000;
constexpr std::uint32_t kIrqWord = 0x02000004;
constexpr std::uint32_t kScratch = 0x02000400;  // 1 KiB the routines load and store through r7
constexpr std::uint32_t kSlots = 0x02000800;    // 16 words per routine: r0-r11, the CPSR

constexpr std::uint32_t kAl = 0xE;
constexpr unsigned kScratchReg = 7;

// ---- The image ----

struct Image {
  std::vector<std::uint8_t>& bytes;
  void put32(std::uint32_t address, std::uint32_t v) {
    const std::size_t at = address - kRom;
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void put(std::uint32_t address, const std::vector<std::uint8_t>& code) {
    if (address - kRom + code.size() > bytes.size()) throw std::out_of_range("random program too large");
    std::copy(code.begin(), code.end(), bytes.begin() + (address - kRom));
  }
};

// Machine code at a run address.
struct Code {
  explicit Code(std::uint32_t at = 0) : base(at) {}
  std::uint32_t base;
  std::vector<std::uint8_t> bytes;
  std::size_t instructions = 0;

  std::uint32_t here() const { return base + static_cast<std::uint32_t>(bytes.size()); }
  void w16(std::uint32_t v, bool instruction = true) {
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    instructions += instruction;
  }
  void w32(std::uint32_t v, bool instruction = true) {
    w16(v & 0xFFFF, false);
    w16(v >> 16, false);
    instructions += instruction;
  }
  std::uint32_t at32(std::uint32_t address) const {
    const std::size_t i = address - base;
    return bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 | static_cast<std::uint32_t>(bytes[i + 3]) << 24;
  }
  void set16(std::uint32_t address, std::uint32_t v) {
    const std::size_t i = address - base;
    bytes[i] = static_cast<std::uint8_t>(v);
    bytes[i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  void set32(std::uint32_t address, std::uint32_t v) {
    set16(address, v & 0xFFFF);
    set16(address + 2, v >> 16);
  }
};

struct Random {
  std::mt19937 engine;
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(engine() % n); }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::uint32_t word() { return static_cast<std::uint32_t>(engine()); }
  unsigned pick(std::uint32_t mask) {  // a random set bit of mask
    std::vector<unsigned> bits;
    for (unsigned b = 0; b < 32; ++b)
      if (mask >> b & 1) bits.push_back(b);
    return bits[below(static_cast<std::uint32_t>(bits.size()))];
  }
};

// ---- ARM encodings ----

namespace arm {
std::uint32_t dp(std::uint32_t cond, unsigned op, bool s, unsigned rd, unsigned rn, std::uint32_t operand) {
  return cond << 28 | operand | op << 21 | (s ? 1u : 0u) << 20 | rn << 16 | rd << 12;
}
std::uint32_t imm(std::uint32_t rotate, std::uint32_t value8) { return 1u << 25 | rotate << 8 | value8; }
std::uint32_t shifted(unsigned rm, unsigned type, unsigned amount) { return amount << 7 | type << 5 | rm; }
std::uint32_t reg_shifted(unsigned rm, unsigned type, unsigned rs) { return rs << 8 | type << 5 | 1u << 4 | rm; }
std::uint32_t mov_imm(unsigned rd, std::uint32_t value8, std::uint32_t rotate = 0) {
  return dp(kAl, 13, false, rd, 0, imm(rotate, value8));
}
std::uint32_t branch(std::uint32_t cond, std::uint32_t at, std::uint32_t target, bool link = false) {
  return cond << 28 | (link ? 0x0B000000u : 0x0A000000u) | (((target - (at + 8)) >> 2) & 0xFFFFFF);
}
// Word or byte load/store [rn, #offset] (offset may be negative).
std::uint32_t transfer_imm(bool load, bool byte, unsigned rd, unsigned rn, int offset) {
  const bool up = offset >= 0;
  return kAl << 28 | 0x05000000u | (up ? 1u : 0u) << 23 | (byte ? 1u : 0u) << 22 | (load ? 1u : 0u) << 20 | rn << 16 |
         rd << 12 | static_cast<std::uint32_t>(up ? offset : -offset);
}
std::uint32_t transfer_reg(bool load, bool byte, unsigned rd, unsigned rn, unsigned rm) {
  return kAl << 28 | 0x07800000u | (byte ? 1u : 0u) << 22 | (load ? 1u : 0u) << 20 | rn << 16 | rd << 12 | rm;
}
// Halfword and signed transfers [rn, rm]: sh 1 = unsigned halfword, 2 = signed byte, 3 = signed halfword.
std::uint32_t half_reg(bool load, unsigned sh, unsigned rd, unsigned rn, unsigned rm) {
  return kAl << 28 | 0x01800090u | (load ? 1u : 0u) << 20 | rn << 16 | rd << 12 | sh << 5 | rm;
}
std::uint32_t block(bool load, unsigned rn, std::uint32_t list) {
  return kAl << 28 | 0x08800000u | (load ? 1u : 0u) << 20 | rn << 16 | list;
}
constexpr std::uint32_t kBxLr = 0xE12FFF1E;
constexpr std::uint32_t kNop = 0xE1A00000;
constexpr std::uint32_t kPushLr = 0xE92D4000;
constexpr std::uint32_t kPopLr = 0xE8BD4000;

// rd = value, in up to four instructions.
void constant(Code& c, unsigned rd, std::uint32_t value) {
  c.w32(mov_imm(rd, value & 0xFF));
  static constexpr std::uint32_t kRotate[] = {0, 12, 8, 4};
  for (unsigned byte = 1; byte < 4; ++byte) {
    const std::uint32_t b = value >> (8 * byte) & 0xFF;
    if (b != 0) c.w32(dp(kAl, 12, false, rd, rd, imm(kRotate[byte], b)));
  }
}
}  // namespace arm

// ---- Thumb encodings ----

namespace thumb {
std::uint32_t branch_cond(std::uint32_t cond, std::uint32_t at, std::uint32_t target) {
  return 0xD000 | cond << 8 | (((target - (at + 4)) >> 1) & 0xFF);
}
std::uint32_t branch(std::uint32_t at, std::uint32_t target) { return 0xE000 | (((target - (at + 4)) >> 1) & 0x7FF); }
// High-register operation: op 0 add, 1 cmp, 2 mov.
std::uint32_t hi(unsigned op, unsigned rd, unsigned rs) {
  return 0x4400 | op << 8 | (rd >= 8 ? 1u : 0u) << 7 | (rs >= 8 ? 1u : 0u) << 6 | (rs & 7) << 3 | (rd & 7);
}
constexpr std::uint32_t kBxLr = 0x4770;
constexpr std::uint32_t kNop = 0x46C0;
}  // namespace thumb

// ---- Routines ----

// Registers a piece may write, as a mask.
constexpr std::uint32_t kArmWritable = 0x1F7F;    // r0-r6, r8-r12
constexpr std::uint32_t kThumbWritable = 0x007F;  // r0-r6
constexpr std::uint32_t kThumbHigh = 0x0F00;      // r8-r11 through the high-register forms

// A place holding one simple instruction that may be replaced by another
// written under the same constraint.
struct Slot {
  std::uint32_t address;
  std::uint32_t writable;
};

struct Routine {
  bool thumb = false;
  std::uint32_t run = 0;  // run address
  bool in_ram = false;
  Code code;  // version a, at the run address
  std::vector<Slot> slots;
};

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : random_{std::mt19937(seed)} {}

  std::uint32_t arm_simple(std::uint32_t writable) {
    const std::uint32_t cond = random_.chance(75) ? kAl : random_.below(14);
    const unsigned rd = random_.pick(writable);
    const unsigned rn = random_.below(13), rm = random_.below(13), rs = random_.below(13);
    switch (random_.below(8)) {
      case 0: {  // multiply (accumulate): rd differs from rm
        unsigned m = rm == rd ? (rm + 1) % 13 : rm;
        const bool accumulate = random_.chance(50);
        return cond << 28 | (accumulate ? 1u : 0u) << 21 | (random_.chance(30) ? 1u : 0u) << 20 | rd << 16 |
               (accumulate ? rn : 0u) << 12 | rs << 8 | 0x90 | m;
      }
      case 1: {  // long multiply: three different registers
        if (std::popcount(writable) < 2) break;
        const unsigned lo = rd;
        unsigned hi_reg = random_.pick(writable & ~(1u << lo));
        unsigned m = rm;
        while (m == lo || m == hi_reg) m = (m + 1) % 13;
        return cond << 28 | 0x00800090u | random_.below(4) << 21 | (random_.chance(30) ? 1u : 0u) << 20 |
               hi_reg << 16 | lo << 12 | rs << 8 | m;
      }
      default: break;
    }
    const unsigned op = random_.below(16);
    const bool compare = op >= 8 && op <= 11;
    std::uint32_t operand;
    switch (random_.below(3)) {
      case 0: operand = arm::imm(random_.below(16), random_.below(256)); break;
      case 1: operand = arm::shifted(rm, random_.below(4), random_.below(32)); break;
      default: operand = arm::reg_shifted(rm, random_.below(4), rs); break;
    }
    const bool move = op == 13 || op == 15;
    return arm::dp(cond, op, compare || random_.chance(40), compare ? 0 : rd, move ? 0 : rn, operand);
  }

  std::uint32_t thumb_simple(std::uint32_t writable) {
    const unsigned rd = random_.pick(writable);
    const unsigned rs = random_.below(8), rn = random_.below(8);
    switch (random_.below(6)) {
      case 0: return random_.below(3) << 11 | random_.below(32) << 6 | rs << 3 | rd;
      case 1: return 0x1800 | random_.below(4) << 9 | rn << 6 | rs << 3 | rd;
      case 2: return 0x2000 | random_.below(4) << 11 | rd << 8 | random_.below(256);
      case 3: {
        const unsigned h = 8 + random_.below(4);
        switch (random_.below(3)) {
          case 0: return thumb::hi(2, h, rs);                      // mov rH, rL
          case 1: return thumb::hi(random_.below(2) == 0 ? 0 : 2, rd, h);  // add/mov rL, rH
          default: return thumb::hi(1, rs, h);                     // cmp rL, rH
        }
      }
      default: return 0x4000 | random_.below(16) << 6 | rs << 3 | rd;
    }
  }

  // ---- ARM pieces ----

  void arm_simple_slot(Routine& r, std::uint32_t writable) {
    r.slots.push_back({r.code.here(), writable});
    r.code.w32(arm_simple(writable));
  }

  void arm_piece(Routine& r) {
    Code& c = r.code;
    const unsigned rd = random_.pick(kArmWritable & ~(1u << 12));
    const unsigned rx = random_.below(13);
    switch (random_.below(13)) {
      case 0: case 1: case 2: arm_simple_slot(r, kArmWritable); return;
      case 3: {  // a load or store at r7 + (rx masked): every width, unaligned words too
        const unsigned kind = random_.below(7);
        if (kind == 1 || kind == 2) {
          c.w32(arm::dp(kAl, 0, false, 12, rx, arm::imm(15, 0xFF)));  // and r12, rx, #0x3FC
        } else {
          c.w32(arm::dp(kAl, 13, false, 12, 0, arm::shifted(rx, 0, 22)));  // mov r12, rx, lsl #22
          c.w32(arm::dp(kAl, 13, false, 12, 0, arm::shifted(12, 1, 22)));  // mov r12, r12, lsr #22
          if (kind == 3 || kind == 4) c.w32(arm::dp(kAl, 14, false, 12, 12, arm::imm(0, 1)));  // bic r12, r12, #1
        }
        switch (kind) {
          case 0: case 1: c.w32(arm::transfer_reg(true, false, rd, kScratchReg, 12)); return;
          case 2: c.w32(arm::transfer_reg(false, false, random_.below(13), kScratchReg, 12)); return;
          case 3: c.w32(arm::half_reg(random_.chance(50), 1, rd, kScratchReg, 12)); return;
          case 4: c.w32(arm::half_reg(true, 3, rd, kScratchReg, 12)); return;
          case 5: c.w32(arm::half_reg(true, 2, rd, kScratchReg, 12)); return;
          default: c.w32(arm::transfer_reg(random_.chance(50), true, rd, kScratchReg, 12)); return;
        }
      }
      case 4: {  // block transfer at r7
        const bool load = random_.chance(50);
        std::uint32_t list = random_.word() & (load ? kArmWritable : 0x1F7F);
        if (list == 0) list = 1;
        c.w32(arm::block(load, kScratchReg, list));
        return;
      }
      case 5: {  // BIOS division (nonzero divisor) or square root
        if (random_.chance(60)) {
          c.w32(arm::dp(kAl, 12, false, 1, 1, arm::imm(0, 1)));
          c.w32(0xEF060000);
        } else {
          c.w32(0xEF080000);
        }
        return;
      }
      case 6: {  // the flags, set or read
        if (random_.chance(50))
          c.w32(0xE328F000 | 4u << 8 | random_.below(16) << 4);
        else
          c.w32(0xE10F0000 | rd << 12);
        return;
      }
      case 7: {  // a mode change and back to System mode
        static constexpr std::uint32_t kModes[] = {0xD1, 0xD2, 0xD3, 0xD7, 0xDB};
        c.w32(0xE321F000 | kModes[random_.below(5)]);
        for (unsigned n = 1 + random_.below(4); n > 0; --n) arm_simple_slot(r, kArmWritable);
        c.w32(0xE321F01F);
        return;
      }
      case 8: {  // a forward branch over simple instructions
        const std::uint32_t at = c.here();
        c.w32(0);
        for (unsigned n = 1 + random_.below(3); n > 0; --n) arm_simple_slot(r, kArmWritable);
        c.set32(at, arm::branch(random_.below(15), at, c.here()));
        return;
      }
      case 9: {  // a counted loop
        c.w32(arm::mov_imm(12, 2 + random_.below(4)));
        const std::uint32_t top = c.here();
        for (unsigned n = 1 + random_.below(4); n > 0; --n) arm_simple_slot(r, kArmWritable & ~(1u << 12));
        c.w32(arm::dp(kAl, 2, true, 12, 12, arm::imm(0, 1)));
        c.w32(arm::branch(1, c.here(), top));
        return;
      }
      case 10: {  // a jump through a table of branches
        c.w32(arm::dp(kAl, 0, false, 12, rx, arm::imm(0, 3)));
        c.w32(0xE08FF10C);  // add pc, pc, r12, lsl #2
        c.w32(arm::kNop);
        const std::uint32_t table = c.here();
        for (int i = 0; i < 4; ++i) c.w32(0);
        std::vector<std::uint32_t> ends;
        for (std::uint32_t i = 0; i < 4; ++i) {
          c.set32(table + 4 * i, arm::branch(kAl, table + 4 * i, c.here()));
          arm_simple_slot(r, kArmWritable);
          ends.push_back(c.here());
          c.w32(0);
        }
        for (const std::uint32_t e : ends) c.set32(e, arm::branch(kAl, e, c.here()));
        return;
      }
      case 11: {  // a data word inside the code, branched over and read
        const std::uint32_t at = c.here();
        c.w32(arm::branch(kAl, at, at + 8));
        c.w32(random_.word(), false);
        c.w32(arm::transfer_imm(true, false, rd, 15, -12));
        return;
      }
      default: {
        if (r.in_ram && random_.chance(60)) {  // the routine stores over one of its own later instructions
          c.w32(arm::branch(kAl, c.here(), c.here() + 8));
          c.w32(arm_simple(kArmWritable & ~(1u << 12)), false);
          c.w32(arm::transfer_imm(true, false, 12, 15, -12));
          c.w32(arm::transfer_imm(false, false, 12, 15, 0));
          c.w32(arm::kNop);
          arm_simple_slot(r, kArmWritable & ~(1u << 12));
          return;
        }
        // A call of the leaf in the cartridge, by BL or through a loaded address.
        c.w32(arm::kPushLr);
        if (!r.in_ram && random_.chance(50)) {
          c.w32(arm::branch(kAl, c.here(), kArmLeafAt, true));
        } else {
          c.w32(0xE28FE004);  // add lr, pc, #4
          c.w32(0xE51FF004);  // ldr pc, [pc, #-4]
          c.w32(kArmLeafAt, false);
        }
        c.w32(arm::kPopLr);
        return;
      }
    }
  }

  // ---- Thumb pieces ----

  void thumb_simple_slot(Routine& r, std::uint32_t writable) {
    r.slots.push_back({r.code.here(), writable});
    r.code.w16(thumb_simple(writable));
  }

  void thumb_piece(Routine& r) {
    Code& c = r.code;
    const unsigned rd = random_.pick(kThumbWritable);
    const unsigned rx = random_.below(8);
    switch (random_.below(11)) {
      case 0: case 1: case 2: thumb_simple_slot(r, kThumbWritable); return;
      case 3: {  // a load or store at r7 + an immediate
        const unsigned offset = random_.below(32);
        switch (random_.below(3)) {
          case 0: c.w16(0x6000 | random_.below(2) << 11 | offset << 6 | kScratchReg << 3 | rd); return;
          case 1: c.w16(0x7000 | random_.below(2) << 11 | offset << 6 | kScratchReg << 3 | rd); return;
          default: c.w16(0x8000 | random_.below(2) << 11 | offset << 6 | kScratchReg << 3 | rd); return;
        }
      }
      case 4: {  // at r7 + (rx masked): every width
        unsigned t = random_.pick(kThumbWritable);
        c.w16(0x0000 | 26u << 6 | rx << 3 | t);  // lsl t, rx, #26
        c.w16(0x0800 | 22u << 6 | t << 3 | t);   // lsr t, t, #22
        if (random_.chance(50))
          c.w16(0x5000 | random_.below(4) << 10 | t << 6 | kScratchReg << 3 | rd);
        else
          c.w16(0x5200 | random_.below(4) << 10 | t << 6 | kScratchReg << 3 | rd);
        return;
      }
      case 5: {  // push, simple instructions, pop
        std::uint32_t list = random_.word() & kThumbWritable;
        if (list == 0) list = 1;
        c.w16(0xB400 | list);
        for (unsigned n = 1 + random_.below(2); n > 0; --n) thumb_simple_slot(r, kThumbWritable);
        c.w16(0xBC00 | list);
        return;
      }
      case 6: {  // BIOS division (nonzero divisor) or square root
        if (random_.chance(60)) {
          c.w16(0x2001 | 3u << 8);  // mov r3, #1
          c.w16(0x4300 | 3u << 3 | 1);  // orr r1, r3
          c.w16(0xDF06);
        } else {
          c.w16(0xDF08);
        }
        return;
      }
      case 7: {  // a forward branch over simple instructions
        const std::uint32_t at = c.here();
        c.w16(0);
        for (unsigned n = 1 + random_.below(3); n > 0; --n) thumb_simple_slot(r, kThumbWritable);
        c.set16(at, random_.chance(20) ? thumb::branch(at, c.here()) : thumb::branch_cond(random_.below(14), at, c.here()));
        return;
      }
      case 8: {  // a counted loop on r6
        c.w16(0x2000 | 6u << 8 | (2 + random_.below(4)));
        const std::uint32_t top = c.here();
        for (unsigned n = 1 + random_.below(4); n > 0; --n) thumb_simple_slot(r, kThumbWritable & ~(1u << 6));
        c.w16(0x3801 | 6u << 8);  // sub r6, #1
        c.w16(thumb::branch_cond(1, c.here(), top));
        return;
      }
      case 9: {  // a jump through a table of branches
        const unsigned t = random_.pick(kThumbWritable);
        c.w16(0x0000 | 30u << 6 | rx << 3 | t);  // lsl t, rx, #30
        c.w16(0x0800 | 29u << 6 | t << 3 | t);   // lsr t, t, #29
        c.w16(thumb::hi(0, 15, t));              // add pc, t
        c.w16(thumb::kNop);
        const std::uint32_t table = c.here();
        for (int i = 0; i < 4; ++i) c.w16(0);
        std::vector<std::uint32_t> ends;
        for (std::uint32_t i = 0; i < 4; ++i) {
          c.set16(table + 2 * i, thumb::branch(table + 2 * i, c.here()));
          thumb_simple_slot(r, kThumbWritable);
          ends.push_back(c.here());
          c.w16(0);
        }
        for (const std::uint32_t e : ends) c.set16(e, thumb::branch(e, c.here()));
        return;
      }
      default: {
        if (!r.in_ram && random_.chance(50)) {  // a call of the Thumb leaf
          c.w16(0xB500);  // push {lr}
          const std::uint32_t offset = kThumbLeafAt - (c.here() + 4);
          c.w16(0xF000 | (offset >> 12 & 0x7FF));
          c.w16(0xF800 | (offset >> 1 & 0x7FF));
          c.w16(0xBC08);                 // pop {r3}
          c.w16(thumb::hi(2, 14, 3));    // mov lr, r3
          return;
        }
        // A data word in the code, read by a literal load and branched over.
        if (c.here() % 4 != 0) c.w16(thumb::kNop);
        c.w16(0x4800 | rd << 8 | 1);           // ldr rd, [pc, #4]
        c.w16(0xE000 | 3);                     // b over the data
        c.w16(random_.word() & 0xFFFF, false);
        c.w16(random_.word() & 0xFFFF, false);
        c.w32(random_.word(), false);
        return;
      }
    }
  }

  Routine routine(bool thumb, std::uint32_t run, bool in_ram, unsigned pieces) {
    Routine r;
    r.thumb = thumb;
    r.run = run;
    r.in_ram = in_ram;
    r.code.base = run;
    for (unsigned i = 0; i < pieces; ++i) thumb ? thumb_piece(r) : arm_piece(r);
    if (thumb) {
      r.code.w16(thumb::kBxLr);
      if (r.code.bytes.size() % 4 != 0) r.code.w16(thumb::kNop, false);
    } else {
      r.code.w32(arm::kBxLr);
    }
    return r;
  }

  std::uint32_t simple(bool thumb, std::uint32_t writable) {
    return thumb ? thumb_simple(writable) : arm_simple(writable);
  }

  Random& random() { return random_; }

 private:
  Random random_;
};

// How the harness changes a routine in RAM each frame.
enum class Change { None, CpuPatch, DmaVersions, HblankDma };

}  // namespace

RandomProgram make_random_program(const RandomProgramOptions& options) {
  Generator gen(options.seed);
  Random& random = gen.random();
  RandomProgram program;
  CartridgeLayout layout;
  layout.program.assign(4, 0);
  program.image = build_cartridge(layout);
  Image image{program.image};

  // The leaves the routines call, and the interrupt handler.
  {
    Code leaf{kArmLeafAt};
    leaf.w32(arm::dp(kAl, 4, false, 0, 0, arm::shifted(1, 0, 0)));   // add r0, r0, r1
    leaf.w32(arm::dp(kAl, 1, false, 1, 1, arm::shifted(0, 3, 7)));   // eor r1, r1, r0, ror #7
    leaf.w32(arm::kBxLr);
    image.put(leaf.base, leaf.bytes);
    Code tleaf{kThumbLeafAt};
    tleaf.w16(0x1840 | 1u << 6);  // add r0, r0, r1
    tleaf.w16(0x4040 | 0u << 3 | 1);  // eor r1, r0
    tleaf.w16(thumb::kBxLr);
    image.put(tleaf.base, tleaf.bytes);
    Code irq{kIrqHandlerAt};
    arm::constant(irq, 1, 0x04000200);
    irq.w32(0xE1D120B2);  // ldrh r2, [r1, #2]   IF
    irq.w32(0xE1C120B2);  // strh r2, [r1, #2]   acknowledged
    arm::constant(irq, 3, 0x03007FF8);
    irq.w32(0xE1D3C0B0);  // ldrh r12, [r3]
    irq.w32(0xE18CC002);  // orr r12, r12, r2
    irq.w32(0xE1C3C0B0);  // strh r12, [r3]      the BIOS flags
    arm::constant(irq, 3, kIrqWord);
    irq.w32(0xE5930000);  // ldr r0, [r3]
    irq.w32(0xE0800002);  // add r0, r0, r2
    irq.w32(0xE5830000);  // str r0, [r3]
    arm::constant(irq, 3, kScratch);
    irq.w32(0xE5930000);
    irq.w32(0xE0800202);  // add r0, r0, r2, lsl #4: a word the routines read
    irq.w32(0xE5830000);
    irq.w32(arm::kBxLr);
    image.put(irq.base, irq.bytes);
  }
  const unsigned n = std::max(1u, options.routines);
  const std::uint32_t seed_words = 256 + 16 * n;
  for (std::uint32_t i = 0; i < seed_words; ++i) image.put32(kSeedTableAt + 4 * i, random.word());

  // The routines, their versions and their changes.
  struct Placed {
    Routine routine;
    std::uint32_t source = 0;    // version a in the cartridge
    std::uint32_t source_b = 0;  // version b (DMA versions)
    std::uint32_t table = 0;     // replacement instructions
    Change change = Change::None;
    std::size_t slot = 0;
  };
  std::vector<Placed> placed;
  std::uint32_t source = kRoutinesAt, tables = kTablesAt;
  std::uint32_t iwram = 0x03001000, ewram = 0x02010000, vram = 0x06014000;
  bool hblank_taken = false;
  for (unsigned i = 0; i < n; ++i) {
    const bool thumb = random.chance(45);
    const unsigned region = random.below(5);  // 0, 1: cartridge; 2 IWRAM; 3 EWRAM; 4 VRAM
    std::uint32_t* next = region == 2 ? &iwram : region == 3 ? &ewram : region == 4 ? &vram : nullptr;
    Placed p;
    const std::uint32_t run = next ? *next : source;
    p.routine = gen.routine(thumb, run, next != nullptr, 1 + random.below(options.pieces));
    const std::uint32_t size = static_cast<std::uint32_t>(p.routine.code.bytes.size());
    p.source = source;
    image.put(source, p.routine.code.bytes);
    program.instructions += p.routine.code.instructions;
    source += (size + 15) & ~15u;
    if (next) {
      *next += (size + 63) & ~63u;
      ++program.ram_routines;
      if (!p.routine.slots.empty()) {
        const unsigned what = random.below(4);
        p.slot = random.below(static_cast<std::uint32_t>(p.routine.slots.size()));
        const Slot& slot = p.routine.slots[p.slot];
        if (what == 1) {
          p.change = Change::CpuPatch;
          p.table = tables;
          for (int k = 0; k < 4; ++k) image.put32(tables + 4 * k, gen.simple(thumb, slot.writable));
          tables += 16;
          program.instructions += 4;
        } else if (what == 2) {
          p.change = Change::DmaVersions;
          Code b = p.routine.code;
          for (const Slot& s : p.routine.slots) {
            if (thumb)
              b.set16(s.address, gen.simple(true, s.writable));
            else
              b.set32(s.address, gen.simple(false, s.writable));
          }
          p.source_b = source;
          image.put(source, b.bytes);
          program.instructions += p.routine.code.instructions;
          source += (size + 15) & ~15u;
        } else if (what == 3 && !thumb && !hblank_taken) {
          hblank_taken = true;
          p.change = Change::HblankDma;
          p.table = tables;
          for (int k = 0; k < 256; ++k) image.put32(tables + 4 * k, gen.simple(false, slot.writable));
          tables += 1024;
          program.instructions += 256;
        }
      }
    }
    (thumb ? program.thumb_routines : program.arm_routines) += 1;
    placed.push_back(std::move(p));
  }
  if (source >= 0x08400000 || tables >= kRoutinesAt) throw std::out_of_range("random program too large");

  // The harness.
  Code h{kHarnessAt};
  h.w32(0xE321F01F);  // System mode, interrupts on
  arm::constant(h, 0, kIrqHandlerAt);
  arm::constant(h, 1, 0x03007FFC);
  h.w32(0xE5810000);  // str r0, [r1]: the interrupt vector
  arm::constant(h, 0, 0x04000000);
  h.w32(arm::mov_imm(1, 0x18));
  h.w32(0xE1C010B4);  // strh r1, [r0, #4]: VBlank and HBlank interrupts
  arm::constant(h, 1, 0x0403);
  h.w32(0xE1C010B0);  // strh r1, [r0]: mode 3, background 2
  h.w32(0xE2802C02);  // add r2, r0, #0x200
  h.w32(arm::mov_imm(1, 3));
  h.w32(0xE1C210B0);  // strh r1, [r2]: IE
  h.w32(arm::mov_imm(1, 1));
  h.w32(0xE5821008);  // str r1, [r2, #8]: IME
  auto copy = [&](std::uint32_t from, std::uint32_t to, std::uint32_t bytes) {
    arm::constant(h, 0, from);
    arm::constant(h, 1, to);
    arm::constant(h, 2, from + bytes);
    const std::uint32_t top = h.here();
    h.w32(0xE4903004);  // ldr r3, [r0], #4
    h.w32(0xE4813004);  // str r3, [r1], #4
    h.w32(0xE1500002);  // cmp r0, r2
    h.w32(arm::branch(3, h.here(), top));
  };
  copy(kSeedTableAt, kScratch, seed_words * 4);
  for (const Placed& p : placed)
    if (p.routine.in_ram) copy(p.source, p.routine.run, static_cast<std::uint32_t>(p.routine.code.bytes.size()));

  const std::uint32_t frame = h.here();
  h.w32(0xEF050000);  // VBlankIntrWait
  arm::constant(h, 1, kFrameWord);
  h.w32(0xE5910000);  // ldr r0, [r1]
  h.w32(0xE2800001);  // add r0, r0, #1
  h.w32(0xE5810000);  // str r0, [r1]
  for (const Placed& p : placed) {
    if (p.change != Change::HblankDma) continue;
    // DMA 0 at each HBlank: the next replacement over the slot.
    arm::constant(h, 0, 0x040000B0);
    arm::constant(h, 1, kFrameWord);
    h.w32(0xE5911000);  // ldr r1, [r1]
    h.w32(0xE2011007);  // and r1, r1, #7
    arm::constant(h, 2, p.table);
    h.w32(0xE0821101);  // add r1, r2, r1, lsl #2
    arm::constant(h, 2, p.routine.slots[p.slot].address);
    arm::constant(h, 3, 0xA6400001);
    h.w32(0xE880000E);  // stmia r0, {r1-r3}
  }
  for (std::size_t i = 0; i < placed.size(); ++i) {
    const Placed& p = placed[i];
    if (p.change == Change::CpuPatch) {
      arm::constant(h, 1, kFrameWord);
      h.w32(0xE5910000);  // ldr r0, [r1]
      h.w32(0xE2000003);  // and r0, r0, #3
      arm::constant(h, 1, p.table);
      h.w32(0xE7910100);  // ldr r0, [r1, r0, lsl #2]
      arm::constant(h, 1, p.routine.slots[p.slot].address);
      h.w32(p.routine.thumb ? 0xE1C100B0 : 0xE5810000);  // strh / str r0, [r1]
    } else if (p.change == Change::DmaVersions) {
      arm::constant(h, 0, 0x040000D4);
      arm::constant(h, 1, p.source);
      arm::constant(h, 3, p.source_b);
      arm::constant(h, 2, kFrameWord);
      h.w32(0xE5922000);  // ldr r2, [r2]
      h.w32(0xE3120001);  // tst r2, #1
      h.w32(0x11A01003);  // movne r1, r3
      arm::constant(h, 2, p.routine.run);
      arm::constant(h, 3, 0x84000000u | static_cast<std::uint32_t>(p.routine.code.bytes.size() / 4));
      h.w32(0xE880000E);  // stmia r0, {r1-r3}
    }
    arm::constant(h, 12, kSlots + 64 * static_cast<std::uint32_t>((i + placed.size() - 1) % placed.size()));
    h.w32(0xE89C0FFF);  // ldmia r12, {r0-r11}
    arm::constant(h, kScratchReg, kScratch);
    arm::constant(h, 12, kFrameWord);
    h.w32(0xE59CC000);  // ldr r12, [r12]
    h.w32(0xE020000C);  // eor r0, r0, r12
    arm::constant(h, 12, p.routine.run | (p.routine.thumb ? 1u : 0u));
    h.w32(0xE1A0E00F);  // mov lr, pc
    h.w32(0xE12FFF1C);  // bx r12
    arm::constant(h, 12, kSlots + 64 * static_cast<std::uint32_t>(i));
    h.w32(0xE88C0FFF);  // stmia r12, {r0-r11}
    h.w32(0xE10F0000);  // mrs r0, cpsr
    h.w32(0xE58C0030);  // str r0, [r12, #48]
  }
  if (hblank_taken) {
    arm::constant(h, 0, 0x040000B0);
    h.w32(arm::mov_imm(1, 0));
    h.w32(0xE5801008);  // str r1, [r0, #8]: DMA 0 off
  }
  // Draw: each word of 0x02000000 up to the slots' end as three pixels.
  arm::constant(h, 0, 0x02000000);
  arm::constant(h, 1, 0x06000000);
  arm::constant(h, 2, (kSlots + 64 * n - 0x02000000) / 4);
  const std::uint32_t draw = h.here();
  h.w32(0xE4903004);  // ldr r3, [r0], #4
  h.w32(0xE1A06883);  // mov r6, r3, lsl #17
  h.w32(0xE1A068A6);  // mov r6, r6, lsr #17
  h.w32(0xE0C160B2);  // strh r6, [r1], #2
  h.w32(0xE1A06103);  // mov r6, r3, lsl #2
  h.w32(0xE1A068A6);  // mov r6, r6, lsr #17
  h.w32(0xE0C160B2);
  h.w32(0xE1A06F23);  // mov r6, r3, lsr #30
  h.w32(0xE3866C7C);  // orr r6, r6, #0x7C00
  h.w32(0xE0C160B2);
  h.w32(0xE2522001);  // subs r2, r2, #1
  h.w32(arm::branch(1, h.here(), draw));
  h.w32(arm::branch(kAl, h.here(), frame));
  if (h.here() >= kIrqHandlerAt) throw std::out_of_range("random program harness too large");
  image.put(h.base, h.bytes);
  return program;
}

}  // namespace corvanta::testing
