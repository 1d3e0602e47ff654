// A play-mode run of the demo under SDL's dummy drivers, driven through the
// desktop's input seam and ended by a quit event.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>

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

namespace corvanta {
namespace {

void push_key_event(SDL_Keycode key) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
}

TEST(PlayRun, ReplaysAreListedAndPlayedBackInTheWindow) {
  testing::use_dummy_sdl_drivers();
  ScratchDir dir;
  const auto controls = dir / "config" / "controls.cfg";
  const auto replays = dir / "replays";
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll";
  std::filesystem::create_directories(dir / "config");
  dir.write("config/enhanced.cfg", "Fullscreen = false\n");
  // A replay of 20 frames, recorded headless.
  std::filesystem::create_directories(replays);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto script_file = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  auto recorded = run_game_process({std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", script_file.string(), "25",
                                    (dir / "hashes.csv").string(), "multi", native, "--replay-record",
                                    replays.string(), "5"});
  (void)::testing::internal::GetCapturedStdout();
  const std::string record_err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(recorded) << recorded.error().message << record_err;

  // F2 on the demo's menu screen is swallowed without a recording; F3 plays
  // the replay back; then F4 lists the folder, Escape closes the list and
  // the window is closed.
  struct Script {
    int stage = 0;
    bool saw_playback = false, recording_refused = false;
    std::size_t listed = 0;
    std::string label;
  };
  auto script = std::make_shared<Script>();
  HostInput input;
  input.keyboard = std::vector<std::uint8_t>(512, 0);
  input.mouse = MouseState{};
  input.before_events = [script](Desktop& d) {
    Script& s = *script;
    const auto presented = d.frames_presented;
    if (s.stage == 0 && presented == 5) {
      push_key_event(SDLK_F2), s.stage = 1;
    } else if (s.stage == 1 && presented == 10) {
      s.recording_refused = !d.replays.request && !d.replays.recording;
      push_key_event(SDLK_F3), s.stage = 2;
    } else if (s.stage == 2 && d.replays.playing) {
      s.saw_playback = true, s.stage = 3;
    } else if (s.stage == 3 && !d.replays.playing && presented >= 35) {
      push_key_event(SDLK_F4), s.stage = 4;
    } else if (s.stage == 4 && d.replays.list_open) {
      s.listed = d.replays.entries.size();
      if (s.listed) s.label = d.replays.entries[0].label;
      push_key_event(SDLK_ESCAPE), s.stage = 5;
    } else if (s.stage == 5 && !d.replays.list_open) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
      s.stage = 6;
    }
  };
  set_default_host_input(input);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_game_process({std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", "-", "0", "-", "play", native,
                                  "--save", (dir / "usa.sav").string(), "--controls", controls.string(), "--replays",
                                  replays.string()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  set_default_host_input({});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;

  EXPECT_EQ(script->stage, 6) << err;
  EXPECT_TRUE(script->recording_refused);
  EXPECT_TRUE(script->saw_playback) << err;
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(replays)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u) << err;
  EXPECT_NE(err.find(fmt::format("Replay started: {}\n", saved[0].string())), std::string::npos) << err;
  EXPECT_EQ(err.find("Replay diverged"), std::string::npos) << err;
  EXPECT_EQ(script->listed, 1u);
  EXPECT_TRUE(script->label.ends_with("   00:00")) << script->label;
  // The 20 played-back frames were presented, but the live game went on
  // from the frame where the playback began.
  const auto presents_at = err.find("desktop_present frames=");
  ASSERT_NE(presents_at, std::string::npos);
  const std::uint64_t presents = std::stoull(err.substr(presents_at + 23));
  EXPECT_NE(out.find(fmt::format("mode=play frames={} ", presents - 20)), std::string::npos) << out << err;
}

}  // namespace
}  // namespace corvanta
