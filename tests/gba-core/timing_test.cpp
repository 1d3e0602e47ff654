// Line and frame timing, interrupt requests from the line events, timers,
// and the IntrWait flag check, driven directly on the bus.
#include <algorithm>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "gba-core/src/mem.h"
#include "src/platform/host_env.h"

namespace {

using gba::MemMap;

constexpr std::uint32_t kIoStart = 0x04000000;

MemMap powered_bus() { return MemMap::create({}); }

// Moves the clock to an absolute value through add_cycles.
void advance_to(MemMap& bus, std::uint64_t clock) {
  ASSERT_GE(clock, bus.clock);
  bus.add_cycles(clock - bus.clock);
}

TEST(LineTiming, FirstEventIsTheHblankOfLineZero) {
  MemMap bus = powered_bus();
  EXPECT_EQ(bus.next_event, 1006u);
  bus.add_cycles(1005);
  EXPECT_EQ(bus.vphase, gba::VideoPhase::Hblank);
  bus.add_cycles(1);
  EXPECT_EQ(bus.vphase, gba::VideoPhase::LineEnd);
  EXPECT_EQ(bus.next_event, gba::kCyclesPerLine);
  bus.add_cycles(gba::kCyclesPerLine - 1006);
  EXPECT_EQ(bus.vline_start, gba::kCyclesPerLine);
  EXPECT_EQ(bus.vphase, gba::VideoPhase::Hblank);
  EXPECT_EQ(bus.next_event, gba::kCyclesPerLine + 1006);
}

TEST(LineTiming, FrameReadyAndFrameCountAtTheStartOfLine160) {
  MemMap bus = powered_bus();
  advance_to(bus, 160 * gba::kCyclesPerLine - 1);
  EXPECT_FALSE(bus.frame_ready);
  EXPECT_EQ(bus.frames, 0u);
  bus.add_cycles(1);
  EXPECT_TRUE(bus.frame_ready);
  EXPECT_EQ(bus.frames, 1u);

  bus.frame_ready = false;
  advance_to(bus, gba::kCyclesPerFrame + 160 * gba::kCyclesPerLine - 1);
  EXPECT_FALSE(bus.frame_ready);
  bus.add_cycles(1);
  EXPECT_TRUE(bus.frame_ready);
  EXPECT_EQ(bus.frames, 2u);
}

TEST(LineTiming, OneLargeStepRunsEveryEventItCrosses) {
  MemMap bus = powered_bus();
  bus.add_cycles(3 * gba::kCyclesPerFrame + 5);
  EXPECT_EQ(bus.frames, 3u);
  EXPECT_EQ(bus.vline_start, 3 * gba::kCyclesPerFrame);
  EXPECT_GT(bus.next_event, bus.clock);
}

struct IrqCase {
  const char* name;
  std::uint16_t dispstat;   // DISPSTAT as written (enables and VCount setting)
  std::uint16_t flag;       // the IF bit expected
  std::uint64_t raised_at;  // clock of the line event that sets it
  bool earlier_lines = false;  // also requested on the lines before
};

class LineIrq : public ::testing::TestWithParam<IrqCase> {};

TEST_P(LineIrq, RequestedExactlyOnItsLineEvent) {
  const IrqCase& c = GetParam();
  MemMap bus = powered_bus();
  bus.write16(kIoStart + 0x004, c.dispstat);
  advance_to(bus, c.raised_at - 1);
  if (!c.earlier_lines) {
    EXPECT_EQ(bus.reg_if & c.flag, 0) << c.name;
  }
  bus.reg_if = 0;
  bus.add_cycles(1);
  EXPECT_EQ(bus.reg_if & c.flag, c.flag) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, LineIrq,
    ::testing::Values(IrqCase{"vblank", 0x0008, 0x0001, 160 * gba::kCyclesPerLine},
                      IrqCase{"hblank line 0", 0x0010, 0x0002, 1006},
                      IrqCase{"hblank inside vblank", 0x0010, 0x0002, 200 * gba::kCyclesPerLine + 1006, true},
                      IrqCase{"vcount 100", 0x6420, 0x0004, 100 * gba::kCyclesPerLine},
                      IrqCase{"vcount 227", 0xE320, 0x0004, 227 * gba::kCyclesPerLine},
                      IrqCase{"vcount 0 at the end of line 227", 0x0020, 0x0004, gba::kCyclesPerFrame}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(LineTiming, InterruptsStayOffWithoutTheirEnables) {
  MemMap bus = powered_bus();
  bus.add_cycles(gba::kCyclesPerFrame);
  EXPECT_EQ(bus.reg_if, 0);
}

TEST(LineTiming, DispstatAndVcountFollowTheClock) {
  struct Case {
    std::uint64_t clock;
    std::uint8_t vcount;
    std::uint8_t status;  // DISPSTAT bits 0-2 with VCount setting 5
  };
  const Case cases[] = {
      {0, 0, 0},
      {1005, 0, 0},
      {1006, 0, 2},
      {5 * gba::kCyclesPerLine, 5, 4},
      {5 * gba::kCyclesPerLine + 1100, 5, 6},
      {160 * gba::kCyclesPerLine, 160, 1},
      {160 * gba::kCyclesPerLine + 1006, 160, 3},
      {226 * gba::kCyclesPerLine + 1231, 226, 3},
      {227 * gba::kCyclesPerLine, 227, 0},  // line 227 is not reported as VBlank
      {gba::kCyclesPerFrame - 1, 227, 2},
      {gba::kCyclesPerFrame, 0, 0},
  };
  MemMap bus = powered_bus();
  bus.write16(kIoStart + 0x004, 0x0538);  // VCount setting 5, all three enables
  for (const Case& c : cases) {
    advance_to(bus, c.clock);
    EXPECT_EQ(bus.read8(kIoStart + 0x006), c.vcount) << c.clock;
    EXPECT_EQ(bus.read8(kIoStart + 0x004), 0x38 | c.status) << c.clock;
  }
}

// ---- Timers ----

void start_timer(MemMap& bus, unsigned t, std::uint16_t reload, std::uint8_t control) {
  bus.write16(kIoStart + 0x100 + 4 * t, reload);
  bus.write8(kIoStart + 0x102 + 4 * t, control);
}

TEST(Timers, PrescalersTickEvery1_64_256_1024Cycles) {
  const unsigned shifts[] = {0, 6, 8, 10};
  for (unsigned p = 0; p < 4; ++p) {
    MemMap bus = powered_bus();
    start_timer(bus, 2, 0x0100, static_cast<std::uint8_t>(0x80 | p));
    const std::uint64_t tick = std::uint64_t{1} << shifts[p];
    bus.add_cycles(tick - 1);
    EXPECT_EQ(bus.read16(kIoStart + 0x108), 0x0100) << "prescaler " << p;
    bus.add_cycles(1);
    EXPECT_EQ(bus.read16(kIoStart + 0x108), 0x0101) << "prescaler " << p;
    bus.add_cycles(20 * tick);
    EXPECT_EQ(bus.read16(kIoStart + 0x108), 0x0115) << "prescaler " << p;
  }
}

TEST(Timers, OverflowRequestsItsInterruptAtTheWrap) {
  MemMap bus = powered_bus();
  bus.add_cycles(10);
  start_timer(bus, 1, 0xFF00, 0xC1);  // 64 cycles per tick, interrupt on
  advance_to(bus, 10 + (0x100u << 6) - 1);
  EXPECT_EQ(bus.reg_if & 0x10, 0);
  bus.add_cycles(1);
  EXPECT_EQ(bus.reg_if & 0x10, 0x10);
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0xFF00);
  // Without the interrupt bit the timer still wraps but requests nothing.
  bus.reg_if = 0;
  bus.write8(kIoStart + 0x106, 0x81);
  bus.add_cycles(0x100u << 6);
  EXPECT_EQ(bus.reg_if, 0);
}

TEST(Timers, ReloadFfffOverflowsEveryCycleAndCascadeCountsEachOverflow) {
  MemMap bus = powered_bus();
  start_timer(bus, 1, 0x0000, 0x84);  // cascade under timer 0
  start_timer(bus, 0, 0xFFFF, 0x80);
  bus.add_cycles(10);
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0xFFFF);
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 10);
}

TEST(Timers, CascadeWrapsToItsReloadWithAnOverflow) {
  MemMap bus = powered_bus();
  start_timer(bus, 1, 0xFFFD, 0xC4);  // cascade, interrupt
  start_timer(bus, 2, 0x0000, 0x84);  // cascade under timer 1
  start_timer(bus, 0, 0xFFFD, 0x80);  // overflows every 3 cycles
  bus.add_cycles(8);                  // two overflows of timer 0
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0xFFFF);
  EXPECT_EQ(bus.reg_if & 0x10, 0);
  bus.add_cycles(1);  // the third wraps timer 1 to its reload
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0xFFFD);
  EXPECT_EQ(bus.reg_if & 0x10, 0x10);
  EXPECT_EQ(bus.read16(kIoStart + 0x108), 1);

  // 1001 overflows of timer 0 in one catch-up (a counter read, no events):
  // timer 1 wraps 333 times and ends 2 past its reload.
  bus.clock += 3 * 1001;
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0xFFFD);
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0xFFFF);
  EXPECT_EQ(bus.read16(kIoStart + 0x108), 1 + 333);
}

TEST(Timers, EnablingAStoppedTimerReloadsButARunningOneKeepsCounting) {
  MemMap bus = powered_bus();
  start_timer(bus, 0, 0x1000, 0x80);
  bus.add_cycles(50);
  bus.write8(kIoStart + 0x102, 0x80);  // enable again while running
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0x1000 + 50);
  bus.write8(kIoStart + 0x102, 0x00);  // disabling keeps the count
  bus.add_cycles(50);
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0x1000 + 50);
  bus.write8(kIoStart + 0x102, 0x80);  // enabling a stopped timer reloads
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0x1000);
  bus.add_cycles(3);
  EXPECT_EQ(bus.read16(kIoStart + 0x100), 0x1003);
}

TEST(Timers, LeavingCascadeCountsFromTheSwitchNotFromTheOldSync) {
  MemMap bus = powered_bus();
  start_timer(bus, 1, 0x0000, 0xC4);  // cascade with timer 0 stopped: never counts
  bus.add_cycles(10 * gba::kCyclesPerFrame);
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0);
  bus.write8(kIoStart + 0x106, 0xC0);  // clock mode, still enabled
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 0);
  bus.add_cycles(7);
  EXPECT_EQ(bus.read16(kIoStart + 0x104), 7);
  EXPECT_EQ(bus.reg_if & 0x10, 0);
  EXPECT_EQ(bus.next_event, std::min(bus.vline_start + 1006, bus.clock + 0x10000 - 7));
}

TEST(Timers, ACascadedTimerIsNotCaughtUpByTheClock) {
  MemMap bus = powered_bus();
  start_timer(bus, 3, 0xFFF0, 0x84);
  bus.add_cycles(100000);
  EXPECT_EQ(bus.read16(kIoStart + 0x10C), 0xFFF0);
  EXPECT_LE(bus.next_event, bus.clock + gba::kCyclesPerLine);
}

// ---- IntrWait flag check ----

constexpr std::uint32_t kBiosIrqFlags = 0x03007FF8;

TEST(IntrWaitCheck, DiscardsOldFlagsThenWaitsUntilAFlagArrives) {
  MemMap bus = powered_bus();
  bus.write16(kBiosIrqFlags, 0x0005);
  EXPECT_FALSE(bus.intr_wait_check(true, 0x0001));
  EXPECT_EQ(bus.read16(kBiosIrqFlags), 0x0004);  // only the mask bit was discarded
  EXPECT_TRUE(bus.intr_wait_armed);
  EXPECT_TRUE(bus.halted);
  EXPECT_TRUE(bus.ime);

  bus.halted = false;
  // The repeated call does not discard again; still nothing to take.
  EXPECT_FALSE(bus.intr_wait_check(true, 0x0001));
  bus.write16(kBiosIrqFlags, 0x0007);
  bus.halted = false;
  EXPECT_TRUE(bus.intr_wait_check(true, 0x0003));
  EXPECT_EQ(bus.read16(kBiosIrqFlags), 0x0004);
  EXPECT_FALSE(bus.intr_wait_armed);
  EXPECT_FALSE(bus.halted);
}

TEST(IntrWaitCheck, WithoutDiscardAnAlreadySetFlagCompletesAtOnce) {
  MemMap bus = powered_bus();
  bus.write16(kBiosIrqFlags, 0x0002);
  EXPECT_TRUE(bus.intr_wait_check(false, 0x0002));
  EXPECT_EQ(bus.read16(kBiosIrqFlags), 0);
  EXPECT_FALSE(bus.intr_wait_armed);
  EXPECT_FALSE(bus.halted);
  EXPECT_FALSE(bus.ime);
}

// Runs as its own CTest entry with RECOMP_TRACE_IOW set (tests/gba-core/tests.cmake).
TEST(IntrWaitTrace, SatisfiedWaitPrintsFrameLineMaskAndFlags) {
  if (!corvanta::platform::env_present("RECOMP_TRACE_IOW")) GTEST_SKIP() << "RECOMP_TRACE_IOW not set";
  MemMap bus = powered_bus();
  bus.add_cycles(gba::kCyclesPerFrame + 3 * gba::kCyclesPerLine + 20);
  bus.write16(kBiosIrqFlags, 0x0009);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(bus.intr_wait_check(false, 0x0001));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "INTRWAIT-OK f=1 line=3 mask=0001 flags=0009\n");
}

}  // namespace
