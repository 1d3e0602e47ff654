// The presented window, pixel for pixel: pictures of every size scaled and
// letterboxed into windows of several shapes, kept as FNV-1a hashes of the
// window's RGB bytes; and the steady present step's allocations, counted in
// the program's operator new and in SDL's allocator.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/common/hash.h"
#include "src/desktop/desktop.h"
#include "tests/support/counting_new.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {

namespace {

using testing::DesktopTest;

// Every pixel differs from its neighbours in all three channels, and bit 15
// (which no colour uses) is set in about half of them.
std::vector<std::uint16_t> patterned(std::size_t count, std::uint32_t seed) {
  std::vector<std::uint16_t> pixels(count);
  for (std::size_t i = 0; i < count; ++i)
    pixels[i] = static_cast<std::uint16_t>((static_cast<std::uint32_t>(i) + seed) * 0x9E3779B1u >> 16);
  return pixels;
}

std::uint64_t window_hash(Desktop& d) {
  const auto px = testing::read_window(d);
  return fnv1a_update(kFnvOffsetBasis, px.rgb);
}

using Frame = std::optional<std::span<const std::uint16_t>>;

// An open desktop without sound, its textures, and a guest picture.
class PresentTest : public DesktopTest {
 protected:
  std::unique_ptr<Desktop> d_;
  std::unique_ptr<FrameTextures> textures_;
  gba::MemMap bus_ = gba::MemMap::create(std::vector<std::uint8_t>(0x200, 0));

  void SetUp() override {
    DesktopTest::SetUp();
    d_ = open();
    ASSERT_TRUE(d_);
    d_->audio.reset();
    textures_ = std::make_unique<FrameTextures>(d_->renderer);
    bus_.framebuffer = patterned(240 * 160, 7);
  }
  void TearDown() override { textures_.reset(); }

  void present(Frame picture) { ASSERT_TRUE(present_frame(*d_, bus_, picture, *textures_, std::nullopt)); }
};

struct WindowCase {
  std::uint32_t width, height;  // the picture
  int window_w, window_h;
  std::uint64_t golden;
};

class PresentedWindow : public PresentTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PresentedWindow, KeepsItsPixels) {
  const WindowCase& c = GetParam();
  const auto picture = patterned(std::size_t{c.width} * c.height, c.width);
  const auto other = patterned(854 * 480, 3);
  const Frame enhanced = c.width == 240 ? Frame() : Frame(picture);
  SDL_SetWindowSize(d_->window, c.window_w, c.window_h);
  // A picture of another size first, then the one checked twice (the
  // second frame drawn over the first one's window), then once more after
  // the window was another size.
  present(c.width == 240 ? Frame(other) : Frame());
  for (int frame = 0; frame < 3; ++frame) {
    if (frame == 2) {
      SDL_SetWindowSize(d_->window, 700, 700);
      present(enhanced);
      SDL_SetWindowSize(d_->window, c.window_w, c.window_h);
    }
    present(enhanced);
    EXPECT_EQ(fmt::format("{:016x}", window_hash(*d_)), fmt::format("{:016x}", c.golden)) << "frame " << frame;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PresentedWindow,
                         ::testing::Values(WindowCase{854, 480, 960, 540, 0xf4ed41bdf281cb8f},
                                           WindowCase{854, 480, 1366, 768, 0xb7f7690343987332},
                                           WindowCase{854, 480, 500, 700, 0x1f39297c48be71f0},
                                           WindowCase{720, 480, 960, 540, 0xe2b9797763f790b9},
                                           WindowCase{720, 480, 1280, 720, 0xe2db87f00f40360b},
                                           WindowCase{240, 160, 960, 540, 0xd5b327a55cee1031},
                                           WindowCase{240, 160, 1000, 640, 0x4374b54da03d2775}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                           const WindowCase& c = info.param;
                           return fmt::format("picture{}x{}_window{}x{}", c.width, c.height, c.window_w, c.window_h);
                         });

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

// After the first frame of each size, presenting a frame allocates nothing:
// the wide frame, the guest's picture, and the wide frame with a status
// line of the replays overlay over it.
TEST_F(PresentTest, SteadyPresentingAllocatesNothing) {
  count_sdl_allocations();
  const auto wide = patterned(854 * 480, 2);
  const struct {
    const char* name;
    Frame picture;
    bool status;
  } cases[] = {{"wide", Frame(wide), false}, {"guest", Frame(), false}, {"wide with status", Frame(wide), true}};
  for (const auto& c : cases) present(c.picture);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.status) show_status_message(d_->replays, "Replay saved", d_->clock.now());
    present(c.picture);
    const std::uint64_t before = testing::allocations.load();
    for (int frame = 0; frame < 5; ++frame) present(c.picture);
    EXPECT_EQ(testing::allocations.load() - before, 0u);
  }
  SDL_SetMemoryFunctions(sdl_malloc, sdl_calloc, sdl_realloc, sdl_free);
}

}  // namespace
}  // namespace corvanta
