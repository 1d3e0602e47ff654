// Windows laid over the wide frame and the colour-effect rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/wideview/color_effects.h"
#include "src/wideview/rect_windows.h"

namespace corvanta {
namespace {

// Checks how display registers turn into window masks over the output frame, and how the top two
// colours at a pixel combine under the blend registers. The window tests build a zeroed register
// block here, storing each 16-bit value low byte first, so registers left out read as 0. That
// block goes through window_rects to settings, then window_masks to column and row masks, which
// window_control turns into the control bits of one pixel. The colour tests skip the block and
// pass register values directly.
std::vector<std::uint8_t> io_with(std::initializer_list<std::pair<std::size_t, std::uint16_t>> regs) {
  std::vector<std::uint8_t> io(0x400);
  for (auto [off, v] : regs) {
    io[off] = static_cast<std::uint8_t>(v);
    io[off + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return io;
}

// One output column checked against one register set. In win0h and win1h the high byte is the left
// edge and the low byte the right edge, which is exclusive: 0x1020 covers x 16 to 31.
struct WindowColumnCase {
  const char* name;
  std::uint16_t dispcnt, win0h, win1h;
  PresentationGeometry geometry;
  // Counted in output pixels, three per guest pixel. The wide frame puts guest x 0 at column 67,
  // so 67 + 723 is x 241.
  std::size_t column;
  // Bit 0 stands for window 0 and bit 1 for window 1, so 3 means the column lies in both.
  std::uint8_t mask;
};

TEST(WindowMasks, ColumnMembershipAcrossTheWideFrame) {
  const WindowColumnCase cases[] = {
      {"x 16 is the first inside", 0x2000, 0x1020, 0, kOriginalGeometry, 48, 1},
      {"x 15.67 is outside", 0x2000, 0x1020, 0, kOriginalGeometry, 47, 0},
      {"x 31.67 is inside", 0x2000, 0x1020, 0, kOriginalGeometry, 95, 1},
      {"x 32 is outside", 0x2000, 0x1020, 0, kOriginalGeometry, 96, 0},
      {"wrapping range: x 240 and beyond", 0x2000, 0xF010, 0, kWideGeometry, 67 + 723, 1},
      {"wrapping range: left margin", 0x2000, 0xF010, 0, kWideGeometry, 0, 1},
      {"wrapping range: between the ends", 0x2000, 0xF010, 0, kWideGeometry, 67 + 3 * 100, 0},
      {"plain range: left margin is outside", 0x2000, 0x0010, 0, kWideGeometry, 10, 0},
      {"plain range: right margin is outside", 0x2000, 0x00F0, 0, kWideGeometry, 850, 0},
      {"plain range in the wide frame", 0x2000, 0x0010, 0, kWideGeometry, 67, 1},
      {"window 1 alone", 0x4000, 0x1020, 0x0010, kOriginalGeometry, 0, 2},
      {"both windows", 0x6000, 0x0010, 0x0010, kOriginalGeometry, 0, 3},
      {"window 1 disabled", 0x2000, 0x0010, 0x0010, kOriginalGeometry, 0, 1},
  };
  for (const WindowColumnCase& c : cases) {
    // Both vertical ranges are 0x00A0, rows 0 to 159, so only the horizontal ranges and the enable
    // bits vary between cases.
    const auto io = io_with({{0x00, c.dispcnt}, {0x40, c.win0h}, {0x42, c.win1h}, {0x44, 0x00A0}, {0x46, 0x00A0}});
    const WindowMasks m = window_masks(window_rects(io), c.geometry);
    // Must be fatal: c.column indexes this vector below, and a short or empty one would be read
    // out of bounds.
    ASSERT_EQ(m.columns.size(), c.geometry.width) << c.name;
    ASSERT_EQ(m.rows.size(), c.geometry.height) << c.name;
    EXPECT_EQ(m.columns[c.column], c.mask) << c.name;
  }
}

TEST(WindowMasks, ControlsAndPrecedence) {
  // Window 0 shows BG0 only, window 1 BG1 only, outside OBJ only; window 0
  // covers x 0-99, window 1 x 50-149, both all rows.
  const auto io = io_with({{0x00, 0x6000}, {0x40, 0x0064}, {0x42, 0x3296}, {0x44, 0x00A0}, {0x46, 0x00A0},
                           {0x48, 0x0201}, {0x4A, 0x0010}});
  // In 0x48 the low byte is window 0's control and the high byte window 1's; the low byte of 0x4A
  // applies outside both.
  const WindowMasks m = window_masks(window_rects(io), kOriginalGeometry);
  EXPECT_EQ(window_control(m, 3 * 10, 0), 0x01);   // window 0 only
  EXPECT_EQ(window_control(m, 3 * 60, 0), 0x01);   // both: window 0 wins
  EXPECT_EQ(window_control(m, 3 * 120, 0), 0x02);  // window 1 only
  EXPECT_EQ(window_control(m, 3 * 200, 0), 0x10);  // outside

  // Rows: window 0 only in y 10-19.
  const auto rows = io_with({{0x00, 0x2000}, {0x40, 0x00F0}, {0x44, 0x0A14}, {0x48, 0x0001}, {0x4A, 0x0010}});
  const WindowMasks r = window_masks(window_rects(rows), kOriginalGeometry);
  // Rows are also tripled: 0x0A14 is y 10 up to but not including 20, hence output rows 30 to 59.
  EXPECT_EQ(window_control(r, 0, 29), 0x10);
  EXPECT_EQ(window_control(r, 0, 30), 0x01);
  EXPECT_EQ(window_control(r, 0, 59), 0x01);
  EXPECT_EQ(window_control(r, 0, 60), 0x10);

  // No window enabled: no masks, every pixel has every control.
  const WindowMasks none = window_masks(window_rects(io_with({{0x40, 0x0064}})), kOriginalGeometry);
  EXPECT_TRUE(none.columns.empty());
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(window_control(none, 5, 5), kControlAll);
}

TEST(WindowMasks, WindowBlendSetUpFollowsTheScenesOwnFrame) {
  // The set-up: window 0 shows BG0-BG2 and OBJ without effects, outside
  // everything, blending BG2 over OBJ with weights 0 and 16.
  const std::initializer_list<std::pair<std::size_t, std::uint16_t>> blend_regs = {
      {0x00, 0x2000}, {0x40, 0x0078}, {0x44, 0x00A0}, {0x48, 0x0017}, {0x4A, 0x0037}, {0x50, 0x1044}, {0x52, 0x1000}};
  WindowSettings s = window_rects(io_with(blend_regs));
  // Fatal because the zoom and shift checks below mean nothing unless the set-up was recognised.
  ASSERT_TRUE(s.window_blend);

  // Each register that differs from the set-up turns it off.
  const std::pair<std::size_t, std::uint16_t> breaks[] = {
      {0x48, 0x0037}, {0x00, 0x6000}, {0x4A, 0x003F}, {0x50, 0x1045}, {0x52, 0x1001}, {0x52, 0x0F00}};
  for (auto [off, v] : breaks) {
    // A fresh block each time, so exactly one register differs from the set-up.
    auto io = io_with(blend_regs);
    io[off] = static_cast<std::uint8_t>(v);
    io[off + 1] = static_cast<std::uint8_t>(v >> 8);
    EXPECT_FALSE(window_rects(io).window_blend) << std::hex << off << " " << v;
  }

  // Window 0 covers guest x 0-119. Presented at zoom 2 with a shift of 10
  // guest pixels, output column 3 x 100 (guest 100) is scene x
  // (100 - 120) / 2 + 120 + 10 = 120: outside; guest 90 gives 115: inside.
  s.zoom = 2;
  s.shift_x = 10;
  WindowMasks m = window_masks(s, kOriginalGeometry);
  EXPECT_EQ(m.columns[300], 0);
  EXPECT_EQ(m.columns[270], 1);
  // The wide margin clamps to scene x 0, inside window 0.
  m = window_masks(s, kWideGeometry);
  EXPECT_EQ(m.columns[0], 1);

  // Without the set-up the same settings ignore zoom and shift.
  s.window_blend = false;
  m = window_masks(s, kOriginalGeometry);
  // Column 300 is guest x 100, now compared directly with the range 0 to 119, so it is inside.
  EXPECT_EQ(m.columns[300], 1);
}

// Builds any colour that is not semi-transparent; the cases also use it for Obj and Backdrop.
LayerColour bg(Layer layer, std::uint16_t colour) { return {colour, layer, false}; }
LayerColour semi_obj(std::uint16_t colour) { return {colour, Layer::Obj, true}; }

struct EffectCase {
  const char* name;
  LayerColour top, second;
  // Bit 5 (0x20) allows colour effects: 0x3F has it, 0x1F and 0x10 do not.
  std::uint8_t control;
  // Given in the order target and mode bits, the two alpha weights, then the brightness level.
  BlendRegisters regs;
  std::uint16_t expected;
};

TEST(ColourEffects, Rules) {
  constexpr std::uint16_t kAlphaBg0OverBg2 = 0x0441;  // first BG0, second BG2, mode 1
  // Alpha rounds to nearest: 31 x 8 / 16 is 15.5 and gives 16. In the 6-bit green case, 0x0021 has
  // red 1 and green 1; green widens to 2, darkens to 1 and drops to 0 when narrowed, while red
  // stays 1.
  const EffectCase cases[] = {
      {"alpha 8/8: red 31 over 0 gives 16", bg(Layer::Bg0, 31), bg(Layer::Bg2, 0), 0x3F, {kAlphaBg0OverBg2, 0x0808, 0}, 16},
      {"alpha 16/16 saturates", bg(Layer::Bg0, 31), bg(Layer::Bg2, 31), 0x3F, {kAlphaBg0OverBg2, 0x1010, 0}, 31},
      {"weights above 16 count as 16", bg(Layer::Bg0, 10), bg(Layer::Bg2, 10), 0x3F, {kAlphaBg0OverBg2, 0x1F1F, 0}, 20},
      {"alpha needs the effect bit", bg(Layer::Bg0, 31), bg(Layer::Bg2, 0), 0x1F, {kAlphaBg0OverBg2, 0x0808, 0}, 31},
      {"alpha needs a first target", bg(Layer::Bg1, 31), bg(Layer::Bg2, 0), 0x3F, {kAlphaBg0OverBg2, 0x0808, 0}, 31},
      {"alpha needs a second target", bg(Layer::Bg0, 31), bg(Layer::Backdrop, 0), 0x3F, {kAlphaBg0OverBg2, 0x0808, 0}, 31},
      {"brighten 16 gives white", bg(Layer::Bg0, 0x1234), bg(Layer::Bg2, 0), 0x3F, {0x0081, 0, 16}, 0x7FFF},
      {"darken 16 gives black", bg(Layer::Bg0, 0x1234), bg(Layer::Bg2, 0), 0x3F, {0x00C1, 0, 16}, 0},
      {"darken keeps green at 6 bits", bg(Layer::Bg0, 0x0021), bg(Layer::Bg2, 0), 0x3F, {0x00C1, 0, 8}, 0x0001},
      {"brighten needs the effect bit", bg(Layer::Bg0, 0x1234), bg(Layer::Bg2, 0), 0x1F, {0x0081, 0, 16}, 0x1234},
      {"semi OBJ blends without the effect bit", semi_obj(31), bg(Layer::Bg2, 0), 0x10, {0x0400, 0x0808, 0}, 16},
      {"semi OBJ blends in any mode", semi_obj(31), bg(Layer::Bg2, 0), 0x10, {0x04C0, 0x0808, 16}, 16},
      {"semi OBJ over a non-target brightens", semi_obj(0), bg(Layer::Bg1, 0), 0x3F, {0x0490, 0x0808, 16}, 0x7FFF},
      {"semi OBJ over a non-target, no effect bit", semi_obj(5), bg(Layer::Bg1, 0), 0x1F, {0x0490, 0x0808, 16}, 5},
      {"plain OBJ does not blend without the bit", bg(Layer::Obj, 31), bg(Layer::Bg2, 0), 0x1F, {0x0450, 0x0808, 0}, 31},
      {"top colour loses bit 15", bg(Layer::Bg0, 0x8001), bg(Layer::Bg2, 0), 0x3F, {}, 1},
  };
  for (const EffectCase& c : cases) {
    EXPECT_EQ(apply_colour_effect(c.top, c.second, c.control, c.regs), c.expected) << c.name;
  }
}

TEST(ColourEffects, WhetherAFrameCanChange) {
  // The argument says whether semi-transparent OBJ pixels may be present. Weights and level are 0
  // throughout, yet some cases expect true, so the answer rests on mode and targets alone.
  EXPECT_FALSE((BlendRegisters{0x0000, 0, 0}).may_change(true));
  EXPECT_TRUE((BlendRegisters{0x0400, 0, 0}).may_change(true));    // semi OBJ over a second target
  EXPECT_FALSE((BlendRegisters{0x0400, 0, 0}).may_change(false));
  EXPECT_TRUE((BlendRegisters{0x0081, 0, 0}).may_change(false));   // brighten BG0
  EXPECT_FALSE((BlendRegisters{0x0080, 0, 0}).may_change(false));  // brighten nothing
  EXPECT_TRUE((BlendRegisters{0x0441, 0, 0}).may_change(false));   // alpha between targets
  EXPECT_FALSE((BlendRegisters{0x0041, 0, 0}).may_change(false));  // alpha without a second target
}

TEST(ColourEffects, AverageRoundsEachChannelDown) {
  // Unlike the alpha blend, 15.5 becomes 15 here.
  EXPECT_EQ(average_colour(31, 0), 15);
  EXPECT_EQ(average_colour(0x7FFF, 0x0000), (15 | 15 << 5 | 15 << 10));
  // Green 31 and 1 average to 16, so the low bit of one channel must not leak into its neighbour.
  EXPECT_EQ(average_colour(0x03E0, 0x0020), 16 << 5);
}

}  // namespace
}  // namespace corvanta
