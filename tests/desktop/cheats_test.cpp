// The cheat panel through the event step: opening and closing, selection,
// the sequences fed into the frame's key mask, the status line, the gate,
// and its drawing over the picture.
#include "src/desktop/cheats.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <bitset>
#include <set>

#include "src/desktop/desktop.h"
#include "src/desktop/placeholder_data.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/guest_state.h"

namespace corvanta {
namespace {

using testing::DesktopTest;
using testing::key_event;

void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

constexpr auto pad_button = testing::pad_press;

const SDL_Event kCtrlF12 = key_event(SDLK_F12, KMOD_LCTRL);

// Where the guest is: walking (gameplay), at its main menu, or elsewhere in
// its menus; and whether its own cheat mode is on.
enum class Place { Gameplay, MainMenu, Menu };

gba::Machine guest(Place place, bool cheat_mode) {
  gba::Machine m = place == Place::Gameplay ? testing::on_foot_machine() : testing::hook_machine();
  testing::poke32(m, 0x02011020, cheat_mode ? 1 : 0);
  m.bus.frames = 100;
  return m;
}

// The frames of the mode switch: released, the chord, released.
std::vector<KeyMask> mode_switch_frames() {
  std::vector<KeyMask> frames;
  for (KeyMask step : {kNoKeys, guest_cheat_codes().mode_chord, kNoKeys}) frames.insert(frames.end(), 6, step);
  return frames;
}

// The frames an entry's sequence holds: released, each code step followed by
// a release, and for level select the two further steps and a release.
std::vector<KeyMask> entry_frames(std::size_t entry) {
  const GuestCheatCodes& codes = guest_cheat_codes();
  std::vector<KeyMask> steps{kNoKeys};
  for (KeyMask s : codes.steps[entry]) steps.insert(steps.end(), {s, kNoKeys});
  if (entry == kLevelSelectEntry) steps.insert(steps.end(), {codes.level_select_extra[0], codes.level_select_extra[1], kNoKeys});
  std::vector<KeyMask> frames;
  for (KeyMask s : steps) frames.insert(frames.end(), kCheatStepFrames, s);
  return frames;
}

class CheatPanelTest : public DesktopTest {
 protected:
  std::unique_ptr<Desktop> d_;
  PresentationSettings settings_;
  gba::Machine m_ = guest(Place::Menu, false);

  void SetUp() override {
    DesktopTest::SetUp();
    d_ = open();
    ASSERT_TRUE(d_);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  }

  void at(Place place, bool cheat_mode) {
    m_ = guest(place, cheat_mode);
    d_->cheat.main_menu_frame.reset();
    if (place == Place::MainMenu) d_->cheat.main_menu_frame = m_.bus.frames;
  }

  // One frame of the desktop step: the gate, then the events.
  KeyMask frame(std::vector<SDL_Event> events = {}) {
    cheat_gate(*d_, m_.bus);
    for (const SDL_Event& e : events) push(e);
    auto r = pump_events(*d_, settings_, true, classify_control_context(m_.bus));
    EXPECT_TRUE(r) << r.error().message;
    ++m_.bus.frames;
    return r ? r->keys : 0;
  }

  std::vector<KeyMask> frames(std::size_t count) {
    std::vector<KeyMask> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(frame());
    return out;
  }

  void hold(InputCode code, bool down = true) { (*d_->host.keyboard)[code] = down ? 1 : 0; }
};

TEST(CheatCodes, EveryStepHoldsOneButtonAndTheChordThree) {
  const GuestCheatCodes& codes = guest_cheat_codes();
  auto held = [](KeyMask m) { return std::bitset<10>(static_cast<KeyMask>(~m) & 0x3FF).count(); };
  for (const auto& entry : codes.steps) {
    for (KeyMask step : entry) EXPECT_EQ(held(step), 1u) << std::hex << step;
  }
  for (KeyMask step : codes.level_select_extra) EXPECT_EQ(held(step), 1u) << std::hex << step;
  EXPECT_EQ(held(codes.mode_chord), 3u);
  // A sequence takes 13 steps (78 frames), level select 16 (96 frames).
  EXPECT_EQ(entry_frames(0).size(), 78u);
  EXPECT_EQ(entry_frames(kLevelSelectEntry).size(), 96u);
  EXPECT_EQ(mode_switch_frames().size(), 18u);
}

TEST_F(CheatPanelTest, CtrlF12OpensAndClosesThePanel) {
  // F12 alone does nothing while the panel is closed; other keys pass on.
  frame({key_event(SDLK_F12)});
  EXPECT_FALSE(d_->cheat.open);
  SDL_Event plain = key_event(SDLK_F12);
  EXPECT_FALSE(handle_cheat_key(*d_, plain));

  for (Uint16 ctrl : {KMOD_LCTRL, KMOD_RCTRL}) {
    frame({key_event(SDLK_F12, ctrl)});
    EXPECT_TRUE(d_->cheat.open);
    hold(SDL_SCANCODE_F12);
    frame({key_event(SDLK_F12, ctrl)});
    EXPECT_FALSE(d_->cheat.open);
    EXPECT_TRUE(d_->wait_for_release);  // the closing keys never reach the guest
    hold(SDL_SCANCODE_F12, false);
    frame();
    EXPECT_FALSE(d_->wait_for_release);
  }
  // A repeat does not toggle.
  SDL_Event repeat = kCtrlF12;
  repeat.key.repeat = 1;
  EXPECT_FALSE(handle_cheat_key(*d_, repeat));
  EXPECT_FALSE(d_->cheat.open);

  // Escape and the controller's B close it too.
  for (SDL_Event close : {key_event(SDLK_ESCAPE), pad_button(SDL_CONTROLLER_BUTTON_B)}) {
    frame({kCtrlF12});
    ASSERT_TRUE(d_->cheat.open);
    frame({close});
    EXPECT_FALSE(d_->cheat.open);
    frame();
  }
  // Status and selection survive closing and reopening.
  frame({kCtrlF12, key_event(SDLK_DOWN), key_event(SDLK_DOWN)});
  frame({kCtrlF12});
  frame({kCtrlF12});
  EXPECT_EQ(d_->cheat.selected, 2u);
  EXPECT_TRUE(d_->cheat.open);
}

TEST_F(CheatPanelTest, TheOpenPanelTakesInputButNotWindowOrMotionEvents) {
  hold(d_->controls.gba[0].at(0));  // A held: it never reaches the guest
  EXPECT_EQ(frame({kCtrlF12}), kNoKeys);
  EXPECT_EQ(frame(), kNoKeys);
  struct Case {
    const char* name;
    Uint32 type;
    bool taken;
  };
  const Case cases[] = {
      {"key press", SDL_KEYDOWN, true},
      {"key release", SDL_KEYUP, true},
      {"mouse press", SDL_MOUSEBUTTONDOWN, true},
      {"mouse release", SDL_MOUSEBUTTONUP, true},
      {"wheel", SDL_MOUSEWHEEL, true},
      {"pad press", SDL_CONTROLLERBUTTONDOWN, true},
      {"pad release", SDL_CONTROLLERBUTTONUP, true},
      {"motion", SDL_MOUSEMOTION, false},
      {"axis", SDL_CONTROLLERAXISMOTION, false},
      {"window", SDL_WINDOWEVENT, false},
      {"pad added", SDL_CONTROLLERDEVICEADDED, false},
  };
  for (const Case& c : cases) {
    SDL_Event e{};
    e.type = c.type;
    if (c.type == SDL_KEYDOWN || c.type == SDL_KEYUP) e = key_event(SDLK_LSHIFT, KMOD_NONE, c.type);
    if (c.type == SDL_MOUSEBUTTONDOWN || c.type == SDL_MOUSEBUTTONUP) e.button.button = SDL_BUTTON_RIGHT;
    EXPECT_EQ(handle_cheat_key(*d_, e), c.taken) << c.name;
  }
  // Shift+F12 is taken and does nothing.
  EXPECT_TRUE(handle_cheat_key(*d_, key_event(SDLK_F12, KMOD_LSHIFT)));
  EXPECT_TRUE(d_->cheat.open);
  EXPECT_TRUE(d_->key_queue.empty());
}

TEST_F(CheatPanelTest, KeysSelectEntries) {
  frame({kCtrlF12});
  struct Case {
    SDL_Event event;
    std::uint32_t selected;
  };
  const Case cases[] = {
      {key_event(SDLK_UP), 8},      {key_event(SDLK_DOWN), 0},  {key_event(SDLK_DOWN), 1},
      {key_event(SDLK_5), 4},       {key_event(SDLK_KP_9), 8},  {key_event(SDLK_1), 0},
      {key_event(SDLK_KP_3), 2},    {key_event(SDLK_a), 2},
      {pad_button(SDL_CONTROLLER_BUTTON_DPAD_UP), 1},           {pad_button(SDL_CONTROLLER_BUTTON_DPAD_DOWN), 2},
      {pad_button(SDL_CONTROLLER_BUTTON_X), 2},
  };
  for (const Case& c : cases) {
    frame({c.event});
    EXPECT_EQ(d_->cheat.selected, c.selected) << c.event.type << " " << c.event.key.keysym.sym;
    EXPECT_TRUE(d_->cheat.open);
  }
}

TEST_F(CheatPanelTest, AClickOnARowSelectsAndAppliesIt) {
  at(Place::Gameplay, true);
  frame({kCtrlF12});
  // Window coordinates of a point of the panel's 720 x 480 canvas; SDL hands
  // the click over in the picture's 240 x 160 coordinates.
  auto click = [&](int canvas_x, int canvas_y) {
    int wx = 0, wy = 0;
    SDL_RenderLogicalToWindow(d_->renderer, canvas_x / 3.0f, canvas_y / 3.0f, &wx, &wy);
    SDL_Event e{};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.windowID = SDL_GetWindowID(d_->window);
    e.button.x = wx;
    e.button.y = wy;
    return e;
  };
  frame({click(720 - 300, 86 + 23 * 3 + 7)});  // the fourth row
  EXPECT_EQ(d_->cheat.selected, 3u);
  EXPECT_EQ(d_->key_queue.size(), entry_frames(3).size() - 1);  // one frame already taken
  d_->key_queue.clear();
  // Outside the rows, or left of the panel, nothing changes.
  frame({click(720 - 300, 40), click(100, 86 + 23 * 5)});
  EXPECT_EQ(d_->cheat.selected, 3u);
  EXPECT_TRUE(d_->key_queue.empty());
}

TEST_F(CheatPanelTest, EachEntrySendsItsSequenceOneStepEverySixFrames) {
  for (std::size_t entry = 0; entry < kCheatEntries; ++entry) {
    SCOPED_TRACE(entry);
    at(entry == kLevelSelectEntry ? Place::MainMenu : Place::Gameplay, true);
    frame({kCtrlF12});
    ASSERT_TRUE(d_->cheat.open);
    ::testing::internal::CaptureStderr();
    const KeyMask first = frame({key_event(static_cast<SDL_Keycode>(SDLK_1 + entry))});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Cheat sequence: " + std::string(kCheatLabels[entry]) + "\n");
    EXPECT_EQ(d_->cheat.status, "Sending native button sequence...");
    std::vector<KeyMask> sent{first};
    const auto rest = frames(entry_frames(entry).size() - 1);
    sent.insert(sent.end(), rest.begin(), rest.end());
    EXPECT_EQ(sent, entry_frames(entry));
    EXPECT_EQ(d_->cheat.status, "Sequence sent to the game.");
    // Level select closes the panel when it ends; the others leave it open.
    EXPECT_EQ(d_->cheat.open, entry != kLevelSelectEntry);
    if (d_->cheat.open) frame({key_event(SDLK_ESCAPE)});
    frame();
    frame();
  }
}

TEST_F(CheatPanelTest, ModeOffIsSwitchedOnFirst) {
  // Opening the panel in gameplay with the guest's cheat mode off sends the
  // mode switch at once.
  at(Place::Gameplay, false);
  std::vector<KeyMask> sent{frame({kCtrlF12})};
  EXPECT_EQ(d_->cheat.status, "Switching native cheat mode...");
  // Applying an entry while that runs changes nothing.
  sent.push_back(frame({key_event(SDLK_2)}));
  EXPECT_EQ(d_->cheat.selected, 1u);
  EXPECT_EQ(d_->cheat.status, "Switching native cheat mode...");
  const auto rest = frames(16);
  sent.insert(sent.end(), rest.begin(), rest.end());
  EXPECT_EQ(sent, mode_switch_frames());
  EXPECT_EQ(d_->cheat.status, "Sequence sent to the game.");

  // With the mode still off, an entry sends the switch again, not itself.
  std::vector<KeyMask> again{frame({key_event(SDLK_RETURN)})};
  EXPECT_EQ(d_->cheat.status, "Switching native cheat mode...");
  const auto tail = frames(17);
  again.insert(again.end(), tail.begin(), tail.end());
  EXPECT_EQ(again, mode_switch_frames());

  // 0 switches the mode by hand, in gameplay only.
  const KeyMask zero = frame({key_event(SDLK_0)});
  EXPECT_EQ(zero, kNoKeys);
  EXPECT_EQ(d_->key_queue.size(), 17u);
  d_->key_queue.clear();
  at(Place::Menu, false);
  frame({key_event(SDLK_KP_0)});
  EXPECT_TRUE(d_->key_queue.empty());
  // Opening the panel outside gameplay, or with the mode on, sends nothing.
  for (bool gameplay : {false, true}) {
    at(gameplay ? Place::Gameplay : Place::Menu, gameplay);
    frame({kCtrlF12});
    ASSERT_FALSE(d_->cheat.open);
    frame({kCtrlF12});
    ASSERT_TRUE(d_->cheat.open);
    EXPECT_TRUE(d_->key_queue.empty());
  }
}

TEST_F(CheatPanelTest, StatusMessagesWhereNothingCanBeSent) {
  struct Case {
    Place place;
    SDL_Keycode key;
    const char* status;
  };
  const Case cases[] = {
      {Place::Menu, SDLK_3, "Start or resume gameplay first."},
      {Place::MainMenu, SDLK_3, "Start or resume gameplay first."},
      {Place::Menu, SDLK_9, "Level select needs the main menu."},
      {Place::Gameplay, SDLK_9, "Level select needs the main menu."},
  };
  for (const Case& c : cases) {
    at(c.place, true);
    d_->cheat.status.clear();
    frame({kCtrlF12, key_event(c.key)});
    EXPECT_EQ(d_->cheat.status, c.status) << c.key;
    EXPECT_TRUE(d_->key_queue.empty()) << c.key;
    frame({kCtrlF12});
    frame();
  }
}

TEST_F(CheatPanelTest, TheGateReadsTheGuest) {
  struct Case {
    const char* name;
    Place place;
    std::uint32_t mode_word;
    std::string game_code;
    std::optional<std::uint64_t> menu_frames_ago;
    bool native_on, in_gameplay, at_main_menu;
  };
  const Case cases[] = {
      {"walking, mode on", Place::Gameplay, 1, "KQVE", std::nullopt, true, true, false},
      {"mode word 2", Place::Gameplay, 2, "KQVE", std::nullopt, false, true, false},
      {"main menu now", Place::Menu, 1, "KQVE", 0, true, false, true},
      {"main menu 2 frames ago", Place::Menu, 0, "KQVE", 2, false, false, true},
      {"main menu 3 frames ago", Place::Menu, 0, "KQVE", 3, false, false, false},
      {"main-menu code while walking", Place::Gameplay, 0, "KQVE", 0, false, true, false},
      {"another game", Place::Menu, 1, "ABCD", 0, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_ = c.place == Place::Gameplay ? testing::on_foot_machine() : testing::hook_machine(c.game_code);
    testing::poke32(m_, 0x02011020, c.mode_word);
    m_.bus.frames = 50;
    d_->cheat.main_menu_frame.reset();
    if (c.menu_frames_ago) d_->cheat.main_menu_frame = 50 - *c.menu_frames_ago;
    cheat_gate(*d_, m_.bus);
    EXPECT_EQ(d_->cheat.native_mode_on, c.native_on);
    EXPECT_EQ(d_->cheat.in_gameplay, c.in_gameplay);
    EXPECT_EQ(d_->cheat.at_main_menu, c.at_main_menu);
  }
  // A main-menu frame after the machine's frame counts as now.
  d_->cheat.main_menu_frame = 60;
  cheat_gate(*d_, m_.bus);
  EXPECT_TRUE(d_->cheat.at_main_menu);
}

TEST_F(CheatPanelTest, ReachingTheMainMenuStopsASequenceButNotLevelSelect) {
  at(Place::Gameplay, true);
  frame({kCtrlF12, key_event(SDLK_4)});
  frames(10);
  ASSERT_FALSE(d_->key_queue.empty());
  // The guest leaves gameplay for its main menu.
  at(Place::MainMenu, true);
  EXPECT_EQ(frame(), kNoKeys);
  EXPECT_TRUE(d_->key_queue.empty());
  EXPECT_EQ(d_->cheat.status, "Sequence stopped: left gameplay.");

  // Level select is meant for the main menu and runs to its end there.
  at(Place::MainMenu, true);
  frame({key_event(SDLK_9)});
  for (int i = 0; i < 20; ++i) {
    d_->cheat.main_menu_frame = m_.bus.frames;
    frame();
  }
  EXPECT_EQ(d_->key_queue.size(), 96u - 21);
  EXPECT_EQ(d_->cheat.status, "Sending native button sequence...");
}

TEST_F(CheatPanelTest, ClosingDuringASequenceLetsItFinish) {
  at(Place::Gameplay, true);
  const auto expected = entry_frames(6);
  std::vector<KeyMask> sent{frame({kCtrlF12, key_event(SDLK_7)})};
  const auto before = frames(20);
  sent.insert(sent.end(), before.begin(), before.end());
  // A key the player holds while closing the panel waits for its release;
  // the queue goes on to its end.
  hold(d_->controls.gba[0].at(0));
  sent.push_back(frame({key_event(SDLK_ESCAPE)}));
  EXPECT_FALSE(d_->cheat.open);
  const auto after = frames(expected.size() - sent.size());
  sent.insert(sent.end(), after.begin(), after.end());
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(d_->cheat.status, "Sequence sent to the game.");
  EXPECT_EQ(frame(), kNoKeys);
  EXPECT_TRUE(d_->wait_for_release);
  hold(d_->controls.gba[0].at(0), false);
  frame();
  EXPECT_FALSE(d_->wait_for_release);
}

using Rgb = std::array<std::uint8_t, 3>;

// The colours shown over a rectangle of the panel's 720 x 480 canvas.
std::set<Rgb> shown_in(SDL_Renderer* renderer, int x, int y, int w = 1, int h = 1) {
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(renderer, &lw, &lh);
  SDL_RenderSetLogicalSize(renderer, 720, 480);
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  SDL_RenderLogicalToWindow(renderer, x + 0.5f, y + 0.5f, &x0, &y0);
  SDL_RenderLogicalToWindow(renderer, x + w - 0.5f, y + h - 0.5f, &x1, &y1);
  SDL_RenderSetLogicalSize(renderer, 0, 0);
  const SDL_Rect area{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(area.w * area.h) * 4);
  EXPECT_EQ(SDL_RenderReadPixels(renderer, &area, SDL_PIXELFORMAT_RGBA32, pixels.data(), area.w * 4), 0)
      << SDL_GetError();
  SDL_RenderSetLogicalSize(renderer, lw, lh);
  std::set<Rgb> colours;
  for (std::size_t i = 0; i < pixels.size(); i += 4) colours.insert({pixels[i], pixels[i + 1], pixels[i + 2]});
  return colours;
}

TEST_F(CheatPanelTest, DrawnOnAWideCanvasOverTheSmallPicture) {
  // The closed panel draws nothing.
  SDL_SetRenderDrawColor(d_->renderer, 0, 0, 0, 255);
  SDL_RenderClear(d_->renderer);
  ASSERT_TRUE(draw_cheat_panel(*d_, std::nullopt));
  EXPECT_EQ(shown_in(d_->renderer, 312, 8, 400, 350), (std::set<Rgb>{{0, 0, 0}}));

  d_->cheat.open = true;
  d_->cheat.native_mode_on = true;
  ASSERT_TRUE(draw_cheat_panel(*d_, std::nullopt));
  int lw = 0, lh = 0;
  SDL_RenderGetLogicalSize(d_->renderer, &lw, &lh);
  EXPECT_EQ(lw, 240);
  EXPECT_EQ(lh, 160);
  // The box spans x 312..711, y 8..357 of the canvas (the last column and
  // row shown may round away), with nothing outside.
  const Rgb box{12, 18, 27}, black{0, 0, 0};
  EXPECT_EQ(shown_in(d_->renderer, 312, 8), std::set<Rgb>{box});
  EXPECT_EQ(shown_in(d_->renderer, 710, 356), std::set<Rgb>{box});
  EXPECT_EQ(shown_in(d_->renderer, 311, 8), std::set<Rgb>{black});
  EXPECT_EQ(shown_in(d_->renderer, 312, 358), std::set<Rgb>{black});
  // The title and the selected row in the highlight colour, the next row
  // plain, the hints and footer in the hint colour; no status yet.
  const Rgb highlight{255, 220, 70}, plain{235, 235, 235}, hint{180, 195, 210};
  EXPECT_EQ(shown_in(d_->renderer, 322, 18, 380, 14), (std::set<Rgb>{box, highlight}));
  EXPECT_EQ(shown_in(d_->renderer, 322, 86, 380, 14), (std::set<Rgb>{box, highlight}));
  EXPECT_EQ(shown_in(d_->renderer, 322, 109, 380, 14), (std::set<Rgb>{box, plain}));
  EXPECT_EQ(shown_in(d_->renderer, 322, 44, 380, 23), (std::set<Rgb>{box, hint}));
  EXPECT_EQ(shown_in(d_->renderer, 322, 300, 380, 23), (std::set<Rgb>{box, hint}));
  EXPECT_EQ(shown_in(d_->renderer, 322, 340, 380, 7), std::set<Rgb>{box});
  d_->cheat.status = "Sequence sent to the game.";
  ASSERT_TRUE(draw_cheat_panel(*d_, std::nullopt));
  EXPECT_EQ(shown_in(d_->renderer, 322, 340, 380, 7), (std::set<Rgb>{box, {180, 220, 190}}));
}

}  // namespace
}  // namespace corvanta
