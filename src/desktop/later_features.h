// Where the desktop reaches the rebuilt pause menu, the PC options menu and
// the replays overlay. None of them is in this build: these calls do
// nothing, and a shortcut that would open one prints a line naming it.
#pragma once

#include <string>

#include "src/common/error.h"
#include "src/common/presentation.h"

union SDL_Event;

namespace corvanta {

struct Desktop;
struct FrameTextures;

// Replay keys (F2, F3, F4 and the list keys); returns whether the event was
// taken.
bool offer_replay_keys(Desktop& desktop, const SDL_Event& event, bool allowed);
Result<void> draw_replays_overlay(Desktop& desktop);
// Opens the PC options menu on copies of the desktop's settings.
void open_options_menu(Desktop& desktop, const PresentationSettings& settings, bool quit_page);
// The options menu's message line (a cancelled save-and-quit's text).
void show_options_message(Desktop& desktop, std::string message);
// Draws the open options menu over the last picture.
Result<void> draw_options_menu(Desktop& desktop, FrameTextures& textures);

}  // namespace corvanta
