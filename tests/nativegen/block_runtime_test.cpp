// The block runtime's flag and shifter helpers against the interpreter's ALU,
// over the values where the rules change.
#include "src/nativegen/block_runtime.h"

#include <gtest/gtest.h>

#include "gba-core/src/alu.h"
#include "gba-core/src/exec.h"
#include "gba-core/src/hle.h"
#include "gba-core/src/native_side.h"
#include "src/native/native_host.h"

namespace corvanta::nativegen {
namespace {

constexpr std::uint32_t kValues[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 0x12345678};
constexpr std::uint32_t kAmounts[] = {0, 1, 4, 31, 32, 33, 63, 64, 255};

TEST(BlockRuntime, ShiftsByRegisterMatchTheInterpreter) {
  using Fn = rt::u32 (*)(rt::u32, rt::u32, rt::u32, rt::u32&);
  const Fn shifts[] = {rt::lsl_reg, rt::lsr_reg, rt::asr_reg, rt::ror_reg};
  for (unsigned type = 0; type < 4; ++type)
    for (const std::uint32_t v : kValues)
      for (const std::uint32_t amount : kAmounts)
        for (const std::uint32_t carry_in : {0u, 1u}) {
          std::uint32_t expected_carry = 0, carry = 0;
          const std::uint32_t expected =
              gba::shift_by_register(v, static_cast<gba::Shift>(type), amount, carry_in, expected_carry);
          EXPECT_EQ(shifts[type](v, amount, carry_in, carry), expected) << type << " " << v << " " << amount;
          EXPECT_EQ(carry, expected_carry) << type << " " << v << " " << amount;
        }
}

TEST(BlockRuntime, AddAndSubtractFlagsMatchTheInterpreter) {
  for (const std::uint32_t a : kValues)
    for (const std::uint32_t b : kValues)
      for (const std::uint32_t carry_in : {0u, 1u}) {
        for (const bool subtract : {false, true}) {
          std::uint32_t carry = 0, overflow = 0;
          const std::uint32_t expected = subtract ? gba::subtract(a, b, carry_in, carry, overflow)
                                                  : gba::add(a, b, carry_in, carry, overflow);
          std::uint32_t cpsr = 0x0000001F;
          const std::uint32_t result = subtract ? rt::subs(cpsr, a, b, carry_in) : rt::adds(cpsr, a, b, carry_in);
          EXPECT_EQ(result, expected);
          const std::uint32_t flags = (expected & rt::kN) | (expected == 0 ? rt::kZ : 0u) | (carry << 29) | (overflow << 28);
          EXPECT_EQ(cpsr, flags | 0x1Fu) << a << (subtract ? " - " : " + ") << b << " carry " << carry_in;
          // A routine's four flag locals give the same CPSR.
          std::uint32_t n = 0, z = 0, c = 0, v = 0;
          EXPECT_EQ(subtract ? rt::subs(n, z, c, v, a, b, carry_in) : rt::adds(n, z, c, v, a, b, carry_in), expected);
          EXPECT_EQ(rt::pack(0x1Fu, n, z, c, v), flags | 0x1Fu) << a << (subtract ? " - " : " + ") << b;
        }
      }
}

// A machine with a small cartridge of known bytes, its view prepared as the
// host prepares it for a block call with the default table.
gba::Machine view_machine() {
  std::vector<std::uint8_t> image(0x400);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  gba::Machine m = gba::Machine::create(std::move(image));
  for (std::size_t i = 0; i < m.bus.ewram.size(); ++i) m.bus.ewram[i] = static_cast<std::uint8_t>(i * 13);
  for (std::size_t i = 0; i < m.bus.iwram.size(); ++i) m.bus.iwram[i] = static_cast<std::uint8_t>(i * 5);
  prepare_native_call(m, default_callback_table());
  return m;
}

std::uint64_t page_generation(const gba::MemMap& bus, std::uint32_t address) {
  const std::uint32_t region = address >> 24;
  if (region == 2) return bus.ram_gen.page[(address & 0x3FFFF) >> kRamPageShift];
  return bus.ram_gen.page[kEwramPages + ((address & 0x7FFF) >> kRamPageShift)];
}

// The block's reads and writes, direct or through the table, against the
// bus's: the same values, the same memory, and every work RAM write sets
// its page's generation to the stamp, on either path.
TEST(BlockRuntime, AccessesMatchTheBusInEveryRegion) {
  struct Case {
    std::uint32_t address;
    unsigned width;
  };
  const Case cases[] = {
      {0x02000100, 4}, {0x02000102, 2}, {0x02000103, 1}, {0x0203FFFC, 4}, {0x02040100, 4},  // EWRAM, its mirror
      {0x03000200, 4}, {0x03007FFE, 2}, {0x03008204, 4}, {0x03FFFFFF, 1},                   // IWRAM, mirrors
      {0x05000010, 2}, {0x06000020, 4}, {0x06018000, 2}, {0x07000008, 4}, {0x07000009, 1},  // video memories
      {0x04000208, 2}, {0x0E000010, 1}, {0x00000100, 4},                                    // I/O, save, BIOS
      {0x08000100, 4}, {0x0A000104, 2}, {0x080003FE, 2}, {0x08000010, 4}, {0x08000400, 4},  // cartridge
  };
  for (const Case& k : cases) {
    gba::Machine bus_side = view_machine();
    gba::Machine block_side = view_machine();
    const std::uint32_t value = 0xA1B2C3D4u;
    rt::Ctx c = rt::enter(&default_callback_table(), &block_side);
    const std::uint32_t pc = 0x08000200;
    switch (k.width) {
      case 1:
        EXPECT_EQ(rt::rd8(c, k.address), bus_side.bus.read8(k.address)) << std::hex << k.address;
        bus_side.bus.write8(k.address, static_cast<std::uint8_t>(value));
        rt::wr8(c, k.address, value & 0xFF);
        EXPECT_EQ(rt::rd8(c, k.address), bus_side.bus.read8(k.address)) << std::hex << k.address;
        break;
      case 2:
        EXPECT_EQ(rt::rd16(c, k.address, pc), bus_side.bus.read16(k.address)) << std::hex << k.address;
        bus_side.bus.write16(k.address, static_cast<std::uint16_t>(value));
        rt::wr16(c, k.address, value & 0xFFFF);
        EXPECT_EQ(rt::rd16(c, k.address, pc), bus_side.bus.read16(k.address)) << std::hex << k.address;
        break;
      default:
        EXPECT_EQ(rt::rd32(c, k.address, pc), bus_side.bus.read32(k.address)) << std::hex << k.address;
        bus_side.bus.write32(k.address, value);
        rt::wr32(c, k.address, value);
        EXPECT_EQ(rt::rd32(c, k.address, pc), bus_side.bus.read32(k.address)) << std::hex << k.address;
        break;
    }
    rt::out(c);
    for (auto field : {&gba::MemMap::ewram, &gba::MemMap::iwram, &gba::MemMap::io, &gba::MemMap::palette,
                       &gba::MemMap::vram, &gba::MemMap::oam, &gba::MemMap::sram})
      EXPECT_TRUE(bus_side.bus.*field == block_side.bus.*field) << std::hex << k.address;
    const std::uint32_t region = k.address >> 24;
    if (region == 2 || region == 3) {
      EXPECT_EQ(page_generation(bus_side.bus, k.address), bus_side.bus.ram_gen.stamp) << std::hex << k.address;
      EXPECT_EQ(page_generation(block_side.bus, k.address), block_side.bus.ram_gen.stamp) << std::hex << k.address;
    }
  }
}

// A routine's block transfers against the bus's word by word: the same
// values and memory, and every page a write covers moves to the stamp, on
// the direct path and one by one (outside work RAM, across a mirror's end,
// past the image's end).
TEST(BlockRuntime, BlockTransfersMatchTheBusWordByWord) {
  struct Case {
    std::uint32_t address;
    std::uint32_t words;
  };
  const Case cases[] = {
      {0x03000200, 4}, {0x02000100, 6},                      // inside one page
      {0x030001F8, 4}, {0x020001F0, 8},                      // across a page boundary
      {0x03007FF8, 4}, {0x0203FFF8, 3},                      // across a mirror's end
      {0x05000010, 3}, {0x04000208, 2},                      // outside work RAM
      {0x08000100, 5}, {0x080003F8, 4}, {0x08000008, 3},     // cartridge: inside, past its end, the clock port
  };
  for (const Case& k : cases) {
    gba::Machine bus_side = view_machine();
    gba::Machine block_side = view_machine();
    rt::Ctx c = rt::enter(&default_callback_table(), &block_side);
    const std::uint32_t pc = 0x08000200;
    std::uint32_t read[8] = {};
    if (const std::uint8_t* p = rt::words_in(c, k.address, k.words)) {
      for (std::uint32_t i = 0; i < k.words; ++i) read[i] = rt::word(p, 4 * i);
    } else {
      rt::read_words(c, k.address, pc, read, k.words);
    }
    for (std::uint32_t i = 0; i < k.words; ++i)
      EXPECT_EQ(read[i], bus_side.bus.read32(k.address + 4 * i)) << std::hex << k.address << " word " << i;
    std::uint32_t values[8];
    for (std::uint32_t i = 0; i < k.words; ++i) {
      values[i] = 0x11223344u * (i + 1);
      bus_side.bus.write32(k.address + 4 * i, values[i]);
    }
    if (std::uint8_t* p = rt::words_out(c, k.address, k.words)) {
      for (std::uint32_t i = 0; i < k.words; ++i) rt::put(p, 4 * i, values[i]);
    } else {
      rt::write_words(c, k.address, values, k.words);
    }
    rt::out(c);
    for (auto field : {&gba::MemMap::ewram, &gba::MemMap::iwram, &gba::MemMap::io, &gba::MemMap::palette,
                       &gba::MemMap::vram, &gba::MemMap::oam, &gba::MemMap::sram})
      EXPECT_TRUE(bus_side.bus.*field == block_side.bus.*field) << std::hex << k.address;
    const std::uint32_t region = k.address >> 24;
    for (std::uint32_t i = 0; (region == 2 || region == 3) && i < k.words; ++i)
      EXPECT_EQ(page_generation(block_side.bus, k.address + 4 * i), block_side.bus.ram_gen.stamp)
          << std::hex << k.address << " word " << i;
  }
}

// Runs one instruction in the interpreter, from EWRAM, with r0 = `address`
// and r1 = 1.
void interpret(gba::Machine& m, std::uint32_t opcode, std::uint32_t address, bool thumb = false) {
  constexpr std::uint32_t kAt = 0x02001000;
  if (thumb)
    m.bus.write16(kAt, static_cast<std::uint16_t>(opcode));
  else
    m.bus.write32(kAt, opcode);
  m.cpu.regs[0] = address;
  m.cpu.regs[1] = 1;
  m.cpu.regs[15] = kAt;
  m.cpu.cpsr = thumb ? m.cpu.cpsr | gba::kThumbBit : m.cpu.cpsr & ~gba::kThumbBit;
  m.step();
}

// Writes through every path the machine has change the page's generation:
// bus writes of each width, the native write slots, the interpreter's own
// stores, DMA and a BIOS copy.
TEST(BlockRuntime, EveryWritePathMovesThePageGeneration) {
  struct Case {
    const char* path;
    void (*write)(gba::Machine&);
  };
  const Case cases[] = {
      {"write8", [](gba::Machine& m) { m.bus.write8(0x03000301, 1); }},
      {"write16", [](gba::Machine& m) { m.bus.write16(0x03000302, 1); }},
      {"write32", [](gba::Machine& m) { m.bus.write32(0x03000304, 1); }},
      {"slot write8", [](gba::Machine& m) { gba::native_write8_callback(&m, 0x03000301, 1); }},
      {"slot write16", [](gba::Machine& m) { gba::native_write16_callback(&m, 0x03000302, 1); }},
      {"slot write32", [](gba::Machine& m) { gba::native_write32_callback(&m, 0x03000304, 1); }},
      {"strb", [](gba::Machine& m) { interpret(m, 0xE5C01000, 0x03000301); }},           // strb r1, [r0]
      {"strh", [](gba::Machine& m) { interpret(m, 0xE1C010B0, 0x03000302); }},           // strh r1, [r0]
      {"str", [](gba::Machine& m) { interpret(m, 0xE5801000, 0x03000304); }},            // str r1, [r0]
      {"swpb", [](gba::Machine& m) { interpret(m, 0xE1402091, 0x03000301); }},           // swpb r2, r1, [r0]
      {"swp", [](gba::Machine& m) { interpret(m, 0xE1002091, 0x03000304); }},            // swp r2, r1, [r0]
      {"stmia", [](gba::Machine& m) { interpret(m, 0xE8800002, 0x03000304); }},          // stmia r0, {r1}
      {"thumb strb", [](gba::Machine& m) { interpret(m, 0x7001, 0x03000301, true); }},   // strb r1, [r0]
      {"dma", [](gba::Machine& m) {
         // DMA3 immediate, 16 words from EWRAM into the page.
         m.bus.write32(0x040000D4, 0x02000000);
         m.bus.write32(0x040000D8, 0x03000300);
         m.bus.write32(0x040000DC, 0x84000010);
       }},
      {"bios copy", [](gba::Machine& m) {
         m.cpu.regs[0] = 0x02000000;
         m.cpu.regs[1] = 0x03000300;
         m.cpu.regs[2] = 0x04000008;  // CpuSet, 8 words
         gba::hle_swi(m.cpu, m.bus, 0x0B);
       }},
  };
  for (const Case& k : cases) {
    gba::Machine m = view_machine();
    const std::uint64_t before = page_generation(m.bus, 0x03000300);
    const std::uint64_t other_page = page_generation(m.bus, 0x03000400);
    k.write(m);
    EXPECT_NE(page_generation(m.bus, 0x03000300), before) << k.path;
    EXPECT_EQ(page_generation(m.bus, 0x03000400), other_page) << k.path;
  }
}

// A generation names one content everywhere: copies write with stamps of
// their own, a hash check renews the stamp, a snapshot read starts afresh.
TEST(BlockRuntime, GenerationsAreNeverReusedForOtherBytes) {
  gba::Machine a = view_machine();
  auto b = a.fork();
  ASSERT_TRUE(b);
  EXPECT_EQ(page_generation(a.bus, 0x03000000), page_generation(b->bus, 0x03000000));
  a.bus.write8(0x03000000, 1);
  b->bus.write8(0x03000000, 2);
  EXPECT_NE(page_generation(a.bus, 0x03000000), page_generation(b->bus, 0x03000000));
  const std::uint64_t seen = page_generation(a.bus, 0x03000000);
  EXPECT_TRUE(a.block_hash_matches(0x03000000, 0, 0xcbf29ce484222325ull));
  a.bus.write8(0x03000000, 3);
  EXPECT_NE(page_generation(a.bus, 0x03000000), seen) << "a write after a check shows a new generation";
  gba::MemMap fresh;
  for (std::uint32_t page = 0; page < gba::RamGenerations::kPages; ++page)
    EXPECT_NE(fresh.ram_gen.page[page], a.bus.ram_gen.page[page]);
}

// A copy of a machine renews the source's stamp too: bytes the source
// writes after the copy never show the generation the copy holds for the
// bytes before.
TEST(BlockRuntime, ACopyRenewsTheSourcesStamp) {
  struct Case {
    const char* copy;
    std::uint64_t (*copy_generation)(const gba::Machine&);  // the copy's generation of the page
  };
  const Case cases[] = {
      {"machine fork", [](const gba::Machine& m) { return page_generation(m.fork().value().bus, 0x03000000); }},
      {"bus fork", [](const gba::Machine& m) { return page_generation(m.bus.fork().value(), 0x03000000); }},
      {"bus assignment", [](const gba::Machine& m) {
         gba::MemMap copy;
         copy = m.bus;
         return page_generation(copy, 0x03000000);
       }},
  };
  for (const Case& k : cases) {
    gba::Machine m = view_machine();
    m.bus.write8(0x03000000, 1);
    const std::uint64_t copied = k.copy_generation(m);
    EXPECT_EQ(page_generation(m.bus, 0x03000000), copied) << k.copy;
    m.bus.write8(0x03000000, 2);
    EXPECT_NE(page_generation(m.bus, 0x03000000), copied) << k.copy;
  }
}

// The clock a block keeps: events run when it reaches the deadline, as the
// bus's add_cycles runs them, and only then is the block told to poll.
TEST(BlockRuntime, ChargedCyclesRunEventsWhereTheBusWould) {
  for (const std::uint32_t step : {1u, 3u, 7u, 300u}) {
    gba::Machine bus_side = view_machine();
    gba::Machine block_side = view_machine();
    rt::Ctx c = rt::enter(&default_callback_table(), &block_side);
    for (int i = 0; i < 4000; ++i) {
      const bool due = bus_side.bus.add_cycles(step);
      rt::charge(c, step);
      ASSERT_EQ(c.poll, due) << step << " at " << i;
      c.poll = false;
      if (due) {
        ASSERT_EQ(bus_side.bus.clock, block_side.bus.clock);
        ASSERT_EQ(bus_side.bus.next_event, block_side.bus.next_event);
        ASSERT_EQ(bus_side.bus.vphase, block_side.bus.vphase);
      }
    }
    rt::out(c);
    EXPECT_EQ(bus_side.bus.clock, block_side.bus.clock);
    EXPECT_EQ(bus_side.bus.audio_buf, block_side.bus.audio_buf);
  }
}

}  // namespace
}  // namespace corvanta::nativegen
