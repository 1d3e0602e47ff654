// The wide frames of whole runs keep their pixels: the Enhanced captures
// (--capture-frames, the -enhanced.ppm files) of the scene program and of
// the demo's tour as digests, and one digest over the picture hash of every
// presented frame (timings.csv). Any change of a wide pixel shows here; a
// faster way of drawing that changes one is not taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/demo_tour.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::read_file;
using testing::ScratchDir;

struct CaptureRun {
  const char* name;
  const char* cartridge;  // fixture
  const char* library;    // in the build's native folder
  std::string_view input;
  int frames;
  std::vector<std::string> options;  // after --camera-preview
  const char* captures;              // the captured frames
  const char* expected;              // "every <digest>\n" then "<frame> <digest>\n" per Enhanced capture
};

// The first 16 hex digits of the SHA-256 of `bytes`.
std::string digest(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

// The run's digests in the form of CaptureRun::expected.
std::string run_digests(const CaptureRun& c, const ScratchDir& dir) {
  const testing::AcceptedCartridge cartridge(c.cartridge);
  const auto input = dir.write("input.gba-input", c.input);
  const auto out = dir / "preview";
  const auto captures = dir / "captures";
  std::vector<std::string> args{cartridge.path,
                                input.string(),
                                std::to_string(c.frames),
                                "-",
                                "multi",
                                std::string(CORVANTA_BINARY_DIR) + "/native/" + c.library,
                                "--camera-preview",
                                "--preview-output",
                                out.string(),
                                "--capture-frames",
                                captures.string(),
                                c.captures};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const auto o = testing::run_captured(std::move(args));
  EXPECT_EQ(o.error, "") << o.err;
  // timings.csv: frame, render_ns, scene frame, delay, picture hash; the
  // render time is left out.
  std::istringstream rows(read_file(out / "timings.csv"));
  std::string row, every;
  std::getline(rows, row);
  while (std::getline(rows, row)) {
    std::vector<std::string> cells;
    std::istringstream parts(row);
    for (std::string cell; std::getline(parts, cell, ',');) cells.push_back(cell);
    if (cells.size() == 5) every += fmt::format("{},{},{}\n", cells[0], cells[2], cells[4]);
  }
  std::string text = fmt::format("every {}\n", digest(every));
  std::istringstream frames(c.captures);
  for (std::string frame; std::getline(frames, frame, ',');) {
    const auto file = captures / fmt::format("{:06}-enhanced.ppm", std::stoul(frame));
    if (std::filesystem::exists(file)) text += fmt::format("{} {}\n", frame, digest(read_file(file)));
  }
  return text;
}

const CaptureRun kRuns[] = {
    {"scene program, wide", "scene_prog.gba", "scene_prog_one_instruction.dll", "gba-input v1\n0 3ff\n", 300,
     {"--widescreen"}, "2,7,20,61,97,150,203,251,299",
     "every b4aba7c992d8b7f0\n2 ef8ee8a857b52b97\n7 ef8ee8a857b52b97\n20 1fdc5a9c3ad30120\n"
     "61 060fe8ad2fb1cbc8\n97 52d89e94e74551c8\n150 5ea2fb891eea7e04\n203 26878aff0dc6bc67\n"
     "251 5eeae25808cbf8f4\n299 642deb4154478c5c\n"},
    {"scene program, 720 x 480", "scene_prog.gba", "scene_prog_one_instruction.dll", "gba-input v1\n0 3ff\n", 120,
     {}, "20,61,119",
     "every 56e54bf408a57e3f\n20 438413754fbe7a88\n61 53988d150875f5af\n119 cb48e5e1e1ceea0b\n"},
    {"demo tour, wide", "demo.gba", "demo_one_instruction.dll", testing::kDemoTourInput, testing::kDemoTourFrames,
     {"--widescreen"},
     "130,185,240,295,350,405,460,515,570,625,680,735,790,845,900,955,1010,1065,1120,1175,1230,1285,1340,1395,1450,"
     "1505,1560,1615,1670,1725,1780",
     "every 58d3552edf1fe321\n130 c06aebaaf5c0cea9\n185 576a17ff4901b13f\n240 616109634ccfa156\n"
     "295 6c30b83538e00b69\n350 bec047fce5eeb5c7\n405 b1f4e393675f925c\n460 1ed3a8c44e5a5002\n"
     "515 73df71aec8ea94aa\n570 73df71aec8ea94aa\n625 1119c8cc009286b7\n680 b4e9b786cdc4e34b\n"
     "735 474a4c1c291a5d70\n790 7baa703f08d6e959\n845 bea0dbf7192b53d2\n900 6191245ccaebf379\n"
     "955 797b2efbdb18957c\n1230 797b2efbdb18957c\n1285 3754dd442d337c10\n1340 c0586cbffc5a32ae\n"
     "1395 12d5afab92e8f7aa\n1450 a1ed1710a3f64679\n1505 5b4ce9749469cc96\n1560 a598fc5b60161565\n"
     "1615 1e41a80dc78c5ff5\n1670 6db20f0e6b366207\n1725 361803421714d41b\n1780 361803421714d41b\n"},
    {"demo tour, wide, HUD at 50 %", "demo.gba", "demo_one_instruction.dll", testing::kDemoTourInput, 400,
     {"--widescreen", "--hud-scale", "50"}, "150,330", "every 4a0a41d8960a1a6a\n150 64a1e5da49fa9e6b\n330 ff6f06211b32b493\n"},
};

TEST(EnhancedCaptures, KeepTheirPixels) {
  for (const CaptureRun& c : kRuns) {
    SCOPED_TRACE(c.name);
    const ScratchDir dir;
    EXPECT_EQ(run_digests(c, dir), c.expected);
  }
}

}  // namespace
}  // namespace corvanta
