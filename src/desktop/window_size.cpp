// Kept apart: SDL's window-system header brings Xlib's macros with it.
#include "src/desktop/window_size.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include "src/platform/window_system.h"

namespace corvanta {

std::optional<std::pair<int, int>> system_window_size(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (window && SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) {
    return platform::x11_window_size(info.info.x11.display, info.info.x11.window);
  }
#else
  (void)window;
#endif
  return std::nullopt;
}

}  // namespace corvanta
