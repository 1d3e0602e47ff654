// The replays overlay: its keys by state, and its marker, list and status
// drawn on a software canvas with their pixels checked.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <memory>

#include "src/desktop/replays_overlay.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

// Only `type` is set and the other fields stay zero, so a test that depends on another field must
// fill it in afterwards.
SDL_Event of_type(Uint32 type) {
  SDL_Event e{};
  e.type = type;
  return e;
}

// Entry i has the path "/replays/r" plus i, so a test can tell from a request's path which row was
// picked. The day, i % 28 + 1, stays within 1 to 28 for any list length.
std::vector<ReplayListEntry> entries(int n) {
  std::vector<ReplayListEntry> list;
  for (int i = 0; i < n; ++i) list.push_back({fmt::format("/replays/r{}", i), fmt::format("2026-01-{:02} 10:00   00:1{}", i % 28 + 1, i % 10)});
  return list;
}

// Turns a missing request into nullopt, so one EXPECT_EQ covers both outcomes without
// dereferencing an empty optional.
std::optional<ReplayRequestKind> kind(const ReplaysOverlay& o) {
  return o.request ? std::optional(o.request->kind) : std::nullopt;
}

TEST(ReplaysOverlayKeys, PlainPlayTurnsTheFunctionKeysIntoRequests) {
  struct Case {
    SDL_Keycode key;
    bool may_record, recording, consumed;
    std::optional<ReplayRequestKind> request;
  };
  // F2 depends on both flags: with `may_record` false it is still consumed, but makes a request
  // only while a recording runs, so a running recording can still be stopped there.
  for (const auto& c : {Case{SDLK_F2, true, false, true, ReplayRequestKind::ToggleRecording},
                        Case{SDLK_F2, false, false, true, std::nullopt},  // swallowed in a menu
                        Case{SDLK_F2, false, true, true, ReplayRequestKind::ToggleRecording},
                        Case{SDLK_F3, false, false, true, ReplayRequestKind::PlayLatest},
                        Case{SDLK_F4, true, false, true, ReplayRequestKind::OpenList},
                        Case{SDLK_a, true, false, false, std::nullopt},
                        Case{SDLK_ESCAPE, true, false, false, std::nullopt}}) {
    // A fresh overlay for each case keeps one key's request from satisfying the next check.
    ReplaysOverlay o;
    o.recording = c.recording;
    EXPECT_EQ(handle_replay_keys(o, testing::key_press(c.key), c.may_record), c.consumed) << SDL_GetKeyName(c.key);
    EXPECT_EQ(kind(o), c.request) << SDL_GetKeyName(c.key);
  }
  ReplaysOverlay o;
  EXPECT_FALSE(handle_replay_keys(o, testing::key_press(SDLK_F2, true), true));
  EXPECT_FALSE(handle_replay_keys(o, of_type(SDL_MOUSEBUTTONDOWN), true));
}

TEST(ReplaysOverlayKeys, PlaybackSwallowsInputButTheWindowKeys) {
  ReplaysOverlay o;
  o.playing = true;
  for (SDL_Keycode k : {SDLK_F6, SDLK_F11}) EXPECT_FALSE(handle_replay_keys(o, testing::key_press(k), false));
  // F2 and F4 make requests in plain play when recording is allowed; during playback they must be
  // consumed without leaving one.
  for (SDL_Keycode k : {SDLK_a, SDLK_z, SDLK_F2, SDLK_F4}) {
    EXPECT_TRUE(handle_replay_keys(o, testing::key_press(k), false));
    EXPECT_FALSE(o.request);
  }
  EXPECT_TRUE(handle_replay_keys(o, of_type(SDL_MOUSEBUTTONDOWN), false));
  // Window and controller-added events must come back unconsumed even in playback, while the mouse
  // press above is swallowed.
  EXPECT_FALSE(handle_replay_keys(o, of_type(SDL_WINDOWEVENT), false));
  EXPECT_FALSE(handle_replay_keys(o, of_type(SDL_CONTROLLERDEVICEADDED), false));
  for (SDL_Keycode k : {SDLK_F3, SDLK_RETURN, SDLK_KP_ENTER, SDLK_ESCAPE}) {
    // Without this reset, the request left by the previous key would let the check below pass for
    // a key that did nothing.
    o.request.reset();
    EXPECT_TRUE(handle_replay_keys(o, testing::key_press(k), false));
    EXPECT_EQ(kind(o), ReplayRequestKind::StopPlayback) << SDL_GetKeyName(k);
  }
  o.request.reset();
  SDL_Event start = of_type(SDL_CONTROLLERBUTTONDOWN);
  // The zeroed event would otherwise mean button A, which is 0 in SDL.
  start.cbutton.button = SDL_CONTROLLER_BUTTON_START;
  EXPECT_TRUE(handle_replay_keys(o, start, false));
  EXPECT_EQ(kind(o), ReplayRequestKind::StopPlayback);
}

TEST(ReplaysOverlayKeys, TheListMovesPicksAndCloses) {
  ReplaysOverlay o;
  open_replay_list(o, entries(25));
  EXPECT_TRUE(o.list_open);
  struct Step {
    SDL_Keycode key;
    std::size_t selection;
  };
  // The steps share one overlay, so each selection builds on the last. A page is ten rows and the
  // ends clamp: 1, 11, 21, then 24 instead of 31; going back, 14, 4, then 0.
  for (auto [k, selection] : {Step{SDLK_UP, 0}, Step{SDLK_DOWN, 1}, Step{SDLK_PAGEDOWN, 11}, Step{SDLK_PAGEDOWN, 21},
                              Step{SDLK_PAGEDOWN, 24}, Step{SDLK_DOWN, 24}, Step{SDLK_PAGEUP, 14},
                              Step{SDLK_PAGEUP, 4}, Step{SDLK_PAGEUP, 0}, Step{SDLK_a, 0}}) {
    EXPECT_TRUE(handle_replay_keys(o, testing::key_press(k), true));
    EXPECT_EQ(o.list_selection, selection) << SDL_GetKeyName(k);
  }
  EXPECT_TRUE(handle_replay_keys(o, of_type(SDL_KEYUP), true));
  EXPECT_FALSE(handle_replay_keys(o, of_type(SDL_WINDOWEVENT), true));
  // Setting the selection directly makes Enter's result independent of the steps above: row 3 must
  // give the path of entry 3 and close the list.
  o.list_selection = 3;
  EXPECT_TRUE(handle_replay_keys(o, testing::key_press(SDLK_RETURN), true));
  ASSERT_EQ(kind(o), ReplayRequestKind::PlaySelected);
  EXPECT_EQ(o.request->path, "/replays/r3");
  EXPECT_FALSE(o.list_open);
  // An empty list: Page Down stays at 0 and Enter leaves the list open.
  o = ReplaysOverlay{};
  open_replay_list(o, {});
  handle_replay_keys(o, testing::key_press(SDLK_PAGEDOWN), true);
  EXPECT_EQ(o.list_selection, 0u);
  handle_replay_keys(o, testing::key_press(SDLK_RETURN), true);
  EXPECT_TRUE(o.list_open);
  EXPECT_FALSE(o.request);
  for (SDL_Keycode k : {SDLK_F4, SDLK_ESCAPE}) {
    // F4 closes the list in the first pass, so it has to be reopened before Escape can be tested.
    o.list_open = true;
    handle_replay_keys(o, testing::key_press(k), true);
    EXPECT_FALSE(o.list_open) << SDL_GetKeyName(k);
  }
}

// A software canvas over an RGB24 surface.
struct OverlayCanvas {
  // Must stay declared before `renderer`: members are initialised in declaration order, and the
  // renderer is created from this surface.
  SDL_Surface* surface;
  SDL_Renderer* renderer;
  OverlayCanvas(int w, int h, int logical_w, int logical_h)
      : surface(SDL_CreateRGBSurfaceWithFormat(0, w, h, 24, SDL_PIXELFORMAT_RGB24)),
        renderer(SDL_CreateSoftwareRenderer(surface)) {
    // The logical size may differ from the surface size, in which case SDL scales drawing; `at`
    // and `holds` still read real surface pixels.
    SDL_RenderSetLogicalSize(renderer, logical_w, logical_h);
    SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
    SDL_RenderClear(renderer);
  }
  ~OverlayCanvas() {
    // The renderer draws into the surface, so it goes first.
    SDL_DestroyRenderer(renderer);
    SDL_FreeSurface(surface);
  }
  std::array<int, 3> at(int x, int y) const {
    // Rows are `pitch` bytes apart, which may exceed 3 * w because of padding. Pixel (2, 1) starts
    // at byte pitch + 6. Nothing checks bounds, so x and y must lie on the surface.
    const auto* p = static_cast<const std::uint8_t*>(surface->pixels) + y * surface->pitch + x * 3;
    return {p[0], p[1], p[2]};
  }
  // Whether any pixel of the rectangle has the colour.
  bool holds(SDL_Rect r, std::array<int, 3> colour) const {
    // The right and bottom edges are exclusive: x = 20 with w = 80 covers 20 to 99.
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        if (at(x, y) == colour) return true;
    return false;
  }
};

constexpr std::array<int, 3> kOverlayPanel{12, 18, 27}, kDot{200, 20, 25}, kRec{255, 60, 60}, kHighlight{255, 220, 70},
    kText{230, 235, 240}, kBlack{0, 0, 0};

TEST(ReplaysOverlayDrawing, MarkerSitsAtTheRightEdgeOfTheLogicalSpace) {
  struct Case {
    int w, h, logical_w, logical_h, panel_x;
  };
  // `panel_x` is in surface pixels. Both values are the surface width less 88 (720 - 88 = 632, 854
  // - 88 = 766), so the threefold scale of the first case must not enlarge or shift the marker.
  for (auto c : {Case{720, 480, 240, 160, 632}, Case{854, 480, 854, 480, 766}}) {
    OverlayCanvas canvas(c.w, c.h, c.logical_w, c.logical_h);
    ReplaysOverlay o;
    o.recording = true;
    ASSERT_TRUE(draw_replays_overlay(o, canvas.renderer, 0));
    EXPECT_EQ(canvas.at(c.panel_x, 6), kOverlayPanel) << c.w;
    // Black just left of the panel pins its edge to the exact pixel.
    EXPECT_EQ(canvas.at(c.panel_x - 1, 6), kBlack) << c.w;
    EXPECT_EQ(canvas.at(c.panel_x + 10, 12), kDot) << c.w;
    EXPECT_EQ(canvas.at(c.panel_x + 18, 20), kDot) << c.w;
    EXPECT_TRUE(canvas.holds({c.panel_x + 25, 10, 36, 14}, kRec)) << c.w;
    // Drawing must leave the caller's logical size as it found it.
    int lw = 0, lh = 0;
    SDL_RenderGetLogicalSize(canvas.renderer, &lw, &lh);
    EXPECT_EQ(lw, c.logical_w);
    EXPECT_EQ(lh, c.logical_h);
  }
}

TEST(ReplaysOverlayDrawing, ListShowsTenRowsEndingAtTheHighlight) {
  OverlayCanvas canvas(720, 480, 720, 480);
  ReplaysOverlay o;
  open_replay_list(o, entries(25));
  o.list_selection = 24;
  ASSERT_TRUE(draw_replays_overlay(o, canvas.renderer, 0));
  const int left = 110;
  EXPECT_EQ(canvas.at(left, 30), kOverlayPanel);
  EXPECT_EQ(canvas.at(left - 1, 30), kBlack);
  EXPECT_TRUE(canvas.holds({left + 14, 45, 160, 14}, kHighlight));  // title
  // Row 15 first at y = 110 in the row colour; row 24 last at y = 335, highlighted.
  EXPECT_TRUE(canvas.holds({left + 14, 110, 400, 14}, kText));
  // Rows are 25 pixels apart, 110 + 9 * 25 = 335, and only the selected one may carry the
  // highlight colour.
  EXPECT_FALSE(canvas.holds({left + 14, 110, 400, 14}, kHighlight));
  EXPECT_TRUE(canvas.holds({left + 14, 335, 400, 14}, kHighlight));
  // An eleventh row would begin at 335 + 25 = 360; this strip ends before the count line at 372.
  EXPECT_FALSE(canvas.holds({left + 14, 360, 400, 10}, kHighlight));
  EXPECT_TRUE(canvas.holds({left + 14, 372, 80, 7}, kText));  // "25 replay(s)"
}

TEST(ReplaysOverlayDrawing, StatusShowsForFiveWholeSeconds) {
  struct Case {
    std::uint64_t age;
    bool shown;
  };
  // The ages are nanoseconds: 5.9 s still counts as five whole seconds and shows, while 6.0 s does
  // not.
  for (auto [age, shown] : {Case{5'900'000'000, true}, Case{6'000'000'000, false}}) {
    OverlayCanvas canvas(720, 480, 720, 480);
    ReplaysOverlay o;
    show_status_message(o, "Replay saved", 1'000);
    // Drawing succeeds even when the message has expired, so the pixels alone tell the two cases
    // apart.
    ASSERT_TRUE(draw_replays_overlay(o, canvas.renderer, 1'000 + age));
    EXPECT_EQ(canvas.at(12, 438) == kOverlayPanel, shown) << age;
    EXPECT_EQ(canvas.holds({20, 448, 80, 7}, kHighlight), shown) << age;
  }
}

}  // namespace
}  // namespace corvanta
