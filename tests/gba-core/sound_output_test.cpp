// Sound output driven by the time base: sample counts per frame and the
// overlay floats travelling with FIFO bytes through the refill DMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "gba-core/src/mem.h"

namespace gba {
namespace {

// Runs the bus in steps of `step` cycles until frame_ready; clears it.
void run_to_frame(MemMap& m, std::uint64_t step) {
  while (!m.frame_ready) m.add_cycles(step);
  m.frame_ready = false;
}

TEST(SampleOutput, FourFramesGive4389Pairs) {
  MemMap m = MemMap::create({});
  run_to_frame(m, 4);
  m.audio_buf.clear();
  std::size_t values = 0;
  for (int frame = 0; frame < 4; ++frame) {
    run_to_frame(m, 4);
    values += m.audio_buf.size();
    m.audio_buf.clear();
  }
  EXPECT_EQ(values, 2u * 4389);
}

TEST(WaveChannel, BankSwapThroughTheControlRegister) {
  MemMap m = MemMap::create({});
  m.write16(0x04000080, 0x4477);  // wave to both sides, volume 7
  m.write8(0x04000082, 0x02);     // PSG at 100 %
  m.write8(0x04000084, 0x80);
  for (std::uint32_t a = 0x04000090; a < 0x040000A0; a += 4) m.write32(a, 0xFFFFFFFF);  // visible bank
  m.write8(0x04000070, 0x80);
  m.write8(0x04000073, 0x20);  // 100 %
  m.write16(0x04000074, 0x87FF);  // top frequency, restart
  auto left_now = [&m] {
    m.add_cycles(256);
    return m.audio_buf[m.audio_buf.size() - 2];
  };
  EXPECT_EQ(left_now(), -128 * 16);  // the played bank is still all zero nibbles
  m.write8(0x04000070, 0xC0);       // bank bit changes: the banks swap
  EXPECT_EQ(left_now(), 112 * 16);
  EXPECT_EQ(m.read8(0x04000090), 0x00);
  m.write8(0x04000070, 0xC0);  // same bit again: nothing swaps
  EXPECT_EQ(left_now(), 112 * 16);
}

TEST(PcmOverlayFifo, FloatComesOutWhenItsByteIsPlayed) {
  MemMap m = MemMap::create({});
  // IWRAM byte i holds i + 1, so a played sample names its source address.
  for (std::uint32_t i = 0; i < 200; ++i) m.iwram[i] = static_cast<std::uint8_t>(i + 1);
  const std::map<std::uint32_t, float> floats = {{0x03000002, 0.25f}, {0x03000007, -0.75f}, {0x03000021, 1.5f}};
  m.pcm_overlay.emplace();
  for (const auto& [addr, f] : floats) m.pcm_overlay->memory[addr] = f;
  m.tap_channels = true;

  m.write32(0x040000BC, 0x03000000);  // DMA 1 source
  m.write32(0x040000C0, 0x040000A0);  // FIFO A
  m.write16(0x040000C6, 0xB640);      // enabled, sound timing, word, repeat, fixed destination
  m.write16(0x04000082, 0x0304);      // FIFO A at 100 %, both sides, timer 0
  m.write8(0x04000084, 0x80);
  m.write16(0x04000100, 0xFE00);      // timer 0: one pop per 512 cycles
  m.write16(0x04000102, 0x0080);

  auto expected_float = [&](std::int8_t sample) {
    const std::uint32_t addr = 0x03000000 + static_cast<std::uint8_t>(sample) - 1;
    const auto it = floats.find(addr);
    return it == floats.end() ? 0.0f : it->second;
  };
  std::map<std::uint32_t, int> seen;
  while (m.clock < 60 * 512) {
    m.add_cycles(16);
    const std::int8_t sample = m.fifo_sample[0];
    if (sample == 0) continue;
    ASSERT_EQ(m.pcm_overlay->held[0], expected_float(sample)) << "sample " << int{sample} << " clock " << m.clock;
    ++seen[0x03000000 + static_cast<std::uint8_t>(sample) - 1];
  }
  for (const auto& [addr, f] : floats) EXPECT_GT(seen[addr], 0) << std::hex << addr;

  // The overlay tap pairs each pop's float with the FIFO tap's sample.
  const auto& tap = m.pcm_overlay->tap[0];
  ASSERT_EQ(tap.size(), m.fifo_tap[0].size());
  for (std::size_t i = 0; i < tap.size(); ++i) {
    EXPECT_EQ(tap[i].second, 512u);
    if (m.fifo_tap[0][i].first != 0) {
      EXPECT_EQ(tap[i].first, expected_float(m.fifo_tap[0][i].first)) << i;
    }
  }
  EXPECT_EQ(m.pcm_overlay->pending[0].size(), m.fifo[0].size());
}

TEST(PcmOverlayFifo, WriteWithoutSourceQueuesZeroAndFullFifoQueuesNothing) {
  PcmOverlay o;
  o.memory[0x03000000] = 0.5f;
  o.on_fifo_write(1, true);
  o.source = 0x03000000;
  o.on_fifo_write(1, true);
  o.on_fifo_write(1, false);  // dropped byte: the address still moves on
  o.on_fifo_write(1, true);
  EXPECT_EQ(o.source, 0x03000003u);
  EXPECT_EQ(o.pending[1], (corvanta::FrontQueue<float>{0.0f, 0.5f, 0.0f}));
  EXPECT_TRUE(o.pending[0].empty());
}

// One long catch-up gives the same pairs as one per output step: with
// channels falling silent on their own (lengths running out) inside it and
// the silent rest produced at once, and with every channel sounding through
// envelope steps, a frequency sweep, the 64-entry wave bank and 7-bit noise.
TEST(SampleOutput, LongCatchUpEqualsStepwise) {
  struct Write {
    std::uint32_t addr;
    std::uint16_t value;
  };
  struct Case {
    const char* name;
    std::vector<Write> writes;
    bool ends_silent;
  };
  const Case cases[] = {
      {"lengths run out",
       {{0x04000062, 0xF030},   // square 1: length 16 of 64
        {0x04000064, 0xC700},
        {0x04000068, 0xA020},   // square 2: length 32 of 64
        {0x0400006C, 0xC600}},
       true},
      {"every channel",
       {{0x04000060, 0x0023},   // square 1: sweep up, period 2, shift 3
        {0x04000062, 0x3980},   // envelope 3, rising, period 1
        {0x04000064, 0x8400},
        {0x04000068, 0xF240},   // square 2: envelope 15, falling, period 2
        {0x0400006C, 0x87A0},
        {0x04000090, 0x1357}, {0x04000092, 0x9BDF}, {0x04000094, 0xF0E1}, {0x04000096, 0x2D3C},
        {0x04000070, 0x00E0},   // wave: bank 1 plays, 64 entries, on
        {0x04000090, 0x4B5A}, {0x04000092, 0x6978}, {0x04000094, 0x8796}, {0x04000096, 0xA5B4},
        {0x04000072, 0x8000},   // volume 3/4
        {0x04000074, 0x8650},
        {0x04000078, 0xA300},   // noise: envelope 10, falling, period 3
        {0x0400007C, 0x8019}},  // 7-bit, divider 1, shift 1
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemMap stepwise = MemMap::create({});
    stepwise.tap_channels = true;
    stepwise.write8(0x04000084, 0x80);
    stepwise.write16(0x04000080, 0xFF77);
    stepwise.write16(0x04000082, 0x0B0E);
    for (const Write& w : c.writes) stepwise.write16(w.addr, w.value);
    MemMap at_once = stepwise;
    const std::uint64_t end = 12 * kCyclesPerFrame + 77;
    while (stepwise.clock < end) {
      stepwise.clock = std::min(end, stepwise.clock + kCyclesPerSample);
      stepwise.audio_catch_up(stepwise.clock);
    }
    at_once.clock = end;
    at_once.audio_catch_up(end);
    EXPECT_EQ(at_once.apu.silent(), c.ends_silent);
    EXPECT_EQ(at_once.audio_buf, stepwise.audio_buf);
    EXPECT_EQ(at_once.psg_tap, stepwise.psg_tap);
    EXPECT_EQ(at_once.audio_cursor, stepwise.audio_cursor);
    EXPECT_EQ(at_once.apu, stepwise.apu);
    EXPECT_NE(std::count(at_once.psg_tap.begin(), at_once.psg_tap.end(), 0), at_once.psg_tap.size());
  }
}

}  // namespace
}  // namespace gba
