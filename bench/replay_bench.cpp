// Machine snapshots and the per-frame replay work on the checkerboard
// cartridge after 60 frames: writing and reading the whole snapshot (target: each
// under 5 ms), the frame checksum (target: under 0.2 ms), and one frame of
// recording or playback, the frame record plus the checksum (target: under
// 0.3 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <span>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/exec_json.h"
#include "src/common/hash.h"
#include "src/common/json_record.h"
#include "src/platform/files.h"
#include "src/replay/frame.h"

namespace {

gba::Machine checkerboard_machine() {
  auto image = corvanta::platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba");
  gba::Machine m = gba::Machine::create(std::move(image.value()));
  for (int i = 0; i < 60; ++i) m.run_until_frame(5'000'000);
  return m;
}

void BM_SnapshotWrite(benchmark::State& state) {
  const gba::Machine m = checkerboard_machine();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvanta::json::to_json(m);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotWrite)->Unit(benchmark::kMillisecond);

void BM_SnapshotRead(benchmark::State& state) {
  const std::string text = corvanta::json::to_json(checkerboard_machine());
  for (auto _ : state) {
    auto m = corvanta::json::from_json<gba::Machine>(text);
    if (!m) state.SkipWithError(m.error().message.c_str());
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_SnapshotRead)->Unit(benchmark::kMillisecond);

void BM_FrameChecksum(benchmark::State& state) {
  const gba::Machine m = checkerboard_machine();
  for (auto _ : state) benchmark::DoNotOptimize(corvanta::frame_checksum_of(m));
}
BENCHMARK(BM_FrameChecksum)->Unit(benchmark::kMicrosecond);

// The same bytes through the byte-at-a-time loop, for a ratio from one run.
void BM_FrameChecksumByteLoop(benchmark::State& state) {
  const gba::Machine m = checkerboard_machine();
  auto bytes = [](const auto& values) {
    return std::span(reinterpret_cast<const std::uint8_t*>(values.data()), values.size() * sizeof(values[0]));
  };
  auto checksum = [&] {
    std::uint64_t h = corvanta::fnv1a_update_bytewise(corvanta::kFnvOffsetBasis, m.bus.ewram);
    h = corvanta::fnv1a_update_bytewise(h, m.bus.iwram);
    h = corvanta::fnv1a_update_bytewise(h, bytes(m.cpu.regs));
    h = corvanta::fnv1a_update_bytewise(h, bytes(std::array{m.cpu.cpsr}));
    h = corvanta::fnv1a_update_bytewise(h, bytes(std::array{m.bus.clock}));
    return corvanta::fnv1a_update_bytewise(h, bytes(m.bus.framebuffer));
  };
  if (checksum() != corvanta::frame_checksum_of(m)) state.SkipWithError("the byte loop disagrees");
  for (auto _ : state) benchmark::DoNotOptimize(checksum());
}
BENCHMARK(BM_FrameChecksumByteLoop)->Unit(benchmark::kMicrosecond);

// Recording: the record is assembled, checksummed and appended.
void BM_RecordingFrame(benchmark::State& state) {
  const gba::Machine m = checkerboard_machine();
  std::vector<corvanta::Frame> frames;
  frames.reserve(215019);
  for (auto _ : state) {
    if (frames.size() == 215019) frames.clear();
    corvanta::Frame f;
    f.keys = m.bus.keys;
    f.camera = 1;
    f.checksum = corvanta::frame_checksum_of(m);
    frames.push_back(std::move(f));
  }
}
BENCHMARK(BM_RecordingFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
