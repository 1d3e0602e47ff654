/*
 * Finds XGetGeometry at run time in an Xlib the process already holds, so this code needs no link
 * against X11.
 */
#include "src/platform/window_system.h"

#include <dlfcn.h>

namespace corvanta::platform {

std::optional<std::pair<int, int>> x11_window_size(void* display, unsigned long window) {
  if (!display || !window) return std::nullopt;
  // RTLD_NOLOAD gives a handle only for a library already loaded. The handle adds a reference,
  // which the dlclose below gives back.
  void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (!xlib) return std::nullopt;
  // Status XGetGeometry(Display*, Drawable, Window* root, int* x, int* y,
  //                     unsigned* width, unsigned* height, unsigned* border, unsigned* depth)
  using GetGeometry = int (*)(void*, unsigned long, unsigned long*, int*, int*, unsigned*, unsigned*, unsigned*,
                              unsigned*);
  std::optional<std::pair<int, int>> size;
  if (auto get_geometry = reinterpret_cast<GetGeometry>(::dlsym(xlib, "XGetGeometry"))) {
    unsigned long root = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    // XGetGeometry returns zero on failure; size then stays empty.
    if (get_geometry(display, window, &root, &x, &y, &width, &height, &border, &depth) != 0) {
      size = std::pair<int, int>(static_cast<int>(width), static_cast<int>(height));
    }
  }
  ::dlclose(xlib);
  return size;
}

}  // namespace corvanta::platform
