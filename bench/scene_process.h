// Whole game-process runs of the scene guest program for the benchmarks:
// the program accepted by its digest, child processes run to their end, and
// a scratch folder for what the runs write.
#pragma once

#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/process.h"

namespace corvanta::bench {

// A folder of this benchmark process's own under the system's temporary
// folder, made on first use and removed at exit: two benchmark programs
// running at once never share a file.
inline const std::filesystem::path& own_folder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string name = (std::filesystem::temp_directory_path() / "corvanta-bench-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) {
        throw std::filesystem::filesystem_error("mkdtemp", name, std::error_code(errno, std::generic_category()));
      }
      path = name;
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

inline const std::string kSceneLibrary = std::string(CORVANTA_BINARY_DIR) + "/native/scene_prog_one_instruction.dll";

// The build's program as a link (or copy) in own_folder(): the program keeps
// its languages folder and default controls beside itself, which must not
// be the build tree's.
inline const std::string& game_executable() {
  static const std::string path = [] {
    const auto build = std::filesystem::path(CORVANTA_BINARY_DIR) / "src" / "corvanta";
    const auto own = own_folder() / "corvanta";
    std::error_code no_link;
    std::filesystem::create_hard_link(build, own, no_link);
    if (no_link) std::filesystem::copy_file(build, own);
    return own.string();
  }();
  return path;
}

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
