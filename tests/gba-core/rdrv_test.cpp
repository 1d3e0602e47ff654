// The in-house driver re-mixer: the guest view, the slot contract, the
// driver analysis on synthetic driver images, and the re-mix of a guest
// driver played by a model of it that writes the channel records per tick.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/exec_json.h"
#include "gba-core/src/rdrv.h"
#include "gba-core/src/remix.h"
#include "src/common/json.h"
#include "tests/support/hostile_words.h"
#include "tests/support/interpreted_driver.h"
#include "tests/support/rdrv_blob.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spectrum.h"

namespace {

using corvanta::testing::emit;
using corvanta::testing::expected_driver;
using corvanta::testing::HostileWords;
using corvanta::testing::poke_guest32;
using corvanta::testing::RdrvBlob;
using corvanta::testing::RdrvChannel;
using corvanta::testing::write_channel;
using corvanta::testing::write_instrument;
using corvanta::testing::write_rdrv_blob;
using gba::GuestView;
using gba::MemMap;
using gba::RdrvMixer;

// Words are little-endian and may be unaligned. Near the end of a region a byte can be readable
// where a word is not, so each case states both results.
TEST(GuestView, ReadsTheThreeRegionsWithMirrorsAndNothingElse) {
  // The image has six bytes, so the last whole word starts at offset 2 (bytes 0x12 to 0x15), and
  // offset 3 would already need a seventh byte.
  MemMap bus = MemMap::create({0x10, 0x11, 0x12, 0x13, 0x14, 0x15});
  for (std::uint32_t i = 0; i < 8; ++i) {
    bus.iwram[i] = static_cast<std::uint8_t>(0xA0 + i);
    bus.ewram[i] = static_cast<std::uint8_t>(0xB0 + i);
  }
  // Only the outer two of the last four IWRAM bytes are set, so the last word reads 0xC40000C1.
  // One byte further on, the view must give no word instead of wrapping round to 0xA0 at the
  // start.
  bus.iwram[0x7FFC] = 0xC1;
  bus.iwram[0x7FFF] = 0xC4;
  const GuestView view = GuestView::of(bus);
  struct Case {
    std::uint32_t addr;
    std::optional<std::uint32_t> word;
    std::optional<std::uint8_t> byte;
  };
  const std::vector<Case> cases = {
      {0x03000000, 0xA3A2A1A0, 0xA0},
      {0x03000001, 0xA4A3A2A1, 0xA1},  // unaligned
      {0x03FF8002, 0xA5A4A3A2, 0xA2},  // IWRAM mirror
      {0x02000004, 0xB7B6B5B4, 0xB4},
      {0x02FC0000, 0xB3B2B1B0, 0xB0},  // EWRAM mirror
      {0x08000000, 0x13121110, 0x10},
      {0x0A000002, 0x15141312, 0x12},  // cartridge mirror
      {0x0DFFFFFF, std::nullopt, std::nullopt},
      {0x08000003, std::nullopt, 0x13},  // the word passes the image's end
      {0x08000006, std::nullopt, std::nullopt},
      {0x03007FFC, 0xC4000000u | 0xC1, 0xC1},
      {0x03007FFD, std::nullopt, 0x00},  // a word past the end
      {0x03007FFF, std::nullopt, 0xC4},
      {0x0E000000, std::nullopt, std::nullopt},
      {0x04000000, std::nullopt, std::nullopt},
      {0x06000000, std::nullopt, std::nullopt},
      {0x00000000, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    EXPECT_EQ(view.word(c.addr), c.word);
    EXPECT_EQ(view.byte(c.addr), c.byte);
  }
}

// Attaches with the default mix step. The reference points into the bus's own slot, so it may be
// used only while that slot stays filled.
RdrvMixer& attach(MemMap& bus) {
  EXPECT_TRUE(gba::attach_rdrv_mixer(bus, gba::AudioShadow{}).has_value());
  return *bus.rdrv_mixer;
}

TEST(RdrvSlot, BuilderSetsItsFlagsAndRefusesBadMixSteps) {
  // Each bad step gets a fresh bus, so the checks below show that a refusal leaves the slot empty
  // and the tap flag off, with nothing carried over from an earlier round.
  for (double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    MemMap bus = MemMap::create({});
    const auto r = gba::attach_rdrv_mixer(bus, gba::AudioShadow{}, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message.starts_with("Re-mixer mix_step must be positive and finite")) << r.error().message;
    EXPECT_FALSE(bus.rdrv_mixer);
    EXPECT_FALSE(bus.tap_channels);
  }
  MemMap bus = MemMap::create({});
  const RdrvMixer& m = attach(bus);
  EXPECT_TRUE(bus.tap_channels);
  EXPECT_TRUE(m.enabled);
  EXPECT_FALSE(m.engaged);
  EXPECT_EQ(m.mix_step, 1.0);
  EXPECT_EQ(m.hold_countdown, 0.0);
}

// A filled slot blocks a fork, while a round trip through JSON succeeds and comes back with the
// slot empty. Detaching must lift the block on the same machine, which shows that the slot alone
// caused it.
TEST(RdrvSlot, FilledSlotRefusesForksAndSnapshotsDropIt) {
  gba::Machine m = gba::Machine::create({});
  attach(m.bus);
  const auto refused = m.fork();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Research fork does not support RTC or enhanced audio mixers");
  const auto restored = corvanta::json::from_json<gba::Machine>(corvanta::json::to_json(m));
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->bus.rdrv_mixer);
  gba::detach_remixer(m.bus, gba::RemixerSlot::Rdrv);
  EXPECT_TRUE(m.fork().has_value());
}

// A bus holding the synthetic driver image.
MemMap bus_with_blob(const RdrvBlob& blob) {
  MemMap bus = MemMap::create({});
  write_rdrv_blob(bus, blob);
  return bus;
}

TEST(RdrvDiscovery, SearchesOnEverySixteenthAttemptOnly) {
  const RdrvBlob blob;
  MemMap bus = bus_with_blob(blob);
  RdrvMixer& m = attach(bus);
  // Engage attempts run from the sound catch-up, one per sample.
  bus.clock = 14 * gba::kCyclesPerSample;
  // At a clock of 14 sample periods the samples 0 to 14 are due, which makes 15 attempts, one
  // short of a search. The next period brings the sixteenth.
  bus.audio_catch_up(bus.clock);
  EXPECT_EQ(m.engage_attempts, 15u);
  EXPECT_FALSE(m.engaged);
  bus.clock += gba::kCyclesPerSample;
  bus.audio_catch_up(bus.clock);
  EXPECT_EQ(m.engage_attempts, 16u);
  ASSERT_TRUE(m.engaged);
  EXPECT_EQ(m.driver, expected_driver(blob));
  EXPECT_TRUE(bus.hle_tap.empty());  // the engaging sample mixes nothing
}

TEST(RdrvDiscovery, OnlyTheFirstSignatureIsTried) {
  const RdrvBlob blob;
  MemMap bus = bus_with_blob(blob);
  // Plants a second match for the signature at a lower address than the real driver. The search
  // returns the lowest match, and no driver can be made out from there.
  emit(bus, 0x03000010, {0xE92D4000, 0xE5C53003, 0xE5851024, 0xE5C57001});
  RdrvMixer m;
  const GuestView view = GuestView::of(bus);
  EXPECT_EQ(gba::rdrv_find_signature(view), 0x03000010u);
  // With one search in sixteen attempts, 64 calls leave room for four searches, so a later search
  // falling back to the second match would show up here.
  for (int i = 0; i < 64; ++i) gba::rdrv_try_engage(m, view);
  EXPECT_FALSE(m.engaged);
  // The real driver is still intact and is accepted when its address is given directly. The
  // failure to engage therefore comes from stopping at the first match.
  EXPECT_TRUE(gba::rdrv_find_driver(view, blob.signature).has_value());
}

// Each case starts from a valid image and changes one property, mostly on both sides of a limit.
// Table records are 40 bytes long, so 640 bytes are 16 records and 680 are 17, while 100 is no
// multiple of 40. In the same way 4480 bytes are 112 records and 4520 are 113.
TEST(RdrvDiscovery, EachOneFieldChangeRefusesTheDriver) {
  struct Case {
    const char* change;
    void (*apply)(RdrvBlob&);
    bool found;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](RdrvBlob&) {}, true},
      {"prologue at 0x1FC", [](RdrvBlob& b) { b.prologue_offset = 0x1FC; }, true},
      {"prologue at 0x200", [](RdrvBlob& b) { b.prologue_offset = 0x200; }, false},
      {"one step routine", [](RdrvBlob& b) { b.step_runs = 1; }, false},
      {"table A of 16 records", [](RdrvBlob& b) { b.size_a = 640; }, true},
      {"table A of 17 records", [](RdrvBlob& b) { b.size_a = 680; }, false},
      {"table A not whole records", [](RdrvBlob& b) { b.size_a = 100; }, false},
      {"table B of 112 records", [](RdrvBlob& b) { b.size_b = 4480; }, true},
      {"table B of 113 records", [](RdrvBlob& b) { b.size_b = 4520; }, false},
      {"chunk 64", [](RdrvBlob& b) { b.chunk = 64; }, true},
      {"chunk 63", [](RdrvBlob& b) { b.chunk = 63; }, false},
      {"chunk 512", [](RdrvBlob& b) { b.chunk = 512; }, true},
      {"chunk 513", [](RdrvBlob& b) { b.chunk = 513; }, false},
      {"one interpolation run", [](RdrvBlob& b) { b.lerp_runs = 1; }, false},
      {"one indexed byte load", [](RdrvBlob& b) { b.indexed_loads = 1; }, true},
      {"gate outside IWRAM", [](RdrvBlob& b) { b.gate = 0x02000000; }, false},
      {"second volume table outside IWRAM", [](RdrvBlob& b) { b.voltab_b = 0x02000000; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    RdrvBlob blob;
    c.apply(blob);
    const MemMap bus = bus_with_blob(blob);
    const auto found = gba::rdrv_find_driver(GuestView::of(bus), blob.signature);
    // This must be an assertion on presence first, because the comparison below reads the found
    // driver and makes sense only for accepted images.
    ASSERT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, expected_driver(blob));
    }
  }
}

// Both ends of a range are inclusive. A missing or unreadable lower end counts as 0 and such an
// upper end as no limit, so "x-y" traces everything tested. Text without a dash falls back to a
// range that ends at 599. A byte that is not valid UTF-8 traces none of the ticks tested, though
// the variable still counts as present.
TEST(RdrvTrace, TheVariableSelectsTickRanges) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::uint64_t> traced, untraced;
  };
  const std::vector<Case> cases = {
      {std::nullopt, {}, {0, 1, 599}},
      {"10-20", {10, 15, 20}, {9, 21}},
      {"5-", {5, 6, 100000}, {4}},
      {"-3", {0, 1, 3}, {4}},
      {"+2-+4", {2, 4}, {1, 5}},
      {"x-y", {0, 600, 1u << 30}, {}},
      {"x", {1, 599}, {600}},
      {"", {1, 599}, {600}},
      {"\xff-", {}, {0, 1, 599, 600}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    const auto trace = gba::RdrvTrace::parse(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
    EXPECT_EQ(trace.present, c.value.has_value());
    for (std::uint64_t t : c.traced) EXPECT_TRUE(trace.traces_tick(t)) << t;
    for (std::uint64_t t : c.untraced) EXPECT_FALSE(trace.traces_tick(t)) << t;
  }
}

// ---- Re-mix against a model of the guest driver ----

constexpr std::uint32_t kSine = 0x08100000;  // 64-byte period, 16 periods
// 1024 is a whole number of 64-byte periods, so a jump from the end of the loop to its start
// leaves no break in the wave.
constexpr std::uint32_t kSineLength = 1024;
constexpr std::uint32_t kLooped = 0x03006000;
constexpr std::uint32_t kOneShot = 0x03006040;
// At 65536 samples a second this gives about 59.7 ticks a second, close to the console's frame
// rate.
constexpr std::uint64_t kTickSamples = 1097;
constexpr double kRate = 65536.0;

// One byte of the wave, between -100 and 100. Index 16, a quarter of the period, gives 100 and
// index 48 gives -100.
std::int8_t sine_byte(std::uint32_t i) {
  return static_cast<std::int8_t>(std::lround(100.0 * std::sin(2.0 * std::numbers::pi * (i % 64) / 64.0)));
}

// The guest side: channel records moved on by a chunk per tick, and the
// guest's own output (its engine samples held over the tick) as the FIFO.
struct GuestDriver {
  RdrvBlob blob;
  gba::Machine machine = gba::Machine::create({});
  struct Channel {
    std::uint32_t record;
    // An absolute guest address with its fraction, not an offset. It starts at kSine, and run()
    // wraps it to stay below kSine + kSineLength.
    double pos;
    double step;  // bytes per engine sample
    bool playing = true;
  };
  std::vector<Channel> channels;
  // Counts output samples over all calls of run(), so the clock derived from it keeps moving
  // forward from one call to the next.
  std::uint64_t sample = 0;
  // While false, run() still produces output but writes no records and calls no hooks, which is
  // how the tests make a stall.
  bool ticking = true;

  GuestDriver() {
    write_rdrv_blob(machine.bus, blob);
    for (std::uint32_t i = 0; i < kSineLength; ++i) corvanta::testing::poke_guest8(machine.bus, kSine + i, static_cast<std::uint8_t>(sine_byte(i)));
    // The loop length equals the whole wave and the end address lies just behind it. The one-shot
    // instrument on the next line differs only in its loop length of 0.
    write_instrument(machine.bus, kLooped, kSineLength, kSine + kSineLength);
    write_instrument(machine.bus, kOneShot, 0, kSine + kSineLength);
    // Clears the aligned word around the volume byte first, so its neighbours hold a known 0
    // whatever the byte's own alignment is.
    poke_guest32(machine.bus, blob.fxvol & ~3u, 0);
    corvanta::testing::poke_guest8(machine.bus, blob.fxvol, 128);
    EXPECT_TRUE(gba::attach_rdrv_mixer(machine.bus, gba::AudioShadow{}).has_value());
  }
  RdrvMixer& mixer() { return *machine.bus.rdrv_mixer; }

  // A new channel starts at the first byte of the wave and is playing, since the last field keeps
  // its default.
  void add(std::uint32_t record, double step) { channels.push_back({record, kSine, step}); }

  // Splits each position into a whole address and a fraction. Steps and fractions are scaled by
  // 2^23 = 8388608, so a step of 1.0 is written as 0x00800000 and 1.5 as 0x00C00000. The fraction
  // is truncated, not rounded, so it cannot reach 2^23 and spill into the whole part.
  void write_records() {
    for (const Channel& c : channels) {
      const auto whole = static_cast<std::uint32_t>(std::floor(c.pos));
      write_channel(machine.bus, c.record,
                    RdrvChannel{.status = static_cast<std::uint8_t>(c.playing ? 0x11 : 0),
                                .volume_index = 0x80,
                                .step = static_cast<std::uint32_t>(std::lround(c.step * 8388608.0)),
                                .sample = whole,
                                .fraction = static_cast<std::uint32_t>((c.pos - whole) * 8388608.0),
                                .instrument = kLooped});
    }
  }

  // Stands in for the CPU arriving at a hooked address: the program counter is set and the hooks
  // run, but no guest instruction is executed.
  void call(std::uint32_t key) {
    machine.cpu.regs[15] = key;
    gba::run_remixer_hooks(machine);
  }

  // One tick: records as the guest left them, the tick and step routines.
  void tick() {
    // The records have to be in guest memory before the hooks are called, because the mixer reads
    // them from there and not from the channel list.
    write_records();
    call(blob.tick());
    call(blob.step_routine(1));
    call(blob.step_routine(0));
  }

  // The guest's output for the output sample `i` samples after its tick.
  std::int8_t guest_output(std::uint64_t i) const {
    double sum = 0.0;
    // Number of the engine sample being held at output sample i. With a chunk of 224, samples 0 to
    // 4 give 0 and sample 5 gives 1, as 5 * 224 / 1097 is about 1.02.
    const double e = std::floor(static_cast<double>(i) * blob.chunk / kTickSamples);
    for (const Channel& c : channels) {
      if (!c.playing) continue;
      // Works from the position at the start of the tick, so run() may move the channels on only
      // after all samples of the tick are out.
      const double p = std::fmod(c.pos - kSine + e * c.step, kSineLength);
      sum += sine_byte(static_cast<std::uint32_t>(p)) * (127.0 / 128.0);
    }
    // Two voices with a peak of 100 can add up to more than a signed byte holds. The clamp keeps
    // the cast from turning a loud peak into the opposite sign.
    return static_cast<std::int8_t>(std::clamp(std::lround(sum), -128l, 127l));
  }

  // Runs `ticks` ticks of output through the machine's sound catch-up.
  void run(int ticks) {
    gba::MemMap& bus = machine.bus;
    for (int t = 0; t < ticks; ++t) {
      if (ticking) {
        // Sets the sound time to the first sample of this tick before the hooks run, so that
        // successive ticks lie 1097 sample periods apart.
        bus.audio_cursor = sample * gba::kCyclesPerSample;
        tick();
      }
      for (std::uint64_t i = 0; i < kTickSamples; ++i, ++sample) {
        // The output byte must be in place before the clock moves. Catching up one sample at a
        // time gives each sample its own byte.
        bus.fifo_sample[0] = guest_output(i);
        bus.clock = sample * gba::kCyclesPerSample;
        bus.audio_catch_up(bus.clock);
      }
      // Channels move on during a stall as well, so the guest's own output keeps playing while its
      // records stay as they were last written.
      for (Channel& c : channels) c.pos = kSine + std::fmod(c.pos - kSine + c.step * blob.chunk, kSineLength);
    }
  }
};

// Power of one frequency in the re-mixer's left output.
double tap_power(const std::vector<float>& tap, double frequency) {
  // The tap holds left and right values in turn, and index 0 picks the left one.
  return corvanta::testing::tone_power(tap, 0, frequency);
}

// The guest's pitch for a step of `step` bytes per engine sample.
double pitch(double step) { return step * 224.0 * kRate / kTickSamples / 64.0; }

// The strongest of a few candidate frequencies.
double peak_of(const std::vector<float>& tap, const std::vector<double>& candidates) {
  // Starting below zero lets the first candidate win even on silent output. On a tie the earlier
  // candidate stays.
  double best = 0.0, best_power = -1.0;
  for (double f : candidates) {
    const double p = tap_power(tap, f);
    if (p > best_power) {
      best_power = p;
      best = f;
    }
  }
  return best;
}

TEST(RdrvRemix, PlaysTheGuestPitchAndFollowsAChangeWithinOneTick) {
  GuestDriver g;
  g.add(g.blob.table_a, 1.0);
  g.run(6);
  ASSERT_TRUE(g.mixer().engaged);
  // Drops the output from engaging and settling, so the measurement covers steady playback only.
  g.machine.bus.hle_tap.clear();
  g.run(6);
  const std::vector<double> candidates = {pitch(0.5), pitch(1.0), pitch(1.5), pitch(2.0)};
  // Exact comparison of doubles works here because peak_of returns one of the candidates unchanged
  // and pitch() gives the same value for the same step.
  EXPECT_EQ(peak_of(g.machine.bus.hle_tap, candidates), pitch(1.0));
  EXPECT_GT(tap_power(g.machine.bus.hle_tap, pitch(1.0)), 100 * tap_power(g.machine.bus.hle_tap, pitch(1.5)));

  // The guest changes pitch: after one more tick the re-mix has it.
  g.channels[0].step = 1.5;
  g.machine.bus.hle_tap.clear();
  g.run(1);
  g.machine.bus.hle_tap.clear();
  g.run(3);
  EXPECT_EQ(peak_of(g.machine.bus.hle_tap, candidates), pitch(1.5));
}

TEST(RdrvRemix, TheGateSilencesTableB) {
  for (std::uint32_t gate : {0u, 1u}) {
    SCOPED_TRACE(gate);
    GuestDriver g;
    g.add(g.blob.table_b, 1.0);
    // The gate is written before the first tick, so with a gate of 1 the whole output has to be
    // exactly zero, with no sound at the start either.
    poke_guest32(g.machine.bus, g.blob.gate, gate);
    g.run(6);
    double energy = 0.0;
    for (float v : g.machine.bus.hle_tap) energy += double{v} * v;
    if (gate == 1) {
      EXPECT_EQ(energy, 0.0);
    } else {
      EXPECT_GT(energy, 100.0);
    }
  }
}

TEST(RdrvRemix, TicksCloserThan0x800CyclesCountOnce) {
  for (const std::uint64_t apart : {0x7FFu, 0x800u}) {
    GuestDriver g;
    g.run(2);
    RdrvMixer& m = g.mixer();
    const std::uint64_t before = m.hook_calls;
    // Starts well beyond the last tick of the run, so the first hook counts in both rounds and
    // only the distance to the second one decides the result.
    const std::uint64_t cursor = m.last_tick_cursor + 0x20000;
    const GuestView view = GuestView::of(g.machine.bus);
    gba::rdrv_hook(m, view, cursor, g.blob.tick());
    gba::rdrv_hook(m, view, cursor + apart, g.blob.tick());
    EXPECT_EQ(m.hook_calls - before, apart == 0x800 ? 2u : 1u) << apart;
  }
}

TEST(RdrvRemix, AStallSwitchesToRingPlaybackAndAChangedPrologueDisengages) {
  GuestDriver g;
  g.add(g.blob.table_a, 1.0);
  g.run(6);
  RdrvMixer& m = g.mixer();
  ASSERT_FALSE(m.flushed);
  g.ticking = false;
  g.machine.bus.hle_tap.clear();
  // Two ticks' worth of output without a hook, 2194 samples in all.
  g.run(2);
  EXPECT_TRUE(m.flushed);
  // After the stall limit the output is the ring's held model, not silence.
  const std::vector<float>& tap = g.machine.bus.hle_tap;
  double late = 0.0;
  // The index counts values, two for each sample, so the sum skips the first 1400 samples and
  // covers the remaining 794 or so.
  for (std::size_t i = 2 * 1400; i < tap.size(); ++i) late += double{tap[i]} * tap[i];
  EXPECT_GT(late, 10.0);
  EXPECT_TRUE(m.engaged);

  g.ticking = true;
  g.run(1);
  EXPECT_FALSE(m.flushed);
  // Overwrites the first word of the tick routine with the ARM instruction mov r0, r0. The next
  // tick hook no longer recognises the driver, counts one miss and disengages, and the searches
  // later in that run cannot find it either.
  poke_guest32(g.machine.bus, g.blob.tick(), 0xE1A00000);
  const std::uint64_t misses = m.misses;
  g.run(1);
  EXPECT_EQ(m.misses, misses + 1);
  EXPECT_FALSE(m.engaged);
}

TEST(RdrvRemix, ASecondOfSteadyToneGetsTheVerdictGood) {
  GuestDriver g;
  g.add(g.blob.table_a, 1.0);
  // Records are 40 bytes long, so this is the second record of table A. Its step of 0.75 gives a
  // second tone beside the first.
  g.add(g.blob.table_a + 40, 0.75);
  g.run(70);
  EXPECT_EQ(g.mixer().verdict, gba::ShadowVerdict::Good) << g.mixer().shadow.last_correlation << " "
                                                          << g.mixer().shadow.last_ratio;
  for (float v : g.machine.bus.hle_tap) ASSERT_TRUE(std::isfinite(v));
}

TEST(RdrvRemix, HleTapStopsAt0x20000ValuesAndNothingRunsWithoutTapChannels) {
  GuestDriver g;
  g.add(g.blob.table_a, 1.0);
  // 64 ticks are 70208 samples or 140416 values, more than the limit of 131072, so the buffer must
  // have stopped growing.
  g.run(64);
  EXPECT_EQ(g.machine.bus.hle_tap.size(), gba::kAudioBufferLimit);

  GuestDriver quiet;
  // Turned off after attaching, so the slot is filled and only the flag keeps the mixer from
  // running. Not even an engage attempt may be counted.
  quiet.machine.bus.tap_channels = false;
  quiet.add(quiet.blob.table_a, 1.0);
  quiet.run(4);
  EXPECT_TRUE(quiet.machine.bus.hle_tap.empty());
  EXPECT_EQ(quiet.mixer().engage_attempts, 0u);
}

// ---- The miniature driver in real ARM code, run in mode interp ----

constexpr double kDriverTimerRate = 16777216.0 / 1254.0;  // the driver's timer 0
// The wave has 64 bytes to a period here too, so a step of 1.0 sounds at about 209 Hz from a timer
// rate of about 13379 Hz.
double driver_pitch(double step) { return step * kDriverTimerRate / 64.0; }

struct InterpretedRdrv : corvanta::testing::InterpretedDriver {
  InterpretedRdrv() : InterpretedDriver("rdrv_driver.gba") {
    EXPECT_GT(machine.bus.rom.size(), 0u);
    EXPECT_TRUE(gba::attach_rdrv_mixer(machine.bus, gba::AudioShadow{}).has_value());
  }
  RdrvMixer& mixer() { return *machine.bus.rdrv_mixer; }
  // Writes a control word in EWRAM that the guest program reads. The tests use offset 0 to change
  // a pitch, 4 for the gate, 8 for a number of frames to stall and 0x0C to have the prologue
  // rewritten.
  void flag(std::uint32_t offset, std::uint32_t value) { machine.bus.write32(0x02000000 + offset, value); }
};

TEST(RdrvDriverInterp, FindsTheDriverAndPlaysItsPitchesFollowingAChange) {
  InterpretedRdrv d;
  d.frames(8);
  ASSERT_TRUE(d.mixer().engaged);
  EXPECT_EQ(d.mixer().driver.count_a, 2u);
  EXPECT_EQ(d.mixer().driver.count_b, 1u);
  EXPECT_GT(d.mixer().hook_calls, 4u);
  d.frames(20, 16);
  const double a0 = driver_pitch(1.0), a0_changed = driver_pitch(1.5), b0 = driver_pitch(0.75);
  // A pitch that is not being played serves as the noise floor. After the change the two pitches
  // swap roles, which shows that the old one has gone as well.
  EXPECT_GT(tap_power(d.tap, a0), 20 * tap_power(d.tap, a0_changed));
  EXPECT_GT(tap_power(d.tap, b0), 20 * tap_power(d.tap, driver_pitch(1.25)));
  d.flag(0, 1);
  d.frames(2);  // the step routine takes the flag, then one tick
  d.frames(16, 16);
  EXPECT_GT(tap_power(d.tap, a0_changed), 20 * tap_power(d.tap, a0));
}

TEST(RdrvDriverInterp, TheGateWordSilencesTableB) {
  InterpretedRdrv d;
  d.frames(24, 16);
  // Measured on the same machine before the gate word is set, so the comparison needs no absolute
  // level.
  const double open = tap_power(d.tap, driver_pitch(0.75));
  d.flag(4, 1);
  d.frames(18, 16);
  const double gated = tap_power(d.tap, driver_pitch(0.75));
  EXPECT_GT(open, 1000 * gated) << open << " " << gated;
}

TEST(RdrvDriverInterp, AStallPlaysTheRingAndARewrittenPrologueDisengages) {
  InterpretedRdrv d;
  d.frames(12);
  d.flag(8, 3);  // three frames without ticks: over 3000 samples
  d.frames(3, 1);
  EXPECT_TRUE(d.mixer().flushed);
  double energy = 0.0;
  for (float v : d.tap) energy += double{v} * v;
  EXPECT_GT(energy, 1.0);
  d.frames(2);
  EXPECT_FALSE(d.mixer().flushed);
  EXPECT_TRUE(d.mixer().engaged);
  d.flag(0x0C, 1);
  d.frames(2);
  EXPECT_FALSE(d.mixer().engaged);
  EXPECT_GE(d.mixer().misses, 1u);
  // Four more frames leave time for many searches, so the mixer has to stay disengaged and not
  // merely be waiting for its next attempt.
  d.frames(4);
  EXPECT_FALSE(d.mixer().engaged);  // the rewritten driver is not found again
}

TEST(RdrvDriverInterp, ASecondOfSteadyToneGetsTheVerdictGood) {
  InterpretedRdrv d;
  d.frames(130, 130);
  EXPECT_EQ(d.mixer().verdict, gba::ShadowVerdict::Good)
      << d.mixer().shadow.last_correlation << " " << d.mixer().shadow.last_ratio;
  for (float v : d.tap) ASSERT_TRUE(std::isfinite(v));
}

// With RECOMP_RDRV_TRACE=2-3: the engage line, then tick lines for ticks 2
// and 3 only, each with its voices.
TEST(RdrvTraceLines, TheSelectedTicksAreWritten) {
  // The variable is set and the capture started before the machine exists, so the engage line is
  // the first thing captured.
  const corvanta::testing::ScopedEnv trace("RECOMP_RDRV_TRACE", "2-3");
  testing::internal::CaptureStderr();
  InterpretedRdrv d;
  d.frames(8);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("rdrv: re-engage hooks=0\n")) << err;
  // The blank after the number matters: without it, tick 10 and later ticks would match as well.
  EXPECT_EQ(err.find("RDRV tick=1 "), std::string::npos);
  EXPECT_NE(err.find("RDRV tick=2 cursor="), std::string::npos) << err;
  EXPECT_NE(err.find("RDRV tick=3 cursor="), std::string::npos);
  EXPECT_EQ(err.find("RDRV tick=4 "), std::string::npos);
  EXPECT_NE(err.find("  v@03004100 st=11 mode=2 pos="), std::string::npos);
  EXPECT_NE(err.find("  render v@03004100 step="), std::string::npos);
  // The raw step is scaled by 2^23, so 0x00800000 has to be printed as 1.0000.
  EXPECT_NE(err.find("  step v@03004100 raw=0x00800000 step=1.0000"), std::string::npos) << err;
}

// Random guest memory around a driver that is found: channel records, volume
// tables, sizes and pointers anywhere (often at region edges), ticks at odd
// cursors and stalls. Nothing may crash and every output value must be
// finite, or replay start records holding hle_tap could not be read back.
TEST(RdrvHostileMemory, RandomImagesGiveOnlyFiniteOutput) {
  constexpr int kImages = 100000;
  // Besides a few extreme values, these are addresses where a read starts or runs out: the last
  // bytes of IWRAM and EWRAM, and the first and last byte of the wave.
  const std::uint32_t edges[] = {0x03007FFF, 0x03007FFC, 0x0203FFFF, 0x08100000, 0x081003FF, 0xFFFFFFFF,
                                 0x00000000, 0x03000000, 0x0DFFFFFF, 0x7FFFFFFF, 0x80000000, 0x03006000};
  HostileWords rng{0x9E3779B97F4A7C15ull, edges};
  RdrvBlob blob;
  // The largest tables the analysis accepts, 16 and 112 records, so that as many records as
  // possible are walked for each image.
  blob.size_a = 16 * 40;
  blob.size_b = 112 * 40;
  GuestDriver g;
  write_rdrv_blob(g.machine.bus, blob);
  gba::MemMap& bus = g.machine.bus;
  RdrvMixer& m = g.mixer();
  // Set directly instead of waiting for a search, since this test calls the hooks and the mix
  // itself and not through the sound catch-up.
  m.driver = expected_driver(blob);
  std::uint64_t cursor = 0;
  std::size_t values = 0;
  for (int image = 0; image < kImages; ++image) {
    // Records of both tables, the instruments and volume bytes they point at.
    for (std::uint32_t a = 0x03005000; a < 0x03006100; a += 4) poke_guest32(bus, a, rng.word());
    for (std::uint32_t a = 0x03004010; a < 0x03004040; a += 4) poke_guest32(bus, a, rng.word());
    // Filling EWRAM takes 65536 writes, so it is done for only 100 of the 100000 images.
    if (image % 1000 == 0) {
      for (std::uint32_t a = 0; a < gba::kEwramSize; a += 4) poke_guest32(bus, 0x02000000 + a, rng.word());
    }
    if (image % 50 == 0) {
      // The analysis over a driver image with a few words changed anywhere.
      write_rdrv_blob(bus, blob);
      for (int k = 0; k < 8; ++k) poke_guest32(bus, blob.signature + 4 * static_cast<std::uint32_t>(rng.next() % 0x100), rng.word());
      // A changed image that is still accepted supplies the driver description for the images that
      // follow. If it is refused, the previous description stays in use.
      if (const auto d = gba::rdrv_find_driver(GuestView::of(bus), blob.signature)) m.driver = *d;
      // Every 1000 images the known description comes back, so one odd result cannot shape the
      // rest of the run.
      if (image % 1000 == 0) m.driver = expected_driver(blob);
    }
    // A tick hook that finds the prologue changed disengages the mixer, so this is set again for
    // each image to keep the later ones from being skipped.
    m.engaged = true;
    const std::uint64_t r = rng.next();
    // One image in eight moves on by anything from 0 to 0x1FFFFF cycles, which includes ticks
    // under the 0x800 limit. The others move on by at least 0x10000 and count as separate ticks.
    cursor += (r % 8 == 0) ? (r >> 8) % 0x200000 : 0x10000 + (r >> 8) % 0x100000;
    const GuestView view = GuestView::of(bus);
    gba::rdrv_hook(m, view, cursor, blob.tick());
    gba::rdrv_hook(m, view, cursor, blob.step_routine(r % 2));
    const std::uint64_t samples = 4 + (r >> 40) % 8;
    for (std::uint64_t i = 0; i < samples; ++i) {
      // The mix time lies up to 0x2FFFFF cycles after the tick, so both normal playback and long
      // stalls occur.
      const auto [left, right] = gba::rdrv_mix(m, view, static_cast<std::uint16_t>(r >> 48), cursor + (r >> 20) % 0x300000);
      ASSERT_TRUE(std::isfinite(left) && std::isfinite(right)) << "image " << image;
      ++values;
    }
  }
  // These lower bounds guard against a run that passes because it did nothing: ticks must have
  // counted, bad records must have been met and values must have been checked.
  EXPECT_GT(m.hook_calls, 1000u);
  EXPECT_GT(m.bad_records, 1000u);
  EXPECT_GT(values, 100000u);
}

}  // namespace
