// Readers of files that a user or another program supplies: a FIFO or a
// device in a file's place is refused before anything is read, never waited
// on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "gba-core/src/exec.h"
#include "src/desktop/controls.h"
#include "src/desktop/options.h"
#include "src/game/mouse_aim.h"
#include "src/menus/localization.h"
#include "src/native/native_libraries.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"
#include "src/runner/command_line.h"
#include "src/runner/language_steps.h"
#include "src/runner/replay_steps.h"
#include "src/runner/launcher.h"
#include "src/session/input_script.h"
#include "src/session/save_media.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr std::string_view kFifo = "Not a regular file (a FIFO)";

std::vector<std::uint8_t> demo_image() {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("<accepted>") : r.error().message;
}

// Runs `read` with a guard beside it. A reader that opens or reads the FIFO
// blocking waits for a writer that never comes; after a generous deadline
// the guard plays that writer (opens the writing end and closes it), so such
// a reader returns and the test fails instead of hanging.
struct Guarded {
  std::string outcome;
  bool had_to_unblock = false;
};

Guarded read_guarded(const fs::path& fifo, const std::function<std::string()>& read) {
  std::atomic<bool> done{false};
  std::atomic<bool> unblocked{false};
  std::thread guard([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        // Succeeds only while the reader holds the reading end.
        if (const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
          ::close(fd);
          unblocked = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Guarded result{read(), false};
  done = true;
  guard.join();
  result.had_to_unblock = unblocked.load();
  return result;
}

struct Case {
  std::string name;
  fs::path place;  // the FIFO, relative to the scratch folder
  std::function<std::string(const fs::path& root)> read;
  // The expected error text; "{}" stands for the scratch folder.
  std::string message;
};

TEST(OutsideFiles, AFifoInAnyReadersPlaceIsRefusedAtOnce) {
  const std::vector<std::uint8_t> image = demo_image();
  ASSERT_FALSE(image.empty());
  const std::vector<Case> cases = {
      {"replay info.json", "replay-1/info.json",
       [&](const fs::path& root) { return outcome(load_replay(root / "replay-1", image)); }, std::string(kFifo)},
      {"replay initial.json", "replay-1/initial.json",
       [](const fs::path& root) { return outcome(read_capped(root / "replay-1" / "initial.json")); },
       std::string(kFifo)},
      {"replay input.json", "replay-1/input.json",
       [](const fs::path& root) { return outcome(read_capped(root / "replay-1" / "input.json")); },
       std::string(kFifo)},
      {"replay list", "replays/replay-1-000000001/info.json",
       [](const fs::path& root) {
         auto listed = list_replays(root / "replays");
         return listed ? fmt::format("{} replays", listed->size()) : listed.error().message;
       },
       "0 replays"},
      {"language pack", "languages/fr.json",
       [&](const fs::path& root) { return outcome(read_language_pack(root / "languages" / "fr.json", image)); },
       std::string(kFifo)},
      {"live language change", "languages/fr.json",
       [&](const fs::path& root) {
         LanguageRun run;
         run.verified = image;
         run.languages = root / "languages";
         gba::Machine machine = gba::Machine::create(image);
         ReplaySteps replays;
         return outcome(apply_live_language_change(run, machine, "fr.json", false, 3, nullptr, replays));
       },
       std::string(kFifo)},
      {"controls.cfg", "controls.cfg",
       [](const fs::path& root) { return outcome(load_controls((root / "controls.cfg").string())); },
       fmt::format("{{}}/controls.cfg: {}", kFifo)},
      {"enhanced.cfg", "enhanced.cfg",
       [](const fs::path& root) { return outcome(load_enhanced_options((root / "enhanced.cfg").string())); },
       fmt::format("{{}}/enhanced.cfg: {}", kFifo)},
      {"session aim stream", "session/aim.gba-aim",
       [](const fs::path& root) { return outcome(read_aim_stream((root / "session" / "aim.gba-aim").string())); },
       std::string(kFifo)},
      {"session input script", "session/input.gba-input",
       [](const fs::path& root) { return outcome(read_input_script(root / "session" / "input.gba-input")); },
       std::string(kFifo)},
      {"session language changes", "session/input.gba-input",
       [](const fs::path& root) { return outcome(parse_language_events(root / "session" / "input.gba-input")); },
       std::string(kFifo)},
      {"game process INPUT", "session/input.gba-input",
       [](const fs::path& root) {
         return outcome(parse_command_line(
             {"rom.gba", (root / "session" / "input.gba-input").string(), "10", "-", "multi", "lib.dll"}));
       },
       std::string(kFifo)},
      {"native manifest", "native/usa/manifest.json",
       [](const fs::path& root) { return outcome(read_native_manifest(root)); },
       fmt::format("Cannot read {{}}/native/usa/manifest.json: {}\nExtract the complete release folder.", kFifo)},
      {"native library", "native/usa/game.dll",
       [](const fs::path& root) {
         return outcome(verify_native_library(root, Library{.path = "native/usa/game.dll", .sha256 = ""}));
       },
       fmt::format("Missing native library {{}}/native/usa/game.dll: {}", kFifo)},
      {"game process native library", "native/usa/game.dll",
       [](const fs::path& root) {
         return outcome(load_native_libraries(
             {.native_execution = true, .libraries = {root / "native" / "usa" / "game.dll"}}));
       },
       fmt::format("{{}}/native/usa/game.dll: {}", kFifo)},
      {"save", "data/saves/usa.sav",
       [&](const fs::path& root) {
         gba::Machine machine = gba::Machine::create(image);
         return outcome(open_save_media(root / "data" / "saves" / "usa.sav", machine));
       },
       std::string(kFifo)},
      {"--rom", "game.gba",
       [](const fs::path& root) { return outcome(find_rom(root, (root / "game.gba").string())); },
       std::string(kFifo)},
      {"roms/ scan", "roms/game.gba",
       [](const fs::path& root) {
         auto found = find_rom(root, std::nullopt);
         // Only the first line: the rest names the folder.
         return found ? std::string("<accepted>") : found.error().message.substr(0, found.error().message.find('\n'));
       },
       "Your cartridge ROM is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path fifo = dir.path() / c.place;
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Guarded got = read_guarded(fifo, [&] { return c.read(dir.path()); });
    EXPECT_FALSE(got.had_to_unblock) << "the reader waited on the FIFO";
    EXPECT_EQ(got.outcome, fmt::format(fmt::runtime(c.message), dir.path().string()));
  }
}

// An endless device is refused before its first byte, not read up to the
// file's size cap.
TEST(OutsideFiles, AnEndlessDeviceIsRefusedBeforeAnyRead) {
  const std::vector<std::uint8_t> image = demo_image();
  const std::uint64_t before = platform::bytes_read_so_far();
  EXPECT_EQ(outcome(read_language_pack("/dev/zero", image)), "Not a regular file (a device)");
  EXPECT_EQ(outcome(read_capped("/dev/zero")), "Not a regular file (a device)");
  EXPECT_EQ(platform::bytes_read_so_far(), before);
}

}  // namespace
}  // namespace corvanta
