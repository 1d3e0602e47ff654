/*
 * Runs the PC options menu as a state machine over OptionsMenu: events change the state, and text
 * functions turn it into title, rows, hint and message. handle_event takes the input and routes it
 * to back, activate, move_selection or left_right, or to the binding capture while one is running.
 * Pages address their rows by index, so item_count, options_rows and the handling of each row must
 * agree on number and order. Edits stay in the state; the returned OptionsAction tells the caller
 * to save, discard or quit.
 */
#include "src/desktop/options_menu.h"

#include <SDL.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/common/text.h"
#include "src/desktop/options.h"
#include "src/desktop/text_lines.h"
#include "src/wideview/hud_layout.h"

namespace corvanta {

namespace {

constexpr std::string_view kOriginalRow = "Original game / ROM";
constexpr std::size_t kMainRows = 12;
constexpr std::size_t kMouseAimRow = kOnFootActions;  // the OnFoot page's extra row

// Row targets of the main page.
enum MainRow : std::size_t {
  // The order is that of the main page in options_rows, and kMainRows is its length. The three
  // bindings rows must stay consecutive, because activate_main turns them into a section by
  // subtracting kRowClassic. left_right names rows 0, 4, 5 and 6 by number.
  kRowControlMode, kRowClassic, kRowOnFoot, kRowVehicle, kRowRenderer, kRowGraphics, kRowFullscreen, kRowHud,
  kRowLanguage, kRowSave, kRowDiscard, kRowQuit
};

void show(OptionsMenu& m, OptionsPage page, std::size_t row) {
  m.page = page;
  m.selection = row;
}

bool on_mouse_aim_row(const OptionsMenu& m) {
  return m.page == OptionsPage::Bindings && m.section == kSectionOnFoot && m.selection == kMouseAimRow;
}

// The binding a capture or clear edits: the highlighted bindings row, or the
// camera shortcut on the graphics page.
bool on_binding_row(const OptionsMenu& m) {
  return (m.page == OptionsPage::Bindings && !on_mouse_aim_row(m)) ||
         (m.page == OptionsPage::Graphics && m.selection == 2);
}

// Expects on_binding_row to hold, for any page but the bindings counts as the camera shortcut.
// handle_event does not move the selection during a capture, so the row that started it is the row
// it edits.
std::pair<std::size_t, std::size_t> edited_binding(const OptionsMenu& m) {
  if (m.page == OptionsPage::Bindings) return {m.section, m.selection};
  return {kSectionShortcuts, 0};
}

// step_hud rebuilds HudSettings from this order, radar, status, messages, so the two must change
// together.
std::array<std::uint8_t, 3> hud_bytes(const HudSettings& hud) {
  return {static_cast<std::uint8_t>(hud.radar), static_cast<std::uint8_t>(hud.status),
          static_cast<std::uint8_t>(hud.messages)};
}

// `target` is the row number of the HUD page, passed on unchanged; `direction` is 0 for right or
// Enter and 1 for left.
void step_hud(OptionsMenu& m, unsigned target, unsigned direction) {
  auto sizes = hud_bytes(m.settings.hud);
  step_hud_size(sizes, target, direction);
  m.settings.hud = HudSettings{static_cast<HudSize>(sizes[0]), static_cast<HudSize>(sizes[1]),
                               static_cast<HudSize>(sizes[2])};
}

// On foot, the mouse aim switch follows the real actions and has no entry in section_actions, so
// on_mouse_aim_row must be asked before a row is used as an action.
std::size_t bindings_rows(std::size_t section) {
  return section_actions(section).size() + (section == kSectionOnFoot ? 1 : 0);
}

// Back is the last row of the quit page, at 2 after two ways out or at 1 after one; item_count
// relies on that.
std::size_t quit_back_row(const OptionsMenu& m) { return m.save_and_quit_available ? 2 : 1; }

// A capture only ends on the "Back" rows; the page stays.
bool cancel_capture(OptionsMenu& m) {
  // True means that the key press was used up by ending a capture, so the caller must not leave
  // the page too.
  if (m.capture == CaptureMode::None) return false;
  m.capture = CaptureMode::None;
  return true;
}

OptionsAction activate_main(OptionsMenu& m) {
  switch (m.selection) {
    case kRowControlMode: (void)toggle_controls_mode(m.controls); break;
    case kRowClassic:
    case kRowOnFoot:
    case kRowVehicle:
      // The on-foot row, 2, gives section 1; back adds kRowClassic again to highlight the row the
      // page was opened from.
      m.section = m.selection - kRowClassic;
      show(m, OptionsPage::Bindings, 0);
      break;
    case kRowRenderer:
      m.settings.renderer =
          m.settings.renderer == RendererMode::Enhanced ? RendererMode::Original : RendererMode::Enhanced;
      break;
    case kRowGraphics: show(m, OptionsPage::Graphics, 0); break;
    case kRowFullscreen: m.fullscreen = !m.fullscreen; break;
    case kRowHud: show(m, OptionsPage::Hud, 0); break;
    case kRowLanguage: {
      std::size_t row = 0;
      if (m.language) {
        auto found = std::find_if(m.language_packs.begin(), m.language_packs.end(),
                                  [&](const LanguagePackInfo& p) { return p.file_name == *m.language; });
        // Row 0 is the original text, so the pack at index 2 is row 3. A chosen pack that is not
        // in the list leaves row 0 highlighted.
        if (found != m.language_packs.end()) row = 1 + static_cast<std::size_t>(found - m.language_packs.begin());
      }
      show(m, OptionsPage::Language, row);
      break;
    }
    case kRowSave: return OptionsAction::SaveAndReturn;
    case kRowDiscard: return OptionsAction::DiscardAndReturn;
    // Starts on Back, so a second press of Enter returns instead of quitting.
    case kRowQuit: show(m, OptionsPage::Quit, quit_back_row(m)); break;
    default: break;
  }
  return OptionsAction::None;
}

OptionsAction activate_quit(OptionsMenu& m) {
  if (m.selection == quit_back_row(m)) {
    if (cancel_capture(m)) return OptionsAction::None;
    // Opened straight on this page, the menu has no main page to go back to, so Back closes it.
    if (m.opened_for_quit) return OptionsAction::DiscardAndReturn;
    show(m, OptionsPage::Main, kRowQuit);
    return OptionsAction::None;
  }
  if (m.save_and_quit_available && m.selection == 0) return OptionsAction::SaveGameAndExit;
  return OptionsAction::QuitWithoutSaving;
}

void bind_captured(OptionsMenu& m, InputCode code) {
  const auto [section, action] = edited_binding(m);
  m.play_sound = true;
  // A refused code leaves the capture running, so another key can be pressed at once; success ends
  // it.
  if (auto r = rebind_action(m.controls, section, action, code, m.capture == CaptureMode::Add); !r) {
    m.message = fmt::format("Binding error: {}", r.error().message);
    return;
  }
  m.capture = CaptureMode::None;
  m.message = "Binding updated (not saved yet)";
}

void clear_binding(OptionsMenu& m) {
  const auto [section, action] = edited_binding(m);
  auto r = rebind_action(m.controls, section, action, 0, false);
  m.message = r ? std::string("Binding cleared (not saved yet)") : fmt::format("Binding error: {}", r.error().message);
}

void move_selection(OptionsMenu& m, bool down) {
  const std::size_t count = item_count(m);
  if (count == 0) return;
  // Wraps at both ends. Moving up adds count - 1 because the index is unsigned: from row 0 of 12,
  // (0 + 11) % 12 is 11.
  m.selection = down ? (m.selection + 1) % count : (m.selection + count - 1) % count;
  if (count > 1) m.play_sound = true;
}

OptionsAction left_right(OptionsMenu& m, bool right) {
  if (on_mouse_aim_row(m)) return activate(m);
  switch (m.page) {
    case OptionsPage::Graphics:
      // Texture style and aspect have two values each, so both directions do the same as Enter.
      // The camera key and Back ignore the arrows.
      if (m.selection <= 1) return activate(m);
      break;
    case OptionsPage::Hud:
      step_hud(m, static_cast<unsigned>(m.selection), right ? 0 : 1);
      m.play_sound = true;
      break;
    case OptionsPage::Main:
    case OptionsPage::Language:
    case OptionsPage::Quit:
      if (m.selection == 0 || m.selection == 4 || m.selection == 5 || m.selection == 6) return activate(m);
      break;
    case OptionsPage::Bindings: break;
  }
  return OptionsAction::None;
}

// The input code a capture binds, if the event is one.
std::optional<InputCode> captured_code(const SDL_Event& e) {
  // Repeats are left out so that holding the Enter that began a capture does not bind Enter
  // itself. The scancode names the key's place, whatever the keyboard layout.
  if (e.type == SDL_KEYDOWN && !e.key.repeat && e.key.keysym.scancode != SDL_SCANCODE_UNKNOWN) {
    return static_cast<InputCode>(e.key.keysym.scancode);
  }
  // Left, middle and right buttons use their SDL numbers 1 to 3 as codes; SDL's keyboard scancodes
  // begin at 4, so the two cannot clash.
  if (e.type == SDL_MOUSEBUTTONDOWN && e.button.button >= 1 && e.button.button <= 3) return e.button.button;
  return std::nullopt;
}

}  // namespace

OptionsPicture::~OptionsPicture() {
  if (surface) SDL_FreeSurface(surface);
}

OptionsMenu open_options(OptionsMenuStart start) {
  OptionsMenu m;
  m.controls = std::move(start.controls);
  m.language = std::move(start.language);
  m.settings = start.settings;
  m.fullscreen = start.fullscreen;
  m.language_packs = std::move(start.packs);
  m.save_and_quit_available = start.save_and_quit_available;
  m.resources = std::move(start.resources);
  // quit_back_row reads save_and_quit_available, which must therefore be set before this.
  if (start.quit_page) {
    m.opened_for_quit = true;
    show(m, OptionsPage::Quit, quit_back_row(m));
  }
  return m;
}

// The cached picture was drawn with the old resources, so it is dropped.
void refresh_menu_resources(OptionsMenu& menu, std::shared_ptr<const MenuResources> resources) {
  menu.resources = std::move(resources);
  menu.cached_picture.reset();
}

void refresh_language_packs(OptionsMenu& menu, std::vector<LanguagePackInfo> packs) {
  menu.language_packs = std::move(packs);
  menu.cached_picture.reset();
}

// Must match the number of rows options_rows builds, as move_selection wraps and clicks are
// checked by it. The language page adds two to the packs: the original text and Back.
std::size_t item_count(const OptionsMenu& m) {
  switch (m.page) {
    case OptionsPage::Main: return kMainRows;
    case OptionsPage::Bindings: return bindings_rows(m.section);
    case OptionsPage::Graphics: return 4;
    case OptionsPage::Hud: return 5;
    case OptionsPage::Language: return m.language_packs.size() + 2;
    case OptionsPage::Quit: return quit_back_row(m) + 1;
  }
  return 0;
}

std::size_t first_visible_row(const OptionsMenu& m) {
  // Scrolls just far enough to keep the selection on the last visible line: with the selection at
  // kVisibleRows, one past the first screenful, the list starts at row 1.
  return m.selection >= kVisibleRows ? m.selection - (kVisibleRows - 1) : 0;
}

// Shared by Enter, a click, the controller's A button and some left and right presses. The message
// is cleared first so that the result of an earlier step does not linger; a branch may then set a
// new one.
OptionsAction activate(OptionsMenu& m) {
  m.play_sound = true;
  m.message.clear();
  switch (m.page) {
    case OptionsPage::Main: return activate_main(m);
    case OptionsPage::Bindings:
      if (on_mouse_aim_row(m)) {
        m.controls.mouse_aim = !m.controls.mouse_aim;
      } else {
        // Nothing is bound yet: the next fitting event reaches bind_captured through handle_event.
        m.capture = CaptureMode::Replace;
      }
      break;
    case OptionsPage::Graphics:
      switch (m.selection) {
        case 0:
          m.settings.textures =
              m.settings.textures == TextureMode::Perspective ? TextureMode::Affine : TextureMode::Perspective;
          break;
        case 1:
          m.settings.aspect = m.settings.aspect == AspectMode::Wide ? AspectMode::Original : AspectMode::Wide;
          break;
        case 2: m.capture = CaptureMode::Replace; break;
        default:
          if (!cancel_capture(m)) show(m, OptionsPage::Main, kRowGraphics);
          break;
      }
      break;
    case OptionsPage::Hud: step_hud(m, static_cast<unsigned>(m.selection), 0); break;
    case OptionsPage::Language:
      if (m.selection == m.language_packs.size() + 1) {
        if (!cancel_capture(m)) show(m, OptionsPage::Main, kRowLanguage);
        break;
      }
      // Row 0 means no pack, and row n is pack n - 1; the Back row was handled above, so the index
      // stays inside the list.
      m.language = m.selection == 0 ? std::nullopt : std::optional(m.language_packs[m.selection - 1].file_name);
      m.language_changed = true;
      m.message = "Language selected. Save to apply in this game.";
      break;
    case OptionsPage::Quit: return activate_quit(m);
  }
  return OptionsAction::None;
}

OptionsAction back(OptionsMenu& m) {
  m.play_sound = true;
  // The first press during a capture ends just the capture; a second one leaves the page.
  if (cancel_capture(m)) {
    m.message.clear();
    return OptionsAction::None;
  }
  switch (m.page) {
    case OptionsPage::Quit:
      if (m.opened_for_quit) return OptionsAction::DiscardAndReturn;
      show(m, OptionsPage::Main, kRowQuit);
      break;
    case OptionsPage::Language: show(m, OptionsPage::Main, kRowLanguage); break;
    case OptionsPage::Graphics: show(m, OptionsPage::Main, kRowGraphics); break;
    case OptionsPage::Hud: show(m, OptionsPage::Main, kRowHud); break;
    case OptionsPage::Bindings: show(m, OptionsPage::Main, m.section + kRowClassic); break;
    case OptionsPage::Main: return OptionsAction::DiscardAndReturn;
  }
  m.message.clear();
  return OptionsAction::None;
}

// The order of tests matters. Escape comes first so that it cancels a capture instead of being
// bound; then a running capture takes the other events, so that arrows and Enter can be bound too;
// the navigation keys act after that.
OptionsAction handle_event(OptionsMenu& m, const SDL_Event& e) {
  m.play_sound = false;
  m.cached_picture.reset();
  const bool key_down = e.type == SDL_KEYDOWN;
  const SDL_Keycode key = key_down ? e.key.keysym.sym : SDLK_UNKNOWN;
  if (key_down && !e.key.repeat && key == SDLK_ESCAPE) return back(m);
  if (m.capture != CaptureMode::None) {
    if (auto code = captured_code(e)) bind_captured(m, *code);
    return OptionsAction::None;
  }
  // A held up or down arrow keeps moving, while a held Enter or Delete acts once.
  if (key_down && e.key.repeat && key != SDLK_UP && key != SDLK_DOWN) return OptionsAction::None;
  if (e.type == SDL_MOUSEBUTTONDOWN) {
    if (e.button.button != SDL_BUTTON_LEFT) return OptionsAction::None;
    const int x = e.button.x, y = e.button.y;
    if (x < 30 || x >= 690 || y < 104 || y > 378) return OptionsAction::None;
    const std::size_t row = first_visible_row(m) + static_cast<std::size_t>((y - 104) / 25);
    if (row >= item_count(m)) return OptionsAction::None;
    m.selection = row;
    return activate(m);
  }
  if (e.type == SDL_CONTROLLERBUTTONDOWN) {
    switch (e.cbutton.button) {
      case SDL_CONTROLLER_BUTTON_A: return activate(m);
      case SDL_CONTROLLER_BUTTON_B: return back(m);
      case SDL_CONTROLLER_BUTTON_DPAD_UP: move_selection(m, false); break;
      case SDL_CONTROLLER_BUTTON_DPAD_DOWN: move_selection(m, true); break;
      default: break;
    }
    return OptionsAction::None;
  }
  if (!key_down) return OptionsAction::None;
  switch (key) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return activate(m);
    case SDLK_UP: move_selection(m, false); break;
    case SDLK_DOWN: move_selection(m, true); break;
    case SDLK_BACKSPACE:
    case SDLK_DELETE:
      if (on_mouse_aim_row(m)) return activate(m);
      if (on_binding_row(m)) clear_binding(m);
      break;
    case SDLK_INSERT:
      if (on_mouse_aim_row(m)) return activate(m);
      if (on_binding_row(m)) {
        m.capture = CaptureMode::Add;
        m.play_sound = true;
      }
      break;
    case SDLK_LEFT: return left_right(m, false);
    case SDLK_RIGHT: return left_right(m, true);
    default: break;
  }
  return OptionsAction::None;
}

// Falls back to the original game's label when the chosen file is not among the packs, though
// m.language keeps its name.
std::string selected_pack_label(const OptionsMenu& m) {
  if (m.language) {
    for (const auto& pack : m.language_packs)
      if (pack.file_name == *m.language) return pack.label;
  }
  return std::string(kOriginalRow);
}

std::string hud_size_text(HudSize size) { return fmt::format("{}%", hud_size_percent(size)); }

std::string hud_all_text(const HudSettings& hud) {
  if (hud.radar != hud.status || hud.status != hud.messages) return "Custom";
  return hud_size_text(hud.radar);
}

std::string options_title(const OptionsMenu& m) {
  return m.page == OptionsPage::Quit ? "Quit to Desktop" : "ENHANCED OPTIONS";
}

std::string options_subtitle(const OptionsMenu& m) {
  switch (m.page) {
    case OptionsPage::Main: return "PC settings - changes apply when saved";
    case OptionsPage::Bindings:
      return m.section == kSectionGba ? "CLASSIC / GBA" : m.section == kSectionOnFoot ? "ENHANCED / ON FOOT"
                                                                                      : "ENHANCED / VEHICLE";
    case OptionsPage::Graphics: return "GRAPHICS / ENHANCED RENDERER";
    case OptionsPage::Hud: return "HUD SIZE / ENHANCED RENDERER";
    case OptionsPage::Language: return "LANGUAGE / APPLIES WHEN SAVED";
    case OptionsPage::Quit:
      return m.save_and_quit_available ? "Save progress? Unsaved PC options are discarded."
                                       : "Quit to Desktop? Unsaved options will be discarded.";
  }
  return {};
}

// Cuts from the last " (" on, then shortens: a label of 22 or more characters keeps 18 and gets
// three dots, 21 in all, while one of 21 stays whole.
std::string listed_pack_label(std::string_view label) {
  if (auto paren = label.rfind(" ("); paren != std::string_view::npos) label = label.substr(0, paren);
  if (utf8_length(label) >= 22) return fmt::format("{}...", utf8_prefix(label, 18));
  return std::string(label);
}

// Each pair is a row's label and its value; on the main page ">" marks a row that opens another
// page. activate and left_right test row positions, so moving a row here means changing them too.
std::vector<std::pair<std::string, std::string>> options_rows(const OptionsMenu& m) {
  using Row = std::pair<std::string, std::string>;
  std::vector<Row> rows;
  const auto on_off = [](bool b) { return std::string(b ? "On" : "Off"); };
  switch (m.page) {
    case OptionsPage::Main:
      rows = {{"Control mode", std::string(controls_mode_text(m.controls.mode))},
              {"Classic bindings", ">"},
              {"On-foot bindings", ">"},
              {"Vehicle bindings", ">"},
              {"World renderer", std::string(renderer_mode_text(m.settings.renderer))},
              {"Graphics", ">"},
              {"Fullscreen", on_off(m.fullscreen)},
              {"HUD size", ">"},
              {"Language", selected_pack_label(m)},
              {"Save and return", ""},
              {"Discard and return", ""},
              {"Quit to Desktop...", ""}};
      break;
    case OptionsPage::Bindings: {
      const auto actions = section_actions(m.section);
      for (std::size_t a = 0; a < actions.size(); ++a)
        rows.emplace_back(std::string(action_label(actions[a])), binding_text(m.controls, m.section, a));
      if (m.section == kSectionOnFoot) rows.emplace_back("Mouse aim (exp.)", on_off(m.controls.mouse_aim));
      break;
    }
    case OptionsPage::Graphics:
      rows = {{"Texture style", m.settings.textures == TextureMode::Perspective ? "Perspective" : "Affine"},
              {"Aspect ratio", m.settings.aspect == AspectMode::Original ? "Original 3:2" : "16:9 (experimental)"},
              {"Cycle camera key", binding_text(m.controls, kSectionShortcuts, 0)},
              {"Back", ""}};
      break;
    case OptionsPage::Hud:
      rows = {{"All elements", hud_all_text(m.settings.hud)},
              {"Radar and markers", hud_size_text(m.settings.hud.radar)},
              {"Status and weapon", hud_size_text(m.settings.hud.status)},
              {"Messages", hud_size_text(m.settings.hud.messages)},
              {"Reset HUD sizes", ""}};
      break;
    case OptionsPage::Language:
      rows.emplace_back(std::string(kOriginalRow), m.language ? "" : "Selected");
      for (const auto& pack : m.language_packs) {
        // Without a chosen language the optional is empty and equals no file name, so no pack is
        // marked.
        const bool chosen = m.language == pack.file_name;
        rows.emplace_back(listed_pack_label(pack.label),
                          chosen ? fmt::format("Selected: {}", pack.file_name) : pack.file_name);
      }
      rows.emplace_back("Back", "");
      break;
    case OptionsPage::Quit:
      if (m.save_and_quit_available) {
        rows = {{"Save game and exit", ""}, {"Exit without saving", ""}, {"Back", ""}};
      } else {
        rows = {{"Quit to Desktop", ""}, {"Back", ""}};
      }
      break;
  }
  return rows;
}

// The tests run from special to general: the mouse aim row precedes the bindings page it lies on,
// and a capture precedes the graphics and bindings hints, which would otherwise hide how to cancel
// it.
std::string options_hint(const OptionsMenu& m) {
  if (m.page == OptionsPage::Quit) return "Arrows: select  Enter: confirm  Esc: back";
  if (on_mouse_aim_row(m)) return "Enter / left / right: toggle   Esc: back";
  if (m.page == OptionsPage::Language) return "Enter: select language   Esc: back";
  if (m.capture != CaptureMode::None) return "Press a key / mouse button. Esc: cancel capture";
  if (m.page == OptionsPage::Graphics) {
    return m.selection == 2 ? "Enter: replace  Ins: add  Del: clear  Esc: back"
                            : "Left / right: change   Enter: select   Esc: back";
  }
  if (m.page == OptionsPage::Hud) return "Left / right: size   Enter: next   Esc: back";
  if (m.page == OptionsPage::Bindings) return "Enter: replace  Ins: add  Del: clear  Esc: back";
  return "Arrows: select  Enter: change  Esc: discard";
}

// The fixed help of the mouse aim and aspect rows replaces m.message, whereas the other help texts
// appear just while m.message is empty.
std::string options_message(const OptionsMenu& m) {
  if (m.page == OptionsPage::Language) {
    return m.message.empty() ? "Packs: languages/*.json. Save to apply now." : m.message;
  }
  if (on_mouse_aim_row(m)) return "Hold Aim to face cursor. Default: right mouse button.";
  if (m.page == OptionsPage::Graphics && m.selection == 1) return "16:9 expands the world. Menus keep original aspect.";
  if (m.page == OptionsPage::Hud && m.message.empty()) return "Enhanced world view only. Original HUD stays at 100%.";
  if (m.page == OptionsPage::Graphics && m.selection == 0 && m.message.empty()) {
    return "Affine: experimental PS1-style texture distortion.";
  }
  return m.message;
}

std::vector<std::string> message_lines(std::string_view text) { return fit_text_lines(text, 53, 2); }

}  // namespace corvanta
