// Wide view: the ground layer of a whole 854 x 480 frame drawn from a
// cartridge ground map (target: under 0.8 ms on one core); fork stepping
// through one-instruction native code (target: 25 M guest instructions/s)
// and Machine::fork (target: under 0.2 ms); the material layer of 200
// perspective faces (target: under 2.5 ms on two cores); a busy composed
// 854 x 480 frame (targets: under 3.5 ms on two cores, 6.5 ms on one; a
// HUD-cache hit rebuilds nothing).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "src/native/native_libraries.h"
#include "src/platform/files.h"
#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/wide_geometry.h"
#include "src/wideview/camera_preview.h"
#include "src/wideview/frame_compositor.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/row_split.h"
#include "src/wideview/scene_replay.h"
#include "tests/support/busy_wide_frame.h"

namespace {

using namespace corvanta;
using testing::busy_buildings;
using testing::busy_frame;
using testing::busy_frame_inputs;
using testing::GroundFixture;
using testing::kWideMaterial;

void BM_GroundLayerRows(benchmark::State& state) {
  GroundFixture f;
  const double zoom = state.range(0) == 0 ? 1.0 : 1.25;
  for (auto _ : state) {
    auto rows = ground_layer_rows(f.bus, kWideGeometry, {12345, -6789}, zoom, f.map, 0, 480);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_GroundLayerRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// With moving:1 the camera shift alternates between two values, so the
// ground is drawn again every frame as while the camera moves; with
// moving:0 every frame has the same inputs and the ground is kept.
void BM_ComposeBusyWideFrame(benchmark::State& state) {
  set_processor_count_for_tests(static_cast<unsigned>(state.range(0)));
  auto f = busy_frame();
  FrameInputs in = busy_frame_inputs(*f);
  const auto shift = in.shift;
  const bool moving = state.range(1) != 0;
  // The working memory and the frame are kept, as the camera preview keeps them.
  ComposeBuffers buffers;
  EnhancedFrame frame;
  for (auto _ : state) {
    if (moving) in.shift.first = in.shift.first == shift.first ? shift.first + 65536 : shift.first;
    compose_frame_into(in, &f->cache, buffers, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["hud_rebuilds"] = static_cast<double>(f->cache.rebuilds);
  state.counters["hud_hits"] = static_cast<double>(f->cache.hits);
  state.counters["ground_draws"] = static_cast<double>(buffers.bands[0].ground.draws);
  set_processor_count_for_tests(0);
}
BENCHMARK(BM_ComposeBusyWideFrame)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"cores", "moving"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_MaterialLayerWide(benchmark::State& state) {
  set_processor_count_for_tests(static_cast<unsigned>(state.range(0)));
  const BuildingScene scene = busy_buildings(200);
  for (auto _ : state) {
    auto buffer = rasterize_materials(scene, {65536, 0, 0}, kWideMaterial, TextureMode::Perspective);
    benchmark::DoNotOptimize(buffer->get());
  }
  set_processor_count_for_tests(0);
}
BENCHMARK(BM_MaterialLayerWide)->Arg(1)->Arg(2)->ArgName("cores")->Unit(benchmark::kMillisecond)->UseRealTime();

// The busy frame's display as two scenes four frames apart whose cameras
// differ by four units in x: every presentation is bracketed and moved, so
// the material layer is drawn again each time.
void BM_RenderBracketedWideFrame(benchmark::State& state) {
  set_processor_count_for_tests(static_cast<unsigned>(state.range(0)));
  auto f = busy_frame();
  CameraPreview preview;
  const BuildingScene buildings = busy_buildings(150);
  for (std::int32_t k = 0; k < 2; ++k) {
    SceneRecord scene{std::make_unique<gba::MemMap>(f->bus), buildings, f->objects, f->ground, 100 + 4 * static_cast<std::uint64_t>(k),
                      {(4000 + 4 * k) << 16, 800 << 16, 0x00640000}, 0, 0};
    accept_scene(preview, std::move(scene));
  }
  const PresentationSettings settings;
  std::uint64_t frame = 107;
  for (auto _ : state) {
    preview.presentation_time = 0;
    f->bus.frames = frame;
    frame = frame == 107 ? 108 : 107;
    auto pixels = render_frame(preview, f->bus, settings);
    if (!pixels) state.SkipWithError(preview.last_fallback.c_str());
    benchmark::DoNotOptimize(pixels);
  }
  state.counters["blended"] = static_cast<double>(preview.blended_frames);
  // Where the presentation time goes: the material layer, the composition, all.
  state.counters["material_ms"] = static_cast<double>(preview.geometry) / 1e6 / state.iterations();
  state.counters["compose_ms"] = static_cast<double>(preview.compose) / 1e6 / state.iterations();
  state.counters["render_ms"] = static_cast<double>(preview.render) / 1e6 / state.iterations();
  set_processor_count_for_tests(0);
}
BENCHMARK(BM_RenderBracketedWideFrame)->Arg(1)->Arg(2)->ArgName("cores")->Unit(benchmark::kMillisecond)->UseRealTime();

// The completion of a capture of 150 faces on the busy frame's display
// (no worker, no output directory).
void BM_CaptureCompletion(benchmark::State& state) {
  auto f = busy_frame();
  gba::Machine machine = gba::Machine::create(std::vector<std::uint8_t>(0x200, 0));
  machine.bus.io = f->bus.io;
  machine.bus.iwram = f->bus.iwram;
  machine.bus.vram = f->bus.vram;
  machine.bus.palette = f->bus.palette;
  machine.bus.oam = f->bus.oam;
  // No object chain and no sprite; camera bounds and scroll as the checks want.
  auto put = [&](std::uint32_t off, std::int32_t v) {
    for (int i = 0; i < 4; ++i)
      machine.bus.iwram[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
  };
  put(0x50, 4000 - 120);
  put(0x54, 800 - 120);
  put(0x58, 4000 + 120);
  for (std::uint32_t off : {0x10u, 0x11u, 0x12u, 0x13u, 0x22u, 0x23u, 0x24u, 0x25u}) machine.bus.io[off] = 0;
  machine.bus.io[0x0C] &= 0xBF;
  for (std::size_t slot = 0; slot < 128; ++slot) machine.bus.oam[8 * slot + 1] = 0x02;  // no objects
  CameraPreview preview;
  const BuildingScene buildings = busy_buildings(150);
  std::uint64_t frame = 10;
  for (auto _ : state) {
    state.PauseTiming();
    machine.bus.frames = ++frame;
    PendingCapture capture;
    capture.building.scene = buildings;
    capture.stages = {1, 1, 1, 1};
    capture.rebuilding = true;
    capture.camera = {4000 << 16, 800 << 16, static_cast<std::int32_t>(machine.bus.iwram[0x1C] |
                                                                      machine.bus.iwram[0x1D] << 8 |
                                                                      machine.bus.iwram[0x1E] << 16 |
                                                                      machine.bus.iwram[0x1F] << 24)};
    preview.pending = std::move(capture);
    state.ResumeTiming();
    capture_hook(preview, machine, 0x08000293);
    if (!preview.current || preview.current->frame != frame) state.SkipWithError(preview.last_fallback.c_str());
  }
}
BENCHMARK(BM_CaptureCompletion)->Unit(benchmark::kMillisecond);

// A guest program on its one-instruction stand-in library.
struct StandinProgram {
  corvanta::Result<NativeLibraries> libraries;
  std::optional<gba::Machine> machine;

  StandinProgram(const char* library, const char* cartridge) {
    NativeLoadRequest request;
    request.native_execution = true;
    request.libraries = {std::filesystem::path(CORVANTA_BINARY_DIR) / "native" / library};
    libraries = load_native_libraries(request);
    auto image = platform::read_file(std::filesystem::path(CORVANTA_FIXTURE_DIR) / cartridge);
    if (libraries && image) machine = gba::Machine::create(std::move(*image));
  }
  ~StandinProgram() {
    if (libraries) release_native_libraries(*libraries);
  }
};

// The busy loop program.
struct BusyProgram : StandinProgram {
  BusyProgram() : StandinProgram("busy_one_instruction.dll", "busy_loop.gba") {}
};

void BM_ForkNative(benchmark::State& state) {
  BusyProgram program;
  if (!program.machine) {
    state.SkipWithError("stand-in library or guest program missing");
    return;
  }
  auto fork = program.machine->fork();
  const RescueMap& map = thread_rescue_map();
  const NativeCallbackTable& table = fork_callback_table();
  constexpr std::uint64_t kSteps = 100000;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kSteps; ++i) {
      if (auto r = fork_native(*fork, table, map); !r) {
        state.SkipWithError(r.error().message.c_str());
        return;
      }
    }
    steps += kSteps;
  }
  state.counters["guest_instructions_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ForkNative)->Unit(benchmark::kMillisecond);

void BM_MachineFork(benchmark::State& state) {
  BusyProgram program;
  if (!program.machine) {
    state.SkipWithError("stand-in library or guest program missing");
    return;
  }
  program.machine->run_until_frame(5'000'000);
  for (auto _ : state) {
    auto fork = program.machine->fork();
    benchmark::DoNotOptimize(fork);
  }
}
BENCHMARK(BM_MachineFork)->Unit(benchmark::kMicrosecond);

// The scene program's wide building pass (12 buildings, 8 inside the wide
// window, 3 of them textured, each drawn span by span) from its request
// key, on a fork, as the worker runs it.
void BM_SceneWidePass(benchmark::State& state) {
  StandinProgram program("scene_prog_one_instruction.dll", "scene_prog.gba");
  if (!program.machine) {
    state.SkipWithError("stand-in library or guest program missing");
    return;
  }
  gba::Machine& m = *program.machine;
  for (int frame = 0; frame < 2; ++frame) m.run_until_frame(5'000'000);  // IWRAM routines and camera set
  m.bus.halted = false;
  m.cpu.cpsr |= 0x20;
  m.cpu.regs[15] = 0x0800D300;
  std::size_t faces = 0;
  for (auto _ : state) {
    auto fork = m.fork();
    auto wide = compute_wide_geometry_inline(std::move(*fork));
    if (!wide) {
      state.SkipWithError(wide.error().message.c_str());
      break;
    }
    faces = wide->faces.size();
  }
  state.counters["faces"] = static_cast<double>(faces);
}
BENCHMARK(BM_SceneWidePass)->Unit(benchmark::kMillisecond);

}  // namespace
