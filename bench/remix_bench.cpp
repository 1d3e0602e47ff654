// Sound-engine re-mixer cost per frame (1097 output samples): the in-house
// driver re-mixer playing 32 voices, an unengaged one searching IWRAM, and
// the MP2K re-mixer playing 12 channels (half of them compressed), and the
// GAX re-mixer playing 16 voices with echo or searching for the engine.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>

#include "gba-core/src/mem.h"
#include "gba-core/src/gax.h"
#include "gba-core/src/mp2k.h"
#include "gba-core/src/rdrv.h"
#include "tests/support/gax_state.h"
#include "tests/support/mp2k_state.h"
#include "tests/support/rdrv_blob.h"

namespace {

// Playing benchmarks lay out a sound driver's state in guest memory by hand, attach a mixer, then
// per iteration run the mixer's hook and draw one frame of samples from it. Search benchmarks fill
// memory with noise instead and time engage attempts that are expected to fail. Setup stays
// outside the timed loops. The mixer is reached by reference through the bus, so the bus must
// outlive its use, and the cursor handed to the hooks advances 256 units per output sample, 280832
// per frame.
constexpr std::uint64_t kFrameSamples = 1097;
constexpr std::uint32_t kSine = 0x08100000;
constexpr std::uint32_t kSineLength = 1024;
constexpr std::uint32_t kInstrument = 0x03006000;

// One frame of a re-mixer's output, `mix(i)` giving sample i; summed so that
// the work is kept.
template <class Mix>
void mix_frame(Mix&& mix) {
  float sum = 0.0f;
  for (std::uint64_t i = 0; i < kFrameSamples; ++i) sum += mix(i).first;
  benchmark::DoNotOptimize(sum);
}

// Game-like memory contents: a linear congruential byte sequence from `seed`.
void fill_noise(std::span<std::uint8_t> mem, std::uint32_t seed) {
  for (auto& b : mem) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes in every run.
    // Seed 12345 gives 0xD3 first.
    seed = seed * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after very short
    // periods.
    b = static_cast<std::uint8_t>(seed >> 24);
  }
}

// Frames of an unengaged re-mixer's engage attempts, one per output sample,
// over memory that holds no driver.
template <class Mixer, class Engage>
void search_frames(benchmark::State& state, const gba::MemMap& bus, Mixer& m, Engage&& engage) {
  for (auto _ : state) {
    const gba::GuestView view = gba::GuestView::of(bus);
    for (std::uint64_t i = 0; i < kFrameSamples; ++i) engage(m, view);
  }
  // Checked after the loop to keep it out of the timed work. After an accidental match, the
  // remaining calls would no longer measure a search.
  if (m.engaged) state.SkipWithError("found a sound driver in random memory");
}

void BM_RdrvFrame32Voices(benchmark::State& state) {
  using namespace corvanta::testing;
  RdrvBlob blob;
  // Two tables of 16 records, 40 bytes each, make up the 32 voices.
  blob.size_a = 16 * 40;
  blob.size_b = 16 * 40;
  gba::MemMap bus = gba::MemMap::create({});
  write_rdrv_blob(bus, blob);
  write_gax_sine(bus);  // the same 64-sample sine
  write_instrument(bus, kInstrument, kSineLength, kSine + kSineLength);
  poke_guest8(bus, blob.fxvol, 128);
  if (!gba::attach_rdrv_mixer(bus, gba::AudioShadow{})) state.SkipWithError("attach failed");
  gba::RdrvMixer& m = *bus.rdrv_mixer;
  // Filling in the driver and setting the flag by hand skips the search, so the loop times playing
  // alone.
  m.driver = expected_driver(blob);
  m.engaged = true;
  std::array<double, 32> pos{};
  std::uint64_t cursor = 0;
  for (auto _ : state) {
    for (std::uint32_t v = 0; v < 32; ++v) {
      const double step = 0.5 + 0.05 * v;
      // Positions carry over between iterations, and fmod keeps them inside the 1024-byte range
      // from kSine however long the run lasts.
      pos[v] = std::fmod(pos[v] + step * blob.chunk, kSineLength);
      // Voice 17, for example, goes to record 1 of the second table, 40 bytes in.
      const std::uint32_t record = (v < 16 ? blob.table_a : blob.table_b) + 40 * (v % 16);
      // The step is fixed point with 23 fraction bits: voice 0's 0.5 becomes 0x400000. These
      // writes are part of the measured time.
      write_channel(bus, record,
                    RdrvChannel{.volume_index = 0x80,
                                .step = static_cast<std::uint32_t>(step * 8388608.0),
                                .sample = kSine + static_cast<std::uint32_t>(pos[v]),
                                .instrument = kInstrument});
    }
    const gba::GuestView view = gba::GuestView::of(bus);
    gba::rdrv_hook(m, view, cursor, blob.tick());
    gba::rdrv_hook(m, view, cursor, blob.step_routine(1));
    mix_frame([&](std::uint64_t i) { return gba::rdrv_mix(m, view, 0, cursor + 256 * i); });
    cursor += kFrameSamples * 256;
  }
  // Shows how much of the intended load was really playing; fewer than 32 would make the timing
  // look too cheap.
  state.counters["active_voices"] = static_cast<double>(
      std::count_if(m.render_voices.begin(), m.render_voices.end(), [](const gba::RdrvVoice& v) { return v.active; }));
}
BENCHMARK(BM_RdrvFrame32Voices)->Unit(benchmark::kMillisecond);

// Game-like IWRAM contents without the driver: every 16th sample searches.
void BM_RdrvSearchFrame(benchmark::State& state) {
  gba::MemMap bus = gba::MemMap::create({});
  fill_noise(bus.iwram, 12345);
  if (!gba::attach_rdrv_mixer(bus, gba::AudioShadow{})) state.SkipWithError("attach failed");
  gba::RdrvMixer& m = *bus.rdrv_mixer;
  search_frames(state, bus, m, [](gba::RdrvMixer& x, const gba::GuestView& view) { gba::rdrv_try_engage(x, view); });
}
BENCHMARK(BM_RdrvSearchFrame)->Unit(benchmark::kMillisecond);

void BM_Mp2kFrame12Channels(benchmark::State& state) {
  using namespace corvanta::testing;
  gba::MemMap bus = gba::MemMap::create({});
  const Mp2kDriverState driver{.reverb = 40};
  write_mp2k_state(bus, driver);
  write_mp2k_waves(bus);
  for (unsigned i = 0; i < 12; ++i) {
    // Written once, before the loop. Odd channels take the compressed wave, and frequencies rise
    // from 0x4000 to 0x9800 so that the channels differ.
    write_mp2k_channel(bus, driver, i,
                       Mp2kChannelRecord{.status = 0x03,
                                         .type = static_cast<std::uint8_t>(i % 2 ? 0x20 : 0),
                                         .attack = 4,
                                         .envelope = 100,
                                         .frequency = 0x4000 + 0x800 * i,
                                         .wave = i % 2 ? kMp2kCompressedWave : kMp2kWave});
  }
  // Must follow write_mp2k_waves, so that this value is the one left in the word.
  poke_guest32(bus, kMp2kCompressedWave, 0x40000000);  // loop the compressed wave too
  const std::uint32_t keys[] = {0x08000101};
  if (!gba::attach_mp2k_mixer(bus, keys)) state.SkipWithError("attach failed");
  gba::Mp2kMixer& m = *bus.mp2k_mixer;
  std::uint64_t cursor = 0x10000;
  for (auto _ : state) {
    const gba::GuestView view = gba::GuestView::of(bus);
    gba::mp2k_hook(m, view, cursor, keys[0]);
    // The sample index is ignored: each call passes the same arguments, so progress through the
    // waves rests on the mixer's own state.
    mix_frame([&](std::uint64_t) { return gba::mp2k_mix(m, view, 0x1010); });
    cursor += kFrameSamples * 256;
  }
  state.counters["active_channels"] = static_cast<double>(
      std::count_if(m.channels.begin(), m.channels.end(), [](const gba::Mp2kChannel& c) { return c.active; }));
}
BENCHMARK(BM_Mp2kFrame12Channels)->Unit(benchmark::kMillisecond);

void BM_GaxFrame16VoicesEcho(benchmark::State& state) {
  using namespace corvanta::testing;
  gba::MemMap bus = gba::MemMap::create({});
  write_work_area(bus, kGaxWork, kGaxRoutines, true);
  poke_guest32(bus, kGaxWork + 0xC4, kGaxTable);
  // The shift puts the reload value in the word's upper half, at offset 0xF2 in little-endian
  // memory.
  poke_guest32(bus, kGaxWork + 0xF0, std::uint32_t{kGaxReload} << 16);
  poke_guest32(bus, kGaxWork + 0xF8, 0x02010000);
  poke_guest32(bus, kGaxWork + 0x104, 0x02010000 + 4 * 4000);
  poke_guest32(bus, kGaxWork + 0x108, 0x6000'6000);
  poke_guest32(bus, kGaxWork + 0x10C, 0x0001'6000);  // return level; echo on
  write_gax_sine(bus);
  std::vector<GaxVoice> voices;
  for (unsigned v = 0; v < 16; ++v) {
    // Voices 3, 7, 11 and 15 are surround and the eight even ones feed the echo, so no voice is
    // both.
    voices.push_back({.pos = kGaxSine + 3.0 * v, .step = 0.5 + 0.05 * v, .surround = v % 4 == 3, .echo = v % 2 == 0});
  }
  if (!gba::attach_gax_mixer(bus, gba::GaxMode::Voice, false)) state.SkipWithError("attach failed");
  gba::GaxMixer& m = *bus.gax_mixer;
  // Only one call in 16 searches, so a single call might not engage the mixer.
  for (int i = 0; i < 16; ++i) gba::gax_engage(m, gba::GuestView::of(bus));
  if (!m.engaged) state.SkipWithError("no work area");
  std::uint64_t cursor = 0;
  for (auto _ : state) {
    // One frame: the engine's hooks every 128 engine samples, its voices
    // moved on between them.
    float sum = 0.0f;
    for (std::uint64_t done = 0; done < kFrameSamples; done += kGaxHookSamples) {
      // Voices go into memory before the hook runs, so that it sees this block's positions.
      write_gax_voices(bus, voices);
      const gba::GuestView view = gba::GuestView::of(bus);
      gba::gax_hook(m, view, cursor, kGaxRoutines.commit, 0);
      // The last block is cut short so that a frame is exactly 1097 samples.
      const std::uint64_t n = std::min<std::uint64_t>(kGaxHookSamples, kFrameSamples - done);
      for (std::uint64_t i = 0; i < n; ++i) sum += gba::gax_mix(m, view, 0, cursor).first;
      // Moved only after the block is mixed: the hook and all its samples share the block's
      // starting cursor.
      cursor += n * 256;
      for (GaxVoice& v : voices) {
        // Voice 0 moves 64 samples and voice 15 moves 160. A move can exceed one loop length,
        // hence the repeated subtraction below.
        v.pos += v.step * 128;
        while (v.pos >= v.end) v.pos -= v.loop_len;
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  // Confirms whether the echo was part of the measured work.
  state.counters["echo_on"] = m.echo_on;
}
BENCHMARK(BM_GaxFrame16VoicesEcho)->Unit(benchmark::kMillisecond);

// Game-like IWRAM and EWRAM without the engine: every 16th sample searches
// IWRAM, every 64th EWRAM too (about 1.6 M candidates per frame).
void BM_GaxSearchFrame(benchmark::State& state) {
  gba::MemMap bus = gba::MemMap::create({});
  fill_noise(bus.iwram, 777);
  // A different seed keeps EWRAM from starting with the same bytes as IWRAM.
  fill_noise(bus.ewram, 778);
  if (!gba::attach_gax_mixer(bus, gba::GaxMode::Voice, false)) state.SkipWithError("attach failed");
  gba::GaxMixer& m = *bus.gax_mixer;
  search_frames(state, bus, m, [](gba::GaxMixer& x, const gba::GuestView& view) { gba::gax_engage(x, view); });
}
BENCHMARK(BM_GaxSearchFrame)->Unit(benchmark::kMillisecond);

}  // namespace
