// Desktop tests run under SDL's dummy video and audio drivers with the
// software renderer; a scratch folder holds controls.cfg and enhanced.cfg.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "src/desktop/desktop.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::testing {

inline void use_dummy_sdl_drivers() {
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  ::setenv("SDL_RENDER_DRIVER", "software", 1);
}

// The key's scancode on a US layout, also where SDL's keyboard is not set
// up (no video subsystem).
inline SDL_Scancode us_scancode(SDL_Keycode key) {
  if (key >= SDLK_a && key <= SDLK_z) return static_cast<SDL_Scancode>(SDL_SCANCODE_A + (key - SDLK_a));
  if (key & SDLK_SCANCODE_MASK) return static_cast<SDL_Scancode>(key & ~SDLK_SCANCODE_MASK);
  switch (key) {
    case SDLK_RETURN: return SDL_SCANCODE_RETURN;
    case SDLK_ESCAPE: return SDL_SCANCODE_ESCAPE;
    case SDLK_BACKSPACE: return SDL_SCANCODE_BACKSPACE;
    case SDLK_DELETE: return SDL_SCANCODE_DELETE;
    default: return SDL_GetScancodeFromKey(key);
  }
}

// A key event as SDL delivers it (with the key's scancode).
inline SDL_Event key_event(SDL_Keycode key, Uint16 mod = KMOD_NONE, Uint32 type = SDL_KEYDOWN) {
  SDL_Event e{};
  e.type = type;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  e.key.keysym.mod = mod;
  return e;
}

// A key press built without SDL's keyboard; `repeat` marks a held key.
inline SDL_Event key_press(SDL_Keycode key, bool repeat = false) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = us_scancode(key);
  e.key.repeat = repeat;
  return e;
}

// A simulated monotonic clock for the desktop: sleeps and spins move it on.
struct FakeClock {
  std::uint64_t now = 1'000'000'000;
  std::uint64_t slept = 0;

  PacingClock pacing() {
    return PacingClock{.now = [this] { return now; },
                       .sleep_at_least = [this](std::uint64_t ns) { now += ns, slept += ns; },
                       .pause = [this] { now += 1000; }};
  }
};

class DesktopTest : public ::testing::Test {
 protected:
  ScratchDir dir_;
  std::string controls_ = (dir_ / "config" / "controls.cfg").string();

  void SetUp() override {
    use_dummy_sdl_drivers();
    set_default_host_input({});
  }

  // A windowed desktop (enhanced.cfg turns fullscreen off) whose held keys
  // and mouse come from the test.
  std::unique_ptr<Desktop> open(std::string enhanced = "Fullscreen = false\n") {
    std::filesystem::create_directories(dir_ / "config");
    if (!enhanced.empty()) dir_.write("config/enhanced.cfg", enhanced);
    auto d = Desktop::create(controls_);
    EXPECT_TRUE(d) << d.error().message;
    if (!d) return nullptr;
    (*d)->host.keyboard = std::vector<std::uint8_t>(512, 0);
    (*d)->host.mouse = MouseState{};
    (*d)->host.mouse_focus = true;
    return std::move(*d);
  }
};

// The whole window as RGB bytes, read back after the flip.
struct WindowPixels {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  std::array<std::uint8_t, 3> at(int x, int y) const {
    const auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

inline WindowPixels read_window(Desktop& d) {
  WindowPixels w;
  SDL_GetRendererOutputSize(d.renderer, &w.width, &w.height);
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(d.renderer, &lw, &lh);
  // Without a logical size the viewport is the whole window again.
  SDL_RenderSetLogicalSize(d.renderer, 0, 0);
  SDL_RenderSetViewport(d.renderer, nullptr);
  w.rgb.resize(static_cast<std::size_t>(w.width) * w.height * 3);
  EXPECT_EQ(SDL_RenderReadPixels(d.renderer, nullptr, SDL_PIXELFORMAT_RGB24, w.rgb.data(), w.width * 3), 0)
      << SDL_GetError();
  SDL_RenderSetLogicalSize(d.renderer, lw, lh);
  return w;
}

// Pushes a key event (the key's scancode with it) into SDL's queue.
inline void push_key(SDL_Keycode key, bool repeat = false, Uint16 mod = KMOD_NONE) {
  SDL_Event e = key_event(key, mod);
  e.key.repeat = repeat;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

// Pushes a key's press and its release, as a tap between two event steps
// gives them; the held keyboard never shows the key.
inline void push_tap(SDL_Keycode key) {
  push_key(key);
  SDL_Event up = key_event(key, KMOD_NONE, SDL_KEYUP);
  ASSERT_EQ(SDL_PushEvent(&up), 1) << SDL_GetError();
}

// A left (or other) mouse button press at window coordinates (x, y).
inline SDL_Event click(int x, int y, Uint8 button = SDL_BUTTON_LEFT) {
  SDL_Event e{};
  e.type = SDL_MOUSEBUTTONDOWN;
  e.button.button = button;
  e.button.x = x;
  e.button.y = y;
  return e;
}

// A controller button press.
inline SDL_Event pad_press(SDL_GameControllerButton button) {
  SDL_Event e{};
  e.type = SDL_CONTROLLERBUTTONDOWN;
  e.cbutton.button = static_cast<Uint8>(button);
  return e;
}

// The event step's tests: an open desktop and the settings it presents,
// with SDL's event queue emptied.
class EventStepTest : public DesktopTest {
 protected:
  std::unique_ptr<Desktop> d_;
  PresentationSettings settings_;

  void SetUp() override {
    DesktopTest::SetUp();
    d_ = open();
    ASSERT_TRUE(d_);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }
};

}  // namespace corvanta::testing
