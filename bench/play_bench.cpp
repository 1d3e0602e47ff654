// Play-mode frame work without pacing: one emulated frame of the
// checkerboard cartridge, its presentation in the window (conversion,
// upload, letterboxed copy, flip) and its audio pushed to the queue, under
// SDL's dummy video and audio drivers with the software renderer. Each
// iteration is one frame; the median over repetitions is the figure
// (target: under 2 ms).
//
// And the present work of play mode with the camera preview: the scene
// program in a play-mode game process with --camera-preview --widescreen.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bench/scene_process.h"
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
  const auto dir = corvanta::bench::own_folder() / "play";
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

// The preview's present work per frame in play mode: a fresh play-mode game
// process (dummy drivers, software renderer, paced as in a window) of the
// scene program with --camera-preview --widescreen for 300 frames. Counters:
// render_ms, the median of the frame profile's render time (the wide frame
// composed); desktop_ms, the desktop's mean present work per frame
// (conversion, upload, letterboxed copy and flip, from its statistics line);
// present_ms, their sum (target: under 8 ms).
void BM_PlayScenePreview(benchmark::State& state) {
  constexpr int kFrames = 300;
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  const auto rom = corvanta::bench::accepted_scene_rom(state);
  if (!rom) return;
  const auto dir = corvanta::bench::own_folder() / "play-scene";
  std::vector<double> render_ms, desktop_ms;
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "config");
    std::ofstream(dir / "config" / "enhanced.cfg") << "Fullscreen = false\n";
    auto log = corvanta::platform::create_or_truncate_file(dir / "run.log");
    if (!log) {
      state.SkipWithError(log.error().message.c_str());
      break;
    }
    const corvanta::platform::SpawnRequest request{
        corvanta::bench::game_executable(),
        {*rom, "-", std::to_string(kFrames), "-", "play", corvanta::bench::kSceneLibrary, "--controls",
         (dir / "config" / "controls.cfg").string(), "--camera-preview", "--widescreen", "--original-menus", "--save",
         (dir / "scene.sav").string(), "--frame-profile", (dir / "frames.csv").string()},
        dir,
        &*log};
    if (!corvanta::bench::run_child(state, request, (dir / "run.log").string())) break;
    // render_ns is the fourth column; frame 1 has no scene yet.
    std::ifstream profile(dir / "frames.csv");
    std::string line;
    std::getline(profile, line);
    std::vector<double> renders;
    while (std::getline(profile, line)) {
      std::istringstream cells(line);
      std::string cell;
      for (int column = 0; column < 4; ++column) std::getline(cells, cell, ',');
      renders.push_back(std::stod(cell) / 1e6);
    }
    std::ifstream text(dir / "run.log");
    double cpu_ms = 0;
    unsigned long long frames = 0;
    while (std::getline(text, line))
      if (std::sscanf(line.c_str(), "desktop_present frames=%llu cpu_ms=%lf", &frames, &cpu_ms) == 2) break;
    if (renders.empty() || frames == 0) {
      state.SkipWithError("no frame profile or no desktop statistics line");
      break;
    }
    std::nth_element(renders.begin(), renders.begin() + renders.size() / 2, renders.end());
    render_ms.push_back(renders[renders.size() / 2]);
    desktop_ms.push_back(cpu_ms / static_cast<double>(frames));
  }
  if (render_ms.empty()) return;
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum / static_cast<double>(v.size());
  };
  state.counters["render_ms"] = mean(render_ms);
  state.counters["desktop_ms"] = mean(desktop_ms);
  state.counters["present_ms"] = mean(render_ms) + mean(desktop_ms);
}
BENCHMARK(BM_PlayScenePreview)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace
