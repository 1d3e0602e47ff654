// A play-mode run of the demo under SDL's dummy drivers, driven through the
// desktop's input seam and ended by a quit event.
#include <SDL.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <set>
#include <tuple>

#include "src/desktop/cheats.h"
#include "src/desktop/options.h"
#include "src/desktop/placeholder_data.h"
#include "src/game/mouse_aim.h"
#include "src/native/native_stats.h"
#include "src/platform/process.h"
#include "src/replay/replay.h"
#include "src/runner/play_mode.h"
#include "src/session/input_script.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_run.h"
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
  PlayOutcome o{testing::run_game(std::move(args)), "", ""};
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
  // A is held for a few frames (the checkerboard then writes its save); a
  // quit event follows.
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  auto [result, out, err] = play(
      dir,
      [](Desktop& d) {
        const InputCode a = d.controls.gba[0].at(0);
        (*d.host.keyboard)[a] = d.frames_presented >= 10 && d.frames_presented < 20;
        if (d.frames_presented == 40) push_quit();
      },
      {std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", "-", "0", "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_one_instruction.dll", "--save", save.string(),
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

// At the end of a window session the camera preview's summary comes before
// the desktop's presentation line.
TEST(PlayRun, TheDesktopLineFollowsThePreviewSummary) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  auto [result, out, err] = play(
      dir,
      [](Desktop& d) {
        if (d.frames_presented == 5) push_quit();
      },
      {std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", "-", "0", "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_one_instruction.dll", "--camera-preview"});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  std::vector<std::size_t> at;
  for (const char* line : {"hud_cache ", "camera_preview_stages ", "camera_preview scenes=", "desktop_present "}) {
    at.push_back(err.find(line));
    ASSERT_NE(at.back(), std::string::npos) << line << "\n" << err;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << err;
}

// Paused, the window shows its picture once and then only waits: 100 idle
// passes with nothing changing draw at most one picture; a window event
// (an expose) draws it once more.
TEST(PlayRun, APausedGameRedrawsOnlyWhenItsPictureChanges) {
  ScratchDir dir;
  int idle_passes = 0;
  std::uint64_t redraws_idle = 0, redraws_exposed = 0;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        if (d.frames_presented == 5 && !d.paused && idle_passes == 0) testing::push_key(SDLK_p);
        if (!d.paused) return;
        ++idle_passes;
        if (idle_passes == 101) {
          redraws_idle = d.redraws;
          SDL_Event expose{};
          expose.type = SDL_WINDOWEVENT;
          expose.window.event = SDL_WINDOWEVENT_EXPOSED;
          SDL_PushEvent(&expose);
        } else if (idle_passes == 110) {
          redraws_exposed = d.redraws;
          push_quit();
        }
      },
      {std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", "-", "0", "-", "play",
       std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--save", (dir / "demo.sav").string()});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  EXPECT_EQ(idle_passes, 110);
  EXPECT_LE(redraws_idle, 1u);
  EXPECT_EQ(redraws_exposed, redraws_idle + 1);
}

// A live play run started through the test helpers without --save or
// --controls writes nothing beside its cartridge: its save, controls and
// languages folder are in a scratch folder of the run's own, which goes
// when the run ends.
TEST(PlayRun, TheTestHelpersKeepALiveRunsFilesInItsOwnFolder) {
  testing::use_dummy_sdl_drivers();
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("demo.gba");
  const auto rom = dir.write("demo.gba", cartridge.image);
  const auto beside_cartridge = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.push_back(entry.path().filename().string());
    return names;
  };
  const std::vector<std::string> only_the_cartridge{"demo.gba"};
  std::vector<std::string> beside_while_running;
  std::filesystem::path run_folder;
  bool own_languages = false, own_controls = false;
  HostInput input;
  input.keyboard = std::vector<std::uint8_t>(512, 0);
  input.mouse = MouseState{};
  input.before_events = [&](Desktop& d) {
    if (d.frames_presented != 3 || !run_folder.empty()) return;
    run_folder = run_executable_path().value().parent_path();
    own_languages = std::filesystem::exists(run_folder / "languages" / "en.json");
    own_controls = std::filesystem::exists(run_folder / "controls.cfg");
    beside_while_running = beside_cartridge();
    push_quit();
  };
  set_default_host_input(input);
  const auto o = testing::run_captured(
      {rom.string(), "-", "0", "-", "play", std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll"});
  set_default_host_input({});
  ASSERT_EQ(o.error, "") << o.err;
  ASSERT_FALSE(run_folder.empty()) << o.err;
  EXPECT_NE(run_folder, platform::executable_path().value().parent_path());
  EXPECT_TRUE(own_languages) << o.err;
  EXPECT_TRUE(own_controls) << o.err;
  EXPECT_FALSE(std::filesystem::exists(run_folder));
  EXPECT_EQ(beside_while_running, only_the_cartridge);
  EXPECT_EQ(beside_cartridge(), only_the_cartridge);
}

// The guest runs its main-menu code every frame: the runner marks the frame,
// so the panel sends level select, whose masks reach the guest one step per
// 6 frames (the session's input holds the live key mask of every frame).
TEST(PlayRun, CheatPanelSendsLevelSelectWhileTheGuestShowsItsMainMenu) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("main_menu.gba");
  const std::string& rom = cartridge.path;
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

namespace corvanta {
namespace {

using testing::push_key;

// A language change chosen in the options menu that cannot be made (a run
// with --interpreter never switches live) keeps the language in use and
// says so on the overlay's status line as well as on standard error; the
// saved options keep the language in use, not the one that failed.
TEST(PlayRun, AFailedLanguageChangeShowsItsStatus) {
  struct Case {
    std::optional<std::string> chosen;  // none: "Original game / ROM"
  };
  for (const Case& c : {Case{std::nullopt}, Case{"zz.json"}}) {
    const std::string what = c.chosen.value_or("original");
    ScratchDir dir;
    int stage = 0;
    std::optional<std::string> status;
    auto [result, out, err] = play(
        dir,
        [&](Desktop& d) {
          if (stage == 0 && d.frames_presented == 5) {
            open_options_menu(d, d.settings, false);
            d.options_menu->page = OptionsPage::Language;  // "Original game / ROM"
            testing::push_key(SDLK_RETURN), stage = 1;
          } else if (stage == 1 && d.options_menu && d.options_menu->language_changed) {
            d.options_menu->language = c.chosen;
            d.options_menu->page = OptionsPage::Main;
            d.options_menu->selection = 9;  // "Save and return"
            testing::push_key(SDLK_RETURN), stage = 2;
          } else if (stage == 2 && !d.options_menu) {
            status = d.replays.status;
            push_quit(), stage = 3;
          }
        },
        {std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", "-", "0", "-", "play",
         std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll", "--interpreter", "--save",
         (dir / "demo.sav").string()});
    ASSERT_TRUE(result) << what << ": " << result.error().message << "\n" << err;
    EXPECT_EQ(stage, 3) << what << ": " << err;
    EXPECT_EQ(status, "Language could not be loaded; see console") << what << ": " << err;
    EXPECT_NE(err.find("Language unchanged: Live language changes require native mode\n"), std::string::npos)
        << what << ": " << err;
    auto saved = load_enhanced_options((dir / "config" / "enhanced.cfg").string());
    ASSERT_TRUE(saved.has_value()) << what;
    EXPECT_EQ(saved->language, std::nullopt) << what << ": the language in use";
  }
}

// F2 on the checkerboard's menu screen is swallowed without a recording; F3 plays
// back a replay recorded headless; F4 lists the folder, Escape closes the
// list, and the window is closed.
TEST(PlayRun, ReplaysAreListedAndPlayedBackInTheWindow) {
  ScratchDir dir;
  const auto replays = dir / "replays";
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  const std::string& demo = cartridge.path;
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_one_instruction.dll";
  std::filesystem::create_directories(replays);
  const auto script_file = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  const auto recorded = testing::run_captured({demo, script_file.string(), "25", (dir / "hashes.csv").string(),
                                               "multi", native, "--replay-record", replays.string(), "5"});
  ASSERT_EQ(recorded.error, "") << recorded.err;

  int stage = 0;
  bool saw_playback = false, recording_refused = false;
  std::vector<ReplayListEntry> listed;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        const auto presented = d.frames_presented;
        if (stage == 0 && presented == 5) {
          push_key(SDLK_F2), stage = 1;
        } else if (stage == 1 && presented == 10) {
          recording_refused = !d.replays.request && !d.replays.recording;
          push_key(SDLK_F3), stage = 2;
        } else if (stage == 2 && d.replays.playing) {
          saw_playback = true, stage = 3;
        } else if (stage == 3 && !d.replays.playing && presented >= 35) {
          push_key(SDLK_F4), stage = 4;
        } else if (stage == 4 && d.replays.list_open) {
          listed = d.replays.entries;
          push_key(SDLK_ESCAPE), stage = 5;
        } else if (stage == 5 && !d.replays.list_open) {
          push_quit(), stage = 6;
        }
      },
      {demo, "-", "0", "-", "play", native, "--save", (dir / "usa.sav").string(), "--replays", replays.string()});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;

  EXPECT_EQ(stage, 6) << err;
  EXPECT_TRUE(recording_refused);
  EXPECT_TRUE(saw_playback) << err;
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(replays)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u) << err;
  EXPECT_NE(err.find(fmt::format("Replay started: {}\n", saved[0].string())), std::string::npos) << err;
  EXPECT_EQ(err.find("Replay diverged"), std::string::npos) << err;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, saved[0]);
  EXPECT_TRUE(listed[0].label.ends_with("   00:00")) << listed[0].label;
  // The 20 played-back frames were presented, but the live game went on
  // from the frame where the playback began.
  const auto presents_at = err.find("desktop_present frames=");
  ASSERT_NE(presents_at, std::string::npos);
  const std::uint64_t presents = std::stoull(err.substr(presents_at + 23));
  EXPECT_NE(out.find(fmt::format("mode=play frames={} ", presents - 20)), std::string::npos) << out << err;
}

// The pause-menu guest in play (an on-foot player, no menu): F2 starts a
// recording and F2 saves it; F3 plays it back in the window once it has
// loaded. The playback counts native calls from zero, and its end gives the
// live game's counts back without the playback's.
TEST(PlayRun, F2RecordsInGameplayAndThePlaybackKeepsTheLiveStatisticsApart) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("pause_menu.gba");
  const std::string& rom = cartridge.path;
  const auto replays = dir / "replays";
  std::filesystem::create_directories(replays);
  int stage = 0;
  std::uint64_t live_calls = 0, playback_calls = 0, resumed_calls = 0;
  bool fresh_at_start = false;
  std::optional<std::string> saved_status;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        const std::uint64_t calls = native_stats().native_calls;
        const auto presented = d.frames_presented;
        if (stage == 0 && presented == 5) {
          push_key(SDLK_F2), stage = 1;
        } else if (stage == 1 && d.replays.recording && presented == 30) {
          push_key(SDLK_F2), stage = 2;
        } else if (stage == 2 && !d.replays.recording) {
          saved_status = d.replays.status;
          live_calls = calls;
          push_key(SDLK_F3), stage = 3;
        } else if (stage == 3 && d.replays.playing) {
          fresh_at_start = calls < live_calls;
          playback_calls = calls, stage = 4;
        } else if (stage == 3) {
          live_calls = calls;  // the live game runs on while the replay loads
        } else if (stage == 4 && d.replays.playing) {
          playback_calls = calls;
        } else if (stage == 4) {
          resumed_calls = calls;
          push_quit(), stage = 5;
        }
      },
      {rom, "-", "0", "-", "play", std::string(CORVANTA_BINARY_DIR) + "/native/pause_menu_one_instruction.dll",
       "--save", (dir / "game.sav").string(), "--replays", replays.string()});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  ASSERT_EQ(stage, 5) << err;
  EXPECT_EQ(saved_status, "Replay saved");
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(replays)) saved.push_back(entry.path());
  ASSERT_EQ(saved.size(), 1u) << err;
  EXPECT_NE(err.find(fmt::format("Replay saved: {}\n", saved[0].string())), std::string::npos) << err;
  EXPECT_NE(err.find(fmt::format("Replay started: {}\n", saved[0].string())), std::string::npos) << err;
  EXPECT_EQ(err.find("Replay diverged"), std::string::npos) << err;
  auto loaded = load_replay(saved[0], cartridge.bytes());
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_GE(loaded->frames.size(), 20u);
  // Native calls: the playback's start from zero; the live count returns
  // after it, without the playback's.
  ASSERT_GT(live_calls, 0u);
  ASSERT_GT(playback_calls, 0u);
  EXPECT_TRUE(fresh_at_start);
  EXPECT_GE(resumed_calls, live_calls);
  EXPECT_LT(resumed_calls, live_calls + playback_calls);
}

// Mouse aim on foot: the pause-menu guest shows the aim it reads at the
// game's aiming site as its backdrop colour. The aim rows the live run
// writes beside its keys in the session, played back headless, give the
// live run's frame hashes; the keys alone do not.
TEST(PlayRun, MouseAimRowsPlayBackHeadlessWithTheLiveHashes) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("pause_menu.gba");
  const std::string& rom = cartridge.path;
  const auto native = std::string(CORVANTA_BINARY_DIR) + "/native/pause_menu_one_instruction.dll";
  const auto session = dir / "session";
  constexpr std::uint64_t kFrames = 60;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        // The aim binding (the right button) held from frame 10 to 45 with
        // the pointer going round the player at the picture's centre, one
        // eighth of a turn every 4 frames.
        const auto f = d.frames_presented;
        int w = 0, h = 0;
        SDL_GetWindowSize(d.window, &w, &h);
        const double turn = static_cast<double>(f / 4) * std::numbers::pi / 4;
        d.host.mouse_focus = true;
        d.host.mouse = MouseState{static_cast<int>(w * (0.5 + 0.3 * std::sin(turn))),
                                  static_cast<int>(h * (0.5 - 0.3 * std::cos(turn))), f >= 10 && f < 45 ? 4u : 0u};
        if (f == kFrames) push_quit();
      },
      {rom, "-", "0", (dir / "live.csv").string(), "play", native, "--save", (dir / "game.sav").string(),
       "--record-session", session.string()});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  const std::string aim = testing::read_file(session / "aim.gba-aim");
  auto rows = read_aim_stream((session / "aim.gba-aim").string());
  ASSERT_TRUE(rows) << rows.error().message << aim;
  std::set<std::uint16_t> angles;
  for (const AimSample& row : *rows) {
    if (row.angle) angles.insert(*row.angle);
  }
  EXPECT_GE(angles.size(), 4u) << aim;

  // Headless, the session's keys with the aim beside them, then without.
  auto headless = [&](const std::filesystem::path& hashes) {
    const auto r = testing::run_captured(
        {rom, (session / "input.gba-input").string(), std::to_string(kFrames), hashes.string(), "multi", native});
    EXPECT_EQ(r.error, "") << r.err;
    return testing::read_file(hashes);
  };
  const std::string live = testing::read_file(dir / "live.csv");
  ASSERT_NE(live.find(fmt::format("\n{},", kFrames)), std::string::npos) << live;
  EXPECT_EQ(headless(dir / "replayed.csv"), live);
  std::filesystem::remove(session / "aim.gba-aim");
  EXPECT_NE(headless(dir / "keys-only.csv"), live) << "the picture follows the aim";
}

// Mouse aim in the demo's default view (Enhanced, Wide): with the Aim
// binding (the right button) held, the pointer left of the character and
// then right of it turns the aim the guest reads to the left (768) and to
// the right (256). The wide view finds the player sprite to aim from.
TEST(PlayRun, MouseAimFollowsThePointerInTheDemosWideView) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("demo.gba");
  struct Phase {
    const char* where;
    double x;  // the pointer, as a share of the window's width
    std::uint64_t first, last;
    std::uint16_t angle;
  };
  const Phase phases[] = {{"left", 0.15, 30, 59, 768}, {"right", 0.85, 60, 89, 256}};
  std::vector<std::optional<std::uint16_t>> seen(std::size(phases));
  bool found = false;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        const auto f = d.frames_presented;
        const InputCode a = d.controls.gba[0].at(0);
        (*d.host.keyboard)[a] = f >= 5 && f < 8;  // A starts the game
        int w = 0, h = 0;
        SDL_GetWindowSize(d.window, &w, &h);
        d.host.mouse_focus = true;
        d.host.mouse = MouseState{w / 2, h / 2, 0};
        for (std::size_t i = 0; i < std::size(phases); ++i) {
          if (f < phases[i].first || f > phases[i].last) continue;
          d.host.mouse = MouseState{static_cast<int>(w * phases[i].x), static_cast<int>(h * 0.7), 4u};
          found = found || (d.aim_presentation && d.aim_presentation->found);
          if (f == phases[i].last && d.aim_active) seen[i] = d.aim_angle;
        }
        if (f == 95) push_quit();
      },
      {cartridge.path, "-", "0", "-", "play", std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll",
       "--camera-preview"});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  EXPECT_TRUE(found) << err;
  for (std::size_t i = 0; i < std::size(phases); ++i) {
    SCOPED_TRACE(phases[i].where);
    ASSERT_TRUE(seen[i].has_value()) << err;
    // Within an eighth of a turn: the pointer lies a little below the
    // character.
    const int off = (static_cast<int>(*seen[i]) - phases[i].angle + 1536) % 1024 - 512;
    EXPECT_LT(std::abs(off), 128) << *seen[i];
  }
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// Key presses pushed in one pass; each is handled in order.
void push_keys(std::initializer_list<SDL_Keycode> keys) {
  for (SDL_Keycode key : keys) testing::push_key(key);
}

// P then Escape open the options menu over the paused game.
void open_options() { push_keys({SDLK_p, SDLK_ESCAPE}); }

// The run's settings are one record: those saved in the options menu are
// the ones the picture shows and the recordings carry, and a replay plays
// back with its own (the renderer stays the viewer's) while the live game
// gets its own back afterwards.
TEST(PlayRun, RecordingsCarryTheOptionsMenuSettingsAndPlaybackShowsTheReplays) {
  ScratchDir dir;
  const testing::AcceptedCartridge cartridge("pause_menu.gba");
  const auto replays = dir / "replays";
  int stage = 0, passes = 0;
  std::uint64_t recorded_from = 0, shown_from = 0;
  std::optional<PresentationSettings> live_before, live_after;
  std::set<std::tuple<RendererMode, AspectMode, HudSize>> shown_in_playback;
  auto [result, out, err] = play(
      dir,
      [&](Desktop& d) {
        const auto presented = d.frames_presented;
        if (++passes == 3000) push_quit();  // a stage that never comes fails below
        auto record_for = [&](int next) {
          if (!d.replays.recording && recorded_from == 0) {
            push_keys({SDLK_F2}), recorded_from = presented;
          } else if (d.replays.recording && presented >= recorded_from + 10) {
            push_keys({SDLK_F2}), recorded_from = 0, stage = next;
          }
        };
        switch (stage) {
          case 0:  // the saved defaults (aspect Wide), recorded
            if (presented >= 5) record_for(1);
            break;
          case 1:
            if (!d.replays.recording) open_options(), stage = 2;
            break;
          case 2:  // renderer Original; aspect Original; all HUD 85 %; save
            if (!d.options_menu) break;
            push_keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RIGHT, SDLK_DOWN, SDLK_RETURN, SDLK_DOWN,
                       SDLK_RIGHT, SDLK_ESCAPE, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN, SDLK_LEFT, SDLK_ESCAPE, SDLK_DOWN,
                       SDLK_DOWN, SDLK_RETURN});
            stage = 3;
            break;
          case 3:
            if (!d.options_menu) push_keys({SDLK_p}), stage = 4;
            break;
          case 4:
            if (!d.paused) record_for(5);
            break;
          case 5:
            if (!d.replays.recording) open_options(), stage = 6;
            break;
          case 6:  // renderer Enhanced and aspect Wide again; save
            if (!d.options_menu) break;
            push_keys({SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RIGHT, SDLK_DOWN, SDLK_RETURN, SDLK_DOWN,
                       SDLK_RIGHT, SDLK_ESCAPE, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_DOWN, SDLK_RETURN});
            stage = 7;
            break;
          case 7:
            if (!d.options_menu) push_keys({SDLK_p}), stage = 8;
            break;
          case 8:  // the latest replay (aspect Original) plays back
            if (d.paused) break;
            live_before = d.settings;
            push_keys({SDLK_F3}), stage = 9;
            break;
          case 9:  // the settings of each frame presented since the playback started
            if (d.replays.playing && shown_from == 0) {
              shown_from = presented;
            } else if (d.replays.playing && presented > shown_from) {
              shown_in_playback.emplace(d.settings.renderer, d.settings.aspect, d.settings.hud.radar);
            } else if (!d.replays.playing && shown_from != 0) {
              shown_from = presented, stage = 10;
            }
            break;
          case 10:  // those of the first live frame presented after it
            if (presented > shown_from) live_after = d.settings, push_quit(), stage = 11;
            break;
          default: break;
        }
      },
      {cartridge.path, "-", "0", "-", "play", std::string(CORVANTA_BINARY_DIR) + "/native/pause_menu_one_instruction.dll",
       "--save", (dir / "game.sav").string(), "--replays", replays.string()});
  ASSERT_TRUE(result) << result.error().message << "\n" << err;
  ASSERT_EQ(stage, 11) << err;

  // Oldest first: the saved defaults, then the options menu's choices, in
  // the start record and in every frame.
  std::vector<std::filesystem::path> saved;
  for (const auto& entry : std::filesystem::directory_iterator(replays)) saved.push_back(entry.path());
  std::ranges::sort(saved);
  ASSERT_EQ(saved.size(), 2u) << err;
  const HudSettings large{HudSize::Large, HudSize::Large, HudSize::Large};
  const PresentationSettings expected[] = {
      {RendererMode::Enhanced, TextureMode::Perspective, HudSettings{}, AspectMode::Wide},
      {RendererMode::Original, TextureMode::Perspective, large, AspectMode::Original},
  };
  for (std::size_t i = 0; i < saved.size(); ++i) {
    auto replay = load_replay(saved[i], cartridge.bytes());
    ASSERT_TRUE(replay) << replay.error().message;
    EXPECT_EQ(replay->initial.settings, expected[i]) << debug_text(replay->initial.settings);
    ASSERT_FALSE(replay->frames.empty());
    EXPECT_TRUE(std::ranges::all_of(replay->frames, [&](const Frame& f) { return f.settings == expected[i]; }))
        << "first frame: " << debug_text(replay->frames[0].settings);
  }
  // Live: Enhanced, Wide, 85 %. The playback shows the replay's aspect and
  // HUD with the viewer's renderer; the live settings come back after it.
  const PresentationSettings live{RendererMode::Enhanced, TextureMode::Perspective, large, AspectMode::Wide};
  ASSERT_TRUE(live_before && live_after);
  EXPECT_EQ(*live_before, live) << debug_text(*live_before);
  EXPECT_EQ(shown_in_playback, (std::set<std::tuple<RendererMode, AspectMode, HudSize>>{
                                   {RendererMode::Enhanced, AspectMode::Original, HudSize::Large}}));
  EXPECT_EQ(*live_after, live) << debug_text(*live_after);
}

}  // namespace
}  // namespace corvanta
