// Interpreter throughput: guest instructions per second of Machine::step on
// a CPU-bound workload (ARM loop in IWRAM, Thumb loop in the cartridge), with
// the rest of the machine (line timing, picture, sound) running as usual.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "gba-core/src/exec.h"

namespace {

// The machine running the workload cartridge, or empty (and the benchmark
// marked failed) when the cartridge is missing.
std::optional<gba::Machine> workload_machine(benchmark::State& state) {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/cpu_bench.gba", std::ios::binary);
  std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (image.empty()) {
    state.SkipWithError("cpu_bench.gba missing");
    return std::nullopt;
  }
  return gba::Machine::create(std::move(image));
}

void BM_InterpreterStep(benchmark::State& state) {
  auto machine = workload_machine(state);
  if (!machine) return;
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      if (machine->step().thumb != gba::kStepNotExecuted) ++instructions;
    }
  }
  state.counters["guest_instr_per_s"] =
      benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterpreterStep)->Unit(benchmark::kMillisecond);

// The whole-frame loop the interpreter modes use.
void BM_RunUntilFrame(benchmark::State& state) {
  auto machine = workload_machine(state);
  if (!machine) return;
  std::uint64_t steps = 0;
  for (auto _ : state) steps += machine->run_until_frame(5'000'000);
  state.counters["steps_per_s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RunUntilFrame)->Unit(benchmark::kMillisecond);

}  // namespace
