/*
 * Fits a wanted window rectangle into a display's usable area and applies it through SDL.
 * resize_window_on_display gathers position, bounds and frame sizes, and place_window does the
 * arithmetic without touching SDL. If the display or its bounds cannot be had, the size is set as
 * asked and the position left alone.
 */
#include "src/desktop/window_placement.h"

#include <SDL.h>

#include <algorithm>

namespace corvanta {

WindowRect place_window(WindowRect wanted, WindowRect usable) {
  if (usable.w <= 0 || usable.h <= 0 || wanted.w <= 0 || wanted.h <= 0) return wanted;
  WindowRect out = wanted;
  if (wanted.w > usable.w || wanted.h > usable.h) {
    // The larger of the two overshoots decides; the other side follows in
    // proportion (64-bit products: no overflow for any screen).
    if (static_cast<long long>(wanted.w) * usable.h >= static_cast<long long>(wanted.h) * usable.w) {
      out.w = usable.w;
      out.h = std::max(1, static_cast<int>(static_cast<long long>(wanted.h) * usable.w / wanted.w));
    } else {
      // A 1200x900 window in a 1000x600 area compares 720000 with 900000, so the height decides:
      // 600 high and 1200 * 600 / 900 = 800 wide.
      out.h = usable.h;
      out.w = std::max(1, static_cast<int>(static_cast<long long>(wanted.w) * usable.h / wanted.h));
    }
  }
  // The size is already cut to the usable area here, so the upper bound cannot fall below the
  // lower one, which std::clamp requires.
  out.x = std::clamp(wanted.x, usable.x, usable.x + usable.w - out.w);
  out.y = std::clamp(wanted.y, usable.y, usable.y + usable.h - out.h);
  return out;
}

void resize_window_on_display(SDL_Window* window, int w, int h) {
  WindowRect wanted{0, 0, w, h};
  SDL_GetWindowPosition(window, &wanted.x, &wanted.y);
  SDL_Rect bounds;
  const int display = SDL_GetWindowDisplayIndex(window);
  if (display < 0 || SDL_GetDisplayUsableBounds(display, &bounds) != 0) {
    SDL_SetWindowSize(window, w, h);
    return;
  }
  // The frame, where there is one, must fit too.
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
  const WindowRect usable{bounds.x + left, bounds.y + top, bounds.w - left - right, bounds.h - top - bottom};
  const WindowRect placed = place_window(wanted, usable);
  SDL_SetWindowSize(window, placed.w, placed.h);
  if (placed.x != wanted.x || placed.y != wanted.y) SDL_SetWindowPosition(window, placed.x, placed.y);
}

}  // namespace corvanta
