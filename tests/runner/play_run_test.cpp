// A play-mode run of the demo under SDL's dummy drivers, driven through the
// desktop's input seam and ended by a quit event.
#include <SDL.h>
#include <gtest/gtest.h>

#include <functional>

#include "src/common/sha256.h"
#include "src/desktop/cheats.h"
#include "src/desktop/placeholder_data.h"
#include "src/runner/game_process.h"
#include "src/runner/input_script.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

struct PlayOutcome {
  Result<void> result;
  std::string out, err;
};

// A windowed play run with held input from the test: a scratch config
// folder, the given per-frame input step, and these arguments after
// "--controls".
PlayOutcome play(ScratchDir& dir, std::function<void(Desktop&)> step, std::vector<std::string> args) {
  testing::use_dummy_sdl_drivers();
  std::filesystem::create_directories(dir / "config");
  dir.write("config/enhanced.cfg", "Fullscreen = false\n");
  HostInput input;
  input.keyboard = std::vector<std::uint8_t>(512, 0);
  input.mouse = MouseState{};
  input.before_events = std::move(step);
  set_default_host_input(input);
  const auto controls = args.size() > 6 ? args.begin() + 6 : args.end();
  args.insert(controls, {"--controls", (dir / "config" / "controls.cfg").string()});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  PlayOutcome o{run_game_process(std::move(args)), "", ""};
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  set_default_host_input({});
  return o;
}

void push_quit() {
  SDL_Event quit{};
  quit.type = SDL_QUIT;
  SDL_PushEvent(&quit);
}

TEST(PlayRun, QuitEndsTheRunWithItsSaveSessionAndNoLock) {
  ScratchDir dir;
  const auto save = dir / "usa.sav";
  const auto session = dir / "session";
  // A is held for a few frames (the demo then writes its save); a quit
  // event follows.
  auto [result, out, err] = play(
      dir,
      [](Desktop& d) {
        const InputCode a = d.controls.gba[0].at(0);
        (*d.host.keyboard)[a] = d.frames_presented >= 10 && d.frames_presented < 20;
        if (d.frames_presented == 40) push_quit();
      },
      {std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", "-", "0", "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--save", save.string(),
       "--record-session", session.string(), "--enhanced-audio"});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;

  EXPECT_NE(out.find("window_title=Corvanta: Enhanced | Native dispatch: "), std::string::npos) << out;
  EXPECT_NE(out.find("mode=play frames=40 "), std::string::npos) << out;
  EXPECT_NE(err.find("desktop_present frames=40 "), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(save)) << err;
  EXPECT_FALSE(std::filesystem::exists(dir / "usa.sav.lock"));
  EXPECT_TRUE(std::filesystem::exists(session / "summary.txt"));
  // The session holds the live key mask: A pressed from frame 10.
  const std::string keys = testing::read_file(session / "input.gba-input");
  EXPECT_NE(keys.find("\n10 3fe\n"), std::string::npos) << keys;
  // The frame profile carries the presentation columns.
  const std::string profile = testing::read_file(session / "frame-profile.csv");
  const auto second_row = profile.find('\n', profile.find('\n') + 1) + 1;
  const std::string row = profile.substr(second_row, profile.find('\n', second_row) - second_row);
  EXPECT_TRUE(row.starts_with("2,")) << row;
  EXPECT_FALSE(row.ends_with(",0,0")) << "present interval and lateness: " << row;
}

// The guest runs its main-menu code every frame: the runner marks the frame,
// so the panel sends level select, whose masks reach the guest one step per
// 6 frames (the session's input holds the live key mask of every frame).
TEST(PlayRun, CheatPanelSendsLevelSelectWhileTheGuestShowsItsMainMenu) {
  ScratchDir dir;
  const auto rom = std::string(CORVANTA_FIXTURE_DIR) + "/main_menu.gba";
  const std::string image = testing::read_file(rom);
  ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                            image.size())).c_str(), 1);
  const auto session = dir / "session";
  constexpr std::uint64_t kPressFrame = 5;
  std::optional<std::uint64_t> menu_frame_seen;
  bool open_after = true;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        if (d.frames_presented == kPressFrame) {
          menu_frame_seen = d.cheat.main_menu_frame;
          for (SDL_Event e : {testing::key_event(SDLK_F12, KMOD_LCTRL), testing::key_event(SDLK_9)}) {
            SDL_PushEvent(&e);
          }
        }
        if (d.frames_presented == 120) {
          open_after = d.cheat.open;
          push_quit();
        }
      },
      {rom, "-", "0", "-", "play", std::string(CORVANTA_BINARY_DIR) + "/native/main_menu_one_instruction.dll",
       "--save", (dir / "menu.sav").string(), "--record-session", session.string()});
  ::unsetenv("CORVANTA_TEST_ROM_SHA256");
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  // The pass of frame 5 (5 frames shown so far) finds frame 4 marked.
  EXPECT_EQ(menu_frame_seen, kPressFrame - 1) << "the runner marks each frame that runs the main-menu code";
  EXPECT_NE(err.find("Cheat sequence: Level select (main menu)\n"), std::string::npos) << err;
  EXPECT_FALSE(open_after) << "level select closes the panel when it ends";

  // The frames' masks from the recorded rows, against the table's sequence.
  auto script = read_input_script(session / "input.gba-input");
  ASSERT_TRUE(script) << script.error().message;
  auto mask_at = [&](std::uint64_t frame) {
    KeyMask mask = kNoKeys;
    for (const InputRow& row : script->rows) {
      if (row.frame <= frame) mask = row.mask;
    }
    return mask;
  };
  const GuestCheatCodes& codes = guest_cheat_codes();
  std::vector<KeyMask> steps{kNoKeys};
  for (KeyMask s : codes.steps[kLevelSelectEntry]) steps.insert(steps.end(), {s, kNoKeys});
  steps.insert(steps.end(), {codes.level_select_extra[0], codes.level_select_extra[1], kNoKeys});
  // The first queued mask is the pressing frame's own.
  const std::uint64_t first = kPressFrame;
  for (std::size_t i = 0; i < steps.size() * kCheatStepFrames; ++i) {
    EXPECT_EQ(mask_at(first + i), steps[i / kCheatStepFrames]) << "frame " << first + i;
  }
}

}  // namespace
}  // namespace corvanta
