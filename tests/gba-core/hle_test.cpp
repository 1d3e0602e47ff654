// High-level BIOS calls, one group of cases per call, run directly on a
// register file and a power-on bus.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/hle.h"
#include "gba-core/src/mem.h"

namespace {

using gba::Cpu;
using gba::MemMap;

constexpr std::uint32_t kEwramStart = 0x02000000;
constexpr std::uint32_t kIwram = 0x03000000;
// The halfword in which an interrupt handler records the interrupts it has served. IntrWait and
// VBlankIntrWait test and clear bits in it.
constexpr std::uint32_t kBiosFlags = 0x03007FF8;

struct Fixture {
  Cpu cpu;
  MemMap bus = MemMap::create({});

  // Sets r0 to r3 anew, those not given to 0, and leaves the other registers and the bus as they
  // are, so a repeated call goes on from the state the earlier one left. The result is false for a
  // number that is not handled.
  bool call(std::uint32_t number, std::uint32_t r0 = 0, std::uint32_t r1 = 0, std::uint32_t r2 = 0,
            std::uint32_t r3 = 0) {
    cpu.regs[0] = r0;
    cpu.regs[1] = r1;
    cpu.regs[2] = r2;
    cpu.regs[3] = r3;
    return gba::hle_swi(cpu, bus, number);
  }
  // Writes straight into the EWRAM array without the bus, so addr must lie in EWRAM and the bytes
  // must fit before its end.
  void put_bytes(std::uint32_t addr, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bus.ewram[(addr - kEwramStart) + i] = bytes[i];
  }
  // Reads through the bus, so unlike put_bytes it also works on addresses outside EWRAM.
  std::vector<std::uint8_t> bytes(std::uint32_t addr, std::size_t n) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(bus.read8(static_cast<std::uint32_t>(addr + i)));
    return out;
  }
};

std::vector<std::uint8_t> text(const std::string& s) { return {s.begin(), s.end()}; }

// The quotient goes to r0, the remainder to r1 with the sign of the numerator, and the quotient's
// absolute value to r3. So -7 / 2 gives -3, -1 and 3.
TEST(HleDiv, DivAndDivArmTakeTheirOperandsFromOppositeRegisters) {
  struct Case {
    std::int32_t n, d;
    std::uint32_t r0, r1, r3;
  };
  // A zero divisor still returns: the quotient is -1 for a negative numerator and 1 otherwise, and
  // the numerator becomes the remainder. INT32_MIN / -1 overflows in C++, so its result of
  // 0x80000000 with remainder 0 cannot come from a plain signed division.
  const Case cases[] = {
      {7, 2, 3, 1, 3},
      {-7, 2, 0xFFFFFFFD, 0xFFFFFFFF, 3},
      {7, -2, 0xFFFFFFFD, 1, 3},
      {-5, 0, 0xFFFFFFFF, 0xFFFFFFFB, 1},
      {5, 0, 1, 5, 1},
      {0, 0, 1, 0, 1},
      {INT32_MIN, -1, 0x80000000, 0, 0x80000000},
      {INT32_MIN, 1, 0x80000000, 0, 0x80000000},
  };
  for (const Case& c : cases) {
    for (std::uint32_t number : {6u, 7u}) {
      Fixture f;
      const auto n = static_cast<std::uint32_t>(c.n), d = static_cast<std::uint32_t>(c.d);
      // r3 starts at 0x55, which no case expects, so a result that was not written shows up.
      ASSERT_TRUE(number == 6 ? f.call(6, n, d, 0, 0x55) : f.call(7, d, n, 0, 0x55));
      EXPECT_EQ(f.cpu.regs[0], c.r0) << c.n << "/" << c.d << " swi " << number;
      EXPECT_EQ(f.cpu.regs[1], c.r1) << c.n << "/" << c.d << " swi " << number;
      EXPECT_EQ(f.cpu.regs[3], c.r3) << c.n << "/" << c.d << " swi " << number;
    }
  }
}

TEST(HleMath, SqrtArcTanArcTan2AndChecksum) {
  struct Case {
    std::uint32_t number, r0, r1, expected;
  };
  // Sqrt rounds down, so 15 gives 3. ArcTan reads 0x4000 as 1.0 and ArcTan2 counts a full circle
  // as 0x10000, so x = 100, y = -100 gives 0xE000, seven eighths of a turn. Call 13 takes no
  // argument and returns the checksum of the BIOS.
  const Case cases[] = {
      {8, 0, 0, 0},
      {8, 15, 0, 3},
      {8, 16, 0, 4},
      {8, 0xFFFFFFFF, 0, 65535},
      {9, 0, 0, 0},
      {9, 0x4000, 0, 8192},             // arctan(1) = pi / 4
      {9, 0xC000, 0, 0xFFFFE000},       // arctan(-1), a negative 32-bit result
      {9, 0x12345, 0, 0x00001485},      // only the low halfword is the argument
      {10, 1, 0, 0},                    // x = 1, y = 0
      {10, 0, 1, 0x4000},
      {10, 0xFFFF, 0, 0x8000},          // x = -1
      {10, 0, 0xFFFF, 0xC000},          // y = -1 wraps to the upper half
      {10, 100, 100, 0x2000},
      {10, 100, 0xFF9C, 0xE000},
      {13, 0, 0, 0xBAAE187F},
  };
  for (const Case& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.call(c.number, c.r0, c.r1));
    EXPECT_EQ(f.cpu.regs[0], c.expected) << "swi " << c.number << " r0=" << c.r0 << " r1=" << c.r1;
  }
}

TEST(HleMath, MidiKey2FreqScalesTheSampleRateByKeyAndFineAdjust) {
  struct Case {
    std::uint32_t rate, key, fine, expected;
  };
  // The rate is scaled by 2 to the power (key - 180 + fine / 256) / 12. Key 168 is an octave down
  // and halves 44100 to 22050, a fine value of 12 * 256 brings it back, and key 0 divides 65536 by
  // 2^15, which leaves 2.
  const Case cases[] = {
      {44100, 180, 0, 44100},
      {44100, 168, 0, 22050},
      {44100, 168, 12 * 256, 44100},
      {65536, 0, 0, 2},
      {1000, 0xFFFFFFFF, 0, 0xFFFFFFFF},  // far above the range: kept at the top
      {0, 180, 0, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The call takes a pointer to a sample record in r0 and reads the rate from the record's
    // second word.
    f.bus.write32(kEwramStart + 4, c.rate);
    ASSERT_TRUE(f.call(31, kEwramStart, c.key, c.fine));
    EXPECT_EQ(f.cpu.regs[0], c.expected) << c.rate << " key " << c.key << " fine " << c.fine;
  }
}

TEST(HleSystem, RegisterRamResetClearsTheSelectedMemories) {
  struct Area {
    std::uint32_t bit, first, last, beyond;  // beyond: first address it must not touch
  };
  // The IWRAM area stops before 0x03007E00 because the top 512 bytes hold the stacks and the
  // interrupt handler's address, which the program still needs after the call.
  static constexpr Area areas[] = {
      {0x01, 0x02000000, 0x0203FFFC, 0},
      {0x02, 0x03000000, 0x03007DFC, 0x03007E00},
      {0x04, 0x05000000, 0x050003FC, 0},
      {0x08, 0x06000000, 0x06017FFC, 0},
      {0x10, 0x07000000, 0x070003FC, 0},
  };
  // Marks the first and last word of each area, so a clear that starts late or stops early is
  // seen. A beyond of 0 means that there is nothing to check past the area.
  auto fill = [](Fixture& f) {
    for (const Area& a : areas) {
      f.bus.write32(a.first, 0xA5A5A5A5);
      f.bus.write32(a.last, 0xA5A5A5A5);
      if (a.beyond) f.bus.write32(a.beyond, 0xA5A5A5A5);
    }
    // The address of the program's interrupt handler is kept in this word; losing it would send
    // the next interrupt astray.
    f.bus.write32(0x03007FFC, 0x08001234);
  };
  for (const Area& a : areas) {
    Fixture f;
    fill(f);
    ASSERT_TRUE(f.call(1, a.bit | 0x60));  // bits 5 and 6 do nothing
    // Clearing one area must leave the marks in the other four.
    for (const Area& other : areas) {
      const std::uint32_t want = other.bit == a.bit ? 0 : 0xA5A5A5A5;
      EXPECT_EQ(f.bus.read32(other.first), want) << a.bit << " " << other.bit;
      EXPECT_EQ(f.bus.read32(other.last), want) << a.bit << " " << other.bit;
    }
    EXPECT_EQ(f.bus.read32(0x03007E00), 0xA5A5A5A5u);
    EXPECT_EQ(f.bus.read16(0x04000000), 0);
  }
  Fixture f;
  fill(f);
  ASSERT_TRUE(f.call(1, 0xFF));
  for (const Area& a : areas) EXPECT_EQ(f.bus.read32(a.first) | f.bus.read32(a.last), 0u) << a.bit;
  EXPECT_EQ(f.bus.read32(0x03007E00), 0xA5A5A5A5u);
  EXPECT_EQ(f.bus.read32(0x03007FFC), 0x08001234u);
  // With bit 7 set the call also resets registers and leaves the display in forced blank, 0x0080.
  // In the single-area calls above, without that bit, display control stays at 0.
  EXPECT_EQ(f.bus.read16(0x04000000), 0x0080);
}

TEST(HleSystem, HaltStopsTheCpuUntilAnInterrupt) {
  Fixture f;
  ASSERT_TRUE(f.call(2));
  EXPECT_TRUE(f.bus.halted);
  // No branch is requested, so the program goes on after the SWI once it is woken.
  EXPECT_FALSE(f.cpu.branch.has_value());
}

// The wait does not block inside hle_swi. It halts the CPU and requests a branch back to the SWI
// itself, so each wake-up runs the call again and tests the flag.
TEST(HleSystem, VBlankIntrWaitDiscardsThenRepeatsTheSwiUntilTheFlagIsSet) {
  Fixture f;
  f.cpu.regs[15] = 0x08000120;  // the SWI's own address
  f.bus.write16(kBiosFlags, 0x0001);
  ASSERT_TRUE(f.call(5));
  EXPECT_EQ(f.bus.read16(kBiosFlags), 0);  // the old flag was discarded
  EXPECT_EQ(f.cpu.branch, 0x08000120u);
  EXPECT_TRUE(f.bus.halted);
  // With interrupts off no handler would run to set the flag, so the call turns them on.
  EXPECT_TRUE(f.bus.ime);

  // Woken by another interrupt: the SWI runs again and keeps waiting.
  f.cpu.branch.reset();
  // The test plays the part of the CPU loop here: it takes the branch and ends the halt before the
  // SWI runs again.
  f.bus.halted = false;
  ASSERT_TRUE(f.call(5));
  EXPECT_EQ(f.cpu.branch, 0x08000120u);

  // The handler marked VBlank: the wait completes and the program goes on.
  f.cpu.branch.reset();
  f.bus.halted = false;
  // The repeated call must not discard as the first one did, or this flag would be lost and the
  // wait would go on. It takes bit 0 and leaves bit 1, so 0x0003 becomes 0x0002.
  f.bus.write16(kBiosFlags, 0x0003);
  ASSERT_TRUE(f.call(5));
  EXPECT_FALSE(f.cpu.branch.has_value());
  EXPECT_FALSE(f.bus.halted);
  EXPECT_EQ(f.bus.read16(kBiosFlags), 0x0002);
}

TEST(HleSystem, IntrWaitWithoutDiscardTakesAFlagAlreadySet) {
  Fixture f;
  f.bus.write16(kBiosFlags, 0x0010);
  // r0 = 0 asks for no discard, and r1 names two interrupts. One of them being flagged is enough
  // to finish at once, and the flag is used up.
  ASSERT_TRUE(f.call(4, 0, 0x0030));
  EXPECT_FALSE(f.cpu.branch.has_value());
  EXPECT_EQ(f.bus.read16(kBiosFlags), 0);
  EXPECT_FALSE(f.bus.intr_wait_armed);
}

TEST(HleSystem, UnhandledNumbersChangeNothing) {
  for (std::uint32_t number : {0u, 3u, 22u, 25u, 30u, 32u, 64u, 255u}) {
    Fixture f;
    // The registers all hold different values, so comparing the whole file finds a swap as well as
    // a write.
    f.cpu.regs = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0x08000100};
    const Cpu before = f.cpu;
    const std::uint64_t clock = f.bus.clock;
    EXPECT_FALSE(gba::hle_swi(f.cpu, f.bus, number)) << number;
    EXPECT_EQ(f.cpu, before) << number;
    EXPECT_EQ(f.bus.clock, clock);
    EXPECT_FALSE(f.bus.halted);
    // hle_swi just reports the failure by its result; recording the number is left to the
    // interpreter, as the next test shows.
    EXPECT_EQ(f.bus.unhandled_swis, 0u);
  }
}

TEST(HleSystem, TheInterpreterRecordsUnhandledNumbersAndGoesOn) {
  gba::Machine m = gba::Machine::create({});
  // swi 3 (Stop), swi 25 (SoundBias), swi 6 (Div) in ARM state.
  const std::uint32_t code[] = {0xEF030000, 0xEF190000, 0xEF060000};
  for (unsigned i = 0; i < 3; ++i) m.bus.write32(kIwram + 4 * i, code[i]);
  m.cpu.regs[0] = 100;
  m.cpu.regs[1] = 7;
  m.cpu.regs[15] = kIwram;
  m.step();
  m.step();
  // Bit n of the mask stands for swi n. The two calls left r0 and r1 alone, so the division that
  // follows still finds 100 and 7.
  EXPECT_EQ(m.bus.unhandled_swis, (1ull << 3) | (1ull << 25));
  EXPECT_EQ(m.cpu.regs[0], 100u);
  EXPECT_EQ(m.cpu.regs[15], kIwram + 8);
  // The word that reads of the BIOS area return after an SWI; it is set even though neither number
  // was handled.
  EXPECT_EQ(m.bus.bios_open, 0xE3A02004u);
  m.step();
  // 100 / 7 is 14 with remainder 2, and a handled call adds no bit to the mask.
  EXPECT_EQ(m.cpu.regs[0], 14u);
  EXPECT_EQ(m.cpu.regs[1], 2u);
  EXPECT_EQ(m.bus.unhandled_swis, (1ull << 3) | (1ull << 25));
}

// ---- Copies ----

TEST(HleCopy, CpuSetCopiesOrFillsHalfwordsAndWords) {
  struct Case {
    const char* name;
    std::uint32_t src, dst, control;
    std::vector<std::uint8_t> expected;  // bytes at kEwram + 0x100
  };
  // Bit 24 selects a fill, bit 26 words instead of halfwords, and the low 21 bits are the count,
  // so 0x00E00001 copies one unit. Addresses are rounded down to the unit size: a word copy from
  // offset 2 to 0x103 runs from 0 to 0x100.
  const Case cases[] = {
      {"halfword copy", kEwramStart + 1, kEwramStart + 0x101, 3, {0, 1, 2, 3, 4, 5, 0xEE, 0xEE}},
      {"word copy", kEwramStart + 2, kEwramStart + 0x103, (1u << 26) | 1, {0, 1, 2, 3, 0xEE, 0xEE}},
      {"halfword fill", kEwramStart + 2, kEwramStart + 0x100, (1u << 24) | 3, {2, 3, 2, 3, 2, 3, 0xEE}},
      {"word fill", kEwramStart + 4, kEwramStart + 0x100, (1u << 24) | (1u << 26) | 2, {4, 5, 6, 7, 4, 5, 6, 7, 0xEE}},
      {"count beyond 21 bits ignored", kEwramStart, kEwramStart + 0x100, 0x00E00001, {0, 1, 0xEE}},
      {"count zero", kEwramStart, kEwramStart + 0x100, 1u << 24, {0xEE}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (unsigned i = 0; i < 16; ++i) f.bus.ewram[i] = static_cast<std::uint8_t>(i);
    // The destination starts as 0xEE, so a trailing 0xEE in an expected list proves that the copy
    // stopped in time.
    for (unsigned i = 0; i < 16; ++i) f.bus.ewram[0x100 + i] = 0xEE;
    ASSERT_TRUE(f.call(11, c.src, c.dst, c.control));
    EXPECT_EQ(f.bytes(kEwramStart + 0x100, c.expected.size()), c.expected) << c.name;
  }
}

TEST(HleCopy, CpuFastSetRoundsTheCountUpToEightWords) {
  struct Case {
    std::uint32_t control;
    unsigned words_written;
    bool fill;
  };
  // Words go out in blocks of eight, so a count of 9 writes 16 and a fill with a count of 3 writes
  // 8. Both addresses in the call below are misaligned and are rounded down to a word.
  const Case cases[] = {{0, 0, false}, {1, 8, false}, {8, 8, false}, {9, 16, false}, {(1u << 24) | 3, 8, true}};
  for (const Case& c : cases) {
    Fixture f;
    for (unsigned i = 0; i < 32; ++i) f.bus.write32(kEwramStart + 4 * i, 0x100 + i);
    ASSERT_TRUE(f.call(12, kEwramStart + 2, kIwram + 1, c.control));
    // Twenty words reach past the largest write of 16. IWRAM is zero at power-on, so a block too
    // many would show.
    for (unsigned i = 0; i < 20; ++i) {
      const std::uint32_t want = i < c.words_written ? (c.fill ? 0x100 : 0x100 + i) : 0;
      EXPECT_EQ(f.bus.read32(kIwram + 4 * i), want) << "control " << c.control << " word " << i;
    }
  }
}

// ---- Affine parameters ----

TEST(HleAffine, BgAffineSetRotatesScalesAndPlacesTheOrigin) {
  Fixture f;
  // Entry 0: centre (64, 32), display (10, 20), scale (1, 2), a quarter turn.
  // Entry 1: centre (1.5, 0), display (1, 0), scale (1, 1), no rotation.
  const std::uint32_t src = kEwramStart, dst = kEwramStart + 0x100;
  // A source entry takes 20 bytes and a result 16, so the second entry is at src + 20 and its
  // result at dst + 16.
  f.bus.write32(src + 0, 64 << 8);
  f.bus.write32(src + 4, 32 << 8);
  f.bus.write16(src + 8, 10);
  f.bus.write16(src + 10, 20);
  f.bus.write16(src + 12, 0x0100);
  f.bus.write16(src + 14, 0x0200);
  f.bus.write16(src + 16, 0x4000);
  f.bus.write32(src + 20, 0x180);
  f.bus.write32(src + 24, 0);
  f.bus.write16(src + 28, 1);
  f.bus.write16(src + 30, 0);
  f.bus.write16(src + 32, 0x0100);
  f.bus.write16(src + 34, 0x0100);
  f.bus.write16(src + 36, 0);
  ASSERT_TRUE(f.call(14, src, dst, 2));
  // In 8.8 fixed point the matrix is 0, -1, 2, 0. The origin is the centre less the matrix applied
  // to the display point: x = 64 + 1 * 20 = 84 and y = 32 - 2 * 10 = 12.
  const std::uint16_t halves[] = {0x0000, 0xFF00, 0x0200, 0x0000};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(f.bus.read16(dst + 2 * i), halves[i]) << i;
  EXPECT_EQ(f.bus.read32(dst + 8), 84u << 8);
  // cos of a quarter turn is not exactly 0: y lands just below 12 and is
  // converted toward zero.
  EXPECT_EQ(f.bus.read32(dst + 12), (12u << 8) - 1);
  const std::uint16_t identity[] = {0x0100, 0x0000, 0x0000, 0x0100};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(f.bus.read16(dst + 16 + 2 * i), identity[i]) << i;
  // Without rotation the origin is 1.5 - 1 = 0.5, which is 0x80.
  EXPECT_EQ(f.bus.read32(dst + 24), 0x80u);
  EXPECT_EQ(f.bus.read32(dst + 28), 0u);

  Fixture none;
  ASSERT_TRUE(none.call(14, src, dst, 0));
  EXPECT_EQ(none.bus.read32(dst), 0u);
}

TEST(HleAffine, ObjAffineSetWritesWithTheGivenStride) {
  // The stride is the distance between two parameters: 2 packs them, and 8 puts them into the gaps
  // between the attributes in OAM. The second matrix starts four strides after the first.
  for (std::uint32_t stride : {2u, 8u}) {
    Fixture f;
    const std::uint32_t src = kEwramStart, dst = kEwramStart + 0x100;
    f.bus.write16(src, 0x0100);
    f.bus.write16(src + 2, 0x0100);
    f.bus.write16(src + 4, 0x2000);  // an eighth of a turn: cos = sin = 0.7071
    f.bus.write16(src + 8, 0xFF00);  // second entry: scale x -1, scale y 0.5
    f.bus.write16(src + 10, 0x0080);
    f.bus.write16(src + 12, 0);
    ASSERT_TRUE(f.call(15, src, dst, 2, stride));
    // 0.7071 * 256 comes to 181, or 0x00B5, and the negated sine is 0xFF4B.
    const std::uint16_t first[] = {0x00B5, 0xFF4B, 0x00B5, 0x00B5};
    const std::uint16_t second[] = {0xFF00, 0x0000, 0x0000, 0x0080};
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(f.bus.read16(dst + i * stride), first[i]) << stride << " " << i;
      EXPECT_EQ(f.bus.read16(dst + 4 * stride + i * stride), second[i]) << stride << " " << i;
    }
  }
}

// ---- BitUnPack ----

TEST(HleBitUnPack, UnitsWidenWithTheOffsetRule) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> source;
    std::uint8_t src_width, dst_width;
    std::uint32_t offset;
    std::vector<std::uint32_t> words;  // expected at the destination, then one untouched word
  };
  // Units are taken from the low end of each byte and packed from the low end of each word, so
  // 0xB1 becomes 0x10110001. The offset is added to non-zero units, and with bit 31 set to zero
  // units too: with 2, a 0 becomes 2 and a 1 becomes 3.
  const Case cases[] = {
      {"1 to 4 bits", {0xB1}, 1, 4, 0, {0x10110001}},
      {"offset on non-zero units", {0xB1}, 1, 4, 2, {0x30330003}},
      {"offset on every unit", {0xB1}, 1, 4, 0x80000002, {0x32332223}},
      {"8 to 32 bits", {0x12, 0xFE}, 8, 32, 0, {0x12, 0xFE}},
      {"partial last word", {0xAB}, 4, 4, 0, {0xAB}},
      {"2 to 8 bits over two bytes", {0xE4, 0x1B}, 2, 8, 0, {0x03020100, 0x00010203}},
      {"source width 32 takes the whole byte", {0xAB, 0xCD}, 32, 32, 1, {0xAC, 0xCE}},
      {"source width 255 takes the whole byte", {0x7F}, 255, 16, 0, {0x7F}},
      {"source width 0", {0xFF}, 0, 8, 0, {}},
      {"destination width 0", {0xFF}, 1, 0, 0, {}},
      {"destination width 33", {0xFF}, 1, 33, 0, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    const std::uint32_t info = kEwramStart, src = kEwramStart + 0x10, dst = kEwramStart + 0x100;
    f.bus.write16(info, static_cast<std::uint16_t>(c.source.size()));
    f.bus.write8(info + 2, c.src_width);
    f.bus.write8(info + 3, c.dst_width);
    f.bus.write32(info + 4, c.offset);
    f.put_bytes(src, c.source);
    // No case expects more than two words, so the four marked ones show a word too many, and an
    // unusable width must leave even the first one marked.
    for (unsigned i = 0; i < 4; ++i) f.bus.write32(dst + 4 * i, 0xEEEEEEEE);
    ASSERT_TRUE(f.call(16, src, dst, info));
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      EXPECT_EQ(f.bus.read32(static_cast<std::uint32_t>(dst + 4 * i)), c.words[i]) << c.name << " word " << i;
    }
    EXPECT_EQ(f.bus.read32(static_cast<std::uint32_t>(dst + 4 * c.words.size())), 0xEEEEEEEEu) << c.name;
  }
}

TEST(HleBitUnPack, ZeroLengthWritesNothing) {
  Fixture f;
  f.bus.write32(kEwramStart + 4, 0);
  // Sets valid widths, 1 to 4 bits. The length halfword before them is still 0 from power-on, so
  // it alone makes the call write nothing.
  f.bus.write16(kEwramStart + 2, 0x0401);
  f.bus.write32(kEwramStart + 0x100, 0xEEEEEEEE);
  ASSERT_TRUE(f.call(16, kEwramStart + 0x10, kEwramStart + 0x100, kEwramStart));
  EXPECT_EQ(f.bus.read32(kEwramStart + 0x100), 0xEEEEEEEEu);
}

// ---- Decompression ----

struct DecompressCase {
  // Also becomes the name of the test, so it may hold just letters, digits and underscores.
  const char* name;
  std::uint32_t number;
  std::vector<std::uint8_t> stream;    // header word included
  std::vector<std::uint8_t> expected;  // destination bytes, then the untouched ones
};

// The header is little-endian, with the type in the low byte and the expanded size in the other
// three. The size is given apart from the body, so a case can declare less than its stream would
// produce and test the cut.
std::vector<std::uint8_t> with_header(std::uint8_t type, std::uint32_t size, const std::vector<std::uint8_t>& body) {
  std::vector<std::uint8_t> out(4 + body.size());
  out[0] = type;
  out[1] = static_cast<std::uint8_t>(size);
  out[2] = static_cast<std::uint8_t>(size >> 8);
  out[3] = static_cast<std::uint8_t>(size >> 16);
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Decompress : public ::testing::TestWithParam<DecompressCase> {};

// The output goes out in halfwords, so an odd size gets one zero byte after its last one, and the
// 0xEE after that must survive.
TEST_P(Decompress, ProducesTheDeclaredSizeInHalfwords) {
  const DecompressCase& c = GetParam();
  Fixture f;
  f.put_bytes(kEwramStart, c.stream);
  for (unsigned i = 0; i < 32; ++i) f.bus.ewram[0x1000 + i] = 0xEE;
  ASSERT_TRUE(f.call(c.number, kEwramStart, kEwramStart + 0x1000));
  EXPECT_EQ(f.bytes(kEwramStart + 0x1000, c.expected.size()), c.expected);
}

// The flag bits of 0x20 are read from the top: two literals, a reference, then literals. In the
// reference 0x30 0x01 the length is 3 + 3 = 6 and the distance 1 + 1 = 2, so it copies its own
// output as it goes and AB grows to ABABABAB before C and D follow.
const std::vector<std::uint8_t> kLz77Body = {0x20, 'A', 'B', 0x30, 0x01, 'C', 'D'};

// In the run-length streams 0x82 repeats the next byte 2 + 3 = 5 times and 0x01 copies 1 + 1 = 2
// bytes. Huffman bits come from the top of little-endian words, so a final 0x60 starts with 0, 1,
// 1, 0, which gives xyyx. In a node, bit 7 marks the child for 0 as data and bit 6 the child for
// 1, so the root 0x40 of the two-level tree leads to c on a 1 and to the node 0xC0 on a 0.
INSTANTIATE_TEST_SUITE_P(
    Streams, Decompress,
    ::testing::Values(
        DecompressCase{"lz77_literals_and_a_reference", 17, with_header(0x10, 10, kLz77Body),
                       concat(text("ABABABABCD"), {0xEE})},
        DecompressCase{"lz77_vram_form_is_the_same", 18, with_header(0x10, 10, kLz77Body),
                       concat(text("ABABABABCD"), {0xEE})},
        DecompressCase{"lz77_odd_size_zero_fills_the_last_halfword", 17, with_header(0x10, 3, kLz77Body),
                       {'A', 'B', 'A', 0x00, 0xEE}},
        DecompressCase{"lz77_run_cut_at_the_size", 17, with_header(0x10, 4, kLz77Body), {'A', 'B', 'A', 'B', 0xEE}},
        DecompressCase{"lz77_reference_before_the_start_reads_zeros", 17,
                       with_header(0x10, 4, {0x40, 'X', 0x00, 0x04}), {'X', 0, 0, 0, 0xEE}},
        DecompressCase{"size_zero_writes_nothing", 17, with_header(0x10, 0, kLz77Body), {0xEE, 0xEE}},
        DecompressCase{"rl_runs_and_copies", 20, with_header(0x30, 7, {0x82, 'Z', 0x01, 'a', 'b'}),
                       concat(text("ZZZZZab"), {0x00, 0xEE})},
        DecompressCase{"rl_vram_form_cut_at_the_size", 21, with_header(0x30, 4, {0x82, 'Z', 0x01, 'a', 'b'}),
                       concat(text("ZZZZ"), {0xEE})},
        // Tree: root at +5 with both children data ('x' for bit 0, 'y' for bit 1).
        DecompressCase{"huffman_8_bit_units", 19,
                       with_header(0x28, 4, {0x01, 0xC0, 'x', 'y', 0x00, 0x00, 0x00, 0x60}),
                       concat(text("xyyx"), {0xEE})},
        DecompressCase{"huffman_4_bit_units_fill_from_bit_0", 19,
                       with_header(0x24, 2, {0x01, 0xC0, 0x01, 0x02, 0x00, 0x00, 0x00, 0x60}),
                       {0x21, 0x12, 0xEE}},
        DecompressCase{"huffman_width_0_means_1_bit", 19,
                       with_header(0x20, 1, {0x01, 0xC0, 0x00, 0x01, 0x00, 0x00, 0x00, 0x55}),
                       {0xAA, 0x00, 0xEE}},
        // An inner node: bit 0 goes to a node whose children are data.
        DecompressCase{"huffman_two_levels", 19,
                       with_header(0x28, 3, {0x02, 0x40, 0xC0, 'c', 'a', 'b', 0x00, 0x00, 0x00, 0x60}),
                       {'b', 'c', 'a', 0x00, 0xEE}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HleHuffman, ATreeThatNeverReachesDataStopsAtTheSourceBound) {
  Fixture f;
  // Every node byte in work RAM is 0, so a walk from the root only finds a
  // data byte tens of megabytes further on, in the I/O registers: a few
  // units at most before 16 MiB of the all-zero bit stream have been read.
  f.put_bytes(kEwramStart, with_header(0x28, 64, {0x00, 0x00}));
  // The destination is in IWRAM, so the decoded output cannot overwrite the tree or the bit stream
  // in EWRAM.
  for (unsigned i = 0; i < 80; ++i) f.bus.iwram[0x100 + i] = 0x11;
  ASSERT_TRUE(f.call(19, kEwramStart, kIwram + 0x100));
  // What was decoded is followed by zeros up to the declared size.
  const std::vector<std::uint8_t> out = f.bytes(kIwram + 0x100, 65);
  // The first 16 bytes are left unchecked because the few units that may be decoded land there.
  // Byte 64 lies just past the declared size and must keep its mark.
  for (std::size_t i = 16; i < 64; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[64], 0x11);
}

}  // namespace
