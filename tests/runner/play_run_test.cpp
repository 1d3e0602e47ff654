// A play-mode run of the demo under SDL's dummy drivers, driven through the
// desktop's input seam and ended by a quit event.
#include <SDL.h>
#include <gtest/gtest.h>

#include "src/runner/game_process.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

TEST(PlayRun, QuitEndsTheRunWithItsSaveSessionAndNoLock) {
  testing::use_dummy_sdl_drivers();
  ScratchDir dir;
  const auto save = dir / "usa.sav";
  const auto session = dir / "session";
  const auto controls = dir / "config" / "controls.cfg";
  std::filesystem::create_directories(dir / "config");
  dir.write("config/enhanced.cfg", "Fullscreen = false\n");

  // A is held for a few frames (the demo then writes its save); a quit
  // event follows.
  HostInput input;
  input.keyboard = std::vector<std::uint8_t>(512, 0);
  input.mouse = MouseState{};
  input.before_events = [](Desktop& d) {
    const InputCode a = d.controls.gba[0].at(0);
    (*d.host.keyboard)[a] = d.frames_presented >= 10 && d.frames_presented < 20;
    if (d.frames_presented == 40) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  set_default_host_input(input);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_game_process({std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", "-", "0", "-", "play",
                                  std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--save",
                                  save.string(), "--controls", controls.string(), "--record-session",
                                  session.string(), "--enhanced-audio"});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_default_host_input({});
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

}  // namespace
}  // namespace corvanta
