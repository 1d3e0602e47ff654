// Loads of constant cartridge addresses folded into constants: only where
// the blocks' direct read would read the image's word.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "src/nativegen/emit_instruction.h"

namespace corvanta::nativegen::gen {
namespace {

TEST(FoldLiteral, OnlyWordsTheDirectReadTakesFromTheImage) {
  // Bytes that differ from word to word.
  std::vector<std::uint8_t> image(0x1000);
  // The i >> 8 term makes the 256-byte pages differ: i * 7 alone repeats every 256 bytes, so a
  // word read from the wrong page would still match.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  const auto word = [&](std::uint32_t o) {
    return static_cast<std::uint32_t>(image[o] | image[o + 1] << 8 | image[o + 2] << 16 | image[o + 3] << 24);
  };
  // Bit 0 of the key marks Thumb code: 0x08000201 is the Thumb instruction at 0x08000200. A
  // nullopt literal means the load must stay unfolded.
  struct Case {
    const char* name;
    std::uint32_t key;
    std::uint32_t opcode;
    std::optional<std::uint32_t> literal;
  };
  // r15 reads 4 bytes ahead in Thumb and 8 in ARM. Second row: 0x202 + 4 = 0x206, aligned down to
  // 0x204, plus 0x3C gives 0x240, as in the first row. Clock row: 0xB8 + 8 + 4 = 0xC4. End row:
  // 0xFF0 + 4 + 0x3C = 0x1030, outside the 0x1000-byte image.
  const Case cases[] = {
      {"Thumb ldr r0, [pc, #0x3c]", 0x08000201, 0x480F, word(0x240)},
      {"Thumb, the base word-aligned", 0x08000203, 0x480F, word(0x240)},
      {"ARM ldr r0, [pc, #-8]", 0x08000200, 0xE51F0008, word(0x200)},
      {"ARM in the second window", 0x0A000200, 0xE59F0000, word(0x208)},
      {"ARM, an unaligned address", 0x08000200, 0xE59F0001, std::nullopt},
      {"on the clock's port", 0x080000B8, 0xE59F0004, std::nullopt},
      {"past the image's end", 0x08000FF1, 0x480F, std::nullopt},
      {"in the save chip's window", 0x0D000200, 0xE59F0000, std::nullopt},
      {"with write-back", 0x08000200, 0xE5BF0008, std::nullopt},
      {"a byte", 0x08000200, 0xE5DF0008, std::nullopt},
      {"a base other than r15", 0x08000200, 0xE5910008, std::nullopt},
      {"a store", 0x08000200, 0xE58F0008, std::nullopt},
      {"from work RAM", 0x03000101, 0x480F, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ins ins = decode(c.key, c.opcode);
    fold_literal(ins, image);
    EXPECT_EQ(ins.literal, c.literal);
  }
  // The first row's load again, which folds when the image is there, so only the empty image can
  // account for the nullopt.
  Ins ins = decode(0x08000201, 0x480F);
  fold_literal(ins, {});
  EXPECT_EQ(ins.literal, std::nullopt) << "no image";
}

}  // namespace
}  // namespace corvanta::nativegen::gen
