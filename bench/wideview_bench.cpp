// Wide view: the ground layer of a whole 854 x 480 frame drawn from a
// cartridge ground map (target: under 0.8 ms on one core); fork stepping
// through one-instruction native code (target: 25 M guest instructions/s)
// and Machine::fork (target: under 0.2 ms).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "src/platform/files.h"
#include "src/runner/native_libraries.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/scene_replay.h"

namespace {

using namespace corvanta;

// A 2^8 x 64 metatile map with distinct metatiles and tiles, and a bus whose
// camera sits in its middle at ground scale 1.
struct GroundFixture {
  gba::MemMap bus = gba::MemMap::create({});
  CartridgeGroundMap map;

  GroundFixture() {
    constexpr std::uint32_t kMetatiles = 1024, kTiles = kMetatiles * 25;
    auto image = std::make_shared<std::vector<std::uint8_t>>(0x200000 + kTiles * 64, 0);
    map = {image, 0x0, 0x100000, 0x200000, 8, 64};
    auto& b = *image;
    for (std::uint32_t i = 0; i < 256 * 64; ++i) {
      b[2 * i] = static_cast<std::uint8_t>(i % kMetatiles);
      b[2 * i + 1] = static_cast<std::uint8_t>((i % kMetatiles) >> 8);
    }
    for (std::uint32_t m = 0; m < kMetatiles; ++m)
      for (std::uint32_t k = 0; k < 25; ++k) {
        const std::uint32_t t = m * 25 + k;
        b[0x100000 + m * 50 + 2 * k] = static_cast<std::uint8_t>(t);
        b[0x100000 + m * 50 + 2 * k + 1] = static_cast<std::uint8_t>(t >> 8);
      }
    for (std::uint32_t t = 0; t < kTiles; ++t)
      for (std::uint32_t p = 0; p < 64; ++p) b[0x200000 + t * 64 + p] = static_cast<std::uint8_t>((t + p) % 255 + 1);
    auto put = [&](std::uint32_t off, std::int32_t v) {
      for (int i = 0; i < 4; ++i) bus.iwram[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    put(0x14, 4000 << 16);
    put(0x18, 800 << 16);
    put(0x68, 0x10000);
    put(0x6C, 0x10000);
  }
};

void BM_GroundLayerRows(benchmark::State& state) {
  GroundFixture f;
  const double zoom = state.range(0) == 0 ? 1.0 : 1.25;
  for (auto _ : state) {
    auto rows = ground_layer_rows(f.bus, kWideGeometry, {12345, -6789}, zoom, f.map, 0, 480);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_GroundLayerRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The busy loop program on its one-instruction stand-in library.
struct BusyProgram {
  corvanta::Result<NativeLibraries> libraries;
  std::optional<gba::Machine> machine;

  BusyProgram() {
    NativeLoadRequest request;
    request.native_execution = true;
    request.libraries = {std::filesystem::path(CORVANTA_BINARY_DIR) / "native" / "busy_one_instruction.dll"};
    libraries = load_native_libraries(request);
    auto image = platform::read_file(CORVANTA_FIXTURE_DIR "/busy_loop.gba");
    if (libraries && image) machine = gba::Machine::create(std::move(*image));
  }
  ~BusyProgram() {
    if (libraries) release_native_libraries(*libraries);
  }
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

}  // namespace
