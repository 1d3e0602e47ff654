/*
 * Tests the launcher at three depths. Pure functions for option parsing, argument building and log
 * tails are fed tables of cases. Cartridge discovery, manifest and library checks and child
 * launching run against a small installation tree that a fixture builds afresh for each test.
 * Finally the real executable is run through a shell, mostly in a private copy of the demo
 * installation, and judged by its exit status, its captured output and the log it leaves. Expected
 * texts are often compared whole, so changing a launcher message means changing it here too.
 */
#include "src/runner/launcher.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "src/common/sha256.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"
#include "src/session/rom_identity.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;

// Each row runs alone under its own trace name, and an empty error means the arguments must parse.
// Error texts are compared whole, including the usage hint on the second line of an unknown
// option.
TEST(LaunchOptionsParse, ErrorsAndValues) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // empty: accepted
  };
  // The numbers sit on the edges: 18446744073709551616 is 2^64, one more than a 64-bit count can
  // hold, and 301 is one past the longest lifetime. A leading plus sign is accepted, a minus sign
  // is not. The help option and a bare cartridge name are recognised only when they are the sole
  // argument, so with company they become unknown options.
  const Case cases[] = {
      {"RomNeedsValue", {"--rom"}, "--rom requires a value"},
      {"FramesNeedsValue", {"--original-audio", "--frames"}, "--frames requires a value"},
      {"BadFrames", {"--frames", "-1"}, "Invalid frame count"},
      {"EmptyFrames", {"--frames", ""}, "Invalid frame count"},
      {"HugeFrames", {"--frames", "18446744073709551616"}, "Invalid frame count"},
      {"BadDropLifetime", {"--drop-lifetime", "x"}, "Invalid drop lifetime"},
      {"DropLifetime301", {"--drop-lifetime", "301"}, "Drop lifetime must be 0..300 seconds"},
      {"HelpWithOther", {"--help", "--frames", "1"}, "Unknown option: --help\nUse --help for launch options."},
      {"RomNameWithOther", {"Game.GBA", "--frames", "10"}, "Unknown option: Game.GBA\nUse --help for launch options."},
      {"OtherExtension", {"game.gbc"}, "Unknown option: game.gbc\nUse --help for launch options."},
      {"Accepted", {"--drop-lifetime", "+30", "--frames", "5"}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = parse_launch_options(tc.args);
    if (tc.error.empty()) {
      // The assertion stops the test here on a refusal, and prints the parser's message to show
      // why.
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, tc.error);
    }
  }
  EXPECT_EQ(parse_launch_options({"--version"})->request, LauncherRequest::Version);
  EXPECT_EQ(parse_launch_options({"--help"})->request, LauncherRequest::Help);
  // A bare name ending in .gba in any mix of case is taken as the cartridge, and its spelling is
  // kept as given.
  EXPECT_EQ(parse_launch_options({"Game.GBA"})->options.rom, "Game.GBA");
  // When both recording switches are given, the later one wins, so the order of the arguments
  // matters.
  EXPECT_TRUE(parse_launch_options({"--no-record", "--record-session"})->options.record_session);
  EXPECT_FALSE(parse_launch_options({"--record-session", "--no-record"})->options.record_session);
  // Zero is a valid lifetime and must stay distinct from the default of 30, because the argument
  // builder leaves the option out for it.
  EXPECT_EQ(parse_launch_options({"--drop-lifetime", "0"})->options.drop_lifetime, 0u);
}

// The game process reads its first arguments by position, so the whole vector is compared in
// order. The head is the same for each row, and only the tail depends on the options.
TEST(GameProcessArguments, ElementByElement) {
  LaunchPlan plan{.install_dir = "/inst", .rom = "/inst/roms/a.gba",
                  .libraries = {"/inst/native/usa/a.dll", "/inst/native/usa/b.dll"}, .options = {},
                  .run_stamp = "12-34"};
  // The third element is the frame count, "0" when none was asked for. The libraries follow "play"
  // in plan order, and the save and controls paths are derived from the installation folder.
  const std::vector<std::string> head = {"/inst/roms/a.gba", "-", "0", "-", "play", "/inst/native/usa/a.dll",
                                         "/inst/native/usa/b.dll", "--camera-preview", "--save",
                                         "/inst/data/saves/usa.sav", "--controls", "/inst/data/config/controls.cfg"};
  struct Case {
    const char* name;
    LaunchOptions options;
    std::vector<std::string> tail;
  };
  // Original audio drops both enhanced-audio arguments, even with polyphony set to true. A
  // lifetime of 0 drops its option and value together. Recording adds a session path that ends in
  // the plan's run stamp, here 12-34.
  const Case cases[] = {
      {"Defaults", {}, {"--enhanced-audio", "--polyphonic-audio", "--drop-lifetime", "30", "--replays", "/inst/replays"}},
      {"NoPolyphony", {.rom = {}, .polyphonic_audio = false},
       {"--enhanced-audio", "--no-polyphonic-audio", "--drop-lifetime", "30", "--replays", "/inst/replays"}},
      {"OriginalAudio", {.rom = {}, .original_audio = true, .polyphonic_audio = true},
       {"--drop-lifetime", "30", "--replays", "/inst/replays"}},
      {"NoDropLifetime", {.rom = {}, .drop_lifetime = 0, .original_audio = true}, {"--replays", "/inst/replays"}},
      {"RecordSession", {.rom = {}, .drop_lifetime = 0, .original_audio = true, .record_session = true},
       {"--replays", "/inst/replays", "--record-session", "/inst/data/sessions/session-12-34"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The options are replaced as a whole, so nothing set by one row leaks into the next; fields a
    // row leaves out keep their defaults.
    plan.options = tc.options;
    std::vector<std::string> expected = head;
    expected.insert(expected.end(), tc.tail.begin(), tc.tail.end());
    EXPECT_EQ(game_process_arguments(plan), expected);
  }
  // A frame count replaces the "0" at index 2 and must not shift the arguments around it.
  plan.options = {.rom = {}, .frame_count = 77};
  EXPECT_EQ(game_process_arguments(plan)[2], "77");
}

TEST(LaunchLog, LastLinesLenient) {
  EXPECT_EQ(last_log_lines("a\nb\r\nc\n", 8), "a\nb\nc");
  EXPECT_EQ(last_log_lines("1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", 8), "3\n4\n5\n6\n7\n8\n9\n10");
  EXPECT_EQ(last_log_lines("x\n\xFFy\n", 8), "x\n\xEF\xBF\xBDy");
  EXPECT_EQ(last_log_lines("", 8), "");
}

// A temporary installation tree: roms/, native/usa/ with two libraries and
// a manifest naming their digests.
class Installation : public ::testing::Test {
 protected:
  // The manifest lists one library with forward slashes and the other with backslashes, so each
  // test that reads it covers both spellings. Digests are computed from the same strings that were
  // written, so the tree starts out consistent.
  void SetUp() override {
    fs::create_directories(root / "roms");
    fs::create_directories(root / "native" / "usa");
    write(root / "native" / "usa" / "a.dll", "library a");
    write(root / "native" / "usa" / "b.dll", "library b");
    write_manifest(fmt::format(R"({{"format":1,"rom_sha256":"{}","libraries":[{},{}]}})", expected_rom_sha256(),
                               lib("native/usa/a.dll", "library a"), lib("native\\usa\\b.dll", "library b")));
  }

  // Builds one manifest entry. The digest comes from the content passed in, not from the file on
  // disk, which lets a test describe a library that differs from the one present. Only the one
  // backslash path used in set-up is escaped for JSON; another path with backslashes would need
  // the same treatment here.
  static std::string lib(const std::string& path, const std::string& content) {
    return fmt::format(R"({{"path":"{}","sha256":"{}"}})", path == "native\\usa\\b.dll" ? "native\\\\usa\\\\b.dll" : path,
                       sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
  }
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the next line reads it. An existing file is replaced; the parent folder must
  // already exist.
  static void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }
  void write_manifest(const std::string& text) { write(root / "native" / "usa" / "manifest.json", text); }
  static void copy_demo(const fs::path& to) { fs::copy_file(fs::path(CORVANTA_FIXTURE_DIR) / "demo.gba", to); }

  // Must be declared before the root path, which is initialised from it; members are initialised
  // in declaration order.
  testing::ScratchDir scratch;
  fs::path root = scratch.path();
};

TEST_F(Installation, RomDiscoveryOrderAndMessages) {
  // Nothing at all.
  auto none = find_rom(root, std::nullopt);
  // With no candidate at all, the message tells the user where to put the file, and names the roms
  // folder by its full path.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message.starts_with(fmt::format(
      "Your cartridge ROM is required.\n\nPlace your legally obtained, unmodified USA .gba dump in:\n{}\n\n",
      (root / "roms").string())));
  // Incompatible files, both named in the order tried.
  write(root / "roms" / "b.gba", "not a cartridge");
  // The upper-case extension makes this a candidate too. It is listed before b.gba because it lies
  // in the installation folder, and "a.GBA" sorts before "roms/b.gba".
  write(root / "a.GBA", "neither");
  auto bad = find_rom(root, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            fmt::format("No supported ROM found.\nThese files are incompatible: a.GBA, b.gba\nUse your unmodified USA "
                        "dump.\nExpected SHA-256: {}",
                        expected_rom_sha256()));
  // The installation folder's z.gba sorts after roms/; a link that loops
  // is no candidate and hides nothing.
  copy_demo(root / "z.gba");
  copy_demo(root / "roms" / "c.gba");
  // The link's target is relative to its own folder, so it points at itself and cannot be opened.
  fs::create_symlink("loop.gba", root / "roms" / "loop.gba");
  // Two good cartridges are now present behind two bad ones. The bad ones are passed over without
  // an error, and the first good one in sorted order is returned.
  auto found = find_rom(root, std::nullopt);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, root / "roms" / "c.gba");
  // A given path is checked alone.
  auto given = find_rom(root, (root / "a.GBA").string());
  // A valid cartridge still lies in roms/, but it must not stand in for a path the user named.
  ASSERT_FALSE(given);
  EXPECT_TRUE(given.error().message.starts_with("Unsupported ROM."));
}

TEST_F(Installation, RomDiscoveryReadsOnlyFilesOfTheImageSize) {
  // A 1 GiB sparse file and a short one are listed unread in their sorted
  // places; the 16 MiB wrong image is read (and hashed) whole.
  write(root / "roms" / "a.gba", "short");
  write(root / "roms" / "big.gba", "");
  // Growing an empty file this way normally leaves a hole, so the test needs no gigabyte of real
  // disk space.
  fs::resize_file(root / "roms" / "big.gba", std::uint64_t{1} << 30);
  write(root / "roms" / "c.gba", "");
  fs::resize_file(root / "roms" / "c.gba", kRomSize);
  // The counter runs for the whole process, so only the difference across the call means anything.
  const std::uint64_t before = platform::bytes_read_so_far();
  auto bad = find_rom(root, std::nullopt);
  // Equality checks both sides: one byte read from the short or the huge file would exceed the
  // image size, and so would reading the right-sized file a second time.
  EXPECT_EQ(platform::bytes_read_so_far() - before, kRomSize);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            fmt::format("No supported ROM found.\nThese files are incompatible: a.gba, big.gba, c.gba\nUse your "
                        "unmodified USA dump.\nExpected SHA-256: {}",
                        expected_rom_sha256()));
}

TEST_F(Installation, ManifestChecks) {
  // The untouched manifest must pass first; otherwise the refusals below could come from a broken
  // fixture.
  ASSERT_TRUE(read_native_manifest(root));
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::string digest = expected_rom_sha256();
  // Another format, another cartridge digest and an empty library list all share one message. The
  // parse error carries a position: in {"format":1,"format":1} the closing quote of the second key
  // is character 20, hence column 20.
  const Case cases[] = {
      {"Format2", fmt::format(R"({{"format":2,"rom_sha256":"{}","libraries":[{}]}})", digest, lib("native/usa/a.dll", "library a")),
       "The native profile does not match this release."},
      {"OtherRom", fmt::format(R"({{"format":1,"rom_sha256":"{}","libraries":[{}]}})", std::string(64, 'a'),
                               lib("native/usa/a.dll", "library a")),
       "The native profile does not match this release."},
      {"NoLibraries", fmt::format(R"({{"format":1,"rom_sha256":"{}","libraries":[]}})", digest),
       "The native profile does not match this release."},
      {"DuplicateKey", R"({"format":1,"format":1})", "Invalid native manifest: duplicate field `format` at line 1 column 20"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write_manifest(tc.text);
    auto r = read_native_manifest(root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
  // Unknown keys are ignored, so a manifest with additional fields still loads.
  write_manifest(fmt::format(R"({{"extra":true,"format":1,"rom_sha256":"{}","libraries":[{}]}})", digest,
                             lib("native/usa/a.dll", "library a")));
  EXPECT_TRUE(read_native_manifest(root));
  fs::remove(root / "native" / "usa" / "manifest.json");
  auto missing = read_native_manifest(root);
  ASSERT_FALSE(missing);
  // Only the ending is compared, since the text before it holds the path and the system's reason.
  EXPECT_TRUE(missing.error().message.ends_with("\nExtract the complete release folder."));
}

// Calls the library check directly, without the manifest, so each path reaches it exactly as
// written in the table.
TEST_F(Installation, LibraryPathRules) {
  auto digest = [](const std::string& s) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  struct Case {
    const char* name;
    std::string path;
    std::string error;  // empty: accepted
  };
  // The dotted paths would lead to the existing a.dll, so their refusal comes from the spelling
  // and not from a missing file. The last row is the reverse: its path is well formed, but no such
  // file was made.
  const Case cases[] = {
      {"Plain", "native/usa/a.dll", ""},
      {"Backslashes", "native\\usa\\a.dll", ""},
      {"DotDot", "native/usa/../usa/a.dll", "Invalid native library path"},
      {"Root", "/native/usa/a.dll", "Invalid native library path"},
      {"Drive", "C:/native/usa/a.dll", "Invalid native library path"},
      {"LeadingDot", "./native/usa/a.dll", "Invalid native library path"},
      {"UpperExtension", "native/usa/a.DLL", "Invalid native library path"},
      {"OutsideUsa", "native/eur/a.dll", "Invalid native library path"},
      {"NotDll", "native/usa/a.so", "Invalid native library path"},
      {"Missing", "native/usa/c.dll", "Missing native library"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The digest is the right one for a.dll in each row, which leaves the path as the only thing
    // that can cause a refusal.
    auto r = verify_native_library(root, Library{tc.path, digest("library a")});
    if (tc.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      // Both accepted spellings must yield the same path under the installation folder, so
      // backslashes are turned into separators even where the platform treats them as ordinary
      // characters.
      EXPECT_EQ(*r, root / "native" / "usa" / "a.dll");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message.starts_with(tc.error)) << r.error().message;
    }
  }
  // The path is valid and the file exists, but the digest belongs to the other library's content,
  // which leaves only the checksum comparison to fail.
  auto mismatch = verify_native_library(root, Library{"native/usa/a.dll", digest("library b")});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            fmt::format("Native library checksum mismatch: {}\nExtract the complete release again.",
                        (root / "native" / "usa" / "a.dll").string()));
}

// A profile this platform cannot use gives the launcher's text and one line
// more: the command that builds the profile for the cartridge it found,
// whose words a shell reads back as the installation's builder, the
// cartridge and the installation folder.
TEST_F(Installation, NativeProfileRemedyLine) {
  // The space and the apostrophe force the command to quote this path. No file is created there,
  // because the profile check needs the path only for the command it suggests.
  const fs::path rom = root / "roms" / "it's mine.gba";
  const std::string remedy = "\nBuild the native profile for this platform: " + native_profile_command(root, rom);
  const fs::path manifest = root / "native" / "usa" / "manifest.json";
  const fs::path a = root / "native" / "usa" / "a.dll";
  struct Case {
    const char* name;
    std::string manifest;  // empty: no manifest
    std::string library_a;
    std::string error;  // the whole text
  };
  // The explicit length of 8 keeps the zero bytes; without it the string would end at the first
  // one. The leading MZ is the signature of DOS and Windows executables.
  const std::string pe = std::string("MZ\x90\0\3\0\0\0", 8) + "This program cannot be run in DOS mode.";
  // The digest follows the content passed in. For the Windows library it matches the file, so the
  // checksum cannot be what refuses it; for the mismatch row it deliberately does not.
  const auto manifest_of = [&](const std::string& content) {
    return fmt::format(R"({{"format":1,"rom_sha256":"{}","libraries":[{}]}})", expected_rom_sha256(),
                       lib("native/usa/a.dll", content));
  };
  // The build command is offered only where building a profile would help: no manifest, or
  // libraries for another platform. A damaged file or a foreign release gets its own text and
  // nothing more.
  const Case cases[] = {
      {"MissingManifest", "", "library a",
       fmt::format("Cannot read {}: No such file or directory (os error 2)\nExtract the complete release folder.{}",
                   manifest.string(), remedy)},
      {"WindowsLibrary", manifest_of(pe), pe,
       fmt::format("Native library {} is a Windows DLL, which this platform cannot load.{}", a.string(), remedy)},
      // Other faults keep their text alone.
      {"ChecksumMismatch", manifest_of("library b"), "library a",
       fmt::format("Native library checksum mismatch: {}\nExtract the complete release again.", a.string())},
      {"ProfileOfAnotherRelease", R"({"format":2,"rom_sha256":"","libraries":[]})", "library a",
       "The native profile does not match this release."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The manifest of the previous row has to go first, or the row without one would silently
    // reuse it. Removing a file that is not there is no error.
    fs::remove(manifest);
    if (!tc.manifest.empty()) write_manifest(tc.manifest);
    write(a, tc.library_a);
    auto r = check_native_profile(root, rom);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, tc.error);
  }
  // The last row left a manifest of another format behind, so a valid pair is written again before
  // the success case.
  write_manifest(manifest_of("library a"));
  write(a, "library a");
  auto good = check_native_profile(root, rom);
  ASSERT_TRUE(good) << good.error().message;
  // Only libraries named in the manifest are returned; b.dll is also on disk but is not listed.
  EXPECT_EQ(*good, std::vector<fs::path>{a});

  // The shell reads the command's words back unchanged.
  const fs::path odd = root / "a b" / "x'y$z";
  const std::string words = (root / "words.txt").string();
  // The inner shell prints each word it receives on a line of its own. The word "printf" after the
  // script fills $0, so "$@" holds just the command's words. Broken quoting would show up here:
  // the space would split a word, and $z would expand to a variable's value.
  const std::string command =
      fmt::format("sh -c 'printf \"%s\\n\" \"$@\"' printf {} > {}", native_profile_command(odd, rom), words);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(words);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, fmt::format("{}\n{}\n{}\n", (odd / "corvanta-native").string(), rom.string(), odd.string()));
}

// Real shell scripts stand in for the game, so the test covers starting the process, capturing its
// output and decoding how it ended.
TEST_F(Installation, FailedChildReportsLogTail) {
  fs::create_directories(root / "data" / "logs");
  struct Case {
    const char* name;
    std::string script;
    std::string status;
  };
  const Case cases[] = {
      {"ExitCode", "for i in $(seq 1 20); do echo line $i; done; echo error >&2; exit 3", "exit code: 3"},
      {"Signal", "echo killed soon; kill -KILL $$", "signal: 9 (Killed)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::path script = root / "child.sh";
    write(script, "#!/bin/sh\n" + tc.script + "\n");
    // The script is started as a program in its own right, so it needs the execute permission.
    fs::permissions(script, fs::perms::owner_all);
    // The run stamp becomes part of the log's name, such as launch-ExitCode.log, so each row
    // writes and reads its own log.
    LaunchPlan plan{.install_dir = root, .rom = root / "roms" / "x.gba", .libraries = {}, .options = {}, .run_stamp = tc.name};
    auto r = launch_game(script, plan);
    ASSERT_FALSE(r);
    fs::path log = root / "data" / "logs" / fmt::format("launch-{}.log", tc.name);
    // The signal case writes a single line, so the whole log fits within the limit and its two
    // header lines appear in the report.
    std::string tail = tc.status == "exit code: 3" ? "line 14\nline 15\nline 16\nline 17\nline 18\nline 19\nline 20\nerror"
                                                   : fmt::format("Corvanta: Enhanced 0.1.4\nROM: {}\nkilled soon",
                                                                 (root / "roms" / "x.gba").string());
    EXPECT_EQ(r.error().message, fmt::format("The game exited with {}.\n\n{}\n\nLog: {}", tc.status, tail, log.string()));
  }
}

// An interrupt sent to the launcher alone (here SIGTERM) is passed on to
// the game, which ends on it as on its window's closing (this one exits 0
// on SIGTERM, and 5 when nothing reached it in 30 s); the launcher waits
// for it. The interrupt's flag lasts for the process, so the launcher runs
// in a child process.
TEST_F(Installation, AnInterruptToTheLauncherReachesTheGame) {
  fs::create_directories(root / "data" / "logs");
  const fs::path script = root / "game.sh";
  const fs::path started = root / "started";
  // The trap is set before the marker file appears, so a signal sent after seeing the marker
  // cannot arrive too early. A shell runs a trap only once its current command ends, so short
  // sleeps keep the reaction within about 0.1 s; 300 of them make up the 30 s limit.
  write(script, fmt::format("#!/bin/sh\ntrap 'exit 0' TERM\necho > {}\ni=0\nwhile [ $i -lt 300 ]; do sleep 0.1; "
                            "i=$((i + 1)); done\nexit 5\n",
                            started.string()));
  fs::permissions(script, fs::perms::owner_all);
  const LaunchPlan plan{.install_dir = root, .rom = root / "roms" / "x.gba", .libraries = {}, .options = {},
                        .run_stamp = "interrupt"};
  // The block runs in a child process and must end it itself, with the outcome as exit status and
  // text. Interrupts are caught before the sender thread exists. The sender waits for the marker,
  // then signals only its own process, so the game can learn of it only through the launcher.
  EXPECT_EXIT(
      {
        platform::catch_interrupts();
        std::thread sender([&] {
          while (!fs::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          ::kill(::getpid(), SIGTERM);
        });
        const auto r = launch_game(script, plan);
        sender.join();
        std::fprintf(stderr, "%s\n", r ? "the game ended on it" : r.error().message.c_str());
        std::exit(r ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "the game ended on it");
}

TEST(DemoInstallation, LaunchReportsTheFailedGameProcess) {
  // A copy of the build's demo installation: the executable (a copy, not a
  // link), roms/ with the demo cartridge, native/usa/ with the stand-in
  // library and its manifest.
  const testing::ScratchDir scratch;
  const fs::path root = scratch / "install";
  fs::copy(CORVANTA_DEMO_INSTALL_DIR, root, fs::copy_options::recursive);
  // A link would still lead back to the build's own tree, so the run would not be confined to this
  // copy.
  ASSERT_FALSE(fs::is_symlink(root / "corvanta"));
  // The game process cannot open its window: no such video driver.
  std::string command = fmt::format("cd {} && env -u DISPLAY -u WAYLAND_DISPLAY CORVANTA_NO_DIALOGS=1 "
                                    "SDL_VIDEODRIVER=unavailable ./corvanta --original-audio > out.txt 2> err.txt",
                                    root.string());
  int status = std::system(command.c_str());
  // The value from system() is a wait status; the exit code may be taken from it only if the shell
  // ended normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The working folders must exist after the run even though the game failed.
  for (const char* dir : {"data/saves", "data/config", "data/logs", "languages"})
    EXPECT_TRUE(fs::is_directory(root / dir)) << dir;
  std::ifstream err(root / "err.txt");
  std::string message((std::istreambuf_iterator<char>(err)), {});
  EXPECT_TRUE(message.starts_with("The game exited with exit code: 1.\n\n")) << message;
  const std::string log_prefix = "\n\nLog: " + (root / "data" / "logs").string() + "/launch-";
  // Has to stop the test when the text is missing, because the position found is used for
  // arithmetic right after.
  ASSERT_NE(message.find(log_prefix), std::string::npos) << message;
  // The report holds exactly the last 8 lines of the log.
  fs::path log = message.substr(message.find(log_prefix) + 7);
  // The path starts 7 characters into the match, the length of "\n\nLog: ", so the folder part of
  // the prefix stays in it. The cut at the newline removes the line end that follows the message.
  log = log.string().substr(0, log.string().find('\n'));
  std::ifstream log_in(log, std::ios::binary);
  std::string log_text((std::istreambuf_iterator<char>(log_in)), {});
  EXPECT_TRUE(log_text.starts_with("Corvanta: Enhanced 0.1.4\nROM: " + (root / "roms" / "demo.gba").string() + "\n"));
  // The expected tail is framed by the blank line before it and the log line after it, so a report
  // with one line more or less would not match.
  EXPECT_NE(message.find("\n\n" + last_log_lines(log_text, 8) + "\n\nLog: "), std::string::npos) << message;
}

// Without a display the game's window would draw nowhere: the game process
// ends at once as a failed window set-up and the launcher reports it as it
// reports any failed game. `timeout` is only a watchdog for the old endless
// run.
TEST(DemoInstallation, NoDisplayEndsTheRunWithItsCause) {
  const testing::ScratchDir dir;
  const fs::path root = dir / "install";
  fs::copy(CORVANTA_DEMO_INSTALL_DIR, root, fs::copy_options::recursive);
  // Here the video driver variable is removed as well, so the choice of driver is left to SDL. The
  // dummy audio driver keeps the outcome independent of the machine's sound hardware.
  const std::string command =
      fmt::format("cd {} && env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER CORVANTA_NO_DIALOGS=1 "
                  "SDL_AUDIODRIVER=dummy timeout -k 10 120 ./corvanta --original-audio > out.txt 2> err.txt",
                  root.string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  // `timeout` itself returns 124 when the time runs out, which tells an endless run from a
  // reported failure.
  EXPECT_EQ(WEXITSTATUS(status), 1) << "124: the game ran on with no window";
  std::ifstream err(root / "err.txt");
  const std::string message((std::istreambuf_iterator<char>(err)), {});
  EXPECT_TRUE(message.starts_with("The game exited with exit code: 1.\n\n")) << message;
  // The newline in front and the log line behind pin the cause as the last line of the reported
  // tail.
  EXPECT_NE(message.find("\nCannot open the window: no display; set DISPLAY or WAYLAND_DISPLAY\n\nLog: "),
            std::string::npos)
      << message;
}

// Without a display, or without a sound device, and without XDG_RUNTIME_DIR,
// the launch log holds the program's own lines, each cause once: none of the
// system libraries' lines from their searches (the Wayland client's
// "XDG_RUNTIME_DIR is invalid or not set", ALSA's "ALSA lib ..." lines), and
// no "New save" for a save the run never wrote. The sound device is one ALSA
// cannot find, so the case holds on machines with sound too.
TEST(DemoInstallation, NoDisplayOrNoSoundLogsEachCauseOnce) {
  struct Case {
    const char* name;
    const char* env;
    int exit_code;
    const char* cause;
  };
  // The environment text is placed after the fixed -u options, so a row must put its own -u
  // options before its assignments. Without sound the game still plays its frames and exits 0, so
  // that cause is found only in the log. Its row gives just the start of the line, as the rest is
  // the reason.
  const Case cases[] = {
      {"no display", "-u SDL_VIDEODRIVER", 1, "Cannot open the window: no display; set DISPLAY or WAYLAND_DISPLAY"},
      {"a display that does not answer", "-u SDL_VIDEODRIVER DISPLAY=:97", 1,
       "Cannot open the window: the display :97 (DISPLAY) does not answer"},
      {"no sound device", "SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=alsa AUDIODEV=hw:CARD=corvanta_none", 0,
       "Audio unavailable: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::ScratchDir dir;
    const fs::path root = dir / "install";
    fs::copy(CORVANTA_DEMO_INSTALL_DIR, root, fs::copy_options::recursive);
    // The frame limit lets the run without sound end by itself; otherwise only the watchdog would
    // stop it.
    const std::string command = fmt::format(
        "cd {} && env -u DISPLAY -u WAYLAND_DISPLAY -u WAYLAND_SOCKET -u XDG_RUNTIME_DIR {} CORVANTA_NO_DIALOGS=1 "
        "timeout -k 10 120 ./corvanta --original-audio --frames 30 > out.txt 2> err.txt",
        root.string(), c.env);
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    std::vector<fs::path> logs;
    for (const auto& e : fs::directory_iterator(root / "data" / "logs")) logs.push_back(e.path());
    // A fresh copy and a single run must leave a single log; the test stops otherwise, since the
    // first entry is opened next.
    ASSERT_EQ(logs.size(), 1u);
    std::ifstream in(logs[0]);
    std::size_t causes = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line.find("XDG_RUNTIME_DIR"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("ALSA lib")) << line;
      EXPECT_FALSE(line.starts_with("New save")) << line;
      if (line.starts_with(c.cause)) ++causes;
    }
    // Zero would mean the cause was lost, and two that it was reported by more than one layer.
    EXPECT_EQ(causes, 1u);
  }
}

// The demo installation without its manifest: the launcher names the
// command that builds one for the cartridge it found in roms/.
TEST(DemoInstallation, MissingManifestNamesTheBuildCommand) {
  const testing::ScratchDir dir;
  const fs::path root = dir / "install";
  fs::copy(CORVANTA_DEMO_INSTALL_DIR, root, fs::copy_options::recursive);
  fs::remove(root / "native" / "usa" / "manifest.json");
  const std::string command = fmt::format(
      "cd {} && env -u DISPLAY -u WAYLAND_DISPLAY CORVANTA_NO_DIALOGS=1 ./corvanta > out.txt 2> err.txt", root.string());
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream err(root / "err.txt");
  const std::string message((std::istreambuf_iterator<char>(err)), {});
  // The whole output is compared, so nothing may follow the command; there is no log line because
  // the launcher stops before starting a game. The paths appear without quotes, which holds as
  // long as the scratch folder's path needs none.
  EXPECT_EQ(message, fmt::format("Cannot read {}: No such file or directory (os error 2)\nExtract the complete release "
                                 "folder.\nBuild the native profile for this platform: {}/corvanta-native {}/roms/demo.gba {}\n",
                                 (root / "native" / "usa" / "manifest.json").string(), root.string(), root.string(),
                                 root.string()));
}

// Runs the executable straight from the build tree, as these requests need neither a cartridge nor
// a native profile.
TEST(LauncherExecutable, VersionAndHelp) {
  const std::string exe = (fs::path(CORVANTA_BINARY_DIR) / "src" / "corvanta").string();
  const testing::ScratchDir scratch;
  // Returns the exit code and the combined output of both streams, with -1 for a run that did not
  // end normally.
  auto run = [&](const std::string& args) {
    const std::string out = (scratch / "out.txt").string();
    std::string command = fmt::format("env -u DISPLAY -u WAYLAND_DISPLAY CORVANTA_NO_DIALOGS=1 {} {} > {} 2>&1", exe, args, out);
    int status = std::system(command.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    fs::remove(out);
    return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  };
  EXPECT_EQ(run("--version"), std::pair(0, std::string("Corvanta: Enhanced 0.1.4\n")));
  EXPECT_EQ(run("--help"), std::pair(0, launcher_usage_text() + "\n"));
  // The same rule as in the parser's table, seen from outside: help beside another option is
  // refused, with exit code 1 and no usage text.
  EXPECT_EQ(run("--help --version"),
            std::pair(1, std::string("Unknown option: --help\nUse --help for launch options.\n")));
  EXPECT_TRUE(launcher_usage_text().starts_with(
      "Corvanta: Enhanced\n\nPlace your USA .gba dump in roms/ and run Corvanta.\n\nOptional arguments:\n"));
}

}  // namespace
}  // namespace corvanta
