// Whole headless runs of the diagnostics guests (tests/fixtures/diag/).
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/common/text.h"
#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/disk_full.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

const std::string kNative = std::string(CORVANTA_BINARY_DIR) + "/native/";

// A headless run of the guest on the stand-in `library`, all keys up.
Result<void> run_guest(const testing::ScratchDir& dir, const std::string& guest, const std::string& library,
                       const std::string& frames, const std::string& mode, std::vector<std::string> options) {
  const testing::AcceptedCartridge cartridge(guest + ".gba");
  const auto script = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  std::vector<std::string> args{cartridge.path, script.string(), frames, "-", mode,
                                kNative + library + ".dll"};
  args.insert(args.end(), options.begin(), options.end());
  return testing::run_game(std::move(args));
}

// Each of `files` in `out` equals its golden copy in tests/fixtures/`golden`.
void expect_golden_files(const std::filesystem::path& out, const std::string& golden,
                         std::initializer_list<const char*> files) {
  const std::string dir = std::string(CORVANTA_SOURCE_DIR) + "/tests/fixtures/" + golden + "/";
  for (const char* file : files) EXPECT_EQ(testing::read_file(out / file), testing::read_file(dir + file)) << out / file;
}

// Columns [first, last] of a CSV line.
std::string columns(std::string_view line, std::size_t first, std::size_t last) {
  std::vector<std::string> cells(1);
  for (char c : line) {
    if (c == ',') {
      cells.emplace_back();
    } else {
      cells.back() += c;
    }
  }
  std::string out;
  for (std::size_t i = first; i <= last && i < cells.size(); ++i) out += (i > first ? "," : "") + cells[i];
  return out;
}

// camera_writes.s: pass N runs after the VBlank that ends frame N, so its
// writes carry frame N and the row of frame N + 1 shows what it left (x, y
// and z as the program's header says, x's low byte from the variant block).
// Of its writes only the native ones to the camera words are recorded, the
// variant block's unaligned ones with their own addresses.
TEST(DiagRun, CameraTraceRecordsTheNativeCameraWritesOfItsFrames) {
  testing::ScratchDir dir;
  const auto trace = dir / "cam";
  auto run = run_guest(dir, "camera_writes", "camera_writes_variant", "9", "multi", {"--camera-trace", trace.string(), "3", "6"});
  ASSERT_TRUE(run.has_value()) << run.error().message;

  const std::string frames_csv = testing::read_file(trace / "frames.csv");
  const auto frames = split_lines(frames_csv);
  ASSERT_EQ(frames.size(), 1u + 4u);
  EXPECT_EQ(std::string(frames[0]) + "\n", kCameraFramesHeader);
  for (std::uint32_t f = 3; f <= 6; ++f) {
    const std::uint32_t n = f - 1;  // the last pass before the frame ended
    const auto x = static_cast<std::int32_t>(n * 0x01010000u + 0x11);
    const auto y = static_cast<std::int32_t>((n & ~0xFFu) | ((n + 100) & 0xFF));
    const auto z = static_cast<std::int32_t>((n * 3) << 16 | (n * 0x10 + 0x5A));
    EXPECT_EQ(columns(frames[f - 2], 0, 0) + "," + columns(frames[f - 2], 2, 6), fmt::format("{},{},{},{},0,0", f, x, y, z));
  }

  const std::string writes_csv = testing::read_file(trace / "writes.csv");
  const auto writes = split_lines(writes_csv);
  EXPECT_EQ(std::string(writes.at(0)) + "\n", kCameraWritesHeader);
  std::vector<std::string> recorded;
  for (std::size_t i = 1; i < writes.size(); ++i) {
    recorded.push_back(columns(writes[i], 0, 0) + "," + columns(writes[i], 4, 6));
  }
  std::vector<std::string> expected;
  for (std::uint32_t n = 3; n <= 6; ++n) {
    expected.push_back(fmt::format("{},03000014,1,{:08x}", n, n));
    expected.push_back(fmt::format("{},03008018,1,{:08x}", n, n + 100));
    expected.push_back(fmt::format("{},0300001c,4,{:08x}", n, n * 0x10 + 0x5A));
    expected.push_back(fmt::format("{},0300001e,2,{:08x}", n, n * 3));
    expected.push_back(fmt::format("{},03000013,2,00001111", n));
    expected.push_back(fmt::format("{},03000011,4,22222222", n));
  }
  EXPECT_EQ(recorded, expected);
}

// pickup_keys.s: a row for each event key reached by guest code, the slot
// states after each frame, the same in both native modes.
TEST(DiagRun, PickupProbeRowsFromGuestCodeAreTheSameInBothNativeModes) {
  testing::ScratchDir dir;
  for (const std::string mode : {"multi", "single"}) {
    const auto probe = dir / mode;
    auto run = run_guest(dir, "pickup_keys", "pickup_keys_one_instruction", "3", mode, {"--pickup-probe", probe.string()});
    ASSERT_TRUE(run.has_value()) << mode << ": " << run.error().message;
    expect_golden_files(probe, "pickup_probe", {"events.csv", "world-events.csv", "states.csv"});
  }
}

// The pickup probe in mode play (SDL's dummy drivers): the same rows as the
// headless runs for the frames played, ended by a quit event.
TEST(DiagRun, PickupProbeRowsInPlayModeAreTheHeadlessOnes) {
  testing::use_dummy_sdl_drivers();
  testing::ScratchDir dir;
  const testing::AcceptedCartridge cartridge("pickup_keys.gba");
  const std::string& rom = cartridge.path;
  std::filesystem::create_directories(dir / "config");
  dir.write("config/enhanced.cfg", "Fullscreen = false\n");
  HostInput input;
  input.keyboard = std::vector<std::uint8_t>(512, 0);
  input.mouse = MouseState{};
  input.before_events = [](Desktop& d) {
    if (d.frames_presented == 3) {
      SDL_Event quit{};
      quit.type = SDL_QUIT;
      SDL_PushEvent(&quit);
    }
  };
  set_default_host_input(input);
  ::testing::internal::CaptureStdout();
  const auto probe = dir / "play";
  auto run = testing::run_game({rom, "-", "0", "-", "play", kNative + "pickup_keys_one_instruction.dll", "--save",
                               (dir / "usa.sav").string(), "--controls",
                               (dir / "config" / "controls.cfg").string(), "--pickup-probe", probe.string()});
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_default_host_input({});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_NE(out.find("mode=play frames=3 "), std::string::npos) << out;
  expect_golden_files(probe, "pickup_probe", {"events.csv", "world-events.csv", "states.csv"});
}

// sound_requests.s: rows for the three request reads and the native writes
// into the work area (golden files; the variant block's byte write shows
// the value as passed), and a driver.bin record per frame whose work area
// shows the pass before it.
TEST(DiagRun, SoundProbeLogsTheGuestsRequestsAndWorkAreaWrites) {
  testing::ScratchDir dir;
  const auto probe = dir / "probe";
  auto run = run_guest(dir, "sound_requests", "sound_requests_variant", "4", "multi", {"--sound-probe", probe.string()});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  expect_golden_files(probe, "sound_probe", {"requests.csv", "writes.csv"});
  const std::string driver = testing::read_file(probe / "driver.bin");
  ASSERT_EQ(driver.size(), 4u * kDriverRecordSize);
  for (std::uint32_t f = 1; f <= 4; ++f) {
    const std::string_view record = std::string_view(driver).substr((f - 1) * kDriverRecordSize, kDriverRecordSize);
    EXPECT_EQ(record.substr(0, 8), std::string(1, static_cast<char>(f)) + std::string(7, '\0'));
    const std::uint32_t pass = f - 1;
    EXPECT_EQ(static_cast<std::uint8_t>(record[8 + 0x10]), pass) << f;  // the byte store
    EXPECT_EQ(static_cast<std::uint8_t>(record[8 + 0x20]), pass) << f;  // the DMA3 word
    // The variant block's last word, from 0x02027EFE (the bus aligns a word
    // down to 2): its low half ends the work area.
    EXPECT_EQ(record.substr(kDriverRecordSize - 4), pass ? std::string("\0\0\x0d\xf0", 4) : std::string(4, '\0')) << f;
  }
}

// On a full disk the diagnostics' write errors end the run with their text
// (exit code 1): the camera trace's (its write rows fill their buffer in
// the first frames), a driver.bin record's, and the sound probe's final
// write-out, which once was dropped.
TEST(DiagRun, AFullDiskEndsTheRunWithItsError) {
  struct Case {
    std::string name, guest, library, frames;
    std::vector<std::string> options;
    std::filesystem::path file;  // the file the error names
  };
  testing::ScratchDir dir;
  const std::vector<Case> cases{
      {"camera writes", "camera_writes", "camera_writes_variant", "60", {"--camera-trace", (dir / "cam").string(), "0", "99"},
       dir / "cam" / "writes.csv"},
      {"driver.bin", "sound_requests", "sound_requests_variant", "5", {"--sound-probe", (dir / "a").string()},
       dir / "a" / "driver.bin"},
      {"final write-out", "sound_requests", "sound_requests_variant", "2", {"--sound-probe", (dir / "b").string()},
       dir / "b" / "writes.csv"},
  };
  for (const Case& c : cases) {
    testing::DiskFullAfter full(0);
    auto run = run_guest(dir, c.guest, c.library, c.frames, "multi", c.options);
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_EQ(run.error().message, "Cannot write " + c.file.string() + ": " + testing::kDiskFull) << c.name;
  }
}

// frame_boundary.s: its native block, entered at line 159, returns at the
// frame's end; each comparison that crosses it writes the frame_boundary
// line first, also when the machines agree, and the last requested one its
// PASS line. Between the two crossings the block resumes where it stopped
// (a comparison without a crossing).
TEST(DiagRun, BlockCheckReportsABlockRunningAcrossTheFrameEnd) {
  testing::ScratchDir dir;
  const auto report = dir / "report.txt";
  auto run = run_guest(dir, "frame_boundary", "frame_boundary_ordinary", "4", "multi",
                       {"--check-blocks", report.string(), "0", "3"});
  ASSERT_TRUE(run.has_value()) << run.error().message;
  EXPECT_EQ(testing::read_file(report),
            testing::read_file(std::string(CORVANTA_SOURCE_DIR) + "/tests/fixtures/block_check/frame_boundary.txt"));
}

// An image carrying a clock: the first snapshot's fork is refused and the
// run ends with the fork's message.
TEST(DiagRun, BlockCheckEndsWithTheForksRefusal) {
  ::unsetenv("RECOMP_RTC_OFF");
  testing::ScratchDir dir;
  auto run = run_guest(dir, "busy_loop_rtc", "busy_one_instruction", "2", "multi",
                       {"--check-blocks", (dir / "report.txt").string(), "0", "1"});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message, "Research fork does not support RTC or enhanced audio mixers");
  EXPECT_EQ(testing::read_file(dir / "report.txt"), "");
}

}  // namespace
}  // namespace corvanta
