/*
 * Gives the replay and options calls bodies without any menu behind them: the draw calls report
 * success and leave the picture alone, while the others write at most a line to standard error.
 */
#include "src/desktop/later_features.h"

#include <SDL.h>

#include <cstdio>

#include <fmt/format.h>

#include "src/desktop/desktop.h"

namespace corvanta {

namespace {

void not_in_build(std::string_view feature) { fmt::print(stderr, "{} is not available in this build\n", feature); }

}  // namespace

bool offer_replay_keys(Desktop&, const SDL_Event& event, bool) {
  // Key repeats are skipped, so holding F2 prints one line.
  if (event.type == SDL_KEYDOWN && !event.key.repeat) {
    const SDL_Keycode key = event.key.keysym.sym;
    if (key == SDLK_F2 || key == SDLK_F3 || key == SDLK_F4) not_in_build("The replays overlay");
  }
  // The event is reported as not taken even after the line is printed.
  return false;
}

Result<void> draw_replays_overlay(Desktop&) { return {}; }

void open_options_menu(Desktop&, const PresentationSettings&, bool) { not_in_build("The options menu"); }

// Without the options menu the message goes to standard error.
void show_options_message(Desktop&, std::string message) { fmt::print(stderr, "{}\n", message); }

Result<void> draw_options_menu(Desktop&, FrameTextures&) { return {}; }

}  // namespace corvanta
