// Whole game-process runs of the scene guest program for the benchmarks:
// the program accepted by its digest, and child processes run to their end.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/process.h"

namespace corvanta::bench {

inline const std::string kSceneLibrary = std::string(CORVANTA_BINARY_DIR) + "/native/scene_prog_one_instruction.dll";
inline const std::string kGameExecutable = std::string(CORVANTA_BINARY_DIR) + "/src/corvanta";

// The scene program's path, its digest accepted for the game process; none
// (and the benchmark skipped) when it is missing.
inline std::optional<std::string> accepted_scene_rom(benchmark::State& state) {
  const std::string rom = std::string(CORVANTA_FIXTURE_DIR) + "/scene_prog.gba";
  auto image = platform::read_file(rom);
  if (!image) {
    state.SkipWithError("scene_prog.gba missing");
    return std::nullopt;
  }
  ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(*image).c_str(), 1);
  return rom;
}

// Runs the child to its end; none (the benchmark skipped, naming `log`)
// when it cannot start or fails.
inline std::optional<platform::ExitStatus> run_child(benchmark::State& state, const platform::SpawnRequest& request,
                                                     const std::string& log) {
  auto child = platform::spawn_process(request);
  if (!child) {
    state.SkipWithError(child.error().message.c_str());
    return std::nullopt;
  }
  auto status = platform::wait_process(*child);
  if (!status || !status->success()) {
    state.SkipWithError(("the game process failed; see " + log).c_str());
    return std::nullopt;
  }
  return *status;
}

}  // namespace corvanta::bench
