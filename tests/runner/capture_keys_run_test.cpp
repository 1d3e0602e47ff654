// A pending capture's keys reached from the step loop's fast path: the
// direct table's chains must stop before them so that the capture hook sees
// every one. A run whose steps all take the long way (an idle block check:
// no chains, every key through the map) is the reference; the ordinary run
// must give the same capture-hook calls frame by frame, the same preview
// events and scenes, the same per-frame hashes and the same counters.
#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/accepted_cartridge.h"
#include "tests/support/demo_tour.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::read_file;
using testing::ScratchDir;

struct CaptureKeysRun {
  const char* cartridge;  // fixture
  const char* library;    // in the build's native folder
  std::string_view input;
  int frames;
  const char* mode;        // the preview runs in multi and play
  std::uint64_t min_scenes;  // accepted scenes the run must reach
};

void PrintTo(const CaptureKeysRun& c, std::ostream* os) { *os << c.cartridge << ' ' << c.mode; }

// What the run shows of its captures and its stepping.
struct Observed {
  std::string calls;    // "frame capture_calls" per frame of the capture profile
  std::string events;   // events.csv
  std::string summary;  // the preview's summary.txt
  std::string hashes;   // the per-frame hashes
  std::string counters;  // the final lines but the time: hash, selected, native calls, fallbacks
  std::uint64_t scenes = 0;
};

Observed observe(const CaptureKeysRun& c, const ScratchDir& dir, bool long_way) {
  const testing::AcceptedCartridge cartridge(c.cartridge);
  const auto input = dir.write("input.gba-input", c.input);
  std::vector<std::string> args{cartridge.path,
                                input.string(),
                                std::to_string(c.frames),
                                (dir / "hashes.txt").string(),
                                c.mode,
                                std::string(CORVANTA_BINARY_DIR) + "/native/" + c.library,
                                "--camera-preview",
                                "--preview-output",
                                (dir / "preview").string(),
                                "--capture-profile",
                                (dir / "profile.csv").string()};
  // Checks from a frame the run never reaches: every step takes the long way.
  if (long_way)
    args.insert(args.end(), {"--check-blocks", (dir / "check.txt").string(), std::to_string(c.frames + 1), "1"});
  const auto o = testing::run_captured(std::move(args));
  EXPECT_EQ(o.error, "") << o.err;
  Observed seen;
  std::istringstream rows(read_file(dir / "profile.csv"));
  std::string row;
  std::getline(rows, row);
  while (std::getline(rows, row)) {
    std::vector<std::string> cells;
    std::istringstream parts(row);
    for (std::string cell; std::getline(parts, cell, ',');) cells.push_back(cell);
    if (cells.size() > 3) seen.calls += fmt::format("{} {}\n", cells[0], cells[3]);
  }
  seen.events = read_file(dir / "preview" / "events.csv");
  seen.summary = read_file(dir / "preview" / "summary.txt");
  // The render time is the one line that differs from run to run.
  const auto render = seen.summary.find("render_ms=");
  if (render != std::string::npos) seen.summary.erase(render, seen.summary.find('\n', render) - render);
  seen.hashes = read_file(dir / "hashes.txt");
  std::istringstream lines(o.out);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("mode=") || line.starts_with("native_calls=")) seen.counters += line + '\n';
  // The run's duration is left out, and how its steps were split into host
  // calls, which the long way makes one per step.
  seen.counters = std::regex_replace(seen.counters, std::regex("seconds=[0-9.]+ "), "");
  seen.counters = std::regex_replace(seen.counters, std::regex(" chained_steps=[0-9]+ host_calls=[0-9]+"), "");
  const auto accepted = seen.summary.find("accepted_scenes=");
  if (accepted != std::string::npos) seen.scenes = std::stoull(seen.summary.substr(accepted + 16));
  return seen;
}

class CaptureKeys : public ::testing::TestWithParam<CaptureKeysRun> {};

TEST_P(CaptureKeys, ChainsStopWhereThePendingCaptureLooks) {
  const CaptureKeysRun& c = GetParam();
  const ScratchDir chained_dir, long_dir;
  const Observed chained = observe(c, chained_dir, false);
  const Observed reference = observe(c, long_dir, true);
  EXPECT_GE(reference.scenes, c.min_scenes) << reference.summary;
  EXPECT_FALSE(reference.calls.empty());
  EXPECT_EQ(chained.calls, reference.calls);
  EXPECT_EQ(chained.events, reference.events);
  EXPECT_EQ(chained.summary, reference.summary);
  EXPECT_EQ(chained.hashes, reference.hashes);
  EXPECT_EQ(chained.counters, reference.counters);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CaptureKeys,
    ::testing::Values(CaptureKeysRun{"scene_prog.gba", "scene_prog_one_instruction.dll", "gba-input v1\n0 3ff\n", 90,
                                     "multi", 80},
                      CaptureKeysRun{"demo.gba", "demo_one_instruction.dll", testing::kDemoTourInput, 240, "multi",
                                     60}),
    [](const auto& info) {
      return fmt::format("{}_{}", info.param.cartridge[0] == 's' ? "scene" : "demo", info.param.mode);
    });

}  // namespace
}  // namespace corvanta
