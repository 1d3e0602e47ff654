// The traced run's keys on images that run where no block can go: code in a
// mirror is kept at the address it mirrors, the open bus past the image's
// end is never stored, and a slide through fill (zeros, a few opcodes
// repeated) becomes no blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "src/nativegen/find_code.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/heap_in_use.h"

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

// `jumping_image` with the words of `pattern`, in turn, from 0x1000 to
// `end` (a Thumb pattern's words hold two instructions each), zeros after.
std::vector<std::uint8_t> pattern_image(std::uint32_t target, const std::vector<std::uint32_t>& pattern,
                                        std::uint32_t end = kImageSize) {
  std::vector<std::uint8_t> image = jumping_image(target, 0, 0, {});
  for (std::uint32_t at = 0x1000, i = 0; at < end; at += 4, ++i) {
    const std::uint32_t word = pattern[i % pattern.size()];
    std::memcpy(image.data() + at, &word, 4);
  }
  return image;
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
      // A slide of two alternating Thumb opcodes (movs r0, #1; movs r1, #2),
      // entered through the cartridge's 0x0A window.
      {"TwoOpcodeSlideThroughTheMirror", pattern_image(0x0A001001, {0x21022001}),
       [](const CodeSet& code, const TraceRun& run) {
         EXPECT_LT(code.instructions.size(), 20u);
         EXPECT_LT(run.executed.size(), 20u);
         EXPECT_GT(run.steps, 100'000u);
       }},
      // A slide of eight ARM opcodes, the longest pattern that is one.
      {"EightOpcodeSlide", pattern_image(0x08001000, {0xE3A00001, 0xE3A01002, 0xE3A02003, 0xE3A03004, 0xE3A04005,
                                                      0xE3A05006, 0xE3A06007, 0xE3A07008}),
       [](const CodeSet& code, const TraceRun&) { EXPECT_LT(code.instructions.size(), 20u); }},
      // Two opcodes for 1,000 instructions, a loop unrolled: code, kept.
      {"TwoOpcodesUnrolled", pattern_image(0x08001001, {0x21022001}, 0x1000 + 2 * 1000),
       [](const CodeSet& code, const TraceRun&) { EXPECT_GT(code.instructions.size(), 990u); }},
      // Nine opcodes repeated are code: kept.
      {"NineOpcodesRepeated", pattern_image(0x08001000, {0xE3A00001, 0xE3A01002, 0xE3A02003, 0xE3A03004, 0xE3A04005,
                                                         0xE3A05006, 0xE3A06007, 0xE3A07008, 0xE3A08009}),
       [](const CodeSet& code, const TraceRun&) { EXPECT_GT(code.instructions.size(), 1'000u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodeSet code;
    const auto run = trace_run(c.image, TraceOptions{.frames = 4}, code);
    ASSERT_TRUE(run) << run.error().message;
    c.check(code, *run);
  }
}

// A slide's steps past its start are not kept while the run goes: a slide
// through the image holds no memory (counting each of its keys would take
// 24 MB here at the peak, gigabytes through a large image).
TEST(TraceBounds, ASlideHoldsNoMemory) {
  if (!testing::heap_told()) GTEST_SKIP() << "the allocator does not tell its heap in use";
  const std::vector<std::uint8_t> image = pattern_image(0x0A001001, {0x21022001});
  const std::size_t start = testing::heap_in_use();
  std::size_t peak = 0;
  CodeSet code;
  const TraceOptions options{.frames = 8, .progress = [&](std::uint64_t, std::uint64_t) {
                               peak = std::max(peak, testing::heap_in_use());
                             }};
  const auto run = trace_run(image, options, code);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_GT(run->steps, 300'000u);
  EXPECT_LT(peak - start, std::size_t{8} << 20);
}

}  // namespace
}  // namespace corvanta::nativegen
