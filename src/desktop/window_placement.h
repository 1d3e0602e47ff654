// Keeping a windowed window on its display. Without a window manager
// nothing else stops a resize or a new window from reaching past the
// screen's edge (a 640-pixel-high window at y 90 on a 720-pixel screen).
#pragma once

struct SDL_Window;

namespace corvanta {

struct WindowRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const WindowRect&) const = default;
};

// `wanted` moved, and shrunk keeping its proportions where it is larger,
// so that it lies inside `usable`. A window that fits stays where it is.
WindowRect place_window(WindowRect wanted, WindowRect usable);

// Gives a window that is not fullscreen the size w x h, inside the usable
// area of its display (less its frame, where the window system tells it).
void resize_window_on_display(SDL_Window* window, int w, int h);

}  // namespace corvanta
