// Questions put to the window system directly, where the video layer's own
// view of a window can be out of date.
#pragma once

#include <optional>
#include <utility>

namespace corvanta::platform {

// The size an X11 window really has, from the Xlib the video layer already
// loaded into the process (this never loads it). None without a loaded Xlib
// or when the query fails.
std::optional<std::pair<int, int>> x11_window_size(void* display, unsigned long window);

}  // namespace corvanta::platform
