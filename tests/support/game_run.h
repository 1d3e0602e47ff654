// Whole game-process runs inside a test. Each run keeps every output that
// would otherwise land in a shared place in a scratch folder of its own: the
// save of live play (else beside the cartridge, a shared fixture), the
// languages folder and controls.cfg (else beside the test program) and the
// replays folder (else in the working directory). Options the caller gives
// win; the folder is removed when the run returns.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "src/runner/game_process.h"
#include "src/runner/play_mode.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::testing {

struct RunOutcome {
  std::string error;  // empty on success
  std::string out;
  std::string err;
};

inline Result<void> run_game(std::vector<std::string> args) {
  const ScratchDir own;
  const auto given = [&](std::string_view option) { return std::ranges::find(args, option) != args.end(); };
  // The program takes ROM, INPUT, FRAMES, HASHES and the mode first; live
  // play ("-" as INPUT) is the one run with a save by default.
  const bool live_play = args.size() >= 5 && args[1] == "-" && args[4] == "play";
  if (live_play && !given("--save")) args.insert(args.end(), {"--save", (own / "game.sav").string()});
  if (!given("--replays")) args.insert(args.end(), {"--replays", (own / "replays").string()});
  struct StandIn {
    explicit StandIn(const ScratchDir& dir) { set_run_executable_path(dir / "corvanta"); }
    ~StandIn() { set_run_executable_path(std::nullopt); }
  } const stand_in(own);
  return run_game_process(std::move(args));
}

// run_game with its standard output and error captured.
inline RunOutcome run_captured(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_game(std::move(args));
  RunOutcome o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  if (!result) o.error = result.error().message;
  return o;
}

}  // namespace corvanta::testing
