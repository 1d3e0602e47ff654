// The options menu's event rule inside the desktop's event step.
#pragma once

#include "src/common/presentation.h"

union SDL_Event;

namespace corvanta {

struct Desktop;

// Hands the event to the open options menu and carries out its result;
// false when the player chose to quit.
bool options_menu_event(Desktop& desktop, const SDL_Event& event, PresentationSettings& settings);

}  // namespace corvanta
