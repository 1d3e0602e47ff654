// The presented window, pixel for pixel: pictures of every size scaled and
// letterboxed into windows of several shapes, kept as FNV-1a hashes of the
// window's RGB bytes; and the steady present step's allocations, counted in
// the program's operator new and in SDL's allocator.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/common/hash.h"
#include "src/desktop/desktop.h"
#include "tests/support/counting_new.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_cartridge.h"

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

// A frame presented after others shows what it shows when drawn afresh:
// the picture converted whole and copied into a cleared window. Each step
// changes the picture (some rows, none, another size, the pause menu), the
// window or what lies over the picture or was drawn between (the options
// menu); after it the window is compared with the same picture presented
// once more with the records of the last pictures and the kept bars
// dropped.
struct PresentStep {
  const char* name;
  void (*change)(std::vector<std::uint16_t>& wide, Desktop& d, bool& guest);
};

constexpr PresentStep kSteps[] = {
    {"first", [](auto&, auto&, bool&) {}},
    {"same picture", [](auto&, auto&, bool&) {}},
    {"last row", [](auto& p, auto&, bool&) { p.back() ^= 0x7FFF; }},
    {"first row", [](auto& p, auto&, bool&) { p.front() ^= 0x1234; }},
    {"two rows apart", [](auto& p, auto&, bool&) { p[854 * 100 + 3] ^= 0x21, p[854 * 300 + 850] ^= 0x421; }},
    {"three rows apart", [](auto& p, auto&, bool&) {
       p[854 * 10 + 1] ^= 0x21, p[854 * 200 + 400] ^= 0x842, p[854 * 410 + 853] ^= 0x1;
     }},
    {"colourless bit only", [](auto& p, auto&, bool&) { p[854 * 240] ^= 0x8000; }},
    {"cheat panel over it", [](auto&, Desktop& d, bool&) { d.cheat.open = true; }},
    {"panel gone", [](auto&, Desktop& d, bool&) { d.cheat.open = false; }},
    {"after the panel", [](auto& p, auto&, bool&) { p[854 * 479] ^= 0x3; }},
    {"pause menu", [](auto&, Desktop& d, bool&) {
       d.menu_resources = std::make_shared<const MenuResources>(GameMenu::from_rom(testing::game_image()).value());
       d.menus.pause_menu.items = std::vector<std::uint32_t>{0, 1, 2};
     }},
    {"same menu", [](auto&, auto&, bool&) {}},
    {"menu row chosen", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.selection = 2; }},
    {"menu title", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.title_word = 1; }},
    {"menu rows reordered", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.items = std::vector<std::uint32_t>{2, 0, 1}; }},
    {"program's rows", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.menu_address = kMainPauseMenu; }},
    {"other language's background", [](auto&, Desktop& d, bool&) {
       auto other = std::make_shared<MenuResources>(*d.menu_resources);
       other->background_index = 1;
       d.menu_resources = std::move(other);
     }},
    {"saving", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.save_phase = 0; }},
    {"saved", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.save_phase = kSaveDone; }},
    {"options menu drawn between", [](auto&, Desktop& d, bool&) { d.options_menu.emplace(); }},
    {"menu closed", [](auto&, Desktop& d, bool&) { d.menus.pause_menu.items.reset(); }},
    {"guest picture", [](auto&, auto&, bool& guest) { guest = true; }},
    {"wide again", [](auto&, auto&, bool& guest) { guest = false; }},
    {"window resized", [](auto&, Desktop& d, bool&) { SDL_SetWindowSize(d.window, 1280, 600); }},
    {"resized back", [](auto& p, Desktop& d, bool&) {
       SDL_SetWindowSize(d.window, 960, 540);
       p[854 * 479 + 853] ^= 0x400;
     }},
    {"window smaller than the picture", [](auto& p, Desktop& d, bool&) {
       SDL_SetWindowSize(d.window, 600, 400);
       p[854 * 7] ^= 0x400;
     }},
    {"larger again", [](auto&, Desktop& d, bool&) { SDL_SetWindowSize(d.window, 960, 540); }},
};

// Each step of kSteps presented, then again afresh; the window must not differ.
void show_what_a_fresh_draw_shows(Desktop& d, FrameTextures& textures, const std::function<void(Frame)>& present) {
  auto wide = patterned(854 * 480, 5);
  bool guest = false;
  for (const PresentStep& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.change(wide, d, guest);
    if (d.options_menu) {
      ASSERT_TRUE(redraw(d, textures));
      d.options_menu.reset();
    }
    const Frame picture = guest ? Frame() : Frame(wide);
    present(picture);
    const std::uint64_t after_others = window_hash(d);
    textures.converted = nullptr;
    textures.menu_picture.clear();
    d.black_bars.reset();
    present(picture);
    EXPECT_EQ(after_others, window_hash(d));
  }
}

class LaterFrames : public PresentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LaterFrames, ShowWhatAFreshDrawShows) {
  if (GetParam() && !nearest_scaling_supported()) GTEST_SKIP() << "no scaled copy of our own here";
  d_->own_scaling = GetParam();
  show_what_a_fresh_draw_shows(*d_, *textures_, [this](Frame f) { present(f); });
}

// A renderer that batches its drawing (SDL's choice when no driver is
// named) runs the copies of the program's scaled bands later, each after
// the band texture was written again for the next band.
class BatchedPresentTest : public PresentTest {
 protected:
  void SetUp() override {
    ::setenv("SDL_RENDER_BATCHING", "1", 1);
    PresentTest::SetUp();
  }
  void TearDown() override {
    PresentTest::TearDown();
    ::unsetenv("SDL_RENDER_BATCHING");
  }
};

TEST_F(BatchedPresentTest, LaterFramesShowWhatAFreshDrawShows) {
  if (!nearest_scaling_supported()) GTEST_SKIP() << "no scaled copy of our own here";
  ASSERT_TRUE(d_->own_scaling);
  show_what_a_fresh_draw_shows(*d_, *textures_, [this](Frame f) { present(f); });
}

INSTANTIATE_TEST_SUITE_P(Copies, LaterFrames, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "own_scaled_copy" : "renderer_stretch";
                         });

// The program's own scaled copy gives the window the renderer's stretch
// gives it, pixel for pixel, for every picture size in windows of many
// shapes: bars above and below or at the sides, none, whole and fractional
// scales, one pixel over the picture's size, and a sweep of sizes where the
// renderer's rounding cuts the last row or column. Windows smaller than the
// picture take the renderer's stretch either way.
struct ScaledWindows {
  std::uint32_t width, height;  // the picture
  std::vector<std::pair<int, int>> cut;  // windows where the renderer's rounding cuts a column or row
};

class OwnScaledCopy : public PresentTest, public ::testing::WithParamInterface<ScaledWindows> {};

TEST_P(OwnScaledCopy, MatchesTheRenderersStretch) {
  if (!nearest_scaling_supported()) GTEST_SKIP() << "no scaled copy of our own here";
  const auto& [width, height, cut] = GetParam();
  const auto picture = patterned(std::size_t{width} * height, width + 1);
  const Frame frame = width == 240 ? Frame() : Frame(picture);
  if (width == 240) bus_.framebuffer = picture;
  std::vector<std::pair<int, int>> windows = {
      {960, 540}, {1280, 720}, {1920, 1080}, {1366, 768}, {1000, 640}, {500, 700}, {static_cast<int>(width) + 1, static_cast<int>(height) + 1},
      {static_cast<int>(width) * 2, static_cast<int>(height) * 2}, {static_cast<int>(width) * 3, static_cast<int>(height) * 2 + 1},
      {1281, 1000}, {2001, 999}, {721, 481}, {855, 1201}};
  windows.insert(windows.end(), cut.begin(), cut.end());
  for (int w = static_cast<int>(width); w <= 2000; w += 211)
    for (int h = static_cast<int>(height); h <= 1200; h += 157) windows.emplace_back(w, h);
  int enlarged = 0;
  for (const auto& [window_w, window_h] : windows) {
    SCOPED_TRACE(fmt::format("window {}x{}", window_w, window_h));
    SDL_SetWindowSize(d_->window, window_w, window_h);
    d_->own_scaling = true;
    present(frame);
    const std::uint64_t own = window_hash(*d_);
    if (textures_->presented == textures_->scaled) ++enlarged;
    d_->own_scaling = false;
    d_->black_bars.reset();
    textures_->converted = nullptr;
    present(frame);
    EXPECT_EQ(own, window_hash(*d_));
  }
  EXPECT_GT(enlarged, static_cast<int>(windows.size()) / 2);
}

INSTANTIATE_TEST_SUITE_P(Pictures, OwnScaledCopy,
                         ::testing::Values(ScaledWindows{854, 480, {{872, 490}, {1801, 1013}}},
                                           ScaledWindows{720, 480, {{761, 508}, {1472, 982}}},
                                           ScaledWindows{240, 160, {{265, 177}}}),
                         [](const ::testing::TestParamInfo<ScaledWindows>& info) {
                           return fmt::format("picture{}x{}", info.param.width, info.param.height);
                         });

// A held picture drawn again after the window changed size shows what the
// renderer's stretch shows, also when the last frame was scaled by the
// program for the old size.
TEST_F(PresentTest, HeldPictureAfterAResizeMatchesTheRenderersStretch) {
  const auto wide = patterned(854 * 480, 11);
  std::uint64_t hashes[2] = {};
  for (const bool own : {true, false}) {
    d_->own_scaling = own;
    d_->black_bars.reset();
    textures_->converted = nullptr;
    SDL_SetWindowSize(d_->window, 960, 540);
    present(Frame(wide));
    SDL_SetWindowSize(d_->window, 1500, 700);
    ASSERT_TRUE(redraw(*d_, *textures_));
    hashes[own ? 0 : 1] = window_hash(*d_);
  }
  EXPECT_EQ(hashes[0], hashes[1]);
}

// A renderer that lost its textures gets the picture converted again, even
// when it equals the last one.
TEST_F(PresentTest, LostTexturesTakeThePictureAgain) {
  const auto wide = patterned(854 * 480, 9);
  present(Frame(wide));
  const std::uint64_t drawn = window_hash(*d_);
  // The texture drawn loses its pixels.
  SDL_Texture* drawn_from = textures_->presented;
  int height = 0;
  ASSERT_EQ(SDL_QueryTexture(drawn_from, nullptr, nullptr, nullptr, &height), 0) << SDL_GetError();
  void* memory = nullptr;
  int pitch = 0;
  ASSERT_EQ(SDL_LockTexture(drawn_from, nullptr, &memory, &pitch), 0) << SDL_GetError();
  std::fill_n(static_cast<std::uint8_t*>(memory), static_cast<std::size_t>(pitch) * height, std::uint8_t{0x5A});
  SDL_UnlockTexture(drawn_from);
  SDL_Event reset{};
  reset.type = SDL_RENDER_DEVICE_RESET;
  ASSERT_EQ(SDL_PushEvent(&reset), 1) << SDL_GetError();
  PresentationSettings settings = d_->settings;
  ASSERT_TRUE(pump_events(*d_, settings, false, ControlContext::OnFoot));
  present(Frame(wide));
  EXPECT_EQ(drawn, window_hash(*d_));
}

// A renderer told to overscan (the picture filling the window, cut at its
// edges) keeps its own stretch: the window shows what it shows without the
// program's copy. The hint is dropped with SDL at the desktop's end.
TEST_F(PresentTest, AnOverscanningRendererKeepsItsOwnStretch) {
  textures_.reset();
  d_.reset();
  SDL_SetHint(SDL_HINT_RENDER_LOGICAL_SIZE_MODE, "overscan");
  d_ = open();
  ASSERT_TRUE(d_);
  d_->audio.reset();
  textures_ = std::make_unique<FrameTextures>(d_->renderer);
  const auto wide = patterned(854 * 480, 4);
  SDL_SetWindowSize(d_->window, 960, 600);
  present(Frame(wide));
  const std::uint64_t shown = window_hash(*d_);
  d_->own_scaling = false;
  d_->black_bars.reset();
  textures_->converted = nullptr;
  present(Frame(wide));
  EXPECT_EQ(shown, window_hash(*d_));
}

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
  // The same picture again and again: frames with nothing to convert.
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

// Sound that the device does not drain piles up to the queue's limit and is
// dropped there, again and again, as when the sound thread runs late: those
// frames allocate nothing either.
TEST_F(DesktopTest, UndrainedSoundAllocatesNothing) {
  auto d = open();
  ASSERT_TRUE(d && d->audio);
  testing::FakeClock clock;
  d->clock = clock.pacing();
  SDL_PauseAudioDevice(d->audio->id, 1);
  FrameTextures textures(d->renderer);
  gba::MemMap bus = gba::MemMap::create(std::vector<std::uint8_t>(0x200, 0));
  bus.framebuffer = patterned(240 * 160, 7);
  bus.audio_buf.assign(2194, 100);  // a frame's interleaved samples
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, textures, std::nullopt));
  const std::uint64_t before = testing::allocations.load();
  std::uint32_t most = 0;
  for (int frame = 0; frame < 40; ++frame) {
    ASSERT_TRUE(present_frame(*d, bus, std::nullopt, textures, std::nullopt));
    most = std::max(most, queued_audio_bytes(*d->audio));
  }
  EXPECT_EQ(testing::allocations.load() - before, 0u);
  EXPECT_GT(most, kAudioQueueLimit);
}

}  // namespace
}  // namespace corvanta
