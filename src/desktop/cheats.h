// The cheat panel: picks one of the guest's own cheats and feeds its button
// sequence to the guest through the frame's key mask, one step every 6
// frames, while the game keeps running.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/common/error.h"
#include "src/menus/language_font.h"

union SDL_Event;
struct SDL_Renderer;

namespace gba {
struct MemMap;
}

namespace corvanta {

struct Desktop;

// The entries' labels, in panel order; each is also the text logged.
extern const std::array<std::string_view, 9> kCheatLabels;
// Frames each step of a sequence is held.
inline constexpr int kCheatStepFrames = 6;

// The current language's menu texts and menu font, present while the
// rebuilt menus are installed; without them the panel is drawn in English.
struct PanelLanguage {
  const std::map<std::string, std::string>* menu = nullptr;
  const Font* font = nullptr;
};

// Whether the guest's own cheat mode is on.
bool guest_cheat_mode_on(const gba::MemMap& bus);

// Once per frame before the event step: reads the guest's cheat mode and
// where the guest is, and stops a sequence when the main menu appears.
void cheat_gate(Desktop& desktop, const gba::MemMap& bus);
// Ctrl+F12 and the panel's keys, clicks and controller buttons; returns
// whether the event was taken.
bool handle_cheat_key(Desktop& desktop, const SDL_Event& event);
// Applies the selected entry: queues its sequence, the mode switch first, or
// only a status message.
void queue_cheat_sequence(Desktop& desktop);
// Queues the chord that switches the guest's cheat mode.
void toggle_native_cheat_mode(Desktop& desktop);
// Draws the open panel over the picture.
Result<void> draw_cheat_panel(Desktop& desktop, std::optional<PanelLanguage> language);

}  // namespace corvanta
