// The traced run's keys on images that run where no block can go: code in a
// mirror is kept at the address it mirrors, the open bus past the image's
// end is never stored, and a slide through zeros becomes no blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/nativegen/find_code.h"
#include "tests/support/cartridge_builder.h"

namespace corvanta::nativegen {
namespace {

constexpr std::uint32_t kImageSize = 0x100000;  // 1 MiB: the open bus starts at 0x08100000
constexpr std::uint32_t kLoop = 0xEAFFFFFEu;    // b .

// An ARM program at the cartridge's entry that stores `value` at `store_at`
// (when not 0) and jumps to `target`, with `data` words placed in the image.
std::vector<std::uint8_t> jumping_image(std::uint32_t target, std::uint32_t store_at, std::uint32_t value,
                                        std::vector<std::pair<std::uint32_t, std::uint32_t>> data) {
  // ldr rD, [pc, #imm] from the instruction at index `i` to the literal at index `lit`.
  const auto ldr = [](std::uint32_t rd, std::uint32_t i, std::uint32_t lit) {
    return 0xE59F0000u | rd << 12 | ((lit - i) * 4 - 8);
  };
  const std::vector<std::uint32_t> words = {
      ldr(0, 0, 6), ldr(1, 1, 7), store_at != 0 ? 0xE5810000u : 0xE1A00000u,  // str r0, [r1] (or nop)
      ldr(2, 3, 8), 0xE12FFF12u,                                                // bx r2
      kLoop,        value,        store_at,                                    target};
  testing::CartridgeLayout layout;
  layout.program = testing::words_le(words);
  layout.size = kImageSize;
  for (const auto& [offset, word] : data) layout.data.emplace_back(offset, testing::words_le({word}));
  return testing::build_cartridge(layout);
}

bool any_key_in(const CodeSet& code, std::uint32_t from, std::uint32_t to) {
  for (const auto& [ins, ways] : code.instructions)
    if (ins.first >= from && ins.first < to) return true;
  return false;
}

bool any_step_in(const TraceRun& run, std::uint32_t from, std::uint32_t to) {
  for (const auto& [ins, steps] : run.executed)
    if (ins.first >= from && ins.first < to) return true;
  return false;
}

TEST(TraceBounds, MirrorsAtTheirBaseNoOpenBusNoSlides) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    std::function<void(const CodeSet&, const TraceRun&)> check;
  };
  const Case cases[] = {
      // A loop stored in EWRAM and run through its mirror 256 KiB up.
      {"EwramMirror", jumping_image(0x02040100, 0x02000100, kLoop, {}),
       [](const CodeSet& code, const TraceRun& run) {
         EXPECT_TRUE(code.instructions.contains({0x02000100, kLoop}));
         EXPECT_FALSE(any_key_in(code, 0x02040000, 0x03000000));
         EXPECT_TRUE(run.executed.contains({0x02040100, kLoop}));  // steps under the key they ran at
       }},
      // A loop in the image run through the cartridge's 0x0A window.
      {"CartridgeMirror", jumping_image(0x0A000400, 0, 0, {{0x400, kLoop}}),
       [](const CodeSet& code, const TraceRun&) {
         EXPECT_TRUE(code.instructions.contains({0x08000400, kLoop}));
         EXPECT_FALSE(any_key_in(code, 0x09000000, 0x0E000000));
       }},
      // A jump past the image's end: whatever the open bus reads is not code.
      {"OpenBus", jumping_image(0x08000000 + kImageSize, 0, 0, {}),
       [](const CodeSet& code, const TraceRun& run) {
         EXPECT_FALSE(any_key_in(code, 0x08000000 + kImageSize, 0x0E000000));
         EXPECT_FALSE(any_step_in(run, 0x08000000 + kImageSize, 0x0A000000));
       }},
      // A slide through the zeros that fill the image.
      {"SlideThroughZeros", jumping_image(0x08001000, 0, 0, {}),
       [](const CodeSet& code, const TraceRun& run) {
         EXPECT_LT(code.instructions.size(), 20u);
         EXPECT_LT(run.executed.size(), 20u);
         EXPECT_GT(run.steps, 100'000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSet code;
    const auto run = trace_run(c.image, TraceOptions{.frames = 4}, code);
    ASSERT_TRUE(run) << run.error().message;
    c.check(code, *run);
  }
}

}  // namespace
}  // namespace corvanta::nativegen
