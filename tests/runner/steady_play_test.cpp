// The demo's tour in play mode with the wide view, the camera preview and the
// enhanced, polyphonic audio, run in this process under SDL's dummy drivers:
// once warmed up (the first scenes, the pause menu shown and closed), its
// frames allocate nothing, neither in the program nor in SDL. The window
// holds walking in two directions, scene captures, object changes, HUD and
// event-log rows and the audio of every frame.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "src/desktop/desktop.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/counting_new.h"
#include "tests/support/demo_tour.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// SDL's allocations, counted beside the program's own.
SDL_malloc_func sdl_malloc;
SDL_calloc_func sdl_calloc;
SDL_realloc_func sdl_realloc;
SDL_free_func sdl_free;

void count_sdl_allocations() {
  SDL_GetOriginalMemoryFunctions(&sdl_malloc, &sdl_calloc, &sdl_realloc, &sdl_free);
  SDL_SetMemoryFunctions(
      [](std::size_t n) {
        testing::allocations.fetch_add(1, std::memory_order_relaxed);
        return sdl_malloc(n);
      },
      [](std::size_t n, std::size_t size) {
        testing::allocations.fetch_add(1, std::memory_order_relaxed);
        return sdl_calloc(n, size);
      },
      [](void* p, std::size_t n) {
        testing::allocations.fetch_add(1, std::memory_order_relaxed);
        return sdl_realloc(p, n);
      },
      [](void* p) { sdl_free(p); });
}

// The tour's pause menu closes at frame 1202; the window starts a little
// after and runs to the tour's last frames.
constexpr std::uint64_t kWindowFirst = 1210;
constexpr std::uint64_t kWindowLast = 1795;

TEST(SteadyPlay, TheWideTourAllocatesNothingPerFrameOnceWarmedUp) {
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
  count_sdl_allocations();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto result = testing::run_game(
      {cartridge.path, input.string(), std::to_string(testing::kDemoTourFrames), "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--camera-preview", "--controls",
       (dir / "config" / "controls.cfg").string(), "--enhanced-audio", "--polyphonic-audio"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  SDL_SetMemoryFunctions(sdl_malloc, sdl_calloc, sdl_realloc, sdl_free);
  set_default_host_input({});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  // The tour's frames are the ones the whole-run hash pins.
  EXPECT_NE(out.find("frames=1800 hash=445840dd5f128af3 "), std::string::npos) << out;
  ASSERT_TRUE(first && last) << err;
  EXPECT_EQ(*last - *first, 0u) << "allocations in frames " << kWindowFirst << " to " << kWindowLast;
}

}  // namespace
}  // namespace corvanta
