// The speed of native code against mode interp, as the process's CPU time
// of whole game-process runs: the CPU-bound program of ours
// (tests/fixtures/nativegen/cpu_bound.s, 3000 frames) and the demo's
// 1800-frame headless tour, each in mode interp, in mode multi on a
// one-instruction library and in mode multi on an ordinary library. The
// libraries are built once per benchmark process by the build's
// corvanta-native from the raw image (a 120-frame trace with the run's own
// input), or taken from CORVANTA_BENCH_PROFILES (a folder that
// bench/native_speed.sh fills: PROGRAM-KIND/native/usa/*.dll).
//
// Ratios: the CPU column of BM_NativeSpeed/PROGRAM/interp over that of
// .../one-instruction or .../ordinary; run with --benchmark_repetitions and
// --benchmark_enable_random_interleaving for interleaved pairs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/scene_process.h"
#include "src/runner/game_process.h"

namespace {

namespace fs = std::filesystem;
using corvanta::bench::own_folder;

struct Program {
  const char* name;
  const char* cartridge;  // in the fixture folder
  int frames;
  const char* input;      // scripted input
};

const Program kPrograms[] = {
    {"cpu_bound", "ng_cpu_bound.gba", 3000, "gba-input v1\n0 3ff\n"},
    // The demo tour of headless_bench: title, walking, cash drops, the pause menu.
    {"demo_tour", "demo.gba", 1800,
     "gba-input v1\n0 3ff\n60 3f7\n62 3ff\n120 3ef\n300 3df\n480 3bf\n600 37f\n700 3fd\n"
     "702 3ff\n760 3ee\n900 3ff\n1000 3f7\n1002 3ff\n1060 37f\n1062 3ff\n1120 3bf\n1122 3ff\n"
     "1200 3fd\n1202 3ff\n1260 3df\n1500 3ef\n1700 3ff\n"},
};

const char* const kKinds[] = {"interp", "one-instruction", "ordinary"};

std::string input_file(const Program& program) {
  const auto path = own_folder() / (std::string(program.name) + ".gba-input");
  if (!fs::exists(path)) std::ofstream(path) << program.input;
  return path.string();
}

// The libraries of `kind` for the program, built on first use; none (the
// benchmark skipped) when the build fails.
std::optional<std::vector<std::string>> libraries(benchmark::State& state, const Program& program,
                                                  const std::string& rom, const std::string& kind) {
  static std::map<std::string, std::vector<std::string>> built;
  const std::string id = std::string(program.name) + "-" + kind;
  if (const auto found = built.find(id); found != built.end()) return found->second;
  fs::path folder;
  if (const char* given = std::getenv("CORVANTA_BENCH_PROFILES"); given != nullptr && *given != '\0') {
    folder = fs::path(given) / id / "native" / "usa";
  } else {
    const auto out = own_folder() / id;
    const auto log = own_folder() / (id + ".log");
    auto output = corvanta::platform::create_or_truncate_file(log);
    if (!output) {
      state.SkipWithError(output.error().message.c_str());
      return std::nullopt;
    }
    const corvanta::platform::SpawnRequest request{
        CORVANTA_NATIVE_EXE,
        {rom, out.string(), "--kind", kind, "--trace-frames", "120", "--trace-input", input_file(program)},
        {},
        &*output};
    if (!corvanta::bench::run_child(state, request, log.string())) return std::nullopt;
    folder = out / "native" / "usa";
  }
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder, error))
    if (item.path().extension() == ".dll") found.push_back(item.path().string());
  std::sort(found.begin(), found.end());
  if (found.empty()) {
    state.SkipWithError(("no library in " + folder.string()).c_str());
    return std::nullopt;
  }
  return built[id] = found;
}

void BM_NativeSpeed(benchmark::State& state, const Program& program, const std::string& kind) {
  const std::string rom = std::string(CORVANTA_FIXTURE_DIR) + "/" + program.cartridge;
  auto image = corvanta::platform::read_file(rom);
  if (!image) {
    state.SkipWithError((rom + " missing").c_str());
    return;
  }
  ::setenv("CORVANTA_TEST_ROM_SHA256", corvanta::sha256_hex(*image).c_str(), 1);
  std::vector<std::string> args{rom, input_file(program), std::to_string(program.frames), "-"};
  if (kind == "interp") {
    args.push_back("interp");
  } else {
    auto found = libraries(state, program, rom, kind);
    if (!found) return;
    args.push_back("multi");
    args.insert(args.end(), found->begin(), found->end());
  }
  for (auto _ : state) {
    auto result = corvanta::run_game_process(args);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * program.frames, benchmark::Counter::kIsRate);
}

[[maybe_unused]] const bool registered = [] {
  for (const Program& program : kPrograms)
    for (const char* kind : kKinds)
      benchmark::RegisterBenchmark((std::string("BM_NativeSpeed/") + program.name + "/" + kind).c_str(),
                                   [&program, kind](benchmark::State& state) { BM_NativeSpeed(state, program, kind); })
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime();
  return true;
}();

}  // namespace
