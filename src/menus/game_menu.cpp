/*
 * Loads the menu pictures, strings and font from the cartridge, and operates the guest's menu
 * through synthesised key presses. guest_hook copies the guest's current menu and cursor into
 * GameMenuState, handle_event turns user input into a target row, and step_frame, called once per
 * frame, returns the keys to hold. This forms a loop: a press moves the guest cursor, the hook
 * reports the new row, and step_frame compares it with the target again. Save-and-quit is a phase
 * number driven through the same presses, advanced by step_frame, the save hooks and finally
 * save_finished.
 */
#include "src/menus/game_menu.h"

#include <algorithm>

#include "gba-core/src/exec.h"
#include "src/game/guest_ram.h"
#include "src/menus/localization.h"
#include "src/menus/menu_text.h"

namespace corvanta {

namespace {

using guest::load_le;
using Image = std::span<const std::uint8_t>;

// Cartridge offsets of the menu resources.
constexpr std::uint64_t kAtlasPointer = 0x1770;
constexpr std::uint64_t kWidthPointer = 0x1774;
// Unlike the two offsets above, which hold guest pointers to follow, this one and the tables below
// are offsets of the data itself.
constexpr std::uint64_t kFontPalette = 0x8312D0;
constexpr std::uint64_t kBackgroundRecords = 0xC98F60;
constexpr std::uint64_t kBackgroundStride = 28;
constexpr std::uint32_t kBackgroundSize = 0x0014001E;  // 30 x 20 cells
constexpr std::uint64_t kUiStringTable = 0xEC4324;
constexpr std::size_t kMaxUiString = 4096;  // bytes searched for the terminating zero

// Guest keys of the menu hook.
constexpr std::uint32_t kMenuRoutine = 0x080011ED;
constexpr std::uint32_t kSaveRoutine = 0x08007A15;
constexpr std::uint32_t kSaveRefused = 0x08007A2D;
constexpr std::uint32_t kSaveSucceeded = 0x08007AD1;
constexpr std::uint32_t kSaveFailed = 0x08007AEB;
constexpr std::array<std::uint32_t, 3> kPromptKeys = {0x08006DC1, 0x080073D9, 0x08007CF5};
constexpr std::array<std::uint32_t, 2> kMenuClosedKeys = {0x080013AD, 0x08007B9D};

// A synthesised press: keys for 4 frames, released for 8.
constexpr std::uint8_t kPressFrames = 4;
// The released frames separate two presses of the same key, which would otherwise merge into one
// long hold.
constexpr std::uint8_t kPressLength = 12;
constexpr std::uint32_t kMaxStepBudget = 360;  // 30 presses
constexpr std::uint32_t kSaveWatchdog = 1800;   // frames, about 30 seconds

// Game UI strings the program may replace with its own texts.
struct ReplacedString {
  std::uint32_t index;
  std::string_view id;
};
// An entry takes effect when the translation has a text for its id; otherwise item_label shows the
// game's own string, with index 9 as the exception.
constexpr std::array<ReplacedString, 22> kReplacedStrings = {{
    {8, "resume_game"},   {9, "quit_to_menu"},  {12, "stats"},     {13, "brief"},        {14, "music_on"},
    {15, "music_off"},    {24, "game_paused"},  {61, "options"},   {66, "sfx_volume"},   {67, "music"},
    {151, "off"},         {152, "low"},         {153, "medium"},   {154, "high"},        {334, "confirm_quit"},
    {460, "controls"},    {461, "normal"},      {462, "alternate"}, {463, "credits"},    {561, "camera"},
    {562, "auto"},        {564, "save_and_quit"},
}};

// Expands 15-bit colour, red in the low bits, to 8 bits per channel with full alpha. Repeating the
// top bits makes the range complete: 31 becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132.
std::uint32_t rgb_of(std::uint16_t c) {
  auto expand = [](unsigned v) { return (v << 3) | (v >> 2); };
  return expand(c & 0x1F) | expand((c >> 5) & 0x1F) << 8 | expand((c >> 10) & 0x1F) << 16 | 0xFF000000u;
}

// A 16-bit value, read as the low half of a 4-byte word inside the image.
Result<std::uint16_t> colour_word(Image image, std::uint64_t at) {
  auto word = load_le<std::uint32_t>(image, at);
  if (!word) return fail("Invalid menu resource");
  return static_cast<std::uint16_t>(*word);
}

// Draws a 30 x 20 map of 8 x 8 tiles into a 240 x 160 picture. The record holds pointers to the
// palette at +0, the tiles at +8 and the map at +16, with the size word at +20.
Result<MenuPicture> read_background(Image image, std::uint64_t record) {
  if (!load_le<std::uint32_t>(image, record + 20)) return fail("Invalid menu resource");
  if (load_le<std::uint32_t>(image, record + 20) != kBackgroundSize) return fail("Invalid menu background size");
  auto palette = GameMenu::read_menu_pointer(image, record, 0);
  if (!palette) return std::unexpected(palette.error());
  auto tiles = GameMenu::read_menu_pointer(image, record, 8);
  if (!tiles) return std::unexpected(tiles.error());
  auto map = GameMenu::read_menu_pointer(image, record, 16);
  if (!map) return std::unexpected(map.error());
  MenuPicture picture(240 * 160);
  for (std::uint32_t y = 0; y < 160; ++y) {
    for (std::uint32_t x = 0; x < 240; ++x) {
      // Map entries are two bytes, 30 to a row: pixel (17, 9) lies in cell 30 * 1 + 2 = 32, at
      // byte 64.
      auto entry = colour_word(image, *map + 2 * (30 * (y / 8) + x / 8));
      if (!entry) return std::unexpected(entry.error());
      const std::uint32_t tile = *entry & 0x3FF, bank = *entry >> 12;
      // Bit 10 of the entry mirrors the tile horizontally and bit 11 vertically.
      const std::uint32_t px = (*entry & 0x400) ? 7 - x % 8 : x % 8;
      const std::uint32_t py = (*entry & 0x800) ? 7 - y % 8 : y % 8;
      // A tile takes 32 bytes, four per row, with two pixels in a byte and the left one in the low
      // nibble. Column 5 is therefore the high nibble of byte 2.
      const std::uint64_t at = *tiles + 32 * tile + 4 * py + px / 2;
      if (at >= image.size()) return fail("Invalid background tile");
      const std::uint32_t nibble = px % 2 == 0 ? image[at] & 0xF : image[at] >> 4;
      // Nibble 0 uses palette entry 0 whatever the bank; bank 3 with nibble 5 gives entry 53.
      const std::uint32_t index = nibble == 0 ? 0 : 16 * bank + nibble;
      auto colour = colour_word(image, *palette + 2 * index);
      if (!colour) return std::unexpected(colour.error());
      picture[y * 240 + x] = rgb_of(*colour);
    }
  }
  return picture;
}

Result<std::string> read_ui_string(Image image, std::size_t index) {
  auto pointer = load_le<std::uint32_t>(image, kUiStringTable + 4 * index);
  if (!pointer) return fail("Invalid menu resource");
  if (*pointer < kCartridgeBase) return fail("Invalid text pointer");
  const std::uint64_t at = *pointer - kCartridgeBase;
  // An offset equal to the image size passes here, leaves an empty range and then fails as
  // unterminated.
  if (at > image.size()) return fail("Invalid menu string");
  const auto rest = image.subspan(at, std::min<std::size_t>(image.size() - at, kMaxUiString));
  const auto zero = std::ranges::find(rest, std::uint8_t{0});
  if (zero == rest.end()) return fail("Unterminated menu string");
  return std::string(rest.begin(), zero);
}

// Every catalog text (the pack's where it has one) in native menu codes.
Result<std::map<std::string, std::string, std::less<>>> build_labels(const MenuResources& r) {
  std::map<std::string, std::string, std::less<>> labels;
  const Font* font = r.menu_font ? &*r.menu_font : nullptr;
  for (const auto& [id, english] : menu_catalog()) {
    const auto own = r.translations.find(id);
    // An empty translation counts as missing, so the English text is used.
    const std::string& text = own != r.translations.end() && !own->second.empty() ? own->second : english;
    auto encoded = encode_menu_text(text, font);
    if (!encoded) return std::unexpected(encoded.error());
    labels.emplace(id, std::move(*encoded));
  }
  return labels;
}

// Ends the save sequence and releases any press, but keeps the mirrored items, so handle_event
// accepts input again while a menu is open.
void cancel_save(GameMenuState& s, std::string message) {
  s.message = std::move(message);
  s.save_phase.reset();
  s.pending = MenuPending::None;
  s.hold_active = s.press_back = s.mute_guest_audio = false;
}

// Without items total_rows is 0 and handle_event ignores input. A press already being held is not
// cut short, since hold_active is left alone.
void close_mirror(GameMenuState& s, bool prompt) {
  s.items.reset();
  s.pending = MenuPending::None;
  s.prompt_open = prompt;
}

// False when no save-and-quit is running, so save hooks reached by an ordinary save change no
// phase.
bool phase_in(const GameMenuState& s, std::uint8_t last) { return s.save_phase && *s.save_phase <= last; }

// The guest menu record at `address`, when it holds a menu the program can
// follow with cursor row `cursor`.
std::optional<MenuItems> read_guest_menu(Image image, std::uint32_t address, std::uint32_t cursor,
                                                          std::uint32_t& title) {
  if (std::ranges::find(kMirroredMenus, address) == kMirroredMenus.end()) return std::nullopt;
  const std::uint64_t record = address - kCartridgeBase;
  if (record > image.size() || image.size() - record < 24) return std::nullopt;
  // The 24-byte check above covers the words at 0 and 20, so both unchecked loads in this function
  // hold a value.
  const std::uint32_t n = *load_le<std::uint32_t>(image, record + 20);
  if (n < 1 || n > kMaxMenuItems) return std::nullopt;
  MenuItems items;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Items are 32 bytes apart with the string index at +28, so item 2 is read at 28 + 64 = 92.
    auto item = load_le<std::uint32_t>(image, record + 28 + 32 * i);
    if (!item || *item >= kUiStringCount) return std::nullopt;
    items.push_back(*item);
  }
  if (cursor >= n) return std::nullopt;
  title = *load_le<std::uint32_t>(image, record);
  return items;
}

void mirror(GameMenuState& s, Image image, std::uint32_t address, std::uint32_t cursor) {
  std::uint32_t title = 0;
  auto items = read_guest_menu(image, address, cursor, title);
  if (!items) {
    s.items.reset();
    return;
  }
  const auto n = static_cast<std::uint32_t>(items->size());
  // A newly seen menu takes the guest's cursor as its highlight and drops any move meant for the
  // previous one. In the same menu the highlight stays put while a move is pending, because the
  // guest cursor passes through the rows in between and would drag it back.
  if (!s.items || address != s.menu_address) {
    s.selection = cursor;
    s.pending = MenuPending::None;
  } else if (s.pending == MenuPending::None && s.selection < n && cursor != s.guest_selection) {
    // The highlight follows the guest's cursor unless it rests on a program row.
    s.selection = cursor;
  }
  s.prompt_open = false;
  s.items = std::move(*items);
  // Stored after the comparison above, which needs the cursor from the previous call.
  s.guest_selection = cursor;
  s.menu_address = address;
  s.title_word = title;
}

// frames_done is the number of key frames already delivered. step_frame passes 1 because it
// returns the key itself in that frame; queue_press passes 0, so the first key frame is the next
// step. Either way the keys last 4 frames out of 12.
void start_press(GameMenuState& s, std::uint16_t keys, std::uint8_t frames_done) {
  s.hold_active = true;
  s.held_keys = keys;
  s.hold_frames = frames_done;
}

// The budget restarts for each new target, and the menu is recorded so that step_frame gives up if
// another one appears.
void set_target(GameMenuState& s, std::uint32_t row, std::uint32_t menu, MenuPending pending) {
  s.target_item = row;
  s.target_menu = menu;
  s.step_budget = 0;
  s.pending = pending;
}

// Sends the cursor to `row` of `menu` and confirms it there.
void confirm_row(GameMenuState& s, std::uint32_t row, std::uint32_t menu) {
  s.selection = row;
  set_target(s, row, menu, MenuPending::MoveAndConfirm);
}

// The next step of a save-and-quit, taken while nothing else is under way.
void save_step(GameMenuState& s) {
  // Needs a phase and a mirrored menu; step_frame checks both, and that no press is under way,
  // before calling.
  switch (*s.save_phase) {
    case 0:
      if (s.menu_address == kMainPauseMenu) {
        confirm_row(s, 5, kMainPauseMenu);
        s.save_phase = 2;
      } else if (s.menu_address == kSaveMenu) {
        confirm_row(s, 1, kSaveMenu);
        s.save_phase = 3;
      } else {
        // From any other menu the sequence presses B and remembers where it was. Phase 1 waits for
        // the address to change and returns to phase 0, so nested menus are left one at a time.
        s.press_back = true;
        s.remembered_menu = s.menu_address;
        s.save_phase = 1;
      }
      break;
    case 1:
      if (s.menu_address != s.remembered_menu) s.save_phase = 0;
      break;
    case 2:
      // The press on row 5 takes time to act, so phase 2 waits until the mirror shows the save
      // menu.
      if (s.menu_address == kSaveMenu) {
        confirm_row(s, 1, kSaveMenu);
        s.save_phase = 3;
      }
      break;
    default: break;  // the game is saving
  }
}

}  // namespace

namespace GameMenu {

// Returns an image offset, so 0x08001000 gives 0x1000. Pointers are limited to a 16 MB range but
// not compared with the image size; read_background checks that when it reads through them.
Result<std::uint64_t> read_menu_pointer(Image image, std::uint64_t record, std::uint64_t field) {
  auto word = load_le<std::uint32_t>(image, record + field);
  if (!word) return fail("Invalid menu resource");
  if (*word < kCartridgeBase || *word > 0x08FFFFFF) return fail("Invalid menu background pointer");
  return *word - kCartridgeBase;
}

Result<MenuResources> from_rom(Image image) {
  if (!guest::is_usa_cartridge(image)) return fail("Menu requires USA KQVE ROM");
  auto atlas = load_le<std::uint32_t>(image, kAtlasPointer);
  if (!atlas) return fail("Invalid menu resource");
  if (*atlas < kCartridgeBase) return fail("Invalid font pointer");
  auto widths = load_le<std::uint32_t>(image, kWidthPointer);
  if (!widths) return fail("Invalid menu resource");
  if (*widths < kCartridgeBase) return fail("Invalid width pointer");

  MenuResources r;
  for (std::size_t k = 0; k < r.backgrounds.size(); ++k) {
    auto picture = read_background(image, kBackgroundRecords + kBackgroundStride * k);
    if (!picture) return std::unexpected(picture.error());
    r.backgrounds[k] = std::move(*picture);
  }
  r.ui_strings.reserve(kUiStringCount);
  // Strings are stored at their game index, which lets item_label index the vector directly. One
  // unreadable string fails the whole load.
  for (std::size_t i = 0; i < kUiStringCount; ++i) {
    auto text = read_ui_string(image, i);
    if (!text) return std::unexpected(text.error());
    r.ui_strings.push_back(std::move(*text));
  }
  const std::uint64_t atlas_at = *atlas - kCartridgeBase, widths_at = *widths - kCartridgeBase;
  constexpr std::size_t kAtlasBytes = kMenuGlyphs * kMenuGlyphBytes;
  // Testing the offset first keeps the subtraction from wrapping; the width table below is checked
  // the same way.
  if (atlas_at > image.size() || image.size() - atlas_at < kAtlasBytes) return fail("Invalid font atlas");
  r.font_atlas.assign(image.begin() + static_cast<std::ptrdiff_t>(atlas_at),
                      image.begin() + static_cast<std::ptrdiff_t>(atlas_at + kAtlasBytes));
  if (widths_at > image.size() || image.size() - widths_at < kMenuGlyphs) return fail("Invalid font widths");
  std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(widths_at), kMenuGlyphs, r.font_widths.begin());
  for (std::size_t i = 0; i < r.font_palette.size(); ++i) {
    auto colour = colour_word(image, kFontPalette + 2 * i);
    if (!colour) return std::unexpected(colour.error());
    r.font_palette[i] = rgb_of(*colour);
  }
  // Every English catalog text is encodable without a font.
  auto labels = build_labels(r);
  if (!labels) return std::unexpected(labels.error());
  r.labels = std::move(*labels);
  return r;
}

// A null language leaves the translations and font as they are and just rebuilds the labels.
Result<void> apply_language(MenuResources& r, const Language* language) {
  if (language) {
    r.translations = language->menu;
    r.menu_font = language->menu_font;
    const std::size_t glyphs = std::min(language->menu_font.rows.size(), kFreeCustomCodes);
    for (std::size_t i = 0; i < glyphs; ++i) {
      // Glyph i is stored under the i-th free code, and cells start at code 32, so code 65 would
      // use cell 33. Glyphs beyond the free codes are dropped.
      const std::size_t cell = free_custom_codes()[i] - 32u;
      std::ranges::copy(language->menu_color_font.tiles[i], r.font_atlas.begin() + static_cast<std::ptrdiff_t>(cell * kMenuGlyphBytes));
      r.font_widths[cell] = language->menu_color_font.widths[i];
    }
  }
  // Has to follow the assignments above, because build_labels reads both the translations and the
  // menu font.
  auto labels = build_labels(r);
  if (!labels) return std::unexpected(labels.error());
  r.labels = std::move(*labels);
  return {};
}

// The view points into the labels map, so it must not be kept across apply_language, which
// replaces that map.
std::string_view label(const MenuResources& r, std::string_view id) {
  const auto it = r.labels.find(id);
  return it == r.labels.end() ? std::string_view("?") : std::string_view(it->second);
}

std::size_t glyph_cell(const MenuResources& r, std::uint8_t code) {
  constexpr std::size_t kReplacement = '?' - 32;
  if (code < 32) return kReplacement;
  const auto& free = free_custom_codes();
  const auto custom = std::ranges::find(free, code);
  if (custom != free.end()) {
    // A free code has a glyph only up to the number the font supplied; later ones show '?', cell
    // 31.
    const std::size_t filled = r.menu_font ? std::min(r.menu_font->rows.size(), kFreeCustomCodes) : 0;
    if (static_cast<std::size_t>(custom - free.begin()) >= filled) return kReplacement;
  }
  return code - 32u;
}

// Prefers a translated replacement, then the game's own string, then "?" for an index past the
// table. Like label, it returns a view into the resources.
std::string_view item_label(const MenuResources& r, std::uint32_t index) {
  const auto replaced = std::ranges::find(kReplacedStrings, index, &ReplacedString::index);
  if (replaced != kReplacedStrings.end()) {
    // Index 9 always shows the program's own "Quit to Menu".
    const auto own = r.translations.find(std::string(replaced->id));
    if (index == 9 || (own != r.translations.end() && !own->second.empty())) return label(r, replaced->id);
  }
  if (index < r.ui_strings.size()) return r.ui_strings[index];
  return "?";
}

// These rows sit below the guest's own items and do not exist in the guest, so its cursor cannot
// reach them.
std::uint32_t program_rows(std::uint32_t menu_address) {
  if (menu_address == kMainPauseMenu) return 2;
  if (menu_address == kSubPauseMenu) return 1;
  return 0;
}

std::uint32_t total_rows(const GameMenuState& s) {
  if (!s.items) return 0;
  return static_cast<std::uint32_t>(s.items->size()) + program_rows(s.menu_address);
}

void guest_hook(GameMenuState& s, const gba::Machine& machine, std::uint32_t key) {
  switch (key) {
    // At this key r0 holds the menu record's address and r1 the cursor row.
    case kMenuRoutine: mirror(s, machine.bus.rom.bytes(), machine.cpu.regs[0], machine.cpu.regs[1]); return;
    case kSaveRoutine:
      // The game's save routine runs (again): the phase may move back from 5.
      if (s.save_phase) s.save_phase = 4;
      close_mirror(s, false);
      return;
    case kSaveRefused:
      if (phase_in(s, kSaveWriteRequested)) cancel_save(s, "The game cannot save now. Exit cancelled.");
      return;
    case kSaveSucceeded:
      // Success does not finish the sequence: it stays at this phase until save_finished reports
      // how writing the save went.
      if (phase_in(s, kSaveWriteRequested)) s.save_phase = kSaveWriteRequested;
      return;
    case kSaveFailed:
      if (phase_in(s, kSaveWriteRequested)) cancel_save(s, "The game reported a save error. Exit cancelled.");
      return;
    default: break;
  }
  if (std::ranges::find(kPromptKeys, key) != kPromptKeys.end()) close_mirror(s, true);
  if (std::ranges::find(kMenuClosedKeys, key) != kMenuClosedKeys.end()) close_mirror(s, false);
}

// Returns 1 or 2 when the first or second program row is confirmed, otherwise 0. While a save is
// running all input is ignored until kSaveDone.
int handle_event(GameMenuState& s, const MenuInput& input) {
  if (s.save_phase && *s.save_phase != kSaveDone) return 0;
  s.play_move_sound = false;
  const std::uint32_t t = total_rows(s);
  if (t == 0) return 0;
  const auto n = static_cast<std::uint32_t>(s.items->size());
  MenuCommand command = input.command;
  if (command == MenuCommand::Click) {
    if (input.x < 30 || input.x > 689 || input.y < 88 || input.y > 407) return 0;
    // Rows are 40 pixels high from y = 88: y = 130 gives 42 / 40 = row 1, and the limit of 407
    // gives row 7.
    const auto row = static_cast<std::uint32_t>((input.y - 88) / 40);
    if (row >= t) return 0;
    s.selection = row;
    command = MenuCommand::Confirm;
  }
  switch (command) {
    case MenuCommand::Up:
    case MenuCommand::Down: {
      const std::uint32_t old = s.selection;
      const std::uint32_t row = command == MenuCommand::Up ? (old == 0 ? 0 : old - 1) : std::min(old + 1, t - 1);
      // The sound is requested for moves in which the guest cursor stays still. With six guest
      // rows and its cursor on 5, both 5 to 6 and 6 to 5 set the flag, while 4 to 5 does not
      // because the guest cursor moves itself.
      s.play_move_sound = row != old && (row >= n || (old >= n && row == s.guest_selection));
      s.selection = row;
      // A program row has no guest counterpart, so the guest cursor is left where it is.
      set_target(s, row, s.menu_address, row < n ? MenuPending::Move : MenuPending::None);
      return 0;
    }
    case MenuCommand::Confirm:
      if (s.selection == n) return 1;
      if (s.selection > n) return 2;
      set_target(s, s.selection, s.menu_address, MenuPending::MoveAndConfirm);
      return 0;
    case MenuCommand::Back:
      // Back drops an unfinished move; the B press starts once any current hold has run out.
      s.pending = MenuPending::None;
      s.press_back = true;
      return 0;
    case MenuCommand::Click: break;
  }
  return 0;
}

std::uint16_t step_frame(GameMenuState& s) {
  // The watchdog counts phases 0 to 4 and stops once the game has reported success. The next save
  // step waits until no move, hold or back press remains.
  if (phase_in(s, 4)) {
    // A cancel releases any held press.
    if (++s.watchdog > kSaveWatchdog) {
      cancel_save(s, "Save did not finish. Exit cancelled.");
    } else if (s.pending == MenuPending::None && !s.hold_active && !s.press_back && s.items) {
      save_step(s);
    }
  }
  if (s.hold_active) {
    const std::uint8_t f = s.hold_frames;
    // Frames 0 to 3 return the keys and 4 to 11 return none, after which the next call may start
    // another press.
    s.hold_active = f + 1 < kPressLength;
    s.hold_frames = static_cast<std::uint8_t>(f + 1);
    return f < kPressFrames ? s.held_keys : menu_keys::kNone;
  }
  // Reached only between presses, so muting lasts through the released frames of a press and ends
  // here unless another muted move follows.
  s.mute_guest_audio = false;
  if (s.press_back) {
    s.press_back = false;
    s.pending = MenuPending::None;
    start_press(s, menu_keys::kB, 1);
    return menu_keys::kB;
  }
  if (s.pending == MenuPending::None) return menu_keys::kNone;
  // Moves are charged 12 frames apiece, so the thirtieth brings the total to 360 and a further one
  // would need 372 and is abandoned. This stops endless pressing when the guest cursor does not
  // respond.
  const std::uint32_t budget = s.step_budget + kPressLength;
  if (budget > kMaxStepBudget || !s.items || s.target_menu != s.menu_address) {
    s.pending = MenuPending::None;
    return menu_keys::kNone;
  }
  // The cursor is compared afresh after each press instead of counting presses, so an ignored one
  // is repeated. From row 1 to row 4 takes three Down presses, 36 frames, before A.
  if (s.guest_selection != s.target_item) {
    s.step_budget = budget;
    const std::uint16_t key = s.guest_selection > s.target_item ? menu_keys::kUp : menu_keys::kDown;
    s.mute_guest_audio = s.pending == MenuPending::MoveAndConfirm;
    start_press(s, key, 1);
    return key;
  }
  const bool confirm = s.pending == MenuPending::MoveAndConfirm;
  // Cleared before the A press, so the confirmation is not sent again when the hold ends.
  s.pending = MenuPending::None;
  if (!confirm) return menu_keys::kNone;
  start_press(s, menu_keys::kA, 1);
  s.mute_guest_audio = false;
  return menu_keys::kA;
}

// A press requested while another is pending or held is dropped, not stored for later.
void queue_press(GameMenuState& s, std::uint16_t keys) {
  if (s.pending != MenuPending::None || s.hold_active || s.press_back) return;
  start_press(s, keys, 0);
  s.mute_guest_audio = false;
}

// Touches only the press state; the mirrored menu and the save phase stay as they are.
void reset_synthesizer(GameMenuState& s) {
  s.hold_active = s.press_back = s.mute_guest_audio = false;
  s.held_keys = menu_keys::kNone;
  s.hold_frames = 0;
  s.pending = MenuPending::None;
}

// A mirrored menu is required because save_step finds its way by the menu address.
bool can_save_and_quit(const GameMenuState& s) { return !s.save_phase && s.items.has_value(); }

void start_save_and_quit(GameMenuState& s) {
  // Clears leftover presses first, since save_step does not begin until the synthesiser is idle.
  reset_synthesizer(s);
  s.message.reset();
  s.save_phase = 0;
  s.watchdog = 0;
}

void save_finished(GameMenuState& s, const Result<void>& result) {
  // A result is accepted only while one is awaited, so a late report after a cancel has no effect.
  if (s.save_phase != kSaveWriteRequested) return;
  if (result) {
    s.save_phase = kSaveDone;
  } else {
    cancel_save(s, fmt::format("Cannot write save: {}. Exit cancelled.", result.error().message));
  }
}

}  // namespace GameMenu

}  // namespace corvanta
