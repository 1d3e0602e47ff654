// Play runs of the synthetic game cartridge with a guest that walks the
// game's pause menus, under SDL's dummy drivers: the player's keys, mouse
// and gamepad move the guest's cursor through synthesised presses, and
// save-and-quit saves the game and ends the run.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "src/desktop/desktop.h"
#include "src/desktop/options_menu.h"
#include "src/game/guest_ram.h"
#include "src/runner/play_mode.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

void push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

constexpr auto pad = testing::pad_press;
// Clicks are at 720 x 480 menu coordinates (no window: SDL leaves them).
using testing::click;

// The guest's state words in IWRAM.
struct GuestState {
  std::uint32_t menu, cursor, saves;
};

class PauseMenuRun : public ::testing::Test {
 protected:
  ScratchDir dir_;
  // The synthetic game with the pause-menu guest and EEPROM saves.
  testing::AcceptedCartridge cartridge_{"pause_menu.gba"};
  std::filesystem::path rom_;
  const std::string library_ = std::string(CORVANTA_BINARY_DIR) + "/native/pause_menu_one_instruction.dll";

  void SetUp() override {
    testing::use_dummy_sdl_drivers();
    rom_ = dir_.write("game.gba", cartridge_.image);
    std::filesystem::create_directories(dir_ / "config");
    dir_.write("config/enhanced.cfg", "Fullscreen = false\n");
  }

  void TearDown() override { set_default_host_input({}); }

  // Plays with `step` run at the start of each event step, capturing
  // `frames`; `input` is the input script ("-": live play).
  struct Outcome {
    std::string error, out, err;
  };
  Outcome play_with(std::function<void(Desktop&)> step, const std::string& frames, std::string limit = "0",
               std::string input = "-", std::vector<std::string> extra = {}) {
    HostInput host;
    host.keyboard = std::vector<std::uint8_t>(512, 0);
    host.mouse = MouseState{};
    host.before_events = std::move(step);
    set_default_host_input(host);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    std::vector<std::string> args{rom_.string(), std::move(input), std::move(limit), "-", "play", library_,
                                  "--save", (dir_ / "game.sav").string(), "--controls",
                                  (dir_ / "config" / "controls.cfg").string(), "--capture-frames",
                                  (dir_ / "captures").string(), frames};
    args.insert(args.end(), extra.begin(), extra.end());
    auto result = testing::run_game(std::move(args));
    Outcome o{result ? "" : result.error().message, ::testing::internal::GetCapturedStdout(),
              ::testing::internal::GetCapturedStderr()};
    set_default_host_input({});
    return o;
  }
  // The same with `script` steps keyed by the number of frames presented so far.
  Outcome play(std::map<std::uint64_t, std::function<void(Desktop&)>> script, const std::string& frames,
               std::string limit = "0", std::string input = "-") {
    return play_with(
        [script = std::move(script)](Desktop& d) {
          if (auto it = script.find(d.frames_presented); it != script.end()) it->second(d);
        },
        frames, std::move(limit), std::move(input));
  }

  GuestState guest_at(std::uint64_t frame) const {
    const std::string iwram = testing::read_file(dir_ / "captures" / fmt::format("{:06}.iwram", frame));
    auto word = [&](std::size_t at) { return testing::word_at(std::span(reinterpret_cast<const std::uint8_t*>(iwram.data()), iwram.size()), at); };
    return {word(0), word(4), word(12)};
  }
};

TEST_F(PauseMenuRun, KeysMouseAndGamepadMoveTheGuestCursor) {
  // Escape in play opens the game's pause menu (a synthesised Start); then
  // Down, the gamepad's d-pad, a click on row 4 (two Down presses and A)
  // and the gamepad's Up, each a press every 12 frames.
  auto o = play({{5, [](Desktop&) { push(testing::key_event(SDLK_ESCAPE)); }},
                 {30, [](Desktop&) { push(testing::key_event(SDLK_DOWN)); }},
                 {50, [](Desktop&) { push(pad(SDL_CONTROLLER_BUTTON_DPAD_DOWN)); }},
                 {70, [](Desktop&) { push(click(360, 88 + 40 * 4 + 20)); }},
                 {130, [](Desktop&) { push(pad(SDL_CONTROLLER_BUTTON_DPAD_UP)); }}},
                "4,25,45,65,76,88,100,125,150", "150");
  ASSERT_EQ(o.error, "") << o.err;
  EXPECT_EQ(guest_at(4).menu, 0u);
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cursor = {
      {25, 0}, {45, 1}, {65, 2}, {76, 3}, {88, 4}, {100, 4}, {125, 4}, {150, 3}};
  for (auto [frame, row] : cursor) {
    EXPECT_EQ(guest_at(frame).menu, kMainPauseMenu) << frame;
    EXPECT_EQ(guest_at(frame).cursor, row) << frame;
  }
  // The pause menu is drawn over the game: the menu picture of a frame.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "captures" / "000100-menu.ppm"));
  EXPECT_NE(o.out.find("mode=play frames=150 "), std::string::npos) << o.out;
}

TEST_F(PauseMenuRun, SaveAndQuitSavesAndEndsTheRun) {
  // The save-and-quit walks from wherever the guest is: here the main menu
  // with the cursor on row 2.
  auto o = play({{5, [](Desktop&) { push(testing::key_event(SDLK_ESCAPE)); }},
                 {30, [](Desktop&) { push(testing::key_event(SDLK_DOWN)); }},
                 {45, [](Desktop&) { push(testing::key_event(SDLK_DOWN)); }},
                 {70, [](Desktop& d) { ASSERT_TRUE(start_save_and_quit(d)); }},
                 // A close request while saving is ignored.
                 {80,
                  [](Desktop&) {
                    SDL_Event quit{};
                    quit.type = SDL_QUIT;
                    push(quit);
                  }}},
                "75,100", "400");
  ASSERT_EQ(o.error, "") << o.err;
  // The saving screen, as drawn during the walk.
  EXPECT_EQ(testing::read_file(dir_ / "captures" / "000100-menu.ppm"),
            testing::read_file(std::filesystem::path(CORVANTA_FIXTURE_DIR) / "menu" / "saving.ppm"));
  // The guest saved once; its EEPROM block reached the save file, and the
  // run ended normally with its end lines.
  const std::string save = testing::read_file(dir_ / "game.sav");
  ASSERT_GE(save.size(), 8u) << o.err;
  EXPECT_EQ(save.substr(0, 4), "MENU");
  EXPECT_EQ(save[4], 1);
  EXPECT_NE(o.err.find("New save: " + (dir_ / "game.sav").string() + "\n"), std::string::npos) << o.err;
  EXPECT_NE(o.out.find("window_title="), std::string::npos) << o.out;
  // The run ended on the save, well before its frame limit.
  const auto at = o.out.find("mode=play frames=");
  ASSERT_NE(at, std::string::npos) << o.out;
  EXPECT_LT(std::stoul(o.out.substr(at + 17)), 200u) << o.out;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "game.sav.lock"));
}

// Start opens the main pause menu at frame 5; a pack translating two menu
// texts comes in at frame 20 and goes at frame 40.
const std::string kLanguageScript =
    "gba-input v1\n0 3ff\n5 3f7\n7 3ff\n# language 20 "
    R"("{\"version\":2,\"language\":\"de\",\"name\":\"Deutsch\",\"entries\":{},)"
    R"(\"menu\":{\"quit_to_menu\":\"Zum Hauptmenue\",\"enhanced_options\":\"Mehr Optionen\"}}")"
    "\n# language 40 null\n";

// Recorded language changes in a windowed run rebuild the pause menu: its
// picture shows the pack's texts after the change and the game's own again
// after the change back.
TEST_F(PauseMenuRun, RecordedLanguageChangesRebuildThePauseMenu) {
  const auto input = dir_.write("keys.gba-input", kLanguageScript);
  // A capture is numbered by the frame count after its frame: capture 21
  // is the frame emulated from frame 20.
  auto o = play_with(nullptr, "15,20,21,30,40,41,50", "60", input.string());
  ASSERT_EQ(o.error, "") << o.err;
  auto picture = [&](int frame) {
    return testing::read_file(dir_ / "captures" / fmt::format("{:06}-menu.ppm", frame));
  };
  ASSERT_EQ(guest_at(15).menu, kMainPauseMenu);
  // Compared as flags: a failure would otherwise print two pictures.
  EXPECT_TRUE(picture(20) == picture(15));
  EXPECT_TRUE(picture(21) != picture(20)) << "the change at frame 20 shows in that frame";
  EXPECT_TRUE(picture(40) == picture(21));
  EXPECT_TRUE(picture(41) == picture(15)) << "back to the game's own texts";
  EXPECT_TRUE(picture(50) == picture(15));
}

// A replay's language changes rebuild the pause menu while it plays back in
// the window, and the live game's menu comes back after it.
TEST_F(PauseMenuRun, ReplayedLanguageChangesRebuildThePauseMenu) {
  const auto replays = dir_ / "replays";
  std::filesystem::create_directories(replays);
  const auto input = dir_.write("keys.gba-input", kLanguageScript);
  const auto recorded = testing::run_captured({rom_.string(), input.string(), "50", (dir_ / "hashes.csv").string(),
                                               "multi", library_, "--replay-record", replays.string(), "1"});
  ASSERT_EQ(recorded.error, "") << recorded.err;

  // F3 plays the replay back; the pause menu's label of "Quit to Menu" is
  // read at every event step while it plays and once it has ended.
  std::set<std::string> played;
  std::string after;
  int stage = 0;
  auto o = play_with(
      [&](Desktop& d) {
        const std::string label(d.menu_resources ? GameMenu::label(*d.menu_resources, "quit_to_menu") : "");
        if (stage == 0 && d.frames_presented == 3) {
          testing::push_key(SDLK_F3), stage = 1;
        } else if (stage == 1 && d.replays.playing) {
          played.insert(label), stage = 2;
        } else if (stage == 2) {
          if (d.replays.playing) {
            played.insert(label);
          } else {
            after = label, stage = 3;
            SDL_Event quit{};
            quit.type = SDL_QUIT;
            push(quit);
          }
        }
      },
      "999999", "0", "-", {"--replays", replays.string()});
  ASSERT_EQ(o.error, "") << o.err;
  EXPECT_EQ(stage, 3) << o.err;
  EXPECT_EQ(played, (std::set<std::string>{"QUIT TO MENU", "ZUM HAUPTMENUE"})) << o.err;
  EXPECT_EQ(after, "QUIT TO MENU");
}

// The guest's language word at 0x020303D0 picks the pause menu's
// background on the "KQVE" cartridge. The shared resources are copied
// before they change: an open options menu's old ones stay as they were
// until it receives the new ones.
TEST(GuestSettings, TheGuestsLanguagePicksThePauseMenuBackground) {
  const std::vector<std::uint8_t>& usa = testing::game_image();
  std::vector<std::uint8_t> other = usa;
  other[0xAC] = 'X';  // another cartridge code
  struct Case {
    const char* what;
    const std::vector<std::uint8_t>* image;
    std::uint32_t word;
    std::uint32_t background;  // from background 1
  };
  const Case cases[] = {
      {"first language", &usa, 0, 0},     {"third language", &usa, 2, 2},  {"the same language", &usa, 1, 1},
      {"word 3: no language", &usa, 3, 1}, {"a large word", &usa, 0x10000, 1}, {"another cartridge", &other, 2, 1},
  };
  auto base = GameMenu::from_rom(usa);
  ASSERT_TRUE(base) << base.error().message;
  base->background_index = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gba::Machine machine = gba::Machine::create(*c.image);
    ASSERT_TRUE(guest::ewram_write<std::uint32_t>(machine.bus.ewram, 0x020303D0, c.word));
    Desktop d;
    const auto before = std::make_shared<const MenuResources>(*base);
    d.menu_resources = before;
    OptionsMenuStart start;
    start.resources = before;
    d.options_menu = open_options(std::move(start));
    sync_guest_settings(d, machine.bus);
    ASSERT_TRUE(d.menu_resources);
    EXPECT_EQ(d.menu_resources->background_index, c.background);
    EXPECT_EQ(before->background_index, 1u) << "the shared resources are never changed";
    EXPECT_EQ(d.menu_resources == before, c.background == 1) << "copied only when the background changes";
    EXPECT_EQ(d.options_menu->resources, d.menu_resources) << "the open options menu receives them";
  }
}

}  // namespace
}  // namespace corvanta
