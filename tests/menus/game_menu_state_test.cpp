// Following the guest's pause menus: mirroring at the menu routine, the
// player's input on the copy, the synthesised presses that move the guest's
// cursor and the save-and-quit walk, against a small simulated guest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "gba-core/src/exec.h"
#include "src/menus/game_menu.h"
#include "tests/support/game_cartridge.h"

namespace corvanta {
namespace {

namespace keys = menu_keys;
constexpr std::uint32_t kEightItems = 0x0832BEA0;
constexpr std::uint32_t kOtherMenu = 0x0832ED50;
constexpr std::uint32_t kMenuRoutine = 0x080011ED;

// The guest side: a menu with its cursor, reacting to the start of each
// press the way the game does, and calling its menu routine every frame.
struct Guest {
  gba::Machine machine = gba::Machine::create(testing::game_image());
  std::uint32_t menu = kMainPauseMenu;
  std::uint32_t cursor = 0;
  bool follows = true;  // the cursor moves with Up and Down
  std::uint16_t previous = keys::kNone;
  std::vector<std::uint32_t> hooks;  // other hook keys to run next frame

  void hook(GameMenuState& s, std::uint32_t key) { GameMenu::guest_hook(s, machine, key); }

  void show(GameMenuState& s) {
    machine.cpu.regs[0] = menu;
    machine.cpu.regs[1] = cursor;
    hook(s, kMenuRoutine);
  }

  std::uint32_t items() const {
    for (const auto& m : testing::game_rom::guest_menus())
      if (m.address == menu) return static_cast<std::uint32_t>(m.items.size());
    return 0;
  }

  // One frame: the menu's keys reach the guest, which reacts to new presses.
  std::uint16_t frame(GameMenuState& s) {
    const std::uint16_t k = GameMenu::step_frame(s);
    for (std::uint32_t key : std::exchange(hooks, {})) hook(s, key);
    const bool fresh = k != keys::kNone && previous == keys::kNone;
    previous = k;
    if (fresh && menu != 0) {
      if (k == keys::kUp && follows && cursor > 0) --cursor;
      if (k == keys::kDown && follows && cursor + 1 < items()) ++cursor;
      if (k == keys::kB) menu = menu == kMainPauseMenu ? 0 : kMainPauseMenu, cursor = 0;
      if (k == keys::kA && menu == kMainPauseMenu && cursor == 5) menu = kSaveMenu, cursor = 0;
      if (k == keys::kA && menu == kSaveMenu && cursor == 1) {
        menu = 0;  // the game saves, then reports success
        hook(s, 0x08007A15);
        hooks = {0x08007AD1};
      }
    }
    if (menu != 0) show(s);
    return k;
  }
};

TEST(GameMenuState, MirroringAndDroppedMirrors) {
  Guest g;
  GameMenuState s;
  g.cursor = 2;
  g.show(s);
  ASSERT_TRUE(s.items);
  EXPECT_EQ(*s.items, testing::game_rom::guest_menus()[1].items);
  EXPECT_EQ(s.guest_selection, 2u);
  EXPECT_EQ(s.selection, 2u);
  EXPECT_EQ(s.title_word, 0u);
  EXPECT_EQ(GameMenu::total_rows(s), 8u);

  struct Case {
    const char* name;
    std::uint32_t menu, cursor;
    std::function<void(std::vector<std::uint8_t>&)> edit;
  };
  auto put = [](std::vector<std::uint8_t>& image, std::uint32_t address, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) image[address - 0x08000000 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  const std::vector<Case> dropped = {
      {"not a mirrored menu", 0x0832C3D4, 0, [](auto&) {}},
      {"cursor past the items", kMainPauseMenu, 6, [](auto&) {}},
      {"nine items", kEightItems, 0, [&](auto& image) { put(image, kEightItems + 20, 9); }},
      {"no items", kEightItems, 0, [&](auto& image) { put(image, kEightItems + 20, 0); }},
      {"item 618", kEightItems, 0, [&](auto& image) { put(image, kEightItems + 28 + 32 * 3, 618); }},
  };
  for (const auto& c : dropped) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> image = testing::game_image();
    c.edit(image);
    gba::Machine m = gba::Machine::create(std::move(image));
    GameMenuState mirrored = s;
    m.cpu.regs[0] = c.menu;
    m.cpu.regs[1] = c.cursor;
    GameMenu::guest_hook(mirrored, m, kMenuRoutine);
    EXPECT_FALSE(mirrored.items);
    EXPECT_EQ(mirrored.menu_address, kMainPauseMenu);
  }

  // Prompt screens and closing keys drop the mirror.
  for (std::uint32_t key : {0x08006DC1u, 0x080073D9u, 0x08007CF5u, 0x080013ADu, 0x08007B9Du, 0x08007A15u}) {
    GameMenuState closed = s;
    closed.pending = MenuPending::Move;
    g.hook(closed, key);
    EXPECT_FALSE(closed.items) << std::hex << key;
    EXPECT_EQ(closed.pending, MenuPending::None);
    EXPECT_EQ(closed.prompt_open, key == 0x08006DC1u || key == 0x080073D9u || key == 0x08007CF5u) << std::hex << key;
  }
}

TEST(GameMenuState, ConfirmWalksTheGuestCursorThenPressesA) {
  Guest g;
  g.menu = kEightItems;
  GameMenuState s;
  g.show(s);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Down}), 0);
  EXPECT_EQ(s.selection, 7u);
  while (s.pending != MenuPending::None || s.hold_active) g.frame(s);  // the highlight's own walk
  EXPECT_EQ(g.cursor, 7u);

  // From row 0 again: seven Down presses (84 frames), then A.
  g.cursor = 0;
  g.show(s);
  EXPECT_EQ(s.selection, 0u);
  s.selection = 7;
  ASSERT_EQ(GameMenu::handle_event(s, {MenuCommand::Confirm}), 0);
  std::vector<std::uint16_t> sent;
  for (int f = 0; f < 96; ++f) {
    sent.push_back(g.frame(s));
    EXPECT_EQ(s.selection, 7u);
  }
  for (int f = 0; f < 84; ++f) EXPECT_EQ(sent[f], f % 12 < 4 ? keys::kDown : keys::kNone) << f;
  for (int f = 84; f < 96; ++f) EXPECT_EQ(sent[f], f < 88 ? keys::kA : keys::kNone) << f;
  EXPECT_EQ(g.cursor, 7u);
  // The presses that only move the cursor drop the guest's sound; A keeps it.
  GameMenuState moving = s;
  moving.target_item = 0;
  moving.pending = MenuPending::MoveAndConfirm;
  EXPECT_EQ(GameMenu::step_frame(moving), keys::kUp);
  EXPECT_TRUE(moving.mute_guest_audio);
}

TEST(GameMenuState, ProgramRowsAndMoveSounds) {
  Guest g;
  GameMenuState s;
  g.cursor = 5;
  g.show(s);
  // Down from the last item: the program's row, nothing synthesised.
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Down}), 0);
  EXPECT_EQ(s.selection, 6u);
  EXPECT_TRUE(s.play_move_sound);
  EXPECT_EQ(s.pending, MenuPending::None);
  EXPECT_EQ(GameMenu::step_frame(s), keys::kNone);
  // The guest's cursor moving does not pull the highlight off a program row.
  g.cursor = 4;
  g.show(s);
  EXPECT_EQ(s.selection, 6u);
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Confirm}), 1);
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Down}), 0);
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Down}), 0);  // no wrap
  EXPECT_EQ(s.selection, 7u);
  EXPECT_FALSE(s.play_move_sound);
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Confirm}), 2);
  // Back up from a program row: when the guest's cursor is there already
  // nothing moves in the guest, so the host plays the sound itself.
  for (std::uint32_t guest_row : {5u, 4u}) {
    g.cursor = guest_row;
    g.show(s);
    s.selection = 6;
    EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Up}), 0);
    EXPECT_EQ(s.play_move_sound, guest_row == 5) << guest_row;
    EXPECT_EQ(s.pending, MenuPending::Move);
    s.pending = MenuPending::None;
  }

  // Clicks: row (y - 88) / 40 inside the rows' box, then confirm.
  struct Click {
    int x, y, result;
    std::uint32_t selection;
  };
  for (const Click& c : {Click{30, 88, 0, 0}, Click{689, 88 + 40 * 6, 1, 6}, Click{100, 88 + 40 * 7 + 39, 2, 7},
                         Click{29, 100, 0, 3}, Click{100, 408, 0, 3}, Click{690, 100, 0, 3}}) {
    GameMenuState clicked = s;
    clicked.selection = 3;
    EXPECT_EQ(GameMenu::handle_event(clicked, {MenuCommand::Click, c.x, c.y}), c.result) << c.x << "," << c.y;
    EXPECT_EQ(clicked.selection, c.selection) << c.x << "," << c.y;
  }
  // A menu without program rows: the click below its items does nothing.
  g.menu = kOtherMenu;
  g.cursor = 0;
  g.show(s);
  EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Click, 100, 88 + 40 * 2}), 0);
  EXPECT_EQ(s.selection, 0u);
}

TEST(GameMenuState, AbandonedTargetsAndBack) {
  Guest g;
  g.menu = kEightItems;
  g.follows = false;
  GameMenuState s;
  g.show(s);
  s.selection = 7;
  GameMenu::handle_event(s, {MenuCommand::Confirm});
  int downs = 0;
  for (int f = 0; f < 400; ++f) downs += g.frame(s) == keys::kDown && f % 12 == 0;
  EXPECT_EQ(downs, 30);
  EXPECT_EQ(s.pending, MenuPending::None);
  EXPECT_EQ(GameMenu::step_frame(s), keys::kNone);

  // Back: a B press of 12 frames, the next queued press waits for it.
  GameMenu::handle_event(s, {MenuCommand::Back});
  GameMenu::queue_press(s, keys::kStart);  // refused: B is due
  std::vector<std::uint16_t> sent;
  for (int f = 0; f < 12; ++f) sent.push_back(GameMenu::step_frame(s));
  EXPECT_EQ(sent, std::vector<std::uint16_t>({keys::kB, keys::kB, keys::kB, keys::kB, keys::kNone, keys::kNone,
                                              keys::kNone, keys::kNone, keys::kNone, keys::kNone, keys::kNone,
                                              keys::kNone}));
  EXPECT_TRUE(GameMenu::synthesizer_idle(s));
  GameMenu::queue_press(s, keys::kStart);
  sent.clear();
  for (int f = 0; f < 13; ++f) sent.push_back(GameMenu::step_frame(s));
  EXPECT_EQ(std::count(sent.begin(), sent.end(), keys::kStart), 4);
  EXPECT_EQ(std::count(sent.begin(), sent.begin() + 4, keys::kStart), 4);
  EXPECT_TRUE(GameMenu::synthesizer_idle(s));
}

TEST(GameMenuState, SaveAndQuitWalksToTheSaveCommand) {
  Guest g;
  g.menu = kSubPauseMenu;
  g.cursor = 2;
  GameMenuState s;
  g.show(s);
  ASSERT_TRUE(GameMenu::can_save_and_quit(s));
  s.message = "old";
  GameMenu::start_save_and_quit(s);
  EXPECT_FALSE(s.message);
  EXPECT_FALSE(GameMenu::can_save_and_quit(s));
  std::vector<std::uint8_t> phases;
  for (int f = 0; f < 400 && s.save_phase != kSaveWriteRequested; ++f) {
    g.frame(s);
    if (s.save_phase && (phases.empty() || phases.back() != *s.save_phase)) phases.push_back(*s.save_phase);
    // The input is ignored while the save runs.
    EXPECT_EQ(GameMenu::handle_event(s, {MenuCommand::Down}), 0);
  }
  EXPECT_EQ(phases, std::vector<std::uint8_t>({1, 0, 2, 3, 4, 5}));
  // The save routine running again moves the phase back; the watchdog counts again.
  const std::uint32_t watchdog = s.watchdog;
  GameMenu::step_frame(s);
  EXPECT_EQ(s.watchdog, watchdog);
  g.hook(s, 0x08007A15);
  EXPECT_EQ(s.save_phase, 4);
  GameMenu::step_frame(s);
  EXPECT_EQ(s.watchdog, watchdog + 1);
  g.hook(s, 0x08007AD1);
  GameMenu::save_finished(s, {});
  EXPECT_EQ(s.save_phase, kSaveDone);

  // The save menu itself: straight to its row 1 and phase 3.
  GameMenuState direct;
  g.menu = kSaveMenu;
  g.cursor = 0;
  g.show(direct);
  GameMenu::start_save_and_quit(direct);
  GameMenu::step_frame(direct);
  EXPECT_EQ(direct.save_phase, 3);
  EXPECT_EQ(direct.selection, 1u);
  EXPECT_EQ(direct.target_item, 1u);
  EXPECT_EQ(direct.pending, MenuPending::MoveAndConfirm);
  EXPECT_TRUE(direct.hold_active);  // the first Down press is under way
  EXPECT_EQ(direct.held_keys, keys::kDown);
}

TEST(GameMenuState, SaveAndQuitCancels) {
  Guest g;
  GameMenuState running;
  g.show(running);
  GameMenu::start_save_and_quit(running);
  struct Case {
    const char* name;
    std::function<void(GameMenuState&)> act;
    std::optional<std::string> message;
  };
  const std::vector<Case> cases = {
      {"the game cannot save", [&](GameMenuState& s) { g.hook(s, 0x08007A2D); },
       "The game cannot save now. Exit cancelled."},
      {"the game's save failed", [&](GameMenuState& s) { g.hook(s, 0x08007AEB); },
       "The game reported a save error. Exit cancelled."},
      {"1800 frames are allowed",
       [](GameMenuState& s) {
         s.save_phase = 3;
         for (int f = 0; f < 1800; ++f) GameMenu::step_frame(s);
       },
       std::nullopt},
      {"the 1801st frame cancels",
       [](GameMenuState& s) {
         s.save_phase = 3;
         for (int f = 0; f < 1801; ++f) GameMenu::step_frame(s);
       },
       "Save did not finish. Exit cancelled."},
      {"phase 5 frames do not count",
       [](GameMenuState& s) {
         s.save_phase = kSaveWriteRequested;
         for (int f = 0; f < 5000; ++f) GameMenu::step_frame(s);
       },
       std::nullopt},
      {"the save file cannot be written",
       [](GameMenuState& s) {
         s.save_phase = kSaveWriteRequested;
         GameMenu::save_finished(s, fail("disk full"));
       },
       "Cannot write save: disk full. Exit cancelled."},
      {"a write result outside phase 5 is ignored",
       [](GameMenuState& s) { GameMenu::save_finished(s, fail("disk full")); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameMenuState s = running;
    s.hold_active = true;
    c.act(s);
    EXPECT_EQ(s.message, c.message);
    if (c.message) {
      EXPECT_FALSE(s.save_phase);
      EXPECT_FALSE(s.hold_active);
      EXPECT_TRUE(GameMenu::can_save_and_quit(s));
    } else {
      EXPECT_TRUE(s.save_phase);
    }
  }
  // Without a save-and-quit the save hooks change nothing.
  GameMenuState idle;
  g.show(idle);
  for (std::uint32_t key : {0x08007A2Du, 0x08007AD1u, 0x08007AEBu}) g.hook(idle, key);
  EXPECT_FALSE(idle.save_phase);
  EXPECT_FALSE(idle.message);
}

}  // namespace
}  // namespace corvanta
