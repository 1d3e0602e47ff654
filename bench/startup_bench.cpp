// Start-up scan: the power-on bus of a 16 MiB cartridge image, whose save
// kind and clock come from texts anywhere in the image. The image holds none
// of them, so every text is looked for in the whole image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "gba-core/src/mem.h"

namespace {

std::vector<std::uint8_t> marker_free_image() {
  std::vector<std::uint8_t> image(0x1000000);
  std::uint32_t x = 0x12345678;
  for (auto& b : image) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return image;
}

void BM_StartupScan16MiB(benchmark::State& state) {
  const std::vector<std::uint8_t> image = marker_free_image();
  for (auto _ : state) {
    // The copy and the release are not part of the scan.
    state.PauseTiming();
    std::vector<std::uint8_t> copy = image;
    state.ResumeTiming();
    std::optional<gba::MemMap> bus = gba::MemMap::create(std::move(copy));
    benchmark::DoNotOptimize(bus->backup);
    state.PauseTiming();
    bus.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartupScan16MiB)->Unit(benchmark::kMillisecond);

}  // namespace
