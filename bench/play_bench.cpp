// Play-mode frame work without pacing: one emulated frame of the
// checkerboard cartridge, its presentation in the window (conversion,
// upload, letterboxed copy, flip) and its audio pushed to the queue, under
// SDL's dummy video and audio drivers with the software renderer. Each
// iteration is one frame; the median over repetitions is the figure
// (target: under 2 ms).
//
// And the present work of play mode with the camera preview: the scene
// program in a play-mode game process with --camera-preview --widescreen.
//
// And the whole frame of play as the player runs it: the demo's tour in a
// fresh play-mode process with the launcher's options, paced.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "bench/scene_process.h"
#include "gba-core/src/exec.h"
#include "src/desktop/desktop.h"
#include "src/platform/clock.h"
#include "tests/support/demo_tour.h"

namespace {

std::vector<std::uint8_t> checkerboard_cartridge() {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A windowed desktop on SDL's dummy drivers with the software renderer, its
// settings in the folder `name`; none (the benchmark skipped) when it fails.
std::unique_ptr<corvanta::Desktop> dummy_desktop(benchmark::State& state, const char* name) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  const auto dir = corvanta::bench::own_folder() / name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "enhanced.cfg") << "Fullscreen = false\n";
  auto desktop = corvanta::Desktop::create((dir / "controls.cfg").string());
  if (!desktop) {
    state.SkipWithError(desktop.error().message.c_str());
    return nullptr;
  }
  return std::move(*desktop);
}

void BM_PlayFrame(benchmark::State& state) {
  const auto desktop = dummy_desktop(state, "play");
  if (!desktop) return;
  corvanta::Desktop& d = *desktop;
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

// The desktop's present work for one wide frame: an 854 x 480 picture of
// changing colours converted into the texture, drawn letterboxed into the
// Wide aspect's 960 x 540 window and flipped, under SDL's dummy drivers with
// the software renderer, unpaced. Counter present_ms: the desktop's own
// measure of that work per frame (target: at most 0.6 ms).
void BM_PresentWideFrame(benchmark::State& state) {
  const auto desktop = dummy_desktop(state, "present");
  if (!desktop) return;
  corvanta::Desktop& d = *desktop;
  d.audio.reset();
  corvanta::FrameTextures textures(d.renderer);
  const auto bus = gba::MemMap::create(std::vector<std::uint8_t>(0x200, 0));
  std::vector<std::uint16_t> frame(854 * 480);
  std::uint32_t seed = 0;
  std::uint64_t work = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++seed;
    for (std::size_t i = 0; i < frame.size(); ++i)
      frame[i] = static_cast<std::uint16_t>((static_cast<std::uint32_t>(i) + seed) * 0x9E3779B1u >> 17);
    d.deadline = 0;
    const std::uint64_t work_before = d.present_work;
    state.ResumeTiming();
    auto presented = corvanta::present_frame(d, bus, std::span<const std::uint16_t>(frame), textures, std::nullopt);
    if (!presented) {
      state.SkipWithError(presented.error().message.c_str());
      break;
    }
    work += d.present_work - work_before;
    ++frames;
  }
  if (frames > 0) state.counters["present_ms"] = static_cast<double>(work) / 1e6 / static_cast<double>(frames);
}
BENCHMARK(BM_PresentWideFrame)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// A play-mode process's folder made afresh: windowed settings in config/,
// and its log run.log.
auto fresh_play_folder(const std::filesystem::path& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "enhanced.cfg") << "Fullscreen = false\n";
  return corvanta::platform::create_or_truncate_file(dir / "run.log");
}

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
    auto log = fresh_play_folder(dir);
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

namespace {

// The sum of each numeric column of a CSV file (header skipped).
std::vector<double> column_sums(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<double> sums;
  while (std::getline(in, line)) {
    std::istringstream cells(line);
    std::string cell;
    for (std::size_t column = 0; std::getline(cells, cell, ','); ++column) {
      if (sums.size() <= column) sums.resize(column + 1);
      sums[column] += std::stod(cell);
    }
  }
  return sums;
}

// The value of `key=` in the first line of `text` that starts with `prefix`.
std::optional<double> logged_value(const std::string& text, std::string_view prefix, std::string_view key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(prefix)) continue;
    const std::size_t at = line.find(fmt::format(" {}=", key));
    if (at == std::string::npos) return std::nullopt;
    return std::stod(line.substr(at + key.size() + 2));
  }
  return std::nullopt;
}

// The demo's 1800-frame tour in mode play as the launcher starts it
// (--camera-preview --enhanced-audio --polyphonic-audio, the one-instruction
// library, the Wide aspect by default) on SDL's dummy drivers with the
// software renderer, paced at the handheld's frame rate, as a fresh process
// per iteration. Counters, per frame: cpu_ms, the process's processor time;
// core_pct, that time over the run's wall time (the share of a core; target
// 15 %); and its parts from the frame profile and the statistics lines:
// machine_ms (the emulated frame), render_ms (the wide frame), compose_ms and
// material_ms (its composition and material layer), audio_ms (Enhanced
// Output) and present_ms (the desktop's conversion, upload, letterboxed copy
// and flip; target 0.6 ms).
void BM_PlayDemoTour(benchmark::State& state) {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
  const std::string rom = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";
  auto image = corvanta::platform::read_file(rom);
  if (!image) {
    state.SkipWithError("demo.gba missing");
    return;
  }
  ::setenv("CORVANTA_TEST_ROM_SHA256", corvanta::sha256_hex(*image).c_str(), 1);
  const auto dir = corvanta::bench::own_folder() / "play-tour";
  constexpr int kFrames = corvanta::testing::kDemoTourFrames;
  double cpu = 0, wall = 0, machine = 0, render = 0, audio = 0, compose = 0, material = 0, present = 0;
  for (auto _ : state) {
    auto log = fresh_play_folder(dir);
    std::ofstream(dir / "tour.gba-input") << corvanta::testing::kDemoTourInput;
    if (!log) {
      state.SkipWithError(log.error().message.c_str());
      break;
    }
    const corvanta::platform::SpawnRequest request{
        corvanta::bench::game_executable(),
        {rom, (dir / "tour.gba-input").string(), std::to_string(kFrames), "-", "play",
         std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--camera-preview", "--save",
         (dir / "demo.sav").string(), "--controls", (dir / "config" / "controls.cfg").string(), "--enhanced-audio",
         "--polyphonic-audio", "--replays", (dir / "replays").string(), "--frame-profile",
         (dir / "frames.csv").string()},
        dir,
        &*log};
    const std::uint64_t start = corvanta::platform::monotonic_nanos();
    const auto status = corvanta::bench::run_child(state, request, (dir / "run.log").string());
    if (!status) break;
    const std::uint64_t elapsed = corvanta::platform::monotonic_nanos() - start;
    // frame,total_ns,native_ns,render_ns,audio_ns,...
    const std::vector<double> sums = column_sums(dir / "frames.csv");
    std::ifstream run_log(dir / "run.log");
    const std::string text{std::istreambuf_iterator<char>(run_log), std::istreambuf_iterator<char>()};
    const auto present_ms = logged_value(text, "desktop_present", "cpu_ms");
    const auto compose_ms = logged_value(text, "camera_preview_stages", "compose_ms");
    const auto material_ms = logged_value(text, "camera_preview_stages", "geometry_ms");
    if (sums.size() < 5 || !present_ms || !compose_ms || !material_ms) {
      state.SkipWithError("no frame profile or no statistics lines");
      break;
    }
    cpu += static_cast<double>(status->cpu_micros) / 1e3;
    wall += static_cast<double>(elapsed) / 1e6;
    machine += sums[2] / 1e6;
    render += sums[3] / 1e6;
    audio += sums[4] / 1e6;
    compose += *compose_ms;
    material += *material_ms;
    present += *present_ms;
  }
  if (wall == 0) return;
  const double frames = static_cast<double>(state.iterations()) * kFrames;
  state.counters["cpu_ms"] = cpu / frames;
  state.counters["core_pct"] = 100 * cpu / wall;
  state.counters["machine_ms"] = machine / frames;
  state.counters["render_ms"] = render / frames;
  state.counters["compose_ms"] = compose / frames;
  state.counters["material_ms"] = material / frames;
  state.counters["audio_ms"] = audio / frames;
  state.counters["present_ms"] = present / frames;
}
BENCHMARK(BM_PlayDemoTour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
