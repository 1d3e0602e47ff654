// Headless frames per second of whole game-process runs on the checkerboard
// cartridge: 3600 frames (one minute of guest time) per iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/scene_process.h"
#include "src/runner/game_process.h"
#include "tests/support/demo_tour.h"

namespace {

constexpr int kFrames = 3600;

const std::string kCheckerboard = std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba";

// Lets the game process accept the cartridge at `rom` (a test image of the
// build); false when it cannot be read.
bool accept_cartridge(const std::string& rom) {
  auto image = corvanta::platform::read_file(rom);
  if (!image) return false;
  ::setenv("CORVANTA_TEST_ROM_SHA256", corvanta::sha256_hex(*image).c_str(), 1);
  return true;
}

std::string key_script() {
  auto path = corvanta::bench::own_folder() / "keys.gba-input";
  std::ofstream(path) << "gba-input v1\n0 3ff\n100 3fe\n900 3bd\n2000 3ff\n";
  return path.string();
}

// Game-process runs of `frames` frames of the cartridge at `rom` with the
// key script, then `tail` (the mode and what follows), one per iteration.
void run_frames(benchmark::State& state, const std::string& rom, const std::string& script, int frames,
                const std::vector<std::string>& tail) {
  for (auto _ : state) {
    std::vector<std::string> args{rom, script, std::to_string(frames), "-"};
    args.insert(args.end(), tail.begin(), tail.end());
    auto result = corvanta::run_game_process(std::move(args));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
}

void run_headless(benchmark::State& state, std::vector<std::string> tail) {
  if (!accept_cartridge(kCheckerboard)) {
    state.SkipWithError("checkerboard.gba missing");
    return;
  }
  run_frames(state, kCheckerboard, key_script(), kFrames, tail);
}

void BM_HeadlessInterp(benchmark::State& state) { run_headless(state, {"interp"}); }
BENCHMARK(BM_HeadlessInterp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

void BM_HeadlessMultiOrdinary(benchmark::State& state) {
  run_headless(state, {"multi", std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll"});
}
BENCHMARK(BM_HeadlessMultiOrdinary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A block check that never starts (its start frame lies past the run): the
// cost of the idle check on every step with candidates.
void BM_HeadlessMultiIdleBlockCheck(benchmark::State& state) {
  const auto report = corvanta::bench::own_folder() / "check.txt";
  if (!accept_cartridge(kCheckerboard)) {
    state.SkipWithError("checkerboard.gba missing");
    return;
  }
  const std::string script = key_script();
  for (auto _ : state) {
    std::filesystem::remove(report);
    auto result = corvanta::run_game_process({kCheckerboard, script, std::to_string(kFrames), "-", "multi",
                                              std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll",
                                              "--check-blocks", report.string(), "1000000", "1"});
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  std::filesystem::remove(report);
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeadlessMultiIdleBlockCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// Comparisons per second of a block check that compares every block of a
// run of state.range(0) frames: fork, interpreter catch-up and comparison of
// whole machines, and the run around them (its set-up, with the check's
// private copy of the 16 MiB image, weighs most in the short run).
void BM_BlockCheckComparisons(benchmark::State& state) {
  const auto report = corvanta::bench::own_folder() / "compare.txt";
  if (!accept_cartridge(kCheckerboard)) {
    state.SkipWithError("checkerboard.gba missing");
    return;
  }
  const std::string script = key_script();
  double comparisons = 0;
  for (auto _ : state) {
    std::filesystem::remove(report);
    auto result = corvanta::run_game_process({kCheckerboard, script, std::to_string(state.range(0)), "-", "multi",
                                              std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll",
                                              "--check-blocks", report.string(), "0", "100000000"});
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    unsigned long long checked = 0;
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    if (std::sscanf(line.c_str(), "checked_blocks=%llu", &checked) != 1) {
      state.SkipWithError("no summary line in the report");
      break;
    }
    comparisons += static_cast<double>(checked);
  }
  std::filesystem::remove(report);
  state.counters["comparisons_per_second"] = benchmark::Counter(comparisons, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BlockCheckComparisons)->Arg(60)->Arg(600)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The camera preview presenting a wide frame every frame: the scene guest
// program (a rebuilding capture each frame) with --camera-preview and
// --widescreen, 600 frames per iteration.
constexpr int kPreviewFrames = 600;

void BM_HeadlessScenePreview(benchmark::State& state) {
  const auto rom = corvanta::bench::accepted_scene_rom(state);
  if (!rom) return;
  const std::string script = key_script();
  for (auto _ : state) {
    auto result = corvanta::run_game_process({*rom, script, std::to_string(kPreviewFrames), "-", "multi",
                                              corvanta::bench::kSceneLibrary, "--camera-preview", "--widescreen"});
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPreviewFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_HeadlessScenePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same run from a cold start: each iteration is a fresh game process
// (the build's executable), so nothing is warm but the file cache: the
// allocator's memory, the helper threads and the preview's buffers all
// start anew, as in a real run. Counter faults_per_frame: the process's
// minor page faults over its frames.
void BM_ColdScenePreview(benchmark::State& state) {
  const auto rom = corvanta::bench::accepted_scene_rom(state);
  if (!rom) return;
  const std::string script = key_script();
  const auto log = corvanta::bench::own_folder() / "cold-preview.log";
  auto output = corvanta::platform::create_or_truncate_file(log);
  if (!output) {
    state.SkipWithError(output.error().message.c_str());
    return;
  }
  const corvanta::platform::SpawnRequest request{
      corvanta::bench::game_executable(),
      {*rom, script, std::to_string(kPreviewFrames), "-", "multi", corvanta::bench::kSceneLibrary, "--camera-preview",
       "--widescreen"},
      {},
      &*output};
  std::uint64_t faults = 0;
  for (auto _ : state) {
    const auto status = corvanta::bench::run_child(state, request, log.string());
    if (!status) break;
    faults += status->minor_faults;
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPreviewFrames, benchmark::Counter::kIsRate);
  // Page faults per frame of the whole run, start-up included.
  state.counters["faults_per_frame"] =
      static_cast<double>(faults) / (static_cast<double>(state.iterations()) * kPreviewFrames);
}
BENCHMARK(BM_ColdScenePreview)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The demo's 1800-frame headless tour (title, play with walking, cash drops
// and the pause menu) on its one-instruction library in mode multi against
// mode interp. Counter frames_per_second; compare the CPU column (the
// process's CPU time) of the two.
constexpr int kDemoFrames = corvanta::testing::kDemoTourFrames;

std::string demo_tour_script() {
  auto path = corvanta::bench::own_folder() / "demo-tour.gba-input";
  std::ofstream(path) << corvanta::testing::kDemoTourInput;
  return path.string();
}

const std::string kDemo = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";

void run_demo_tour(benchmark::State& state, std::vector<std::string> tail) {
  if (!accept_cartridge(kDemo)) {
    state.SkipWithError("demo.gba missing");
    return;
  }
  run_frames(state, kDemo, demo_tour_script(), kDemoFrames, tail);
}

void BM_DemoTourInterp(benchmark::State& state) { run_demo_tour(state, {"interp"}); }
BENCHMARK(BM_DemoTourInterp)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_DemoTourMultiOneInstruction(benchmark::State& state) {
  run_demo_tour(state, {"multi", std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll"});
}
BENCHMARK(BM_DemoTourMultiOneInstruction)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The demo's ordinary blocks built from its raw image by the native profile
// builder (corvanta-native --kind ordinary, beside the game executable in the
// build; a 120-frame trace of the tour), or the libraries of the folder
// CORVANTA_BENCH_ORDINARY names. None (and the benchmark skipped) when
// neither is at hand or the build fails.
std::optional<std::vector<std::string>> ordinary_demo_libraries(benchmark::State& state, const std::string& demo) {
  std::filesystem::path folder;
  if (const char* given = std::getenv("CORVANTA_BENCH_ORDINARY"); given != nullptr && *given != '\0') {
    folder = given;
  } else {
    const auto builder = std::filesystem::path(CORVANTA_BINARY_DIR) / "src" / "corvanta-native";
    if (!std::filesystem::exists(builder)) {
      state.SkipWithError("no ordinary library: corvanta-native is not in this build");
      return std::nullopt;
    }
    const auto out = corvanta::bench::own_folder() / "ordinary-profile";
    const auto log = corvanta::bench::own_folder() / "ordinary-profile.log";
    auto output = corvanta::platform::create_or_truncate_file(log);
    if (!output) {
      state.SkipWithError(output.error().message.c_str());
      return std::nullopt;
    }
    const corvanta::platform::SpawnRequest request{
        builder,
        {demo, out.string(), "--kind", "ordinary", "--trace-frames", "120", "--trace-input", demo_tour_script()},
        {},
        &*output};
    if (!corvanta::bench::run_child(state, request, log.string())) return std::nullopt;
    folder = out / "native" / "usa";
  }
  std::vector<std::string> libraries;
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
    if (item.path().extension() == ".dll") libraries.push_back(item.path().string());
  }
  // The builder's libraries hold distinct keys; name order stands for the manifest's.
  std::sort(libraries.begin(), libraries.end());
  if (libraries.empty()) {
    state.SkipWithError(("no ordinary library in " + folder.string()).c_str());
    return std::nullopt;
  }
  return libraries;
}

void BM_DemoTourMultiOrdinary(benchmark::State& state) {
  if (!accept_cartridge(kDemo)) {
    state.SkipWithError("demo.gba missing");
    return;
  }
  auto libraries = ordinary_demo_libraries(state, kDemo);
  if (!libraries) return;
  std::vector<std::string> tail{"multi"};
  tail.insert(tail.end(), libraries->begin(), libraries->end());
  run_demo_tour(state, std::move(tail));
}
BENCHMARK(BM_DemoTourMultiOrdinary)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace
