// The demo's tour in play mode with the wide view, the camera preview and the
// enhanced, polyphonic audio, run in this process under SDL's dummy drivers:
// once warmed up (the first scenes, the pause menu shown and closed), its
// frames make no allocation of the program's own. The window holds walking
// in two directions, scene captures, object changes, HUD and event-log rows
// and the audio of every frame. With one processor the wide building pass
// runs inline on its kept fork; with several it runs on the worker thread,
// whose fork, reply channel and pass record come back from pass to pass (the
// worker's allocations count too). SDL's copy of a changed window title is
// not counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/desktop/desktop.h"
#include "src/wideview/row_split.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/counting_new.h"
#include "tests/support/demo_tour.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// The tour's pause menu closes at frame 1202 and its walk to the left
// starts at 1260; the window starts once the lists and tables of the scenes
// there have grown to their size (a scene larger than all before still grows
// them once) and holds the walk left and the walk right with A.
constexpr std::uint64_t kWindowFirst = 1400;
constexpr std::uint64_t kWindowLast = 1600;

void expect_steady_tour(unsigned processors) {
  testing::use_dummy_sdl_drivers();
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("demo.gba");
  const auto input = dir.write("tour.gba-input", testing::kDemoTourInput);
  std::filesystem::create_directories(dir / "config");
  std::optional<std::uint64_t> first, last;
  HostInput host;
  host.before_events = [&](Desktop& d) {
    // A pass that only redraws comes back with the same frame count.
    if (d.frames_presented == kWindowFirst && !first) first = testing::allocations.load();
    if (d.frames_presented == kWindowLast && !last) last = testing::allocations.load();
  };
  set_default_host_input(host);
  set_processor_count_for_tests(processors);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto result = testing::run_game(
      {cartridge.path, input.string(), std::to_string(testing::kDemoTourFrames), "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--camera-preview", "--controls",
       (dir / "config" / "controls.cfg").string(), "--enhanced-audio", "--polyphonic-audio"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_processor_count_for_tests(0);
  set_default_host_input({});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  // The tour's frames are the ones the whole-run hash pins.
  EXPECT_NE(out.find("frames=1800 hash=445840dd5f128af3 "), std::string::npos) << out;
  ASSERT_TRUE(first && last) << err;
  EXPECT_EQ(*last - *first, 0u) << "allocations in frames " << kWindowFirst << " to " << kWindowLast;
}

TEST(SteadyPlay, TheWideTourAllocatesNothingPerFrameOnceWarmedUp) { expect_steady_tour(1); }

TEST(SteadyPlay, TheWideTourOnTheWorkerThreadAllocatesNothingPerFrameOnceWarmedUp) { expect_steady_tour(2); }

}  // namespace
}  // namespace corvanta
