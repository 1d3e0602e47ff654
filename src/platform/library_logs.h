// The logs of system libraries that the video and sound layers load. Some
// print every failed step of a search to standard error, where the program
// reports the outcome once in its own words.
#pragma once

namespace corvanta::platform {

// From now on the sound library (ALSA) keeps its error lines to itself: the
// caller reports a device that cannot be opened. A no-op where the library
// is not installed.
void quiet_sound_library_errors();

// Whether a Wayland display can be reached at all: by WAYLAND_SOCKET, an
// absolute WAYLAND_DISPLAY, or a socket name under an absolute
// XDG_RUNTIME_DIR (the client library's own rules).
bool wayland_reachable();

// When no Wayland display can be reached, quiets the Wayland client
// library's log, whose only line then would be "XDG_RUNTIME_DIR is invalid
// or not set" from the video layer's attempt to connect. Returns whether it
// did.
bool quiet_unreachable_wayland();

}  // namespace corvanta::platform
