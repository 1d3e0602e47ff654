// The cheat panel: picks one of the guest's own cheats and feeds its button
// sequence to the guest through the frame's key mask.
#pragma once

#include "src/common/error.h"

union SDL_Event;

namespace gba {
struct MemMap;
}

namespace corvanta {

struct Desktop;

// Once per frame before the event step: reads the guest's cheat mode and
// where the guest is, and stops a sequence when the main menu appears.
void cheat_gate(Desktop& desktop, const gba::MemMap& bus);
// Ctrl+F12 and the panel's keys; returns whether the event was taken.
bool handle_cheat_key(Desktop& desktop, const SDL_Event& event);
// Draws the open panel over the picture.
Result<void> draw_cheat_panel(Desktop& desktop);

}  // namespace corvanta
