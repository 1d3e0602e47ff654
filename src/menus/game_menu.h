// The rebuilt pause menu. The game keeps running its own pause menus; the
// program reads their pictures, font and texts from the cartridge once
// (MenuResources), follows the guest's current menu at its menu routine
// (GameMenuState), acts on the player's input on that copy and moves the
// guest's cursor by synthesised key presses. The same machinery walks the
// game's menus to its save command for save-and-quit. Drawing is in
// src/desktop/menu_drawing.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/inline_vector.h"
#include "src/menus/language_font.h"
#include "src/menus/localization.h"

namespace gba {
struct Machine;
}

namespace corvanta {

// A 240 x 160 picture, row by row, each pixel 0xAABBGGRR (alpha 255).
using MenuPicture = std::vector<std::uint32_t>;

inline constexpr std::size_t kMenuGlyphs = 224;       // native codes 32..255
inline constexpr std::size_t kMenuGlyphBytes = 256;   // one 16 x 16 cell of shade bytes

// The pause menu's cartridge resources with the installed pack's menu texts.
// Shared by the desktop, an open options menu and the cheat panel; only
// `background_index` changes after building, on a holder's own copy.
struct MenuResources {
  std::array<MenuPicture, 3> backgrounds;  // one per game language
  std::vector<std::uint8_t> font_atlas;    // kMenuGlyphs cells of kMenuGlyphBytes
  std::array<std::uint8_t, kMenuGlyphs> font_widths{};
  std::array<std::uint32_t, 16> font_palette{};  // shade index -> colour
  std::vector<std::string> ui_strings;           // the game's English UI strings, native codes
  std::optional<Font> menu_font;                 // the pack's, for encoding menu texts
  std::uint32_t background_index = 0;
  std::map<std::string, std::string> translations;  // menu ID -> the pack's text
  std::map<std::string, std::string, std::less<>> labels;  // menu ID -> text in native codes
};

// The handheld's key state, active low: 0x3FF nothing pressed.
namespace menu_keys {
inline constexpr std::uint16_t kNone = 0x3FF;
inline constexpr std::uint16_t kA = 0x3FE;
inline constexpr std::uint16_t kB = 0x3FD;
inline constexpr std::uint16_t kStart = 0x3F7;
inline constexpr std::uint16_t kUp = 0x3BF;
inline constexpr std::uint16_t kDown = 0x37F;
}  // namespace menu_keys

// Guest menu records the program follows.
inline constexpr std::uint32_t kMainPauseMenu = 0x0832C3D0;
inline constexpr std::uint32_t kSaveMenu = 0x0832DB28;
inline constexpr std::uint32_t kSubPauseMenu = 0x0832F518;  // gets the "Enhanced Options" row
inline constexpr std::array<std::uint32_t, 7> kMirroredMenus = {0x0832BEA0, kMainPauseMenu, kSaveMenu, 0x0832ED50,
                                                                0x0832EFE8, 0x0832F280, kSubPauseMenu};

enum class MenuPending : std::uint8_t { None, Move, MoveAndConfirm };

// Save-and-quit progress: 0 walk to the main pause menu, 1 backing out, 2
// save entry confirmed, 3 save confirmed, 4 the game is saving, 5 the game
// reported success (write the save file), 6 written: quit.
inline constexpr std::uint8_t kSaveWriteRequested = 5;
inline constexpr std::uint8_t kSaveDone = 6;

inline constexpr std::size_t kMaxMenuItems = 8;
using MenuItems = InlineVector<std::uint32_t, kMaxMenuItems>;

struct GameMenuState {
  std::optional<MenuItems> items;  // UI indexes of the mirrored menu
  std::uint32_t guest_selection = 0;
  std::uint32_t menu_address = 0;
  std::uint32_t title_word = 0;
  std::optional<std::string> message;  // a cancellation message for the options menu
  std::uint32_t target_item = 0;
  std::uint32_t target_menu = 0;
  std::uint32_t step_budget = 0;
  MenuPending pending = MenuPending::None;
  std::uint32_t selection = 0;  // the highlighted row
  std::optional<std::uint8_t> save_phase;
  std::uint32_t remembered_menu = 0;
  std::uint32_t watchdog = 0;
  bool hold_active = false;
  std::uint16_t held_keys = menu_keys::kNone;
  std::uint8_t hold_frames = 0;
  bool prompt_open = false;
  bool press_back = false;
  bool mute_guest_audio = false;
  bool play_move_sound = false;
};

// One input for the pause menu, already in its terms: a move, a confirm, a
// back, or a left click at 720 x 480 logical coordinates.
enum class MenuCommand : std::uint8_t { Up, Down, Confirm, Back, Click };
struct MenuInput {
  MenuCommand command = MenuCommand::Confirm;
  int x = 0, y = 0;  // Click only
};

namespace GameMenu {

// Reads the menu font, backgrounds, palette and UI strings of the verified
// cartridge image; labels are the English catalog texts.
[[nodiscard]] Result<MenuResources> from_rom(std::span<const std::uint8_t> image);
// The image offset a background record's pointer field names.
[[nodiscard]] Result<std::uint64_t> read_menu_pointer(std::span<const std::uint8_t> image, std::uint64_t record,
                                                      std::uint64_t field);
// Adds a pack's menu texts, font and glyph images (or none: English) and
// rebuilds the labels; the first encoding error leaves the labels as they were.
[[nodiscard]] Result<void> apply_language(MenuResources& resources, const Language* language);
// The label of a game UI string in native codes: the program's own text
// where it replaces the game's, else the cartridge's; "?" when missing.
std::string_view item_label(const MenuResources& resources, std::uint32_t index);
// A catalog label in native codes, "?" when missing.
std::string_view label(const MenuResources& resources, std::string_view id);
// The font atlas cell a byte of menu text draws: codes below 32, and
// custom-glyph codes no pack glyph fills, draw as "?".
std::size_t glyph_cell(const MenuResources& resources, std::uint8_t code);

// The rows the program adds to a guest menu.
std::uint32_t program_rows(std::uint32_t menu_address);
// Items plus program rows of the mirrored menu (0 without one).
std::uint32_t total_rows(const GameMenuState& state);

// Before the native code at a menu hook key: mirrors the guest's menu,
// follows its prompts and moves the save-and-quit phase.
void guest_hook(GameMenuState& state, const gba::Machine& machine, std::uint32_t key);
// 0 nothing for the host to do, 1 open the options menu, 2 open it on its
// quit page.
int handle_event(GameMenuState& state, const MenuInput& input);
// The keys the guest gets this frame.
std::uint16_t step_frame(GameMenuState& state);
// Starts a synthesised press of `keys` unless one is due or running.
void queue_press(GameMenuState& state, std::uint16_t keys);
// Drops the held or due press and any pending action.
void reset_synthesizer(GameMenuState& state);
bool can_save_and_quit(const GameMenuState& state);
void start_save_and_quit(GameMenuState& state);
// The result of writing the save file in phase 5: an error text cancels.
void save_finished(GameMenuState& state, const Result<void>& result);

// A save-and-quit is between its start and the written save (phases 0..5).
inline bool save_running(const GameMenuState& s) { return s.save_phase && *s.save_phase <= kSaveWriteRequested; }
// The synthesiser is idle: no press held, none due.
inline bool synthesizer_idle(const GameMenuState& s) { return !s.hold_active && !s.press_back; }
// A synthesised B is due or held: the guest is leaving its current menu.
inline bool backing_out(const GameMenuState& s) {
  return s.press_back || (s.hold_active && s.held_keys == menu_keys::kB);
}
// The guest's keys come from step_frame: a menu is mirrored, a press is held
// or due, an action is pending or a save-and-quit runs.
inline bool drives_guest(const GameMenuState& s) {
  return s.items.has_value() || !synthesizer_idle(s) || s.pending != MenuPending::None || save_running(s);
}

}  // namespace GameMenu

}  // namespace corvanta
