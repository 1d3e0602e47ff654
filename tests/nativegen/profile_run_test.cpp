// Native profiles built from cartridge images alone (static walk, then a
// traced run, then an audit profile of a run), run in mode multi: the
// per-frame hashes equal mode interp's, and the share of native steps
// grows with each way of finding code.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "src/common/uint_parse.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/native_command.h"
#include "src/platform/files.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"

namespace corvanta::nativegen {
namespace {

std::string slurp(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path).value();
  return {bytes.begin(), bytes.end()};
}

// Builds a profile in `out` and returns its libraries.
std::vector<std::string> build_profile(const std::string& cartridge, const std::filesystem::path& out, LibraryKind kind,
                                       std::uint64_t trace_frames, const std::filesystem::path& input,
                                       std::vector<std::filesystem::path> profiles, std::string* summary = nullptr) {
  NativeOptions options;
  options.cartridge = cartridge;
  options.out = out;
  options.kind = kind;
  options.trace_frames = trace_frames;
  options.trace_input = input;
  options.profiles = std::move(profiles);
  options.jobs = 2;
  ::testing::internal::CaptureStdout();
  auto built = build_native_profile(options);
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(built) << (built ? "" : built.error().message) << "\n" << printed;
  if (summary) *summary = printed;
  std::vector<std::string> libraries;
  const auto entries = platform::list_directory(out / "native" / "usa");
  if (!entries) return libraries;
  for (const auto& e : *entries)
    if (e.name.ends_with(".dll")) libraries.push_back(e.path.string());
  std::sort(libraries.begin(), libraries.end());
  return libraries;
}

// The steps of an audit CSV (the run's interpreted steps).
std::uint64_t audit_steps(const std::filesystem::path& audit) {
  std::uint64_t sum = 0;
  const std::string text = slurp(audit);
  std::size_t line_start = text.find('\n') + 1;
  while (line_start < text.size()) {
    const std::size_t end = text.find('\n', line_start);
    const std::string_view row(text.data() + line_start, end - line_start);
    std::size_t a = row.find(','), b = row.find(',', a + 1), c = row.find(',', b + 1);
    sum += parse_unsigned<std::uint64_t>(row.substr(b + 1, c - b - 1)).value();
    line_start = end + 1;
  }
  return sum;
}

struct RunCase {
  const char* cartridge;
  std::uint64_t frames;
  std::string input;             // scripted input text
  std::uint64_t trace_frames;    // for the profile with a trace
  double static_share_at_least;  // the native share of the static-only profile
};

class ProfileRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ProfileRun, HashesEqualInterpAndTheShareGrowsWithEachWay) {
  const RunCase& c = GetParam();
  const testing::AcceptedCartridge cartridge(c.cartridge);
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", c.input);
  const std::string frames = std::to_string(c.frames);

  // The steps of the run: every instruction the interpreter executes.
  CodeSet ignored;
  const TraceRun all = trace_run(cartridge.bytes(), TraceOptions{c.frames, input, {}}, ignored).value();
  ASSERT_GT(all.steps, 0u);

  const auto interp_hashes = dir / "interp.csv";
  ASSERT_EQ(testing::run_captured({cartridge.path, input.string(), frames, interp_hashes.string(), "interp"}).error, "");
  const std::string expected = slurp(interp_hashes);

  // Runs the profile's libraries in multi: the hashes, and the native share.
  int run = 0;
  auto native_share = [&](const std::vector<std::string>& libraries, const std::filesystem::path& audit) {
    const auto hashes = dir / fmt::format("multi{}.csv", run++);
    std::vector<std::string> args{cartridge.path, input.string(), frames, hashes.string(), "multi"};
    args.insert(args.end(), libraries.begin(), libraries.end());
    args.insert(args.end(), {"--audit", audit.string()});
    const auto o = testing::run_captured(args);
    EXPECT_EQ(o.error, "") << o.err;
    EXPECT_EQ(slurp(hashes), expected) << "per-frame hashes differ from interp";
    return 1.0 - static_cast<double>(audit_steps(audit)) / static_cast<double>(all.steps);
  };

  const auto static_libraries =
      build_profile(cartridge.path, dir / "static", LibraryKind::OneInstruction, 0, {}, {});
  const double static_share = native_share(static_libraries, dir / "static.csv");
  std::string traced_summary, ordinary_summary;
  const double traced_share = native_share(
      build_profile(cartridge.path, dir / "traced", LibraryKind::OneInstruction, c.trace_frames, input, {},
                    &traced_summary),
      dir / "traced.csv");
  const double profiled_share = native_share(
      build_profile(cartridge.path, dir / "profiled", LibraryKind::OneInstruction, 0, {}, {dir / "static.csv"}),
      dir / "profiled.csv");
  const double ordinary_share = native_share(
      build_profile(cartridge.path, dir / "ordinary", LibraryKind::Ordinary, c.trace_frames, input, {},
                    &ordinary_summary),
      dir / "ordinary.csv");
  std::printf("%s: native share static %.4f, after a %llu-frame trace %.4f, with the audit profile %.4f; "
              "ordinary with the trace %.4f (%llu steps)\n",
              c.cartridge, static_share, static_cast<unsigned long long>(c.trace_frames), traced_share, profiled_share,
              ordinary_share, static_cast<unsigned long long>(all.steps));
  // The builder's share of its traced run is the run's share: the steps at
  // keys with a block record. A traced run as long as this run, with its
  // input, gives the same figure for one-instruction blocks; an ordinary
  // block also runs the body keys between its records, so the run's share
  // is at least the builder's.
  auto printed_share = [](const std::string& summary) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(summary, m, std::regex("Native share of the traced run: ([0-9.]+) %"))) << summary;
    return m.empty() ? -1.0 : std::stod(m[1].str()) / 100.0;
  };
  if (c.trace_frames == c.frames) {
    EXPECT_NEAR(printed_share(traced_summary), traced_share, 0.0001);
    EXPECT_LE(printed_share(ordinary_summary), ordinary_share + 0.0001);
  }
  EXPECT_GE(static_share, c.static_share_at_least);
  EXPECT_GE(traced_share, 0.999);
  EXPECT_EQ(profiled_share, 1.0);
}

const std::string kNoKeys = "gba-input v1\n0 3ff\n";
// The demo's tour: the title, Start into play, walking each way, the pause
// menu (Start), its rows (Down, A), back (B) and play again.
const std::string kDemoTour =
    "gba-input v1\n0 3ff\n40 3f7\n46 3ff\n80 3ef\n140 3df\n200 3bf\n260 37f\n320 3ff\n330 3f7\n336 3ff\n350 37f\n"
    "356 3ff\n370 3fe\n376 3ff\n400 3fd\n406 3ff\n420 3fd\n426 3ff\n440 3f7\n446 3ff\n";

const RunCase kRunCases[] = {
    {"ng_pointers.gba", 20, kNoKeys, 20, 0.5},
    {"ng_switches.gba", 20, kNoKeys, 20, 0.99},
    {"ng_interwork.gba", 20, kNoKeys, 20, 0.99},
    {"ng_iwram_versions.gba", 20, kNoKeys, 20, 0.99},
    {"ng_ewram_code.gba", 20, kNoKeys, 20, 0.5},
    {"ng_data_in_code.gba", 20, kNoKeys, 20, 0.99},
    {"demo.gba", 500, kDemoTour, 120, 0.95},
};

INSTANTIATE_TEST_SUITE_P(Cartridges, ProfileRun, ::testing::ValuesIn(kRunCases), [](const auto& info) {
  std::string name = info.param.cartridge;
  return name.substr(0, name.find('.'));
});

}  // namespace
}  // namespace corvanta::nativegen
