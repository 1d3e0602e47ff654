// Headless runs of the camera preview on the scene guest program: a
// scripted scenario of accepted, reused and rejected captures, with every
// output file the preview and the runner write for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>

#include "src/common/sha256.h"
#include "src/diag/roof_trace.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/runner/game_process.h"
#include "src/wideview/row_split.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/game_run.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::read_file;
using testing::RunOutcome;
using testing::ScratchDir;
using Args = std::vector<std::string>;

// Flags of the scenario table (scene_prog.s).
enum : std::uint32_t {
  kRebuild = 0x01,
  kMenu = 0x02,
  kFade = 0x04,
  kStageTwice = 0x08,
  kZMove = 0x10,
  kOpen = 0x20,
  kUpload = 0x40,
  kVram = 0x80,
  kMirror = 0x100,
};

constexpr std::uint32_t kPasses = 620;
constexpr int kPreviewFrames = 600;

// Passes (table entries) whose flags differ from a plain rebuilding capture.
const std::map<std::uint32_t, std::uint32_t>& scripted() {
  static const std::map<std::uint32_t, std::uint32_t> flags = [] {
    std::map<std::uint32_t, std::uint32_t> f;
    for (std::uint32_t p = 100; p <= 103; ++p) f[p] = 0;  // the guest reuses its buildings
    for (std::uint32_t p = 200; p <= 209; ++p) f[p] = kMenu;
    for (std::uint32_t p = 250; p <= 269; ++p) f[p] = kRebuild | kFade;
    f[300] = kRebuild | kStageTwice;
    f[301] = 0;  // no predecessor to reuse after the fallback
    f[320] = kRebuild | kZMove;
    f[340] = kRebuild | kOpen;
    f[360] = kRebuild | kUpload;
    for (std::uint32_t p = 400; p <= 420; ++p) f[p] = kVram;
    return f;
  }();
  return flags;
}

std::vector<std::uint8_t> scenario_table() {
  std::vector<std::uint32_t> words;
  for (std::uint32_t pass = 0; pass < kPasses; ++pass) {
    const auto it = scripted().find(pass);
    words.insert(words.end(), {0x00100000 + pass * 0x4000, 0x00080000, 0x00640000, 0x10000, 0x10000, 0x10000,
                               0x10000, it == scripted().end() ? kRebuild : it->second});
  }
  return testing::words_le(words);
}

RunOutcome run_preview(Args args) { return testing::run_captured(std::move(args)); }

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream parts(line);
    std::string cell;
    while (std::getline(parts, cell, ',')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The image_hash column of timings.csv by frame.
std::map<std::string, std::string> image_hashes(const std::filesystem::path& timings) {
  std::map<std::string, std::string> hashes;
  for (const auto& row : csv_rows(read_file(timings))) hashes[row[0]] = row[4];
  return hashes;
}

class PreviewRunTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::filesystem::path rom_;
  std::string keys_;
  const std::string library_ = std::string(CORVANTA_BINARY_DIR) + "/native/scene_prog_one_instruction.dll";

  std::vector<std::uint8_t> image_;

  void SetUp() override {
    use_scenario(scenario_table());
    keys_ = dir_.write("keys.gba-input", "gba-input v1\n0 3ff\n").string();
  }

  // The cartridge of the scene program with `table` as its scenario table.
  void use_scenario(const std::vector<std::uint8_t>& table) {
    testing::CartridgeLayout layout;
    const std::string program = read_file(std::string(CORVANTA_FIXTURE_DIR) + "/scene_prog.bin");
    layout.program.assign(program.begin(), program.end());
    layout.data.emplace_back(0xF00000, table);
    image_ = testing::build_cartridge(layout);
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(image_).c_str(), 1);
    rom_ = dir_.write("scene.gba", std::string(image_.begin(), image_.end()));
  }
  // Later tests of the same process must not accept this cartridge.
  void TearDown() override { ::unsetenv("CORVANTA_TEST_ROM_SHA256"); }

  Args headless(const std::filesystem::path& hashes, Args tail) const {
    Args a{rom_.string(), keys_, std::to_string(kPreviewFrames), hashes.string(), "multi", library_};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  }
};

TEST_F(PreviewRunTest, ScriptedScenarioEndToEnd) {
  const auto out = dir_ / "preview";
  auto o = run_preview(headless(dir_ / "with.csv",
                        {"--camera-preview", "--widescreen", "--preview-output", out.string(), "--capture-frames",
                         (dir_ / "cap").string(), "150,205", "--record-session", (dir_ / "session").string(),
                         "--frame-profile", (dir_ / "frames.csv").string(), "--capture-profile",
                         (dir_ / "capture.csv").string()}));
  ASSERT_EQ(o.error, "") << o.err;
  EXPECT_EQ(o.err.find("not available"), std::string::npos);

  // Events by kind; the first accepted scene is pass 0, which fixes the
  // frame of every pass.
  const auto events = csv_rows(read_file(out / "events.csv"));
  std::uint64_t first_scene = 0;
  for (const auto& e : events)
    if (e[1] == "scene") {
      first_scene = std::stoull(e[0]);
      break;
    }
  ASSERT_GT(first_scene, 0u);
  auto reasons_at = [&](std::uint32_t pass, const std::string& event) {
    std::vector<std::string> found;
    for (const auto& e : events)
      if (std::stoull(e[0]) == first_scene + pass && e[1] == event) found.push_back(e.size() > 2 ? e[2] : "");
    return found;
  };
  using Reasons = std::vector<std::string>;
  EXPECT_EQ(reasons_at(0, "scene"), Reasons{"accepted z=6553600 scales=[65536  65536  65536  65536]"});
  // The wide re-run of the building pass adds the buildings just left and
  // right of the window (x -90 and 120 with the camera at 16).
  EXPECT_EQ(reasons_at(0, "wide_geometry"), Reasons{"added_faces=2"});
  EXPECT_TRUE(reasons_at(0, "wide_object_failure").empty());
  EXPECT_EQ(reasons_at(100, "geometry_reuse"), Reasons{"Guest reused building framebuffer"});
  // The presentation runs after the frame, one frame after its pass.
  EXPECT_EQ(reasons_at(201, "menu"), Reasons{"guest menu display"});
  EXPECT_TRUE(reasons_at(202, "menu").empty());
  EXPECT_TRUE(reasons_at(255, "fallback").empty());
  EXPECT_EQ(reasons_at(300, "fallback"), Reasons{"Scene changed during capture"});
  EXPECT_EQ(reasons_at(301, "fallback"), Reasons{"Cached building scene has no captured predecessor"});
  EXPECT_EQ(reasons_at(320, "fallback"), Reasons{"Scene changed during capture"});
  EXPECT_EQ(reasons_at(341, "capture_replaced"), Reasons{fmt::format("started={} stages=[1  1  1  1] rebuilding=true",
                                                                     first_scene + 340)});
  EXPECT_EQ(reasons_at(360, "fallback"), Reasons{"Object upload not finished"});
  EXPECT_EQ(reasons_at(413, "stale_state").size(), 1u);
  EXPECT_EQ(reasons_at(413, "fallback"), Reasons{"Scene refresh timeout"});
  EXPECT_EQ(reasons_at(421, "scene").size(), 1u);
  std::size_t fallbacks = 0;
  for (const auto& e : events) fallbacks += e[1] == "fallback";
  EXPECT_EQ(fallbacks, 5u);

  // Captured frames: the Enhanced picture and the scene behind it; none
  // while the guest shows its menu.
  const std::string enhanced = read_file(dir_ / "cap" / "000150-enhanced.ppm");
  EXPECT_EQ(enhanced.rfind("P6\n854 480\n255\n", 0), 0u);
  EXPECT_EQ(enhanced.size(), 15 + 854u * 480u * 3u);
  for (const char* ext : {"oam", "vram", "io", "iwram", "palette"})
    EXPECT_TRUE(std::filesystem::exists(dir_ / "cap" / fmt::format("000150-scene.{}", ext))) << ext;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "cap" / "000205-enhanced.ppm"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "cap" / "000205.ppm"));

  // Profiles: accepted scenes grow; the stage totals are filled.
  const auto frames = csv_rows(read_file(dir_ / "frames.csv"));
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kPreviewFrames));
  EXPECT_GT(std::stoull(frames.back()[5]), 500u);
  const auto capture = csv_rows(read_file(dir_ / "capture.csv"));
  ASSERT_EQ(capture.size(), static_cast<std::size_t>(kPreviewFrames));
  EXPECT_GT(std::stoull(capture.back()[3]), 0u);  // capture calls of the last frame
  for (std::size_t column : {4, 5, 6, 7, 8}) EXPECT_GT(std::stoull(capture.back()[column]), 0u) << column;
  EXPECT_EQ(capture.back().size(), 11u);

  // Summaries and the session log.
  const std::string summary = read_file(out / "summary.txt");
  EXPECT_NE(summary.find("rejected_scenes=5\n"), std::string::npos) << summary;
  EXPECT_NE(summary.find("transition_resets=0\n"), std::string::npos);
  EXPECT_NE(summary.find("last_fallback=Scene refresh timeout\n"), std::string::npos);
  EXPECT_EQ(read_file(out / "last-preview.ppm").rfind("P6\n854 480\n255\n", 0), 0u);
  EXPECT_NE(o.err.find("camera_preview scenes="), std::string::npos);
  const auto session = csv_rows(read_file(dir_ / "session" / "camera-events.csv"));
  std::size_t recovered = 0;
  for (const auto& e : session) recovered += e[1] == "recovered";
  EXPECT_EQ(recovered, 4u);  // the first scene after 300/301, 320, 360 and 413
  EXPECT_NE(read_file(dir_ / "session" / "camera-summary.txt").find("rejected_scenes=5\n"), std::string::npos);

  // The preview never changes the guest; its pictures do not depend on the
  // run or on the wide-geometry worker.
  ASSERT_EQ(run_preview(headless(dir_ / "without.csv", {})).error, "");
  EXPECT_EQ(read_file(dir_ / "with.csv"), read_file(dir_ / "without.csv"));
  ASSERT_EQ(run_preview(headless("-", {"--camera-preview", "--widescreen", "--preview-output", (dir_ / "again").string()}))
                .error,
            "");
  const auto hashes = image_hashes(out / "timings.csv");
  EXPECT_EQ(image_hashes(dir_ / "again" / "timings.csv"), hashes);
  set_processor_count_for_tests(1);
  auto single = run_preview(headless("-", {"--camera-preview", "--widescreen", "--preview-output", (dir_ / "one").string()}));
  set_processor_count_for_tests(0);
  ASSERT_EQ(single.error, "");
  EXPECT_EQ(image_hashes(dir_ / "one" / "timings.csv"), hashes);
}

// The roof trace end to end: the camera preview's material step writes one
// row per textured building of a pass with mirrored materials, for the
// frames of the range only. Pass p has the camera p units right of 16 and
// mirrored materials when p is odd.
TEST_F(PreviewRunTest, RoofTraceRowsOfMirroredPasses) {
  std::vector<std::uint32_t> words;
  for (std::uint32_t pass = 0; pass < 16; ++pass)
    words.insert(words.end(), {0x00100000 + pass * 0x10000, 0x00080000, 0x00640000, 0x10000, 0x10000, 0x10000,
                               0x10000, kRebuild | (pass % 2 != 0 ? std::uint32_t{kMirror} : 0u)});
  use_scenario(testing::words_le(words));
  const auto csv = dir_ / "roof.csv";
  const auto out = dir_ / "preview";
  constexpr std::uint64_t kFirst = 5, kLast = 8;
  auto o = run_preview({rom_.string(), keys_, "12", "-", "multi", library_, "--camera-preview", "--preview-output", out.string(),
                "--roof-trace", csv.string(), std::to_string(kFirst), std::to_string(kLast)});
  ASSERT_EQ(o.error, "") << o.err;

  // The vertex lists of the 12 buildings (the row's source): the building
  // table of the program holds x (16.16, -90 + 30 n), the list and the
  // texture of each.
  auto word_at = [&](std::size_t at) {
    return std::uint32_t{image_[at]} | std::uint32_t{image_[at + 1]} << 8 | std::uint32_t{image_[at + 2]} << 16 |
           std::uint32_t{image_[at + 3]} << 24;
  };
  std::size_t table = 0;
  while (table + 36 <= image_.size() &&
         !(word_at(table) == 0xFFA60000 && word_at(table + 12) == 0xFFC40000 && word_at(table + 24) == 0xFFE20000))
    table += 4;
  ASSERT_LT(table + 36, image_.size());
  // A corner's screen coordinate at depth 100, as the fixture projects it.
  auto screen = [](std::int32_t offset) { return ((offset * 118 * (65536 / 100)) >> 16) + 120; };

  std::uint64_t first_scene = 0;
  for (const auto& e : csv_rows(read_file(out / "events.csv")))
    if (e[1] == "scene") {
      first_scene = std::stoull(e[0]);
      break;
    }
  ASSERT_GT(first_scene, 0u);
  ASSERT_LT(first_scene, kFirst);
  std::string expected(kRoofTraceHeader);
  for (std::uint64_t frame = kFirst; frame <= kLast; ++frame) {
    const auto pass = static_cast<std::int32_t>(frame - first_scene);
    if (pass % 2 == 0) continue;
    // The textured buildings inside the window (x 0 and 90): not turned,
    // corner a the top left with texture (0, 0), corner b the bottom right
    // with (128, 128); the flat quad shows its texture plain.
    for (std::int32_t n : {3, 6}) {
      const std::int32_t x = -90 + 30 * n - (16 + pass);
      expected += fmt::format("{},{:08x},false,0,false,false,0,false,false,false,false,{},{},0,0,{},{},128,128\n",
                              frame, word_at(table + 12 * n + 4), screen(x), screen(-28), screen(x + 10), screen(12));
    }
  }
  EXPECT_EQ(read_file(csv), expected);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 5);  // the header and two passes of two rows
}

// The demo in the wide view, started with A: its weapon box is the HUD's
// anchor object, so the radar (guest x 8 to 56, y 8 to 56) sits at the
// frame's left edge and every HUD size setting shrinks its region. The
// character is presented as the player's sprite: its row in
// sprite-presented.csv carries the player record as its root.
TEST(DemoPreview, HudSizesAndThePlayerSpriteInTheWideView) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("demo.gba");
  const std::string keys = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n10 3fe\n12 3ff\n").string();
  auto last_preview = [&](const std::string& size) {
    const auto out = dir / ("hud-" + size);
    auto o = run_preview({cartridge.path, keys, "60", "-", "multi",
                  std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--camera-preview",
                  "--widescreen", "--hud-scale", size, "--preview-output", out.string()});
    EXPECT_EQ(o.error, "") << o.err;
    return testing::read_ppm(out / "last-preview.ppm");
  };
  const testing::PpmPicture original = last_preview("100"), half = last_preview("50");
  ASSERT_EQ(original.width, 854u);
  ASSERT_EQ(half.width, 854u);
  const std::uint32_t radar = testing::widened(0x0C63);
  struct Probe {
    const char* what;
    std::size_t x, y;
    bool radar_at_100, radar_at_50;
  };
  const Probe probes[] = {
      {"the radar's top left corner, in the left band", 25, 25, true, true},
      {"inside the full radar, outside the half one", 150, 150, true, false},
      {"inside the radar's place on the centred picture only", 3 * 56 + 67 - 10, 60, false, false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.what);
    EXPECT_EQ(original.pixel(p.x, p.y) == radar, p.radar_at_100) << std::hex << original.pixel(p.x, p.y);
    EXPECT_EQ(half.pixel(p.x, p.y) == radar, p.radar_at_50) << std::hex << half.pixel(p.x, p.y);
  }

  const auto rows = csv_rows(read_file(dir / "hud-100" / "sprite-presented.csv"));
  ASSERT_FALSE(rows.empty());
  const auto player_rows = std::count_if(rows.begin(), rows.end(), [&](const auto& row) {
    return row[0] == rows.back()[0] && row[12] == "02001000" && row[21] == "false";
  });
  EXPECT_EQ(player_rows, 1) << read_file(dir / "hud-100" / "sprite-presented.csv");
}

// The preview's steady state takes no fresh memory: after a warm-up of 60
// frames, a 600-frame wide run of the scene fixture makes fewer than 10 page
// faults per frame on average (a buffer allocated and freed every frame
// comes back from the system as fresh pages). Fresh game processes, as a
// real run: how the allocator treats a buffer depends on what the process
// freed before. The runs are deterministic up to frame 60, so the faults of
// frames 61-600 are the long run's less the short one's. Fault counts are
// not exact to the page (threads, the loader and the system vary), so when
// the steady state makes none the long run may count a few fewer: the
// difference is taken as at least 0, and a long run more than 1 % short of
// the warm-up is a broken measurement.
TEST(PreviewSteadyState, FewPageFaultsPerFrameAfterWarmUp) {
  constexpr std::uint64_t kWarmUp = 60, kRunFrames = 600;
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("scene_prog.gba");
  const std::string& rom = cartridge.path;
  const std::string keys = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n").string();
  auto faults = [&](std::uint64_t frames) -> std::uint64_t {
    auto log = platform::create_or_truncate_file(dir / "run.log");
    EXPECT_TRUE(log);
    if (!log) return 0;
    const platform::SpawnRequest request{
        std::string(CORVANTA_BINARY_DIR) + "/src/corvanta",
        {rom, keys, std::to_string(frames), "-", "multi",
         std::string(CORVANTA_BINARY_DIR) + "/native/scene_prog_one_instruction.dll", "--camera-preview",
         "--widescreen"},
        {},
        &*log};
    auto child = platform::spawn_process(request);
    EXPECT_TRUE(child);
    if (!child) return 0;
    const auto status = platform::wait_process(*child);
    const std::string text = read_file(dir / "run.log");
    EXPECT_TRUE(status && status->success()) << text;
    // A wide frame every frame but the first.
    EXPECT_NE(text.find(fmt::format("rendered={} ", frames - 1)), std::string::npos) << text;
    return status ? status->minor_faults : 0;
  };
  const std::uint64_t warm_up = faults(kWarmUp), whole = faults(kRunFrames);
  const std::uint64_t steady = whole > warm_up ? whole - warm_up : 0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed memory aside and maps shadow memory
  // as it goes: its page faults say nothing of the system allocator's. The
  // runs above still ran under the sanitizer.
  GTEST_SKIP() << "page faults of a sanitizer build: " << steady << " in frames 61-600";
#endif
  ASSERT_GT(warm_up, 0u);
  ASSERT_GE(whole + warm_up / 100, warm_up) << "the 600-frame run made fewer faults than its first 60 frames";
  const double per_frame = static_cast<double>(steady) / static_cast<double>(kRunFrames - kWarmUp);
  EXPECT_LT(per_frame, 10.0) << steady << " faults in frames " << kWarmUp + 1 << "-" << kRunFrames;
}

}  // namespace
}  // namespace corvanta
