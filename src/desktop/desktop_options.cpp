// The desktop's side of the options menu and of language changes: opening
// the menu on copies, carrying out what it returns, the pack list and
// failed language changes.
#include <SDL.h>

#include <algorithm>

#include <fmt/format.h>

#include "src/desktop/desktop.h"
#include "src/desktop/desktop_options.h"
#include "src/desktop/options.h"
#include "src/desktop/window_placement.h"

namespace corvanta {

namespace {

bool window_fullscreen(const Desktop& d) { return (SDL_GetWindowFlags(d.window) & SDL_WINDOW_FULLSCREEN) != 0; }

Result<void> set_fullscreen(Desktop& d, bool on) {
  if (SDL_SetWindowFullscreen(d.window, on ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) return fail_text(SDL_GetError());
  return {};
}

EnhancedOptions saved_options(const OptionsMenu& m) {
  return EnhancedOptions{m.settings.renderer,   m.settings.textures,     m.fullscreen,       m.settings.hud.radar,
                         m.settings.hud.status, m.settings.hud.messages, m.settings.aspect, m.language};
}

// Applies the fullscreen choice and saves both files; on a failure the
// window's fullscreen state is put back.
Result<void> save_options(Desktop& d, const OptionsMenu& m) {
  const bool was_fullscreen = window_fullscreen(d);
  if (auto r = set_fullscreen(d, m.fullscreen); !r) return r;
  auto saved = save_preferences(d.controls_path, d.enhanced_path, m.controls, saved_options(m));
  if (!saved) (void)set_fullscreen(d, was_fullscreen);
  return saved;
}

void save_and_return(Desktop& d, PresentationSettings& settings) {
  OptionsMenu& m = *d.options_menu;
  if (auto r = save_options(d, m); !r) {
    fmt::print(stderr, "Cannot save Enhanced Options: {}\n", r.error().message);
    m.message = fmt::format("Save failed: {}", r.error().message);
    return;
  }
  if (m.settings.aspect != settings.aspect && !m.fullscreen) {
    int w = 0, h = 0;
    SDL_GetWindowSize(d.window, &w, &h);
    resize_window_on_display(d.window, w, w * 480 / (m.settings.aspect == AspectMode::Wide ? 854 : 720));
  }
  d.controls = m.controls;
  if (m.language != d.language_choice || m.language_changed) d.language_request = m.language;
  d.language_choice = m.language;
  settings = m.settings;
  d.settings = m.settings;
  d.title_set = false;
  fmt::print(stderr, "Enhanced Options saved: {}\n", d.enhanced_path);
  d.options_menu.reset();
  d.wait_for_release = true;
}

}  // namespace

void open_options_menu(Desktop& d, const PresentationSettings& settings, bool quit_page) {
  GameMenu::reset_synthesizer(d.menus.pause_menu);
  d.options_menu = open_options(OptionsMenuStart{
      .controls = d.controls,
      .language = d.language_choice,
      .settings = settings,
      .fullscreen = window_fullscreen(d),
      .packs = d.language_packs,
      .save_and_quit_available = pause_menu_open(d) && !save_and_quit_running(d),
      .quit_page = quit_page,
      .resources = d.menu_resources,
  });
  play_menu_sound(d);
  d.rescan_packs = true;
  d.title_set = false;
}

void show_options_message(Desktop& d, std::string message) {
  if (!d.options_menu) return;
  d.options_menu->message = std::move(message);
  d.options_menu->cached_picture.reset();
}

bool options_menu_event(Desktop& d, const SDL_Event& e, PresentationSettings& settings) {
  if (!d.focused) return true;
  OptionsMenu& m = *d.options_menu;
  const OptionsAction action = handle_event(m, e);
  if (m.play_sound) play_menu_sound(d);
  switch (action) {
    case OptionsAction::None: break;
    case OptionsAction::SaveAndReturn: save_and_return(d, settings); break;
    case OptionsAction::DiscardAndReturn:
      d.options_menu.reset();
      d.wait_for_release = true;
      break;
    case OptionsAction::QuitWithoutSaving: return false;
    case OptionsAction::SaveGameAndExit:
      if (start_save_and_quit(d)) {
        d.menus.pause_menu.message.reset();
        d.options_menu.reset();
      } else {
        m.message = "Save is unavailable on this screen.";
      }
      break;
  }
  return true;
}

void update_language_packs(Desktop& d, std::vector<LanguagePackInfo> packs) {
  if (d.language_choice && std::none_of(packs.begin(), packs.end(), [&](const LanguagePackInfo& p) {
        return p.file_name == *d.language_choice;
      })) {
    d.language_choice.reset();
  }
  if (d.options_menu) refresh_language_packs(*d.options_menu, packs);
  d.language_packs = std::move(packs);
}

void language_load_failed(Desktop& d, std::optional<std::string> in_use, std::string_view error) {
  d.language_choice = std::move(in_use);
  show_status_message(d.replays, "Language could not be loaded; see console", d.clock.now());
  fmt::print(stderr, "Language unchanged: {}\n", error);
  // The choice was saved with the options before it failed to load: the
  // saved options get the language in use back, so that no later start
  // tries the failed pack again. Only enhanced.cfg is written: the
  // controls and their backup stay as the save left them.
  auto saved = load_enhanced_options(d.enhanced_path);
  if (!saved || saved->language == d.language_choice) return;
  saved->language = d.language_choice;
  if (auto r = save_enhanced_options(d.enhanced_path, *saved); !r) {
    fmt::print(stderr, "Cannot save Enhanced Options: {}\n", r.error().message);
  }
}

}  // namespace corvanta
