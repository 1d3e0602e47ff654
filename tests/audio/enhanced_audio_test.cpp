// Enhanced Output: the synthesis blocks as golden bit patterns (the same in
// every build, floating-point contraction being off), the frame render on
// hand-built taps, the restored-state check and the JSON form.
#include "src/audio/enhanced_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"
#include "tests/support/counting_new.h"

namespace corvanta {
namespace {

// The golden values are compared as bit patterns, so a change in the last place of a float fails
// the test, and 0.0 and -0.0 count as different.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

std::vector<std::uint32_t> bits_of(const std::vector<float>& values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(bits(v));
  return out;
}

// A bus with the sound registers set and `pairs` machine pairs this frame.
gba::MemMap sound_bus(std::uint16_t soundcnt_h, bool master, std::size_t pairs) {
  gba::MemMap bus = gba::MemMap::create({});
  // The 16-bit register is stored low byte first; bit 7 of the byte at 0x84 is the master sound
  // switch.
  bus.io[0x82] = static_cast<std::uint8_t>(soundcnt_h);
  bus.io[0x83] = static_cast<std::uint8_t>(soundcnt_h >> 8);
  bus.io[0x84] = master ? 0x80 : 0x00;
  // Only the length of this buffer matters here: the render takes its output size from it, so 1097
  // pairs give 2194 samples.
  bus.audio_buf.assign(pairs * 2, 0);
  return bus;
}

TEST(SincTable, GoldenRowsSumToOne) {
  const auto table = build_sinc_table();
  ASSERT_EQ(table.size(), kSincTableSize);
  for (std::size_t j = 0; j < kSincPhases; ++j) {
    double sum = 0;
    for (std::size_t k = 0; k < kSincTaps; ++k) sum += table[j * kSincTaps + k];
    EXPECT_NEAR(sum, 1.0, 1e-6) << "row " << j;
  }
  // Row 0 is centred on tap 11, row 128 on tap 12, row 64 halfway between.
  struct Golden {
    std::size_t row, tap;
    std::uint32_t bits;
  };
  // Tap 23 of row 0 and tap 0 of row 128 are exactly zero. That is what lets one row be the other
  // moved by a tap: nothing is lost at the end and nothing is missing at the front.
  const Golden golden[] = {
      {0, 0, 0xB91FC06C},   {0, 10, 0x3DC60536},  {0, 11, 0x3F6667CC},   {0, 12, 0x3DC60536},
      {0, 23, 0x00000000},   {64, 11, 0x3F204B7E}, {64, 12, 0x3F204B7E}, {128, 12, 0x3F6667CC},
      {128, 0, 0x00000000}, {1, 11, 0x3F6662F1},
  };
  for (const auto& g : golden) {
    EXPECT_EQ(bits(table[g.row * kSincTaps + g.tap]), g.bits) << "row " << g.row << " tap " << g.tap << " = "
                                                              << table[g.row * kSincTaps + g.tap];
  }
  // Row 128 is row 0 shifted by one tap.
  for (std::size_t k = 0; k + 1 < kSincTaps; ++k) EXPECT_EQ(table[128 * kSincTaps + k + 1], table[k]) << k;
}

TEST(FifoStep, GoldenStepOfOneSample) {
  // Fresh: the first change is due two output samples on, exactly at the
  // output instant (row 128); the step then rises over the next 24 samples.
  FifoInterp f = FifoInterp::create();
  // An event holds a sample and a period, of which 256 make one output step. Sample 64 is scaled
  // by 1/512 to the level 0.125. The change is taken in the second call, which returns tap 0 of
  // row 128, exactly 0; the third returns tap 1, about -0.000152, times 0.125, which is the golden
  // 0xB79FC06C.
  FifoEvents q = {{64, 256}};
  std::vector<float> out;
  for (int i = 0; i < 16; ++i) out.push_back(fifo_step(f, q));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(f.level, 0.125f);
  const std::vector<std::uint32_t> golden = {
      0x00000000, 0x00000000, 0xB79FC06C, 0xB79FBC55,
      0x393DD3CB, 0xBA102402, 0x3A974FCC, 0xBB030550,
      0x3B453FC5, 0xBB85E353, 0x3BA63D7F, 0xBBBF4B17,
      0x3BCCC43B, 0x3DF333BC, 0x3E05F714, 0x3DF58F07,
  };
  EXPECT_EQ(bits_of(out), golden);
}

TEST(FifoStep, EventsTakenAtTheirPeriodAndLevelHeldWhenEmpty) {
  FifoInterp f = FifoInterp::create();
  f.t_next = 256.0;  // the first change falls due at the next output instant
  FifoEvents q;
  // A period of 512 is two output steps. The first call brings t_next from 256 to 0 and takes an
  // event, the second leaves 256, the third reaches 0 again, and so on until the sixth event goes
  // in call 11.
  for (int i = 0; i < 6; ++i) q.push_back({static_cast<std::int8_t>(i + 1), 512});
  std::vector<std::size_t> left;
  for (int i = 0; i < 14; ++i) {
    fifo_step(f, q);
    left.push_back(q.size());
  }
  // One event every second output sample; then the level holds and time
  // moves on by the last period.
  EXPECT_EQ(left, (std::vector<std::size_t>{5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(f.level, 6 * 0.001953125f);
  EXPECT_EQ(f.period, 512.0);
}

TEST(FifoStep, ChangeRowFollowsItsTimeWithinTheOutputStep) {
  // t_next 256 leaves 0 after the subtraction: the change sits on the output
  // instant (row 128). t_next 1 leaves -255: just after the previous instant
  // (row 0).
  struct Case {
    double t_next;
    std::size_t row;
  };
  const auto table = build_sinc_table();
  for (const Case c : {Case{256.0, 128}, Case{1.0, 0}}) {
    FifoInterp f = FifoInterp::create();
    f.t_next = c.t_next;
    FifoEvents q = {{-128, 256}};
    // The position is read before the step because fifo_step moves it on. The returned value is
    // tap 0 of the row times the change, -128 / 512 = -0.25; tap 1 waits in the following ring
    // slot.
    const std::uint64_t at = f.pos;
    EXPECT_EQ(fifo_step(f, q), table[c.row * kSincTaps] * -0.25f) << c.row;
    // Tap 0 of row 128 is zero, so in that case the check above says little; the nonzero tap 1
    // shows which row was used.
    EXPECT_EQ(f.fut[(at + 1) % kStepRing], table[c.row * kSincTaps + 1] * -0.25f) << c.row;
  }
}

TEST(PsgFilter, ImpulseGivesRowZeroReversed) {
  SincResampler s = SincResampler::create();
  // Left and right values alternate. The two sides get different impulses so that swapped channels
  // would show.
  FrontQueue<float> input = {1.0f, 0.5f};
  while (input.size() < 2 * 30) input.push_back(0.0f);
  // Each step shifts one pair into the end of the history, so the impulse meets tap 23 first and
  // tap 0 last. The 30 pairs outlast the 25 steps taken, so the input does not run dry.
  for (std::size_t n = 0; n < kSincTaps; ++n) {
    const auto [left, right] = psg_step(s, input);
    EXPECT_EQ(left, s.table[kSincTaps - 1 - n]) << n;
    EXPECT_EQ(right, s.table[kSincTaps - 1 - n] * 0.5f) << n;
  }
  EXPECT_EQ(psg_step(s, input), (std::pair{0.0f, 0.0f}));
  // The phase is still 0 because the steps were whole pairs; a fraction would have moved the
  // filter off row 0.
  EXPECT_EQ(s.frac, 0.0);
}

TEST(PsgFilter, RunningDryRepeatsTheNewestPair) {
  SincResampler s = SincResampler::create();
  FrontQueue<float> input = {0.25f, -0.25f, 0.125f};  // the lone last value is dropped
  psg_step(s, input);
  psg_step(s, input);
  EXPECT_TRUE(input.empty());
  // Each channel's history keeps its newest value last. The second step finds no complete pair and
  // enters 0.25 and -0.25 again, so the last two left values are equal.
  EXPECT_EQ(s.hist[0][kSincTaps - 1], 0.25f);
  EXPECT_EQ(s.hist[0][kSincTaps - 2], 0.25f);
  EXPECT_EQ(s.hist[1][kSincTaps - 1], -0.25f);
}

TEST(SoftClip, GoldenValues) {
  struct Case {
    float in;
    std::uint32_t out;
  };
  // Up to 0.5 in size the input passes unchanged. Beyond that the goldens fit 0.5 + 0.5 * tanh((x
  // - 0.5) / 0.5): 0.6 gives 0.5 + 0.5 * tanh(0.2) = 0.59869, 1.0 gives 0.8808, and 4.0 stays just
  // below 1.
  const Case cases[] = {
      {0.25f, bits(0.25f)}, {0.5f, bits(0.5f)}, {-0.5f, bits(-0.5f)}, {0.6f, 0x3F194398},
      {-0.6f, 0xBF194398},  {1.0f, 0x3F617BEB},  {4.0f, 0x3F7FFFF2},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(soft_clip(c.in)), c.out) << c.in << " -> " << soft_clip(c.in);
  EXPECT_NEAR(soft_clip(0.6f), 0.59869f, 1e-5f);
  EXPECT_EQ(soft_clip(-0.6f), -soft_clip(0.6f));
}

TEST(DcBlock, GoldenStepResponse) {
  DcBlock d = DcBlock::create();
  EXPECT_EQ(bits(d.r), 0x3F7FC12Bu);
  std::vector<float> out;
  // With y = r * y1 + (x - x1) and r about 0.99904, the step to 1 gives 1, r, r^2 and r^3. The
  // drop to 0 then gives r^4 - 1, about -0.00383: the output falls below zero by what had decayed
  // while the input was held.
  for (float x : {1.0f, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f}) out.push_back(d.process(x));
  const std::vector<std::uint32_t> golden = {0x3F800000, 0x3F7FC12B, 0x3F7F8265, 0x3F7F43AF, 0xBB7AF800, 0xBB7ABA67};
  EXPECT_EQ(bits_of(out), golden);
}

TEST(Render, EmptyFrameDrainsTheTapsAndTrimsTheQueues) {
  // With no machine pairs nothing is synthesised, so the queue sizes checked below are just what
  // the taps delivered.
  gba::MemMap bus = sound_bus(0x0B0F, true, 0);
  bus.pcm_overlay.emplace();
  bus.fifo_tap[0].assign(10, {5, 512});
  bus.pcm_overlay->tap[1].assign(3, {0.5f, 512});
  bus.psg_tap = {1, 2, 3, 4};
  Output out = Output::create();
  // This queue gets nothing from its tap, which shows that the limit also applies to events
  // already stored.
  out.events[1].assign(5000, {1, 512});
  EXPECT_TRUE(render_enhanced_audio(out, bus).empty());
  EXPECT_TRUE(bus.fifo_tap[0].empty());
  EXPECT_TRUE(bus.pcm_overlay->tap[1].empty());
  EXPECT_TRUE(bus.psg_tap.empty());
  // A new Output has no overlay; the render makes one because the bus carries one.
  ASSERT_TRUE(out.overlay);
  EXPECT_EQ(out.overlay->events[1].size(), 3u);
  EXPECT_EQ(out.events[0].size(), 10u);
  EXPECT_EQ(out.psg_samples.size(), 4u);
  // The newest 4096 stay.
  EXPECT_EQ(out.events[1].size(), kEventQueueLimit);
}

TEST(Render, SilentStateGivesZeros) {
  gba::MemMap bus = sound_bus(0xFF0F, true, 1097);
  Output out = Output::create();
  const auto samples = render_enhanced_audio(out, bus);
  ASSERT_EQ(samples.size(), 2194u);
  EXPECT_TRUE(std::ranges::all_of(samples, [](std::int16_t v) { return v == 0; }));
}

TEST(Render, RoutingAndVolumeBitsOfTheFifos) {
  // A step to 64 (0.125) on FIFO A and to -32 (-0.0625) on FIFO B, each
  // routed and scaled by the register.
  struct Case {
    std::uint16_t soundcnt_h;
    double left_a, right_a, left_b, right_b;  // expected shares of the two levels
  };
  // Bits 2 and 3 select full volume for A and B, bits 8 and 9 route A right and left, and bits 12
  // and 13 do the same for B. 0x130C therefore has both volume bits, both sides of A and the right
  // side of B.
  const Case cases[] = {
      {0x130C, 1.0, 1.0, 0.0, 1.0},  // both 100%: A on both sides, B right only
      {0x1300, 0.5, 0.5, 0.0, 0.5},  // the same routing, both halved
      {0x2200, 0.5, 0.0, 0.5, 0.0},  // A and B left only
  };
  for (const auto& c : cases) {
    gba::MemMap bus = sound_bus(c.soundcnt_h, true, 64);
    bus.fifo_tap[0] = {{64, 256}};
    bus.fifo_tap[1] = {{-32, 256}};
    Output out = Output::create();
    const auto samples = render_enhanced_audio(out, bus);
    const double a = 0.125, b = -0.0625;
    // For the first row the left is 0.125 * 32768 = 4096 and the right (0.125 - 0.0625) * 32768 =
    // 2048. The sums stay below 0.5, where the soft clip changes nothing.
    const double left = (c.left_a * a + c.left_b * b) * 32768, right = (c.right_a * a + c.right_b * b) * 32768;
    // 30 samples on the step has settled; the leaky integrator and the DC
    // blocker have taken less than 5% by then.
    const std::size_t n = 30;
    // The extra 1 leaves some tolerance where the expected side is silent.
    EXPECT_NEAR(samples[2 * n], left, std::abs(left) * 0.05 + 1) << std::hex << c.soundcnt_h;
    EXPECT_NEAR(samples[2 * n + 1], right, std::abs(right) * 0.05 + 1) << std::hex << c.soundcnt_h;
  }
}

TEST(Render, MasterOffSilencesButKeepsConsumingAndDecaying) {
  gba::MemMap bus = sound_bus(0x0B04, true, 64);
  bus.fifo_tap[0] = {{100, 256}};
  Output out = Output::create();
  render_enhanced_audio(out, bus);
  const float y1 = out.dc[0].y1;
  // The checks on the second frame mean something only if the first one left a clear positive
  // signal in the blocker.
  ASSERT_GT(y1, 0.1f);
  bus.io[0x84] = 0;
  bus.fifo_tap[0] = {{-100, 256}, {50, 256}};
  // The blocker's output had already decayed a little below its input, so the drop to 0 gives r *
  // y1 - x1, slightly less than zero.
  const auto samples = render_enhanced_audio(out, bus);
  EXPECT_TRUE(out.events[0].empty());
  // The blocker sees a step down to 0 and its output decays from there.
  EXPECT_LT(samples[0], 0);
  EXPECT_EQ(out.dc[0].x1, 0.0f);
  // Both events were taken with the sound off, so the level is that of the last one, 50 / 512, and
  // is up to date when the sound comes back on.
  EXPECT_EQ(out.fifo[0].level, 50 * 0.001953125f);
}

TEST(Render, SteadyFramesAllocateNothing) {
  // Every frame brings a frame's worth of FIFO, overlay and PSG values, as
  // the machine's taps do; once the queues have grown to a frame's length,
  // rendering takes no heap memory.
  constexpr std::size_t kPairs = 1097;
  gba::MemMap bus = sound_bus(0xFF0F, true, kPairs);
  bus.pcm_overlay.emplace();
  Output out = Output::create();
  auto frame = [&](int n) {
    for (unsigned c = 0; c < 2; ++c) {
      // 548 events of two output steps each cover 1096 of the 1097 outputs, so the queues drain as
      // fast as they fill and need not keep growing.
      bus.fifo_tap[c].assign(kPairs / 2, {static_cast<std::int8_t>(n % 7), 512});
      bus.pcm_overlay->tap[c].assign(kPairs / 2, {0.01f * static_cast<float>(n % 5), 512});
    }
    bus.psg_tap.assign(kPairs * 2, static_cast<std::int16_t>(n * 31));
    return render_enhanced_audio(out, bus).size();
  };
  // Four frames let the buffers reach their working capacity before the allocation counter is
  // read.
  for (int n = 0; n < 4; ++n) frame(n);
  const std::uint64_t before = testing::allocations.load();
  // The bus's audio_buf is not refilled between frames, so this also shows that the render leaves
  // its length unchanged.
  for (int n = 4; n < 64; ++n) ASSERT_EQ(frame(n), kPairs * 2);
  EXPECT_EQ(testing::allocations.load() - before, 0u);
}

TEST(Render, OutputRoundsHalfAwayFromZeroAndClamps) {
  // Soft clip keeps |x| below 1, so the clamp is reached through the DC
  // blocker's memory: y = r y1 + (x - x1).
  struct Case {
    float y1, x1;
    std::int16_t expected;
  };
  // In the first row the rounded 32768 does not fit an int16, so the clamp has to come before the
  // narrowing.
  const Case cases[] = {
      {0.0f, -32767.5f / 32768.0f, 32767},  // 32767.5 -> 32768 -> clamped
      {0.0f, 32768.4f / 32768.0f, -32768},
      {0.0f, -1.5f / 32768.0f, 2},
      {0.0f, 1.5f / 32768.0f, -2},
  };
  for (const auto& c : cases) {
    gba::MemMap bus = sound_bus(0, true, 1);
    Output out = Output::create();
    // Only the left blocker is set and only the left sample is read. No source plays, so x is 0
    // and, with y1 at 0, the first output is -x1: an x1 of -1.5 / 32768 gives 1.5, which rounds to
    // 2.
    out.dc[0].y1 = c.y1;
    out.dc[0].x1 = c.x1;
    EXPECT_EQ(render_enhanced_audio(out, bus)[0], c.expected) << c.x1;
  }
}

// A mid-run state with a live overlay, for the validity and JSON checks.
Output busy_output() {
  // The 300 outputs use up about 75 of the 120 events in a queue, at four output steps each, so
  // the state is left with events still waiting.
  gba::MemMap bus = sound_bus(0x330F, true, 300);
  bus.pcm_overlay.emplace();
  for (int i = 0; i < 120; ++i) {
    // The cast wraps past 127: i = 32 gives 124 and i = 33 gives 131, stored as -125, so the level
    // also makes large jumps.
    bus.fifo_tap[0].push_back({static_cast<std::int8_t>(i * 7 - 100), 1024});
    bus.fifo_tap[1].push_back({static_cast<std::int8_t>(50 - i), 1024});
    bus.pcm_overlay->tap[0].push_back({static_cast<float>(i % 9) * 1.25f - 4.0f, 1024});
    bus.psg_tap.push_back(static_cast<std::int16_t>(i * 97 - 3000));
    bus.psg_tap.push_back(static_cast<std::int16_t>(i * -31));
  }
  Output out = Output::create();
  render_enhanced_audio(out, bus);
  return out;
}

TEST(Validity, RestoredStates) {
  struct Case {
    const char* name;
    void (*change)(Output&);
    bool valid;
  };
  // Each row changes one thing in a state that is otherwise valid, so a refusal has a single
  // cause. A main queue is accepted over its limit and even with periods of 0, while the overlay's
  // queues are held to 4096 events with nonzero periods and finite samples. t_next must lie above
  // 0 and at most at 2^32.
  const Case cases[] = {
      {"fresh mid-run state", [](Output&) {}, true},
      {"main queue of 5000 events", [](Output& o) { o.events[0].assign(5000, {1, 0}); }, true},
      {"resampler ratio 0.5", [](Output& o) { o.psg.ratio = 0.5; }, false},
      {"resampler phase 1", [](Output& o) { o.psg.frac = 1.0; }, false},
      {"resampler table short", [](Output& o) { o.psg.table.pop_back(); }, false},
      {"overlay event period 0", [](Output& o) { o.overlay->events[0].push_back({0.5f, 0}); }, false},
      {"overlay queue of 4097", [](Output& o) { o.overlay->events[1].assign(4097, {0.5f, 1}); }, false},
      {"overlay event NaN",
       [](Output& o) { o.overlay->events[1].push_back({std::numeric_limits<float>::quiet_NaN(), 1}); }, false},
      {"ring of 47", [](Output& o) { o.fifo[1].fut.pop_back(); }, false},
      {"ring position 48", [](Output& o) { o.fifo[0].pos = 48; }, false},
      {"output step 255", [](Output& o) { o.overlay->fifo[0].out_step = 255.0; }, false},
      {"period 0.5", [](Output& o) { o.fifo[0].period = 0.5; }, false},
      {"t_next 0", [](Output& o) { o.fifo[0].t_next = 0.0; }, false},
      {"t_next -1e300", [](Output& o) { o.fifo[1].t_next = -1e300; }, false},
      {"t_next 2^32", [](Output& o) { o.fifo[1].t_next = 4294967296.0; }, true},
      {"t_next above 2^32", [](Output& o) { o.fifo[1].t_next = 4294967297.0; }, false},
      {"infinite y", [](Output& o) { o.fifo[0].y = std::numeric_limits<float>::infinity(); }, false},
      {"NaN in a table", [](Output& o) { o.fifo[1].table[5] = std::numeric_limits<float>::quiet_NaN(); }, false},
      {"infinite PSG value", [](Output& o) { o.psg_samples.push_back(-std::numeric_limits<float>::infinity()); },
       false},
      {"NaN in the history", [](Output& o) { o.psg.hist[1][3] = std::numeric_limits<float>::quiet_NaN(); }, false},
      {"infinite DC memory", [](Output& o) { o.dc[1].y1 = std::numeric_limits<float>::infinity(); }, false},
  };
  for (const auto& c : cases) {
    Output o = busy_output();
    // Several of the changes reach through the overlay, so it has to exist.
    ASSERT_TRUE(o.overlay);
    c.change(o);
    EXPECT_EQ(o.is_valid(), c.valid) << c.name;
  }
}

TEST(Validity, StoredMainQueueIsTrimmedByTheNextRender) {
  Output o = busy_output();
  o.events[0].assign(5000, {3, 256});
  gba::MemMap bus = sound_bus(0, true, 10);
  render_enhanced_audio(o, bus);
  // The ten outputs take events from this queue too, yet exactly 4096 remain, so the trimming
  // comes after the synthesis; trimming first would leave fewer.
  EXPECT_EQ(o.events[0].size(), kEventQueueLimit);
}

std::string text_of(const std::optional<Output>& o) {
  json::Writer w;
  w.begin_object();
  Output::to_json(w, "audio", o);
  w.end_object();
  return w.take();
}

// Success has two levels: the Result tells whether the text could be read, and the optional inside
// it whether there was a state. The text null reads well and gives an empty optional.
Result<std::optional<Output>> read_output(std::string_view text) {
  json::Reader r(text);
  std::optional<Output> out;
  if (!read_optional_output(r, out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

TEST(AudioJson, MidRunStateWithOverlayRoundTrips) {
  const Output o = busy_output();
  ASSERT_TRUE(o.overlay);
  // Without waiting events the round trip would not cover the written form of the overlay's queue
  // entries.
  ASSERT_FALSE(o.overlay->events[0].empty());
  const std::string text = json::to_json(o);
  EXPECT_TRUE(text.starts_with("{\"fifo\":[{\"table\":["));
  auto back = json::from_json<Output>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
  EXPECT_EQ(json::to_json(*back), text);
  EXPECT_TRUE(back->is_valid());
  // Fresh, with its three table copies.
  auto fresh = json::from_json<Output>(json::to_json(Output::create()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, Output::create());
}

TEST(AudioJson, AbsentAndNullStates) {
  EXPECT_EQ(text_of(std::nullopt), "{\"audio\":null}");
  auto none = read_output("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // "overlay" null or absent: no overlay.
  Output o = Output::create();
  std::string text = json::to_json(o);
  ASSERT_TRUE(text.ends_with(",\"overlay\":null}"));
  // The 16 characters cut off are the overlay key with its comma, its null and the closing brace,
  // so the brace is put back.
  for (const std::string& t : {text, text.substr(0, text.size() - 16) + "}"}) {
    auto back = read_output(t);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_TRUE(*back);
    EXPECT_FALSE((*back)->overlay);
  }
}

// The JSON of a fresh Output with one part replaced.
std::string with_field(std::string_view key, std::string_view value) {
  const std::string text = json::to_json(Output::create());
  const std::string marker = fmt::format("\"{}\":", key);
  // The first match is the top-level key, because a fresh Output has a null overlay and so no
  // second fifo or events. The key must occur in the text, or the position is meaningless.
  const std::size_t at = text.find(marker) + marker.size();
  // The reader walks over the old value whatever its nesting, and its offset is then the value's
  // length in the text.
  json::Reader r(std::string_view(text).substr(at));
  r.skip_value();
  return text.substr(0, at) + std::string(value) + text.substr(at + r.offset());
}

TEST(AudioJson, HostileRecordsAreRefused) {
  const Output fresh = Output::create();
  const std::string fifo = json::to_json(fresh.fifo[0]);
  // The pair of synthesisers with one field of the first replaced.
  auto fifo_with = [&](std::string_view key, std::string_view value) {
    const std::string marker = fmt::format("\"{}\":", key);
    const std::size_t at = fifo.find(marker) + marker.size();
    // The value is taken to end at the next comma or closing brace, so this works for number
    // fields such as y and t_next but not for arrays.
    const std::size_t end = fifo.find_first_of(",}", at);
    return "[" + fifo.substr(0, at) + std::string(value) + fifo.substr(end) + "," + fifo + "]";
  };
  std::string hist23 = "[[";
  for (int i = 0; i < 23; ++i) hist23 += i ? ",0.0" : "0.0";
  hist23 += "]," + json::to_json(fresh.psg.hist[1]) + "]";
  std::string long_queue = "[[";
  // The loop includes 4096 itself, which makes 4097 events, one over the limit.
  for (int i = 0; i <= 4096; ++i) long_queue += i ? ",[0.5,1]" : "[0.5,1]";
  long_queue += "],[]]";
  // A state can also be given as a plain array in field order; this one stops before the overlay,
  // the seventh element.
  const std::string six = fmt::format("[{},{},{},{},{},{}]", json::to_json(fresh.fifo), json::to_json(fresh.events),
                                      json::to_json(fresh.psg), json::to_json(fresh.psg_samples),
                                      json::to_json(fresh.dc), json::to_json(fresh.samples));

  // Refused on reading, with the reader's text.
  struct Refused {
    const char* name;
    std::string text;
    std::string error;
  };
  // 1e39 is a valid f64 but exceeds the f32 range of about 3.4e38, while 1e400 is too large even
  // for an f64, so the two fail with different errors.
  const std::vector<Refused> refused = {
      {"NaN written as null", with_field("fifo", fifo_with("y", "null")), "invalid type: null, expected f32"},
      {"infinite f32", with_field("fifo", fifo_with("level", "1e39")),
       "invalid value: floating point `1e39`, expected a finite f32"},
      {"infinite f64", with_field("fifo", fifo_with("t_next", "1e400")), "number out of range"},
      {"one synthesiser", with_field("fifo", "[" + fifo + "]"), "invalid length 1, expected an array of length 2"},
      {"event sample 128", with_field("events", "[[[128,256]],[]]"), "invalid value: integer `128`, expected i8"},
      {"negative period", with_field("events", "[[[1,-1]],[]]"), "invalid value: integer `-1`, expected u32"},
      {"event of one number", with_field("events", "[[[1]],[]]"), "invalid length 1, expected a tuple of size 2"},
      {"history row of 23",
       with_field("psg", fmt::format("{{\"table\":[],\"hist\":{},\"ratio\":1.0,\"frac\":0.0}}", hist23)),
       "invalid length 23, expected an array of length 24"},
      {"array form of 6", six, "invalid length 6, expected struct Output with 7 elements"},
  };
  for (const auto& c : refused) {
    auto back = read_output(c.text);
    ASSERT_FALSE(back) << c.name;
    EXPECT_TRUE(back.error().message.starts_with(c.error)) << c.name << ": " << back.error().message;
  }

  // Well-formed records of states that cannot run: is_valid refuses them.
  struct Unusable {
    const char* name;
    std::string text;
  };
  // Reading checks the form and the number types, not whether the state can run, so code that
  // restores a state has to call is_valid after a successful read.
  const std::vector<Unusable> unusable = {
      {"t_next 0", with_field("fifo", fifo_with("t_next", "0.0"))},
      {"t_next huge", with_field("fifo", fifo_with("t_next", "1e300"))},
      {"t_next huge negative", with_field("fifo", fifo_with("t_next", "-1e300"))},
      {"overlay queue over its limit",
       with_field("overlay", fmt::format("{{\"fifo\":[{},{}],\"events\":{}}}", fifo, fifo, long_queue))},
  };
  for (const auto& c : unusable) {
    auto back = read_output(c.text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message;
    ASSERT_TRUE(*back) << c.name;
    EXPECT_FALSE((*back)->is_valid()) << c.name;
  }
}

TEST(AudioJson, UndeclaredKeysAreSkippedInEveryRecord) {
  const Output o = busy_output();
  std::string text = json::to_json(o);
  // A "note" key at the front of every object of the form.
  std::string noted;
  for (char ch : text) {
    noted += ch;
    // The comma after the note is legal because the objects of the form are not empty. Their text
    // holds keys and numbers without braces of their own, so a brace found here opens an object.
    if (ch == '{') noted += "\"note\":[1,{\"x\":2}],";
  }
  auto back = json::from_json<Output>(noted);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
}

}  // namespace
}  // namespace corvanta
