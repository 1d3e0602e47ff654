// Sound output driven by the time base: sample counts per frame and the
// overlay floats travelling with FIFO bytes through the refill DMA.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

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
  EXPECT_EQ(o.pending[1], (std::deque<float>{0.0f, 0.5f, 0.0f}));
  EXPECT_TRUE(o.pending[0].empty());
}

// One long catch-up gives the same pairs as one per output step, also when
// every channel falls silent on its own (lengths running out) inside it and
// the silent rest is produced at once.
TEST(SampleOutput, LongCatchUpEqualsStepwise) {
  MemMap stepwise = MemMap::create({});
  stepwise.tap_channels = true;
  stepwise.write8(0x04000084, 0x80);
  stepwise.write16(0x04000080, 0xFF77);
  stepwise.write16(0x04000082, 0x0B0E);
  stepwise.write16(0x04000062, 0xF030);  // square 1: length 16 of 64
  stepwise.write16(0x04000064, 0xC700);
  stepwise.write16(0x04000068, 0xA020);  // square 2: length 32 of 64
  stepwise.write16(0x0400006C, 0xC600);
  MemMap at_once = stepwise;
  const std::uint64_t end = 12 * kCyclesPerFrame + 77;
  while (stepwise.clock < end) {
    stepwise.clock = std::min(end, stepwise.clock + kCyclesPerSample);
    stepwise.audio_catch_up(stepwise.clock);
  }
  at_once.clock = end;
  at_once.audio_catch_up(end);
  EXPECT_TRUE(at_once.apu.silent());
  EXPECT_EQ(at_once.audio_buf, stepwise.audio_buf);
  EXPECT_EQ(at_once.psg_tap, stepwise.psg_tap);
  EXPECT_EQ(at_once.audio_cursor, stepwise.audio_cursor);
  EXPECT_EQ(at_once.apu, stepwise.apu);
  EXPECT_NE(std::count(at_once.psg_tap.begin(), at_once.psg_tap.end(), 0), at_once.psg_tap.size());
}

}  // namespace
}  // namespace gba
