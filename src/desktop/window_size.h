// The size of the desktop's window as the window system has it. SDL takes a
// fullscreen request as granted at once; a window manager that ignores it
// (or none at all) leaves the window at its old size while SDL reports the
// screen's.
#pragma once

#include <optional>
#include <utility>

struct SDL_Window;

namespace corvanta {

// None where the window system cannot be asked (only X11 can).
std::optional<std::pair<int, int>> system_window_size(SDL_Window* window);

}  // namespace corvanta
