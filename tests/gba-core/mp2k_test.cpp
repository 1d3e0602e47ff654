// The MP2K re-mixer on driver state laid out in a bare bus.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/mp2k.h"
#include "gba-core/src/rdrv.h"
#include "gba-core/src/remix.h"
#include "tests/support/hostile_words.h"
#include "tests/support/interpreted_driver.h"
#include "tests/support/mp2k_state.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spectrum.h"

namespace {

using namespace corvanta::testing;
using gba::GuestView;
using gba::MemMap;
using gba::Mp2kMixer;

// Feeds the re-mixer guest memory written by hand and checks the volumes, ramps, reverb, verdict
// and trace lines it derives. In most tests a channel record goes into the bus first, a hook call
// makes the mixer read it, and mix calls then pull out one left and right pair at a time. A record
// written after a hook waits for the next hook. Time is a cycle cursor, with 256 cycles to an
// output sample. Some tests go through the CPU's registers or an interpreted driver instead, which
// brings in key matching and the audio catch-up.
constexpr std::uint32_t kKey = 0x08001235;  // a Thumb routine

// The mixer lives in the machine's bus, so the fixture owns the machine and hands out a reference
// that holds only once the constructor has attached the mixer. The state is kept because channel
// records are placed relative to the driver record.
struct Mp2kBus {
  gba::Machine machine = gba::Machine::create({});
  Mp2kDriverState state;

  explicit Mp2kBus(Mp2kDriverState s = {}, std::uint32_t ring_pairs = gba::kMp2kDefaultRingPairs) : state(s) {
    write_mp2k_state(machine.bus, state);
    write_mp2k_waves(machine.bus);
    const std::uint32_t keys[] = {kKey};
    // ASSERT_TRUE returns from its function and cannot stand in a constructor, so a failed attach
    // is recorded here and the test runs on.
    EXPECT_TRUE(gba::attach_mp2k_mixer(machine.bus, keys, ring_pairs).has_value());
  }
  Mp2kMixer& mixer() { return *machine.bus.mp2k_mixer; }
  void channel(unsigned i, const Mp2kChannelRecord& c) { write_mp2k_channel(machine.bus, state, i, c); }
  // The cursor is the cycle at which the driver's routine is reached. Passing it by hand lets a
  // test choose the time between two frames without running the CPU.
  void hook(std::uint64_t cursor) { gba::mp2k_hook(mixer(), GuestView::of(machine.bus), cursor, kKey); }
  // The low byte of fifo is the sample on FIFO A and the high byte the one on FIFO B.
  std::pair<float, float> mix(std::uint16_t fifo = 0) { return gba::mp2k_mix(mixer(), GuestView::of(machine.bus), fifo); }
};

TEST(Mp2kBuilder, RefusesKeyCountsRingsAndGainsOutOfRange) {
  MemMap bus = MemMap::create({});
  const std::vector<std::uint32_t> five(5, kKey), none;
  EXPECT_EQ(gba::attach_mp2k_mixer(bus, five).error().message, "MP2K re-mixer takes 1 to 4 hook keys, not 5");
  EXPECT_FALSE(gba::attach_mp2k_mixer(bus, none).has_value());
  const std::uint32_t one[] = {kKey};
  EXPECT_FALSE(gba::attach_mp2k_mixer(bus, one, 0).has_value());
  EXPECT_FALSE(gba::attach_mp2k_mixer(bus, one, 10, std::nanf("")).has_value());
  // None of the four refused calls may leave a mixer in the slot.
  EXPECT_FALSE(bus.mp2k_mixer);
  const std::vector<std::uint32_t> four = {1, 2, 3, 4};
  // Four keys is the upper limit, so this succeeds where five failed. The last two arguments are
  // the ring's length in pairs and the shadow's gain.
  ASSERT_TRUE(gba::attach_mp2k_mixer(bus, four, 7, 2.0f).has_value());
  EXPECT_TRUE(bus.tap_channels);
  EXPECT_TRUE(bus.mp2k_mixer->engaged);
  EXPECT_EQ(bus.mp2k_mixer->keys().size(), 4u);
  EXPECT_EQ(bus.mp2k_mixer->reverb_ring.size(), 7u);
  EXPECT_EQ(bus.mp2k_mixer->shadow.gain, 2.0f);
}

// Each row of the driver's envelope rules: the levels this frame and the
// next, read back through the volumes (master volume 15, full right and
// left volumes: vol = (level * 255 >> 8) / 256).
TEST(Mp2kHook, EnvelopeRulesGiveTheLevelsOfThisFrameAndTheNext) {
  struct Case {
    const char* row;
    Mp2kChannelRecord c;
    // Levels run from 0 to 255; next is the level the mixer foresees for the following frame.
    std::uint32_t now, next;
    bool active;
  };
  // Status and envelope come first, as the state before the frame, and then the envelope settings
  // applied to it. Fields not named keep the record's defaults.
  auto rec = [](std::uint8_t status, std::uint8_t env, std::uint8_t attack, std::uint8_t decay, std::uint8_t sustain,
                std::uint8_t release, std::uint8_t echo_volume = 0, std::uint8_t echo_length = 0) {
    return Mp2kChannelRecord{.status = status, .attack = attack, .decay = decay, .sustain = sustain, .release = release,
                             .envelope = env, .echo_volume = echo_volume, .echo_length = echo_length};
  };
  // Status 0x80 starts a note, 0x40 stops it and 0x04 is echo; low bits 3 mean attack and 2 decay.
  // Attack adds and stops at 255: 200 + 200 gives 255. Decay and release multiply and shift: 200 *
  // 192 >> 8 is 150, then 150 * 192 >> 8 is 112. A falling level is held up by the sustain level
  // or the echo volume, so 200 released at 128 gives 100 and then 60 instead of 50 when the echo
  // volume is 60. With neither to hold it, a level of 0 ends the channel.
  const std::vector<Case> cases = {
      {"start", rec(0x80, 0, 100, 0, 0, 0), 100, 200, true},
      {"start, attack 200", rec(0x80, 0, 200, 0, 0, 0), 200, 255, true},
      {"start, attack 255", rec(0x80, 0, 255, 128, 60, 0), 255, 127, true},
      {"start, attack 255, high sustain", rec(0x80, 0, 255, 128, 200, 0), 255, 200, true},
      {"start and stop", rec(0xC0, 0, 100, 0, 0, 0), 0, 0, false},
      {"echo", rec(0x04, 90, 0, 0, 0, 0, 0, 2), 90, 90, true},
      {"echo, length 1", rec(0x04, 90, 0, 0, 0, 0, 0, 1), 0, 0, false},
      {"stop", rec(0x40, 200, 0, 0, 0, 128), 100, 50, true},
      {"stop, next at echo volume", rec(0x40, 200, 0, 0, 0, 128, 60), 100, 60, true},
      {"stop at echo volume", rec(0x40, 100, 0, 0, 0, 128, 60), 60, 60, true},
      {"stop, silent", rec(0x40, 1, 0, 0, 0, 128, 0), 0, 0, false},
      {"decay", rec(0x02, 200, 0, 192, 50, 0), 150, 112, true},
      {"decay to sustain", rec(0x02, 60, 0, 192, 50, 0), 50, 50, true},
      {"decay, no sustain, echo", rec(0x02, 60, 0, 128, 0, 0, 40), 40, 40, true},
      {"decay, no sustain, silent", rec(0x02, 1, 0, 128, 0, 0, 0), 0, 0, false},
      {"decay, no sustain, above the echo volume", rec(0x02, 100, 0, 128, 0, 0, 40), 50, 25, true},
      {"attack", rec(0x03, 100, 50, 0, 0, 0), 150, 200, true},
      {"attack reaches the top", rec(0x03, 220, 50, 128, 10, 0), 255, 127, true},
      {"phase 1", rec(0x01, 77, 0, 0, 0, 0), 77, 77, true},
      {"idle", rec(0x00, 77, 0, 0, 0, 0), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    // A new bus for each row keeps one row's envelope and ramp out of the next.
    Mp2kBus b;
    b.channel(0, c.c);
    b.hook(0x10000);
    const gba::Mp2kChannel& ch = b.mixer().channels[0];
    ASSERT_EQ(ch.active, c.active);
    // A silent channel's volumes carry no meaning here, so they are not compared.
    if (!c.active) continue;
    // The shift drops the fraction before the division: level 100 gives 25500 >> 8 = 99, so 99 /
    // 256. Dividing by a power of two is exact in a float, which is why the checks can ask for
    // equality.
    auto vol = [](std::uint32_t level) { return static_cast<float>((level * 255) >> 8) / 256.0f; };
    EXPECT_EQ(ch.vol_now[0], vol(c.now));
    EXPECT_EQ(ch.vol_now[1], vol(c.now));
    EXPECT_EQ(ch.vol_next[0], vol(c.next));
  }
}

TEST(Mp2kHook, RefusedNotesAndVoicesAreSilent) {
  struct Case {
    const char* change;
    std::uint8_t type;
    std::uint32_t length, loop_start;
    bool active;
    std::uint64_t rejects;
  };
  // The limit for the loop start is the length itself: 100 of 100 still plays and 101 is refused.
  // The PSG voice is silent too, but is passed over without counting as a reject.
  const std::vector<Case> cases = {
      {"a playable wave", 0, 100, 20, true, 0},    {"length 0", 0, 0, 0, false, 1},
      {"loop start past the end", 0, 100, 101, false, 1}, {"loop start at the end", 0, 100, 100, true, 0},
      {"reversed", 0x10, 100, 20, false, 1},       {"a PSG voice", 0x03, 100, 20, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Mp2kBus b;
    // The constructor has written a playable wave, so a row replaces just the loop start at offset
    // 8 and the length at offset 12. This has to happen before the hook, which judges the note.
    poke_guest32(b.machine.bus, kMp2kWave + 8, c.loop_start);
    poke_guest32(b.machine.bus, kMp2kWave + 12, c.length);
    b.channel(0, Mp2kChannelRecord{.type = c.type});
    b.hook(0x10000);
    EXPECT_EQ(b.mixer().channels[0].active, c.active);
    EXPECT_EQ(b.mixer().voice_rejects, c.rejects);
  }
}

TEST(Mp2kWave, CompressedWavesDecodeBlockByBlock) {
  Mp2kBus b;
  b.channel(0, Mp2kChannelRecord{.type = 0x20, .wave = kMp2kCompressedWave});
  b.hook(0x10000);
  gba::Mp2kChannel& ch = b.mixer().channels[0];
  ASSERT_TRUE(ch.active);
  const GuestView view = GuestView::of(b.machine.bus);
  // Samples 63 and 64 lie on either side of a block boundary, and the step from 127 to -128 is one
  // up with 8-bit wraparound. The last entry asks for sample 3 again after the second block was
  // read, so the decoder must go back to the first block.
  const std::vector<std::pair<std::uint32_t, float>> golden = {
      {0, 10}, {1, 59}, {2, -5}, {3, -6}, {4, -5}, {10, 1}, {63, 54}, {64, 127}, {65, -128}, {66, -127}, {3, -6},
  };
  for (const auto& [index, value] : golden) EXPECT_EQ(gba::mp2k_sample_at(ch, view, index), value) << index;

  // A wave whose second block is cut short by the image's end reads 0 there.
  auto image = b.machine.bus.rom.make_mut();
  // The mask turns the guest address into an offset in the image. What stays is the 16-byte wave
  // header and 52 bytes of data, which hold the whole first block but not the second.
  image.resize((kMp2kCompressedWave & 0x1FFFFFF) + 16 + 52);
  b.machine.bus.rom = gba::SharedRom::from_bytes(image);
  // The last lookup left the first block in the channel's cache. Without this reset sample 2 would
  // be answered from there and not from the shortened image.
  ch.cached_block = gba::kMp2kNoBlock;
  const GuestView cut = GuestView::of(b.machine.bus);
  EXPECT_EQ(gba::mp2k_sample_at(ch, cut, 2), -5);
  EXPECT_EQ(gba::mp2k_sample_at(ch, cut, 64), 0);
}

TEST(Mp2kHook, RampsStartOnlyAfter0x4000CyclesAndAreClamped) {
  Mp2kBus b;
  b.hook(0x3FFF);  // the first hook, before cycle 0x4000: no ramp
  EXPECT_EQ(b.mixer().ramp_len, 0u);
  b.channel(0, Mp2kChannelRecord{});
  // With a ramp length of 0 the mix must not divide by it, or the output would stop being finite.
  EXPECT_TRUE(std::isfinite(b.mix().first));
  // The previous hook came one cycle earlier, yet a ramp starts now. The 0x4000 cycles are
  // therefore counted from the last ramp start, here still 0, and a hook that starts no ramp does
  // not move that point.
  b.hook(0x4000);
  EXPECT_EQ(b.mixer().ramp_len, 256u);  // 0x40 samples, at least 256
  // Ten samples move the ramp to position 10, which lets the next check tell a kept ramp from a
  // restarted one.
  for (int i = 0; i < 10; ++i) b.mix();
  b.hook(0x4000 + 0x3FFF);  // kept
  EXPECT_EQ(b.mixer().ramp_pos, 10u);
  b.hook(0x4000 + 0x200000);  // 8192 samples at most
  EXPECT_EQ(b.mixer().ramp_len, 8192u);
  EXPECT_EQ(b.mixer().ramp_pos, 0u);
  // 0x80000 cycles at 256 to a sample are 0x800 samples, which lies between both limits and is
  // used unchanged.
  b.hook(0x4000 + 0x200000 + 0x80000);
  EXPECT_EQ(b.mixer().ramp_len, 0x800u);
}

TEST(Mp2kHook, ChannelCountsAreClampedAndNarrowedKeys) {
  for (const auto& [count, live] : std::vector<std::pair<std::uint8_t, int>>{{0, 1}, {5, 5}, {20, 12}}) {
    Mp2kBus b(Mp2kDriverState{.channels = count});
    // All twelve records start a note, so the number of active channels shows directly how many
    // the hook visited.
    for (unsigned i = 0; i < 12; ++i) b.channel(i, Mp2kChannelRecord{});
    b.hook(0x10000);
    int active = 0;
    for (const auto& c : b.mixer().channels) active += c.active;
    EXPECT_EQ(active, live) << int{count};
  }
  // Of several keys the first to match stays the only one.
  gba::Machine m = gba::Machine::create({});
  const std::vector<std::uint32_t> keys = {0x08000101, 0x08000201, 0x08000301};
  ASSERT_TRUE(gba::attach_mp2k_mixer(m.bus, keys).has_value());
  // The program counter holds the second key without its Thumb bit, and bit 5 of the status
  // register, set next, says that the CPU is in Thumb state.
  m.cpu.regs[15] = 0x08000200;
  m.cpu.cpsr |= 0x20;
  gba::run_remixer_hooks(m);
  EXPECT_EQ(m.bus.mp2k_mixer->hook_calls, 1u);
  EXPECT_EQ(m.bus.mp2k_mixer->map_misses, 1u);  // no driver record in this bus
  ASSERT_EQ(m.bus.mp2k_mixer->keys().size(), 1u);
  EXPECT_EQ(m.bus.mp2k_mixer->keys()[0], 0x08000201u);
}

// A one-sample impulse in the guest model comes back through the reverb
// dma_period x 1097 samples later (and one sample earlier, from the
// neighbouring pair), taken modulo the ring's length.
TEST(Mp2kMix, ReverbReturnsAnImpulseAfterTheDmaPeriod) {
  // The second ring is shorter than the delay: 1097 modulo 100 leaves 97. The first holds 16
  // periods of 1097.
  for (const auto& [ring, delay] : std::vector<std::pair<std::uint32_t, std::size_t>>{{17552, 1097}, {100, 97}}) {
    SCOPED_TRACE(ring);
    // The engine's rate equals the output's 65536 samples a second, as does the default note
    // frequency, so each mix call moves on by one wave sample and the impulse fills just one
    // output.
    Mp2kBus b(Mp2kDriverState{.reverb = 64, .rate = 65536}, ring);
    std::vector<std::uint8_t> impulse(100, 0);
    impulse[0] = 127;
    write_mp2k_wave(b.machine.bus, kMp2kWave, false, 0, 100, impulse);
    b.channel(0, Mp2kChannelRecord{});
    // A cursor below 0x4000 starts no ramp, so the first sample is not faded in.
    b.hook(0x100);
    std::vector<float> out;
    for (std::size_t i = 0; i < delay + 4; ++i) out.push_back(b.mix().first);
    EXPECT_GT(out[0], 0.0f);
    for (std::size_t i = 1; i < delay - 1; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_GT(out[delay - 1], 0.0f);
    EXPECT_GT(out[delay], 0.0f);
    EXPECT_EQ(out[delay + 1], 0.0f);
  }
}

// A sine wave re-mixed: the Goertzel peak lies at the guest's pitch, and the
// shadow, fed the guest's own held output as its canon, calls a steady
// second Good.
TEST(Mp2kMix, ASinePlaysAtTheGuestPitchAndASteadySecondIsGood) {
  Mp2kBus b;
  std::vector<std::uint8_t> sine;
  // One period fills the 100 samples. The cast to an unsigned byte keeps the bit pattern of the
  // negative half, as the wave data is signed.
  for (int i = 0; i < 100; ++i) sine.push_back(static_cast<std::uint8_t>(std::lround(100 * std::sin(2 * std::numbers::pi * i / 100))));
  write_mp2k_wave(b.machine.bus, kMp2kWave, true, 0, 100, sine);
  // 65536 * 13379 is 876806144, which still fits a signed 32-bit product; after the division and
  // the factor 3 the result is 40137.
  const std::uint32_t frequency = 0x10000 * 13379 / 65536 * 3;  // 3 samples per engine sample
  b.channel(0, Mp2kChannelRecord{.attack = 255, .decay = 255, .sustain = 255, .frequency = frequency});
  std::vector<float> out;  // left, right
  // From the second frame on the record must look as the driver leaves it, past the start with a
  // full envelope. Keeping the start bit set would begin the note again in every frame.
  Mp2kChannelRecord playing{.status = 0x03, .attack = 255, .decay = 255, .sustain = 255, .envelope = 255, .frequency = frequency};
  for (int frame = 0; frame < 80; ++frame) {
    // A frame is 228 lines of 1232 cycles, or 280896. At 256 cycles to a sample that is 1097.25
    // samples, of which 1097 are mixed.
    b.hook(0x10000 + frame * 280896ull);
    b.channel(0, playing);
    for (int i = 0; i < 1097; ++i) {
      const gba::Mp2kChannel& c = b.mixer().channels[0];
      // The guest plays right on FIFO A and left on FIFO B.
      const auto byte = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(c.held * 127.0f * (255.0f / 256.0f))));
      const auto [l, r] = b.mix(static_cast<std::uint16_t>(byte | (byte << 8)));
      out.push_back(l);
      out.push_back(r);
    }
  }
  // 40137 wave samples a second over a period of 100 give 401.37 Hz.
  const double pitch = frequency / 65536.0 * 65536.0 / 100.0;
  // 80 frames yield 87760 pairs; taking the last 65536 leaves out the beginning of the note.
  const auto last_second = std::span<const float>(out).last(2 * 65536);
  auto power = [&](double f) { return tone_power(last_second, 0, f); };
  EXPECT_GT(power(pitch), 100 * power(pitch * 1.25));
  EXPECT_GT(power(pitch), 100 * power(pitch * 0.8));
  EXPECT_EQ(b.mixer().verdict, gba::ShadowVerdict::Good)
      << b.mixer().shadow.last_correlation << " " << b.mixer().shadow.last_ratio;
}

TEST(Mp2kSlots, HooksRunInSlotOrderAndMixOnlyOnceMapped) {
  gba::Machine m = gba::Machine::create({});
  Mp2kDriverState state;
  write_mp2k_state(m.bus, state);
  write_mp2k_waves(m.bus);
  write_mp2k_channel(m.bus, state, 0, Mp2kChannelRecord{});
  const std::uint32_t keys[] = {kKey};
  ASSERT_TRUE(gba::attach_mp2k_mixer(m.bus, keys).has_value());
  // Not mapped yet: the catch-up adds nothing.
  m.bus.clock = 0x1000;
  m.bus.audio_catch_up(m.bus.clock);
  EXPECT_TRUE(m.bus.hle_tap.empty());
  m.cpu.regs[15] = kKey & ~1u;
  m.cpu.cpsr |= 0x20;
  gba::run_remixer_hooks(m);
  EXPECT_TRUE(m.bus.mp2k_mixer->mapped);
  // 0x1000 more cycles are 16 samples, and each is stored as a left and a right float.
  m.bus.clock += 0x1000;
  m.bus.audio_catch_up(m.bus.clock);
  EXPECT_EQ(m.bus.hle_tap.size(), 2u * 16);
  // With the in-house slot filled too, both mix into hle_tap: MP2K's pair first.
  ASSERT_TRUE(gba::attach_rdrv_mixer(m.bus, gba::AudioShadow{}).has_value());
  m.bus.rdrv_mixer->engaged = true;
  m.bus.hle_tap.clear();
  // These 0x100 cycles are a single sample, so four floats mean that both mixers added one pair.
  m.bus.clock += 0x100;
  m.bus.audio_catch_up(m.bus.clock);
  ASSERT_EQ(m.bus.hle_tap.size(), 4u);
  EXPECT_NE(m.bus.hle_tap[0], 0.0f);
  EXPECT_EQ(m.bus.hle_tap[2], 0.0f);  // the in-house re-mixer has no voices
  EXPECT_FALSE(m.fork().has_value());
}

// The miniature MP2K-style driver in mode interp: its per-frame routine is
// the hook; FIFO A carries its right side and FIFO B its left.
struct InterpretedMp2k : InterpretedDriver {
  InterpretedMp2k() : InterpretedDriver("mp2k_driver.gba") {
    // The image holds the address of its own per-frame routine in this word, so the key is read
    // from it and not fixed in the test.
    const std::uint32_t keys[] = {machine.bus.read32(0x080000C4)};
    EXPECT_EQ(keys[0] & 1, 1u);
    EXPECT_TRUE(gba::attach_mp2k_mixer(machine.bus, keys).has_value());
  }
  Mp2kMixer& mixer() { return *machine.bus.mp2k_mixer; }
};

TEST(Mp2kDriverInterp, PlaysTheGuestPitchGetsTheVerdictGoodAndReleases) {
  InterpretedMp2k d;
  d.frames(130, 130);
  EXPECT_TRUE(d.mixer().mapped);
  EXPECT_GE(d.mixer().hook_calls, 129u);
  // This is the last half second, 32768 stereo pairs.
  const auto last = std::span<const float>(d.tap).last(2 * 32768);
  const double pitch = 13379.0 / 100.0;
  EXPECT_GT(tone_power(last, 0, pitch), 100 * tone_power(last, 0, pitch * 1.25));
  EXPECT_GT(tone_power(last, 1, pitch), 100 * tone_power(last, 1, pitch * 0.8));
  EXPECT_EQ(d.mixer().verdict, gba::ShadowVerdict::Good)
      << d.mixer().shadow.last_correlation << " " << d.mixer().shadow.last_ratio;
  // The guest's driver takes this word as the signal to release its note, and the 40 frames that
  // follow give the release time to run out.
  d.machine.bus.write32(0x02000000, 1);
  d.frames(40, 40);
  double late = 0.0;
  // Summing magnitudes keeps positive and negative samples from cancelling, so exactly 0 means
  // that the last 1000 pairs are all silent.
  for (std::size_t i = d.tap.size() - 2000; i < d.tap.size(); ++i) late += std::fabs(d.tap[i]);
  EXPECT_EQ(late, 0.0);
  EXPECT_FALSE(d.mixer().channels[0].active);
}

// With RECOMP_MP2K_TRACE set: note starts, the traced channels and every
// thirtieth map.
TEST(Mp2kTraceLines, NoteStartsChannelsAndEveryThirtiethMap) {
  // The variable is set before the bus is built and, being declared first, is restored after the
  // bus is gone.
  const ScopedEnv trace("RECOMP_MP2K_TRACE", "1");
  Mp2kBus b(Mp2kDriverState{.reverb = 5, .channels = 4, .volume = 9});
  b.channel(0, Mp2kChannelRecord{.right = 200, .left = 100, .attack = 64, .count = 7, .frequency = 0x20000});
  testing::internal::CaptureStderr();
  b.hook(0x10000);
  b.channel(0, Mp2kChannelRecord{.status = 0x03, .right = 200, .left = 100, .attack = 64, .envelope = 64});
  // These 29 calls bring the hook count to 30, the first count at which a map line is due.
  for (int i = 1; i < 30; ++i) b.hook(0x10000 + 0x100 * i);
  const std::string err = testing::internal::GetCapturedStderr();
  // The master volume scales the level by (9 + 1) / 16, then each side's volume applies: level 64
  // becomes 40, and 40 * 200 >> 8 = 31 on the right and 40 * 100 >> 8 = 15 on the left. The second
  // hook adds the attack of 64, which gives 128 and so 62 and 31.
  const std::vector<std::string> golden = {
      "mp2k note-on hook=1 ch=0 count=7 freq=131072 wav=08100000\n",
      "mp2k trace hook=1 ch=0 status=80 type=00 env=0 env_now=64 mv=9 vol_rl=(200,100) guest_envRL=(0,0) "
      "mine_envRL=(31,15) freq=131072 pos=0/100\n",
      "mp2k trace hook=2 ch=0 status=03 type=00 env=64 env_now=128 mv=9 vol_rl=(200,100) guest_envRL=(0,0) "
      "mine_envRL=(62,31) freq=65536 pos=0/100\n",
      "mp2k map hook=30 mv=9 maxch=4 rev=5 freq=13379: [0] st=03 ty=00 env=64 eRL=(0,0) vRL=(200,100)\n",
  };
  // Searching for each line separately allows other trace output in between.
  for (const std::string& line : golden) EXPECT_NE(err.find(line), std::string::npos) << line << "in\n" << err;
}

// Random driver records, channel records and waves: no crash and only
// finite output.
TEST(Mp2kHostileMemory, RandomImagesGiveOnlyFiniteOutput) {
  const std::uint32_t edges[] = {0x03007FF0, 0x0203FFB0, 0x03007FC0, kMp2kWave, kMp2kCompressedWave, 0xFFFFFFFF,
                                 0x00000000, 0x03000000, 0x0DFFFFF0, 0x68736D54, 0x01000000, 0x00000064};
  // A fixed seed makes a failing image number repeatable.
  HostileWords rng{0xD1B54A32D192ED03ull, edges};
  Mp2kBus b(Mp2kDriverState{.reverb = 127}, 100);
  MemMap& bus = b.machine.bus;
  std::uint64_t cursor = 0;
  for (int image = 0; image < 100000; ++image) {
    // The driver record takes 0x50 bytes and is followed by twelve channel records of 0x40 bytes.
    for (std::uint32_t a = 0; a < 0x50 + 0x40 * 12; a += 4) poke_guest32(bus, b.state.record + a, rng.word());
    // Three images in four get the word back that marks a valid record, so the hook goes on to the
    // random channels; the rest test the refusal.
    if (image % 4 != 0) poke_guest32(bus, b.state.record, 0x68736D54);
    if (image % 8 == 0) poke_guest32(bus, 0x03007FF0, rng.word());
    // The record pointer was randomised in the image before and is put back here, so it is wrong
    // for one image in eight.
    if (image % 8 == 1) poke_guest32(bus, 0x03007FF0, b.state.record);
    if (image % 16 == 0) {
      for (std::uint32_t a = 0; a < 0x100; a += 4) poke_guest32(bus, kMp2kWave + a, rng.word());
    }
    const std::uint64_t r = rng.next();
    // Steps below 0x10000 cycles fall on both sides of the 0x4000 needed for a new ramp.
    cursor += (r >> 8) % 0x10000;
    b.hook(cursor);
    for (int i = 0; i < 4; ++i) {
      const auto [left, right] = b.mix(static_cast<std::uint16_t>(r >> 48));
      ASSERT_TRUE(std::isfinite(left) && std::isfinite(right)) << "image " << image;
    }
  }
  // Both counts guard the test itself: without them it could pass with nearly all images refused,
  // or nearly none.
  EXPECT_GT(b.mixer().map_misses, 1000u);
  EXPECT_GT(b.mixer().hook_calls - b.mixer().map_misses, 1000u);
}

}  // namespace
