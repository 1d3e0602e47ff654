// Picture processor: one full frame of a busy mode-0 scene (four text
// backgrounds, 64 objects, windows and alpha blending).
#include <benchmark/benchmark.h>

#include "gba-core/src/mem.h"
#include "tests/support/video_scene.h"

namespace {

void BM_RenderBusyFrame(benchmark::State& state) {
  gba::MemMap bus = gba::MemMap::create({});
  corvanta::testing::build_busy_scene(bus);
  for (auto _ : state) {
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) bus.render_line(line);
    benchmark::DoNotOptimize(bus.framebuffer.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_RenderBusyFrame)->Unit(benchmark::kMillisecond);

}  // namespace
