/*
 * Runs a cheat panel that works by feeding button presses to the guest: applying an entry appends
 * key masks to the desktop's key_queue. cheat_gate reads the guest's state into the panel's flags,
 * and the key, controller and mouse handlers decide by those flags what may be queued. The
 * handlers start a sequence only while key_queue is empty, so two never mix. draw_cheat_panel
 * paints the panel on a canvas of its own and then restores the renderer's logical size.
 */
#include "src/desktop/cheats.h"

#include <SDL.h>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/desktop/bitmap_text.h"
#include "src/desktop/desktop.h"
#include "src/desktop/placeholder_data.h"
#include "src/game/guest_ram.h"
#include "src/menus/menu_text.h"

namespace corvanta {

const std::array<std::string_view, 9> kCheatLabels = {
    "All weapons",        "Full health",       "Full armor",       "$15,000 cash",
    "Lower wanted level", "Raise wanted level", "Wanted max / zero", "Gang hostility",
    "Level select (main menu)",
};

namespace {

// EWRAM word that is 1 while the guest's cheat mode is on.
constexpr std::uint32_t kCheatModeWord = 0x02011020;
// Frames after the guest last ran its main-menu code during which it counts
// as at the main menu.
constexpr std::uint64_t kMainMenuFrames = 3;

// Panel geometry on its W x 480 canvas.
constexpr int kPanelRight = 408, kPanelTop = 8, kPanelWidth = 400, kPanelHeight = 350;
// Used by both the drawing and row_at, so that a click lands on the row the player sees.
constexpr int kRowTop = 86, kRowPitch = 23;

constexpr std::uint32_t kCheatHighlight = rgb(255, 220, 70), kPlain = rgb(235, 235, 235), kCheatHint = rgb(180, 195, 210),
                        kStatus = rgb(180, 220, 190);

void push_step(Desktop& d, KeyMask mask) { d.key_queue.insert(d.key_queue.end(), kCheatStepFrames, mask); }

void select_next(Desktop& d, int delta) {
  // Adding kCheatEntries first keeps a step of -1 from going below zero: with 9 entries, up from 0
  // gives (0 + 9 - 1) % 9 = 8.
  d.cheat.selected = static_cast<std::uint32_t>((d.cheat.selected + kCheatEntries + delta) % kCheatEntries);
}

// The selection moves even when queue_cheat_sequence then refuses the entry.
void select_and_apply(Desktop& d, std::uint32_t entry) {
  d.cheat.selected = entry;
  queue_cheat_sequence(d);
}

// The panel's canvas width: 720 over the 240 x 160 guest picture, else the
// picture's own width.
int canvas_width(int logical_w, int logical_h) { return logical_h == 160 || logical_w <= 0 ? 720 : logical_w; }

// The entry whose row holds the point, given in the renderer's logical
// coordinates (SDL hands mouse events over in them).
std::optional<std::uint32_t> row_at(const Desktop& d, int x, int y) {
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(d.renderer, &lw, &lh);
  const int w = canvas_width(lw, lh);
  // The canvas and the picture have the same aspect ratio, so one scale maps
  // between them.
  const double px = lw > 0 ? x * static_cast<double>(w) / lw : x;
  const double py = lh > 0 ? y * 480.0 / lh : y;
  // On a 720-wide canvas the panel covers x from 312 up to, but not including, 712.
  if (px < w - kPanelRight || px >= w - kPanelRight + kPanelWidth) return std::nullopt;
  // A row's band starts four units above its text: py from 82 to just under 105 is row 0.
  const double row = (py - (kRowTop - 4)) / kRowPitch;
  // Tested before the cast, which would turn -0.5 into row 0.
  if (row < 0 || row >= kCheatEntries) return std::nullopt;
  return static_cast<std::uint32_t>(row);
}

void key_press(Desktop& d, SDL_Keycode key) {
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: queue_cheat_sequence(d); return;
    case SDLK_ESCAPE: d.cheat.open = false; return;
    case SDLK_0:
    case SDLK_KP_0:
      // The queue must be empty because toggle_native_cheat_mode appends without checking and
      // clears level_select_pending, which a running level select sequence needs.
      if (d.cheat.in_gameplay && d.key_queue.empty()) toggle_native_cheat_mode(d);
      return;
    case SDLK_DOWN: select_next(d, 1); return;
    case SDLK_UP: select_next(d, -1); return;
    default: break;
  }
  // Relies on the key codes for 1 to 9 being consecutive, here and on the keypad: key 3 gives
  // entry 2.
  if (key >= SDLK_1 && key <= SDLK_9) select_and_apply(d, static_cast<std::uint32_t>(key - SDLK_1));
  if (key >= SDLK_KP_1 && key <= SDLK_KP_9) select_and_apply(d, static_cast<std::uint32_t>(key - SDLK_KP_1));
}

void controller_press(Desktop& d, std::uint8_t button) {
  switch (button) {
    case SDL_CONTROLLER_BUTTON_A: queue_cheat_sequence(d); break;
    case SDL_CONTROLLER_BUTTON_B: d.cheat.open = false; break;
    case SDL_CONTROLLER_BUTTON_DPAD_UP: select_next(d, -1); break;
    case SDL_CONTROLLER_BUTTON_DPAD_DOWN: select_next(d, 1); break;
    default: break;
  }
}

// Holds what each line of the panel needs. Without a language, or without its menu texts, the
// English wording is drawn unchanged.
struct PanelPainter {
  SDL_Renderer* renderer;
  int w;
  std::optional<PanelLanguage> language;

  std::string text_for(std::string_view english) const {
    if (!language || !language->menu) return std::string(english);
    return translate_menu_text(*language->menu, english);
  }
  const Font* font() const { return language ? language->font : nullptr; }

  // One line of the panel's own texts, translated.
  Result<> line(int x, int y, std::string_view english, std::uint32_t colour, int scale) const {
    return draw_bitmap_text(renderer, x, y, text_for(english), colour, scale, font());
  }
};

// One footer line at x + 10, scale 1.
Result<> draw_cheat_line(const PanelPainter& p, int x, int y, std::string_view text, std::uint32_t colour) {
  return p.line(x + 10, y, text, colour, 1);
}

Result<> draw_panel_contents(const Desktop& d, const PanelPainter& p) {
  const int w = p.w;
  const SDL_Rect box{w - kPanelRight, kPanelTop, kPanelWidth, kPanelHeight};
  if (SDL_SetRenderDrawColor(p.renderer, 12, 18, 27, 255) != 0) return sdl_error();
  if (SDL_RenderFillRect(p.renderer, &box) != 0) return sdl_error();
  const int left = w - kPanelRight + 10;
  const std::string_view title =
      d.cheat.native_mode_on ? "CHEATS - NATIVE MODE ON" : "CHEATS - NATIVE MODE OFF";
  if (auto r = p.line(left, 18, title, kCheatHighlight, 2); !r) return r;
  if (auto r = p.line(left, 44, "1-9: apply | Up/Down + Enter", kCheatHint, 1); !r) return r;
  if (auto r = p.line(left, 60, "Ctrl+F12 / Esc: close", kCheatHint, 1); !r) return r;
  for (std::uint32_t i = 0; i < kCheatEntries; ++i) {
    const bool selected = i == d.cheat.selected;
    const std::uint32_t colour = selected ? kCheatHighlight : kPlain;
    const int y = kRowTop + kRowPitch * static_cast<int>(i);
    const std::string prefix = fmt::format("{} {}", selected ? ">" : " ", i + 1);
    // Drawn apart from the label, so the marker and number are not translated. Three characters at
    // scale 2 take 36 units, and the label starts 42 units after the prefix does.
    if (auto r = draw_bitmap_text(p.renderer, left, y, prefix, colour, 2, p.font()); !r) return r;
    if (auto r = p.line(w - 356, y, kCheatLabels[i], colour, 2); !r) return r;
  }
  if (auto r = draw_cheat_line(p, w - kPanelRight, 300, "0: toggle native cheat mode", kCheatHint); !r) return r;
  if (auto r = draw_cheat_line(p, w - kPanelRight, 316, "The game continues while this is open.", kCheatHint); !r) {
    return r;
  }
  return draw_cheat_line(p, w - kPanelRight, 340, d.cheat.status, kStatus);
}

}  // namespace

bool guest_cheat_mode_on(const gba::MemMap& bus) {
  // The word covers offsets 0x11020 to 0x11023, so the size is tested before it is read. A
  // cartridge that is_usa_cartridge rejects counts as having the mode off.
  return bus.ewram.size() >= 0x11024 && guest::is_usa_cartridge(bus.rom.bytes()) &&
         guest::ewram_word(bus.ewram, kCheatModeWord) == 1u;
}

// Refreshes the flags the input handlers and the panel go by; between two calls they act on the
// values of the last one.
void cheat_gate(Desktop& d, const gba::MemMap& bus) {
  CheatPanel& c = d.cheat;
  c.native_mode_on = guest_cheat_mode_on(bus);
  const bool menu = classify_control_context(bus) == ControlContext::Menu;
  c.in_gameplay = !menu;
  // A main_menu_frame ahead of bus.frames counts as zero frames ago instead of wrapping round. A
  // menu frame of 100 holds through frame 102.
  c.at_main_menu = menu && c.main_menu_frame &&
                   (bus.frames > *c.main_menu_frame ? bus.frames - *c.main_menu_frame : 0) < kMainMenuFrames;
  // Drops the rest of a gameplay sequence so that its presses do not operate the main menu. A
  // level select sequence is meant for that menu and continues.
  if (c.at_main_menu && !c.level_select_pending && !d.key_queue.empty()) {
    d.key_queue.clear();
    c.status = "Sequence stopped: left gameplay.";
  }
}

bool handle_cheat_key(Desktop& d, const SDL_Event& e) {
  // Repeats of a held key do not count, so holding Enter applies an entry once.
  const bool press = e.type == SDL_KEYDOWN && !e.key.repeat && e.key.keysym.sym != SDLK_UNKNOWN;
  if (press && e.key.keysym.sym == SDLK_F12 && (e.key.keysym.mod & KMOD_CTRL) != 0) {
    d.cheat.open = !d.cheat.open;
    // Opening the panel in gameplay also switches the guest's mode on. The chord is a toggle, so
    // it must not be sent when the mode is already on.
    if (d.cheat.open && d.cheat.in_gameplay && !d.cheat.native_mode_on && d.key_queue.empty()) {
      toggle_native_cheat_mode(d);
    }
    return true;
  }
  // Comes after the shortcut test, so that Ctrl+F12 can open a closed panel while other events
  // pass by.
  if (!d.cheat.open) return false;
  if (press) {
    key_press(d, e.key.keysym.sym);
  } else if (e.type == SDL_CONTROLLERBUTTONDOWN) {
    controller_press(d, e.cbutton.button);
  } else if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT) {
    // A click on an entry's row selects and applies it, like its number key.
    if (auto row = row_at(d, e.button.x, e.button.y)) select_and_apply(d, *row);
  }
  // Depends on the kind of event, not on whether the panel acted on it, so an open panel also
  // claims buttons it has no use for.
  return is_button_event(e);
}

void queue_cheat_sequence(Desktop& d) {
  CheatPanel& c = d.cheat;
  // A request made while keys are still queued is dropped, and the status text stays as it was.
  if (!d.key_queue.empty()) return;
  const std::uint32_t entry = c.selected;
  if (entry == kLevelSelectEntry) {
    if (!c.at_main_menu) {
      c.status = "Level select needs the main menu.";
      return;
    }
  } else if (!c.in_gameplay) {
    c.status = "Start or resume gameplay first.";
    return;
  } else if (!c.native_mode_on) {
    // The player applies the entry again once the mode is on.
    toggle_native_cheat_mode(d);
    // Stops here because the toggle does not set native_mode_on; cheat_gate does, once it finds
    // the guest's word changed.
    return;
  }
  const GuestCheatCodes& codes = guest_cheat_codes();
  // The release before the first step and after each one keeps two equal steps in a row from
  // merging into one long press.
  push_step(d, kNoKeys);
  for (KeyMask step : codes.steps[entry]) {
    push_step(d, step);
    push_step(d, kNoKeys);
  }
  // Tells cheat_gate to let this sequence run at the main menu; other entries reset it.
  c.level_select_pending = entry == kLevelSelectEntry;
  if (c.level_select_pending) {
    // Unlike the steps above, these follow one another with no release between them; a single
    // release ends them.
    for (KeyMask step : codes.level_select_extra) push_step(d, step);
    push_step(d, kNoKeys);
  }
  c.status = "Sending native button sequence...";
  fmt::print(stderr, "Cheat sequence: {}\n", kCheatLabels[entry]);
}

// Does not check key_queue itself; the callers here do so first.
void toggle_native_cheat_mode(Desktop& d) {
  // With this cleared, cheat_gate discards the chord if the main menu appears before it is used
  // up.
  d.cheat.level_select_pending = false;
  push_step(d, kNoKeys);
  push_step(d, guest_cheat_codes().mode_chord);
  push_step(d, kNoKeys);
  d.cheat.status = "Switching native cheat mode...";
}

Result<void> draw_cheat_panel(Desktop& d, std::optional<PanelLanguage> language) {
  if (!d.cheat.open) return {};
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(d.renderer, &lw, &lh);
  const PanelPainter painter{d.renderer, canvas_width(lw, lh), language};
  if (SDL_RenderSetLogicalSize(d.renderer, painter.w, 480) != 0) return sdl_error();
  auto drawn = draw_panel_contents(d, painter);
  // Restored before the drawing result is returned, so a failed draw does not leave the renderer
  // on the panel's canvas. row_at depends on this size too when it maps clicks.
  if (SDL_RenderSetLogicalSize(d.renderer, lw, lh) != 0) return sdl_error();
  return drawn;
}

}  // namespace corvanta
