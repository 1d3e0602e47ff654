#include "src/platform/library_logs.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>

namespace corvanta::platform {

namespace {

void silent_sound_error(const char*, int, const char*, int, const char*, ...) {}
void silent_wayland_log(const char*, va_list) {}

// The library, loaded when it is not yet; the handle is kept, so that the
// setting made on it stays (the video or sound layer loads the same copy).
void* library(const char* soname) { return ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL); }

bool absolute(const char* variable) {
  const char* value = std::getenv(variable);
  return value && value[0] == '/';
}

}  // namespace

void quiet_sound_library_errors() {
  // int snd_lib_error_set_handler(snd_lib_error_handler_t handler)
  using SetHandler = int (*)(void (*)(const char*, int, const char*, int, const char*, ...));
  void* alsa = library("libasound.so.2");
  if (!alsa) return;
  if (auto set = reinterpret_cast<SetHandler>(::dlsym(alsa, "snd_lib_error_set_handler"))) set(silent_sound_error);
}

void quiet_unreachable_wayland() {
  if (std::getenv("WAYLAND_SOCKET") || absolute("WAYLAND_DISPLAY") || absolute("XDG_RUNTIME_DIR")) return;
  // void wl_log_set_handler_client(wl_log_func_t handler)
  using SetHandler = void (*)(void (*)(const char*, va_list));
  void* wayland = library("libwayland-client.so.0");
  if (!wayland) return;
  if (auto set = reinterpret_cast<SetHandler>(::dlsym(wayland, "wl_log_set_handler_client"))) set(silent_wayland_log);
}

}  // namespace corvanta::platform
