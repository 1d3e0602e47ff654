// The replays overlay: F2 records, F3 plays the newest replay, F4 lists the
// saved ones. It turns these keys into requests the runner serves, and draws
// the recording marker, the list, a short status message and the line of
// a playing replay or a paused game over whatever picture is shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/common/error.h"
#include "src/replay/replay.h"

union SDL_Event;
struct SDL_Renderer;

namespace corvanta {

enum class ReplayRequestKind { ToggleRecording, PlayLatest, OpenList, PlaySelected, StopPlayback };

struct ReplayRequest {
  ReplayRequestKind kind = ReplayRequestKind::ToggleRecording;
  std::filesystem::path path;  // PlaySelected: the chosen replay
};

struct ReplaysOverlay {
  std::vector<ReplayListEntry> entries;
  std::optional<std::string> status;
  std::string status_line;         // the status as drawn: one line, fitted once
  std::uint64_t status_since = 0;  // monotonic nanoseconds
  std::optional<ReplayRequest> request;
  std::size_t list_selection = 0;
  bool list_open = false;
  bool recording = false;
  bool playing = false;
};

// Whether the event is taken (no other handler sees it). `may_record`: the
// game is in plain play, with no menu, list, pending menu action or pause.
bool handle_replay_keys(ReplaysOverlay& overlay, const SDL_Event& event, bool may_record);

void open_replay_list(ReplaysOverlay& overlay, std::vector<ReplayListEntry> entries);
void show_status_message(ReplaysOverlay& overlay, std::string text, std::uint64_t now);

// What the overlay shows at a moment: a picture held on screen is drawn
// again only when this changes.
struct OverlayView {
  bool recording = false, playing = false, list_open = false, status_shown = false;
  std::size_t entries = 0, selection = 0;
  std::uint64_t status_since = 0;
  bool operator==(const OverlayView&) const = default;
};
OverlayView overlay_view(const ReplaysOverlay& overlay, std::uint64_t now);

// Whether draw_replays_overlay draws anything at that moment.
bool overlay_drawn(const ReplaysOverlay& overlay, std::uint64_t now, bool paused = false);

// Draws the marker, the list and the status (shown for 5 whole seconds) on
// the canvas, and a line that stays while a replay plays or the game is
// `paused`; the canvas's logical size is restored afterwards.
Result<void> draw_replays_overlay(const ReplaysOverlay& overlay, SDL_Renderer* canvas, std::uint64_t now,
                                  bool paused = false);

}  // namespace corvanta
