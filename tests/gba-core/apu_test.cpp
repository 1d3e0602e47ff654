/*
 * Checks the sound unit from single channels up to the stereo output buffer. Square::step advances
 * a channel by cycles and frame-sequencer ticks and returns its average level. Apu::mix combines
 * the channels with routing and volume, and MemMap::audio_catch_up adds the two FIFO samples,
 * clamps the sum and appends one pair per 256 cycles. Register writes go through write_register,
 * which also looks at other registers in the I/O array, so bytes it depends on must be stored
 * there first. Many tests set channel fields directly to start from an exact state.
 */
#include "gba-core/src/apu.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gba-core/src/mem.h"

namespace gba {
namespace {

// SOUNDCNT_L / SOUNDCNT_H / SOUNDCNT_X offsets.
constexpr std::uint32_t kCntL = 0x80;
constexpr std::uint32_t kCntH = 0x82;
constexpr std::uint32_t kCntX = 0x84;

std::vector<std::uint8_t> blank_io() { return std::vector<std::uint8_t>(kIoSize, 0); }

// A square that is on with full volume and no length, envelope or sweep.
Square loud_square(std::uint64_t duty, std::uint32_t freq) {
  Square s;
  s.on = true;
  s.duty = duty;
  s.freq = freq;
  s.env.volume = 15;
  return s;
}

TEST(SquareDuty, PatternsStepEvery16CyclesAtTopFrequency) {
  const struct {
    std::uint64_t duty;
    std::string pattern;
  } cases[] = {
      {0, "-------+"},
      {1, "+------+"},
      {2, "+----+++"},
      {3, "-++++++-"},
  };
  for (const auto& c : cases) {
    Square s = loud_square(c.duty, 2047);
    std::string seen;
    // At frequency 2047 a duty step lasts (2048 - 2047) * 16 = 16 cycles, so each call covers
    // exactly one step, and eight calls bring phase and acc back to 0.
    for (int i = 0; i < 8; ++i) {
      const std::int32_t level = s.step(16, 0);
      ASSERT_TRUE(level == 120 || level == -120) << level;
      seen += level > 0 ? '+' : '-';
    }
    EXPECT_EQ(seen, c.pattern) << "duty " << c.duty;
    EXPECT_EQ(s.phase, 0u);
    EXPECT_EQ(s.acc, 0u);
  }
}

TEST(SquareDuty, LevelIsCycleWeightedAverageTruncatedTowardZero) {
  // Duty 0 at the top frequency: over 256 cycles 14 low and 2 high steps of 16.
  Square s = loud_square(0, 2047);
  EXPECT_EQ(s.step(256, 0), (2 * 8 - 14 * 8) * 15 * 16 / 256);
  // Half a low step and half a high step: the sum is 0.
  Square t = loud_square(0, 2047);
  t.phase = 6;
  t.acc = 8;
  EXPECT_EQ(t.step(16, 0), 0);
  EXPECT_EQ(t.phase, 7u);
  // A stored position far past the step length moves on by whole steps first.
  Square u = loud_square(0, 2047);
  // 115 stored cycles are seven whole steps and 3 cycles: the channel moves to phase 7, the high
  // one, and the 13 cycles played finish it, which wraps the phase to 0.
  u.acc = 16 * 7 + 3;
  EXPECT_EQ(u.step(13, 0), 120);
  EXPECT_EQ(u.phase, 0u);
  EXPECT_EQ(u.acc, 0u);
}

// One tick counts the sweep timer twice. Going up from 0x100 with shift 1 gives 0x180 and then
// 0x240. From 0x400 the second step would reach 0x900, past 2047, so the frequency ends at 2047
// and the channel goes off. With period 3 the two counts only bring the timer to 2, so nothing
// steps.
TEST(SquareSweep, StepsFrequencyPerHalfTick) {
  const struct {
    const char* name;
    bool decrease;
    std::uint8_t shift, period;
    std::uint32_t timer, freq, ticks;
    std::uint32_t want_freq, want_timer;
    bool want_on;
  } cases[] = {
      {"two steps up", false, 1, 1, 0, 0x100, 1, 0x240, 0, true},
      {"up past the top switches off", false, 1, 1, 0, 0x400, 1, 2047, 0, false},
      {"two steps down", true, 1, 1, 0, 0x400, 1, 0x100, 0, true},
      {"period 2 one step", true, 2, 2, 0, 0x400, 1, 0x300, 0, true},
      {"period 3 waits", true, 2, 3, 0, 0x400, 1, 0x400, 2, true},
      {"shift 0 leaves it", true, 0, 1, 0, 0x400, 1, 0x400, 0, true},
      {"huge stored timer ends at a fixed point", true, 1, 1, 0xFFFFFFFF, 2047, 0, 1, 0, true},
      {"huge stored timer switches off going up", false, 7, 7, 0xFFFFFFF0, 300, 0, 2047, 0xFFFFFFF0 % 7, false},
  };
  // The huge-timer rows pass no ticks, yet the stored count alone is worked off. Going down from
  // 2047 the frequency shrinks to 1, where 1 >> 1 is 0 and further steps change nothing.
  for (const auto& c : cases) {
    Square s = loud_square(2, c.freq);
    s.sweep_decrease = c.decrease;
    s.sweep_shift = c.shift;
    s.sweep_period = c.period;
    s.sweep_timer = c.timer;
    s.step(256, c.ticks);
    EXPECT_EQ(s.freq, c.want_freq) << c.name;
    EXPECT_EQ(s.on, c.want_on) << c.name;
    if (c.period != 0 && c.shift != 0) {
      EXPECT_EQ(s.sweep_timer, c.want_timer) << c.name;
    }
  }
}

TEST(SquareEnvelope, StepsVolumePerPeriodWithinLimits) {
  const struct {
    std::uint8_t volume;
    bool increase;
    std::uint8_t period;
    // The sum of timer and ticks must not wrap at 32 bits: 0xFFFFFFFF + 1 is 2^32, which leaves 4
    // after division by 7 and holds far more than 15 steps down. A wrapped sum would be 0 and
    // leave the volume at 15. Period 0 freezes both volume and timer.
    std::uint32_t timer, ticks;
    std::uint8_t want_volume;
    std::uint32_t want_timer;
  } cases[] = {
      {14, true, 1, 0, 3, 15, 0},
      {2, false, 2, 0, 5, 0, 1},
      {8, false, 3, 2, 1, 7, 0},
      {8, false, 0, 5, 9, 8, 5},
      {15, false, 7, 0xFFFFFFFF, 1, 0, static_cast<std::uint32_t>((0xFFFFFFFFull + 1) % 7)},
      {3, true, 7, 0xFFFFFFFF, 0, 15, 0xFFFFFFFF % 7},
  };
  for (const auto& c : cases) {
    Square s = loud_square(2, 0);
    s.env = Envelope{c.volume, c.increase, c.period, c.timer};
    s.step(256, c.ticks);
    EXPECT_EQ(s.env.volume, c.want_volume) << int{c.volume} << " " << c.ticks;
    EXPECT_EQ(s.env.timer, c.want_timer) << int{c.volume} << " " << c.ticks;
  }
}

TEST(SquareLength, CountsDownByFourPerTickThenStops) {
  Square s = loud_square(2, 0);
  s.use_length = true;
  s.length = 6;
  s.step(256, 1);
  EXPECT_EQ(s.length, 2u);
  s.step(256, 1);
  EXPECT_EQ(s.length, 0u);
  EXPECT_TRUE(s.on);  // reaching 0 stops the channel on its next step
  EXPECT_EQ(s.step(256, 0), 0);
  EXPECT_FALSE(s.on);
}

TEST(SoundRegisters, SquareWritesAndRestart) {
  auto io = blank_io();
  Apu apu;
  // Stores the byte before telling the unit, since a restart reads its channel's envelope byte
  // back from io.
  auto write = [&](std::uint32_t off, std::uint8_t v) {
    io[off] = v;
    apu.write_register(io, off, v);
  };
  write(0x60, 0x5B);  // period 5, decrease, shift 3
  EXPECT_EQ(apu.sq[0].sweep_shift, 3);
  EXPECT_TRUE(apu.sq[0].sweep_decrease);
  EXPECT_EQ(apu.sq[0].sweep_period, 5);

  write(0x68, 0xBF);  // duty 2, length 64 - 63
  EXPECT_EQ(apu.sq[1].duty, 2u);
  EXPECT_EQ(apu.sq[1].length, 1u);
  write(0x69, 0xA3);
  EXPECT_EQ(apu.sq[1].env, (Envelope{10, false, 3, 0}));
  write(0x6C, 0x34);
  write(0x6D, 0xC5);  // restart, length on, frequency high 5
  EXPECT_EQ(apu.sq[1].freq, 0x534u);
  EXPECT_TRUE(apu.sq[1].use_length);
  EXPECT_TRUE(apu.sq[1].on);
  EXPECT_FALSE(apu.sq[0].on);

  // A restart whose stored envelope byte is 0x00 leaves the channel off; an
  // envelope write of such a byte switches a playing channel off.
  write(0x63, 0x00);
  write(0x65, 0x80);
  EXPECT_FALSE(apu.sq[0].on);
  EXPECT_EQ(apu.sq[0].length, 64u);  // length 0 is reloaded as 64
  // 0x07 sets a period, but its volume is 0 and its direction bit is clear; a period does not keep
  // the channel on.
  write(0x69, 0x07);
  EXPECT_FALSE(apu.sq[1].on);
  // Increasing from 0 keeps the channel on.
  write(0x63, 0x08);
  write(0x65, 0x80);
  EXPECT_TRUE(apu.sq[0].on);
  EXPECT_EQ(apu.sq[0].phase, 0u);
}

TEST(SoundRegisters, WaveAndNoiseControl) {
  // Bit 7 wins over bits 5 and 6, so 0x80 and 0xE0 both give code 4.
  const struct {
    std::uint8_t value;
    std::uint8_t shift;
  } shifts[] = {{0x00, 0}, {0x20, 1}, {0x40, 2}, {0x60, 3}, {0x80, 4}, {0xE0, 4}};
  for (const auto& c : shifts) {
    auto io = blank_io();
    Apu apu;
    apu.write_register(io, 0x73, c.value);
    EXPECT_EQ(apu.wave_shift, c.shift) << int{c.value};
  }

  // With r the low three bits and s the high nibble, the divider is (64 * r) << s, with 32
  // standing in for 64 * r when r is 0: 0x17 gives 448 << 1 = 896. Bit 3 selects the 7-bit
  // register.
  const struct {
    std::uint8_t value;
    std::uint32_t div;
    bool width7;
  } noise[] = {{0x00, 32, false}, {0x17, 896, false}, {0x08, 32, true}, {0xF7, 448u << 15, false}};
  for (const auto& c : noise) {
    auto io = blank_io();
    Apu apu;
    apu.write_register(io, 0x7C, c.value);
    EXPECT_EQ(apu.noise_div, c.div) << int{c.value};
    EXPECT_EQ(apu.noise_width7, c.width7) << int{c.value};
  }

  auto io = blank_io();
  Apu apu;
  apu.wave_pos = 9;
  io[0x75] = 0x80;
  apu.write_register(io, 0x75, 0x80);
  EXPECT_FALSE(apu.wave_on);  // SOUND3CNT_L bit 7 is clear
  io[0x70] = 0xA0;
  apu.write_register(io, 0x70, 0xA0);
  // io[0x75] still holds 0x80, so the frequency bits have to come from the value passed: 7 << 8 is
  // 0x700.
  apu.write_register(io, 0x75, 0x87);
  EXPECT_TRUE(apu.wave_on);
  EXPECT_TRUE(apu.wave_dim64);
  EXPECT_EQ(apu.wave_pos, 0u);
  EXPECT_EQ(apu.wave_freq, 0x700u);
  apu.write_register(io, 0x70, 0x00);
  EXPECT_FALSE(apu.wave_on);

  io[0x79] = 0x00;
  apu.write_register(io, 0x7D, 0x80);
  EXPECT_FALSE(apu.noise_on);
  io[0x79] = 0xF2;
  apu.write_register(io, 0x79, 0xF2);
  apu.write_register(io, 0x7D, 0x80);
  EXPECT_TRUE(apu.noise_on);
  EXPECT_EQ(apu.noise_lfsr, 0x7FFF);
  EXPECT_EQ(apu.noise_env, (Envelope{15, false, 2, 0}));
}

// Routes one channel to the left at 100 % and returns the left output, which
// is then 16 x the channel's level.
struct ChannelProbe {
  std::vector<std::uint8_t> io = blank_io();
  std::array<std::uint8_t, 16> shadow{};
  Apu apu;

  // Volume 7 multiplies by 8 and the 100 % setting doubles that, which gives the factor of 16 that
  // level() divides out again.
  explicit ChannelProbe(unsigned channel) {
    io[kCntL] = 0x70;                                    // left volume 7 (x8)
    io[kCntL + 1] = static_cast<std::uint8_t>(0x10 << channel);  // left enable
    io[kCntH] = 0x02;                                    // PSG at 100 %
  }
  std::int32_t level(std::uint32_t cycles = 256) { return apu.mix(io, shadow, cycles).first / 16; }
};

TEST(WaveChannel, BanksAnd64SampleMode) {
  for (bool dim64 : {false, true}) {
    ChannelProbe p(2);
    p.shadow.fill(0xFF);                                  // played bank: level 112
    std::fill(p.io.begin() + 0x90, p.io.begin() + 0xA0, 0x00);  // other bank: -128
    p.apu.wave_on = true;
    p.apu.wave_shift = 1;
    p.apu.wave_freq = 2047;  // 8 cycles per sample: 32 samples per mix
    p.apu.wave_dim64 = dim64;
    std::vector<std::int32_t> levels;
    // Each call plays 32 samples, one whole bank, so in 64-sample mode the bank changes between
    // calls and the third call is back at the first bank.
    for (int i = 0; i < 3; ++i) levels.push_back(p.level());
    if (dim64) {
      EXPECT_EQ(levels, (std::vector<std::int32_t>{112, -128, 112}));
    } else {
      EXPECT_EQ(levels, (std::vector<std::int32_t>{112, 112, 112}));
    }
  }
}

TEST(WaveChannel, NibbleOrderAndVolumeCodes) {
  // Even indices take the high nibble: byte 0xF0 alternates 112 and -128.
  ChannelProbe p(2);
  p.shadow.fill(0xF0);
  p.apu.wave_on = true;
  p.apu.wave_shift = 1;
  p.apu.wave_freq = 2047;
  EXPECT_EQ(p.level(8), 112);
  EXPECT_EQ(p.level(8), -128);
  EXPECT_EQ(p.level(16), -8);  // (112 - 128) / 2

  const struct {
    std::uint8_t code;
    std::int32_t high, low;  // levels for nibbles 15 and 0
  } codes[] = {{0, 0, 0}, {1, 112, -128}, {2, 56, -64}, {3, 28, -32}, {4, 84, -96}, {5, 84, -96}, {255, 84, -96}};
  // Both nibbles of a byte are equal here, so the playing frequency does not matter. Codes from 4
  // up mean three quarters: 112 * 3 / 4 = 84 and -128 * 3 / 4 = -96, even for an out-of-range 255.
  for (const auto& c : codes) {
    for (const auto& [byte, want] : {std::pair<std::uint8_t, std::int32_t>{0xFF, c.high}, {0x00, c.low}}) {
      ChannelProbe q(2);
      q.shadow.fill(byte);
      q.apu.wave_on = true;
      q.apu.wave_shift = c.code;
      EXPECT_EQ(q.level(), want) << "code " << int{c.code};
    }
  }
}

// Reference single step of the noise shift register.
std::uint16_t lfsr_reference(std::uint16_t lfsr, bool width7) {
  // The new bit is the XOR of the two lowest bits and enters at bit 14. In 7-bit mode it also
  // replaces bit 6, which turns the low seven bits into a shorter loop.
  const unsigned bit = (lfsr ^ (lfsr >> 1)) & 1u;
  unsigned next = (lfsr >> 1) | (bit << 14);
  if (width7) next = (next & ~0x40u) | (bit << 6);
  return static_cast<std::uint16_t>(next);
}

TEST(NoiseChannel, SevenAndFifteenBitModes) {
  // From 0x7FFF the output stays at -8 until the first 1 is fed back: 15
  // steps in 15-bit mode, 7 in 7-bit mode.
  for (const auto& [width7, run] : {std::pair{false, 15}, std::pair{true, 7}}) {
    ChannelProbe p(3);
    p.apu.noise_on = true;
    p.apu.noise_lfsr = 0x7FFF;
    p.apu.noise_env.volume = 1;
    p.apu.noise_div = 3;  // counts as 8
    p.apu.noise_width7 = width7;
    int lows = 0;
    while (p.level(8) == -8) ++lows;
    EXPECT_EQ(lows, run) << width7;
  }
}

TEST(NoiseChannel, LongStoredCountAdvancesByDivision) {
  for (bool width7 : {false, true}) {
    for (std::uint32_t steps : {5u, 127u, 40000u, 32767u * 3 + 20, 500000000u}) {
      Apu apu;
      apu.noise_on = true;
      // Bit 15 is set although the register is 15 bits wide, so the run starts off the cycle and
      // needs some steps to settle onto it.
      apu.noise_lfsr = 0xF00D;
      apu.noise_div = 8;
      apu.noise_width7 = width7;
      apu.noise_acc = 8 * steps + 5;
      auto io = blank_io();
      // Mixing 0 cycles is enough, because the stored count alone is worked off: whole groups of 8
      // become steps and 5 cycles remain.
      apu.mix(io, {}, 0);

      // Short runs are checked step by step; the longest only against the
      // register's cycle length.
      std::uint16_t want = 0xF00D;
      const std::uint32_t cycle = width7 ? 127 : 32767;
      const std::uint32_t reference_steps = steps <= 200000 ? steps : 16 + (steps - 16) % cycle;
      for (std::uint32_t i = 0; i < reference_steps; ++i) want = lfsr_reference(want, width7);
      EXPECT_EQ(apu.noise_lfsr, want) << width7 << " " << steps;
      // Past the first 16 steps the register is on its cycle: one more full
      // cycle gives the same state.
      if (steps > 16) {
        std::uint16_t again = want;
        for (std::uint32_t i = 0; i < cycle; ++i) again = lfsr_reference(again, width7);
        EXPECT_EQ(again, want) << width7 << " " << steps;
      }
      EXPECT_EQ(apu.noise_acc, 5u);
    }
  }
}

TEST(SoundMix, RoutingAndVolume) {
  // Square 1 holds +120 and square 2 holds -120 over the whole step.
  const struct {
    const char* name;
    std::uint16_t cnt_l;
    std::uint8_t psg_volume;
    std::int16_t left, right;
  } cases[] = {
      {"sq1 left, vol 7, 100%", 0x1070, 2, 1920, 0},
      {"sq1 right, vol 7, 100%", 0x0107, 2, 0, 1920},
      {"sq1 both, 50%", 0x1177, 1, 960, 960},
      {"sq1 left, 25%", 0x1070, 0, 480, 0},
      {"code 3 is 100%", 0x1070, 3, 1920, 0},
      {"sq1 left vol 0", 0x1000, 2, 240, 0},
      {"sq2 left", 0x2070, 2, -1920, 0},
      {"sq1 + sq2 cancel", 0x3070, 2, 0, 0},
      {"left and right volumes differ", 0x2232, 2, -960, -720},
      {"nothing routed", 0x0077, 2, 0, 0},
  };
  // cnt_l holds the right volume in bits 0-2, the left in 4-6, the right enables in 8-11 and the
  // left ones in 12-15. A side gets level * (volume + 1), doubled at 100 % and halved at 25 %:
  // 0x2232 gives -120 * 4 * 2 = -960 left and -120 * 3 * 2 = -720 right.
  for (const auto& c : cases) {
    auto io = blank_io();
    io[kCntL] = c.cnt_l & 0xFF;
    io[kCntL + 1] = c.cnt_l >> 8;
    io[kCntH] = c.psg_volume;
    Apu apu;
    apu.sq[0] = loud_square(3, 0);
    apu.sq[0].phase = 1;  // a +8 step lasting 32768 cycles
    apu.sq[1] = loud_square(3, 0);
    apu.sq[1].phase = 0;  // a -8 step
    const auto [left, right] = apu.mix(io, {}, 256);
    EXPECT_EQ(left, c.left) << c.name;
    EXPECT_EQ(right, c.right) << c.name;
  }
}

TEST(SoundMix, FrameSequencerTicksEvery2To18Cycles) {
  auto io = blank_io();
  Apu apu;
  apu.sq[0] = loud_square(2, 0);
  apu.sq[0].use_length = true;
  apu.sq[0].length = 8;
  apu.frame_acc = (1u << 18) - 256;
  apu.mix(io, {}, 256);
  EXPECT_EQ(apu.frame_acc, 0u);
  EXPECT_EQ(apu.sq[0].length, 4u);
  // 1023 * 256 is 256 cycles short of 2^18, so the length must hold at 4 until the extra mix after
  // the loop.
  for (int i = 0; i < 1023; ++i) apu.mix(io, {}, 256);
  EXPECT_EQ(apu.sq[0].length, 4u);
  apu.mix(io, {}, 256);
  EXPECT_EQ(apu.sq[0].length, 0u);
}

// A bus with the sound unit's registers set directly.
MemMap sound_bus() {
  MemMap m = MemMap::create({});
  m.io[kCntX] = 0x80;
  return m;
}

TEST(SampleOutput, DirectSoundLevelsRoutingAndClamp) {
  const struct {
    const char* name;
    std::int8_t a, b;
    std::uint8_t cnt_h_lo, cnt_h_hi;
    int psg;  // square 1 routed left at 25 %: -1 negative, +1 positive, 0 off
    std::int16_t left, right;
  } cases[] = {
      {"A 127 at 100% both sides", 127, 0, 0x04, 0x03, 0, 8128, 8128},
      {"A 127 halved", 127, 0, 0x00, 0x03, 0, 4064, 4064},
      {"A -128 at 100%", -128, 0, 0x04, 0x03, 0, -8192, -8192},
      {"A -127 halved", -127, 0, 0x00, 0x03, 0, -4064, -4064},
      {"A left only", 100, 0, 0x04, 0x02, 0, 6400, 0},
      {"B right only at 100%", 0, 50, 0x08, 0x10, 0, 0, 3200},
      {"B full volume bit is bit 3", 0, 50, 0x04, 0x10, 0, 0, 1600},
      {"A and B left clamp low", -128, -128, 0x0C, 0x22, -1, -0x4000, 0},
      {"A and B left clamp high", 127, 127, 0x0C, 0x22, 1, 0x3FFF, 0},
  };
  // A FIFO sample counts 64 times at full volume and 32 times when halved. In the high clamp row A
  // and B add up to 16256, still under 0x3FFF (16383); the 480 from square 1 brings the sum to
  // 16736 and forces the clamp.
  for (const auto& c : cases) {
    MemMap m = sound_bus();
    m.fifo_sample = {c.a, c.b};
    m.io[kCntH] = c.cnt_h_lo;
    m.io[kCntH + 1] = c.cnt_h_hi;
    if (c.psg != 0) {
      m.io[kCntL] = 0x70;
      m.io[kCntL + 1] = 0x10;
      m.apu.sq[0] = loud_square(3, 0);  // phase 0 is low, phase 1 high, for the whole step
      m.apu.sq[0].phase = c.psg > 0 ? 1 : 0;
    }
    m.clock = 0;
    m.audio_catch_up(0);
    ASSERT_EQ(m.audio_buf.size(), 2u) << c.name;
    EXPECT_EQ(m.audio_buf[0], c.left) << c.name;
    EXPECT_EQ(m.audio_buf[1], c.right) << c.name;
  }
}

// audio_cursor is the cycle of the next pair, and a pair is produced as long as the cursor is not
// past the lower of target and clock. That limit is inclusive: target 1024 yields the pair at
// 1024, while 1279 yields nothing for a cursor of 1280.
TEST(SampleOutput, OnePairPer256CyclesUpToTheEarlierOfTargetAndClock) {
  MemMap m = sound_bus();
  m.clock = 1000;
  m.audio_catch_up(5000);  // limited by the clock: pairs at 0, 256, 512, 768
  EXPECT_EQ(m.audio_buf.size(), 8u);
  EXPECT_EQ(m.audio_cursor, 1024u);
  m.clock = 3000;
  m.audio_catch_up(1024);  // limited by the target: one pair at 1024
  EXPECT_EQ(m.audio_buf.size(), 10u);
  EXPECT_EQ(m.audio_cursor, 1280u);
  m.audio_catch_up(1279);
  EXPECT_EQ(m.audio_cursor, 1280u);
}

TEST(SampleOutput, MasterOffGivesZerosButStateMovesOn) {
  MemMap m = sound_bus();
  m.io[kCntX] = 0x00;
  m.io[kCntL] = 0x77;
  m.io[kCntL + 1] = 0x11;
  m.io[kCntH] = 0x02;
  m.apu.sq[0] = loud_square(0, 2047);
  m.tap_channels = true;
  // With the pair at cycle 0 included, 255 * 256 cycles give 256 pairs, or 512 values.
  m.clock = 255 * 256;
  m.audio_catch_up(m.clock);
  ASSERT_EQ(m.audio_buf.size(), 512u);
  EXPECT_TRUE(std::all_of(m.audio_buf.begin(), m.audio_buf.end(), [](std::int16_t v) { return v == 0; }));
  EXPECT_EQ(m.audio_cursor, 256u * 256);
  EXPECT_EQ(m.apu.frame_acc, 256u * 256);
  // The raw PSG tap still carries the channel.
  ASSERT_EQ(m.psg_tap.size(), 512u);
  EXPECT_TRUE(std::any_of(m.psg_tap.begin(), m.psg_tap.end(), [](std::int16_t v) { return v != 0; }));
}

TEST(SampleOutput, BuffersStopAtTheirCap) {
  MemMap m = sound_bus();
  // There is room for one more pair. Four are due, so one is stored and three are dropped, yet the
  // cursor moves on by all four and output keeps its place in time.
  m.audio_buf.assign(0x1FFFE, 1);
  m.psg_tap.assign(0x20000, 1);
  m.tap_channels = true;
  m.clock = 256 * 3;
  m.audio_catch_up(m.clock);
  EXPECT_EQ(m.audio_buf.size(), 0x20000u);
  EXPECT_EQ(m.psg_tap.size(), 0x20000u);
  EXPECT_EQ(m.audio_cursor, 256u * 4);

  MemMap off = sound_bus();
  off.clock = 256;
  off.audio_catch_up(off.clock);
  EXPECT_TRUE(off.psg_tap.empty());  // no tap without tap_channels
}

TEST(ApuValidate, SquareFieldLimits) {
  EXPECT_TRUE(Apu{}.validate());
  const struct {
    unsigned channel;
    std::uint64_t duty, phase;
    std::uint8_t shift;
    bool ok;
  } cases[] = {
      {0, 3, 7, 7, true}, {1, 4, 0, 0, false}, {0, 0, 8, 0, false}, {1, 0, 0, 8, false}, {1, 3, 7, 7, true},
  };
  // duty and phase are 64-bit fields that can hold far more than four patterns of eight steps, so
  // validate has to refuse duty 4, phase 8 and shift 8.
  for (const auto& c : cases) {
    Apu apu;
    apu.sq[c.channel].duty = c.duty;
    apu.sq[c.channel].phase = c.phase;
    apu.sq[c.channel].sweep_shift = c.shift;
    EXPECT_EQ(apu.validate(), c.ok) << c.channel << " " << c.duty << " " << c.phase << " " << int{c.shift};
  }
}

}  // namespace
}  // namespace gba
