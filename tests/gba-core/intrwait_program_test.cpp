// A guest program waiting with VBlankIntrWait, its handler marking the BIOS
// flag word: the interpreter runs one pass of its loop per frame.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gba-core/src/exec.h"

namespace {

std::vector<std::uint8_t> read_cartridge(const std::string& name) {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/" + name + ".gba", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(IntrWaitProgram, CountsExactlyOneLoopPerFrame) {
  std::vector<std::uint8_t> image = read_cartridge("timing_intrwait");
  ASSERT_FALSE(image.empty());
  gba::Machine m = gba::Machine::create(std::move(image));
  for (std::uint32_t frame = 1; frame <= 10; ++frame) {
    const std::uint64_t steps = m.run_until_frame(5'000'000);
    ASSERT_TRUE(m.bus.frame_ready) << "frame " << frame << " after " << steps << " steps";
    EXPECT_EQ(m.bus.frames, frame);
    // Frame 1 ends on the first VBlank before its interrupt is taken; each
    // later frame has taken one interrupt and finished one wait.
    EXPECT_EQ(m.bus.read32(0x02000000), frame - 1) << "frame " << frame;
  }
  // The machine spent the frames halted, not spinning: few steps per frame.
  const std::uint64_t steps = m.run_until_frame(5'000'000);
  EXPECT_LT(steps, 2000u);
  EXPECT_EQ(m.bus.unhandled_swis, 0u);
}

}  // namespace
