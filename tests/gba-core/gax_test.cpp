// The GAX re-mixer (voice mode) on an engine work area laid out in a bare
// bus: its search, rate estimate, voices, echo and mono output.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/gax.h"
#include "gba-core/src/mp2k.h"
#include "gba-core/src/rdrv.h"
#include "gba-core/src/remix.h"
#include "tests/support/hostile_words.h"
#include "tests/support/gax_state.h"
#include "tests/support/interpreted_driver.h"
#include "tests/support/spectrum.h"

namespace {

using namespace corvanta::testing;
using gba::GaxMixer;
using gba::GuestView;

// The engine: a work area, voice records moved on by 128 engine samples per
// hook, and the machine's sound catch-up between hooks.
struct GaxEngine {
  gba::Machine machine = gba::Machine::create({});
  std::vector<GaxVoice> voices;
  // Engine time in output samples. hook() turns it into the audio cursor and run() into the clock,
  // both by kCyclesPerSample, so a test may advance it by hand to set the gap between two hooks.
  std::uint64_t sample = 0;

  // Lays out the work area with its voice table pointer and timer reload, then attaches the mixer.
  // Attaching does not engage it: the search takes sixteen attempts, which come from the sound
  // catch-up, so a test calls run(1) before it counts on a hook being taken.
  explicit GaxEngine(bool stereo = true) {
    gba::MemMap& bus = machine.bus;
    write_work_area(bus, kGaxWork, kGaxRoutines, stereo);
    poke_guest32(bus, kGaxWork + 0xC4, kGaxTable);
    poke_guest32(bus, kGaxWork + 0xF0, std::uint32_t{kGaxReload} << 16);
    write_gax_sine(bus);
    EXPECT_TRUE(gba::attach_gax_mixer(bus, gba::GaxMode::Voice, false).has_value());
  }
  GaxMixer& mixer() { return *machine.bus.gax_mixer; }

  // The slots whose hooks ran, in call order.
  gba::RemixHookRun hook() {
    write_gax_voices(machine.bus, voices);
    // run_remixer_hooks matches its keys against r15, so the program counter is put on the commit
    // routine instead of running guest code up to it. The cursor must be set before the call, as
    // it gives the hook its time.
    machine.cpu.regs[15] = kGaxRoutines.commit;
    machine.bus.audio_cursor = sample * gba::kCyclesPerSample;
    return gba::run_remixer_hooks(machine);
  }

  // Hooks every 627 samples with the catch-up in between.
  void run(int hooks) {
    // One pass is one engine frame: the hook shows the mixer the current records, 627 output
    // samples are mixed, and the records then move on for the next hook.
    for (int h = 0; h < hooks; ++h) {
      hook();
      for (std::uint64_t i = 0; i < kGaxHookSamples; ++i, ++sample) {
        machine.bus.clock = sample * gba::kCyclesPerSample;
        machine.bus.audio_catch_up(machine.bus.clock);
      }
      for (GaxVoice& v : voices) {
        // A frame holds 128 engine samples, so a voice at step 0.5 moves 64 positions. The wrap
        // repeats for loops shorter than the move, and the test of loop_len keeps a voice without
        // a loop from hanging it.
        v.pos += v.step * 128;
        while (v.loop_len != 0 && v.pos >= v.end) v.pos -= v.loop_len;
      }
    }
  }
};

// A fresh mixer is asked one time fewer than the attempt that should search, then once more. That
// pins the exact attempt: fifteen calls find nothing in IWRAM and the sixteenth does.
TEST(GaxEngage, SearchesIwramEverySixteenthAndEwramEverySixtyFourthAttempt) {
  struct Case {
    const char* where;
    std::uint32_t w;
    std::uint32_t attempt;
  };
  // The last candidates lie 248 bytes below the end of their memory, at 0x03007F08 and 0x0203FF08.
  // They catch a search whose upper bound stops a step early.
  const std::vector<Case> cases = {
      {"IWRAM", 0x03001000, 16},
      {"the last IWRAM candidate", 0x03008000 - 248, 16},
      {"EWRAM", 0x02010000, 64},
      {"the last EWRAM candidate", 0x02040000 - 248, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    gba::MemMap bus = gba::MemMap::create({});
    write_work_area(bus, c.w, kGaxRoutines, true);
    GaxMixer m;
    const GuestView view = GuestView::of(bus);
    for (std::uint32_t i = 1; i < c.attempt; ++i) gba::gax_engage(m, view);
    EXPECT_FALSE(m.engaged);
    gba::gax_engage(m, view);
    ASSERT_TRUE(m.engaged);
    EXPECT_EQ(m.work_area, c.w);
    EXPECT_EQ(m.hook_key, kGaxRoutines.commit);
    EXPECT_TRUE(m.stereo);
  }
}

// An area is accepted by the code its pointers lead to, not by the pointers alone. A null echo
// pointer is allowed, while one that leads to other code makes the whole area fail.
TEST(GaxEngage, RoutineChecks) {
  struct Case {
    const char* change;
    bool stereo;
    std::uint32_t echo_bytes_at;  // where the echo pointer leads
    bool poison_echo;
    bool engaged;
  };
  const std::vector<Case> cases = {
      {"stereo", true, kGaxRoutines.echo, false, true},
      {"mono", false, kGaxRoutines.echo, false, true},
      {"no echo routine", true, 0, false, true},
      {"echo pointer at other code", true, kGaxRoutines.echo, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    gba::MemMap bus = gba::MemMap::create({});
    write_work_area(bus, kGaxWork, Routines{kGaxRoutines.mix_a, kGaxRoutines.commit, c.echo_bytes_at}, c.stereo);
    // 0xE1A00000 is the ARM instruction mov r0, r0. It replaces the second word of the echo
    // routine, so the pointer stays the same and just the code behind it differs.
    if (c.poison_echo) poke_guest32(bus, kGaxRoutines.echo + 4, 0xE1A00000);
    GaxMixer m;
    for (int i = 0; i < 16; ++i) gba::gax_engage(m, GuestView::of(bus));
    EXPECT_EQ(m.engaged, c.engaged);
    if (c.engaged) {
      EXPECT_EQ(m.stereo, c.stereo);
    }
  }
}

TEST(GaxHook, TheRateNeedsEightIntervalsInRangeAndTheTimerWinsWithinFivePercent) {
  for (const auto& [interval, counted] : std::vector<std::pair<std::uint64_t, bool>>{{63, false}, {64, true}, {4096, true}, {4097, false}}) {
    GaxEngine e;
    e.run(1);  // engages
    e.hook();  // 627 samples after the start: the one interval in range
    for (int i = 0; i < 12; ++i) {
      // Moving the sample count without any catch-up is enough, because the interval is the
      // distance between hook cursors. The hook at sample 627 has counted one interval, so twelve
      // more give 13 when in range and leave 1 when not.
      e.sample += interval;
      e.hook();
    }
    EXPECT_EQ(e.mixer().interval_count, counted ? 13u : 1u) << interval;
  }
  // mix_step is output samples per engine sample, and the hooks measure 627 / 128 = 4.898. At 1.04
  // the reload gives 1304 / 256 = 5.094, close enough for the timer to win; at 1.06 it gives 1329
  // / 256 = 5.191, so the measurement is used.
  for (const auto& [off, timer_wins] : std::vector<std::pair<double, bool>>{{1.04, true}, {1.06, false}}) {
    GaxEngine e;
    const auto reload = static_cast<std::uint16_t>(std::lround(65536 - 256 * kGaxMixStep * off));
    poke_guest32(e.machine.bus, kGaxWork + 0xF0, std::uint32_t{reload} << 16);
    e.run(8);  // the first hook has no interval yet
    // Until the eighth interval is in, mix_step keeps its starting value of 1.0, whatever the
    // timer says.
    EXPECT_EQ(e.mixer().mix_step, 1.0) << "seven intervals";
    e.run(1);
    const double timer = (65536.0 - reload) / 256.0;
    const double measured = kGaxHookSamples / 128.0;
    EXPECT_EQ(e.mixer().mix_step, timer_wins ? timer : measured) << off;
  }
}

TEST(GaxHook, VoicesContinueAcrossALoopWrapAndStoppedOnesFadeOverOneFrame) {
  GaxEngine e;
  // The start is 100 positions before the end of the sine, less than the 128 a frame moves, so the
  // first move already crosses the end.
  e.voices.push_back({.pos = kGaxSine + kGaxSineLength - 100, .step = 1.0});
  e.run(10);
  const GaxMixer& m = e.mixer();
  const gba::GaxMixVoice& v = m.voices[0];
  ASSERT_TRUE(v.active);
  // The guest wrapped its loop during the last frame: still the same voice,
  // moved on by its own 128 samples.
  EXPECT_NEAR(v.step, 1.0, 1e-9);
  e.voices[0].playing = false;
  // The hook at the start of this run sees the voice stopped and sets its target gain to 0. The
  // slot has to stay active while the 627 samples fade, or the sound would break off at once; the
  // next hook frees it.
  e.run(1);
  EXPECT_TRUE(m.voices[0].active);
  EXPECT_EQ(m.voices[0].gain_l_to, 0.0f);
  const std::vector<float>& tap = e.machine.bus.hle_tap;
  const std::size_t frame = 2 * kGaxHookSamples;
  // The tap holds left and right in turn, so a frame is 1254 floats. The first sum covers 100 of
  // them and the last 20: an unfaded tone would leave about a fifth, so a limit of a twentieth
  // needs a real fade.
  double first = 0.0, last = 0.0;
  for (std::size_t i = tap.size() - frame; i < tap.size() - frame + 100; ++i) first += std::fabs(tap[i]);
  for (std::size_t i = tap.size() - 20; i < tap.size(); ++i) last += std::fabs(tap[i]);
  EXPECT_GT(first, 1.0);
  EXPECT_LT(last, first / 20);
  e.run(1);
  EXPECT_FALSE(m.voices[0].active);
}

TEST(GaxHook, EchoLengthsUpTo0x20000PairsAndAChangedRoutineDisengages) {
  for (const auto& [pairs, on] : std::vector<std::pair<std::uint32_t, bool>>{{0x20000, true}, {0x20001, false}, {0, false}}) {
    GaxEngine e;
    gba::MemMap& bus = e.machine.bus;
    poke_guest8(bus, kGaxWork + 0x10E, 1);
    poke_guest32(bus, kGaxWork + 0xF8, 0x02000000);
    poke_guest32(bus, kGaxWork + 0xFC, 0x02000010);
    poke_guest32(bus, kGaxWork + 0x100, 0x02000000);
    // A pair takes 4 bytes, so 0x20000 pairs span 0x80000 bytes and end at 0x02080000. That is
    // more than the 256 KiB of EWRAM: the limit is on the length and not tied to the size of the
    // memory.
    poke_guest32(bus, kGaxWork + 0x104, 0x02000000 + 4 * pairs);
    e.run(2);  // engages, then reads the settings
    EXPECT_EQ(e.mixer().echo_on, on) << pairs;
    if (on) {
      EXPECT_EQ(e.mixer().echo_buffer.size(), pairs);
    }
  }
  GaxEngine e;
  e.run(2);
  ASSERT_TRUE(e.mixer().engaged);
  // Moves the commit pointer on while hook() still stops at the old address. The key therefore
  // matches, but the work area no longer agrees with it, which counts as one miss and ends the
  // engagement.
  poke_guest32(e.machine.bus, kGaxWork + 0xD8, kGaxRoutines.commit + 0x40);
  e.hook();
  EXPECT_FALSE(e.mixer().engaged);
  EXPECT_EQ(e.mixer().misses, 1u);
}

TEST(GaxMix, PlaysTheGuestPitchAndMonoEnginesGiveEqualSides) {
  for (bool stereo : {true, false}) {
    SCOPED_TRACE(stereo);
    GaxEngine e(stereo);
    e.voices.push_back({.pos = kGaxSine, .step = 1.0, .left = 255, .right = 64});
    e.voices.push_back({.pos = kGaxSine, .step = 0.5, .left = 64, .right = 255, .surround = true});
    e.run(120);
    const std::vector<float>& tap = e.machine.bus.hle_tap;
    // Takes the last 32768 pairs, half a second at 65536 Hz, out of 120 * 627 = 75240. The early
    // frames, mixed before the rate estimate settles, stay out of the measurement.
    const auto last = std::span<const float>(tap).last(2 * 32768);
    // The sine repeats after 64 positions, so at about 13379 engine samples a second step 1.0
    // sounds at 209 Hz and step 0.5 at 104.5 Hz. The power at one and a half times each pitch
    // serves as the background to compare with.
    const double rate = 65536.0 / kGaxMixStep;
    const double high = rate / 64.0, low = rate / 128.0;
    EXPECT_GT(tone_power(last, 0, high), 100 * tone_power(last, 0, high * 1.5));
    EXPECT_GT(tone_power(last, 1, low), 100 * tone_power(last, 1, low * 1.5));
    if (!stereo) {
      for (std::size_t i = 0; i < tap.size(); i += 2) ASSERT_EQ(tap[i], tap[i + 1]) << i;
    } else {
      EXPECT_GT(tone_power(last, 0, high), 4 * tone_power(last, 1, high));
    }
  }
}

TEST(GaxTrace, EngageFlagsAndRateLines) {
  GaxEngine e;
  e.mixer().trace = true;
  e.voices.push_back({.pos = kGaxSine, .step = 1.0, .right = 127, .surround = true});
  testing::internal::CaptureStderr();
  // The first hook comes before the mixer is engaged and is not counted, so 257 are needed to
  // reach the line for hook 256.
  e.run(257);
  const std::string err = testing::internal::GetCapturedStderr();
  // Each entry may stand anywhere in the captured text, and the last one stops at "n=" so that the
  // value after it is free. The right volume of 127 shows as 0.50, and surround makes it negative.
  const std::vector<std::string> golden = {
      "gaxengage ss=03001000 mixA=03002000 mixB=00000000 commit=03002100 echo=03002200 stereo=true\n",
      "gaxengage mixA body fe5f2de9042090e508a090e5b6b1d0e1000000",
      "gaxflags hooks=64 echo_on=false v0[sur=1 echo=0 bwd=0 loop=1 step=1.000 gl=1.00 gr=-0.50]\n",
      "gaxtrace hooks=256 mix_step=4.898 (rate 13379 Hz): v0:r=1.000,step=1.000,n=",
  };
  for (const std::string& line : golden) EXPECT_NE(err.find(line), std::string::npos) << line << " in\n" << err.substr(0, 2000);
}

// All three slots hooked on one key: each runs once, MP2K first, then GAX,
// then the in-house driver.
TEST(RemixSlots, ThreeSlotsOnOneKeyAllRunInSlotOrder) {
  GaxEngine e;
  e.run(1);
  gba::MemMap& bus = e.machine.bus;
  const std::uint32_t keys[] = {kGaxRoutines.commit};
  ASSERT_TRUE(gba::attach_mp2k_mixer(bus, keys).has_value());
  ASSERT_TRUE(gba::attach_rdrv_mixer(bus, gba::AudioShadow{}).has_value());
  // This mixer is marked engaged by hand instead of through a search. The two keys of 1 are
  // fillers that cannot match the program counter used here.
  bus.rdrv_mixer->engaged = true;
  bus.rdrv_mixer->driver.hook_keys = {kGaxRoutines.commit, 1, 1};
  const std::uint64_t gax_calls = e.mixer().hook_calls;
  // 2000 samples lie within the 64 to 4096 that count as an interval between GAX hooks.
  e.sample += 2000;
  const gba::RemixHookRun run = e.hook();
  using gba::RemixerSlot;
  EXPECT_TRUE(std::ranges::equal(run.called(), std::array{RemixerSlot::Mp2k, RemixerSlot::Gax, RemixerSlot::Rdrv}));
  EXPECT_EQ(bus.mp2k_mixer->hook_calls, 1u);
  EXPECT_EQ(e.mixer().hook_calls, gax_calls + 1);
  EXPECT_EQ(bus.rdrv_mixer->hook_calls, 1u);
}

// ---- The miniature engine (gax_engine.s) in mode interp ----

constexpr std::uint32_t kEngineWork = 0x03001000;
constexpr std::uint32_t kEngineRoutine = 0x03000200;
constexpr std::uint32_t kLastIwramCandidate = 0x03008000 - 248;
constexpr double kGaxTimerRate = 16777216.0 / 1254.0;  // the engine's timer 0
double engine_pitch(double step) { return step * kGaxTimerRate / 64.0; }

struct InterpretedGax : InterpretedDriver {
  // The base class is constructed first and provides the machine, so the mixer is in place before
  // a test runs its first frame.
  explicit InterpretedGax(const char* cartridge = "gax_engine.gba", gba::GaxMode mode = gba::GaxMode::Voice)
      : InterpretedDriver(cartridge) {
    EXPECT_TRUE(gba::attach_gax_mixer(machine.bus, mode, false).has_value());
  }
  GaxMixer& mixer() { return *machine.bus.gax_mixer; }
};

TEST(GaxEngineInterp, EngagesFollowsItsVoicesAtTheirPitchesAndTheShadowFindsItGood) {
  InterpretedGax e;
  e.frames(4);
  const GaxMixer& m = e.mixer();
  ASSERT_TRUE(m.engaged);
  EXPECT_EQ(m.work_area, kEngineWork);  // the first of its two work areas
  EXPECT_EQ(m.hook_key, kEngineRoutine);
  EXPECT_TRUE(m.stereo);
  e.frames(140, 30);
  // 1254 / 256 = 4.8984375 has an exact binary form, so the comparison needs no tolerance.
  EXPECT_EQ(m.mix_step, 1254.0 / 256.0);  // the timer's rate
  EXPECT_TRUE(m.echo_on);
  EXPECT_TRUE(m.snapshot[2].active && m.snapshot[2].loop_len != 0);
  EXPECT_TRUE(m.snapshot[3].echo && m.snapshot[3].gain_r < 0.0f);
  struct Voice {
    double step;
    unsigned side;  // where it is loudest
  };
  // Forward, backward, looped, and the surround voice through the echo.
  for (const Voice& v : {Voice{1.0, 0}, Voice{0.75, 1}, Voice{1.5, 0}, Voice{0.5, 1}}) {
    // The comparison points correspond to steps 1.25, 0.9375, 1.875 and 0.625, none of which a
    // voice plays. A voice mixed at a wrong rate loses its margin of 20.
    const double pitch = engine_pitch(v.step);
    EXPECT_GT(tone_power(e.tap, v.side, pitch), 20 * tone_power(e.tap, v.side, pitch * 1.25)) << v.step;
  }
  EXPECT_TRUE(m.shadow.engaged) << m.shadow.last_correlation << " " << m.shadow.last_ratio;
  EXPECT_EQ(m.shadow.disengagements, 0u);
  EXPECT_GE(m.shadow.last_correlation, 0.5f);
}

TEST(GaxEngineInterp, AChangedRoutinePointerDisengagesAndTheLastCandidateTakesOver) {
  InterpretedGax e;
  e.frames(4);
  ASSERT_EQ(e.mixer().work_area, kEngineWork);
  // Clearing the commit pointer makes the next hook fail its check. The search that follows passes
  // over this area, which no longer qualifies, and reaches the engine's second one near the top of
  // IWRAM.
  e.machine.bus.write32(kEngineWork + 0xD8, 0);
  e.frames(2);
  EXPECT_EQ(e.mixer().misses, 1u);
  ASSERT_TRUE(e.mixer().engaged);
  EXPECT_EQ(e.mixer().work_area, kLastIwramCandidate);
  e.frames(20, 16);
  const double looped = engine_pitch(1.5);
  EXPECT_GT(tone_power(e.tap, 0, looped), 20 * tone_power(e.tap, 0, looped * 1.25));
}

// The three-hook engine (gax_three_hook.s): bus A's voice at pitch 1.0
// through the first mixer routine, bus B's at 1.5 through the second.
TEST(GaxEngineInterp, ThreeHookEngineEngagesOnTheMarkPlaysBothBusesAndTheShadowFindsItGood) {
  InterpretedGax e("gax_three_hook.gba", gba::GaxMode::ThreeHook);
  e.frames(4);
  const GaxMixer& m = e.mixer();
  ASSERT_TRUE(m.engaged);
  EXPECT_EQ(m.work_area3, kEngineWork);
  EXPECT_EQ(m.hook_keys3, (std::array<std::uint32_t, 3>{0x03000200, 0x03000208, 0x03000210}));
  EXPECT_EQ(m.rate_a, 13379.0);
  EXPECT_EQ(m.rate_b, 13379.0);  // bus B's 3000 Hz is out of range
  e.frames(140, 30);
  // One sample from each bus: a commit for one bus leaves the other's in place.
  EXPECT_EQ(m.committed.size(), 2u);
  for (double step : {1.0, 1.5}) {
    const double pitch = engine_pitch(step);
    EXPECT_GT(tone_power(e.tap, 0, pitch), 20 * tone_power(e.tap, 0, pitch * 1.25)) << step;
  }
  EXPECT_TRUE(m.shadow.engaged) << m.shadow.last_correlation << " " << m.shadow.last_ratio;
  EXPECT_EQ(m.shadow.disengagements, 0u);
}

// ---- Three-hook mode ----

constexpr std::uint32_t kW3 = 0x03003000;
constexpr std::array<std::uint32_t, 3> kKeys3 = {0x03003400, 0x03003500, 0x03003600};
constexpr std::uint32_t kDescriptors = 0x03003800;
constexpr std::uint32_t kBytes = 0x08100800;  // unsigned 8-bit samples

struct ThreeHook {
  gba::MemMap bus = gba::MemMap::create({});
  GaxMixer* m = nullptr;

  explicit ThreeHook(std::uint16_t rate_b = 3000) {
    // The search knows a three-hook area by the mark in its first word. The two rates are reached
    // through pointers and sit in the upper halves of their words, and the three keys follow one
    // another from 0x60.
    poke_guest32(bus, kW3, 0x47415833);
    poke_guest32(bus, kW3 + 0x24, 0x03003100);
    poke_guest32(bus, 0x03003100, 13379u << 16);
    poke_guest32(bus, kW3 + 0x28, 0x03003104);
    poke_guest32(bus, 0x03003104, std::uint32_t{rate_b} << 16);
    poke_guest32(bus, kW3 + 0x54, 1);
    for (std::uint32_t i = 0; i < 3; ++i) poke_guest32(bus, kW3 + 0x60 + 4 * i, kKeys3[i]);
    // The bytes stay between 28 and 228 around the silent level of 128, so the cast cannot wrap.
    for (std::uint32_t i = 0; i < 256; ++i) poke_guest8(bus, kBytes + i, static_cast<std::uint8_t>(128 + 100 * std::sin(i * 0.2)));
    EXPECT_TRUE(gba::attach_gax_mixer(bus, gba::GaxMode::ThreeHook, false).has_value());
    m = bus.gax_mixer.get();
    for (int i = 0; i < 16; ++i) gba::gax_engage(*m, GuestView::of(bus));
  }
  void side(bool b) { poke_guest8(bus, kW3 + 0x5E, b ? 2 : 0); }
  // Hands one descriptor to the first mixer routine.
  void descriptor(std::int32_t position, std::int32_t loop = 0, std::uint32_t pitch = 2048) {
    poke_guest32(bus, kDescriptors, kBytes + 256);
    poke_guest32(bus, kDescriptors + 0x0C, static_cast<std::uint32_t>(position));
    poke_guest32(bus, kDescriptors + 0x10, static_cast<std::uint32_t>(loop));
    poke_guest32(bus, kDescriptors + 0x14, 256);
    poke_guest32(bus, kDescriptors + 0x18, pitch);
    gba::gax_hook(*m, GuestView::of(bus), 0, kKeys3[0], kDescriptors);
  }
  // The third routine's hook moves the staged descriptors to the committed list, which gax_mix
  // plays from. It needs no descriptor address.
  void commit(std::uint64_t cursor = 0) { gba::gax_hook(*m, GuestView::of(bus), cursor, kKeys3[2], 0); }
  float mix(std::uint64_t cursor = 0) { return gba::gax_mix(*m, GuestView::of(bus), 0, cursor).first; }
};

TEST(GaxThreeHook, EngagesOnTheMarkWithItsRatesAndKeys) {
  // 3000 Hz is out of range, so bus B takes the rate of bus A, while 22050 Hz is used as given.
  for (const auto& [rate_b, expected_b] : std::vector<std::pair<std::uint16_t, double>>{{3000, 13379}, {22050, 22050}}) {
    ThreeHook t(rate_b);
    ASSERT_TRUE(t.m->engaged);
    EXPECT_EQ(t.m->work_area3, kW3);
    EXPECT_EQ(t.m->hook_keys3, kKeys3);
    EXPECT_EQ(t.m->rate_a, 13379.0);
    EXPECT_EQ(t.m->rate_b, expected_b);
  }
}

TEST(GaxThreeHook, StagingCommitsAndSides) {
  ThreeHook t;
  for (int i = 0; i < 33; ++i) t.descriptor(-100 * 2048, 256 * 2048);
  EXPECT_EQ(t.m->staged.size(), gba::kGaxMaxStaged);  // the 33rd is dropped
  t.commit();
  EXPECT_EQ(t.m->committed.size(), 32u);
  // Bus B's samples, then a commit for bus A: B's stay.
  t.side(true);
  t.descriptor(-100 * 2048, 256 * 2048);
  t.commit();
  EXPECT_EQ(t.m->committed.size(), 33u);
  t.side(false);
  t.descriptor(-50 * 2048, 256 * 2048);
  t.commit();
  // The commit replaces the 32 samples of bus A with one and keeps the one of bus B, which stays
  // ahead of it in the list.
  ASSERT_EQ(t.m->committed.size(), 2u);
  EXPECT_TRUE(t.m->committed[0].side_b);
  EXPECT_FALSE(t.m->committed[1].side_b);
}

TEST(GaxThreeHook, APositionOneByteBeforeTheEndPlaysAboutOneByte) {
  ThreeHook t;
  t.descriptor(-2048);
  t.commit();
  int sounding = 0;
  // The reads fall at 0, 0.204, 0.408, 0.612 and 0.816 bytes, and the sixth is past the end. The
  // last byte is 195, not the silent 128, so each read counts as sounding.
  for (int i = 0; i < 100; ++i) sounding += t.mix() != 0.0f;
  // 13379 Hz at pitch 1 moves 0.204 bytes a sample: five samples.
  EXPECT_EQ(sounding, 5);
  EXPECT_TRUE(t.m->committed[0].finished);
}

TEST(GaxThreeHook, LowPassSettingsAndAStallThatReReadsTheKeys) {
  struct Case {
    std::uint16_t setting;
    float first;  // the first output of a constant bus, as a share of it
  };
  for (const Case& c : std::vector<Case>{{80, 1.0f}, {40, 0.25f}}) {
    ThreeHook t;
    // Eight bytes of 255 and a pitch of 1/2048 byte per engine sample hold the bus constant. The
    // first output then shows the filter's share alone: the full level at setting 80 and a quarter
    // of it at 40.
    poke_guest32(t.bus, kBytes + 256 - 16, 0xFFFFFFFF);
    poke_guest32(t.bus, kBytes + 256 - 12, 0xFFFFFFFF);
    poke_guest32(t.bus, kW3 + 0x74, c.setting);
    t.descriptor(-16 * 2048, 0, 1);
    t.commit();
    const float plain = (255 - 128) / 128.0f * 1.0f * 0.25f;
    EXPECT_NEAR(t.mix() / plain, c.first, 0.01) << c.setting;
  }
  ThreeHook t;
  t.descriptor(-100 * 2048, 256 * 2048);
  t.commit(0x1000);
  poke_guest32(t.bus, kW3 + 0x68, 0x03003700);
  // 0xCE500 is 845,056 cycles, a little over three display frames of 280,896. One cycle short of
  // that after the commit the sample still plays; at that distance the mixer drops it and reads
  // the keys again, which is when the changed third key takes effect.
  EXPECT_NE(t.mix(0x1000 + 0xCE4FF), 0.0f);
  EXPECT_EQ(t.m->committed.size(), 1u);
  EXPECT_EQ(t.mix(0x1000 + 0xCE500), 0.0f);
  EXPECT_TRUE(t.m->committed.empty());
  EXPECT_EQ(t.m->hook_keys3[2], 0x03003700u);
  EXPECT_TRUE(t.m->engaged);
  // With the mark gone, a second stall of the same length disengages the mixer instead of just
  // renewing its keys.
  poke_guest32(t.bus, kW3, 0);
  t.mix(0x1000 + 2 * 0xCE500);
  EXPECT_FALSE(t.m->engaged);
}

// Random work areas, voice records and echo settings: no crash and only
// finite output.
TEST(GaxHostileMemory, RandomImagesGiveOnlyFiniteOutput) {
  // Mixes memory borders, the ends of the sine and extreme values into the random words. The fixed
  // seed makes a failing image come back on the next run.
  const std::uint32_t edges[] = {0x03007FFF, 0x0203FFFF, kGaxSine, kGaxSine + kGaxSineLength, 0xFFFFFFFF, 0,
                                 0x03000000, 0x0DFFFFFF, 0x02000000, 0x00020000, 0x00000001, 0x80000000};
  HostileWords rng{0xA0761D6478BD642Full, edges};
  GaxEngine e;
  e.run(1);
  gba::MemMap& bus = e.machine.bus;
  GaxMixer& m = e.mixer();
  std::uint64_t cursor = 0;
  for (int image = 0; image < 100000; ++image) {
    for (std::uint32_t a = 0; a < 28 * 16; a += 4) poke_guest32(bus, kGaxRecords + a, rng.word());
    // One image in four randomises the header; the others restore the table pointer and the first
    // byte but keep the last random words from 0xF0 up. The commit pointer at 0xD8 lies outside
    // these ranges, so it goes on matching the hook key.
    if (image % 4 == 0) {
      for (std::uint32_t a = 0xC4; a < 0xD0; a += 4) poke_guest32(bus, kGaxWork + a, rng.word());
      for (std::uint32_t a = 0xF0; a < 0x110; a += 4) poke_guest32(bus, kGaxWork + a, rng.word());
      poke_guest32(bus, kGaxWork, rng.word());
    } else {
      poke_guest32(bus, kGaxWork + 0xC4, kGaxTable);
      poke_guest8(bus, kGaxWork, 16);
    }
    for (std::uint32_t v = 0; v < 16; ++v) poke_guest32(bus, kGaxTable + 4 * v, image % 8 == 0 ? rng.word() : kGaxRecords + 28 * v);
    // A random image may disengage the mixer, so it is forced back on; otherwise later images
    // could pass without being mixed.
    m.engaged = true;
    const std::uint64_t r = rng.next();
    // The cursor moves by less than 0x80000 cycles, at most 2047 whole samples, so the hook
    // intervals fall on both sides of the lower limit of 64.
    cursor += (r >> 8) % 0x80000;
    const GuestView view = GuestView::of(bus);
    gba::gax_hook(m, view, cursor, kGaxRoutines.commit, 0);
    for (int i = 0; i < 6; ++i) {
      const auto [left, right] = gba::gax_mix(m, view, static_cast<std::uint16_t>(r >> 48), cursor);
      ASSERT_TRUE(std::isfinite(left) && std::isfinite(right)) << "image " << image;
    }
  }
  // The counts show that the hooks did real work and met voices they could not follow, so the
  // finite output was not won by skipping the images.
  EXPECT_GT(m.hook_calls, 1000u);
  EXPECT_GT(m.voices_lost, 100u);

  // Three-hook mode: random descriptors, work-area words and side bytes.
  ThreeHook t;
  for (int image = 0; image < 100000; ++image) {
    for (std::uint32_t a = 0; a < 28; a += 4) poke_guest32(t.bus, kDescriptors + a, rng.word());
    // The range 0x5C to 0x77 covers the side byte, the three keys and the low-pass setting but
    // leaves the mark in the first word alone.
    if (image % 8 == 0) {
      for (std::uint32_t a = 0x5C; a < 0x78; a += 4) poke_guest32(t.bus, kW3 + a, rng.word());
    }
    const std::uint64_t r = rng.next();
    const GuestView view = GuestView::of(t.bus);
    gba::gax_hook(*t.m, view, cursor, kKeys3[r % 2], image % 16 == 0 ? rng.word() : kDescriptors);
    // About one image in four commits, so several descriptors can be staged before they are played
    // together.
    if (r % 4 == 0) gba::gax_hook(*t.m, view, cursor, kKeys3[2], 0);
    cursor += (r >> 8) % 0x20000;
    t.m->engaged = true;
    for (int i = 0; i < 2; ++i) {
      const auto [left, right] = gba::gax_mix(*t.m, view, static_cast<std::uint16_t>(r >> 48), cursor);
      ASSERT_TRUE(std::isfinite(left) && std::isfinite(right)) << "three-hook image " << image;
    }
  }
}

}  // namespace
