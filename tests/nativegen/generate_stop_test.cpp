// An interrupt during the generation of a large code set stops it at once:
// SIGINT arrives as the first unit is written, and only a few units more
// are written before the generation ends with the interrupt's line (without
// its checks it wrote every unit first). The interrupt's flag lasts for the
// process, so the interrupted generation runs in a child process.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "src/nativegen/generate_sources.h"
#include "src/platform/signals.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::nativegen {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

CodeSet straight_code_of(std::uint32_t instructions) {
  CodeSet code;
  for (std::uint32_t i = 0; i < instructions; ++i) code.add(0x08000000 + 4 * i, 0xE1A00000, Way::Static);  // mov r0, r0
  return code;
}

GenerateFolders folders_in(const fs::path& dir) {
  const GenerateFolders folders{dir / "src", dir / "obj", dir / "logs", dir / "fresh"};
  for (const fs::path& f : {folders.src, folders.obj, folders.logs, folders.fresh}) fs::create_directories(f);
  return folders;
}

std::size_t units_written(const fs::path& src) {
  std::size_t units = 0;
  for (const auto& entry : fs::directory_iterator(src))
    if (entry.path().extension() == ".cpp") ++units;
  return units;
}

constexpr std::uint32_t kInstructions = 100'000;
constexpr unsigned kJobs = 64;  // many small units

TEST(GenerateStop, AnInterruptStopsTheGenerationWithinAUnit) {
  // The whole generation, for its number of units.
  const ScratchDir whole;
  CodeSet code = straight_code_of(kInstructions);
  const auto all = generate_sources(code, LibraryKind::OneInstruction, CompilerFamily::Gcc, kJobs, folders_in(whole.path()));
  ASSERT_TRUE(all) << all.error().message;
  const std::size_t total = all->compiles.size();
  ASSERT_GE(total, 100u);

  const ScratchDir dir;
  const GenerateFolders folders = folders_in(dir.path());
  EXPECT_EXIT(
      {
        platform::catch_interrupts();
        CodeSet interrupted = straight_code_of(kInstructions);
        // SIGINT as soon as the first unit is on disk.
        std::thread watcher([&] {
          while (units_written(folders.src) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          ::kill(::getpid(), SIGINT);
        });
        const auto made =
            generate_sources(interrupted, LibraryKind::OneInstruction, CompilerFamily::Gcc, kJobs, folders);
        watcher.join();
        const std::size_t written = units_written(folders.src);
        const bool stopped = !made && made.error().message == kInterrupted;
        fmt::print(stderr, "{} of {} units written, {}\n", written, total,
                   stopped ? "stopped" : made ? "finished" : made.error().message);
        std::exit(stopped && written <= total / 4 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "stopped");
}

}  // namespace
}  // namespace corvanta::nativegen
