#include "src/desktop/cheats.h"

#include <SDL.h>

#include <fmt/format.h>

#include "src/desktop/desktop.h"

namespace corvanta {

void cheat_gate(Desktop&, const gba::MemMap&) {}

bool handle_cheat_key(Desktop&, const SDL_Event& event) {
  if (event.type == SDL_KEYDOWN && !event.key.repeat && event.key.keysym.sym == SDLK_F12 &&
      (event.key.keysym.mod & KMOD_CTRL) != 0) {
    fmt::print(stderr, "The cheat panel is not available in this build\n");
  }
  return false;
}

Result<void> draw_cheat_panel(Desktop&) { return {}; }

}  // namespace corvanta
