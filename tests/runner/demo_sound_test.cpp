// The demo's sound end to end: its melody plays through Direct Sound at
// 13379 Hz (1254 cycles a sample), a rate that does not divide the output's
// 65536 Hz, so the machine's own mix holds each guest sample for 4 or 5
// output samples and that uneven hold folds images back into the band.
// The first note is a square wave of 51 samples a period for 64 frames:
// everything the guest's own held samples contain lies on the harmonics of
// 13379 / 51 Hz, the folded images between them. Enhanced Output places each
// step at its exact time and leaves at least 20 dB less of that power above
// 20 kHz; the native run gives the interpreter's samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "src/platform/files.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/spectrum.h"

namespace corvanta {
namespace {

std::vector<std::int16_t> demo_samples(const std::filesystem::path& path) {
  const auto bytes = platform::read_file(path).value();
  std::vector<std::int16_t> v(bytes.size() / 2);
  std::memcpy(v.data(), bytes.data(), v.size() * 2);
  return v;
}

TEST(DemoSound, EnhancedOutputRemovesTheFoldedImagesAboveTwentyKilohertz) {
  testing::ScratchDir dir;
  const std::string demo = std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba";
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/demo_one_instruction.dll";
  const auto keys = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");  // the title and its first note
  struct Run {
    std::string name, mode;
    std::vector<std::string> extra;
  };
  const Run runs[] = {{"plain", "interp", {}},
                      {"enhanced-interp", "interp", {"--enhanced-audio"}},
                      {"enhanced-multi", "multi", {native, "--enhanced-audio"}}};
  std::map<std::string, std::vector<std::int16_t>> out;
  for (const auto& r : runs) {
    const auto path = dir / (r.name + ".pcm");
    std::vector<std::string> args{demo, keys.string(), "60", "-", r.mode};
    args.insert(args.end(), r.extra.begin(), r.extra.end());
    args.insert(args.end(), {"--audio-out", path.string()});
    const auto o = testing::run_captured(args);
    ASSERT_EQ(o.error, "") << r.name;
    out[r.name] = demo_samples(path);
  }
  const auto& plain = out["plain"];
  const auto& enhanced = out["enhanced-interp"];
  ASSERT_EQ(enhanced.size(), plain.size());
  EXPECT_EQ(out["enhanced-multi"], enhanced);
  // Left channel, two whole 16384-pair windows from frame 10 on, inside the
  // first note.
  constexpr std::size_t kWindow = 16384, kFirst = 2 * 10 * 1098;
  ASSERT_GE(plain.size(), kFirst + 4 * kWindow);
  constexpr double kFundamental = 16777216.0 / (51 * 1254);
  auto folded_power = [&](const std::vector<std::int16_t>& stereo) {
    const std::span<const std::int16_t> notes(stereo.begin() + kFirst, 4 * kWindow);
    double sum = 0.0;
    for (std::size_t at = 0; at < notes.size(); at += 2 * kWindow)
      sum += testing::power_off_harmonics(testing::power_spectrum(notes.subspan(at, 2 * kWindow), 0, kWindow), 20000.0,
                                          kFundamental, 12.0);
    return sum;
  };
  const double folded_plain = folded_power(plain);
  const double folded_enhanced = folded_power(enhanced);
  ASSERT_GT(folded_plain, 0.0);
  EXPECT_GE(10.0 * std::log10(folded_plain / std::max(folded_enhanced, 1e-30)), 20.0)
      << "plain " << folded_plain << " enhanced " << folded_enhanced;
}

}  // namespace
}  // namespace corvanta
