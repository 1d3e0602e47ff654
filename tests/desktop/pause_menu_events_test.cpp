// The event step with the rebuilt pause menu installed: Escape in play, the
// guest's prompts and other menus, the open pause menu and a cancelled
// save-and-quit.
#include <SDL.h>
#include <gtest/gtest.h>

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

  // The guest shows the main pause menu with its cursor on `row`.
  void mirror(std::uint32_t row) {
    static gba::Machine machine = gba::Machine::create(testing::game_image());
    machine.cpu.regs[0] = kMainPauseMenu;
    machine.cpu.regs[1] = row;
    GameMenu::guest_hook(d_->menus.pause_menu, machine, 0x080011ED);
  }
};

std::vector<KeyMask> press(KeyMask keys) {
  std::vector<KeyMask> out(12, kNoKeys);
  std::fill_n(out.begin(), 4, keys);
  return out;
}

TEST_F(PauseMenuEvents, EscapeInPlayPressesStart) {
  push_key(SDLK_ESCAPE);
  EXPECT_EQ(frames(12, ControlContext::OnFoot), press(menu_keys::kStart));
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
    EXPECT_EQ(keys, press(c.keys));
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

}  // namespace
}  // namespace corvanta
