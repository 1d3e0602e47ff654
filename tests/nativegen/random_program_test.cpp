// Random programs through the real path: corvanta-native's code builds both
// kinds of library from the raw image (static walk and traced run), and
// runs in modes multi and single give mode interp's per-frame hashes. The
// programs (tests/support/random_program.h) draw their registers, flags
// and memory, so any difference shows. Fixed seeds; the fuzz target
// random_program_fuzz runs the same check on seeds of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "src/common/sha256.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"
#include "tests/support/native_profile.h"
#include "tests/support/random_program.h"
#include "tests/support/scoped_env.h"

namespace corvanta::nativegen {
namespace {

using testing::first_difference;
using testing::run_hashed;

// The trace, the interpreter run, both library builds and every compared run use this one count,
// so their hash lists cover the same frames.
constexpr std::uint64_t kFrames = 8;
const std::string kRandomNoKeys = "gba-input v1\n0 3ff\n";

// Totals over the seeds that got past the interpreter checks. The index into `interpreted` is 0
// for one-instruction and 1 for ordinary.
struct Figures {
  std::uint64_t programs = 0, instructions = 0, steps = 0;
  std::uint64_t interpreted[2] = {0, 0};  // per kind, in mode multi
};

// Each seed runs in a fixture object of its own, so the totals live in a function-local static
// that outlasts them all.
Figures& figures() {
  static Figures f;
  return f;
}

class RandomPrograms : public ::testing::TestWithParam<std::uint32_t> {
 public:
  // Runs once, after the last seed. With no steps counted there is nothing to divide by, so it
  // prints nothing. With 1,000 steps of which 50 were interpreted, the share printed is 0.9500.
  static void TearDownTestSuite() {
    const Figures& f = figures();
    if (f.steps == 0) return;
    std::printf("random programs: %llu programs, %llu instructions, %llu steps; native share one-instruction %.4f, "
                "ordinary %.4f\n",
                static_cast<unsigned long long>(f.programs), static_cast<unsigned long long>(f.instructions),
                static_cast<unsigned long long>(f.steps),
                1.0 - static_cast<double>(f.interpreted[0]) / static_cast<double>(f.steps),
                1.0 - static_cast<double>(f.interpreted[1]) / static_cast<double>(f.steps));
  }
};

TEST_P(RandomPrograms, BothKindsInEveryModeRunAsTheInterpreter) {
  testing::RandomProgramOptions options;
  options.seed = GetParam();
  const testing::RandomProgram program = testing::make_random_program(options);
  const testing::ScratchDir dir;
  const auto cartridge = dir / "random.gba";
  ASSERT_TRUE(platform::write_file(cartridge, std::span<const std::uint8_t>(program.image)));
  const std::string digest = sha256_hex(std::span<const std::uint8_t>(program.image));
  const testing::ScopedEnv accepted("CORVANTA_TEST_ROM_SHA256", digest.c_str());
  const auto input = dir.write("keys.gba-input", kRandomNoKeys);

  // Only the step count of this trace is used, as the divisor for the native shares; the code it
  // finds is dropped.
  CodeSet ignored;
  const auto traced = trace_run(program.image, TraceOptions{kFrames, input, {}}, ignored);
  ASSERT_TRUE(traced) << traced.error().message;
  const auto interp = run_hashed(cartridge.string(), input, kFrames, dir / "interp.csv", "interp", {});
  ASSERT_EQ(interp.outcome.error, "") << interp.outcome.err;
  // At least 7 of the 8 hashes must differ. A program with a still picture would let a wrong run
  // pass the comparison below.
  ASSERT_GE(testing::distinct_hashes(interp.hashes).size(), kFrames - 1) << "the program's pictures change";

  Figures& f = figures();
  ++f.programs;
  f.instructions += program.instructions;
  f.steps += traced->steps;
  // The expectations on a run let the other mode and kind still be tried, while a failed build
  // ends the test for this seed.
  for (const LibraryKind kind : {LibraryKind::OneInstruction, LibraryKind::Ordinary}) {
    const bool ordinary = kind == LibraryKind::Ordinary;
    const std::string name = ordinary ? "ordinary" : "one-instruction";
    SCOPED_TRACE(name);
    const auto profile = testing::build_profile(cartridge.string(), dir / name, kind, kFrames, input, {});
    ASSERT_EQ(profile.error, "") << profile.printed;
    ASSERT_EQ(profile.libraries.size(), 1u);
    for (const std::string mode : {"multi", "single"}) {
      const auto audit = dir / (name + "-" + mode + "-audit.csv");
      const auto run = run_hashed(cartridge.string(), input, kFrames, dir / (name + "-" + mode + ".csv"), mode,
                                  profile.libraries, {"--audit", audit.string()});
      EXPECT_EQ(run.outcome.error, "") << mode << ": " << run.outcome.err;
      // An empty string means that the two hash lists agree.
      EXPECT_EQ(first_difference(interp.hashes, run.hashes), "")
          << mode << ": per-frame hashes differ from interp (seed " << options.seed << ")";
      // The steps were added once for this seed, so just one mode's audit is counted per kind;
      // adding mode single's as well would count the program twice against them.
      if (mode == "multi") f.interpreted[ordinary ? 1 : 0] += testing::audit_steps(audit);
    }
  }
}

// Each seed makes four compared runs, two kinds in two modes, so the six seeds make 24.
INSTANTIATE_TEST_SUITE_P(Seeds, RandomPrograms, ::testing::Values(1u, 2u, 3u, 4u, 5u, 6u));

}  // namespace
}  // namespace corvanta::nativegen
