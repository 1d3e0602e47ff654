// The desktop host under SDL's dummy drivers: construction and the default
// controls.cfg, presentation and letterboxing, the title and pacing over a
// simulated clock, the end-of-run statistics line.
#include "src/desktop/desktop.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>

#include "gba-core/src/mem.h"
#include "src/desktop/controls.h"
#include "src/desktop/window_placement.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

using testing::DesktopTest;
using testing::FakeClock;
using testing::read_window;
using testing::WindowPixels;

gba::MemMap picture_of(std::uint16_t colour) {
  auto bus = gba::MemMap::create(std::vector<std::uint8_t>(0x200, 0));
  bus.framebuffer.assign(240 * 160, colour);
  return bus;
}

TEST_F(DesktopTest, NewDesktopWritesTheDefaultControlsOnlyWhenMissing) {
  {
    auto d = open();
    ASSERT_TRUE(d);
    EXPECT_EQ(testing::read_file(controls_), default_controls_text());
    EXPECT_EQ(d->controls.mode, ControlsMode::Enhanced);
    EXPECT_EQ(d->enhanced_path, (dir_ / "config" / "enhanced.cfg").string());
  }
  // Only controls.cfg and enhanced.cfg: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "config")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"controls.cfg", "enhanced.cfg"}));

  // A file of the player's own, even one that differs from the default.
  std::string mine = default_controls_text();
  mine.replace(mine.find("Mode = Enhanced"), 15, "Mode = Classic");
  dir_.write("config/controls.cfg", mine);
  auto d = open();
  ASSERT_TRUE(d);
  EXPECT_EQ(testing::read_file(controls_), mine);
  EXPECT_EQ(d->controls.mode, ControlsMode::Classic);
}

TEST_F(DesktopTest, ControlsThatFailToParseEndTheStart) {
  std::filesystem::create_directories(dir_ / "config");
  dir_.write("config/controls.cfg", "Mode = Sideways\n");
  auto d = Desktop::create(controls_);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message.find("Controls line 1"), std::string::npos) << d.error().message;
}

TEST_F(DesktopTest, WindowSizeAndFullscreenFollowTheOptions) {
  struct Case {
    std::string enhanced;
    int height;
    bool fullscreen;
  };
  const Case cases[] = {
      {"Fullscreen = false\nAspect = Wide\n", 540, false},
      {"Fullscreen = false\nAspect = Original\n", 640, false},
      {"Aspect = Sideways\n", 540, true},  // unreadable: the defaults
  };
  for (const auto& c : cases) {
    auto d = open(c.enhanced);
    ASSERT_TRUE(d);
    const bool fullscreen = (SDL_GetWindowFlags(d->window) & SDL_WINDOW_FULLSCREEN_DESKTOP) != 0;
    EXPECT_EQ(fullscreen, c.fullscreen) << c.enhanced;
    if (!fullscreen) {
      int w = 0, h = 0;
      SDL_GetWindowSize(d->window, &w, &h);
      EXPECT_EQ(w, 960);
      EXPECT_EQ(h, c.height) << c.enhanced;
    }
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(d->renderer, &lw, &lh);
    EXPECT_EQ(lw, 240);
    EXPECT_EQ(lh, 160);
  }
}

// A driver that draws nowhere is a failure unless SDL_VIDEODRIVER asked for
// it (as these tests ask for "dummy").
TEST(UnseenWindow, OnlyAnUnaskedDriverThatDrawsNowhereFails) {
  const std::optional<std::string> none;
  const std::string cause = "no display; set DISPLAY or WAYLAND_DISPLAY";
  struct Case {
    std::string_view driver;
    std::optional<std::string> requested;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"x11", none, none},
      {"wayland", none, none},
      {"x11", "x11", none},
      {"offscreen", none, cause},
      {"dummy", none, cause},
      {"offscreen", "x11", cause},
      {"offscreen", "x11,wayland", cause},
      {"offscreen", "", cause},
      {"offscreen", "offscreen", none},
      {"dummy", "dummy", none},
      {"dummy", "DUMMY", none},
      {"offscreen", "x11,offscreen", none},
      {"dummy", "dummyx", cause},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unseen_window_cause(c.driver, c.requested), c.expected) << c.driver << " / " << c.requested.value_or("-");
}

// A display that is set but does not answer is named; an empty one counts
// as none.
TEST(UnseenWindow, ADisplayThatDoesNotAnswerIsNamed) {
  const std::optional<std::string> none;
  struct Case {
    WindowDisplays displays;
    std::string expected;
  };
  const Case cases[] = {
      {{":9", none}, "the display :9 (DISPLAY) does not answer"},
      {{none, "wayland-3"}, "the display wayland-3 (WAYLAND_DISPLAY) does not answer"},
      {{":9", "wayland-3"}, "the display :9 (DISPLAY) does not answer"},
      {{"", none}, "no display; set DISPLAY or WAYLAND_DISPLAY"},
      {{none, none}, "no display; set DISPLAY or WAYLAND_DISPLAY"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unseen_window_cause("offscreen", none, c.displays), c.expected);
    EXPECT_EQ(unseen_window_cause("x11", none, c.displays), none);
  }
}

// A window grown near the bottom of its display (the dummy driver's is
// 1024 x 768) moves up to stay on it; one that fits stays where it is.
TEST_F(DesktopTest, GrownWindowStaysOnItsDisplay) {
  auto d = open("Fullscreen = false\nAspect = Wide\n");
  ASSERT_TRUE(d);
  SDL_Rect display;
  ASSERT_EQ(SDL_GetDisplayUsableBounds(SDL_GetWindowDisplayIndex(d->window), &display), 0) << SDL_GetError();
  ASSERT_EQ(display.h, 768);
  struct Case {
    int y, height, expected_y;
  };
  for (const Case c : {Case{60, 640, 60}, Case{200, 640, 128}}) {
    SDL_SetWindowPosition(d->window, 30, c.y);
    resize_window_on_display(d->window, 960, c.height);
    int x = 0, y = 0, w = 0, h = 0;
    SDL_GetWindowPosition(d->window, &x, &y);
    SDL_GetWindowSize(d->window, &w, &h);
    EXPECT_EQ(std::tuple(x, y, w, h), std::tuple(30, c.expected_y, 960, c.height)) << "from y " << c.y;
  }
}

TEST(PixelConversion, FiveBitComponentsSpreadToEightBits) {
  const std::uint16_t pixels[] = {0x7FFF, 0x8000, 0x001F, 0x7C00, 0x03E0, 0x0421};
  std::vector<std::uint8_t> rgb(sizeof(pixels) / 2 * 3);
  convert_pixels(pixels, rgb);
  EXPECT_EQ(rgb, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 0, 8, 8, 8}));
}

// The texture format's words carry the same channels as the bytes: every
// colour value in each channel, bit 15 ignored, at lengths that end inside
// and after a block of eight.
TEST(PixelConversion, WordsHoldTheSameChannelsAsBytes) {
  std::vector<std::uint16_t> pixels;
  for (std::uint32_t v = 0; v < 32; ++v)
    pixels.insert(pixels.end(), {static_cast<std::uint16_t>(v), static_cast<std::uint16_t>(v << 5),
                                 static_cast<std::uint16_t>(v << 10), static_cast<std::uint16_t>(0x8000 | v * 0x421)});
  for (const std::size_t count : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{13}, pixels.size()}) {
    SCOPED_TRACE(count);
    const std::span<const std::uint16_t> given(pixels.data(), count);
    std::vector<std::uint8_t> rgb(count * 3);
    convert_pixels(given, rgb);
    std::vector<std::uint32_t> words(count + 1, 0xDEADBEEF);
    convert_pixels_xrgb(given, std::span(words).first(count));
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(words[i], std::uint32_t{rgb[3 * i]} << 16 | std::uint32_t{rgb[3 * i + 1]} << 8 | rgb[3 * i + 2]) << i;
    EXPECT_EQ(words[count], 0xDEADBEEFu);  // nothing past the end
  }
}

// A red guest picture in a window of w x h: it keeps its 3:2 shape, as
// large as fits, centred between black bars.
void expect_red_letterboxed(Desktop& d, int w, int h) {
  const auto px = read_window(d);
  ASSERT_EQ(px.width, w);
  ASSERT_EQ(px.height, h);
  const double scale = std::min(w / 240.0, h / 160.0);
  const int pw = static_cast<int>(240 * scale), ph = static_cast<int>(160 * scale);
  const int x0 = (w - pw) / 2, y0 = (h - ph) / 2;
  const std::array<std::uint8_t, 3> red{255, 0, 0}, black{0, 0, 0};
  EXPECT_EQ(px.at(x0 + 1, y0 + 1), red) << w << "x" << h;
  EXPECT_EQ(px.at(x0 + pw - 2, y0 + ph - 2), red) << w << "x" << h;
  if (x0 > 1) {
    EXPECT_EQ(px.at(x0 - 2, h / 2), black) << w << "x" << h;
    EXPECT_EQ(px.at(w - x0 + 1, h / 2), black) << w << "x" << h;
  }
  if (y0 > 1) {
    EXPECT_EQ(px.at(w / 2, y0 - 2), black) << w << "x" << h;
    EXPECT_EQ(px.at(w / 2, h - y0 + 1), black) << w << "x" << h;
  }
}

TEST_F(DesktopTest, PictureIsLetterboxedInTheWindow) {
  auto d = open();
  ASSERT_TRUE(d);
  FrameTextures textures(d->renderer);
  d->audio.reset();
  const auto bus = picture_of(0x001F);  // red
  const std::pair<int, int> sizes[] = {{960, 540}, {960, 640}, {600, 900}, {1200, 400}};
  for (auto [w, h] : sizes) {
    SDL_SetWindowSize(d->window, w, h);
    ASSERT_TRUE(present_frame(*d, bus, std::nullopt, textures, std::nullopt));
    expect_red_letterboxed(*d, w, h);
  }
}

// SDL takes a fullscreen request as granted at once and reports the screen's
// size (the dummy driver's 1024 x 768). A window system that keeps the
// window at 960 x 540 gets a second; then the window is windowed again at
// the size it has and the picture is letterboxed for it.
TEST_F(DesktopTest, RefusedFullscreenFallsBackToTheWindowsRealSize) {
  struct Case {
    const char* name;
    std::pair<int, int> real;
    std::uint64_t wait;
    bool fullscreen;
    std::pair<int, int> size;
  };
  const Case cases[] = {
      {"granted", {1024, 768}, 3'000'000'000, true, {1024, 768}},
      {"not yet", {960, 540}, 900'000'000, true, {1024, 768}},
      {"refused", {960, 540}, 1'000'000'000, false, {960, 540}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = open("Fullscreen = true\n");
    ASSERT_TRUE(d);
    ASSERT_NE(SDL_GetWindowFlags(d->window) & SDL_WINDOW_FULLSCREEN, 0u);
    d->audio.reset();
    FakeClock clock;
    d->clock = clock.pacing();
    d->host.window_size = c.real;
    PresentationSettings settings;
    FrameTextures textures(d->renderer);
    ASSERT_TRUE(pump_events(*d, settings, true, ControlContext::OnFoot));
    clock.now += c.wait;
    ASSERT_TRUE(pump_events(*d, settings, true, ControlContext::OnFoot));
    EXPECT_EQ((SDL_GetWindowFlags(d->window) & SDL_WINDOW_FULLSCREEN) != 0, c.fullscreen);
    ASSERT_TRUE(present_frame(*d, picture_of(0x001F), std::nullopt, textures, std::nullopt));
    expect_red_letterboxed(*d, c.size.first, c.size.second);
  }
}

TEST_F(DesktopTest, EnhancedFramesSetTheirOwnSizeAndBadSizesFail) {
  auto d = open();
  ASSERT_TRUE(d);
  d->audio.reset();
  FrameTextures textures(d->renderer);
  const auto bus = picture_of(0);
  struct Case {
    std::size_t pixels;
    std::string error;
    int width;
  };
  const Case cases[] = {{345600, "", 720},
                        {409920, "", 854},
                        {345601, "Invalid Enhanced frame size", 0},
                        {346080, "Invalid Enhanced frame size", 0}};
  for (const auto& c : cases) {
    std::vector<std::uint16_t> frame(c.pixels, 0x7C00);
    auto r = present_frame(*d, bus, std::span<const std::uint16_t>(frame), textures, std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(d->renderer, &lw, &lh);
    EXPECT_EQ(lw, c.width);
    EXPECT_EQ(lh, 480);
  }
  // One texture per size: 720, 854, then the guest picture.
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, textures, std::nullopt));
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, textures, std::nullopt));
  EXPECT_EQ(textures.allocations, 3u);
}

TEST_F(DesktopTest, RedrawShowsTheLastPresentedPicture) {
  auto d = open();
  ASSERT_TRUE(d);
  d->audio.reset();
  FrameTextures textures(d->renderer);
  std::vector<std::uint16_t> blue(720 * 480, 0x7C00);
  ASSERT_TRUE(present_frame(*d, picture_of(0), std::span<const std::uint16_t>(blue), textures, std::nullopt));
  ASSERT_TRUE(present_frame(*d, picture_of(0x03E0), std::nullopt, textures, std::nullopt));  // green
  // Something else on screen, then the redraw.
  SDL_SetRenderDrawColor(d->renderer, 255, 255, 255, 255);
  SDL_RenderClear(d->renderer);
  const auto frames = d->frames_presented;
  ASSERT_TRUE(redraw(*d, textures));
  EXPECT_EQ(d->frames_presented, frames);
  const auto px = read_window(*d);
  EXPECT_EQ(px.at(px.width / 2, px.height / 2), (std::array<std::uint8_t, 3>{0, 255, 0}));
}

// The last window column in rows [top, top + rows) with the status lines'
// highlight colour; -1 when there is none.
int highlight_end(const WindowPixels& px, int top, int rows) {
  int end = -1;
  for (int y = top; y < top + rows; ++y)
    for (int x = 0; x < px.width; ++x)
      if (px.at(x, y) == std::array<std::uint8_t, 3>{255, 220, 70}) end = std::max(end, x);
  return end;
}

// P, and a replay playing back, put a line at the bottom of the picture in
// the status lines' style; a passing status then sits above it. The window is
// 720 x 480, so the overlay's coordinates are the window's.
TEST_F(DesktopTest, PausedGameAndPlayingReplayShowTheirLine) {
  struct Case {
    const char* name;
    bool pause;            // P pressed: the held picture is drawn again
    bool playing;
    const char* status;    // a passing status, or none
    std::size_t line;      // the length of the bottom line's text (0: none)
    std::size_t above;     // of the line above it (0: none)
  };
  const Case cases[] = {
      {"running", false, false, nullptr, 0, 0},
      {"running with a status", false, false, "Replay saved", 12, 0},
      {"paused by P", true, false, nullptr, 18, 0},
      {"paused by P with a status", true, false, "Replay saved", 18, 12},
      {"playing a replay", false, true, nullptr, 32, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = open();
    ASSERT_TRUE(d);
    d->audio.reset();
    SDL_SetWindowSize(d->window, 720, 480);
    FrameTextures textures(d->renderer);
    PresentationSettings settings;
    if (c.playing) set_replay_mode(*d, true);
    if (c.status) show_status_message(d->replays, c.status, d->clock.now());
    ASSERT_TRUE(present_frame(*d, picture_of(0), std::nullopt, textures, std::nullopt));
    if (c.pause) {
      SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
      testing::push_key(SDLK_p);
      ASSERT_TRUE(pump_events(*d, settings, true, ControlContext::OnFoot));
      ASSERT_TRUE(d->paused);
      ASSERT_TRUE(redraw_when_changed(*d, textures));
    }
    const auto px = read_window(*d);
    ASSERT_EQ(px.width, 720);
    // Each character takes six columns from x = 20; the last one's glyph
    // ends in its first five.
    auto expect_text = [&](int top, std::size_t length) {
      const int end = highlight_end(px, top, 30);
      if (length == 0) {
        EXPECT_EQ(end, -1) << top;
        return;
      }
      const int chars = static_cast<int>(length);
      EXPECT_GE(end, 20 + 6 * (chars - 1)) << top;
      EXPECT_LE(end, 20 + 6 * chars - 2) << top;
    };
    expect_text(438, c.line);
    expect_text(404, c.above);
  }
}

// A desktop without sound on the simulated clock (its frame schedule and
// frame-rate window starting now), its textures and a guest picture.
class PacedDesktop : public DesktopTest {
 protected:
  FakeClock clock;
  std::unique_ptr<Desktop> d;
  std::optional<FrameTextures> textures;
  const gba::MemMap bus = picture_of(0);

  void SetUp() override {
    DesktopTest::SetUp();
    d = open();
    ASSERT_TRUE(d);
    d->audio.reset();
    d->clock = clock.pacing();
    d->deadline = d->fps_window_start = clock.now;
    textures.emplace(d->renderer);
  }
};

TEST_F(PacedDesktop, PacingHoldsTheFramePeriodAndRestartsWhenFarBehind) {
  // On time: each flip waits for the next deadline, one period apart.
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, *textures, std::nullopt));
  const std::uint64_t first = d->deadline;
  EXPECT_EQ(first, 1'000'000'000 + kFramePeriodNs);
  EXPECT_GE(clock.now, first);
  EXPECT_GT(clock.slept, 0u);
  // 20 ms late: the schedule is kept and nothing waits.
  clock.now = first + kFramePeriodNs + 20'000'000 - kFramePeriodNs;
  const auto slept = clock.slept;
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, *textures, std::nullopt));
  EXPECT_EQ(d->deadline, first + kFramePeriodNs);
  EXPECT_EQ(clock.slept, slept);
  EXPECT_GT(d->present_lateness, 0u);
  // Two periods behind: the deadline restarts from now.
  clock.now = d->deadline + 2 * kFramePeriodNs;
  const auto now = clock.now;
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, *textures, std::nullopt));
  EXPECT_EQ(d->deadline, now);
  EXPECT_EQ(d->frames_presented, 3u);
}

// A held game draws its picture again only for a change: each step below
// costs exactly one redraw over the ten idle passes after it.
TEST_F(PacedDesktop, AHeldGameRedrawsOnlyWhenItsPictureChanges) {
  PresentationSettings settings;
  auto idle_passes = [&] {
    const auto before = d->redraws;
    for (int i = 0; i < 10; ++i) {
      auto r = pump_events(*d, settings, true, ControlContext::OnFoot);
      EXPECT_TRUE(r && r->keep_running);
      EXPECT_TRUE(desktop_idle(*d));
      EXPECT_TRUE(redraw_when_changed(*d, *textures));
    }
    return d->redraws - before;
  };
  auto push = [](SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); };
  SDL_Event exposed{};
  exposed.type = SDL_WINDOWEVENT;
  exposed.window.event = SDL_WINDOWEVENT_EXPOSED;
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  ASSERT_TRUE(present_frame(*d, bus, std::nullopt, *textures, std::nullopt));
  d->paused = true;

  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the first held pass", [] {}},
      {"an expose", [&] { push(exposed); }},
      {"a size change", [&] { SDL_SetWindowSize(d->window, 800, 600); }},
      {"a status message", [&] { show_status_message(d->replays, "Saved", clock.now); }},
      {"the status message expires", [&] { clock.now += 6'000'000'000; }},
      {"the options menu opens", [&] { testing::push_key(SDLK_ESCAPE); }},
      {"a move in the options menu", [&] { testing::push_key(SDLK_DOWN); }},
      {"its message line", [&] { show_options_message(*d, "Note"); }},
      {"the options menu closes", [&] { testing::push_key(SDLK_ESCAPE); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(idle_passes(), 1u);
  }
  EXPECT_EQ(idle_passes(), 0u);
}

TEST_F(PacedDesktop, TitleIsThrottledAndShowsTheFrameRate) {
  ASSERT_TRUE(update_title(*d, 1, 0, false));
  EXPECT_EQ(window_title(*d), "Corvanta: Enhanced | Native dispatch: 100.00% | interpreted: 0 | FPS: --");
  // Within half a second nothing changes.
  ASSERT_TRUE(update_title(*d, 1, 1, false));
  EXPECT_EQ(window_title(*d), "Corvanta: Enhanced | Native dispatch: 100.00% | interpreted: 0 | FPS: --");
  // Thirty paced frames take half a second: the rate is measured.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(present_frame(*d, bus, std::nullopt, *textures, std::nullopt));
  ASSERT_TRUE(d->fps);
  EXPECT_NEAR(*d->fps, 59.7, 0.2);
  ASSERT_TRUE(update_title(*d, 3, 1, false));
  EXPECT_EQ(window_title(*d), fmt::format("Corvanta: Enhanced | Native dispatch: 75.00% | interpreted: 1 | FPS: {:.1f}",
                                          *d->fps));
  // Paused: idle, so the frame rate is not shown; a cleared flag refreshes at once.
  d->paused = true;
  d->title_set = false;
  ASSERT_TRUE(update_title(*d, 3, 1, true));
  EXPECT_EQ(window_title(*d), "Corvanta: Enhanced | Native dispatch: 0.00% | interpreted: 1 | paused | FPS: --");
}

TEST_F(DesktopTest, StatisticsLineCountsFramesWorkAndTextures) {
  auto d = open();
  ASSERT_TRUE(d);
  d->audio.reset();
  FrameTextures textures(d->renderer);
  ASSERT_TRUE(present_frame(*d, picture_of(0), std::nullopt, textures, std::nullopt));
  ASSERT_TRUE(menu_texture(textures));
  d->present_work = 1'234'567;
  ::testing::internal::CaptureStderr();
  print_stats(*d, textures);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "desktop_present frames=1 cpu_ms=1.235 texture_allocations=2\n");
}

TEST(CrosshairCursor, ArmsAreBlackBarsWithAWhiteCentreLine) {
  const auto bits = crosshair_cursor_bits();
  auto pixel = [&](int r, int c) {
    const bool data = bits[r * 4 + c / 8] & (0x80 >> (c % 8));
    const bool mask = bits[128 + r * 4 + c / 8] & (0x80 >> (c % 8));
    return !mask ? 't' : data ? 'b' : 'w';
  };
  EXPECT_EQ(pixel(15, 15), 't');  // the hot spot stays clear
  EXPECT_EQ(pixel(12, 15), 't');
  EXPECT_EQ(pixel(11, 15), 'b');  // v = 4: black end of the arm
  EXPECT_EQ(pixel(10, 15), 'w');  // v = 5: the white line starts
  EXPECT_EQ(pixel(4, 15), 'w');   // v = 11
  EXPECT_EQ(pixel(3, 15), 'b');   // v = 12
  EXPECT_EQ(pixel(2, 15), 't');
  EXPECT_EQ(pixel(15, 22), 'w');
  EXPECT_EQ(pixel(13, 22), 'b');  // beside the centre line
  EXPECT_EQ(pixel(12, 22), 't');
  int cross = 0;
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c) cross += pixel(r, c) != 't';
  EXPECT_EQ(cross, 4 * 5 * 9);
}

}  // namespace
}  // namespace corvanta
