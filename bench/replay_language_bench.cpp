// Replays whose first frame switches to N tiny distinct language packs, on
// the demo cartridge: loading one in this process (BM_ReplayLanguageLoad,
// the work F3 starts beside the frame loop in the window) and playing one
// back in a fresh game process with --replay-play (BM_ReplayLanguagePlayback,
// counter peak_rss_mb: the process's largest resident set). Targets: the
// 64-pack playback costs at most 3 times the 1-pack one, and its peak stays
// under 250 MB. BM_ReplayLanguageEveryFrame plays back a replay whose every
// frame (kEveryFrames of them) makes 64 changes among 64 packs compiled at
// load (counter ms_per_frame; target: far from the 200 ms of a 3 ms switch).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>

#include "src/common/json.h"
#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/replay/replay.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta;

const std::string kDemo = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";
const std::string kDemoLibrary = std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll";
const std::string kGame = std::string(CORVANTA_BINARY_DIR) + "/src/corvanta";
constexpr int kFrames = 300;
constexpr int kEveryFrames = 60;

// This run's folder for its scripts, replays and logs, removed at its end.
struct WorkDir {
  fs::path path = fs::temp_directory_path() / fmt::format("corvanta-replay-language-bench-{}", ::getpid());
  WorkDir() { fs::create_directories(path); }
  ~WorkDir() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};
const fs::path& work_dir() {
  static const WorkDir dir;
  return dir.path;
}

// The demo's digest accepted for the game process and the language packs.
const std::vector<std::uint8_t>& demo_image() {
  static const std::vector<std::uint8_t> image = [] {
    auto bytes = platform::read_file(kDemo);
    if (!bytes) return std::vector<std::uint8_t>{};
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(*bytes).c_str(), 1);
    return std::move(*bytes);
  }();
  return image;
}

// A replay recorded once per N (and `every`): kFrames frames, the first
// switching to packs P0..P{N-1} in turn; with `every`, kEveryFrames frames,
// each making those changes. None (the benchmark skipped) when it fails.
std::optional<fs::path> replay_with_packs(benchmark::State& state, std::size_t packs, bool every = false) {
  static std::map<std::pair<std::size_t, bool>, fs::path> recorded;
  if (auto found = recorded.find({packs, every}); found != recorded.end()) return found->second;
  if (demo_image().empty()) {
    state.SkipWithError("demo.gba missing");
    return std::nullopt;
  }
  std::string script = "gba-input v1\n0 3ff\n";
  const int frames = every ? kEveryFrames : kFrames;
  for (int frame = 0; frame < (every ? frames : 1); ++frame) {
    for (std::size_t i = 0; i < packs; ++i) {
      const std::string pack = fmt::format(
          R"({{"version":2,"language":"de","name":"P{}","entries":{{"text.00100000":"HALLO {}"}}}})", i, i);
      script += fmt::format("# language {} {}\n", frame, json::to_compact_text(json::Value::from_string(pack)));
    }
  }
  const fs::path base = work_dir() / fmt::format("packs-{}{}", packs, every ? "-every" : "");
  fs::create_directories(base);
  const fs::path input = base / "input.gba-input";
  const fs::path log = base / "record.log";
  auto written = platform::write_file(input, script);
  auto output = platform::create_or_truncate_file(log);
  if (!written || !output) {
    state.SkipWithError("cannot write the recording's files");
    return std::nullopt;
  }
  const platform::SpawnRequest request{
      kGame,
      {kDemo, input.string(), std::to_string(frames), "-", "multi", kDemoLibrary, "--save",
       (base / "demo.sav").string(), "--replay-record", (base / "replays").string(), "0"},
      {},
      &*output};
  auto child = platform::spawn_process(request);
  auto status = child ? platform::wait_process(*child) : Result<platform::ExitStatus>(std::unexpected(child.error()));
  auto list = list_replays(base / "replays");
  if (!status || !status->success() || !list || list->size() != 1) {
    state.SkipWithError(("the recording failed; see " + log.string()).c_str());
    return std::nullopt;
  }
  return recorded[{packs, every}] = list->front().path;
}

void BM_ReplayLanguageLoad(benchmark::State& state) {
  const auto packs = static_cast<std::size_t>(state.range(0));
  const auto replay = replay_with_packs(state, packs);
  if (!replay) return;
  std::size_t compiles = 0;
  for (auto _ : state) {
    compiles = 0;
    auto loaded = load_replay(*replay, demo_image(), &compiles);
    if (!loaded) state.SkipWithError(loaded.error().message.c_str());
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["compiles"] = static_cast<double>(compiles);
}
BENCHMARK(BM_ReplayLanguageLoad)->ArgName("packs")->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

// Plays the replay back in a fresh game process; the largest resident set.
std::optional<std::uint64_t> play_back(benchmark::State& state, const fs::path& replay) {
  const fs::path log = replay.parent_path().parent_path() / "play.log";
  auto output = platform::create_or_truncate_file(log);
  if (!output) {
    state.SkipWithError(output.error().message.c_str());
    return std::nullopt;
  }
  const platform::SpawnRequest request{
      kGame, {kDemo, "-", "1", "-", "multi", kDemoLibrary, "--replay-play", replay.string()}, {}, &*output};
  auto child = platform::spawn_process(request);
  auto status = child ? platform::wait_process(*child) : Result<platform::ExitStatus>(std::unexpected(child.error()));
  if (!status || !status->success()) {
    state.SkipWithError(("the playback failed; see " + log.string()).c_str());
    return std::nullopt;
  }
  return status->peak_rss_kib;
}

void BM_ReplayLanguagePlayback(benchmark::State& state) {
  const auto packs = static_cast<std::size_t>(state.range(0));
  const auto replay = replay_with_packs(state, packs);
  if (!replay) return;
  std::uint64_t peak_kib = 0;
  for (auto _ : state) {
    const auto peak = play_back(state, *replay);
    if (!peak) return;
    peak_kib = std::max(peak_kib, *peak);
  }
  state.counters["peak_rss_mb"] = static_cast<double>(peak_kib) / 1024.0;
}
BENCHMARK(BM_ReplayLanguagePlayback)
    ->ArgName("packs")
    ->Arg(1)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

void BM_ReplayLanguageEveryFrame(benchmark::State& state) {
  const auto replay = replay_with_packs(state, 64, true);
  if (!replay) return;
  for (auto _ : state) {
    if (!play_back(state, *replay)) return;
  }
  // The whole run (start-up and load too) per frame.
  state.counters["ms_per_frame"] = benchmark::Counter(
      static_cast<double>(kEveryFrames) / 1000.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReplayLanguageEveryFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
