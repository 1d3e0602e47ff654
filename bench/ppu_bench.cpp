// Picture processor: one full frame of a busy mode-0 scene (four text
// backgrounds, 64 objects, windows and alpha blending), and one of the
// mode-1 play scene (two text backgrounds, a scaled wrapping affine ground
// and 24 objects).
#include <benchmark/benchmark.h>

#include "gba-core/src/mem.h"
#include "tests/support/video_scene.h"

namespace {

void render_frames(benchmark::State& state, gba::MemMap& bus) {
  for (auto _ : state) {
    for (unsigned line = 0; line < gba::kScreenHeight; ++line) bus.render_line(line);
    benchmark::DoNotOptimize(bus.framebuffer.data());
    benchmark::ClobberMemory();
  }
}

void BM_RenderBusyFrame(benchmark::State& state) {
  gba::MemMap bus = gba::MemMap::create({});
  corvanta::testing::build_busy_scene(bus);
  render_frames(state, bus);
}
BENCHMARK(BM_RenderBusyFrame)->Unit(benchmark::kMillisecond);

void BM_RenderMode1Frame(benchmark::State& state) {
  gba::MemMap bus = corvanta::testing::mode1_scene_bus();
  render_frames(state, bus);
}
BENCHMARK(BM_RenderMode1Frame)->Unit(benchmark::kMillisecond);

}  // namespace
