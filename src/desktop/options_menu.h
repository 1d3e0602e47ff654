// The PC options menu ("ENHANCED OPTIONS"): works on copies of the live
// controls, presentation settings, fullscreen state and language choice;
// nothing reaches the game, the window or the configuration files until the
// player saves, which the desktop carries out. Pages, rows, input and
// drawing (options_menu_draw.cpp).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/desktop/controls.h"
#include "src/menus/game_menu.h"
#include "src/menus/localization.h"

union SDL_Event;
struct SDL_Renderer;
struct SDL_Surface;
struct SDL_Texture;

namespace corvanta {

// The main page, a bindings section, or one of the sub-pages.
enum class OptionsPage { Main, Bindings, Graphics, Hud, Language, Quit };

enum class OptionsAction { None, SaveAndReturn, DiscardAndReturn, QuitWithoutSaving, SaveGameAndExit };

// Waiting for a key or mouse button to bind: replacing or adding.
enum class CaptureMode { None, Replace, Add };

// The last drawn picture; the surface is freed with it.
struct OptionsPicture {
  SDL_Surface* surface = nullptr;
  explicit OptionsPicture(SDL_Surface* s) : surface(s) {}
  OptionsPicture(const OptionsPicture&) = delete;
  OptionsPicture& operator=(const OptionsPicture&) = delete;
  ~OptionsPicture();
};

struct OptionsMenu {
  OptionsPage page = OptionsPage::Main;
  std::size_t section = 0;  // bindings section: 0 GBA, 1 OnFoot, 2 Vehicle
  Controls controls;
  std::vector<LanguagePackInfo> language_packs;
  std::string message;
  std::optional<std::string> language;  // pack file name; none: the game's own text
  PresentationSettings settings;
  bool fullscreen = false;
  std::size_t selection = 0;
  std::shared_ptr<OptionsPicture> cached_picture;  // none: draw again
  // The pause menu's resources: texts in the cartridge's menu font over its
  // background when present, else the bitmap text on a plain panel.
  std::shared_ptr<const MenuResources> resources;
  bool language_changed = false;
  bool opened_for_quit = false;
  bool save_and_quit_available = false;
  bool play_sound = false;
  CaptureMode capture = CaptureMode::None;
};

// Everything the menu starts from.
struct OptionsMenuStart {
  Controls controls;
  std::optional<std::string> language;
  PresentationSettings settings;
  bool fullscreen = false;
  std::vector<LanguagePackInfo> packs;
  bool save_and_quit_available = false;
  bool quit_page = false;
  std::shared_ptr<const MenuResources> resources = nullptr;  // open directly on the quit page, at its "Back" row
};

OptionsMenu open_options(OptionsMenuStart start);

// New pause-menu resources for the open menu; the picture is drawn again.
void refresh_menu_resources(OptionsMenu& menu, std::shared_ptr<const MenuResources> resources);

// A new pack list for the open menu; the picture is drawn again.
void refresh_language_packs(OptionsMenu& menu, std::vector<LanguagePackInfo> packs);

std::size_t item_count(const OptionsMenu& menu);
// A page shows at most this many rows, from the first visible one, so that
// the highlighted row is always among them.
inline constexpr std::size_t kVisibleRows = 11;
std::size_t first_visible_row(const OptionsMenu& menu);
OptionsAction handle_event(OptionsMenu& menu, const SDL_Event& event);
OptionsAction activate(OptionsMenu& menu);
OptionsAction back(OptionsMenu& menu);

// The chosen pack's label, or "Original game / ROM" when none is chosen or
// it is not listed.
std::string selected_pack_label(const OptionsMenu& menu);

// "50%" .. "100%"; "Custom" when the three sizes differ.
std::string hud_size_text(HudSize size);
std::string hud_all_text(const HudSettings& hud);

// Drawing: what the current page shows.
std::string options_title(const OptionsMenu& menu);
std::string options_subtitle(const OptionsMenu& menu);
std::vector<std::pair<std::string, std::string>> options_rows(const OptionsMenu& menu);
std::string options_hint(const OptionsMenu& menu);
std::string options_message(const OptionsMenu& menu);
// The message in at most two lines of at most 53 characters, broken at
// spaces (fit_text_lines: a path in a long message loses its front first);
// the rest is dropped.
std::vector<std::string> message_lines(std::string_view text);
// The pack's label as the language page lists it.
std::string listed_pack_label(std::string_view label);

// Draws the menu into its cached picture when it has none, uploads that into
// the menu texture and shows it over the whole 720 x 480 logical window.
Result<void> draw_options_menu(OptionsMenu& menu, SDL_Renderer* canvas, SDL_Texture* menu_texture);

}  // namespace corvanta
