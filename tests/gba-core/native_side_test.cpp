// Machine side of the native callbacks: bus and clock entries compared with
// the interpreted instructions, the block-hash guard's two paths, and the
// failure guard that keeps exceptions out of native code.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "gba-core/src/native_side.h"
#include "src/common/hash.h"

namespace {

using gba::Machine;

// Checks the functions that native code calls back into by giving them the address of a local
// machine and comparing the outcome with a slower path. For stores that path is the interpreter,
// run on a twin of the same machine; for block hashes it is a hash built from single bus reads.
// Clock tests charge cycles and then look at what the timers and the picture timing did. Each test
// builds its own machines, so nothing carries over. The address below is where the store test
// places its one instruction.
constexpr std::uint32_t kCodeAt = 0x03000000;

// The bus state a store can change, besides the clock.
void expect_same_devices(const Machine& a, const Machine& b, const char* what) {
  // Non-fatal checks let one store report each field that differs. The internal work RAM is not
  // compared.
  EXPECT_EQ(a.bus.io, b.bus.io) << what;
  EXPECT_EQ(a.bus.ewram, b.bus.ewram) << what;
  EXPECT_EQ(a.bus.reg_if, b.bus.reg_if) << what;
  EXPECT_EQ(a.bus.reg_ie, b.bus.reg_ie) << what;
  EXPECT_EQ(a.bus.ime, b.bus.ime) << what;
  EXPECT_EQ(a.bus.halted, b.bus.halted) << what;
  EXPECT_EQ(a.bus.aff_dirty, b.bus.aff_dirty) << what;
  EXPECT_EQ(a.bus.timers, b.bus.timers) << what;
  EXPECT_EQ(a.bus.dma, b.bus.dma) << what;
  EXPECT_EQ(a.bus.fifo, b.bus.fifo) << what;
  EXPECT_EQ(a.bus.fifo_pushes, b.bus.fifo_pushes) << what;
  // The clocks agree only after the native side has been charged for the whole instruction, so the
  // caller has to do that first.
  EXPECT_EQ(a.bus.clock, b.bus.clock) << what;
  EXPECT_EQ(a.bus.next_event, b.bus.next_event) << what;
}

TEST(NativeCallbacks, AStoreThroughTheCallbackEqualsTheInterpretedStore) {
  // The width chooses the callback and the opcode is what the interpreter runs, so both must
  // describe the same size of store.
  struct Case {
    const char* what;
    std::uint32_t addr;
    std::uint32_t value;
    unsigned width;  // 8, 16 or 32
    std::uint32_t opcode;  // ARM store of r1 to [r0]
  };
  const Case cases[] = {
      {"display control halfword", 0x04000000, 0x1F40, 16, 0xE1C010B0},
      {"affine reference halfword", 0x04000028, 0x1234, 16, 0xE1C010B0},
      {"interrupt acknowledge halfword", 0x04000202, 0x0004, 16, 0xE1C010B0},
      {"immediate DMA start word", 0x040000DC, 0x80000004, 32, 0xE5801000},
      {"timer start byte", 0x04000102, 0x80, 8, 0xE5C01000},
      {"sound FIFO word", 0x040000A0, 0x11223344, 32, 0xE5801000},
      {"halt byte", 0x04000301, 0x00, 8, 0xE5C01000},
      {"work RAM halfword", 0x02000010, 0xBEEF, 16, 0xE1C010B0},
  };
  for (const Case& c : cases) {
    Machine interpreted = Machine::create({});
    // Pending interrupt flags give the acknowledge row something to clear: writing 4 removes bit 2
    // and turns 0x00FF into 0x00FB.
    interpreted.bus.reg_if = 0x00FF;
    interpreted.bus.write32(0x040000D4, 0x02000000);  // DMA 3 source
    interpreted.bus.write32(0x040000D8, 0x02000100);  // DMA 3 destination
    // The twin is copied after the shared setup, so both machines start with equal flags, DMA
    // addresses and clock.
    Machine native = interpreted;
    interpreted.bus.write32(kCodeAt, c.opcode);
    native.bus.write32(kCodeAt, c.opcode);
    interpreted.cpu.regs[0] = c.addr;
    interpreted.cpu.regs[1] = c.value;
    interpreted.cpu.regs[15] = kCodeAt;
    const std::uint64_t start = interpreted.bus.clock;
    interpreted.interpret_one();
    const auto cost = static_cast<std::uint32_t>(interpreted.bus.clock - start);

    // The native block stores and then charges the same cycles; a DMA started
    // by the store charges its own.
    switch (c.width) {
      case 8: gba::native_write8_callback(&native, c.addr, c.value); break;
      case 16: gba::native_write16_callback(&native, c.addr, c.value); break;
      default: gba::native_write32_callback(&native, c.addr, c.value); break;
    }
    // Whatever the store itself added to the clock is taken off the charge below, or a DMA's
    // cycles would count twice. The unsigned subtraction relies on the interpreted cost being at
    // least as large.
    const std::uint64_t dma_cost = native.bus.clock - start;
    gba::native_add_cycles_callback(&native, cost - static_cast<std::uint32_t>(dma_cost));
    expect_same_devices(interpreted, native, c.what);
  }
}

TEST(NativeCallbacks, ReadsReturnTheBusValueZeroExtended) {
  Machine m = Machine::create({});
  // Each byte has its top bit set, so a sign-extended read would show ones above the value. Memory
  // is little-endian: offset 3 holds 0xF1 and the first halfword is 0xF3F4.
  m.bus.write32(0x02000000, 0xF1F2F3F4);
  EXPECT_EQ(gba::native_read8_callback(&m, 0x02000003), 0xF1u);
  EXPECT_EQ(gba::native_read16_callback(&m, 0x02000000), 0xF3F4u);
  EXPECT_EQ(gba::native_read32_callback(&m, 0x02000000), 0xF1F2F3F4u);
  // A timer counter read catches the timer up to the clock first.
  m.bus.write16(0x04000100, 0);
  // The control byte starts the timer without a prescaler, so 300 cycles are 300 counts from the
  // reload value of 0.
  m.bus.write8(0x04000102, 0x80);
  gba::native_add_cycles_callback(&m, 300);
  EXPECT_EQ(gba::native_read16_callback(&m, 0x04000100), 300u);
}

TEST(NativeCallbacks, AddCyclesRunsEveryEventItCrosses) {
  Machine m = Machine::create({});
  m.bus.write16(0x04000004, 0x0008);  // VBlank interrupt enable
  // 160 lines of 1232 cycles end exactly where the vertical blank begins, so one call has to run
  // the events of all the visible lines and this one too.
  gba::native_add_cycles_callback(&m, 160 * 1232);
  EXPECT_TRUE(m.bus.frame_ready);
  EXPECT_EQ(m.bus.frames, 1u);
  EXPECT_EQ(m.bus.reg_if & 1, 1);
  // An event left at or before the clock would be one that was skipped.
  EXPECT_GT(m.bus.next_event, m.bus.clock);
}

// ---- Block-hash guard ----

std::uint64_t hash_by_reads(Machine& m, std::uint32_t addr, std::uint32_t len) {
  std::uint64_t h = corvanta::kFnvOffsetBasis;
  // Reading through the bus leaves mirrors and region ends to the bus, which makes this the
  // reference for the direct path.
  for (std::uint32_t i = 0; i < len; ++i) h = corvanta::fnv1a_update_byte(h, m.bus.read8(addr + i));
  return h;
}

TEST(BlockHash, DirectAndByteReadPathsAgree) {
  Machine m = Machine::create(std::vector<std::uint8_t>(0x200, 0x5A));
  // Both multipliers are odd, so 256 neighbouring bytes all differ and a hash taken at a slightly
  // wrong offset will not match.
  for (std::uint32_t i = 0; i < 0x8000; ++i) m.bus.iwram[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::uint32_t i = 0; i < 0x40000; ++i) m.bus.ewram[i] = static_cast<std::uint8_t>(i * 13 + 1);
  struct Case {
    std::uint32_t addr, len;
    gba::BlockHashSource source;
  };
  // A range is hashed directly only if it lies inside one copy of a RAM. 0x0203FFF0 plus 0x20
  // passes the end of the 0x40000 bytes and goes through the bus, while 0x02840100 is offset 0x100
  // in a mirror and stays direct.
  const Case cases[] = {
      {0x03007FF8, 8, gba::BlockHashSource::Iwram},
      {0x03007FF8, 16, gba::BlockHashSource::Bus},  // crosses the end: wraps to 0x03000000
      {0x03FF7FF8, 8, gba::BlockHashSource::Iwram},  // a mirror of the same bytes
      {0x03000000, 0x8000, gba::BlockHashSource::Iwram},
      {0x02000100, 64, gba::BlockHashSource::Ewram},
      {0x0203FFF0, 0x20, gba::BlockHashSource::Bus},
      {0x02840100, 64, gba::BlockHashSource::Ewram},
      {0x08000000, 0x100, gba::BlockHashSource::Bus},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gba::block_hash_source(c.addr, c.len), c.source) << std::hex << c.addr;
    const std::uint64_t expected = hash_by_reads(m, c.addr, c.len);
    EXPECT_TRUE(m.block_hash_matches(c.addr, c.len, expected)) << std::hex << c.addr;
    // A hash that differs in one bit must fail, so the match above cannot come from a guard that
    // accepts everything.
    EXPECT_FALSE(m.block_hash_matches(c.addr, c.len, expected ^ 1)) << std::hex << c.addr;
    EXPECT_TRUE(gba::native_block_hash_callback(&m, c.addr, c.len, expected)) << std::hex << c.addr;
  }
  // The mirror hashes the same bytes as the base address.
  EXPECT_EQ(hash_by_reads(m, 0x03FF7FF8, 8), hash_by_reads(m, 0x03007FF8, 8));
}

TEST(BlockHash, ZeroLengthComparesTheOffsetBasis) {
  Machine m = Machine::create({});
  for (std::uint32_t addr : {0x02000000u, 0x03007FFFu, 0x08000000u, 0xFFFFFFFFu}) {
    // The basis is written out as a number, which also pins its value. No byte is hashed, so the
    // address does not matter.
    EXPECT_TRUE(m.block_hash_matches(addr, 0, 0xcbf29ce484222325ull)) << std::hex << addr;
    EXPECT_FALSE(m.block_hash_matches(addr, 0, 0)) << std::hex << addr;
  }
}

TEST(BlockHash, AHugeLengthNeverWrapsIntoTheDirectPath) {
  // In 32 bits 0x02000001 + 0xFFFFFFFF wraps to 0x02000000, an end that seems to lie inside the
  // region. The length has to be checked without that wrap.
  EXPECT_EQ(gba::block_hash_source(0x02000001, 0xFFFFFFFF), gba::BlockHashSource::Bus);
  EXPECT_EQ(gba::block_hash_source(0x03000001, 0xFFFFFFFF), gba::BlockHashSource::Bus);
  EXPECT_EQ(gba::block_hash_source(0x02000000, 0x40000), gba::BlockHashSource::Ewram);
  // The full 0x40000 bytes fit from the start of the region, but one byte further on the last one
  // falls outside.
  EXPECT_EQ(gba::block_hash_source(0x02000001, 0x40000), gba::BlockHashSource::Bus);
}

// ---- Failure guard ----

TEST(NativeGuardDeathTest, AFailureEndsTheProcessWithItsMessage) {
  // The check runs the guard in a child process and looks for the message on its standard error.
  // The lambda names its return type because a body that just throws would yield void.
  EXPECT_EXIT(gba::native_guard([]() -> int { throw std::runtime_error("bus state corrupted"); }),
              ::testing::ExitedWithCode(1), "bus state corrupted");
}

TEST(NativeGuard, PassesResultsThrough) {
  EXPECT_EQ(gba::native_guard([] { return 42; }), 42);
}

}  // namespace
