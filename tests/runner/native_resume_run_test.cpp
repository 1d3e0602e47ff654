// A routine stopped in its middle resumes natively there: the ordinary
// blocks corvanta-native builds from the raw image of a guest whose routine
// never returns (each frame's end and the VBlank interrupt stop it wherever
// it is) run with the interpreter's per-frame hashes, and not one step of
// the routine falls back for want of an entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/uint_parse.h"
#include "src/nativegen/native_command.h"
#include "src/platform/files.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

// The routine's instructions and literal pool (resume_loop.s).
constexpr std::uint32_t kRoutineStart = 0x08000200;
constexpr std::uint32_t kRoutineEnd = 0x08000224;
constexpr int kResumeFrames = 20;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    out.emplace_back(text, at, end - at);
    at = end + 1;
  }
  return out;
}

// The audit rows "dispatch,KEY,STEPS,..." whose key lies in the routine.
std::vector<std::string> routine_misses(const std::filesystem::path& audit) {
  std::vector<std::string> misses;
  const auto audit_bytes = platform::read_file(audit).value();  // a missing audit fails the test
  for (const std::string& row : lines(std::string(audit_bytes.begin(), audit_bytes.end()))) {
    if (!row.starts_with("dispatch,")) continue;
    const auto key = parse_unsigned<std::uint32_t>(std::string_view(row).substr(9, 8), 16);
    if (key && *key >= kRoutineStart && *key < kRoutineEnd) misses.push_back(row);
  }
  return misses;
}

TEST(NativeResume, RoutineStoppedMidwayGoesOnNatively) {
  const testing::AcceptedCartridge cartridge("resume_loop.gba");
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");

  nativegen::NativeOptions options;
  options.cartridge = cartridge.path;
  options.out = dir / "profile";
  options.kind = nativegen::LibraryKind::Ordinary;
  options.trace_frames = 5;
  options.trace_input = input;
  options.jobs = 2;
  ::testing::internal::CaptureStdout();
  const auto built = nativegen::build_native_profile(options);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(built) << built.error().message << "\n" << printed;
  std::vector<std::string> libraries;
  const auto entries = platform::list_directory(dir / "profile" / "native" / "usa");
  ASSERT_TRUE(entries) << entries.error().message;
  for (const auto& e : *entries)
    if (e.name.ends_with(".dll")) libraries.push_back(e.path.string());
  ASSERT_FALSE(libraries.empty());

  const auto interp = dir / "interp.csv";
  const std::string frames = std::to_string(kResumeFrames);
  ASSERT_EQ(testing::run_captured({cartridge.path, input.string(), frames, interp.string(), "interp"}).error, "");
  const std::string expected = testing::read_file(interp);
  // The picture shows the loop's value: the frames differ from each other.
  const std::vector<std::string> rows = lines(expected);
  ASSERT_GT(rows.size(), 3u);
  EXPECT_NE(rows[rows.size() - 1], rows[rows.size() - 2]);

  for (const std::string mode : {"multi", "single"}) {
    SCOPED_TRACE(mode);
    const auto hashes = dir / (mode + ".csv");
    const auto audit = dir / (mode + "-audit.csv");
    std::vector<std::string> args{cartridge.path, input.string(), frames, hashes.string(), mode};
    args.insert(args.end(), libraries.begin(), libraries.end());
    args.insert(args.end(), {"--audit", audit.string()});
    const auto o = testing::run_captured(args);
    ASSERT_EQ(o.error, "") << o.err;
    EXPECT_EQ(testing::read_file(hashes), expected) << "per-frame hashes differ from interp";
    EXPECT_EQ(routine_misses(audit), std::vector<std::string>{}) << "steps of the routine interpreted for want of an entry";
  }
}

}  // namespace
}  // namespace corvanta
