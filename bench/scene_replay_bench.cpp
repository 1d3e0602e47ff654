// Scene replay: the ground probe of one scene (target: under 0.5 s) and the
// first trial of the scene program with the camera-offset sweep (target:
// under 3 s), each writing its whole output.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/platform/files.h"
#include "src/runner/callback_table.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/scene_replay.h"
#include "tests/support/native_step_loop.h"
#include "tests/support/scene_exports.h"
#include "tests/support/scratch_dir.h"

namespace {

using namespace corvanta;

// Times two stages of scene replay together with the output they write, while removing that output
// stays off the clock. The ground probe works on a prepared test bus; the trial first steps a
// native machine to a scene entry, then hands that same machine to every iteration. A failed step
// is reported through SkipWithError.
void BM_GroundProbe(benchmark::State& state) {
  const gba::MemMap bus = testing::probe_ground_bus();
  testing::ScratchDir dir;
  for (auto _ : state) {
    if (!probe_ground(bus, dir / "probe")) state.SkipWithError("probe failed");
    state.PauseTiming();
    std::filesystem::remove_all(dir / "probe");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_GroundProbe)->Unit(benchmark::kMillisecond);

// The scene program stopped at its scene entry of frame 3.
void BM_SceneTrialWithSweep(benchmark::State& state) {
  NativeLoadRequest request;
  request.native_execution = true;
  request.require_one_instruction = true;
  request.libraries = {std::filesystem::path(CORVANTA_BINARY_DIR) / "native/scene_one_instruction.dll"};
  auto libraries = load_native_libraries(request);
  auto image = platform::read_file(std::filesystem::path(CORVANTA_FIXTURE_DIR) / "scene.gba");
  if (!libraries || !image) {
    state.SkipWithError("scene program or library missing");
    return;
  }
  gba::Machine live = gba::Machine::create(std::move(*image));
  const NativeCallbackTable table = runner_callback_table();
  // Held in an optional so that its scope can be ended by hand before the libraries are released.
  std::optional<ScopedCallbackTable> current(std::in_place, &table);
  std::vector<std::uint64_t> selected = make_selected_counters(libraries->block_map);
  NativeStepCounters counters;
  // The predicate refuses only the scene entry key, and only once the frame count reaches 3: an
  // entry at frame 2 passes, one at frame 3 stops the loop.
  while (testing::run_native_frame_with(live, libraries->block_map, table, false, selected, counters,
                                        [&](std::uint32_t key) { return key != kSceneEntryKey || live.bus.frames < 3; })) {
  }
  const InputScript input;
  testing::ScratchDir dir;
  for (auto _ : state) {
    {
      auto replay = open_scene_replay_outputs(dir / "out", 3, 1, true);
      if (!replay) {
        state.SkipWithError(replay.error().message.c_str());
        break;
      }
      // A step can succeed without producing a trial; that counts as an error too, since the time
      // would not be a trial's.
      if (auto r = scene_replay_step(*replay, live, libraries->block_map, input); !r || !replay->trial) {
        state.SkipWithError(r ? "no trial" : r.error().message.c_str());
        break;
      }
      state.PauseTiming();  // the forks are dropped untimed
    }
    // The block above has closed, so the replay is destroyed before its folder goes.
    std::filesystem::remove_all(dir / "out");
    state.ResumeTiming();
  }
  // The callback table's scope ends first, while the libraries are still loaded.
  current.reset();
  release_native_libraries(*libraries);
}
BENCHMARK(BM_SceneTrialWithSweep)->Unit(benchmark::kMillisecond);

}  // namespace
