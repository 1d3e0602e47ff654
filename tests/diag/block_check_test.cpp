#include "src/diag/block_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

std::vector<std::uint8_t> image() { return std::vector<std::uint8_t>(0x1000, 0); }

// One comparison where `native` stands for the native block: it changes the
// live machine after the snapshot is taken. Returns the comparison's result
// and the report.
struct Outcome {
  std::string error;
  std::string report;
};

Outcome check_once(const std::function<void(gba::Machine&)>& native, std::uint64_t count = 1) {
  testing::ScratchDir dir;
  gba::Machine live = gba::Machine::create(image());
  auto check = BlockCheck::open(dir / "report.txt", 0, count, live.bus.rom.bytes());
  EXPECT_TRUE(check);
  auto snapshot = check->snapshot(live);
  EXPECT_TRUE(snapshot && snapshot->has_value());
  // The snapshot holds the private image, never the live one.
  EXPECT_TRUE(check->rom.size() == 0 && !(*snapshot)->bus.rom.shares_with(live.bus.rom));
  native(live);
  auto compared = check->compare(std::move(**snapshot), live);
  EXPECT_EQ(check->rom.size(), 0x1000u);  // back in the check
  return {compared ? "" : compared.error().message, testing::read_file(dir / "report.txt")};
}

TEST(BlockCheck, MismatchReportsNameTheFirstDifference) {
  const std::string header = "frame=0 pc=08000000 start_clock=0 native_cycles=0 interpreter_steps=0\n";
  struct Case {
    std::string name;
    std::function<void(gba::Machine&)> native;
    std::string messages;
  };
  const std::vector<Case> cases{
      {"ewram", [](gba::Machine& m) { m.bus.write8(0x02000100, 0xAA); },
       "ewram first=02000100 interpreter=00 native=aa bytes_different=1"},
      {"reg", [](gba::Machine& m) { m.cpu.regs[3] ^= 1; },
       "CPU interpreter=[00000000, 00000000, 00000000, 00000000, 00000000, 00000000, 00000000, 00000000, "
       "00000000, 00000000, 00000000, 00000000, 00000000, 03007f00, 00000000, 08000000] cpsr=0000001f "
       "native=[00000000, 00000000, 00000000, 00000001, 00000000, 00000000, 00000000, 00000000, 00000000, "
       "00000000, 00000000, 00000000, 00000000, 03007f00, 00000000, 08000000] cpsr=0000001f"},
      // IE is held outside the register bytes.
      {"ie", [](gba::Machine& m) { m.bus.write16(0x04000200, 0x0001); }, "IRQ/HALT state"},
      {"io", [](gba::Machine& m) { m.bus.write16(0x04000008, 0x0301); },
       "io first=04000008 interpreter=00 native=01 bytes_different=2"},
      {"palette", [](gba::Machine& m) { m.bus.palette[6] = 0x12; },
       "palette first=05000006 interpreter=00 native=12 bytes_different=1"},
      {"vram and oam", [](gba::Machine& m) {
         m.bus.vram[0x10] = 1;
         m.bus.vram[0x12] = 2;
         m.bus.oam[3] = 4;
       },
       "vram first=06000010 interpreter=00 native=01 bytes_different=2\noam first=07000003 interpreter=00 native=04 "
       "bytes_different=1"},
      {"samples", [](gba::Machine& m) { m.bus.audio_buf = {0, 0, 7}; },
       "audio samples interpreter=0 native=3 first_diff=None"},
  };
  for (const Case& c : cases) {
    const Outcome o = check_once(c.native);
    EXPECT_EQ(o.error, kBlockMismatch) << c.name;
    EXPECT_EQ(o.report, header + c.messages + "\n") << c.name;
  }
}

TEST(BlockCheck, AgreementCountsAndPassesAfterTheLastRequested) {
  const auto nothing = [](gba::Machine&) {};
  EXPECT_EQ(check_once(nothing, 1).report, "PASS: requested block comparisons completed\n");
  EXPECT_EQ(check_once(nothing, 2).report, "");

  testing::ScratchDir dir;
  gba::Machine live = gba::Machine::create(image());
  auto check = BlockCheck::open(dir / "report.txt", 2, 1, live.bus.rom.bytes());
  ASSERT_TRUE(check);
  // Before the start frame the check is idle.
  auto idle = check->snapshot(live);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->has_value());
  ASSERT_TRUE(check->write_summary());
  EXPECT_EQ(testing::read_file(dir / "report.txt"), "checked_blocks=0 remaining_requested=1\n");
  EXPECT_FALSE(BlockCheck::open(dir / "report.txt", 0, 1, live.bus.rom.bytes()));
}

TEST(BlockCheck, CatchUpRunsTheInterpreterToTheNativeClock) {
  // The native side ran one instruction; the interpreter catches up by
  // running the same one and the machines agree.
  const Outcome same = check_once([](gba::Machine& m) { m.interpret_one(); });
  EXPECT_EQ(same.error, "");
  EXPECT_EQ(same.report, "PASS: requested block comparisons completed\n");
  // Extra cycles charged by the native side: the interpreter runs on, past
  // them, and the clocks (and program counters) differ.
  const Outcome extra = check_once([](gba::Machine& m) {
    m.interpret_one();
    m.bus.add_cycles(5);
  });
  EXPECT_EQ(extra.error, kBlockMismatch);
  EXPECT_TRUE(extra.report.starts_with("frame=0 pc=08000000 start_clock=0 native_cycles=")) << extra.report;
  EXPECT_NE(extra.report.find("\nclock interpreter="), std::string::npos) << extra.report;
}

}  // namespace
}  // namespace corvanta
