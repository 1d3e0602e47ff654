// The checkerboard cartridge run by the interpreter frame after frame: its picture
// state, keys, sound and EEPROM save behave as a game's would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/platform/files.h"

namespace {

constexpr std::uint64_t kStepLimit = 5'000'000;
constexpr gba::KeyMask kKeyA = 0x3FF & ~0x001;
constexpr gba::KeyMask kKeyDown = 0x3FF & ~0x080;

std::vector<std::uint8_t> checkerboard_rom() {
  return corvanta::platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba").value();
}

void run_checkerboard_frames(gba::Machine& m, int count, gba::KeyMask keys = gba::kNoKeys) {
  for (int i = 0; i < count; ++i) {
    m.bus.keys = keys;
    m.run_until_frame(kStepLimit);
    ASSERT_TRUE(m.bus.frame_ready) << "frame " << m.bus.frames;
  }
}

std::uint16_t half(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint16_t sprite_x(const gba::Machine& m) { return half(m.bus.oam, 2) & 0x1FF; }
std::uint16_t sprite_y(const gba::Machine& m) { return half(m.bus.oam, 0) & 0xFF; }

TEST(CheckerboardCartridge, AnimatesAndPlaysWithoutUnhandledCalls) {
  gba::Machine m = gba::Machine::create(checkerboard_rom());
  run_checkerboard_frames(m, 10);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(m.bus.frames, 10u);
  EXPECT_EQ(half(m.bus.io, 0x000), 0x1140);  // mode 0, BG0 and sprites
  EXPECT_EQ(m.bus.reg_ie, 0x0001);           // VBlank only

  // One pass of the main loop per frame: the sprite steps right by one and
  // the background scroll follows the frame count.
  std::uint16_t x = sprite_x(m);
  for (int i = 1; i <= 20; ++i) {
    run_checkerboard_frames(m, 1);
    EXPECT_EQ(sprite_x(m), (x + i) % 240);
  }
  EXPECT_EQ(sprite_y(m), 76);

  // Direct Sound A is fed by its DMA; the mixed output is not silent.
  EXPECT_GT(m.bus.fifo_pushes[0], 1000u);
  EXPECT_GT(m.bus.fifo_refills[0], 100u);
  EXPECT_TRUE(std::any_of(m.bus.audio_buf.begin(), m.bus.audio_buf.end(), [](std::int16_t s) { return s != 0; }));
  EXPECT_EQ(m.bus.unhandled_swis, 0u);
}

TEST(CheckerboardCartridge, KeysMoveTheSpriteAndASaves) {
  gba::Machine m = gba::Machine::create(checkerboard_rom());
  ASSERT_EQ(m.bus.backup, gba::BackupKind::Eeprom);
  run_checkerboard_frames(m, 5);
  std::uint16_t y = sprite_y(m);
  run_checkerboard_frames(m, 10, kKeyDown);
  // The frame's work sees the keys of the frame before it ran.
  EXPECT_GE(sprite_y(m), y + 9);
  EXPECT_LE(sprite_y(m), y + 10);

  std::vector<std::uint8_t> blank(8, 0xFF);
  EXPECT_TRUE(std::equal(blank.begin(), blank.end(), m.bus.eeprom->data.begin()));
  run_checkerboard_frames(m, 2, kKeyA);  // held: saves once
  run_checkerboard_frames(m, 2);
  const std::vector<std::uint8_t> once = {'C', 'V', 'D', '1', 1, 0, 0, 0};
  EXPECT_TRUE(std::equal(once.begin(), once.end(), m.bus.eeprom->data.begin()));
  run_checkerboard_frames(m, 1, kKeyA);
  run_checkerboard_frames(m, 2);
  EXPECT_EQ(m.bus.eeprom->data[4], 2);

  // A new power-on with the save loaded continues the count and shows it
  // in background colour 2.
  std::vector<std::uint8_t> save(m.bus.eeprom->data.begin(), m.bus.eeprom->data.begin() + 512);
  gba::Machine again = gba::Machine::create(checkerboard_rom());
  again.bus.load_save(save);
  run_checkerboard_frames(again, 3);
  EXPECT_EQ(half(again.bus.palette, 4), ((2 * 5) << 10) | 0x03E0);
  run_checkerboard_frames(again, 1, kKeyA);
  run_checkerboard_frames(again, 2);
  EXPECT_EQ(again.bus.eeprom->data[4], 3);
}

TEST(CheckerboardCartridge, DrawsBackgroundAndSprite) {
  gba::Machine m = gba::Machine::create(checkerboard_rom());
  run_checkerboard_frames(m, 30);
  ASSERT_FALSE(HasFailure());
  const auto& fb = m.bus.framebuffer;
  ASSERT_FALSE(std::all_of(fb.begin(), fb.end(), [&](std::uint16_t p) { return p == fb.front(); }))
      << "the frame is one colour: nothing was drawn";
  // The sprite's inside is colour 1 of the sprite palette, its border white.
  const unsigned x = sprite_x(m), y = sprite_y(m);
  ASSERT_LT(x + 7, 240u);
  EXPECT_EQ(fb[(y + 3) * 240 + x + 3] & 0x7FFF, 0x001F);
  EXPECT_EQ(fb[y * 240 + x] & 0x7FFF, 0x7FFF);
  // Elsewhere the checkered background: only its two colours.
  for (unsigned row : {0u, 80u, 159u}) {
    std::uint16_t p = fb[row * 240 + (x + 120) % 240] & 0x7FFF;
    EXPECT_TRUE(p == 0x7C00 || p == 0x03E0) << std::hex << p << " in row " << std::dec << row;
  }
}

}  // namespace
