// Bus decoding, mirrors, open bus and I/O registers.
#include "gba-core/src/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gba {
namespace {

// Checks the GBA memory bus by reading and writing guest addresses and comparing the results with
// values worked out from the offsets those addresses should decode to. Most cases sit in tables: a
// loop sets up a bus, sends one access of 8, 16 or 32 bits through read_width or write_width, and
// compares a value, a field or a whole memory. Read tests use a bus whose memories hold
// position-dependent bytes, so a wrong mirror or wrap shows up as a wrong value. Write tests start
// from a fresh bus for each case, so no case depends on another. The last test follows ownership
// of the cartridge image as buses are copied and images exchanged.
MemMap blank_bus() { return MemMap::create({}); }

// A small cartridge whose byte i is (i * 7 + 3) & 0xFF.
std::vector<std::uint8_t> pattern_image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  // The multiplier 7 is odd, so 256 consecutive offsets give 256 different bytes before the
  // pattern repeats.
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// Every memory filled with a position-dependent pattern so that the byte read
// identifies the offset it came from.
MemMap patterned_bus() {
  MemMap m = MemMap::create(pattern_image(0x100));
  // Folding the higher offset bits into the byte separates offsets that share their low eight
  // bits. VRAM offset 0x10005 gives 0x05 ^ 0x00 ^ 0x01 = 0x04, plus salt 0x66 is 0x6A, while
  // offset 0x5 gives 0x6B. The salt differs per memory, so an access decoded to the wrong memory
  // is likely to show as well.
  auto fill = [](std::vector<std::uint8_t>& mem, std::uint8_t salt) {
    for (std::size_t i = 0; i < mem.size(); ++i) mem[i] = static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16)) + salt);
  };
  fill(m.bios, 0x11);
  fill(m.ewram, 0x22);
  fill(m.iwram, 0x33);
  fill(m.palette, 0x55);
  fill(m.vram, 0x66);
  fill(m.oam, 0x77);
  fill(m.sram, 0x0E);
  return m;
}

// Must stay the same formula as the fill in patterned_bus, since the expected values are computed
// here and not read from the bus.
std::uint8_t pat(std::size_t i, std::uint8_t salt) { return static_cast<std::uint8_t>((i ^ (i >> 8) ^ (i >> 16)) + salt); }
// The two byte offsets are passed separately, low byte first, so a case can spell out a wrap:
// pat16(0x3FFFF, 0, 0x22) is the last EWRAM byte followed by the first.
std::uint16_t pat16(std::size_t a, std::size_t b, std::uint8_t salt) {
  return static_cast<std::uint16_t>(pat(a, salt) | (pat(b, salt) << 8));
}
std::uint32_t pat32(std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint8_t salt) {
  // The top byte is widened to unsigned before the shift by 24; as a promoted int, a value of 0x80
  // or more would land in the sign bit.
  return pat(a, salt) | (pat(b, salt) << 8) | (pat(c, salt) << 16) | (static_cast<std::uint32_t>(pat(d, salt)) << 24);
}

struct BusReadCase {
  const char* what;
  unsigned width;
  std::uint32_t addr;
  std::uint32_t expected;
};

// A width other than 8 or 16 is taken as 32, and narrower results are zero-extended so that one
// expected field serves all three widths.
std::uint32_t read_width(MemMap& m, unsigned width, std::uint32_t addr) {
  switch (width) {
    case 8: return m.read8(addr);
    case 16: return m.read16(addr);
    default: return m.read32(addr);
  }
}

// Reads from these memories are not aligned down: each byte of a wide read is decoded at its own
// address, then mirrored. VRAM is the uneven one, 96 KiB inside a 128 KiB window, where the top 32
// KiB repeats offsets 0x10000 to 0x17FFF. A word at 0x06017FFE therefore continues at 0x10000, but
// one at 0x0601FFFE continues at offset 0, because it has left the window.
TEST(BusRead, RegionDecodeMirrorsAndSplits) {
  const BusReadCase cases[] = {
      {"ewram byte", 8, 0x02000010, pat(0x10, 0x22)},
      {"ewram mirror", 8, 0x02040010, pat(0x10, 0x22)},
      {"ewram halfword odd address", 16, 0x02000001, pat16(1, 2, 0x22)},
      {"ewram halfword wraps at end", 16, 0x0203FFFF, pat16(0x3FFFF, 0, 0x22)},
      {"ewram word unaligned", 32, 0x02000003, pat32(3, 4, 5, 6, 0x22)},
      {"ewram word crossing end", 32, 0x0203FFFE, pat32(0x3FFFE, 0x3FFFF, 0, 1, 0x22)},
      {"iwram mirror", 8, 0x03FF8004, pat(4, 0x33)},
      {"iwram halfword wraps", 16, 0x03007FFF, pat16(0x7FFF, 0, 0x33)},
      {"iwram word at last aligned", 32, 0x03007FFC, pat32(0x7FFC, 0x7FFD, 0x7FFE, 0x7FFF, 0x33)},
      {"iwram word past end splits", 32, 0x03007FFD, pat32(0x7FFD, 0x7FFE, 0x7FFF, 0, 0x33)},
      {"palette mirror", 8, 0x05000401, pat(1, 0x55)},
      {"palette halfword wraps", 16, 0x050003FF, pat16(0x3FF, 0, 0x55)},
      {"oam word", 32, 0x07000100, pat32(0x100, 0x101, 0x102, 0x103, 0x77)},
      {"oam word wraps", 32, 0x070003FE, pat32(0x3FE, 0x3FF, 0, 1, 0x77)},
      {"vram low", 16, 0x06000010, pat16(0x10, 0x11, 0x66)},
      {"vram upper mirror", 8, 0x06018005, pat(0x10005, 0x66)},
      {"vram 128 KiB mirror", 8, 0x06020005, pat(0x5, 0x66)},
      {"vram halfword across mirror seam", 16, 0x06017FFF, pat16(0x17FFF, 0x10000, 0x66)},
      {"vram word across mirror seam", 32, 0x06017FFE, pat32(0x17FFE, 0x17FFF, 0x10000, 0x10001, 0x66)},
      {"vram word at window end", 32, 0x0601FFFE, pat32(0x17FFE, 0x17FFF, 0, 1, 0x66)},
      {"sram byte", 8, 0x0E001234, pat(0x1234, 0x0E)},
      {"sram mirror", 8, 0x0F011234, pat(0x1234, 0x0E)},
      {"sram word is bytes", 32, 0x0E00FFFE, pat32(0xFFFE, 0xFFFF, 0, 1, 0x0E)},
      {"io above 0x3ff", 8, 0x04000400, 0},
      {"io far above", 32, 0x04FFFFFC, 0},
  };
  MemMap m = patterned_bus();
  for (const BusReadCase& c : cases) {
    EXPECT_EQ(read_width(m, c.width, c.addr), c.expected) << c.what;
  }
}

// BIOS reads from outside the BIOS and reads of unmapped regions return the latched word in
// bios_open, here 0xE129F000. The low two address bits pick the byte: 0x00004002 selects byte 2,
// which is 0x29, and 0xFFFFFFFF selects byte 3, which is 0xE1. The patterned BIOS contents must
// not show through.
TEST(BusRead, OpenBus) {
  const BusReadCase cases[] = {
      {"bios byte 0", 8, 0x00000000, 0x00},
      {"bios byte 1", 8, 0x00000001, 0xF0},
      {"bios byte 3", 8, 0x00000003, 0xE1},
      {"bios halfword low", 16, 0x00000000, 0xF000},
      {"bios halfword high", 16, 0x00000002, 0xE129},
      {"bios word", 32, 0x00000004, 0xE129F000},
      {"above bios", 8, 0x00004002, 0x29},
      {"region 0x01", 32, 0x01000000, 0xE129F000},
      {"region 0x10", 16, 0x10000002, 0xE129},
      {"region 0xff", 8, 0xFFFFFFFF, 0xE1},
  };
  MemMap m = patterned_bus();
  for (const BusReadCase& c : cases) {
    EXPECT_EQ(read_width(m, c.width, c.addr), c.expected) << c.what;
  }
  // The latch follows the CPU's BIOS-side events.
  m.bios_open = kBiosOpenAfterSwi;
  EXPECT_EQ(m.read8(0x00000000), 0x04);
  EXPECT_EQ(m.read32(0x00001000), kBiosOpenAfterSwi);
}

// Unlike the RAM reads above, BIOS reads align down to the access width, so a halfword at 0x123
// comes from 0x122 and a word from 0x120.
TEST(BusRead, BiosImageOnlyWhileExecutingThere) {
  MemMap m = patterned_bus();
  m.pc_in_bios = true;
  EXPECT_EQ(m.read8(0x00000123), pat(0x123, 0x11));
  EXPECT_EQ(m.read16(0x00000123), pat16(0x122, 0x123, 0x11));  // aligned
  EXPECT_EQ(m.read32(0x00000123), pat32(0x120, 0x121, 0x122, 0x123, 0x11));
  EXPECT_EQ(m.read8(0x00004000), 0x00);  // past the image: open bus
}

TEST(BusRead, TrackBiosPcOnlyWithRealBios) {
  MemMap m = patterned_bus();
  // real_bios has not been set yet, so the call must leave both the flag and the latch alone even
  // though the address lies in the BIOS range.
  m.track_bios_pc(0x100);
  EXPECT_FALSE(m.pc_in_bios);
  EXPECT_EQ(m.bios_open, kBiosOpenPowerOn);

  struct Case {
    std::uint32_t pc;
    bool in_bios;
    std::uint32_t word_index;  // of the latched word; 0 = unchanged
  };
  // Bit 0 of the address tells Thumb from ARM. For 0x100 the latched word is at 0x108, index 0x42;
  // for 0x101 it is at 0x104, index 0x41. For 0x3FF8 the word would be at 0x4000, just past the 16
  // KiB image.
  const Case cases[] = {
      {0x100, true, 0x42},      // ARM: the word 8 bytes ahead
      {0x101, true, 0x41},      // Thumb: the next word
      {0x3FF8, true, 0},        // the word ahead lies outside the image
      {0x08000000, false, 0},
  };
  for (const Case& c : cases) {
    m.real_bios = true;
    // A marker value is put back before each case so that an unchanged latch can be told from a
    // reloaded one. pc_in_bios is not reset: the last case has to clear the flag that the case
    // before it left set.
    m.bios_open = 0x12345678;
    m.track_bios_pc(c.pc);
    EXPECT_EQ(m.pc_in_bios, c.in_bios) << c.pc;
    const std::uint32_t want =
        c.word_index == 0 ? 0x12345678u
                          : pat32(c.word_index * 4, c.word_index * 4 + 1, c.word_index * 4 + 2, c.word_index * 4 + 3, 0x11);
    EXPECT_EQ(m.bios_open, want) << c.pc;
  }
}

TEST(BusRead, CartridgeImageAndPastTheEnd) {
  // The odd length of 0x101 leaves one lone byte at offset 0x100, so a halfword read there takes
  // its low byte from the image and its high byte from the address.
  MemMap m = MemMap::create(pattern_image(0x101));
  auto img = [](std::uint32_t o) { return static_cast<std::uint8_t>(o * 7 + 3); };
  EXPECT_EQ(m.read8(0x08000010), img(0x10));
  EXPECT_EQ(m.read8(0x0A000010), img(0x10));
  EXPECT_EQ(m.read8(0x0C000010), img(0x10));
  EXPECT_EQ(m.read16(0x08000011), img(0x11) | (img(0x12) << 8));  // unaligned, inside
  EXPECT_EQ(m.read32(0x080000FD), img(0xFD) | (img(0xFE) << 8) | (img(0xFF) << 16) |
                                       (static_cast<std::uint32_t>(img(0x100)) << 24));
  // The last byte of the image, then address lines.
  EXPECT_EQ(m.read16(0x08000100), img(0x100) | (((0x08000101u >> 9) & 0xFF) << 8));
  // Past the image each halfword reads as its own address divided by two, cut to 16 bits. For
  // 0x08123456 that is 0x1A2B, so the even byte is 0x2B, the odd byte 0x1A, and the word
  // 0x1A2C1A2B, since its upper half belongs to the next halfword address.
  for (std::uint32_t addr : {0x08000200u, 0x08123456u, 0x09FFFFF0u, 0x0D000000u}) {
    EXPECT_EQ(m.read16(addr), (addr >> 1) & 0xFFFF) << std::hex << addr;
    EXPECT_EQ(m.read8(addr), (addr >> 1) & 0xFF) << std::hex << addr;
    EXPECT_EQ(m.read8(addr + 1), ((addr + 1) >> 9) & 0xFF) << std::hex << addr;
    EXPECT_EQ(m.read32(addr), ((addr >> 1) & 0xFFFF) | (((addr + 2) >> 1) & 0xFFFF) << 16) << std::hex << addr;
  }
}

TEST(BusRead, CartridgeHalfwordPastSixteenMegabytes) {
  MemMap m = MemMap::create(std::vector<std::uint8_t>(0x1000000, 0xAB));
  // The offset is 0x1002468, beyond a 16 MiB image, so the result is 0x1234 from the address.
  // Masking the offset to 24 bits would wrap back into the image and give 0xABAB.
  const std::uint32_t addr = 0x08000000 + 0x1000000 + 0x2468;
  EXPECT_EQ(m.read16(addr), (addr >> 1) & 0xFFFF);
  EXPECT_EQ(m.read16(0x08FFFFFE), 0xABAB);
}

TEST(BusRead, VcountAndDispstatFromClock) {
  MemMap m = blank_bus();
  struct Case {
    std::uint64_t clock;
    std::uint8_t vcount_setting;
    std::uint8_t vcount;
    std::uint8_t status_bits;
  };
  const Case cases[] = {
      {0, 0, 0, 0x04},
      {1005, 5, 0, 0x00},
      {1006, 5, 0, 0x02},
      {1232 * 160, 160, 160, 0x05},
      {1232 * 226 + 1231, 0, 226, 0x03},
      {1232 * 227, 0, 227, 0x00},  // line 227 is not reported as VBlank
      {280895, 227, 227, 0x06},
      {280896, 0, 0, 0x04},
      {280896 * 3 + 1232 * 7 + 1100, 7, 7, 0x06},
  };
  for (const Case& c : cases) {
    m.clock = c.clock;
    m.io[0x005] = c.vcount_setting;
    m.io[0x004] = 0xF8 | 0x07;  // stored status bits are replaced
    EXPECT_EQ(m.read8(0x04000006), c.vcount) << c.clock;
    // The upper five bits come from the stored register and only the low three are computed; the
    // bus read and read_dispstat have to agree.
    EXPECT_EQ(m.read8(0x04000004), 0xF8 | c.status_bits) << c.clock;
    EXPECT_EQ(m.read_dispstat(), 0xF8 | c.status_bits) << c.clock;
  }
}

// The memory is chosen through a function because each case builds its own bus, so no pointer to
// its storage exists when the table is made. An empty expected list means the write must be
// ignored.
struct WriteCase {
  const char* what;
  unsigned width;
  std::uint32_t addr;
  std::uint32_t value;
  std::vector<std::uint8_t>* (*memory)(MemMap&);
  std::vector<std::pair<std::uint32_t, std::uint8_t>> expected;  // offsets that change
};

// These accessors return a pointer into the given bus, so it is valid only as long as that bus is.
std::vector<std::uint8_t>* ewram_of(MemMap& m) { return &m.ewram; }
std::vector<std::uint8_t>* iwram_of(MemMap& m) { return &m.iwram; }
std::vector<std::uint8_t>* palette_of(MemMap& m) { return &m.palette; }
std::vector<std::uint8_t>* vram_of(MemMap& m) { return &m.vram; }
std::vector<std::uint8_t>* oam_of(MemMap& m) { return &m.oam; }
std::vector<std::uint8_t>* sram_of(MemMap& m) { return &m.sram; }
std::vector<std::uint8_t>* bios_of(MemMap& m) { return &m.bios; }

// Narrow writes keep only the low bits of value; a width other than 8 or 16 is a word write.
void write_width(MemMap& m, unsigned width, std::uint32_t addr, std::uint32_t value) {
  switch (width) {
    case 8: m.write8(addr, static_cast<std::uint8_t>(value)); break;
    case 16: m.write16(addr, static_cast<std::uint16_t>(value)); break;
    default: m.write32(addr, value); break;
  }
}

// Alignment on writes differs by memory. An EWRAM halfword stays at its odd address, but a word
// drops bit 0 only, so 0x02000003 stores from offset 2. Palette and OAM halfwords align down. A
// byte written to palette or background VRAM is copied into both halves of its halfword, while a
// byte to object VRAM or OAM is dropped.
TEST(BusWrite, MemoriesStoreWhereTheRulesSay) {
  const std::vector<WriteCase> cases = {
      {"ewram word at +2", 32, 0x02000002, 0x44332211, ewram_of, {{2, 0x11}, {3, 0x22}, {4, 0x33}, {5, 0x44}}},
      {"ewram word aligned down to 2", 32, 0x02000003, 0x44332211, ewram_of, {{2, 0x11}, {3, 0x22}, {4, 0x33}, {5, 0x44}}},
      {"ewram word at end splits", 32, 0x0203FFFE, 0x44332211, ewram_of,
       {{0x3FFFE, 0x11}, {0x3FFFF, 0x22}, {0, 0x33}, {1, 0x44}}},
      {"ewram halfword odd", 16, 0x02000101, 0xBBAA, ewram_of, {{0x101, 0xAA}, {0x102, 0xBB}}},
      {"ewram halfword at end", 16, 0x0203FFFF, 0xBBAA, ewram_of, {{0x3FFFF, 0xAA}, {0, 0xBB}}},
      {"ewram byte mirror", 8, 0x02FC0001, 0x5A, ewram_of, {{1, 0x5A}}},
      {"iwram word at end splits", 32, 0x03007FFE, 0x44332211, iwram_of,
       {{0x7FFE, 0x11}, {0x7FFF, 0x22}, {0, 0x33}, {1, 0x44}}},
      {"iwram halfword at end", 16, 0x03007FFF, 0xBBAA, iwram_of, {{0x7FFF, 0xAA}, {0, 0xBB}}},
      {"palette word at +2", 32, 0x05000002, 0x44332211, palette_of, {{2, 0x11}, {3, 0x22}, {4, 0x33}, {5, 0x44}}},
      {"palette word at 0x3fe wraps", 32, 0x050003FE, 0x44332211, palette_of,
       {{0x3FE, 0x11}, {0x3FF, 0x22}, {0, 0x33}, {1, 0x44}}},
      {"palette halfword aligned down", 16, 0x05000011, 0xBBAA, palette_of, {{0x10, 0xAA}, {0x11, 0xBB}}},
      {"palette byte fills halfword", 8, 0x05000011, 0x7F, palette_of, {{0x10, 0x7F}, {0x11, 0x7F}}},
      {"vram byte in background area", 8, 0x06000001, 0x7F, vram_of, {{0, 0x7F}, {1, 0x7F}}},
      {"vram byte in object area ignored", 8, 0x06010000, 0x7F, vram_of, {}},
      {"vram halfword via mirror", 16, 0x06018003, 0xBBAA, vram_of, {{0x10002, 0xAA}, {0x10003, 0xBB}}},
      {"vram word across seam splits", 32, 0x06017FFE, 0x44332211, vram_of,
       {{0x17FFE, 0x11}, {0x17FFF, 0x22}, {0x10000, 0x33}, {0x10001, 0x44}}},
      {"oam byte ignored", 8, 0x07000000, 0x7F, oam_of, {}},
      {"oam halfword aligned down", 16, 0x07000005, 0xBBAA, oam_of, {{4, 0xAA}, {5, 0xBB}}},
      {"oam word at 0x3fe wraps", 32, 0x070003FF, 0x44332211, oam_of,
       {{0x3FE, 0x11}, {0x3FF, 0x22}, {0, 0x33}, {1, 0x44}}},
      {"sram byte mirror", 8, 0x0F011234, 0x5A, sram_of, {{0x1234, 0x5A}}},
      {"sram word as bytes", 32, 0x0E000001, 0x44332211, sram_of, {{0, 0x11}, {1, 0x22}, {2, 0x33}, {3, 0x44}}},
      {"bios ignored", 32, 0x00000000, 0x44332211, bios_of, {}},
  };
  for (const WriteCase& c : cases) {
    MemMap m = blank_bus();
    // The whole memory is compared against its own earlier contents plus the expected changes, so
    // a stray store elsewhere fails the case just as a missing one does.
    std::vector<std::uint8_t> before = *c.memory(m);
    write_width(m, c.width, c.addr, c.value);
    std::vector<std::uint8_t> want = before;
    for (auto [offset, byte] : c.expected) want[offset] = byte;
    EXPECT_EQ(*c.memory(m), want) << c.what;
  }
}

TEST(BusWrite, SramByteReadBackThroughMirror) {
  MemMap m = blank_bus();
  m.write8(0x0E001234, 0x42);
  EXPECT_EQ(m.read8(0x0E011234), 0x42);
}

TEST(BusWrite, CartridgeAndUnmappedWritesChangeNothing) {
  MemMap m = MemMap::create(pattern_image(0x100));
  const MemMap before = m;
  m.write32(0x08000010, 0xFFFFFFFF);
  m.write16(0x0C000020, 0xFFFF);
  m.write8(0x01000000, 0xFF);
  m.write32(0xF0000000, 0xFFFFFFFF);
  EXPECT_EQ(m.rom.bytes()[0x10], before.rom.bytes()[0x10]);
  // A copied bus shares its cartridge image, so a store made in place would appear in both buses
  // and the comparison with before could not show it. Checking against the pattern value, 0x73,
  // does.
  EXPECT_EQ(m.read8(0x08000010), 0x10 * 7 + 3);
  EXPECT_EQ(m.ewram, before.ewram);
  EXPECT_EQ(m.io, before.io);
}

// ---- I/O registers ----

TEST(IoRegisters, ComputedReads) {
  // The fields are set directly, without a bus write, so these reads pass only if the value comes
  // from the live field and not from the stored I/O bytes.
  MemMap m = blank_bus();
  m.keys = 0x2F5;
  m.reg_ie = 0x1234;
  m.reg_if = 0x5678;
  m.ime = true;
  m.timers[2].count = 0xBEEF;
  EXPECT_EQ(m.read16(0x04000130), 0x2F5);
  EXPECT_EQ(m.read16(0x04000200), 0x1234);
  EXPECT_EQ(m.read16(0x04000202), 0x5678);
  EXPECT_EQ(m.read32(0x04000200), 0x56781234u);
  EXPECT_EQ(m.read8(0x04000208), 1);
  EXPECT_EQ(m.read16(0x04000108), 0xBEEF);

  // Sound status: 0 unless the master bit is stored, then the channel flags.
  m.apu.sq[1].on = true;
  m.apu.noise_on = true;
  EXPECT_EQ(m.read8(0x04000084), 0);
  // The low four bits written here are not echoed: square channel 1 supplies 0x02 and noise 0x08,
  // while the other two channels are off, so 0x8F reads back as 0x8A.
  m.write8(0x04000084, 0x8F);
  EXPECT_EQ(m.read8(0x04000084), 0x80 | 0x02 | 0x08);
}

TEST(IoRegisters, WritesReachTheirDevices) {
  MemMap m = blank_bus();
  // DMA 1 registers: source, destination, count, control low byte.
  m.write32(0x040000BC, 0x08001234);
  m.write32(0x040000C0, 0x03000010);
  m.write16(0x040000C4, 0x0004);
  m.write8(0x040000C6, 0x40);
  EXPECT_EQ(m.dma[1].src, 0x08001234u);
  EXPECT_EQ(m.dma[1].dst, 0x03000010u);
  EXPECT_EQ(m.dma[1].count, 4);
  EXPECT_EQ(m.dma[1].control & 0xFF, 0x40);
  EXPECT_EQ(m.read32(0x040000BC), 0x08001234u);  // stored bytes read back

  // Timer 3 reload.
  m.write16(0x0400010C, 0xFF00);
  EXPECT_EQ(m.timers[3].reload, 0xFF00);

  // IE and IME are registers, not stored bytes.
  m.write16(0x04000200, 0x3FFF);
  // Only bit 0 of the written value decides IME, so 0xFFFFFF01 turns it on and the later 0x02
  // turns it off.
  m.write32(0x04000208, 0xFFFFFF01);
  EXPECT_EQ(m.reg_ie, 0x3FFF);
  EXPECT_TRUE(m.ime);
  EXPECT_EQ(m.io[0x200], 0);
  m.write8(0x04000208, 0x02);
  EXPECT_FALSE(m.ime);

  // Plain stored registers (WAITCNT, POSTFLG) and the affine flags.
  m.write16(0x04000204, 0x4317);
  m.write8(0x04000300, 0x01);
  EXPECT_EQ(m.read16(0x04000204), 0x4317);
  EXPECT_EQ(m.read8(0x04000300), 0x01);
  // Clearing both flags first makes each one's change attributable to the write that follows.
  // Offset 0x2F belongs to the BG2 reference point, index 0, and 0x38 to BG3, index 1.
  m.aff_dirty = {false, false};
  m.write8(0x0400002F, 0x01);
  EXPECT_EQ(m.aff_dirty, (std::array<bool, 2>{true, false}));
  m.write8(0x04000038, 0x01);
  EXPECT_EQ(m.aff_dirty, (std::array<bool, 2>{true, true}));

  // FIFO data is not stored.
  m.write32(0x040000A0, 0x01020304);
  EXPECT_EQ(m.read32(0x040000A0), 0u);
}

// Writing a one to an IF bit clears it and writing a zero leaves it. The byte at 0x203 covers bits
// 8 to 15, so 0x10 there clears 0x1000 and 0x3FFF becomes 0x2FFF. In a word write to 0x200, IF is
// the upper half.
TEST(IoRegisters, InterruptAcknowledge) {
  struct Case {
    unsigned width;
    std::uint32_t addr;
    std::uint32_t value;
    std::uint16_t after;
  };
  const Case cases[] = {
      {16, 0x04000202, 0x0004, 0x3FFB},
      {8, 0x04000202, 0x81, 0x3F7E},
      {8, 0x04000203, 0x10, 0x2FFF},
      {32, 0x04000200, 0x00010000, 0x3FFE},  // word write to IE/IF acknowledges bit 0
      {16, 0x04000202, 0x0000, 0x3FFF},
  };
  for (const Case& c : cases) {
    MemMap m = blank_bus();
    m.reg_if = 0x3FFF;
    write_width(m, c.width, c.addr, c.value);
    EXPECT_EQ(m.reg_if, c.after) << std::hex << c.addr << " " << c.value;
  }
}

TEST(IoRegisters, HaltcntHaltsForAnyValue) {
  for (std::uint8_t v : {0x00, 0x80, 0xFF}) {
    MemMap m = blank_bus();
    m.write8(0x04000301, v);
    EXPECT_TRUE(m.halted);
    EXPECT_EQ(m.io[0x301], 0);
  }
  MemMap m = blank_bus();
  // The halfword splits into 0x01 for 0x300, which is stored, and 0x80 for 0x301, which halts and
  // is not stored.
  m.write16(0x04000300, 0x8001);  // POSTFLG then HALTCNT
  EXPECT_TRUE(m.halted);
  EXPECT_EQ(m.io[0x300], 0x01);
}

// The window at 0x90 shows one 16-byte bank and wave_shadow holds the other. Bit 6 of register
// 0x70 selects the bank, and the two are exchanged when that bit changes: 0x40 sets it and swaps,
// 0xC0 leaves it set, and 0x80 clears it and swaps back.
TEST(IoRegisters, WaveBankSwapsOnlyWhenTheBankBitChanges) {
  MemMap m = blank_bus();
  for (std::uint32_t i = 0; i < 16; ++i) m.write8(0x04000090 + i, static_cast<std::uint8_t>(0xA0 + i));
  m.write8(0x04000070, 0x40);
  EXPECT_EQ(m.read8(0x04000090), 0x00);
  EXPECT_EQ(m.wave_shadow[0], 0xA0);
  EXPECT_EQ(m.wave_shadow[15], 0xAF);
  m.write8(0x04000070, 0xC0);  // same bank bit: nothing swaps
  EXPECT_EQ(m.wave_shadow[0], 0xA0);
  m.write8(0x04000070, 0x80);
  EXPECT_EQ(m.read8(0x0400009F), 0xAF);
  EXPECT_EQ(m.wave_shadow[0], 0x00);
}

TEST(IoRegisters, FifoResetBitsEmptyTheQueues) {
  MemMap m = blank_bus();
  // The overlay is optional and has to be created before its queues can be filled. Each reset bit
  // must empty the FIFO and the overlay queue with the same index together, and leave the other
  // pair alone.
  m.pcm_overlay.emplace();
  for (auto& q : m.fifo) q.assign(5, 1);
  for (auto& q : m.pcm_overlay->pending) q.assign(5, 0.5f);
  m.write8(0x04000083, 0x08);
  EXPECT_TRUE(m.fifo[0].empty());
  EXPECT_TRUE(m.pcm_overlay->pending[0].empty());
  EXPECT_EQ(m.fifo[1].size(), 5u);
  m.write8(0x04000083, 0x80);
  EXPECT_TRUE(m.fifo[1].empty());
  EXPECT_TRUE(m.pcm_overlay->pending[1].empty());
  EXPECT_EQ(m.io[0x083], 0x80);
}

// ---- Keypad interrupt ----

TEST(KeypadInterrupt, RaisedOncePerRisingEdge) {
  // Key bits are active low, so 0x3FC means A and B are held. The bus is kept across the steps
  // because the check remembers whether the condition held last time.
  MemMap m = blank_bus();
  m.write16(0x04000132, 0xC003);  // all of A and B, interrupt on
  struct Step {
    std::uint16_t keys;
    bool raised;
  };
  const Step steps[] = {
      {0x3FE, false},  // A only
      {0x3FC, true},   // A and B: rising edge
      {0x3FC, false},  // still held
      {0x3F8, false},  // more keys held does not matter
      {0x3FD, false},  // B released
      {0x3FC, true},   // both again
  };
  for (const Step& s : steps) {
    // Clearing IF before each step makes the bit show only what this step's check raised.
    m.reg_if = 0;
    m.keys = s.keys;
    m.keypad_irq_check();
    EXPECT_EQ((m.reg_if & kIrqKeypad) != 0, s.raised) << std::hex << s.keys;
  }
}

TEST(KeypadInterrupt, ConditionForms) {
  struct Case {
    const char* what;
    std::uint16_t keycnt;
    std::uint16_t keys;
    bool raised;
  };
  // Bit 14 of the register enables the interrupt and bit 15 asks for all selected keys instead of
  // any one. With 0xC000 nothing is selected, and that must not count as all keys held, even with
  // every key down. Under 0xC007 the third selected key is still up in 0x3FC.
  const Case cases[] = {
      {"any mode, one selected key", 0x4003, 0x3FD, true},
      {"any mode, unselected key", 0x4003, 0x3FB, false},
      {"all mode, no key selected", 0xC000, 0x000, false},
      {"all mode, one missing", 0xC007, 0x3FC, false},
      {"interrupt disabled", 0x0003, 0x3FC, false},
  };
  for (const Case& c : cases) {
    MemMap m = blank_bus();
    // The keys must be in place before the register write, because the write itself triggers the
    // check.
    m.keys = c.keys;
    m.write16(0x04000132, c.keycnt);  // the check runs on the register write
    EXPECT_EQ((m.reg_if & kIrqKeypad) != 0, c.raised) << c.what;
  }
}

// ---- Cartridge image sharing ----

TEST(SharedRomImage, CopyOnWriteAndExchange) {
  MemMap a = MemMap::create(pattern_image(0x100));
  MemMap b = a;  // a fork shares the image
  EXPECT_TRUE(a.rom.shares_with(b.rom));
  const std::uint8_t* shared = a.rom.data();

  // make_mut gives this owner a private copy first when the buffer is shared, so the change
  // reaches b only.
  b.rom.make_mut()[0x10] = 0xEE;
  EXPECT_FALSE(a.rom.shares_with(b.rom));
  EXPECT_EQ(a.read8(0x08000010), 0x10 * 7 + 3);
  EXPECT_EQ(b.read8(0x08000010), 0xEE);
  EXPECT_EQ(a.rom.data(), shared);  // the unshared owner kept its buffer

  // An exchange hands back the previous image; its holder keeps it.
  // An image larger than the cartridge space is refused, the current one kept.
  auto too_large = a.swap_rom(SharedRom::from_bytes(std::vector<std::uint8_t>(0x2000001, 0x5C)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "Cartridge image of 33554433 bytes is larger than the 32 MiB cartridge space");
  EXPECT_EQ(a.rom.data(), shared);
  auto swapped = a.swap_rom(SharedRom::from_bytes(std::vector<std::uint8_t>(0x2000000, 0x5C)));
  ASSERT_TRUE(swapped);
  // The old image is moved out of the result, not copied. A reference left behind in swapped would
  // keep the buffer shared, and the final into_bytes would have to copy.
  SharedRom old = std::move(*swapped);
  EXPECT_EQ(old.size(), 0x100u);
  // This is the last byte of the 32 MiB space, offset 0x1FFFFFF, so an image of exactly that size
  // is accepted and fully reachable.
  EXPECT_EQ(a.read8(0x09FFFFFF), 0x5C);
  // The recorded cartridge length stays that of the image the bus was created with; an exchange
  // does not update it.
  EXPECT_EQ(a.cartridge_rom_len, 0x100u);

  // Plain bytes: moved out when unshared, copied when shared.
  SharedRom holder = old;
  std::vector<std::uint8_t> copy = std::move(old).into_bytes();
  EXPECT_NE(copy.data(), holder.data());
  EXPECT_EQ(copy.size(), 0x100u);
  const std::uint8_t* before = holder.data();
  // holder is the sole owner by now, since the previous into_bytes call gave up the reference held
  // by old, so the same buffer comes back.
  std::vector<std::uint8_t> moved = std::move(holder).into_bytes();
  EXPECT_EQ(moved.data(), before);
}

}  // namespace
}  // namespace gba
