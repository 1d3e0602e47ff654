// Headless frames per second of whole game-process runs on the demo
// cartridge: 3600 frames (one minute of guest time) per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "src/runner/game_process.h"

namespace {

constexpr int kFrames = 3600;

const std::string kDemo = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";

std::string key_script() {
  auto path = std::filesystem::temp_directory_path() / "corvanta-headless-bench.gba-input";
  std::ofstream(path) << "gba-input v1\n0 3ff\n100 3fe\n900 3bd\n2000 3ff\n";
  return path.string();
}

void run_headless(benchmark::State& state, std::vector<std::string> tail) {
  const std::string script = key_script();
  for (auto _ : state) {
    std::vector<std::string> args{kDemo, script, std::to_string(kFrames), "-"};
    args.insert(args.end(), tail.begin(), tail.end());
    auto result = corvanta::run_game_process(std::move(args));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_HeadlessInterp(benchmark::State& state) { run_headless(state, {"interp"}); }
BENCHMARK(BM_HeadlessInterp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

void BM_HeadlessMultiOrdinary(benchmark::State& state) {
  run_headless(state, {"multi", std::string(CORVANTA_BINARY_DIR) + "/native/demo_ordinary.dll"});
}
BENCHMARK(BM_HeadlessMultiOrdinary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
