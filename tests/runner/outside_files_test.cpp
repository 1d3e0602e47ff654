// Readers and writers of files in the user's folders: a FIFO or a device
// in a file's place is refused before anything is read or written, never
// waited on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "gba-core/src/exec.h"
#include "src/desktop/controls.h"
#include "src/desktop/options.h"
#include "src/game/mouse_aim.h"
#include "src/menus/localization.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_libraries.h"
#include "src/platform/files.h"
#include "src/replay/replay.h"
#include "src/runner/command_line.h"
#include "src/runner/frame_captures.h"
#include "src/runner/language_steps.h"
#include "src/runner/replay_steps.h"
#include "src/runner/launcher.h"
#include "src/runner/session_recorder.h"
#include "src/session/input_script.h"
#include "src/session/rom_identity.h"
#include "src/session/save_media.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/fifo_watch.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Shared end of the expected refusal texts. It holds no braces, so it passes unchanged through the
// format passes that build and fill the messages.
constexpr std::string_view kFifo = "Not a regular file (a FIFO)";

// Reads the fixture ROM whole. A file that cannot be opened gives an empty vector instead of an
// error, so a caller must check for emptiness before relying on the image.
std::vector<std::uint8_t> demo_image() {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", std::ios::binary);
  // Stream iterators cannot convert to bytes, so these braces select the vector's range
  // constructor, not a two-element list.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Flattens a result to one string, so that a table row can expect success and failure alike with a
// plain comparison. The value inside an accepted result is dropped; a row that cares about it,
// such as the replay list, formats its own text.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? std::string("<accepted>") : r.error().message;
}

// One row of the reader table: where the FIFO stands and which reader is sent to it. The loop at
// the end of the test does the set-up and the checks, so a new reader needs a row and no further
// code.
struct Case {
  // Shown by SCOPED_TRACE, so a failure inside the loop tells which row it belongs to.
  std::string name;
  fs::path place;  // the FIFO, relative to the scratch folder
  // Gets the scratch folder as `root` and must build its path from it to match `place`; if the two
  // drift apart, the reader meets a missing file instead of the FIFO.
  std::function<std::string(const fs::path& root)> read;
  // The expected error text; "{}" stands for the scratch folder.
  std::string message;
};

// Each row runs a reader against a folder that holds the FIFO and its parent folders. Two things
// are checked apart: that the reader did not block, and that its text is the expected one.
TEST(OutsideFiles, AFifoInAnyReadersPlaceIsRefusedAtOnce) {
  const std::vector<std::uint8_t> image = demo_image();
  // Several rows pass this image to their reader. With an empty one they could fail for a reason
  // that has nothing to do with the FIFO.
  ASSERT_FALSE(image.empty());
  // The refusal as a caller that names the file reports it.
  const auto named = [](std::string_view place) { return fmt::format("Cannot read {{}}/{}: {}", place, kFifo); };
  // The messages are formatted twice. Building a row turns "{{}}" into "{}", and the loop then
  // puts the scratch folder there: named("game.gba") yields "Cannot read {}/game.gba: Not a
  // regular file (a FIFO)", and the second pass fills in the path.
  const std::vector<Case> cases = {
      {"replay info.json", "replay-1/info.json",
       [&](const fs::path& root) { return outcome(load_replay(root / "replay-1", image)); },
       named("replay-1/info.json")},
      {"replay initial.json", "replay-1/initial.json",
       [](const fs::path& root) { return outcome(read_capped(root / "replay-1" / "initial.json")); },
       named("replay-1/initial.json")},
      {"replay input.json", "replay-1/input.json",
       [](const fs::path& root) { return outcome(read_capped(root / "replay-1" / "input.json")); },
       named("replay-1/input.json")},
      {"replay list", "replays/replay-1-000000001/info.json",
       [](const fs::path& root) {
         // Listing is expected to succeed here: a replay whose info.json is a FIFO is left out and
         // does not fail the whole list. The count is compared because a bare "<accepted>" would
         // not show that.
         auto listed = list_replays(root / "replays");
         return listed ? fmt::format("{} replays", listed->size()) : listed.error().message;
       },
       "0 replays"},
      {"language pack", "languages/fr.json",
       [&](const fs::path& root) { return outcome(read_language_pack(root / "languages" / "fr.json", image)); },
       named("languages/fr.json")},
      {"live language change", "languages/fr.json",
       [&](const fs::path& root) {
         // The pack's path comes from two places, the folder in `run.languages` and the file name
         // passed to the call. Together they must give the row's place, languages/fr.json.
         LanguageRun run;
         run.verified = image;
         run.languages = root / "languages";
         gba::Machine machine = gba::Machine::create(image);
         ReplaySteps replays;
         return outcome(apply_live_language_change(run, machine, "fr.json", false, 3, nullptr, replays));
       },
       named("languages/fr.json")},
      {"controls.cfg", "controls.cfg",
       [](const fs::path& root) { return outcome(load_controls((root / "controls.cfg").string())); },
       fmt::format("{{}}/controls.cfg: {}", kFifo)},
      {"enhanced.cfg", "enhanced.cfg",
       [](const fs::path& root) { return outcome(load_enhanced_options((root / "enhanced.cfg").string())); },
       fmt::format("{{}}/enhanced.cfg: {}", kFifo)},
      {"session aim stream", "session/aim.gba-aim",
       [](const fs::path& root) { return outcome(read_aim_stream((root / "session" / "aim.gba-aim").string())); },
       named("session/aim.gba-aim")},
      {"session input script", "session/input.gba-input",
       [](const fs::path& root) { return outcome(read_input_script(root / "session" / "input.gba-input")); },
       named("session/input.gba-input")},
      {"session language changes", "session/input.gba-input",
       [](const fs::path& root) { return outcome(parse_language_events(root / "session" / "input.gba-input")); },
       named("session/input.gba-input")},
      {"game process INPUT", "session/input.gba-input",
       [](const fs::path& root) {
         // The FIFO goes in as the second argument, INPUT. The ROM and library are bare names the
         // test does not create, and the expected error speaks of INPUT alone.
         return outcome(parse_command_line(
             {"rom.gba", (root / "session" / "input.gba-input").string(), "10", "-", "multi", "lib.dll"}));
       },
       named("session/input.gba-input")},
      {"native manifest", "native/usa/manifest.json",
       [](const fs::path& root) { return outcome(read_native_manifest(root)); },
       fmt::format("Cannot read {{}}/native/usa/manifest.json: {}\nExtract the complete release folder.", kFifo)},
      {"native library", "native/usa/game.dll",
       [](const fs::path& root) {
         // The path is given relative to the release folder, as `root` is passed beside it; the
         // game process row below hands over the joined path instead.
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
       named("data/saves/usa.sav")},
      {"--rom", "game.gba",
       [](const fs::path& root) { return outcome(find_rom(root, (root / "game.gba").string())); },
       named("game.gba")},
      {"roms/ scan", "roms/game.gba",
       [](const fs::path& root) {
         // Without a path the ROM is looked for under the folder. The FIFO in roms/ is not
         // reported by name: the outcome is the general request for a ROM. If the message had no
         // newline, find would give npos and substr would keep the whole text.
         auto found = find_rom(root, std::nullopt);
         // Only the first line: the rest names the folder.
         return found ? std::string("<accepted>") : found.error().message.substr(0, found.error().message.find('\n'));
       },
       "Your cartridge ROM is required."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so nothing left by one reader can affect the next.
    ScratchDir dir;
    const fs::path fifo = dir.path() / c.place;
    // Makes nested parents such as replays/replay-1-000000001. For a place directly in the scratch
    // folder, such as game.gba, the parent already exists and the call does nothing.
    fs::create_directories(fifo.parent_path());
    // An ASSERT, because without the FIFO the reader would meet a missing file and the row would
    // prove nothing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until someone opens it for writing. The watch
    // therefore plays the writer's end, so that a reader which does wait is reported as a failure
    // and does not hang the test run.
    const auto got = testing::watch_fifo(fifo, testing::PlayedEnd::Writer, std::chrono::seconds(20),
                                        [&] { return c.read(dir.path()); });
    // Checked apart from the text: a reader that waited and was then released could still return
    // the right message.
    EXPECT_FALSE(got.had_to_unblock) << "the reader waited on the FIFO";
    // Second format pass, which puts the scratch folder in place of "{}". The pattern is known
    // only at run time, hence fmt::runtime.
    EXPECT_EQ(got.outcome, fmt::format(fmt::runtime(c.message), dir.path().string()));
  }
}

// A file's content as compared: long ones by length, start and hash, so a
// failure stays readable.
std::string content_key(const std::string& content) {
  // Texts of up to 64 bytes are their own key, so the tables can write short contents literally.
  if (content.size() <= 64) return content;
  // The old save of 8192 'A' bytes becomes "8192 bytes: AAAAAAAA... #" and its hash; the changed
  // one starts with "BAAAAAAA". std::hash promises equal values only within one run of the
  // program, so compare keys made in the same run and never store one as a constant.
  return fmt::format("{} bytes: {}... #{:x}", content.size(), content.substr(0, 8), std::hash<std::string>{}(content));
}

// Everything under the folder: a regular file's content, "<FIFO>" for a FIFO.
std::map<std::string, std::string> folder_state(const fs::path& root) {
  // Keyed by relative path and sorted by the map, so the result depends neither on the scratch
  // folder's name nor on the order in which the directory is walked.
  std::map<std::string, std::string> state;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto name = fs::relative(entry.path(), root).string();
    // Told from the entry's type without opening it, since reading a FIFO would block here.
    // Folders get no entry, so an empty folder does not show in the result.
    if (entry.is_fifo()) state[name] = "<FIFO>";
    if (entry.is_regular_file()) state[name] = content_key(testing::read_file(entry.path()));
  }
  return state;
}

// Loads the save in the folder's "saves", changes a byte of the save memory
// and saves at once (an EEPROM cartridge).
std::string save_changed_memory(const std::vector<std::uint8_t>& cartridge, const fs::path& root) {
  // The cartridge must have an EEPROM, because the save memory is reached through `bus.eeprom`
  // below.
  gba::Machine machine = gba::Machine::create(cartridge);
  ::testing::internal::CaptureStderr();
  auto save = open_save_media(root / "saves" / "usa.sav", machine);
  // Starts as the outcome of opening. If that fails, the memory is not touched and this error is
  // what the caller gets; otherwise the outcome of the flush replaces it.
  std::string got = outcome(save);
  if (save) {
    // The callers' old save is all 'A', so this one byte makes memory and file differ. The file
    // expected afterwards is 'B' followed by 8191 'A's.
    machine.bus.eeprom->data[0] = 'B';
    got = outcome(flush_save_media(*save, machine, true));
  }
  ::testing::internal::GetCapturedStderr();
  return got;
}

// A folder, or a file of someone else's, at the path.
void plant(const fs::path& path, bool as_folder) {
  // Parents come first because create_directory makes a single level. It also lets a writer in the
  // tables count on the folder around its file being there.
  fs::create_directories(path.parent_path());
  if (as_folder) {
    fs::create_directory(path);
  } else {
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the writer under test runs. EveryWritersErrorNamesItsFile reads this exact text back.
    std::ofstream(path) << "someone else's";
  }
}

// The arguments of a short headless run of the checkerboard cartridge, its
// key script written in `root`.
std::vector<std::string> headless_run(const fs::path& root, std::string hashes, std::vector<std::string> tail = {},
                                      std::string mode = "interp") {
  const fs::path script = root / "idle.gba-input";
  // Closed, and so flushed, before the run reads it. The script stays in `root`, which is why the
  // HASHES row of the FIFO test lists idle.gba-input among the files expected afterwards.
  std::ofstream(script) << "gba-input v1\n0 3ff\n";
  // The order is fixed by position: cartridge, input script, frame count, hashes file, mode.
  // Libraries and options follow the mode and come from `tail`.
  std::vector<std::string> args = {std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", script.string(), "3",
                                   std::move(hashes), std::move(mode)};
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// The run's error, marked when frames ran before it (a refusal at set-up
// runs none).
std::string run_outcome(const std::vector<std::string>& args) {
  // Not used by name, but it must live until the run is over, so keep it a named local: a
  // temporary would be destroyed before run_captured starts.
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  const auto o = testing::run_captured(args);
  if (o.error.empty()) return "<accepted>";
  // A "mode=" in the output is taken as the sign that frames ran. The expected texts carry no
  // "(after the run)", so an output that is refused only at the end fails the comparison even when
  // the error itself is right.
  return o.out.find("mode=") == std::string::npos ? o.error : o.error + " (after the run)";
}

// One row of the writer table. Unlike a reader's row it also describes the folder before and
// after, because a refused write must not damage the files beside it.
struct WriterCase {
  std::string name;
  fs::path place;  // the FIFO, relative to the scratch folder
  // Full contents, written before the FIFO is made. The FIFO's own place must not be listed here,
  // or mkfifo would find the name taken.
  std::map<std::string, std::string> before;  // the files beside it
  std::function<std::string(const fs::path& root)> write;
  std::string outcome;                        // "<accepted>" or the error text ("{}": the scratch folder)
  // Compared with folder_state as a whole, so long contents stand as their content_key, and an
  // unexpected leftover fails the row as much as a missing file does.
  std::map<std::string, std::string> after;   // the folder afterwards, FIFO included
};

// Two results count as right, depending on the file: a temporary of the program's own is replaced
// and the save succeeds, while in other places the write is refused and the FIFO stays where it
// was.
TEST(OutsideFiles, AFifoInAnyWritersPlaceEndsAtOnceAndLosesNothing) {
  const std::vector<std::uint8_t> cartridge = testing::fixture_bytes("checkerboard.gba");  // EEPROM save
  const std::string old_save(8192, 'A');
  // Same length as the old save and different in the first byte, matching the change
  // save_changed_memory makes.
  const std::string new_save = "B" + old_save.substr(1);
  const auto save_progress = [&](const fs::path& root) { return save_changed_memory(cartridge, root); };
  // Saves both preference files in one call. The rows block one of the paths involved and expect
  // the other file to keep its old text, so that a refusal never leaves half of the preferences
  // changed.
  const auto save_options = [](const fs::path& root) {
    auto controls = parse_controls(default_controls_text());
    auto saved = save_preferences((root / "config" / "controls.cfg").string(),
                                  (root / "config" / "enhanced.cfg").string(), *controls, EnhancedOptions{});
    return saved ? std::string("<accepted>") : saved.error().message;
  };
  const std::map<std::string, std::string> config = {{"config/controls.cfg", "old controls"},
                                                     {"config/enhanced.cfg", "old enhanced"}};
  // Takes the map by value, so adding the FIFO leaves the shared `config` as it was for the other
  // rows.
  auto with_fifo = [](std::map<std::string, std::string> files, const std::string& place) {
    files[place] = "<FIFO>";
    return files;
  };
  // The `before` maps need the real bytes, the `after` maps the keys, so each save exists in both
  // forms.
  const std::string old_key = content_key(old_save), new_key = content_key(new_save);
  // In the two save rows the FIFO is missing from the files expected afterwards: the temporary is
  // gone, usa.sav holds the new bytes and usa.sav.bak the old. In the enhanced.cfg row the error
  // is a read error, although the caller is saving.
  const std::vector<WriterCase> cases = {
      // Stale temporaries of our own are made anew: the progress is saved.
      {"save temporary", "saves/usa.sav.tmp", {{"saves/usa.sav", old_save}}, save_progress, "<accepted>",
       {{"saves/usa.sav", new_key}, {"saves/usa.sav.bak", old_key}}},
      {"save backup temporary", "saves/usa.sav.bak.tmp", {{"saves/usa.sav", old_save}}, save_progress, "<accepted>",
       {{"saves/usa.sav", new_key}, {"saves/usa.sav.bak", old_key}}},
      {"controls backup", "config/controls.cfg.options-backup", config, save_options,
       fmt::format("Cannot write {{}}/config/controls.cfg.options-backup: {}", kFifo),
       with_fifo(config, "config/controls.cfg.options-backup")},
      {"enhanced.cfg", "config/enhanced.cfg", {{"config/controls.cfg", "old controls"}}, save_options,
       fmt::format("Cannot read {{}}/config/enhanced.cfg: {}", kFifo),
       {{"config/controls.cfg", "old controls"}, {"config/enhanced.cfg", "<FIFO>"}}},
      {"session description", "session/info.txt", {{"session/input.gba-input", "gba-input v1\n"}},
       [](const fs::path& root) {
         SessionRecorder session;
         session.dir = root / "session";
         return outcome(append_session_info(session, "audio_output=EnhancedOutput\n"));
       },
       fmt::format("Cannot write {{}}/session/info.txt: {}", kFifo),
       {{"session/input.gba-input", "gba-input v1\n"}, {"session/info.txt", "<FIFO>"}}},
      {"frame capture", "captures/000200.ewram", {},
       [&](const fs::path& root) {
         gba::Machine machine = gba::Machine::create(cartridge);
         // The frame number has to be in the capture list, {200}, and it gives the file name
         // 000200 that the FIFO occupies.
         machine.bus.frames = 200;
         return outcome(capture_frame(FrameCaptures{root / "captures", {200}}, machine));
       },
       fmt::format("Cannot write {{}}/captures/000200.ewram: {}", kFifo), {{"captures/000200.ewram", "<FIFO>"}}},
      {"partial audit", "session/fallbacks.partial.csv", {},
       [](const fs::path& root) { return outcome(flush_partial_fallbacks(root / "session")); },
       fmt::format("Cannot write {{}}/session/fallbacks.partial.csv: {}", kFifo),
       {{"session/fallbacks.partial.csv", "<FIFO>"}}},
      {"HASHES", "hashes.csv", {},
       [&](const fs::path& root) { return run_outcome(headless_run(root, (root / "hashes.csv").string())); },
       fmt::format("Cannot write {{}}/hashes.csv: {}", kFifo),
       {{"hashes.csv", "<FIFO>"}, {"idle.gba-input", "gba-input v1\n0 3ff\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    for (const auto& [name, content] : c.before) {
      // The parent of a neighbour file may differ from the FIFO's, so each gets its own folder
      // first.
      fs::create_directories((dir.path() / name).parent_path());
      dir.write(name, content);
    }
    const fs::path fifo = dir.path() / c.place;
    // Still needed after the loop above, since rows such as the frame capture have no files
    // beforehand and so no folder yet.
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a FIFO for writing blocks until a reader appears, the mirror image of the reader
    // test.
    const auto got = testing::write_watched(fifo, [&] { return c.write(dir.path()); });
    EXPECT_FALSE(got.had_to_unblock) << "the writer waited on the FIFO";
    EXPECT_EQ(got.outcome, fmt::format(fmt::runtime(c.outcome), dir.path().string()));
    // The message alone would not show a lost save or a stray temporary; comparing the whole
    // folder does.
    EXPECT_EQ(folder_state(dir.path()), c.after);
  }
}

// A folder, or a file where a new one must be made, in a writer's place:
// the error names the file. Outputs written only at the end (HASHES) are
// refused before the run; the others at the write.
TEST(OutsideFiles, EveryWritersErrorNamesItsFile) {
  const std::vector<std::uint8_t> cartridge = testing::fixture_bytes("checkerboard.gba");  // EEPROM save
  // A library from the build folder, which the --check-blocks row needs because it runs in "multi"
  // mode and not in headless_run's default "interp".
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll";
  const std::string exists = "File exists (os error 17)";
  const std::string folder = "Not a regular file (a directory)";
  // Saves a changed save memory over an existing save at once.
  const auto save_progress = [&](const fs::path& root) {
    // Relies on the row having planted something in saves/ already: an ofstream creates no
    // folders. A row that uses this writer must keep its place inside saves/.
    std::ofstream(root / "saves" / "usa.sav", std::ios::binary) << std::string(8192, 'A');
    return save_changed_memory(cartridge, root);
  };
  // The preview makes its own folder: what stands in its files' place comes
  // after that.
  const auto preview_summary = [](std::string name, bool as_folder) {
    // Captures by copy because the returned function runs long after this call has ended and its
    // parameters are gone.
    return [=](const fs::path& root) {
      auto preview = new_camera_preview(root / "preview", 1);
      if (!preview) return preview.error().message;
      // Must come after new_camera_preview, which makes the folder, and before write_summary,
      // which is to meet the obstacle. That is why these rows leave `place` empty.
      plant(root / "preview" / name, as_folder);
      // A blank picture of 720 × 480 = 345600 pixels, so that there is a picture for the summary
      // to write.
      preview->last_preview = std::vector<std::uint16_t>(720 * 480);
      ::testing::internal::CaptureStderr();
      const std::string got = outcome(write_summary(*preview));
      ::testing::internal::GetCapturedStderr();
      return got;
    };
  };
  // Hides the namespace's Case inside this test; rows here also choose between a folder and a
  // file.
  struct Case {
    std::string name;
    fs::path place;  // relative to the scratch folder; "" when the writer plants it
    bool as_folder;  // a folder there, else a file
    std::function<std::string(const fs::path& root)> write;
    std::string message;  // "{}" stands for the scratch folder
  };
  // These messages are joined with +, not formatted, so "{}" is written with single braces and
  // filled once, in the loop.
  const std::vector<Case> cases = {
      {"HASHES", "hashes.csv", true,
       [](const fs::path& root) { return run_outcome(headless_run(root, (root / "hashes.csv").string())); },
       "Cannot write {}/hashes.csv: " + folder},
      {"HASHES in a missing folder", "", false,
       [](const fs::path& root) { return run_outcome(headless_run(root, (root / "none" / "hashes.csv").string())); },
       "Cannot write {}/none/hashes.csv: No such file or directory (os error 2)"},
      {"--check-blocks", "report.txt", false,
       [&](const fs::path& root) {
         // "-" stands where the hashes file would go, so report.txt is the one output path in
         // these arguments. The refusal must come before any frame runs, or run_outcome marks it.
         return run_outcome(
             headless_run(root, "-", {native, "--check-blocks", (root / "report.txt").string(), "0", "1"}, "multi"));
       },
       "Cannot write {}/report.txt: " + exists},
      {"save temporary", "saves/usa.sav.tmp", true, save_progress, "Cannot write {}/saves/usa.sav.tmp: " + folder},
      {"save backup", "saves/usa.sav.bak", true, save_progress,
       "Cannot write {}/saves/usa.sav.bak: Is a directory (os error 21)"},
      {"session summary", "session/summary.txt", false,
       [](const fs::path& root) {
         SessionRecorder session;
         session.dir = root / "session";
         return outcome(write_session_summary(session, 3, 0, 0));
       },
       "Cannot write {}/session/summary.txt: " + exists},
      {"session audit", "session/fallbacks.csv", false,
       [](const fs::path& root) { return outcome(write_fallback_audit(root / "session" / "fallbacks.csv")); },
       "Cannot write {}/session/fallbacks.csv: " + exists},
      {"frame capture picture", "captures/000200.ppm", false,
       [&](const fs::path& root) {
         gba::Machine machine = gba::Machine::create(cartridge);
         machine.bus.frames = 200;
         return outcome(capture_frame(FrameCaptures{root / "captures", {200}}, machine));
       },
       "Cannot write {}/captures/000200.ppm: " + exists},
      {"preview picture", "", false, preview_summary("last-preview.ppm", false),
       "Cannot write {}/preview/last-preview.ppm: " + exists},
      {"preview summary", "", true, preview_summary("summary.txt", true),
       "Cannot write {}/preview/summary.txt: " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const fs::path place = dir.path() / c.place;
    // An empty place means that the writer sets up its own obstacle, or, for the missing folder,
    // that there is none to set up.
    if (!c.place.empty()) plant(place, c.as_folder);
    EXPECT_EQ(c.write(dir.path()), fmt::format(fmt::runtime(c.message), dir.path().string()));
    // Naming the file in the error is not enough: a file that was already there must keep its
    // text. Planted folders have no content to compare.
    if (!c.place.empty() && !c.as_folder) {
      EXPECT_EQ(testing::read_file(place), "someone else's");
    }
  }
}

// A file planted in a recording's new folder while the replay is saved (here
// a FIFO, as soon as the folder appears) is left alone, not opened, and the
// error names it.
TEST(OutsideFiles, AFilePlantedInARecordingsFolderIsNamed) {
  ScratchDir dir;
  const fs::path replays = dir.path() / "replays";
  fs::create_directory(replays);
  // A large first file: the plant lands while it is written.
  const Recording recording{std::string(std::size_t{32} << 20, 'x'), std::vector<Frame>(3), {}};
  // A placeholder cartridge of 256 zero bytes; the test looks at how the files are written, not at
  // what the replay plays.
  const std::vector<std::uint8_t> cartridge(256, 0);
  // The retries cover a save that finished before the plant.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Set up before the save starts, so the folder's creation cannot be missed. Each attempt needs
    // a new watch because `replays` may have been deleted and made again.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, replays.c_str(), IN_CREATE), 0);
    fs::path planted;
    // Waits in read until something is created in `replays`, then races the save. It writes
    // `planted`, which the main thread may read only after the join.
    std::thread planter([&] {
      // Aligned for inotify_event because the bytes are read through a pointer to that type.
      alignas(inotify_event) char buffer[4096];
      const ssize_t n = ::read(watch, buffer, sizeof buffer);
      // One read can return several events, each a header followed by a name of `len` bytes,
      // padding included. With a 16-byte header and a `len` of 32, the next event starts 48 bytes
      // on.
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events without a name have `len` 0 and are skipped before the name is read. The prefix
        // picks out the dot-named folder that the save works in.
        if (event->len > 0 && std::string_view(event->name).starts_with(".replay-")) {
          planted = replays / event->name / "input.json";
          (void)::mkfifo(planted.c_str(), 0600);
          return;
        }
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    });
    const std::string got = outcome(save_replay(recording, replays, cartridge));
    // Comes before `planted` is read and before the watch is closed, as the thread uses both.
    planter.join();
    ::close(watch);
    // The save won the race, which proves nothing either way. The folder is emptied so that the
    // next attempt, and its check for an empty folder, start afresh.
    if (got == "<accepted>") {
      fs::remove_all(replays);
      fs::create_directory(replays);
      continue;
    }
    EXPECT_EQ(got, fmt::format("Cannot write {}: File exists (os error 17)", planted.string()));
    // Covers the planted FIFO too: the working folder goes as a whole after the failure.
    EXPECT_TRUE(fs::is_empty(replays)) << "the unsaved folder is removed";
    return;
  }
  // Three attempts without a collision count as a failure, so the test cannot pass without having
  // tested anything.
  ADD_FAILURE() << "every save finished before the plant";
}

// A language pack that does not load names its file.
TEST(OutsideFiles, ALanguagePackThatDoesNotLoadNamesItsFile) {
  const std::vector<std::uint8_t> image = demo_image();
  ScratchDir dir;
  // Valid up to the point where it breaks off, so it is the content that fails to load, not the
  // reading of the file.
  const std::string broken = R"({"version": 2, "language": )";
  const fs::path pack = dir.write("fr.json", broken);
  // Loads the same bytes without a file to learn the bare cause. The expected text is built from
  // it, so the test fixes the "path: cause" form and leaves the loader's wording free to change.
  const auto cause = load_language_pack(std::vector<std::uint8_t>(broken.begin(), broken.end()), image);
  ASSERT_FALSE(cause);
  LanguageRun run;
  run.verified = image;
  EXPECT_EQ(outcome(load_startup_language(run, pack)), pack.string() + ": " + cause.error().message);
}

// A missing file, or a folder in a file's place: the caller names the file
// in its error.
TEST(OutsideFiles, EveryFileErrorNamesItsFile) {
  const std::vector<std::uint8_t> image = demo_image();
  const std::string missing = "No such file or directory (os error 2)";
  const std::string folder = "Not a regular file (a directory)";
  struct Case {
    std::string name;
    // Empty for a missing file: the loop then creates nothing and the reader finds an empty
    // scratch folder.
    std::string folder;  // a folder made in the file's place, or ""
    std::function<std::string(const fs::path& root)> read;
    std::string message;  // "{}" stands for the scratch folder
  };
  const std::vector<Case> cases = {
      {"replay input.json", "",
       [](const fs::path& root) { return outcome(read_capped(root / "replay-1" / "input.json")); },
       "Cannot read {}/replay-1/input.json: " + missing},
      {"--language-pack", "",
       [](const fs::path& root) {
         LanguageRun run;
         return outcome(load_startup_language(run, root / "fr.json"));
       },
       "Cannot read {}/fr.json: " + missing},
      {"--save", "usa.sav",
       [&](const fs::path& root) {
         // The machine is there because opening a save needs one; the folder named usa.sav is what
         // the row is about.
         gba::Machine machine = gba::Machine::create(image);
         return outcome(open_save_media(root / "usa.sav", machine));
       },
       "Cannot read {}/usa.sav: " + folder},
      {"cartridge argument", "", [](const fs::path& root) { return outcome(read_rom_file(root / "game.gba")); },
       "Cannot read {}/game.gba: " + missing},
      {"input script", "",
       [](const fs::path& root) {
         return outcome(parse_command_line({"rom.gba", (root / "input.gba-input").string(), "10", "-", "multi", "lib.dll"}));
       },
       "Cannot read {}/input.gba-input: " + missing},
      {"--rom nothere.gba", "",
       [](const fs::path& root) { return outcome(find_rom(root, (root / "nothere.gba").string())); },
       "Cannot read {}/nothere.gba: " + missing},
      {"--rom a folder", "roms",
       [](const fs::path& root) { return outcome(find_rom(root, (root / "roms").string())); },
       "Cannot read {}/roms: " + folder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    if (!c.folder.empty()) fs::create_directory(dir.path() / c.folder);
    EXPECT_EQ(c.read(dir.path()), fmt::format(fmt::runtime(c.message), dir.path().string()));
  }
}

// An endless device is refused before its first byte, not read up to the
// file's size cap.
TEST(OutsideFiles, AnEndlessDeviceIsRefusedBeforeAnyRead) {
  const std::vector<std::uint8_t> image = demo_image();
  // Compared with its own earlier value, not with zero, since reads made before this point may
  // already be counted.
  const std::uint64_t before = platform::bytes_read_so_far();
  EXPECT_EQ(outcome(read_language_pack("/dev/zero", image)), "Cannot read /dev/zero: Not a regular file (a device)");
  EXPECT_EQ(outcome(read_capped("/dev/zero")), "Cannot read /dev/zero: Not a regular file (a device)");
  // The messages alone would look the same if some bytes had been read before the refusal; the
  // unchanged count rules that out for reads that go through the platform layer.
  EXPECT_EQ(platform::bytes_read_so_far(), before);
}

}  // namespace
}  // namespace corvanta
