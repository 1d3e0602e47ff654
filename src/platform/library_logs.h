// The logs of system libraries that the video and sound layers load. Some
// print every failed step of a search to standard error, where the program
// reports the outcome once in its own words.
#pragma once

namespace corvanta::platform {

// From now on the sound library (ALSA) keeps its error lines to itself: the
// caller reports a device that cannot be opened. A no-op where the library
// is not installed.
void quiet_sound_library_errors();

// When no Wayland display can be reached (no WAYLAND_SOCKET, no absolute
// WAYLAND_DISPLAY and no absolute XDG_RUNTIME_DIR: the client library's own
// rules), quiets the Wayland client library's log, whose only line then
// would be "XDG_RUNTIME_DIR is invalid or not set" from the video layer's
// attempt to connect.
void quiet_unreachable_wayland();

}  // namespace corvanta::platform
