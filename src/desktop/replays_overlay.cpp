/*
 * Turns replay keys into a request left in the shared overlay state, and draws that state over the
 * picture already on the renderer. The key handler starts no recording or playback itself: it
 * fills a single request slot, where a later request replaces an earlier one, and moves or closes
 * the list. Opening the list and posting a status write to the same state, which the drawing only
 * reads. Time is passed in by the caller, so the visibility test, the snapshot and the drawing
 * agree when given the same moment.
 */
#include "src/desktop/replays_overlay.h"

#include <SDL.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/desktop/bitmap_text.h"
#include "src/desktop/text_lines.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kOverlayPanel = rgb(12, 18, 27);
constexpr std::uint32_t kDot = rgb(200, 20, 25);
constexpr std::uint32_t kRec = rgb(255, 60, 60);
constexpr std::uint32_t kOverlayHighlight = rgb(255, 220, 70);
constexpr std::uint32_t kText = rgb(230, 235, 240);
constexpr std::uint64_t kStatusNanos = 6'000'000'000;  // shown while at most 5 whole seconds old
// The last of ten rows starts at 110 + 25 * 9 = 335, which leaves room for the count at 372 inside
// the panel ending at 400. The page keys step by a literal 10 to match, so change them together.
constexpr std::size_t kOverlayRows = 10;
constexpr std::string_view kPausedLine = "Paused (P resumes)";
constexpr std::string_view kPlayingLine = "Playing replay (F3 or Esc stops)";

// Window events and gamepad hot-plugging always reach the desktop.
bool passes_through(const SDL_Event& e) {
  return e.type == SDL_WINDOWEVENT || e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED;
}

// The bound is strict: a message 5.9 seconds old still shows, one of exactly 6 seconds does not.
bool status_shown(const ReplaysOverlay& o, std::uint64_t now) { return o.status && now - o.status_since < kStatusNanos; }

// A status line: the panel across the bottom, its text (already one line)
// in the highlight.
Result<void> draw_status_line(SDL_Renderer* r, int w, int y, std::string_view line) {
  if (auto e = fill_rect(r, kOverlayPanel, {12, y, w - 24, 30}); !e) return e;
  return draw_bitmap_text_colored(r, 20, y + 10, line, kOverlayHighlight, 1);
}

// Coordinates assume a logical height of 480 and a width of `w`, which draw_replays_overlay sets
// up before calling.
Result<void> draw_parts(const ReplaysOverlay& o, SDL_Renderer* r, int w, std::uint64_t now, bool paused) {
  if (o.recording) {
    if (auto e = fill_rect(r, kOverlayPanel, {w - 88, 6, 80, 26}); !e) return e;
    if (auto e = fill_rect(r, kDot, {w - 78, 12, 9, 9}); !e) return e;
    if (auto e = draw_bitmap_text_colored(r, w - 63, 10, "REC", kRec, 2); !e) return e;
  }
  if (o.list_open) {
    const int left = (w - 500) / 2;
    if (auto e = fill_rect(r, kOverlayPanel, {left, 30, 500, 370}); !e) return e;
    if (auto e = draw_bitmap_text_colored(r, left + 14, 45, "REPLAYS (UTC)", kOverlayHighlight, 2); !e) return e;
    if (auto e = draw_bitmap_text_colored(r, left + 14, 74, "Up/Down: select  Enter: play  F4/Esc: close", kText, 1);
        !e) {
      return e;
    }
    if (o.entries.empty()) {
      if (auto e = draw_bitmap_text_colored(r, left + 14, 120, "No saved replays. F2 starts recording.", kText, 2); !e)
        return e;
    }
    // Scrolls only as far as needed to keep the selection visible: selection 4 starts at row 0,
    // while selection 12 starts at 3 and shows 3 to 12 with the chosen one at the bottom.
    const std::size_t first = o.list_selection > kOverlayRows - 1 ? o.list_selection - (kOverlayRows - 1) : 0;
    for (std::size_t i = first; i < o.entries.size() && i < first + kOverlayRows; ++i) {
      const bool chosen = i == o.list_selection;
      const int y = 110 + 25 * static_cast<int>(i - first);
      const auto text = fmt::format("{} {}", chosen ? ">" : " ", o.entries[i].label);
      if (auto e = draw_bitmap_text_colored(r, left + 14, y, text, chosen ? kOverlayHighlight : kText, 2); !e) return e;
    }
    const auto count = fmt::format("{} replay(s)", o.entries.size());
    if (auto e = draw_bitmap_text_colored(r, left + 14, 372, count, kText, 1); !e) return e;
  }
  // The state's line stays at the bottom while the state lasts; a passing
  // status sits above it then.
  const bool state_line = o.playing || paused;
  if (state_line) {
    if (auto e = draw_status_line(r, w, 438, o.playing ? kPlayingLine : kPausedLine); !e) return e;
  }
  // At 404 the 30-high panel ends at 434, clear of the state line at 438 and below the list, which
  // ends at 400.
  if (status_shown(o, now)) return draw_status_line(r, w, state_line ? 404 : 438, o.status_line);
  return {};
}

}  // namespace

bool handle_replay_keys(ReplaysOverlay& o, const SDL_Event& e, bool may_record) {
  // Auto-repeat doesn't count as a key press, so holding Down moves the selection one step only.
  const bool key = e.type == SDL_KEYDOWN && !e.key.repeat && e.key.keysym.sym != SDLK_UNKNOWN;
  const SDL_Keycode sym = key ? e.key.keysym.sym : SDLK_UNKNOWN;
  // Playback is tested before the list and takes nearly all input, so that live keys don't reach
  // other handlers; a fresh press of F6 or F11 is let through.
  if (o.playing) {
    if (key) {
      if (sym == SDLK_F3 || sym == SDLK_RETURN || sym == SDLK_KP_ENTER || sym == SDLK_ESCAPE) {
        o.request = ReplayRequest{ReplayRequestKind::StopPlayback, {}};
      }
      return sym != SDLK_F6 && sym != SDLK_F11;
    }
    if (e.type == SDL_CONTROLLERBUTTONDOWN &&
        (e.cbutton.button == SDL_CONTROLLER_BUTTON_GUIDE || e.cbutton.button == SDL_CONTROLLER_BUTTON_START)) {
      o.request = ReplayRequest{ReplayRequestKind::StopPlayback, {}};
    }
    return !passes_through(e);
  }
  if (o.list_open) {
    if (!key) return !passes_through(e);
    // With no entries this is 0, which keeps the selection at 0 and avoids wrapping the unsigned
    // size below zero.
    const std::size_t last = o.entries.empty() ? 0 : o.entries.size() - 1;
    switch (sym) {
      case SDLK_F4:
      case SDLK_ESCAPE: o.list_open = false; break;
      case SDLK_UP: o.list_selection = o.list_selection > 0 ? o.list_selection - 1 : 0; break;
      case SDLK_DOWN: o.list_selection = std::min(o.list_selection + 1, last); break;
      case SDLK_PAGEUP: o.list_selection = o.list_selection > 10 ? o.list_selection - 10 : 0; break;
      case SDLK_PAGEDOWN: o.list_selection = std::min(o.list_selection + 10, last); break;
      case SDLK_RETURN:
      case SDLK_KP_ENTER:
        // In an empty list Enter makes no request and leaves the list open.
        if (o.list_selection < o.entries.size()) {
          o.request = ReplayRequest{ReplayRequestKind::PlaySelected, o.entries[o.list_selection].path};
          o.list_open = false;
        }
        break;
      default: break;
    }
    return true;
  }
  if (!key) return false;
  switch (sym) {
    case SDLK_F2:
      // A running recording can be stopped even where starting one isn't allowed. The key is taken
      // either way.
      if (may_record || o.recording) o.request = ReplayRequest{ReplayRequestKind::ToggleRecording, {}};
      return true;
    case SDLK_F3: o.request = ReplayRequest{ReplayRequestKind::PlayLatest, {}}; return true;
    case SDLK_F4: o.request = ReplayRequest{ReplayRequestKind::OpenList, {}}; return true;
    default: return false;
  }
}

void open_replay_list(ReplaysOverlay& o, std::vector<ReplayListEntry> entries) {
  o.entries = std::move(entries);
  // An index kept from the previous list could lie past the end of the new one.
  o.list_selection = 0;
  o.list_open = true;
}

void show_status_message(ReplaysOverlay& o, std::string text, std::uint64_t now) {
  // One line of at most 100 characters (a long path loses its front first),
  // fitted here rather than in every frame that shows it.
  auto lines = fit_text_lines(text, 100, 1);
  // Fitting reads the text before it is moved into `status` below, so this order matters.
  o.status_line = lines.empty() ? std::string() : std::move(lines.front());
  o.status = std::move(text);
  o.status_since = now;
}

// Must cover each condition under which draw_parts draws, since draw_replays_overlay returns early
// when this is false.
bool overlay_drawn(const ReplaysOverlay& o, std::uint64_t now, bool paused) {
  return o.recording || o.list_open || o.playing || paused || status_shown(o, now);
}

OverlayView overlay_view(const ReplaysOverlay& o, std::uint64_t now) {
  // `status_since` tells a new message from one still showing, and `status_shown` turning false
  // brings the redraw that removes an expired one.
  return OverlayView{.recording = o.recording,
                     .playing = o.playing,
                     .list_open = o.list_open,
                     .status_shown = status_shown(o, now),
                     .entries = o.entries.size(),
                     .selection = o.list_selection,
                     .status_since = o.status_since};
}

Result<void> draw_replays_overlay(const ReplaysOverlay& o, SDL_Renderer* canvas, std::uint64_t now, bool paused) {
  if (!overlay_drawn(o, now, paused)) return {};
  int w = 0, h = 0;
  SDL_RenderGetLogicalSize(canvas, &w, &h);
  // A 240x160 picture gets a 720x480 canvas, three times as large with the same shape; an 854-wide
  // one keeps its width.
  const int width = (h == 160 || w < 721) ? 720 : w;
  if (SDL_RenderSetLogicalSize(canvas, width, 480) != 0) return fail_text(SDL_GetError());
  auto drawn = draw_parts(o, canvas, width, now, paused);
  if (!drawn) return drawn;
  // The picture code shares this renderer and its logical size, so the size read above is put back
  // once the parts are drawn.
  if (SDL_RenderSetLogicalSize(canvas, w, h) != 0) return fail_text(SDL_GetError());
  return {};
}

}  // namespace corvanta
