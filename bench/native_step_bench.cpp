// The native step loop on the one-instruction stand-in: per guest step the
// routing tests, the BlockMap lookup, the block call and its callbacks.
// Reported as guest instructions per second; no allocation per step. Beside
// it the same program interpreted as mode interp runs it (run_until_frame),
// the figure the native loop is held against, and step by step.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <memory>
#include <numeric>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/platform/files.h"
#include "src/runner/callback_table.h"
#include "src/wideview/camera_preview.h"
#include "tests/support/native_step_loop.h"

namespace {

// The busy loop's one-instruction stand-in, loaded, its machine, and what
// a step loop counts with.
struct BusyLoop {
  corvanta::NativeLibraries libraries;
  gba::Machine machine;
  std::vector<std::uint64_t> selected = corvanta::make_selected_counters(libraries.block_map);
  corvanta::NativeStepCounters counters;
  const corvanta::NativeCallbackTable table = corvanta::runner_callback_table();
  corvanta::ScopedCallbackTable current{&table};
  ~BusyLoop() { corvanta::release_native_libraries(libraries); }

  // The guest steps run so far, as a rate.
  void report(benchmark::State& state) const {
    const std::uint64_t steps =
        std::accumulate(selected.begin(), selected.end(), std::uint64_t{0}) + counters.dispatch_miss_steps;
    state.counters["guest_instructions_per_second"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  }
};

// The loaded busy loop, or null with the benchmark skipped.
std::unique_ptr<BusyLoop> load_busy_loop(benchmark::State& state) {
  using namespace corvanta;
  NativeLoadRequest request;
  request.native_execution = true;
  request.libraries = {std::filesystem::path(CORVANTA_BINARY_DIR) / "native" / "busy_one_instruction.dll"};
  auto loaded = load_native_libraries(request);
  auto image = platform::read_file(CORVANTA_FIXTURE_DIR "/busy_loop.gba");
  if (!loaded || !image) {
    state.SkipWithError("stand-in library or guest program missing");
    return nullptr;
  }
  return std::unique_ptr<BusyLoop>(new BusyLoop{std::move(*loaded), gba::Machine::create(std::move(*image))});
}

// Argument 1: the camera preview's hook, as in a run with --camera-preview
// (the busy loop reaches none of its keys).
void BM_NativeStepLoop(benchmark::State& state) {
  using namespace corvanta;
  auto loaded = load_busy_loop(state);
  if (!loaded) return;
  auto& [libraries, machine, selected, counters, table, current] = *loaded;
  CameraPreview preview;
  // As the runner asks hooks: at the map's entries marked for the preview's
  // keys, at keys without candidates, and at every step while a capture is
  // pending.
  std::vector<std::uint8_t> hooked(loaded->libraries.block_map.key_count() + 1, 1);
  for (BlockMap::Entry e = 1; e <= loaded->libraries.block_map.key_count(); ++e)
    hooked[e] = is_camera_preview_pc(preview, loaded->libraries.block_map.key_at(e));
  const auto hook = [&](std::uint32_t key) {
    if ((hooked[loaded->libraries.block_map.find(key)] || preview.pending) && is_camera_preview_pc(preview, key))
      capture_hook(preview, machine, key);
    return true;
  };
  for (auto _ : state) {
    if (state.range(0) != 0)
      testing::run_native_frame_with(machine, loaded->libraries.block_map, table, false, selected, counters, hook);
    else
      testing::run_native_frame(machine, loaded->libraries.block_map, table, false, selected, counters);
  }
  loaded->report(state);
}
BENCHMARK(BM_NativeStepLoop)->Arg(0)->Arg(1)->ArgName("preview")->Unit(benchmark::kMillisecond);

// The step loop as the runner's frame loop runs it: a key with one
// candidate and no hook goes from the direct table straight to its block.
// Argument 1: the camera preview's hook, as in a run with --camera-preview
// (its keys are cleared in the direct table, as the runner clears them).
void BM_NativeStepLoopDirect(benchmark::State& state) {
  using namespace corvanta;
  auto loaded = load_busy_loop(state);
  if (!loaded) return;
  auto& [libraries, machine, selected, counters, table, current] = *loaded;
  CameraPreview preview;
  const BlockMap& map = loaded->libraries.block_map;
  DirectBlocks direct(map);
  if (state.range(0) != 0) {
    for (BlockMap::Entry e = 1; e <= map.key_count(); ++e)
      if (is_camera_preview_pc(preview, map.key_at(e))) direct.set(map.key_at(e), nullptr);
  }
  const auto hook = [&](std::uint32_t key) {
    if (is_camera_preview_pc(preview, key)) capture_hook(preview, machine, key);
    return true;
  };
  const auto pending = [&] { return preview.pending; };
  for (auto _ : state) {
    if (state.range(0) != 0)
      testing::run_direct_frame_with(machine, map, direct, table, false, selected, counters, hook, pending);
    else
      testing::run_direct_frame(machine, map, direct, table, false, selected, counters);
  }
  loaded->report(state);
}
BENCHMARK(BM_NativeStepLoopDirect)->Arg(0)->Arg(1)->ArgName("preview")->Unit(benchmark::kMillisecond);

// The maps a game-size one-instruction library gives: 600,000 records,
// Thumb keys over 1.2 MB of cartridge with a few ARM ones and 64 IWRAM
// keys of two versions each, in key order as a generated table holds them, built into the BlockMap (shared with the
// RescueMap) and the direct table, as loading does after dlopen.
void BM_BuildGameSizeMaps(benchmark::State& state) {
  using namespace corvanta;
  std::vector<BlockRecord> records;
  const auto entry = [](std::size_t i) { return reinterpret_cast<NativeBlockFn>(0x10000 + 16 * i); };
  for (std::uint32_t i = 0; i < 600'000; ++i) {
    const std::uint32_t key = i % 50 == 49 ? 0x08100000 + 4 * i : 0x08000001 + 2 * i;
    records.push_back(staged_record(key, 0, entry(i)));
  }
  for (std::uint32_t i = 0; i < 128; ++i) records.push_back(staged_record(0x03000100 + 4 * (i % 64), 0, entry(i)));
  // Ordered by key, as the generator writes a library's table.
  std::stable_sort(records.begin(), records.end(), [](const BlockRecord& a, const BlockRecord& b) { return a.key < b.key; });
  for (auto _ : state) {
    const BlockMap::Source source{records, BlockMap::Keep::FirstOutsideRam};
    BlockMap map = BlockMap::build({&source, 1});
    DirectBlocks direct(map);
    benchmark::DoNotOptimize(direct.find(0x08000001));
  }
  state.counters["records"] = static_cast<double>(records.size());
}
BENCHMARK(BM_BuildGameSizeMaps)->Unit(benchmark::kMillisecond);

// Runs the busy loop interpreted, `frame(machine)` once per iteration
// returning the guest instructions it ran, and reports their rate.
template <class Frame>
void run_interpreted(benchmark::State& state, Frame&& frame) {
  auto image = corvanta::platform::read_file(CORVANTA_FIXTURE_DIR "/busy_loop.gba");
  if (!image) {
    state.SkipWithError("guest program missing");
    return;
  }
  auto machine = gba::Machine::create(std::move(*image));
  std::uint64_t steps = 0;
  for (auto _ : state) steps += frame(machine);
  state.counters["guest_instructions_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

// The same guest program as mode interp runs it, frame by frame through
// run_until_frame: the figure the native step loop is held against. The
// busy loop neither halts nor takes interrupts: every step is an
// instruction.
void BM_InterpretedFrameLoop(benchmark::State& state) {
  run_interpreted(state, [](gba::Machine& machine) { return machine.run_until_frame(5'000'000); });
}
BENCHMARK(BM_InterpretedFrameLoop)->Unit(benchmark::kMillisecond);

// The same guest program through Machine::step, one interpreted step per
// guest instruction.
void BM_InterpretedStepLoop(benchmark::State& state) {
  run_interpreted(state, [](gba::Machine& machine) {
    std::uint64_t steps = 0;
    machine.bus.frame_ready = false;
    while (!machine.bus.frame_ready) {
      if (machine.step().thumb != gba::kStepNotExecuted) ++steps;
    }
    return steps;
  });
}
BENCHMARK(BM_InterpretedStepLoop)->Unit(benchmark::kMillisecond);

}  // namespace
