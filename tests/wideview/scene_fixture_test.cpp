// The scene replay on the scene program with its one-instruction stand-in
// library: whole trials against the live run, the camera-offset sweep, the
// faulty frames and the live machine changed behind the forks' backs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/platform/files.h"
#include "src/runner/callback_table.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/scene_replay.h"
#include "tests/support/native_step_loop.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

constexpr std::uint32_t kFaultFlag = 0x20;    // EWRAM offsets of the program's flags
constexpr std::uint32_t kNoUploadFlag = 0x21;
// Its values are numbered apart from kFaultFlag's: 4 here overruns the presentation budget, while
// 4 in kFaultFlag overruns the span budget.
constexpr std::uint32_t kShiftFaultFlag = 0x22;
constexpr std::uint8_t kLongPresentation = 5;  // kFaultFlag: the upload routine's long loop

// Budgets that a clean scene of the program fits (its span, the building
// pass included, takes about 19000 steps) and its long loop after the
// upload does not.
constexpr SceneLimits kTightLimits{.presentation_steps = 2000, .offset_steps = 30000};

// Holds what a replay needs around it: the live machine, the native libraries that step it, and a
// directory for the output. A test opens a SceneReplay, drives it with run() and closes it with
// finish_scene_replay before reading the tables. run() may be called several times on one replay;
// the live machine goes on from the frame it had reached, which lets a test set a fault between
// two calls.
class SceneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace();
    NativeLoadRequest request;
    request.native_execution = true;
    request.require_one_instruction = true;
    request.libraries = {std::filesystem::path(CORVANTA_NATIVE_DIR) / "scene_one_instruction.dll"};
    auto loaded = load_native_libraries(request);
    ASSERT_TRUE(loaded) << loaded.error().message;
    libraries_ = std::move(*loaded);
    // The counters are built from the loaded block map, so they have to be made again after each
    // load.
    selected_ = make_selected_counters(libraries_->block_map);
    auto image = platform::read_file(std::filesystem::path(CORVANTA_FIXTURE_DIR) / "scene.gba");
    ASSERT_TRUE(image);
    live_.emplace(gba::Machine::create(std::move(*image)));
  }
  void TearDown() override {
    // SetUp can stop at a failed assertion before the libraries are stored, so there may be
    // nothing to release.
    if (libraries_) release_native_libraries(*libraries_);
    libraries_.reset();
    live_.reset();
  }

  // A fresh program, libraries and output directory for the next case.
  void restart() {
    // The framework calls SetUp before and TearDown after the test body, so closing one case and
    // opening the next keeps the two paired. The new machine starts over, so start frames mean the
    // same in each case. input_ and counters_ are not reset.
    TearDown();
    SetUp();
  }

  SceneReplay open(std::uint64_t start, std::uint32_t trials, bool offsets) {
    auto replay = open_scene_replay_outputs(out(), start, trials, offsets);
    EXPECT_TRUE(replay) << replay.error().message;
    return std::move(*replay);
  }

  // Runs live frames as the runner does until `frames` have passed or a
  // check fails; `poke` sees the live machine at every dispatched step,
  // after the scene replay's step.
  Result<void> run(SceneReplay& replay, std::uint64_t frames,
                   const std::function<void(gba::Machine&, const SceneReplay&)>& poke = {}) {
    gba::Machine& m = *live_;
    const NativeCallbackTable table = runner_callback_table();
    // The table is current only while run() is active.
    ScopedCallbackTable current(&table);
    // Declared outside the step callback, which stores its result here; returning false from the
    // callback stops the frame.
    Result<void> failure;
    for (std::uint64_t n = 0; n < frames; ++n) {
      // The keys are chosen by frame number before the frame starts. The replay step gets the same
      // script, so a fork can be given the input that the live run sees.
      m.bus.keys = input_mask_at(input_, m.bus.frames);
      const bool ran = testing::run_native_frame_with(m, libraries_->block_map, table, false, selected_, counters_,
                                                      [&](std::uint32_t) {
                                                        failure = scene_replay_step(replay, m, libraries_->block_map, input_);
                                                        // The poke comes after a successful replay step, so
                                                        // whatever it changes is first noticed by a later
                                                        // step or by the presentation check.
                                                        if (failure && poke) poke(m, replay);
                                                        return failure.has_value();
                                                      });
      // Tested before `ran`, so that a failed check keeps its own message and is not reported as a
      // refused step.
      if (!failure) return failure;
      if (!ran) return fail_text("native step refused");
      if (auto r = check_scene_replay_presentation(replay, m); !r) return r;
      // Nothing in this fixture reads the sound, so each frame's samples are dropped.
      m.bus.audio_buf.clear();
    }
    return {};
  }

  std::filesystem::path out() const { return *dir_ / "out"; }

  std::optional<ScratchDir> dir_;
  std::optional<NativeLibraries> libraries_;
  std::optional<gba::Machine> live_;
  // Key bits are low while pressed: no key at first, then bit 0 pressed from frame 4, so the input
  // changes in the middle of the longer runs.
  InputScript input_{{{0, 0x3FF}, {4, 0x3FE}}};
  std::vector<std::uint64_t> selected_;
  NativeStepCounters counters_;
};

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, and the tests compare whole lists.
  std::ranges::sort(names);
  return names;
}

// Every CSV and text file of the output tree, by path relative to it.
std::map<std::string, std::string> text_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto ext = e.path().extension();
    // Only these two kinds are compared with golden copies. SVG outlines, pictures and memory
    // dumps are checked by name, size or content in the test itself.
    if (ext == ".csv" || ext == ".txt") files[std::filesystem::relative(e.path(), root).string()] = testing::read_file(e.path());
  }
  return files;
}

TEST_F(SceneFixture, TrialsMatchTheLiveRunAndExportTheScene) {
  SceneReplay replay = open(3, 2, true);
  // Frames 0 to 7 pass, and trials may start from frame 3. The key change at frame 4 therefore
  // falls after the start frame.
  ASSERT_TRUE(run(replay, 8));
  ASSERT_TRUE(finish_scene_replay(replay));

  const auto trials = testing::text_lines(testing::read_file(out() / "trials.csv"));
  // A header and one row for each of the two trials.
  ASSERT_EQ(trials.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) EXPECT_TRUE(trials[i].ends_with(",true,MATCH,MATCH")) << trials[i];
  // The two offset directories belong to the positive shifts 32768 and 65536. The shift of -32768
  // is skipped and leaves none.
  EXPECT_EQ(names_in(out()), (std::vector<std::string>{"ground-fractional", "offset-32768", "offset-65536",
                                                       "offsets.csv", "rejections.csv", "trial-00", "trial-01",
                                                       "trials.csv"}));
  EXPECT_EQ(names_in(out() / "trial-00"), (std::vector<std::string>{"buildings", "entry.ewram", "entry.iwram",
                                                                    "fork.ppm", "ground-model.csv", "live.ppm",
                                                                    "upload.iwram"}));
  EXPECT_EQ(std::filesystem::file_size(out() / "trial-00/entry.iwram"), 32768u);
  EXPECT_EQ(std::filesystem::file_size(out() / "trial-00/entry.ewram"), 262144u);
  EXPECT_EQ(std::filesystem::file_size(out() / "trial-00/upload.iwram"), 32768u);
  // A 15-byte PPM header, then three bytes for each of the 240 x 160 pixels.
  EXPECT_EQ(std::filesystem::file_size(out() / "trial-00/fork.ppm"), 15 + 240u * 160 * 3);
  // The fork's picture and the live one must agree byte for byte, which backs up the MATCH columns
  // of the table.
  EXPECT_EQ(testing::read_file(out() / "trial-00/fork.ppm"), testing::read_file(out() / "trial-00/live.ppm"));
  // Outlines and vertices come in five steps of 16384, from 0 to 65536.
  EXPECT_EQ(names_in(out() / "trial-00/buildings"),
            (std::vector<std::string>{"camera.csv", "checks.txt", "ground-outline-0.ppm", "ground-outline-16384.ppm",
                                      "ground-outline-32768.ppm", "ground-outline-49152.ppm",
                                      "ground-outline-65536.ppm", "materials", "objects", "outline-0.svg",
                                      "outline-16384.svg", "outline-32768.svg", "outline-49152.svg",
                                      "outline-65536.svg", "projections.csv", "uv64-checks.txt", "vertices-0.csv",
                                      "vertices-16384.csv", "vertices-32768.csv", "vertices-49152.csv",
                                      "vertices-65536.csv"}));
  EXPECT_EQ(names_in(out() / "ground-fractional").size(), 24u);

  const std::string offsets = testing::read_file(out() / "offsets.csv");
  const auto offset_rows = testing::text_lines(offsets);
  ASSERT_EQ(offset_rows.size(), 5u);
  // 88 characters and the line feed that text_lines takes off.
  EXPECT_EQ(offset_rows[0].size() + 1, 89u);
  EXPECT_TRUE(offset_rows[1].starts_with("0,BASELINE,")) << offset_rows[1];
  EXPECT_TRUE(offset_rows[2].starts_with("-32768,SKIPPED,,,,,,Ground model mismatch: actual=[160; 0; 0; 160]"))
      << offset_rows[2];
  EXPECT_TRUE(offset_rows[3].starts_with("32768,RENDERED,")) << offset_rows[3];
  EXPECT_TRUE(offset_rows[4].starts_with("65536,RENDERED,")) << offset_rows[4];
  // Seven commas make eight columns: offset, status, five empty ones and the reason. The reason
  // separates its own numbers with semicolons, so it must not add a comma.
  EXPECT_EQ(std::count(offset_rows[2].begin(), offset_rows[2].end(), ','), 7);

  // The pictures: the object reference is the handheld's render of the
  // upload state; the texels of the textured building at x 90 (screen x
  // 106.7 to 118.5, y 2 to 49.2) show in the material layer: block (4, 4)
  // of its texture, colour 2 + (4 + 3 * 4) % 12.
  gba::MemMap upload = gba::MemMap::create({});
  const auto objects = out() / "trial-00/buildings/objects";
  upload.io = platform::read_file(objects / "source.io").value();
  upload.vram = platform::read_file(objects / "source.vram").value();
  upload.palette = platform::read_file(objects / "source.palette").value();
  upload.oam = platform::read_file(objects / "source.oam").value();
  const auto dispcnt = static_cast<std::uint16_t>(upload.io[0] | upload.io[1] << 8);
  // The display control word is put together from the first two I/O bytes, low byte first, and
  // masked to the layers wanted. Palette entry 0, read the same way, is passed as the background
  // colour.
  EXPECT_EQ(testing::read_ppm(objects / "reference-full.ppm").pixels,
            testing::widened_all(reference_render(upload, dispcnt & 0x1700,
                                                  static_cast<std::uint16_t>(upload.palette[0] | upload.palette[1] << 8))));
  const auto materials = out() / "trial-00/buildings/materials";
  const auto textured = testing::read_ppm(materials / "textured-0.ppm");
  ASSERT_EQ(textured.width, 720u);
  const std::vector<std::uint8_t> palette = platform::read_file(materials / "palette.bin").value();
  const std::uint8_t texel = 6;
  // The picture is three times the handheld's 240 pixels wide, so (340, 85) is about (113.3, 28.3)
  // on its screen, inside the building. The formula gives 2 + 16 % 12 = 6, and each palette entry
  // takes two bytes, so the colour is at bytes 12 and 13.
  EXPECT_EQ(textured.pixel(340, 85),
            testing::widened(static_cast<std::uint16_t>(palette[2 * texel] | palette[2 * texel + 1] << 8)));

  // Every text file equals its golden copy.
  const auto golden = std::filesystem::path(CORVANTA_SOURCE_DIR) / "tests/fixtures/wideview/scene_golden";
  const auto written = text_files(out());
  const auto expected = text_files(golden);
  for (const auto& [name, text] : expected) {
    // Checked first because at() throws on a missing name, which would hide which file was absent.
    ASSERT_TRUE(written.contains(name)) << name;
    EXPECT_EQ(written.at(name), text) << name;
  }
  // The other direction: a new CSV or text file needs a golden copy too, or the test fails.
  for (const auto& [name, text] : written) EXPECT_TRUE(expected.contains(name)) << "no golden copy of " << name;
}

TEST_F(SceneFixture, FaultyFramesAreRejectedAndRetried) {
  struct Case {
    std::uint8_t fault;
    const char* reason;
  };
  const Case cases[] = {{1, "not_one_complete_scene"}, {2, "camera_changed_before_upload"},
                        {3, "scene_replaced_before_upload"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    restart();
    SceneReplay replay = open(2, 1, false);
    ASSERT_TRUE(run(replay, 2));  // frames 0 and 1: before the start frame
    // Set between two runs, so frames 0 and 1 stay clean and the fault meets the first frame that
    // may start a trial.
    live_->bus.ewram[kFaultFlag] = c.fault;
    ASSERT_TRUE(run(replay, 4));
    ASSERT_TRUE(finish_scene_replay(replay));
    const auto rejections = testing::text_lines(testing::read_file(out() / "rejections.csv"));
    // The header and exactly one rejection: the fault spoils one attempt and the next one
    // succeeds.
    ASSERT_EQ(rejections.size(), 2u);
    EXPECT_TRUE(rejections[1].ends_with(std::string(",") + c.reason)) << rejections[1];
    // A rejected frame uses up no trial number, so the retry is still trial-00.
    EXPECT_TRUE(std::filesystem::exists(out() / "trial-00"));
    EXPECT_FALSE(std::filesystem::exists(out() / "trial-01"));
  }
}

TEST_F(SceneFixture, FailuresEndTheRun) {
  struct Case {
    const char* name;
    std::uint8_t fault;
    std::function<void(gba::Machine&, const SceneReplay&)> poke;
    std::string error;
    SceneLimits limits = {};
  };
  // Unlike the faulty frames above, these end the run with an error. The pokes change only the
  // live machine once a trial exists, so the fork no longer agrees with it. Which check reports
  // the change depends on upload_checked: before the upload it is the upload comparison,
  // afterwards the presentation comparison.
  const std::vector<Case> cases = {
      {"endless spin", 4, {}, "Scene replay span budget exceeded"},
      {"EWRAM changed after the trial start", 0,
       [](gba::Machine& m, const SceneReplay& r) {
         if (r.trial && !r.trial->upload_checked) m.bus.ewram[0x100] = 0x5A;
       },
       "Scene replay upload mismatch: ewram"},
      {"EWRAM changed after the upload check", 0,
       [](gba::Machine& m, const SceneReplay& r) {
         if (r.trial && r.trial->upload_checked) m.bus.ewram[0x100] = 0x5A;
       },
       "Scene replay presentation mismatch: ewram"},
      {"no upload in the live run", 0,
       [](gba::Machine& m, const SceneReplay& r) {
         // The flag is raised only after the trial has begun, so the live run presents its frame
         // without the upload that the trial is waiting for.
         if (r.trial) m.bus.ewram[kNoUploadFlag] = 1;
       },
       "Scene reached presentation before upload was checked"},
      {"long presentation", kLongPresentation, {}, "Scene replay presentation budget exceeded", kTightLimits},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    SceneReplay replay = open(2, 1, false);
    // Default limits except in the last case, where the long loop has to exceed a budget of 2000
    // steps.
    replay.limits = c.limits;
    ASSERT_TRUE(run(replay, 2));
    live_->bus.ewram[kFaultFlag] = c.fault;
    auto r = run(replay, 3, c.poke);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The program misbehaves only with its camera shifted right: the trial
// itself matches, and both right shifts of the sweep are skipped (the left
// shift keeps its ground mismatch).
TEST_F(SceneFixture, SweepSkipsShiftedRunsThatMisbehave) {
  struct Case {
    std::uint8_t fault;
    const char* reason;  // none: rendered
  };
  // A budget overrun in a shifted run only skips that row, whereas the same overrun in the trial
  // itself ends the run.
  const Case cases[] = {{0, nullptr},
                        {1, "span_budget"},
                        {2, "camera_overwritten"},
                        {3, "presentation_phase_or_camera_changed"},
                        {4, "presentation_budget"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    restart();
    SceneReplay replay = open(2, 1, true);
    // The clean case has to fit these limits as well: its scene of about 19000 steps stays below
    // the 30000 allowed for a shifted run.
    replay.limits = kTightLimits;
    // Raised before the first frame, because the unshifted program does not react to it; the trial
    // row must still say MATCH.
    live_->bus.ewram[kShiftFaultFlag] = c.fault;
    ASSERT_TRUE(run(replay, 4));
    ASSERT_TRUE(finish_scene_replay(replay));
    const auto trials = testing::text_lines(testing::read_file(out() / "trials.csv"));
    ASSERT_EQ(trials.size(), 2u);
    EXPECT_TRUE(trials[1].ends_with(",true,MATCH,MATCH")) << trials[1];
    const auto rows = testing::text_lines(testing::read_file(out() / "offsets.csv"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_TRUE(rows[2].starts_with("-32768,SKIPPED,,,,,,Ground model mismatch")) << rows[2];
    // Rows 3 and 4 are the two right shifts, after the header, the baseline and the left shift.
    for (const auto& [row, offset] : {std::pair{rows[3], 32768}, std::pair{rows[4], 65536}}) {
      if (c.reason) {
        // The whole row is compared, so a short reason must be written exactly, with the five
        // measurement columns left empty.
        EXPECT_EQ(row, fmt::format("{},SKIPPED,,,,,,{}", offset, c.reason));
        // A skipped shift must leave no output directory behind.
        EXPECT_FALSE(std::filesystem::exists(out() / fmt::format("offset-{}", offset)));
      } else {
        EXPECT_TRUE(row.starts_with(fmt::format("{},RENDERED,", offset))) << row;
      }
    }
  }
}

TEST_F(SceneFixture, ElevenTrialsNameTheLastTrial10) {
  // Trial numbers are padded to two digits and count from 00, so the eleventh is trial-10 and no
  // trial-11 may appear.
  SceneReplay replay = open(1, 11, false);
  ASSERT_TRUE(run(replay, 13));
  ASSERT_TRUE(finish_scene_replay(replay));
  EXPECT_TRUE(std::filesystem::exists(out() / "trial-10/live.ppm"));
  EXPECT_FALSE(std::filesystem::exists(out() / "trial-11"));
  // The header and eleven rows.
  EXPECT_EQ(testing::text_lines(testing::read_file(out() / "trials.csv")).size(), 12u);
}

}  // namespace
}  // namespace corvanta
