// Play-mode frame work without pacing: one emulated frame of the
// checkerboard cartridge, its presentation in the window (conversion,
// upload, letterboxed copy, flip) and its audio pushed to the queue, under
// SDL's dummy video and audio drivers with the software renderer. Each
// iteration is one frame; the median over repetitions is the figure
// (target: under 2 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/desktop/desktop.h"

namespace {

std::vector<std::uint8_t> checkerboard_cartridge() {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void BM_PlayFrame(benchmark::State& state) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  const auto dir = std::filesystem::temp_directory_path() / "corvanta-play-bench";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "enhanced.cfg") << "Fullscreen = false\n";
  auto desktop = corvanta::Desktop::create((dir / "controls.cfg").string());
  if (!desktop) {
    state.SkipWithError(desktop.error().message.c_str());
    return;
  }
  corvanta::Desktop& d = **desktop;
  corvanta::FrameTextures textures(d.renderer);
  auto machine = gba::Machine::create(checkerboard_cartridge());
  for (auto _ : state) {
    machine.run_until_frame(5'000'000);
    // No pacing: a deadline far behind restarts at once instead of waiting.
    d.deadline = 0;
    auto presented = corvanta::present_frame(d, machine.bus, std::nullopt, textures, std::nullopt);
    if (!presented) {
      state.SkipWithError(presented.error().message.c_str());
      break;
    }
    machine.bus.audio_buf.clear();
  }
  state.SetLabel(d.audio ? "with audio device" : "no audio device");
}
BENCHMARK(BM_PlayFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
