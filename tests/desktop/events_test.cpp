// The event step through the input seam: the key mask into the guest, the
// shortcuts, quit, focus loss and the idle hold.
#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/desktop/desktop.h"
#include "src/desktop/options.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

using testing::push_key;

void push_window_event(Uint8 kind) {
  SDL_Event e{};
  e.type = SDL_WINDOWEVENT;
  e.window.event = kind;
  ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

class Events : public testing::EventStepTest {
 protected:
  PumpResult pump(ControlContext context = ControlContext::Menu, bool toggle_allowed = true) {
    auto r = pump_events(*d_, settings_, toggle_allowed, context);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : PumpResult{};
  }

  void hold(InputCode code, bool down = true) { (*d_->host.keyboard)[code] = down ? 1 : 0; }
};

TEST_F(Events, HeldKeysReachTheGuestThroughTheBindings) {
  // Each GBA action's first key clears that action's bit.
  for (std::size_t action = 0; action < kGbaActions; ++action) {
    const InputCode code = d_->controls.gba[action].at(0);
    hold(code);
    EXPECT_EQ(pump().keys, kNoKeys & ~(1u << action)) << "action " << action;
    hold(code, false);
  }
  EXPECT_EQ(pump().keys, kNoKeys);
}

TEST_F(Events, OppositeDirectionsTogetherReleaseBoth) {
  struct Case {
    std::size_t first, second;  // GBA actions 4 Right, 5 Left, 6 Up, 7 Down
  };
  for (auto [first, second] : {Case{4, 5}, Case{6, 7}}) {
    hold(d_->controls.gba[first].at(0));
    hold(d_->controls.gba[second].at(0));
    hold(d_->controls.gba[0].at(0));  // A stays pressed
    EXPECT_EQ(pump().keys, 0x3FE) << first << "+" << second;
    std::fill(d_->host.keyboard->begin(), d_->host.keyboard->end(), 0);
  }
}

TEST_F(Events, QuitEndsTheRun) {
  SDL_Event e{};
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
  EXPECT_FALSE(pump().keep_running);
  EXPECT_TRUE(pump().keep_running);
}

TEST_F(Events, ShortcutsActOnKeyPressesButNotOnRepeats) {
  // P pauses and resumes.
  push_key(SDLK_p);
  pump();
  EXPECT_TRUE(d_->paused);
  push_key(SDLK_p, true);
  pump();
  EXPECT_TRUE(d_->paused);
  push_key(SDLK_p);
  pump();
  EXPECT_FALSE(d_->paused);

  // F6 flips the renderer only where allowed, and refreshes the title.
  d_->title_set = true;
  push_key(SDLK_F6);
  pump(ControlContext::Menu, false);
  EXPECT_EQ(settings_.renderer, RendererMode::Enhanced);
  EXPECT_TRUE(d_->title_set);
  push_key(SDLK_F6);
  pump();
  EXPECT_EQ(settings_.renderer, RendererMode::Original);
  EXPECT_EQ(d_->settings.renderer, RendererMode::Original);
  EXPECT_FALSE(d_->title_set);

  // F11 switches to fullscreen desktop and back.
  push_key(SDLK_F11);
  pump();
  EXPECT_NE(SDL_GetWindowFlags(d_->window) & SDL_WINDOW_FULLSCREEN_DESKTOP, 0u);
  push_key(SDLK_F11);
  pump();
  EXPECT_EQ(SDL_GetWindowFlags(d_->window) & SDL_WINDOW_FULLSCREEN, 0u);

  // F2 asks the runner to record; until it takes the request, events wait.
  push_key(SDLK_F2);
  pump(ControlContext::OnFoot);
  ASSERT_TRUE(d_->replays.request);
  EXPECT_EQ(d_->replays.request->kind, ReplayRequestKind::ToggleRecording);
  push_key(SDLK_p);
  pump(ControlContext::OnFoot);
  EXPECT_FALSE(d_->paused);
  d_->replays.request.reset();

  // Without the rebuilt pause menu Escape opens the options menu, which
  // then takes the events and holds the game.
  push_key(SDLK_ESCAPE);
  pump(ControlContext::OnFoot);
  ASSERT_TRUE(d_->options_menu);
  EXPECT_TRUE(d_->rescan_packs);
  push_key(SDLK_p);
  pump(ControlContext::OnFoot);
  EXPECT_FALSE(d_->paused);
  EXPECT_TRUE(desktop_idle(*d_));
}

TEST_F(Events, ReloadKeepsTheOldControlsWhenTheFileIsBroken) {
  std::string text = testing::read_file(controls_);
  text.replace(text.find("Mode = Enhanced"), 15, "Mode = Classic");
  dir_.write("config/controls.cfg", text);
  ::testing::internal::CaptureStderr();
  push_key(SDLK_F5);
  pump();
  dir_.write("config/controls.cfg", "Mode = Sideways\n");
  push_key(SDLK_F5);
  pump();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(d_->controls.mode, ControlsMode::Classic);
  EXPECT_NE(err.find("Controls reloaded: " + controls_), std::string::npos) << err;
  EXPECT_NE(err.find("Controls unchanged: Controls line 1"), std::string::npos) << err;
}

TEST_F(Events, CameraBindingCountsPressesInGameplayOnly) {
  push_key(SDLK_v);
  push_key(SDLK_v, true);  // auto-repeat never counts
  push_key(SDLK_v);
  pump(ControlContext::OnFoot);
  EXPECT_EQ(d_->camera_presses, 2u);
  push_key(SDLK_v);
  pump(ControlContext::Menu);
  EXPECT_EQ(d_->camera_presses, 2u);
  d_->paused = true;
  push_key(SDLK_v);
  pump(ControlContext::Vehicle);
  EXPECT_EQ(d_->camera_presses, 2u);
}

TEST_F(Events, FocusLossHoldsTheGameAndEmptiesTheAudioQueue) {
  ASSERT_TRUE(d_->audio) << "the dummy audio driver opens a device";
  hold(d_->controls.gba[0].at(0));
  std::vector<std::int16_t> frame(2194, 7);
  queue_samples(*d_->audio, frame);
  d_->fps = 60.0;
  push_window_event(SDL_WINDOWEVENT_FOCUS_LOST);
  const auto idle = pump();
  EXPECT_FALSE(d_->focused);
  EXPECT_TRUE(idle.keep_running);
  EXPECT_EQ(idle.keys, kNoKeys);
  EXPECT_EQ(audio_queue_status(*d_).first, 0u);
  EXPECT_FALSE(d_->fps);
  EXPECT_FALSE(d_->last_present);
  // Focus back: the held key reaches the guest again.
  push_window_event(SDL_WINDOWEVENT_FOCUS_GAINED);
  EXPECT_EQ(pump().keys, 0x3FE);
}

// A press let go before the step reads the held keys still reaches the
// guest, for exactly one frame; one made while input waits to be let go
// counts once everything is released.
TEST_F(Events, ATapBetweenTwoStepsIsOnePress) {
  const InputCode a_key = d_->controls.gba[0].at(0);
  const SDL_Keycode key = SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(a_key));
  struct Case {
    const char* name;
    bool waiting;
    std::vector<KeyMask> keys;
  };
  const Case cases[] = {
      {"in play", false, {0x3FE, kNoKeys, kNoKeys}},
      {"while waiting for a release", true, {kNoKeys, 0x3FE, kNoKeys}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    d_->wait_for_release = c.waiting;
    testing::push_tap(key);
    std::vector<KeyMask> keys;
    for (std::size_t i = 0; i < c.keys.size(); ++i) keys.push_back(pump().keys);
    EXPECT_EQ(keys, c.keys);
  }
}

TEST_F(Events, KeysHeldWhenWaitingForReleaseNeverReachTheGuest) {
  hold(d_->controls.gba[0].at(0));
  d_->wait_for_release = true;
  EXPECT_EQ(pump().keys, kNoKeys);
  EXPECT_TRUE(d_->wait_for_release);
  hold(d_->controls.gba[0].at(0), false);
  EXPECT_EQ(pump().keys, kNoKeys);  // the frame that finds everything released
  EXPECT_FALSE(d_->wait_for_release);
  hold(d_->controls.gba[1].at(0));
  EXPECT_EQ(pump().keys, 0x3FD);
}

// Save and return with a pack that then fails to load: the saved options
// get the language in use back, and nothing else is written; the controls
// backup still holds the player's file from before the save.
TEST_F(Events, AFailedLanguageLoadWritesBackOnlyTheOptions) {
  const std::string players_controls = "# the player's own notes\n" + testing::read_file(controls_);
  dir_.write("config/controls.cfg", players_controls);
  EnhancedOptions chosen;
  chosen.language = "broken.json";
  ASSERT_TRUE(save_preferences(controls_, d_->enhanced_path, d_->controls, chosen));
  const std::string backup = controls_backup_path(controls_);
  ASSERT_EQ(testing::read_file(backup), players_controls);
  const std::string saved_controls = testing::read_file(controls_);
  ::testing::internal::CaptureStderr();
  language_load_failed(*d_, std::nullopt, "Language pack is not valid JSON");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Language unchanged: Language pack is not valid JSON\n");
  auto options = load_enhanced_options(d_->enhanced_path);
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->language, std::nullopt);
  EXPECT_EQ(testing::read_file(backup), players_controls);
  EXPECT_EQ(testing::read_file(controls_), saved_controls);
  // Only the two files and the backup are left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "config"), {}), 3);
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

TEST_F(Events, CrosshairOverThePictureWhileAimingOnFoot) {
  d_->controls.mode = ControlsMode::Enhanced;
  d_->controls.mouse_aim = true;
  // 1200 x 640 shows the 240 x 160 picture 4 times enlarged between bars of
  // 120 pixels.
  SDL_SetWindowSize(d_->window, 1200, 640);
  pump();
  const InputCode aim = d_->controls.on_foot[kFootAim].at(0);
  auto hold_aim = [&](bool down) {
    if (aim <= kMouseRight) {
      d_->host.mouse->buttons = down ? 1u << (aim - 1) : 0;
    } else {
      hold(aim, down);
    }
  };
  struct Case {
    const char* what;
    bool aiming;
    int x, y;
    ControlContext context;
    bool crosshair;
    std::function<void(Desktop&)> set = [](Desktop&) {};
  };
  const Case cases[] = {
      {"aiming over the picture", true, 600, 320, ControlContext::OnFoot, true},
      {"aiming over the left bar", true, 60, 320, ControlContext::OnFoot, false},
      {"aiming at the picture's first column", true, 121, 320, ControlContext::OnFoot, true},
      {"aiming over the right bar", true, 1100, 320, ControlContext::OnFoot, false},
      {"not aiming", false, 600, 320, ControlContext::OnFoot, false},
      {"aiming again", true, 600, 320, ControlContext::OnFoot, true},
      {"driving", true, 600, 320, ControlContext::Vehicle, false},
      // Held across the change of context, the aim input waits for a release.
      {"on foot again, still held", true, 600, 320, ControlContext::OnFoot, false},
      {"released", false, 600, 320, ControlContext::OnFoot, false},
      {"aiming on foot", true, 600, 320, ControlContext::OnFoot, true},
      {"the mouse outside the window", true, 600, 320, ControlContext::OnFoot, false,
       [](Desktop& d) { d.host.mouse_focus = false; }},
      {"back in the window", true, 600, 320, ControlContext::OnFoot, true,
       [](Desktop& d) { d.host.mouse_focus = true; }},
      {"cheat panel open", true, 600, 320, ControlContext::OnFoot, false, [](Desktop& d) { d.cheat.open = true; }},
  };
  for (const Case& c : cases) {
    c.set(*d_);
    hold_aim(c.aiming);
    d_->host.mouse->x = c.x;
    d_->host.mouse->y = c.y;
    pump(c.context);
    EXPECT_EQ(d_->crosshair_shown, c.crosshair) << c.what;
    if (c.crosshair) {
      EXPECT_EQ(SDL_GetCursor(), d_->crosshair) << c.what;
    }
  }
}

TEST_F(Events, ReplayModeSetsLivePlayAsideAndPutsItBack) {
  d_->paused = true;
  d_->cheat.status = "Sequence sent to the game.";
  d_->cheat.selected = 4;
  d_->key_queue = {0x3FE, 0x3FF};
  d_->camera_presses = 3;
  queue_samples(*d_->audio, std::vector<std::int16_t>(100, 1));
  set_replay_mode(*d_, true);
  EXPECT_FALSE(d_->paused);
  EXPECT_TRUE(d_->key_queue.empty());
  EXPECT_EQ(d_->cheat.status, "");
  EXPECT_TRUE(d_->replays.playing);
  EXPECT_TRUE(d_->wait_for_release);
  EXPECT_EQ(d_->camera_presses, 0u);
  EXPECT_EQ(audio_queue_status(*d_).first, 0u);
  // During playback the desktop hands the guest no keys of its own.
  d_->wait_for_release = false;
  EXPECT_EQ(pump(ControlContext::OnFoot).keys, kNoKeys);

  set_replay_mode(*d_, false);
  EXPECT_TRUE(d_->paused);
  EXPECT_EQ(d_->key_queue, (std::deque<KeyMask>{0x3FE, 0x3FF}));
  EXPECT_EQ(d_->cheat.selected, 4u);
  EXPECT_FALSE(d_->replays.playing);
  // Leaving without having entered changes only the presentation parts.
  set_replay_mode(*d_, false);
  EXPECT_TRUE(d_->paused);
  EXPECT_EQ(d_->key_queue.size(), 2u);
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

TEST_F(Events, OptionsMenuSavesBothFilesOnlyWhenTheCopiesAreApplied) {
  settings_ = d_->settings;
  const Controls live = d_->controls;
  const std::string enhanced_before = testing::read_file(d_->enhanced_path);
  const std::string controls_before = testing::read_file(controls_);
  push_key(SDLK_ESCAPE);
  pump();
  ASSERT_TRUE(d_->options_menu);
  // Control mode, renderer, HUD sizes and a language: nothing changes yet.
  d_->options_menu->language_packs = {LanguagePackInfo{"de.json", "Deutsch", {}}};
  for (SDL_Keycode k : {SDLK_RETURN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN, SDLK_DOWN, SDLK_DOWN,
                        SDLK_DOWN, SDLK_RETURN, SDLK_RETURN, SDLK_ESCAPE, SDLK_DOWN, SDLK_RETURN, SDLK_DOWN,
                        SDLK_RETURN}) {
    push_key(k);
    pump();
  }
  ASSERT_TRUE(d_->options_menu);
  const OptionsMenu edited = *d_->options_menu;
  EXPECT_EQ(edited.language, "de.json");
  EXPECT_EQ(edited.settings.renderer, RendererMode::Original);
  EXPECT_EQ(edited.settings.hud.radar, HudSize::Half);
  EXPECT_EQ(d_->controls, live);
  EXPECT_EQ(settings_.renderer, RendererMode::Enhanced);
  EXPECT_EQ(testing::read_file(d_->enhanced_path), enhanced_before);
  EXPECT_EQ(testing::read_file(controls_), controls_before);

  // A save that cannot be made leaves both files and the live state alone.
  std::filesystem::remove(d_->enhanced_path);
  std::filesystem::create_directory(d_->enhanced_path);
  d_->options_menu->page = OptionsPage::Main;
  d_->options_menu->selection = 9;
  ::testing::internal::CaptureStderr();
  push_key(SDLK_RETURN);
  pump();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(d_->options_menu);
  EXPECT_TRUE(d_->options_menu->message.starts_with("Save failed: ")) << d_->options_menu->message;
  EXPECT_TRUE(err.starts_with("Cannot save Enhanced Options: ")) << err;
  EXPECT_EQ(testing::read_file(controls_), controls_before);
  EXPECT_TRUE(std::filesystem::is_directory(d_->enhanced_path));
  EXPECT_EQ(d_->controls, live);
  EXPECT_FALSE(d_->language_request);
  // Once it can, both files are written and read back equal to the copies.
  std::filesystem::remove(d_->enhanced_path);
  push_key(SDLK_RETURN);
  pump();
  EXPECT_FALSE(d_->options_menu);
  auto controls = load_controls(controls_);
  ASSERT_TRUE(controls) << controls.error().message;
  EXPECT_EQ(*controls, edited.controls);
  EXPECT_NE(*controls, live);
  auto options = load_enhanced_options(d_->enhanced_path);
  ASSERT_TRUE(options) << options.error().message;
  EXPECT_EQ(options->renderer, RendererMode::Original);
  EXPECT_EQ(options->hud_radar, HudSize::Half);
  EXPECT_EQ(options->language, "de.json");
  EXPECT_FALSE(options->fullscreen);
  EXPECT_EQ(d_->controls, edited.controls);
  EXPECT_EQ(settings_, edited.settings);
  EXPECT_EQ(d_->language_choice, "de.json");
  EXPECT_EQ(d_->language_request, std::optional<std::optional<std::string>>("de.json"));
}

TEST_F(Events, OptionsMenuDiscardsOrQuits) {
  push_key(SDLK_ESCAPE);
  pump();
  push_key(SDLK_RETURN);  // control mode, in the copy only
  pump();
  push_key(SDLK_ESCAPE);
  pump();
  EXPECT_FALSE(d_->options_menu);
  EXPECT_EQ(d_->controls.mode, ControlsMode::Enhanced);
  open_options_menu(*d_, settings_, true);
  push_key(SDLK_UP);
  pump();
  push_key(SDLK_RETURN);
  EXPECT_FALSE(pump().keep_running);
}

TEST_F(Events, ReplayModeKeepsAnOpenOptionsMenuAside) {
  open_options_menu(*d_, settings_, false);
  push_key(SDLK_RETURN);
  pump();
  const ControlsMode edited = d_->options_menu->controls.mode;
  set_replay_mode(*d_, true);
  EXPECT_FALSE(d_->options_menu);
  set_replay_mode(*d_, false);
  ASSERT_TRUE(d_->options_menu);
  EXPECT_EQ(d_->options_menu->controls.mode, edited);
}

TEST_F(Events, LanguagePackListAndFailedChanges) {
  d_->language_choice = "de.json";
  open_options_menu(*d_, settings_, false);
  update_language_packs(*d_, {LanguagePackInfo{"de.json", "Deutsch", {}}});
  EXPECT_EQ(d_->language_choice, "de.json");
  EXPECT_EQ(selected_pack_label(*d_->options_menu), "Deutsch");
  update_language_packs(*d_, {LanguagePackInfo{"ru.json", "Russkiy", {}}});
  EXPECT_EQ(d_->language_choice, std::nullopt);
  EXPECT_EQ(d_->options_menu->language_packs.size(), 1u);
  d_->options_menu->page = OptionsPage::Language;
  EXPECT_EQ(options_rows(*d_->options_menu)[1].first, "Russkiy");
  ::testing::internal::CaptureStderr();
  language_load_failed(*d_, "ru.json", "Language pack is not valid JSON");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Language unchanged: Language pack is not valid JSON\n");
  EXPECT_EQ(d_->language_choice, "ru.json");
}

}  // namespace
}  // namespace corvanta
