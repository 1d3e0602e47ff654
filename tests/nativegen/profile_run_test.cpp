// Native profiles built from cartridge images alone (static walk, then a
// traced run, then an audit profile of a run), run in mode multi: the
// per-frame hashes equal mode interp's, and the share of native steps
// grows with each way of finding code.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/common/uint_parse.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/native_command.h"
#include "src/platform/files.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/native_profile.h"

namespace corvanta::nativegen {
namespace {

using testing::audit_steps;
using testing::slurp;

// The libraries of a profile built in `out`, and the share the builder
// printed for its traced run (-1 when it printed none).
struct Profile {
  std::vector<std::string> libraries;
  double printed_share = -1;
};

Profile profile_of(const std::string& cartridge, const std::filesystem::path& out, LibraryKind kind,
                      std::uint64_t trace_frames, const std::filesystem::path& input,
                      std::vector<std::filesystem::path> profiles) {
  const auto built = testing::build_profile(cartridge, out, kind, trace_frames, input, std::move(profiles));
  EXPECT_EQ(built.error, "") << built.printed;
  Profile profile{built.libraries};
  constexpr std::string_view kShare = "Native share of the traced run: ";
  const std::size_t at = built.printed.find(kShare);
  if (at != std::string::npos) {
    const std::size_t start = at + kShare.size();
    const std::size_t end = built.printed.find(' ', start);
    try {
      profile.printed_share = std::stod(built.printed.substr(start, end - start)) / 100.0;
    } catch (const std::exception&) {
    }
  }
  return profile;
}

struct RunCase {
  const char* cartridge;
  std::uint64_t frames;
  std::string input;             // scripted input text
  std::uint64_t trace_frames;    // for the profile with a trace
  double static_share_at_least;  // the native share of the static-only profile
  // The native share of the ordinary library built with the trace: every
  // body key of a routine is an entry, so a run that yields inside a
  // routine goes on natively.
  double ordinary_share_at_least;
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
  // The programs draw their results: the pictures change from frame to
  // frame (the demo's now and then).
  EXPECT_GT(testing::distinct_hashes(expected).size(), std::string_view(c.cartridge).starts_with("ng_") ? c.frames / 2 : 2);

  // Runs the profile's libraries in multi: the hashes, and the native share.
  int run = 0;
  auto native_share = [&](const Profile& profile, const std::filesystem::path& audit) {
    const std::vector<std::string>& libraries = profile.libraries;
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
      profile_of(cartridge.path, dir / "static", LibraryKind::OneInstruction, 0, {}, {});
  const double static_share = native_share(static_libraries, dir / "static.csv");
  const Profile traced =
      profile_of(cartridge.path, dir / "traced", LibraryKind::OneInstruction, c.trace_frames, input, {});
  const double traced_share = native_share(traced, dir / "traced.csv");
  const double profiled_share = native_share(
      profile_of(cartridge.path, dir / "profiled", LibraryKind::OneInstruction, 0, {}, {dir / "static.csv"}),
      dir / "profiled.csv");
  const Profile ordinary =
      profile_of(cartridge.path, dir / "ordinary", LibraryKind::Ordinary, c.trace_frames, input, {});
  const double ordinary_share = native_share(ordinary, dir / "ordinary.csv");
  std::printf("%s: native share static %.4f, after a %llu-frame trace %.4f, with the audit profile %.4f; "
              "ordinary with the trace %.4f (%llu steps)\n",
              c.cartridge, static_share, static_cast<unsigned long long>(c.trace_frames), traced_share, profiled_share,
              ordinary_share, static_cast<unsigned long long>(all.steps));
  EXPECT_GE(static_share, c.static_share_at_least);
  EXPECT_GE(traced_share, 0.999);
  EXPECT_EQ(profiled_share, 1.0);
  EXPECT_GE(ordinary_share, c.ordinary_share_at_least);
  // The builder's share of its traced run is the run's share (the steps at
  // keys with a block record): over the same frames and input the traced
  // run and the run agree, for both kinds.
  if (c.trace_frames == c.frames) {
    EXPECT_NEAR(traced.printed_share, traced_share, 0.0002) << "the builder's share of a one-instruction profile";
    EXPECT_NEAR(ordinary.printed_share, ordinary_share, 0.0002) << "the builder's share of an ordinary profile";
  }
}

const std::string kProfileNoKeys = "gba-input v1\n0 3ff\n";
// The demo's tour: the title, Start into play, walking each way, the pause
// menu (Start), its rows (Down, A), back (B) and play again.
const std::string kDemoTour =
    "gba-input v1\n0 3ff\n40 3f7\n46 3ff\n80 3ef\n140 3df\n200 3bf\n260 37f\n320 3ff\n330 3f7\n336 3ff\n350 37f\n"
    "356 3ff\n370 3fe\n376 3ff\n400 3fd\n406 3ff\n420 3fd\n426 3ff\n440 3f7\n446 3ff\n";

const RunCase kRunCases[] = {
    {"ng_pointers.gba", 20, kProfileNoKeys, 20, 0.5, 0.9999},
    {"ng_switches.gba", 20, kProfileNoKeys, 20, 0.99, 0.9999},
    {"ng_interwork.gba", 20, kProfileNoKeys, 20, 0.99, 0.9999},
    {"ng_iwram_versions.gba", 20, kProfileNoKeys, 20, 0.99, 0.9999},
    {"ng_ewram_code.gba", 20, kProfileNoKeys, 20, 0.5, 0.9999},
    {"ng_copy_loops.gba", 20, kProfileNoKeys, 20, 0.9999, 0.9999},
    {"ng_data_in_code.gba", 20, kProfileNoKeys, 20, 0.99, 0.9999},
    {"demo.gba", 500, kDemoTour, 120, 0.95, 0.999},
};

INSTANTIATE_TEST_SUITE_P(Cartridges, ProfileRun, ::testing::ValuesIn(kRunCases), [](const auto& info) {
  std::string name = info.param.cartridge;
  return name.substr(0, name.find('.'));
});

}  // namespace
}  // namespace corvanta::nativegen
