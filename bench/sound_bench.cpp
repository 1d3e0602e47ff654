// Sound unit throughput: one frame of samples with every channel sounding,
// and one comparator window.
#include <benchmark/benchmark.h>

#include <cmath>

#include "gba-core/src/mem.h"
#include "gba-core/src/shadow.h"

namespace {

// Measures sound mixing and the audio comparator separately. A bus set up through its sound
// registers is moved on one frame per iteration and its output dropped, while the comparator gets
// a synthetic wave in blocks of 65536 samples.
gba::MemMap sounding_bus() {
  gba::MemMap m = gba::MemMap::create({});
  // The master enable comes first: the hardware ignores writes to the tone channel registers while
  // it is off.
  m.write8(0x04000084, 0x80);
  m.write16(0x04000080, 0xFF77);
  m.write16(0x04000082, 0x0B0E);
  for (std::uint32_t a = 0x04000090; a < 0x040000A0; a += 4) m.write32(a, 0x13579BDF);
  m.write8(0x04000063, 0xF0);
  m.write16(0x04000064, 0x8700);
  m.write8(0x04000069, 0xA7);
  m.write16(0x0400006C, 0x87F0);
  m.write8(0x04000070, 0x80);
  m.write8(0x04000073, 0x20);
  m.write16(0x04000074, 0x8600);
  m.write8(0x04000079, 0xF1);
  m.write16(0x0400007C, 0x8011);
  m.tap_channels = true;
  return m;
}

void BM_AudioFrame(benchmark::State& state) {
  gba::MemMap m = sounding_bus();
  for (auto _ : state) {
    // Catching up to the advanced clock produces one frame of samples.
    m.clock += gba::kCyclesPerFrame;
    m.audio_catch_up(m.clock);
    m.audio_buf.clear();
    m.psg_tap.clear();
  }
  state.SetItemsProcessed(state.iterations() * (gba::kCyclesPerFrame / gba::kCyclesPerSample));
}
BENCHMARK(BM_AudioFrame);

void BM_ShadowWindow(benchmark::State& state) {
  gba::AudioShadow shadow;
  std::int64_t t = 0;
  for (auto _ : state) {
    for (int i = 0; i < 65536; ++i, ++t) {
      // The slow sine keeps the amplitude between 0.1 and 0.5; t runs on across windows, so the
      // wave has no jump.
      const float x = static_cast<float>(std::sin(static_cast<double>(t) * 0.042) * (0.3 + 0.2 * std::sin(t * 3e-4)));
      benchmark::DoNotOptimize(shadow.observe(x, x, x, x));
    }
  }
  state.SetItemsProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_ShadowWindow);

}  // namespace
