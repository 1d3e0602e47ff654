// Native statistics, the end-of-run summary and the fallback audit CSV.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

#include "gba-core/src/exec.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

// The counters and the fallback recorder outlive a single test, and the tests below expect exact
// totals, so each one calls this first.
void clean_host_state() {
  NativeLibraries none;
  release_native_libraries(none);
}

// A 64 KiB cartridge whose program bytes are 00 01 02 ... 1f.
gba::Machine audit_machine() {
  testing::CartridgeLayout layout;
  // With this size the image ends at 0x0800FFFF, so a step at 0x0800FFF0 has just 16 bytes left to
  // record.
  layout.size = 0x10000;
  layout.program.resize(32);
  std::iota(layout.program.begin(), layout.program.end(), std::uint8_t{0});
  auto m = gba::Machine::create(testing::build_cartridge(layout));
  for (unsigned i = 0; i < 16; ++i) m.bus.iwram[0x7FF0 + i] = static_cast<std::uint8_t>(i);
  for (unsigned i = 0; i < 32; ++i) m.bus.ewram[0x10 + i] = static_cast<std::uint8_t>(0xA0 + i);
  return m;
}

// Executes nothing: it sets the address, the Thumb bit and the frame by hand, then records one
// fallback from that state. Frames can therefore come in any order.
void step_at(gba::Machine& m, FallbackReason reason, std::uint32_t pc, bool thumb, std::uint64_t frame) {
  m.cpu.regs[15] = pc;
  m.cpu.cpsr = gba::kModeSystem | (thumb ? gba::kThumbBit : 0);
  m.bus.frames = frame;
  record_fallback(reason, m);
}

TEST(FallbackAudit, CsvIsByteExact) {
  clean_host_state();
  testing::ScratchDir dir;
  open_fallback_recorder(dir / "audit.csv");
  auto m = audit_machine();
  step_at(m, FallbackReason::Internal, 0x0800FFF0, false, 0);  // the last 16 bytes of the image
  step_at(m, FallbackReason::Dispatch, 0x03007FF0, false, 3);  // the last 16 bytes of IWRAM
  // Same reason, key and bytes as the step before, so both share one row with steps 2, first frame
  // 3 and last frame 5.
  step_at(m, FallbackReason::Dispatch, 0x03007FF0, false, 5);
  step_at(m, FallbackReason::HaltWake, 0x080000C0, false, 2);
  step_at(m, FallbackReason::Guard, 0x02000010, true, 4);
  step_at(m, FallbackReason::Dispatch, 0x00000100, false, 1);  // BIOS: no bytes
  // The bytes are part of a row's identity: after this write the same key opens a second row
  // instead of adding to the first.
  m.bus.iwram[0x7FF0] = 1;                                      // code in RAM changed
  step_at(m, FallbackReason::Dispatch, 0x03007FF0, false, 6);

  // Rows do not follow the order of recording: the Internal step came first and is listed last.
  // Thumb code has bit 0 set in its key. The last column holds up to 32 bytes, cut to 16 where the
  // region ends.
  const std::string expected =
      "reason,key,steps,first_frame,last_frame,bytes32\n"
      "dispatch,00000100,1,1,1,\n"
      "dispatch,03007ff0,2,3,5,000102030405060708090a0b0c0d0e0f\n"
      "dispatch,03007ff0,1,6,6,010102030405060708090a0b0c0d0e0f\n"
      "guard,02000011,1,4,4,a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf\n"
      "halt_wake,080000c0,1,2,2,000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
      "internal,0800fff0,1,0,0,00000000000000000000000000000000\n";
  EXPECT_EQ(fallback_report_text(), expected);

  // The audit file must be new; the partial copy is rewritten whole.
  auto steps = write_fallback_audit(dir / "audit.csv");
  ASSERT_TRUE(steps.has_value()) << steps.error().message;
  EXPECT_EQ(*steps, 7u);
  EXPECT_EQ(testing::read_file(dir / "audit.csv"), expected);
  EXPECT_FALSE(write_fallback_audit(dir / "audit.csv").has_value());
  EXPECT_EQ(testing::read_file(dir / "audit.csv"), expected);

  ASSERT_TRUE(flush_partial_fallbacks(dir.path()).has_value());
  // Joins the row of the BIOS step from frame 1. Writing the audit has left the recorder's entries
  // in place, so the count goes on to 2.
  step_at(m, FallbackReason::Dispatch, 0x00000100, false, 9);
  ASSERT_TRUE(flush_partial_fallbacks(dir.path()).has_value());
  EXPECT_NE(testing::read_file(dir / "fallbacks.partial.csv").find("dispatch,00000100,2,1,9,\n"), std::string::npos);
}

TEST(FallbackAudit, DisabledOrPausedRecordsNothing) {
  clean_host_state();
  auto m = audit_machine();
  open_fallback_recorder(std::nullopt);
  step_at(m, FallbackReason::Dispatch, 0x080000C0, false, 1);
  EXPECT_TRUE(fallback_recorder().entries.empty());

  open_fallback_recorder(std::filesystem::path("x.csv"));
  set_fallback_recording_paused(true);
  step_at(m, FallbackReason::Dispatch, 0x080000C0, false, 1);
  EXPECT_TRUE(fallback_recorder().entries.empty());
  set_fallback_recording_paused(false);
  step_at(m, FallbackReason::Dispatch, 0x080000C0, false, 1);
  // The step made during the pause is dropped, not kept for later.
  EXPECT_EQ(fallback_recorder().entries.size(), 1u);

  // Opening again starts empty.
  open_fallback_recorder(std::filesystem::path("x.csv"));
  EXPECT_TRUE(fallback_recorder().entries.empty());
  EXPECT_EQ(fallback_report_text(), "reason,key,steps,first_frame,last_frame,bytes32\n");
}

TEST(NativeSummary, CountersLineAndTopSixteenGuardFailures) {
  clean_host_state();
  // 20 guarded addresses, entered out of order: five fail three times,
  // fifteen once.
  for (std::uint32_t i : {7u, 19u, 0u, 3u, 12u, 1u, 18u, 5u, 9u, 2u, 14u, 4u, 16u, 6u, 11u, 8u, 17u, 10u, 13u, 15u}) {
    const std::uint32_t address = 0x03000000 + 0x40 * i;
    // Numbers 1, 5, 9, 13 and 17 fail three times: 5 * 3 + 15 * 1 = 30 failures. The passing check
    // below adds 20 more, hence 50 checks.
    const int failures = i % 4 == 1 ? 3 : 1;
    for (int k = 0; k < failures; ++k) record_block_hash_check(false, address);
    record_block_hash_check(true, address);
  }
  native_stats().native_calls = 9;
  native_stats().rescued_native_instructions = 2;
  native_stats().internal_interp_steps = 4;
  native_stats().halt_wakes = 1;

  // tracked_interpreter_steps is 5 + 6 from the arguments plus 4 internal steps and 1 halt wake;
  // host_calls is 9 native calls less 3 chained ones.
  std::string expected =
      "native_calls=9 rescued_native_instructions=2 internal_interp_steps=4 guard_checks=50 guard_failures=30 "
      "tracked_interpreter_steps=16 chained_steps=3 host_calls=6\n";
  // Highest count first, equal counts by ascending address.
  for (std::uint32_t i : {1u, 5u, 9u, 13u, 17u}) expected += fmt::format("guard_fail {:08x} 3\n", 0x03000000 + 0x40 * i);
  // Five addresses are already listed, so 11 of the 15 single failures fit in; numbers 15, 16, 18
  // and 19, the highest addresses, drop out.
  for (std::uint32_t i : {0u, 2u, 3u, 4u, 6u, 7u, 8u, 10u, 11u, 12u, 14u}) {
    expected += fmt::format("guard_fail {:08x} 1\n", 0x03000000 + 0x40 * i);
  }
  EXPECT_EQ(native_summary_text(5, 6, 3), expected);
}

TEST(NativeSummary, TotalsAndSetAside) {
  clean_host_state();
  native_stats().rescued_native_instructions = 2;
  native_stats().internal_interp_steps = 7;
  count_halt_wake();
  const std::uint64_t selected[] = {3, 4};
  const RunnerCounters counters{selected, 5, 6};
  // Native: 3 + 4 selected plus 2 rescued is 9. Interpreted: 5 + 6 plus 7 internal plus 1 halt
  // wake is 19.
  EXPECT_EQ(native_dispatch_stats(counters), (NativeTotals{9, 19}));
  EXPECT_EQ(native_run_counts(counters), (NativeTotals{9, 19}));

  // Taking the statistics leaves zeroed ones behind, so just the runner's own counts remain: 3 + 4
  // and 5 + 6.
  NativeStats live = take_native_stats();
  EXPECT_EQ(native_dispatch_stats(counters), (NativeTotals{7, 11}));
  // Restoring replaces the current statistics and does not add to them: the result is 1, not 101.
  native_stats().halt_wakes = 100;
  restore_native_stats(std::move(live));
  EXPECT_EQ(native_stats().halt_wakes, 1u);
}

}  // namespace
}  // namespace corvanta
