// One whole game-process run inside a test, with its standard output and
// error captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/runner/game_process.h"

namespace corvanta::testing {

struct RunOutcome {
  std::string error;  // empty on success
  std::string out;
  std::string err;
};

inline RunOutcome run_captured(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = run_game_process(std::move(args));
  RunOutcome o;
  o.out = ::testing::internal::GetCapturedStdout();
  o.err = ::testing::internal::GetCapturedStderr();
  if (!result) o.error = result.error().message;
  return o;
}

}  // namespace corvanta::testing
