// DMA channels (immediate, VBlank, HBlank, sound refill) and the Direct Sound
// FIFOs, driven directly through register writes on the bus.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "gba-core/src/mem.h"
#include "src/platform/host_env.h"

namespace {

using gba::MemMap;

constexpr std::uint32_t kIoBase = 0x04000000;
constexpr std::uint32_t kEwramBase = 0x02000000;

MemMap fresh_bus() { return MemMap::create({}); }

// Programs channel c and writes its control register (low byte first).
void start_dma(MemMap& bus, unsigned c, std::uint32_t src, std::uint32_t dst, std::uint16_t count,
               std::uint16_t control) {
  const std::uint32_t base = kIoBase + 0xB0 + 12 * c;
  bus.write32(base, src);
  bus.write32(base + 4, dst);
  bus.write16(base + 8, count);
  bus.write16(base + 10, control);
}

void fill_halfwords(MemMap& bus, std::uint32_t addr, unsigned n, std::uint16_t first) {
  for (unsigned i = 0; i < n; ++i) bus.write16(addr + 2 * i, static_cast<std::uint16_t>(first + i));
}

TEST(Dma, ImmediateHalfwordCopyEndsDisabledAndChargesItsCycles) {
  MemMap bus = fresh_bus();
  fill_halfwords(bus, kEwramBase, 4, 0x1111);
  start_dma(bus, 3, kEwramBase, kEwramBase + 0x100, 4, 0xC000);  // enable, interrupt
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(bus.read16(kEwramBase + 0x100 + 2 * i), 0x1111 + i);
  EXPECT_EQ(bus.read16(kEwramBase + 0x108), 0);
  EXPECT_EQ(bus.clock, 2 * 4 + 4u);
  EXPECT_EQ(bus.dma[3].control & 0x8000, 0);
  EXPECT_EQ(bus.io[0xBB + 12 * 3], 0x40);  // stored control high byte written back
  EXPECT_EQ(bus.read16(kIoBase + 0xDE), 0x4000);
  EXPECT_EQ(bus.reg_if, 1u << 11);
  EXPECT_EQ(bus.dma[3].cur_src, kEwramBase + 8);
  EXPECT_EQ(bus.dma[3].cur_dst, kEwramBase + 0x108);
}

TEST(Dma, SixteenWordsCost36CyclesAndKeepTimersInStep) {
  MemMap bus = fresh_bus();
  bus.write16(kIoBase + 0x100, 0);
  bus.write8(kIoBase + 0x102, 0x80);  // timer 0 counts every cycle
  start_dma(bus, 0, kEwramBase, kEwramBase + 0x400, 16, 0x8400);
  EXPECT_EQ(bus.clock, 36u);
  EXPECT_EQ(bus.io[0xBB], 0x04);
  EXPECT_EQ(bus.read16(kIoBase + 0x100), 36);
}

struct CountCase {
  unsigned channel;
  std::uint32_t units;
};

TEST(Dma, CountZeroMeansTheFullCountOfTheChannel) {
  for (CountCase c : {CountCase{0, 0x4000}, CountCase{3, 0x10000}}) {
    MemMap bus = fresh_bus();
    start_dma(bus, c.channel, kEwramBase, kEwramBase + 0x20000, 0, 0x8000);
    EXPECT_EQ(bus.dma[c.channel].cur_src, kEwramBase + 2 * c.units) << c.channel;
    EXPECT_EQ(bus.clock, 2 * std::uint64_t{c.units} + 4) << c.channel;
  }
}

TEST(Dma, AddressControlsStepUpDownOrStay) {
  struct Case {
    const char* name;
    std::uint16_t control;  // bits 5-6 destination, 7-8 source
    std::uint32_t src_end, dst_end;
    std::uint16_t first_at_dst;  // halfword found at the destination start
  };
  const std::uint32_t s = kEwramBase + 0x100, d = kEwramBase + 0x200;
  const Case cases[] = {
      {"both up", 0x8000, s + 8, d + 8, 0xA000},
      {"source down", 0x8080, s - 8, d + 8, 0xA000},
      {"source fixed", 0x8100, s, d + 8, 0xA000},
      {"source control 3 fixed", 0x8180, s, d + 8, 0xA000},
      {"destination down", 0x8020, s + 8, d - 8, 0xA000},
      {"destination fixed", 0x8040, s + 8, d, 0xA003},
      {"destination reload without repeat", 0x8060, s + 8, d + 8, 0xA000},
  };
  for (const Case& c : cases) {
    MemMap bus = fresh_bus();
    fill_halfwords(bus, s - 8, 12, 0xA000 - 4);
    start_dma(bus, 1, s, d, 4, c.control);
    EXPECT_EQ(bus.dma[1].cur_src, c.src_end) << c.name;
    EXPECT_EQ(bus.dma[1].cur_dst, c.dst_end) << c.name;
    EXPECT_EQ(bus.read16(d), c.first_at_dst) << c.name;
  }
}

TEST(Dma, UnalignedAddressesAreAlignedToTheUnit) {
  MemMap bus = fresh_bus();
  bus.write32(kEwramBase, 0x11223344);
  start_dma(bus, 3, kEwramBase + 3, kEwramBase + 0x103, 1, 0x8400);
  EXPECT_EQ(bus.read32(kEwramBase + 0x100), 0x11223344u);
}

TEST(Dma, VblankRepeatRunsOncePerFrameAtLine160) {
  MemMap bus = fresh_bus();
  bus.write16(kEwramBase, 0x7777);
  // Source fixed, destination stepping up, repeat, VBlank timing.
  start_dma(bus, 2, kEwramBase, kEwramBase + 0x1000, 1, 0x9300);
  EXPECT_EQ(bus.read16(kEwramBase + 0x1000), 0);
  bus.add_cycles(160 * gba::kCyclesPerLine);
  EXPECT_EQ(bus.read16(kEwramBase + 0x1000), 0x7777);
  EXPECT_EQ(bus.read16(kEwramBase + 0x1002), 0);
  bus.add_cycles(gba::kCyclesPerFrame);
  EXPECT_EQ(bus.read16(kEwramBase + 0x1002), 0x7777);
  EXPECT_EQ(bus.read16(kEwramBase + 0x1004), 0);
  EXPECT_NE(bus.dma[2].control & 0x8000, 0);
}

TEST(Dma, HblankRunsOnVisibleLinesOnlyAndReloadsItsDestination) {
  MemMap bus = fresh_bus();
  bus.write16(kEwramBase, 0x0001);
  // Source fixed, destination reload, repeat, HBlank timing.
  start_dma(bus, 0, kEwramBase, kEwramBase + 0x2000, 1, 0xA360);
  bus.add_cycles(gba::kCyclesPerFrame);
  // The destination went back to its start every time: one halfword written.
  EXPECT_EQ(bus.read16(kEwramBase + 0x2000), 0x0001);
  EXPECT_EQ(bus.read16(kEwramBase + 0x2002), 0);
  EXPECT_EQ(bus.dma[0].cur_dst, kEwramBase + 0x2000);
  // 160 transfers of 2 x 1 + 4 cycles each were charged on top of the frame.
  EXPECT_EQ(bus.clock, gba::kCyclesPerFrame + 160 * 6);
}

TEST(Dma, HblankWithoutRepeatRunsOnceAndStops) {
  MemMap bus = fresh_bus();
  start_dma(bus, 1, kEwramBase, kEwramBase + 0x10, 2, 0xA000);
  bus.add_cycles(1006);
  EXPECT_EQ(bus.dma[1].control & 0x8000, 0);
  EXPECT_EQ(bus.io[0xBB + 12], 0x20);
  EXPECT_EQ(bus.clock, 1006u + 8);
}

TEST(Dma, SpecialTimingNeverStartsChannelsZeroAndThree) {
  MemMap bus = fresh_bus();
  bus.write16(kEwramBase, 0x5555);
  start_dma(bus, 0, kEwramBase, kEwramBase + 0x10, 1, 0xB000);
  start_dma(bus, 3, kEwramBase, kEwramBase + 0x20, 1, 0xB000);
  bus.add_cycles(gba::kCyclesPerFrame);
  EXPECT_EQ(bus.read16(kEwramBase + 0x10), 0);
  EXPECT_EQ(bus.read16(kEwramBase + 0x20), 0);
  EXPECT_EQ(bus.clock, gba::kCyclesPerFrame);
}

TEST(Dma, AWriteWhileEnabledChangesOnlyTheControl) {
  MemMap bus = fresh_bus();
  start_dma(bus, 1, kEwramBase, kEwramBase + 0x100, 1, 0x9200);  // VBlank, repeat
  bus.write32(kIoBase + 0xBC, kEwramBase + 0x10);  // source register changes
  bus.write32(kIoBase + 0xC0, kEwramBase + 0x300);
  bus.write16(kIoBase + 0xC6, 0x9240);  // enabled again, destination fixed
  EXPECT_EQ(bus.dma[1].cur_src, kEwramBase);
  EXPECT_EQ(bus.dma[1].cur_dst, kEwramBase + 0x100);
  EXPECT_EQ(bus.dma[1].control, 0x9240);
}

// ---- Sound FIFOs and their refill DMA ----

constexpr std::uint32_t kFifoA = kIoBase + 0xA0;

// FIFO A on timer 0, FIFO B on the stopped timer 1; timer 0 wraps every 16 cycles.
void sound_setup(MemMap& bus) {
  bus.write16(kIoBase + 0x082, 0x4000);
  bus.write16(kIoBase + 0x100, 0xFFF0);
  bus.write8(kIoBase + 0x102, 0x80);
}

TEST(Fifo, APopAtSixteenBytesRefillsFourWordsFromTheSoundDma) {
  MemMap bus = fresh_bus();
  for (unsigned i = 0; i < 16; ++i) bus.write32(kEwramBase + 4 * i, 0x04030201u + 0x04040404u * i);
  for (unsigned i = 0; i < 17; ++i) bus.write8(kFifoA, static_cast<std::uint8_t>(0x80 + i));
  ASSERT_EQ(bus.fifo[0].size(), 17u);
  start_dma(bus, 1, kEwramBase, kFifoA, 4, 0xB640);  // sound, repeat, words, destination fixed
  EXPECT_EQ(bus.dma[1].cur_dst, kFifoA);
  sound_setup(bus);
  const std::uint64_t before = bus.clock;
  bus.add_cycles(16);
  EXPECT_EQ(bus.fifo_sample[0], static_cast<std::int8_t>(0x80));
  EXPECT_EQ(bus.fifo[0].size(), 32u);
  EXPECT_EQ(bus.fifo[0].back(), 16);
  EXPECT_EQ(bus.fifo_refills[0], 1u);
  EXPECT_EQ(bus.dma[1].cur_src, kEwramBase + 16);
  EXPECT_EQ(bus.clock, before + 16 + 12);
  EXPECT_NE(bus.dma[1].control & 0x8000, 0);

  // The guest writes a fifth word into the full FIFO: dropped, still counted.
  const std::uint64_t pushes = bus.fifo_pushes[0];
  bus.write32(kFifoA, 0xDEADBEEF);
  EXPECT_EQ(bus.fifo[0].size(), 32u);
  EXPECT_EQ(bus.fifo_pushes[0], pushes + 4);
}

TEST(Fifo, NoRefillAboveSixteenBytesOrWithoutAMatchingChannel) {
  MemMap bus = fresh_bus();
  for (unsigned i = 0; i < 18; ++i) bus.write8(kFifoA, 1);
  start_dma(bus, 2, kEwramBase, kFifoA + 4, 4, 0xB640);  // aimed at FIFO B
  sound_setup(bus);
  bus.add_cycles(16);
  EXPECT_EQ(bus.fifo[0].size(), 17u);
  bus.add_cycles(16);
  EXPECT_EQ(bus.fifo[0].size(), 16u);
  EXPECT_EQ(bus.fifo_refills[0], 0u);
  EXPECT_EQ(bus.fifo_refills[1], 0u);
}

TEST(Fifo, UnderrunKeepsTheLastSampleAndCounts) {
  MemMap bus = fresh_bus();
  bus.write8(kFifoA, 0x42);
  sound_setup(bus);
  bus.add_cycles(3 * 16);
  EXPECT_EQ(bus.fifo_sample[0], 0x42);
  EXPECT_EQ(bus.fifo_underruns[0], 2u);
  EXPECT_EQ(bus.fifo_underruns[1], 0u);
}

TEST(Fifo, FifoBFollowsTheTimerItSelects) {
  MemMap bus = fresh_bus();
  bus.write8(kIoBase + 0xA4, 0x21);
  bus.write16(kIoBase + 0x082, 0x4000);  // FIFO B on timer 1
  bus.write16(kIoBase + 0x100, 0xFFF0);
  bus.write8(kIoBase + 0x102, 0x80);  // timer 0 runs: B does not move
  bus.add_cycles(32);
  EXPECT_EQ(bus.fifo[1].size(), 1u);
  bus.write16(kIoBase + 0x104, 0xFFF0);
  bus.write8(kIoBase + 0x106, 0x80);
  bus.add_cycles(16);
  EXPECT_EQ(bus.fifo_sample[1], 0x21);
  EXPECT_TRUE(bus.fifo[1].empty());
}

TEST(Fifo, TapsRecordEachPopWithTheTimerPeriod) {
  MemMap bus = fresh_bus();
  bus.tap_channels = true;
  bus.write8(kFifoA, 0x05);
  sound_setup(bus);
  bus.write8(kIoBase + 0x102, 0x81);  // running: prescaler change keeps the count
  bus.add_cycles(16 * 64 * 2);
  ASSERT_EQ(bus.fifo_tap[0].size(), 2u);
  EXPECT_EQ(bus.fifo_tap[0][0], (std::pair<std::int8_t, std::uint32_t>{5, 16 * 64}));
  EXPECT_EQ(bus.fifo_tap[0][1], (std::pair<std::int8_t, std::uint32_t>{5, 16 * 64}));
}

TEST(Fifo, OverlayFloatsTravelWithTheirBytes) {
  MemMap bus = fresh_bus();
  bus.pcm_overlay.emplace();
  bus.tap_channels = true;
  for (unsigned i = 0; i < 16; ++i) bus.pcm_overlay->memory[kEwramBase + i] = 0.5f + static_cast<float>(i);
  for (unsigned i = 0; i < 17; ++i) bus.write8(kFifoA, 0);
  ASSERT_EQ(bus.pcm_overlay->pending[0].size(), 17u);
  start_dma(bus, 1, kEwramBase, kFifoA, 4, 0xB640);
  sound_setup(bus);
  bus.add_cycles(16);  // the refill queues the sixteen floats behind the bytes
  ASSERT_EQ(bus.pcm_overlay->pending[0].size(), 32u);
  EXPECT_FALSE(bus.pcm_overlay->source.has_value());
  bus.add_cycles(16 * 20);
  // One overlay tap entry per pop: seventeen plain bytes, then the refilled
  // bytes with the floats stored at their source addresses.
  const auto& tap = bus.pcm_overlay->tap[0];
  ASSERT_GE(tap.size(), 20u);
  EXPECT_EQ(tap[16], (std::pair<float, std::uint32_t>{0.0f, 16}));
  EXPECT_EQ(tap[17], (std::pair<float, std::uint32_t>{0.5f, 16}));
  EXPECT_EQ(tap[19], (std::pair<float, std::uint32_t>{2.5f, 16}));
  EXPECT_EQ(bus.fifo_tap[0].size(), tap.size());
}

// Checks the exact trace lines; runs as its own CTest entry with
// RECOMP_TRACE_SDMA set (tests/gba-core/tests.cmake).
TEST(SdmaTrace, UnderrunAndRefillLines) {
  if (!corvanta::platform::env_present("RECOMP_TRACE_SDMA")) GTEST_SKIP() << "RECOMP_TRACE_SDMA not set";
  MemMap bus = fresh_bus();
  sound_setup(bus);
  testing::internal::CaptureStderr();
  bus.add_cycles(16);  // underrun #1
  for (unsigned i = 0; i < 17; ++i) bus.write8(kFifoA, 0);
  start_dma(bus, 1, kEwramBase + 0x40, kFifoA, 4, 0xB640);
  bus.add_cycles(16);  // refill #1
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "underrun#1 clock=16 dma1: en=false timing=0 repeat=false dst=00000000 src=00000000 cnt_h=0000\n"
            "sdma f0 ch1 refill#1 src=02000040 clock=32\n");
}

}  // namespace
