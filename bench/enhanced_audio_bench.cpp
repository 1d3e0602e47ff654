// Enhanced Output: one frame's render with the PSG, both FIFOs and both
// overlay channels changing at every sample (target: under 0.15 ms).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/audio/enhanced_audio.h"

namespace {

constexpr std::size_t kPairs = 1097;         // output pairs of one frame
constexpr std::size_t kFifoSamples = 18 * 16;  // 18157 Hz FIFOs: about 288 samples a frame

void BM_RenderEnhancedAudioFrame(benchmark::State& state) {
  gba::MemMap bus = gba::MemMap::create({});
  bus.io[0x82] = 0x0E;
  bus.io[0x83] = 0x33;  // both FIFOs at 100 % on both sides
  bus.io[0x84] = 0x80;
  bus.pcm_overlay.emplace();
  std::vector<std::pair<std::int8_t, std::uint32_t>> fifo(kFifoSamples);
  std::vector<std::pair<float, std::uint32_t>> overlay(kFifoSamples);
  for (std::size_t i = 0; i < kFifoSamples; ++i) {
    fifo[i] = {static_cast<std::int8_t>((i * 37) % 256 - 128), 924};
    overlay[i] = {static_cast<float>(i % 50) - 25.0f, 924};
  }
  std::vector<std::int16_t> psg(2 * kPairs);
  for (std::size_t i = 0; i < psg.size(); ++i) psg[i] = static_cast<std::int16_t>((i % 64) * 256 - 8192);
  corvanta::Output out = corvanta::Output::create();
  for (auto _ : state) {
    bus.audio_buf.assign(2 * kPairs, 0);
    bus.fifo_tap = {fifo, fifo};
    bus.pcm_overlay->tap = {overlay, overlay};
    bus.psg_tap = psg;
    benchmark::DoNotOptimize(corvanta::render_enhanced_audio(out, bus).data());
  }
}
BENCHMARK(BM_RenderEnhancedAudioFrame);

}  // namespace
