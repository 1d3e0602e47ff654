// The event step with the rebuilt pause menu installed: Escape in play, the
// guest's prompts and other menus, the open pause menu and a cancelled
// save-and-quit.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "gba-core/src/exec.h"
#include "src/desktop/desktop.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_cartridge.h"

namespace corvanta {
namespace {

using testing::push_key;

class PauseMenuEvents : public testing::EventStepTest {
 protected:
  void SetUp() override {
    EventStepTest::SetUp();
    d_->menu_resources = std::make_shared<const MenuResources>(GameMenu::from_rom(testing::game_image()).value());
  }

  std::vector<KeyMask> frames(int count, ControlContext context) {
    std::vector<KeyMask> keys;
    for (int i = 0; i < count; ++i) {
      auto r = pump_events(*d_, settings_, true, context);
      EXPECT_TRUE(r && r->keep_running);
      keys.push_back(r ? r->keys : 0);
    }
    return keys;
  }

  static gba::Machine& machine() {
    static gba::Machine machine = gba::Machine::create(testing::game_image());
    return machine;
  }

  // The guest shows the main pause menu with its cursor on `row`.
  void mirror(std::uint32_t row) {
    machine().cpu.regs[0] = kMainPauseMenu;
    machine().cpu.regs[1] = row;
    GameMenu::guest_hook(d_->menus.pause_menu, machine(), 0x080011ED);
  }
};

std::vector<KeyMask> pause_keys_after(KeyMask keys) {
  std::vector<KeyMask> out(12, kNoKeys);
  std::fill_n(out.begin(), 4, keys);
  return out;
}

TEST_F(PauseMenuEvents, EscapeInPlayPressesStart) {
  push_key(SDLK_ESCAPE);
  EXPECT_EQ(frames(12, ControlContext::OnFoot), pause_keys_after(menu_keys::kStart));
  EXPECT_TRUE(d_->wait_for_release);
  // While paused Escape opens the options menu instead (once the keys that
  // ended the press are found released).
  d_->paused = true;
  frames(1, ControlContext::OnFoot);
  EXPECT_FALSE(d_->wait_for_release);
  push_key(SDLK_ESCAPE);
  frames(1, ControlContext::OnFoot);
  EXPECT_TRUE(d_->options_menu);
  EXPECT_TRUE(GameMenu::synthesizer_idle(d_->menus.pause_menu));
}

// Running, the guest's prompts and other menus turn Return, Escape and
// Backspace into presses. A paused guest runs no frames, so nothing is
// queued for it: Escape opens the options menu in every context, also over
// a prompt, and after resuming no press is left over.
TEST_F(PauseMenuEvents, PromptsAndTheGamesOtherMenusWhileRunningOnly) {
  struct Case {
    const char* name;
    bool paused;
    bool prompt;
    ControlContext context;
    SDL_Keycode key;
    KeyMask keys;
    bool opens;
  };
  const Case cases[] = {
      {"prompt: Return", false, true, ControlContext::OnFoot, SDLK_RETURN, menu_keys::kA, false},
      {"prompt: Escape", false, true, ControlContext::OnFoot, SDLK_ESCAPE, menu_keys::kA, false},
      {"menu: keypad Enter", false, false, ControlContext::Menu, SDLK_KP_ENTER, menu_keys::kA, false},
      {"menu: Backspace", false, false, ControlContext::Menu, SDLK_BACKSPACE, menu_keys::kB, false},
      {"menu: Escape", false, false, ControlContext::Menu, SDLK_ESCAPE, menu_keys::kB, false},
      {"paused menu: Escape", true, false, ControlContext::Menu, SDLK_ESCAPE, kNoKeys, true},
      {"paused on foot: Escape", true, false, ControlContext::OnFoot, SDLK_ESCAPE, kNoKeys, true},
      {"paused vehicle: Escape", true, false, ControlContext::Vehicle, SDLK_ESCAPE, kNoKeys, true},
      {"paused prompt: Escape", true, true, ControlContext::OnFoot, SDLK_ESCAPE, kNoKeys, true},
      {"paused menu: Return", true, false, ControlContext::Menu, SDLK_RETURN, kNoKeys, false},
      {"paused menu: Backspace", true, false, ControlContext::Menu, SDLK_BACKSPACE, kNoKeys, false},
      {"paused prompt: Return", true, true, ControlContext::Menu, SDLK_RETURN, kNoKeys, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->options_menu.reset();
    d_->wait_for_release = false;
    d_->menus.pause_menu.prompt_open = c.prompt;
    if (c.paused) push_key(SDLK_p);
    push_key(c.key);
    auto keys = frames(1, c.context);
    EXPECT_EQ(d_->paused, c.paused);
    EXPECT_EQ(d_->options_menu.has_value(), c.opens);
    // Resumed from here.
    d_->options_menu.reset();
    d_->paused = false;
    d_->wait_for_release = false;
    const auto rest = frames(11, c.context);
    keys.insert(keys.end(), rest.begin(), rest.end());
    EXPECT_EQ(keys, pause_keys_after(c.keys));
  }
}

TEST_F(PauseMenuEvents, TheOpenPauseMenuTakesTheInput) {
  mirror(0);
  push_key(SDLK_DOWN);
  push_key(SDLK_p);  // still the pause shortcut
  EXPECT_EQ(frames(1, ControlContext::Menu)[0], kNoKeys);
  EXPECT_TRUE(d_->paused);
  EXPECT_EQ(d_->menus.pause_menu.selection, 1u);
  d_->paused = false;
  EXPECT_EQ(frames(1, ControlContext::Menu)[0], menu_keys::kDown);
  // The program's row opens the options menu.
  d_->menus.pause_menu.selection = 6;
  push_key(SDLK_RETURN);
  frames(1, ControlContext::Menu);
  EXPECT_TRUE(d_->options_menu);
}

TEST_F(PauseMenuEvents, SaveAndQuitAndItsCancellation) {
  EXPECT_FALSE(start_save_and_quit(*d_));  // nothing mirrored
  mirror(2);
  d_->paused = true;
  ASSERT_TRUE(start_save_and_quit(*d_));
  EXPECT_FALSE(d_->paused);
  EXPECT_FALSE(start_save_and_quit(*d_));
  // While it runs, close requests and other input are ignored.
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
  push_key(SDLK_UP);
  const auto keys = frames(1, ControlContext::Menu);
  EXPECT_EQ(keys[0], menu_keys::kDown);  // the walk to the save entry (row 5)
  // A cancel hands its message over and gives the paused flag back.
  GameMenu::guest_hook(d_->menus.pause_menu, gba::Machine::create(testing::game_image()), 0x08007A2D);
  frames(1, ControlContext::Menu);
  ASSERT_TRUE(d_->options_menu);
  EXPECT_TRUE(d_->paused);
  EXPECT_FALSE(d_->menus.pause_menu.message);
  // A finished save-and-quit ends the run at the next event step.
  d_->menus.pause_menu.save_phase = kSaveDone;
  auto r = pump_events(*d_, settings_, true, ControlContext::Menu);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->keep_running);
}

// Each hand-over between play, the pause menu and the options menu, then,
// in the very next step, the hand-over's key let go and another key tapped
// (pressed and released between two steps): the tap reaches the menu open
// after the hand-over, at the latest once the hand-over's inputs are found
// let go.
TEST_F(PauseMenuEvents, ATapRightAfterEachHandOverReachesTheMenuThenOpen) {
  auto hold_key = [&](SDL_Keycode key, bool down) {
    (*d_->host.keyboard)[testing::us_scancode(key)] = down ? 1 : 0;
  };
  // The hand-over key is pressed and still held when its step ends.
  auto press_and_hold = [&](SDL_Keycode key, ControlContext context) {
    hold_key(key, true);
    push_key(key);
    frames(1, context);
  };
  struct Case {
    const char* name;
    std::function<SDL_Keycode()> hand_over;  // gives the key still held
    SDL_Keycode tap;
    ControlContext context;
    std::function<bool(const std::vector<KeyMask>&)> reached;
  };
  const Case cases[] = {
      {"play to the pause menu, once the synthesised Start ends",
       [&] {
         press_and_hold(SDLK_ESCAPE, ControlContext::OnFoot);
         mirror(0);  // the guest opened its pause menu
         frames(11, ControlContext::Menu);
         return SDLK_ESCAPE;
       },
       SDLK_DOWN, ControlContext::Menu,
       [&](const std::vector<KeyMask>& keys) {
         return d_->menus.pause_menu.selection == 1 && std::ranges::count(keys, menu_keys::kDown) > 0;
       }},
      {"pause menu to the options menu by \"Enhanced Options\"",
       [&] {
         mirror(0);
         d_->menus.pause_menu.selection = 6;
         press_and_hold(SDLK_RETURN, ControlContext::Menu);
         return SDLK_RETURN;
       },
       SDLK_DOWN, ControlContext::Menu,
       [&](const std::vector<KeyMask>&) { return d_->options_menu && d_->options_menu->selection == 1; }},
      {"options menu back to the pause menu by Escape",
       [&] {
         mirror(0);
         d_->menus.pause_menu.selection = 6;
         push_key(SDLK_RETURN);
         frames(1, ControlContext::Menu);
         press_and_hold(SDLK_ESCAPE, ControlContext::Menu);
         return SDLK_ESCAPE;
       },
       SDLK_UP, ControlContext::Menu,
       [&](const std::vector<KeyMask>&) { return !d_->options_menu && d_->menus.pause_menu.selection == 5; }},
      {"pause menu back to play, once the synthesised B ends",
       [&] {
         mirror(0);
         press_and_hold(SDLK_ESCAPE, ControlContext::Menu);
         GameMenu::guest_hook(d_->menus.pause_menu, machine(), 0x080013AD);  // the guest closed it
         frames(11, ControlContext::OnFoot);
         return SDLK_ESCAPE;
       },
       SDLK_d, ControlContext::OnFoot,  // walks right on foot
       [&](const std::vector<KeyMask>& keys) { return std::ranges::count(keys, KeyMask{0x3EF}) == 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->menus = MenuState{};
    d_->options_menu.reset();
    d_->wait_for_release = false;
    const SDL_Keycode held = c.hand_over();
    ASSERT_TRUE(GameMenu::synthesizer_idle(d_->menus.pause_menu));
    hold_key(held, false);
    SDL_Event up = testing::key_event(held, KMOD_NONE, SDL_KEYUP);
    SDL_PushEvent(&up);
    testing::push_tap(c.tap);
    const auto keys = frames(2, c.context);
    EXPECT_TRUE(c.reached(keys)) << ::testing::PrintToString(keys);
  }
}

// A tap made while the synthesised Start is still on its way, before the
// guest shows its pause menu, is held back and reaches that menu once open,
// whether the guest opens it during the press or after it.
TEST_F(PauseMenuEvents, ATapWhileTheSynthesisedStartRunsReachesThePauseMenu) {
  for (const int opened_after : {3, 12}) {
    SCOPED_TRACE(opened_after);
    d_->menus = MenuState{};
    d_->wait_for_release = false;
    push_key(SDLK_ESCAPE);
    frames(1, ControlContext::OnFoot);
    testing::push_tap(SDLK_DOWN);
    std::vector<KeyMask> keys = frames(opened_after - 1, ControlContext::OnFoot);
    mirror(0);  // the guest opened its pause menu
    for (const KeyMask k : frames(14, ControlContext::Menu)) keys.push_back(k);
    EXPECT_EQ(d_->menus.pause_menu.selection, 1u);
    EXPECT_GT(std::ranges::count(keys, menu_keys::kDown), 0) << ::testing::PrintToString(keys);
  }
}

// Escape in the open pause menu, and a tap while the synthesised B that
// leaves it runs (in the Escape's own step, as two quick taps give them, or
// later): the tap is held back and reaches what is open once the press ends,
// play when the guest closed its menu meanwhile, else the menu.
TEST_F(PauseMenuEvents, ATapWhileTheSynthesisedBRunsReachesWhatIsOpenAfterIt) {
  struct Case {
    const char* name;
    int tap_at;                        // the step whose events hold the tap
    std::optional<int> closed_after;   // the step after which the guest closed its menu
    SDL_Keycode tap;
  };
  const Case cases[] = {
      {"walk right with the Escape, closed at once", 0, 1, SDLK_d},
      {"walk right with the Escape, closed as the B ends", 0, 11, SDLK_d},
      {"camera with the Escape, closed during the B", 0, 3, SDLK_v},
      {"camera during the B, before the guest closes", 2, 6, SDLK_v},
      {"camera during the B, after the guest closed", 4, 2, SDLK_v},
      {"Down, the guest's menu stays open", 2, std::nullopt, SDLK_DOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->menus = MenuState{};
    d_->wait_for_release = false;
    d_->camera_presses = 0;
    mirror(0);
    testing::push_tap(SDLK_ESCAPE);
    std::vector<KeyMask> keys;
    for (int step = 0; step < 30; ++step) {
      if (step == c.tap_at) testing::push_tap(c.tap);
      const bool closed = c.closed_after && step >= *c.closed_after;
      for (const KeyMask k : frames(1, closed ? ControlContext::OnFoot : ControlContext::Menu)) keys.push_back(k);
      if (c.closed_after && step + 1 == *c.closed_after) {
        GameMenu::guest_hook(d_->menus.pause_menu, machine(), 0x080013AD);
      }
    }
    EXPECT_EQ(keys[0], menu_keys::kB);
    const auto reached = [&] {
      if (!c.closed_after) {
        return d_->menus.pause_menu.selection == 1 && std::ranges::count(keys, menu_keys::kDown) > 0;
      }
      if (c.tap == SDLK_v) return d_->camera_presses == 1;
      return std::ranges::count(keys, KeyMask{0x3EF}) == 1;
    };
    EXPECT_TRUE(reached()) << ::testing::PrintToString(keys) << " camera presses " << d_->camera_presses;
  }
}

}  // namespace
}  // namespace corvanta
