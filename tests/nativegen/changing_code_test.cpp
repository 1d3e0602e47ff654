// Code that changes while the guest runs, on profiles corvanta-native builds
// from the raw image: code copied to video, palette and object memory and
// to SRAM, an instruction rewritten by HBlank DMA inside a running IWRAM
// loop, self-modifying code in IWRAM and EWRAM, code copied by DMA and by
// the BIOS, a loop its caller patches, routines calling routines under a
// fast timer interrupt, interrupts inside long straight runs. Each program
// draws its results, so a stale block shows in the frame hashes. Both kinds of library, in modes
// multi and single, give mode interp's hashes, and the differential block
// check finds nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/nativegen/emit.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/native_command.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/native_profile.h"

namespace corvanta::nativegen {
namespace {

using testing::build_profile;
using testing::first_difference;
using testing::run_hashed;

struct ChangingCase {
  const char* cartridge;
  std::uint64_t frames;  // of the runs and of the traced run (the HBlank DMA case's
                         // routine outlives a check that once left a stale page seen)
  std::uint64_t trace_frames = 0;  // when shorter than the runs
};

const ChangingCase kChangingCases[] = {
    {"ng_regions.gba", 8},     {"ng_hblank_dma.gba", 12},   {"ng_self_modify.gba", 8},
    {"ng_dma_code.gba", 8},    {"ng_patched_loop.gba", 8},  {"ng_iwram_versions.gba", 8},
    // Routines calling routines directly: the traced run ends before the
    // callee in IWRAM changes, so its one block rejects the later calls.
    {"ng_direct_calls.gba", 10, 3},
    // Timer interrupts landing inside long straight runs, which run with
    // one deadline test each when they end before it.
    {"ng_straight_run.gba", 8},
};

const std::string kChangingNoKeys = "gba-input v1\n0 3ff\n";

class ChangingCode : public ::testing::TestWithParam<ChangingCase> {};

TEST_P(ChangingCode, EveryKindAndModeRunsAsTheInterpreter) {
  const ChangingCase& c = GetParam();
  const testing::AcceptedCartridge cartridge(c.cartridge);
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", kChangingNoKeys);

  const auto interp = run_hashed(cartridge.path, input, c.frames, dir / "interp.csv", "interp", {});
  ASSERT_EQ(interp.outcome.error, "") << interp.outcome.err;
  // The program draws its results: the pictures change from frame to frame.
  EXPECT_GE(testing::distinct_hashes(interp.hashes).size(), c.frames - 2) << interp.hashes;

  for (const LibraryKind kind : {LibraryKind::OneInstruction, LibraryKind::Ordinary}) {
    const std::string kind_name = kind == LibraryKind::Ordinary ? "ordinary" : "one-instruction";
    SCOPED_TRACE(kind_name);
    const auto profile =
        build_profile(cartridge.path, dir / kind_name, kind, c.trace_frames ? c.trace_frames : c.frames, input, {});
    ASSERT_EQ(profile.error, "") << profile.printed;
    ASSERT_EQ(profile.libraries.size(), 1u) << profile.printed;
    for (const std::string mode : {"multi", "single"}) {
      const auto run = run_hashed(cartridge.path, input, c.frames, dir / (kind_name + "-" + mode + ".csv"), mode,
                                  profile.libraries);
      EXPECT_EQ(run.outcome.error, "") << mode << ": " << run.outcome.err;
      EXPECT_EQ(first_difference(interp.hashes, run.hashes), "") << mode << ": per-frame hashes differ from interp";
    }
    // The differential check over the first comparisons (each copies the
    // machine, so not all of a loop's steps).
    const auto report = dir / (kind_name + "-check.txt");
    const auto checked = run_hashed(cartridge.path, input, c.frames, dir / (kind_name + "-checked.csv"), "multi",
                                    profile.libraries, {"--check-blocks", report.string(), "1", "3000"});
    EXPECT_EQ(checked.outcome.error, "") << testing::slurp(report);
    const std::string reported = testing::slurp(report);
    EXPECT_TRUE(!reported.starts_with("frame=") && reported.find("\nframe=") == std::string::npos) << reported;
    EXPECT_EQ(first_difference(interp.hashes, checked.hashes), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cartridges, ChangingCode, ::testing::ValuesIn(kChangingCases), [](const auto& info) {
  std::string name = info.param.cartridge;
  return name.substr(0, name.find('.'));
});

// An audit row whose bytes differ from the image at a cartridge key (the
// image holds `mov r1, #31` of a Thumb leaf, the row `lsl r1, r4, #0`), and
// rows for the BIOS and the open-bus region: the image's instruction runs,
// the row is named and skipped, and no block lies below EWRAM.
TEST(ProfileRows, CartridgeKeysTakeTheImagesBytes) {
  const testing::AcceptedCartridge cartridge("ng_patched_loop.gba");
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", kChangingNoKeys);
  // The leaf: mov r1, #31 (1f 21) then add r0, r1, r0 (08 18).
  const auto image = cartridge.bytes();
  std::uint32_t leaf = 0;
  for (std::uint32_t at = 0xC0; at + 4 <= 0x2000 && leaf == 0; at += 2)
    if (image[at] == 0x1F && image[at + 1] == 0x21 && image[at + 2] == 0x08 && image[at + 3] == 0x18) leaf = at;
  ASSERT_NE(leaf, 0u) << "the Thumb leaf is in the image";
  const std::uint32_t key = 0x08000000 + leaf + 1;
  const auto rows = dir.write("rows.csv", fmt::format("reason,key,steps,first_frame,last_frame,bytes32\n"
                                                      "dispatch,{:08x},1,0,0,0021\n"
                                                      "dispatch,01000000,1,0,0,0420a0e3\n"
                                                      "dispatch,00000100,1,0,0,0420a0e3\n",
                                                      key));
  const auto interp = run_hashed(cartridge.path, input, 6, dir / "interp.csv", "interp", {});
  ASSERT_EQ(interp.outcome.error, "") << interp.outcome.err;
  for (const LibraryKind kind : {LibraryKind::OneInstruction, LibraryKind::Ordinary}) {
    const std::string kind_name = kind == LibraryKind::Ordinary ? "ordinary" : "one-instruction";
    SCOPED_TRACE(kind_name);
    const auto profile = build_profile(cartridge.path, dir / kind_name, kind, 0, {}, {rows});
    ASSERT_EQ(profile.error, "") << profile.printed;
    EXPECT_NE(profile.printed.find(fmt::format("{:08x}", key)), std::string::npos)
        << "the skipped row is named:\n" << profile.printed;
    EXPECT_NE(profile.printed.find("rows.csv"), std::string::npos) << profile.printed;
    for (const std::string& library : profile.libraries)
      for (const std::uint32_t k : testing::library_keys(library))
        EXPECT_GE(k, 0x02000000u) << fmt::format("a block at {:08x}", k);
    for (const std::string mode : {"multi", "single"}) {
      if (mode == "single" && profile.libraries.size() != 1) continue;
      const auto run =
          run_hashed(cartridge.path, input, 6, dir / (kind_name + "-" + mode + ".csv"), mode, profile.libraries);
      EXPECT_EQ(run.outcome.error, "") << mode << ": " << run.outcome.err;
      EXPECT_EQ(first_difference(interp.hashes, run.hashes), "") << mode << ": per-frame hashes differ from interp";
    }
  }
}

// The check keeps itself honest: with every RAM guard made to pass (a
// planted fault), the program whose IWRAM code changes each frame runs its
// stale blocks and its pictures differ from interp's, while the same code
// set without the fault gives interp's.
TEST(GuardBroken, RamCodeRunsStaleAndTheHashesShowIt) {
  if (!known_fault_kind("guard_ignored")) GTEST_SKIP() << "the generator has no guard_ignored fault";
  const testing::AcceptedCartridge cartridge("ng_iwram_versions.gba");
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", kChangingNoKeys);
  constexpr std::uint64_t kFrames = 6;
  const auto interp = run_hashed(cartridge.path, input, kFrames, dir / "interp.csv", "interp", {});
  ASSERT_EQ(interp.outcome.error, "") << interp.outcome.err;

  CodeSet code;
  find_static(cartridge.bytes(), code);
  ASSERT_TRUE(trace_run(cartridge.bytes(), TraceOptions{kFrames, input, {}}, code));
  for (const LibraryKind kind : {LibraryKind::OneInstruction, LibraryKind::Ordinary}) {
    for (const bool broken : {false, true}) {
      const std::string name = fmt::format("{}-{}", kind == LibraryKind::Ordinary ? "ordinary" : "one",
                                           broken ? "broken" : "whole");
      SCOPED_TRACE(name);
      EmitOptions options;
      options.kind = kind;
      auto sources = broken ? emit_libraries_with_fault(code, options, PlantedFault{0, "guard_ignored"})
                            : emit_libraries(code, options);
      ASSERT_TRUE(sources) << sources.error().message;
      std::filesystem::create_directory(dir / name);
      const auto library = testing::compile_library(*sources, dir / name, kind);
      ASSERT_TRUE(library) << library.error().message;
      const auto run = run_hashed(cartridge.path, input, kFrames, dir / (name + ".csv"), "multi", {library->string()});
      EXPECT_EQ(run.outcome.error, "") << run.outcome.err;
      if (broken)
        EXPECT_NE(first_difference(interp.hashes, run.hashes), "") << "stale RAM code went unseen";
      else
        EXPECT_EQ(first_difference(interp.hashes, run.hashes), "");
    }
  }
}

}  // namespace
}  // namespace corvanta::nativegen
