// Picture processor: hand-built scenes poked straight into the video memories,
// checked pixel by pixel.
#include "gba-core/src/ppu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/common/hash.h"
#include "tests/support/video_scene.h"

namespace gba {
namespace {

using corvanta::testing::build_busy_scene;
using corvanta::testing::put_tile4;
using corvanta::testing::put_tile8;
using corvanta::testing::set_color;
using corvanta::testing::set_io16;
using corvanta::testing::set_io32;
using corvanta::testing::set_map;
using corvanta::testing::set_obj;
using corvanta::testing::set_obj_affine;
using corvanta::testing::set_vram16;

// Palette convention of the scenes: background entry i is colour i, object
// entry i is 0x4000 | i, the backdrop is blue. A pixel then names its source.
constexpr std::uint16_t kBackdrop = 0x7C00;
// Bit 14 sits in the blue part, far above any palette index, so obj(3) = 0x4003 cannot be taken
// for background colour 3.
constexpr std::uint16_t obj(int index) { return static_cast<std::uint16_t>(0x4000 | index); }

// Pattern of 16-colour tile 1: distinct at the four corners so flips show.
int pattern(int x, int y) { return (x + 2 * y) % 15 + 1; }

// Standard content: background tile 1 and object tile 1 hold the pattern,
// tiles 2-15 (both kinds) are solid in their own number.
void standard(MemMap& m) {
  set_color(m, 0, kBackdrop);
  // Entry 0 of each bank stands for transparent, so the object half starts at 257 and the backdrop
  // keeps entry 0.
  for (int i = 1; i < 256; ++i) {
    set_color(m, i, static_cast<std::uint16_t>(i));
    set_color(m, 256 + i, obj(i));
  }
  // A 16-colour tile is 32 bytes, so offset 32 is tile 1. Object tiles begin at 0x10000.
  put_tile4(m, 32, pattern);
  put_tile4(m, 0x10000 + 32, pattern);
  // A pixel has four bits, so 15 is the last tile that can be filled with its own number.
  for (int t = 2; t < 16; ++t) {
    put_tile4(m, t * 32, [t](int, int) { return t; });
    put_tile4(m, 0x10000 + t * 32, [t](int, int) { return t; });
  }
}

// Standard palette and object tiles, background VRAM cleared for bitmaps.
void bitmap_base(MemMap& m) {
  standard(m);
  // Clearing stops at 0x10000 to keep the object tiles. A mode 3 picture is longer than that: with
  // 480 bytes to a row, its rows from 136 on run into them, so bitmap scenes check rows further
  // up.
  std::fill_n(m.vram.begin(), 0x10000, 0);
}

// Text background `bg` on screen block `block` (28-31), every entry `entry`.
void solid_bg(MemMap& m, int bg, int block, int prio, std::uint16_t entry) {
  // Character base 0 and 16 colours are implied, as those bits stay 0. With one of the solid tiles
  // as entry, the entry is also the colour seen.
  set_io16(m, 0x008 + 2 * bg, static_cast<std::uint16_t>(block << 8 | prio));
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) set_map(m, block, c, r, entry);
  }
}

// An 8x8 regular object at (x, y).
void small_obj(MemMap& m, int n, int x, int y, int tile, int prio, std::uint16_t a0_extra = 0) {
  // The masks let callers pass negative positions, which wrap as in the hardware's 8-bit y and
  // 9-bit x. Bank bits can travel in the tile argument, as 1 | 0x3000 does.
  set_obj(m, n, static_cast<std::uint16_t>((y & 0xFF) | a0_extra), static_cast<std::uint16_t>(x & 0x1FF),
          static_cast<std::uint16_t>(tile | prio << 10));
}

// Mode 1 with BG2 affine over a 128 x 128 map of tile 1 (256 colours,
// pixel (x, y) = 8y + x + 1), identity parameters.
void affine_scene(MemMap& m, std::uint16_t cnt_extra) {
  standard(m);
  // A 256-colour tile takes 64 bytes, so this is tile 1. Its values run from 1 to 64 and each
  // names its own texel.
  put_tile8(m, 64, [](int x, int y) { return 8 * y + x + 1; });
  // An affine map has one byte for each tile. 0x800 is screen block 1, which the control value
  // below selects.
  for (int i = 0; i < 16 * 16; ++i) m.vram[0x800 + i] = 1;
  set_io16(m, 0x00C, static_cast<std::uint16_t>(0x0100 | cnt_extra));
  // 0x100 is 1.0 in 8.8 fixed point: one texel to the right for each pixel, and with the next
  // register one down for each line.
  set_io16(m, 0x020, 0x100);
  set_io16(m, 0x026, 0x100);
  set_io16(m, 0x000, 0x0401);
}

// Lines are drawn from 0 because the affine reference point is loaded at the start and then
// stepped line by line; drawing just the wanted line would miss those steps.
void render_through(MemMap& m, unsigned line) {
  for (unsigned l = 0; l <= line; ++l) m.render_line(l);
}

std::uint16_t px(const MemMap& m, int x, unsigned line) { return m.framebuffer[line * kScreenWidth + x]; }

struct Pixel {
  int x;
  std::uint16_t color;
};

// The setup is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Scene {
  const char* name;
  void (*setup)(MemMap&);
  unsigned line;  // lines 0..line are drawn, this one is checked
  std::vector<Pixel> expect;
};

// Colours for the effect scenes.
constexpr std::uint16_t rgb(int r, int g, int b) { return static_cast<std::uint16_t>(r | g << 5 | b << 10); }
// The greys are chosen for easy sums at full weight: 16 + 20 passes 31 and clamps, 16 + 3 is 19,
// and 16 + 8 is 24.
constexpr std::uint16_t kGrey8 = rgb(8, 8, 8);
constexpr std::uint16_t kGrey16 = rgb(16, 16, 16);
constexpr std::uint16_t kGrey20 = rgb(20, 20, 20);
constexpr std::uint16_t kGrey3 = rgb(3, 3, 3);

// BG0 (priority 0) is grey 16 over columns 0-15 only, BG1 (priority 1) grey 20
// at tile column 0 and grey 3 elsewhere; colours sit at palette 5 and 6, 7.
void two_layer_effect_scene(MemMap& m) {
  standard(m);
  set_color(m, 5, kGrey16);
  set_color(m, 6, kGrey20);
  set_color(m, 7, kGrey3);
  set_io16(m, 0x008, 0x1C00);
  set_map(m, 28, 0, 0, 5);
  set_map(m, 28, 1, 0, 5);
  solid_bg(m, 1, 29, 1, 7);
  // This replaces one entry of the solid layer and therefore has to follow solid_bg.
  set_map(m, 29, 0, 0, 6);
  set_io16(m, 0x000, 0x0300);
}

const std::vector<Scene>& scenes() {
  // The table is built on the first call, so it is ready when the test suite is registered,
  // whatever the order in which globals are initialised.
  static const std::vector<Scene> table = {
      // ---- Text backgrounds ----
      {"text_16_colour_flips_and_bank",
       [](MemMap& m) {
         standard(m);
         set_io16(m, 0x008, 0x1F00);
         set_map(m, 31, 0, 0, 1);
         // The horizontal flip shows column 7 first: pattern(7, 0) = 8. The vertical one below
         // shows row 7, (0 + 14) % 15 + 1 = 15, and both together (7 + 14) % 15 + 1 = 7.
         set_map(m, 31, 1, 0, 1 | 0x400);
         set_map(m, 31, 2, 0, 1 | 0x800);
         set_map(m, 31, 3, 0, 1 | 0xC00);
         // Bank 2 adds 32 to the colour number, so the first pixel is 33.
         set_map(m, 31, 4, 0, 1 | 0x2000);
         set_io16(m, 0x000, 0x0100);
       },
       0,
       {{0, 1}, {1, 2}, {8, 8}, {16, 15}, {24, 7}, {32, 33}, {40, kBackdrop}}},
      {"text_256_colour_ignores_bank",
       [](MemMap& m) {
         standard(m);
         put_tile8(m, 64, [](int x, int y) { return 16 * y + x + 1; });
         set_io16(m, 0x008, 0x1F80);
         set_map(m, 31, 0, 0, 1 | 0xF000);
         set_map(m, 31, 1, 0, 1 | 0x400);
         set_io16(m, 0x000, 0x0100);
       },
       2,
       {{3, 36}, {8, 40}, {9, 39}, {16, kBackdrop}}},
      {"text_scroll_wraps_and_uses_9_bits",
       [](MemMap& m) {
         standard(m);
         set_io16(m, 0x008, 0x1F00);
         set_map(m, 31, 0, 0, 1);
         // Pixel 4 lands on 252 + 4 = 256, which wraps to column 0, and row 3 gives pattern(0, 3)
         // = 7. Pixel 3 is still column 255, where the map is empty.
         set_io16(m, 0x010, 0x2FC);  // 252 after the 9-bit mask
         set_io16(m, 0x012, 0x203);  // 3
         set_io16(m, 0x000, 0x0100);
       },
       0,
       {{3, kBackdrop}, {4, 7}, {5, 8}, {12, kBackdrop}}},
      {"text_priority_then_number_and_transparency",
       [](MemMap& m) {
         standard(m);
         // The empty first column lets the layer behind show through. At x 0 BG1 is in front but
         // clear, so BG0's 1 appears; at x 1 BG1 gives 16 + 5 = 21.
         put_tile4(m, 16 * 32, [](int x, int) { return x == 0 ? 0 : 5; });  // tile 16
         set_io16(m, 0x008, 0x1C01);  // BG0 priority 1
         set_io16(m, 0x00A, 0x1D00);  // BG1 priority 0
         set_io16(m, 0x00C, 0x1E01);  // BG2 priority 1
         set_map(m, 28, 0, 0, 1);
         set_map(m, 28, 1, 0, 1);
         set_map(m, 28, 2, 0, 16 | 0x2000);
         set_map(m, 29, 0, 0, 16 | 0x1000);
         // BG0 and BG2 share priority 1 here. At x 17 the lower number wins with 32 + 5 = 37, and
         // at x 16 BG0 is clear and BG2 shows 1.
         set_map(m, 30, 2, 0, 1);
         set_io16(m, 0x000, 0x0700);
       },
       0,
       {{0, 1}, {1, 21}, {8, 1}, {16, 1}, {17, 37}, {24, kBackdrop}}},

      // ---- Affine backgrounds ----
      {"affine_identity_no_wrap", [](MemMap& m) { affine_scene(m, 0); }, 0,
       {{0, 1}, {7, 8}, {9, 2}, {127, 8}, {128, kBackdrop}, {239, kBackdrop}}},
      {"affine_wrap", [](MemMap& m) { affine_scene(m, 0x2000); }, 0, {{128, 1}, {130, 3}}},
      {"affine_negative_reference_no_wrap",
       [](MemMap& m) {
         affine_scene(m, 0);
         set_io32(m, 0x028, 0xAFFFF800);  // -8.0: bits 28-31 are not part of it
       },
       0, {{0, kBackdrop}, {7, kBackdrop}, {8, 1}}},
      {"affine_negative_reference_wrap",
       [](MemMap& m) {
         affine_scene(m, 0x2000);
         // The same -8.0 with wrapping on begins at texel 120, the left edge of a tile, so pixel 0
         // is 1 again.
         set_io32(m, 0x028, 0x0FFFF800);
       },
       0, {{0, 1}, {3, 4}}},
      {"affine_scaled_and_rotated",
       [](MemMap& m) {
         affine_scene(m, 0);
         // With no horizontal step, pixel x samples texel (0, 2x): pixel 2 gives 8 * 4 + 1 = 33
         // and pixel 3 gives 8 * 6 + 1 = 49.
         set_io16(m, 0x020, 0);      // PA
         set_io16(m, 0x024, 0x200);  // PC: y advances two texels per pixel
       },
       0, {{0, 1}, {2, 33}, {3, 49}}},
      {"affine_256_map_has_32_tiles_a_row",
       [](MemMap& m) {
         affine_scene(m, 0x4000);
         std::fill_n(m.vram.begin() + 0x800, 32 * 32, 0);
         // The one tile sits in row 1, column 20, and the reference point (160, 8) aims at it. A
         // renderer that kept 16 tiles to a row would look at entry 36 instead of 52.
         m.vram[0x800 + 1 * 32 + 20] = 1;
         set_io32(m, 0x028, 160 << 8);
         set_io32(m, 0x02C, 8 << 8);
       },
       0, {{0, 1}, {7, 8}, {8, kBackdrop}, {96, kBackdrop}}},
      {"affine_reference_steps_by_pb_pd",
       [](MemMap& m) {
         affine_scene(m, 0);
         set_io16(m, 0x022, 0x100);
         set_io16(m, 0x026, 0x100);
       },
       3, {{0, 28}, {1, 29}}},
      {"mode2_bg3_uses_its_own_registers",
       [](MemMap& m) {
         affine_scene(m, 0);
         set_io16(m, 0x00E, 0x0100);
         set_io16(m, 0x030, 0x100);
         set_io16(m, 0x036, 0x100);
         // BG3 starts at x 2.0, so its first pixel is 3. Values taken from BG2's registers would
         // give 1.
         set_io32(m, 0x038, 2 << 8);
         set_io16(m, 0x000, 0x0802);
       },
       0, {{0, 3}, {5, 8}, {6, 1}}},

      // ---- Bitmap modes ----
      {"mode3_direct_colour_opaque",
       [](MemMap& m) {
         bitmap_base(m);
         // A row is 480 bytes and a pixel two, so this is pixel 5 of row 2. The pixel after it
         // loses bit 15, and an unset one is opaque black, not the backdrop.
         set_vram16(m, 2 * 480 + 10, 0x1234);
         set_vram16(m, 2 * 480 + 12, 0xFFFF);
         set_io16(m, 0x000, 0x0403);
       },
       2, {{5, 0x1234}, {6, 0x7FFF}, {7, 0}}},
      {"mode4_page0",
       [](MemMap& m) {
         bitmap_base(m);
         m.vram[2 * 240 + 5] = 7;
         // The second page gets another value at the same place, so showing the wrong page gives 9
         // instead of 7.
         m.vram[0xA000 + 2 * 240 + 5] = 9;
         set_io16(m, 0x000, 0x0404);
       },
       2, {{5, 7}, {6, kBackdrop}}},
      {"mode4_page1",
       [](MemMap& m) {
         bitmap_base(m);
         m.vram[2 * 240 + 5] = 7;
         m.vram[0xA000 + 2 * 240 + 5] = 9;
         // Bit 4 of the display control is what differs from the scene before, and it selects the
         // page at 0xA000.
         set_io16(m, 0x000, 0x0414);
       },
       2, {{5, 9}, {6, kBackdrop}}},
      {"mode5_page1_inside",
       [](MemMap& m) {
         bitmap_base(m);
         // Mode 5 is 160 pixels wide with 320 bytes to a row. From x 160 on there is no bitmap and
         // the backdrop shows, while unset pixels inside are black.
         set_vram16(m, 0xA000 + 2 * 320 + 10, 0x0155);
         set_vram16(m, 2 * 320 + 10, 0x0AAA);
         set_io16(m, 0x000, 0x0415);
       },
       2, {{5, 0x0155}, {6, 0}, {159, 0}, {160, kBackdrop}, {239, kBackdrop}}},
      {"mode5_below_line_128",
       [](MemMap& m) {
         bitmap_base(m);
         set_io16(m, 0x000, 0x0405);
       },
       130, {{0, kBackdrop}, {100, kBackdrop}}},
      {"mode6_draws_no_background",
       [](MemMap& m) {
         standard(m);
         // The map would show as colour 5 if this mode drew any text layer; all four layer bits
         // are on.
         solid_bg(m, 2, 28, 0, 5);
         set_io16(m, 0x000, 0x0F06);
       },
       0, {{0, kBackdrop}}},

      // ---- Objects ----
      {"object_regular_with_bank",
       [](MemMap& m) {
         standard(m);
         // Bank 3 starts at 48, so the first pixel of the pattern becomes 49.
         small_obj(m, 0, 10, 0, 1 | 0x3000, 0);
         set_io16(m, 0x000, 0x1000);
       },
       0, {{9, kBackdrop}, {10, obj(49)}, {17, obj(56)}, {18, kBackdrop}}},
      {"object_flips",
       [](MemMap& m) {
         standard(m);
         set_obj(m, 0, 0, 10 | 0x1000, 1);
         set_obj(m, 1, 0, 20 | 0x2000, 1);
         set_obj(m, 2, 0, 30 | 0x3000, 1);
         set_io16(m, 0x000, 0x1000);
       },
       0, {{10, obj(8)}, {17, obj(1)}, {20, obj(15)}, {30, obj(7)}}},
      {"object_y_200_wraps_to_the_top",
       [](MemMap& m) {
         standard(m);
         set_obj(m, 0, 200, 0xC000, 0);  // 64 x 64, tiles 0-63 (1D)
         put_tile4(m, 0x10000 + 56 * 32, pattern);
         set_io16(m, 0x000, 0x1040);
       },
       5, {{0, obj(11)}, {8, kBackdrop}}},
      {"object_x_500_is_minus_12",
       [](MemMap& m) {
         standard(m);
         // Column 12 is the first on the picture: column 4 of the second tile, hence pattern(4, 0)
         // = 5.
         set_obj(m, 0, 0, 500 | 0x4000, 0);  // 16 x 16 at x -12, 2D
         put_tile4(m, 0x10000 + 1 * 32, pattern);
         set_io16(m, 0x000, 0x1000);
       },
       0, {{0, obj(5)}, {3, obj(8)}, {4, kBackdrop}}},
      {"object_2d_mapping",
       [](MemMap& m) {
         standard(m);
         put_tile4(m, 0x10000 + 34 * 32, [](int, int) { return 3; });
         set_obj(m, 0, 0, 0x4000, 2);
         set_io16(m, 0x000, 0x1000);
       },
       8, {{0, obj(3)}, {8, kBackdrop}}},
      {"object_1d_mapping",
       [](MemMap& m) {
         standard(m);
         // Tile 34 is a decoy: in 1D mapping the second row of a 16-pixel object follows directly,
         // at 2 + 2 = 4.
         put_tile4(m, 0x10000 + 34 * 32, [](int, int) { return 3; });
         set_obj(m, 0, 0, 0x4000, 2);
         set_io16(m, 0x000, 0x1040);
       },
       8, {{0, obj(4)}, {8, obj(5)}}},
      {"object_256_colour_1d_odd_tile",
       [](MemMap& m) {
         standard(m);
         // Tile 3 + 2 (column) + 4 (row stride) = 9: bytes at (9 x 32) & ~63.
         put_tile8(m, 0x10100, [](int x, int y) { return 16 * y + x + 1; });
         set_obj(m, 0, 0x2000, 0x4000, 3);
         set_io16(m, 0x000, 0x1040);
       },
       9, {{9, obj(18)}}},
      {"object_priorities_between_objects",
       [](MemMap& m) {
         standard(m);
         small_obj(m, 0, 10, 0, 2, 1);
         // A better priority beats a lower object number, so this one covers object 0. Object 2
         // has the same priority as this one and loses by its number.
         small_obj(m, 1, 10, 0, 3, 0);
         small_obj(m, 2, 10, 0, 4, 0);
         small_obj(m, 3, 14, 0, 5, 1);  // x 14-21: behind 1 and 2, over nothing from 18
         set_io16(m, 0x000, 0x1000);
       },
       0, {{10, obj(3)}, {17, obj(3)}, {18, obj(5)}}},
      {"object_against_background_priority",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 1, 5);
         // On equal priority the object lies in front of the background; only object 1, with the
         // larger value, is hidden.
         small_obj(m, 0, 40, 0, 2, 1);
         small_obj(m, 1, 60, 0, 2, 2);
         small_obj(m, 2, 80, 0, 2, 0);
         set_io16(m, 0x000, 0x1100);
       },
       0, {{40, obj(2)}, {60, 5}, {80, obj(2)}, {100, 5}}},
      {"object_disabled_and_shape_3_skipped",
       [](MemMap& m) {
         standard(m);
         small_obj(m, 0, 10, 0, 2, 0, 0x0200);
         // Shape 3 is not a valid shape and such an object is left out, just like the one above
         // whose disable bit is set.
         small_obj(m, 1, 30, 0, 2, 0, 0xC000);
         set_io16(m, 0x000, 0x1000);
       },
       0, {{10, kBackdrop}, {30, kBackdrop}}},
      {"object_layer_off",
       [](MemMap& m) {
         standard(m);
         small_obj(m, 0, 10, 0, 2, 0);
         set_io16(m, 0x000, 0x0000);
       },
       0, {{10, kBackdrop}}},
      {"object_affine_double_size",
       [](MemMap& m) {
         standard(m);
         set_obj(m, 0, 0x0300, 20 | 1 << 9, 1);  // box 16 x 16, group 1
         set_obj_affine(m, 1, 0x100, 0, 0, 0x100);
         set_io16(m, 0x000, 0x1000);
       },
       4, {{23, kBackdrop}, {24, obj(1)}, {31, obj(8)}, {32, kBackdrop}}},
      {"object_affine_mirror_and_group",
       [](MemMap& m) {
         standard(m);
         set_obj(m, 0, 0x0100, 20 | 3 << 9, 1);
         // The matrix works from the centre, texel 4. Pixel 20 is 4 left of it and mirrors to
         // texel 8, which is outside; pixel 21 gives texel 7 and pixel 27 texel 1.
         set_obj_affine(m, 3, -0x100, 0, 0, 0x100);
         set_io16(m, 0x000, 0x1000);
       },
       4, {{20, kBackdrop}, {21, obj(pattern(7, 4))}, {27, obj(pattern(1, 4))}}},
      {"object_affine_scaled_up",
       [](MemMap& m) {
         standard(m);
         set_obj(m, 0, 0x0100, 20, 1);
         set_obj_affine(m, 0, 0x80, 0, 0, 0x80);  // twice the size, clipped to the box
         set_io16(m, 0x000, 0x1000);
       },
       0, {{20, obj(pattern(2, 2))}, {22, obj(pattern(3, 2))}, {27, obj(pattern(5, 2))}}},
      {"object_bitmap_mode_hides_tiles_below_512",
       [](MemMap& m) {
         bitmap_base(m);
         put_tile4(m, 0x10000 + 513 * 32, [](int, int) { return 9; });
         // Tile 1 holds the pattern, so it would be seen here if the limit at 512 were not
         // applied.
         small_obj(m, 0, 0, 0, 1, 0);
         small_obj(m, 1, 20, 0, 513, 0);
         set_io16(m, 0x000, 0x1003);
       },
       0, {{0, kBackdrop}, {20, obj(9)}}},
      {"mode5_object_below_the_bitmap",
       [](MemMap& m) {
         bitmap_base(m);
         put_tile4(m, 0x10000 + 512 * 32, [](int, int) { return 9; });
         // Priority 3 puts the object behind the bitmap, whose black is opaque up to x 159. It
         // comes out where the bitmap ends.
         small_obj(m, 0, 156, 0, 512, 3);
         set_io16(m, 0x000, 0x1405);
       },
       0, {{156, 0}, {159, 0}, {160, obj(9)}, {163, obj(9)}}},
      {"object_tiles_past_vram_end_are_transparent",
       [](MemMap& m) {
         standard(m);
         put_tile4(m, 0x10000 + 1020 * 32, [](int, int) { return 9; });
         // Tile numbers must not wrap here: at x 63 the number is 1027, and taken modulo 1024 that
         // would be the solid tile 3.
         set_obj(m, 0, 0, 0xC000, 1020);  // 64 x 64: tiles 1024 and up lie past the end
         set_io16(m, 0x000, 0x1000);
       },
       0, {{0, obj(9)}, {32, kBackdrop}, {63, kBackdrop}}},

      // ---- Semi-transparent objects and the object window ----
      {"semi_object_blends_whatever_the_effect_and_window",
       [](MemMap& m) {
         standard(m);
         set_color(m, 5, kGrey16);
         set_color(m, 256 + 2, kGrey8);
         solid_bg(m, 0, 28, 0, 5);
         small_obj(m, 0, 10, 0, 2, 0, 0x0400);
         // The object blends although no first target is named: 8 * 8/16 + 16 * 8/16 = 12 in each
         // channel.
         set_io16(m, 0x050, 0x0100);  // BG0 second target, no effect, no first target
         set_io16(m, 0x052, 0x0808);
         set_io16(m, 0x040, 0x0000);  // window 0 empty: WINOUT without the effect bit
         set_io16(m, 0x044, 0x00A0);
         set_io16(m, 0x04A, 0x001F);
         set_io16(m, 0x000, 0x3100);
       },
       0, {{9, kGrey16}, {10, rgb(12, 12, 12)}}},
      {"semi_object_without_second_target_is_plain",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         small_obj(m, 0, 10, 0, 2, 0, 0x0400);
         // The weights are set but no second target is, so the object keeps its own colour.
         set_io16(m, 0x052, 0x0808);
         set_io16(m, 0x000, 0x1100);
       },
       0, {{10, obj(2)}, {18, 5}}},
      {"semi_object_falls_back_to_the_effect",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         small_obj(m, 0, 10, 0, 2, 0, 0x0400);
         // With no second target to blend with, the chosen effect applies instead, and at strength
         // 16 it gives black. BG0 is no first target and stays as it is.
         set_io16(m, 0x050, 0x00D0);  // darken, objects first target
         set_io16(m, 0x054, 16);
         set_io16(m, 0x000, 0x1100);
       },
       0, {{10, 0}, {18, 5}}},
      {"object_window",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         solid_bg(m, 1, 29, 1, 6);
         // The object itself is not drawn; its opaque pixels just mark where the high byte of the
         // outside register applies.
         small_obj(m, 0, 0, 0, 2, 0, 0x0800);  // window object over x 0-7
         small_obj(m, 1, 20, 0, 3, 0);
         set_io16(m, 0x04A, 0x0211);           // inside: BG1; outside: BG0 and objects
         set_io16(m, 0x000, 0x9300);
       },
       0, {{0, 6}, {7, 6}, {8, 5}, {20, obj(3)}}},
      {"object_window_ignored_when_off",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         solid_bg(m, 1, 29, 1, 6);
         small_obj(m, 0, 0, 0, 2, 0, 0x0800);
         set_io16(m, 0x044, 0x00A0);
         set_io16(m, 0x04A, 0x0211);
         // One window must be on for the masks to count at all. With the object window off, x 0 is
         // treated as outside and shows BG0.
         set_io16(m, 0x000, 0x3300);  // window 0 (empty) on, object window off
       },
       0, {{0, 5}, {8, 5}}},

      // ---- Windows ----
      {"window0_wraps_horizontally",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         // Left is larger than right, so the window covers 200 to 239 and 0 to 39. Nothing is
         // allowed inside it, which makes it visible as backdrop.
         set_io16(m, 0x040, 0xC828);  // left 200, right 40
         set_io16(m, 0x044, 0x00A0);
         set_io16(m, 0x048, 0x0000);
         set_io16(m, 0x04A, 0x0001);
         set_io16(m, 0x000, 0x2100);
       },
       0, {{0, kBackdrop}, {39, kBackdrop}, {40, 5}, {199, 5}, {200, kBackdrop}, {239, kBackdrop}}},
      {"window_precedence",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         solid_bg(m, 1, 29, 1, 6);
         solid_bg(m, 2, 30, 2, 7);
         solid_bg(m, 3, 31, 3, 8);
         small_obj(m, 0, 30, 0, 2, 0, 0x0800);
         small_obj(m, 1, 50, 0, 2, 0, 0x0800);
         set_io16(m, 0x040, 0x0014);  // window 0: x 0-19
         set_io16(m, 0x042, 0x0A28);  // window 1: x 10-39
         set_io16(m, 0x044, 0x00A0);
         set_io16(m, 0x046, 0x00A0);
         // Every region lets a different background through. At x 15 both windows apply and window
         // 0 wins; at x 35 window 1 wins over the object window; x 52 is in the object window
         // alone and x 45 in none.
         set_io16(m, 0x048, 0x0201);
         set_io16(m, 0x04A, 0x0408);
         set_io16(m, 0x000, 0xFF00);
       },
       0, {{5, 5}, {15, 5}, {25, 6}, {35, 6}, {52, 7}, {45, 8}}},
      {"window0_vertical_outside",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         set_io16(m, 0x040, 0x00F0);
         set_io16(m, 0x044, 0x0A14);  // y 10-19
         set_io16(m, 0x04A, 0x0001);
         set_io16(m, 0x000, 0x2100);
       },
       20, {{0, 5}}},
      {"window0_vertical_wrap_inside",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         set_io16(m, 0x040, 0x00F0);
         set_io16(m, 0x044, 0x960A);  // y 150-159 and 0-9
         set_io16(m, 0x04A, 0x0001);
         set_io16(m, 0x000, 0x2100);
       },
       5, {{0, kBackdrop}}},

      // ---- Forced blank ----
      {"forced_blank",
       [](MemMap& m) {
         standard(m);
         solid_bg(m, 0, 28, 0, 5);
         set_io16(m, 0x000, 0x0180);
       },
       7, {{0, 0x7FFF}, {120, 0x7FFF}, {239, 0x7FFF}}},

      // ---- Colour effects ----
      {"alpha_0x1010_adds_and_clamps",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         // BG0 is the first target and BG1 the second. From x 16 on BG0 is clear and BG1 on top is
         // not a first target, so its grey 3 is unchanged.
         set_io16(m, 0x050, 0x0241);
         set_io16(m, 0x052, 0x1010);
       },
       0, {{0, 0x7FFF}, {8, rgb(19, 19, 19)}, {16, kGrey3}}},
      {"alpha_needs_a_second_target",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         set_io16(m, 0x050, 0x0041);
         set_io16(m, 0x052, 0x1010);
       },
       0, {{0, kGrey16}}},
      {"alpha_backdrop_blends_with_itself",
       [](MemMap& m) {
         standard(m);
         // The backdrop is both targets. Two quarters of blue 31 make 15.5, which is rounded up to
         // 16.
         set_io16(m, 0x050, 0x2060);
         set_io16(m, 0x052, 0x0404);
         set_io16(m, 0x000, 0x0000);
       },
       0, {{0, rgb(0, 0, 16)}}},
      {"brighten_16_is_white_first_target_only",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         set_io16(m, 0x050, 0x0081);
         set_io16(m, 0x054, 0x10);
       },
       0, {{0, 0x7FFF}, {16, kGrey3}}},
      {"darken_16_is_black",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         // Both layers are first targets, so both turn black.
         set_io16(m, 0x050, 0x00C3);
         set_io16(m, 0x054, 0x1F);  // 0x1F reads as 16
       },
       0, {{0, 0}, {16, 0}}},
      {"effect_only_where_the_window_allows",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         set_io16(m, 0x050, 0x0081);
         set_io16(m, 0x054, 0x10);
         set_io16(m, 0x040, 0x0008);  // window 0: x 0-7 with effects
         set_io16(m, 0x044, 0x00A0);
         // Inside the window bit 5 allows the effect; the value for the outside below lacks just
         // that bit.
         set_io16(m, 0x048, 0x003F);
         set_io16(m, 0x04A, 0x001F);
         set_io16(m, 0x000, 0x2300);
       },
       0, {{7, 0x7FFF}, {8, kGrey16}}},
      {"alpha_object_between_backgrounds_is_layer_b",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         set_color(m, 256 + 2, kGrey8);
         small_obj(m, 0, 0, 0, 2, 1);   // priority 1: in front of BG1
         // With the object also a second target, x 0 blends BG0 with the layer right below it: 16
         // + 8 = 24. Where the object is clear, BG1 takes part and gives 19.
         set_io16(m, 0x050, 0x1241);   // BG0 first; objects and BG1 second
         set_io16(m, 0x052, 0x1010);
         set_io16(m, 0x000, 0x1300);
       },
       0, {{0, rgb(24, 24, 24)}, {8, rgb(19, 19, 19)}}},
      {"alpha_object_hides_second_target_below",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         small_obj(m, 0, 0, 0, 2, 1);
         // The layer directly below the first target decides. At x 0 that is the object, which is
         // no second target, so BG1 under it is not used and no blending takes place.
         set_io16(m, 0x050, 0x0241);   // BG1 second, objects not
         set_io16(m, 0x052, 0x1010);
         set_io16(m, 0x000, 0x1300);
       },
       0, {{0, kGrey16}, {8, rgb(19, 19, 19)}}},
      {"brighten_object_first_target",
       [](MemMap& m) {
         two_layer_effect_scene(m);
         small_obj(m, 0, 20, 0, 2, 0);
         set_io16(m, 0x050, 0x0090);
         set_io16(m, 0x054, 0x10);
         set_io16(m, 0x000, 0x1300);
       },
       0, {{20, 0x7FFF}, {0, kGrey16}}},
  };
  return table;
}

// The test library calls this to print a parameter, so a failure shows the scene's name and not
// the bytes of the struct.
void PrintTo(const Scene& s, std::ostream* os) { *os << s.name; }

class PpuScene : public ::testing::TestWithParam<Scene> {};

TEST_P(PpuScene, DrawsExpectedPixels) {
  const Scene& s = GetParam();
  MemMap m = MemMap::create({});
  s.setup(m);
  render_through(m, s.line);
  for (const Pixel& p : s.expect) {
    EXPECT_EQ(px(m, p.x, s.line), p.color) << "x=" << p.x << " line=" << s.line;
  }
}

// The names become part of the test names, so a new scene needs a unique one made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Scenes, PpuScene, ::testing::ValuesIn(scenes()),
                         [](const ::testing::TestParamInfo<Scene>& i) { return std::string(i.param.name); });

// Which screen block a scrolled pixel of a text background comes from.
TEST(TextMapLayout, ScreenBlockBySizeAndScroll) {
  struct Case {
    int size;
    std::uint16_t hofs, vofs;
    int block;
  };
  // Sizes 1 and 2 both use two blocks, one beside and the other below the first. In size 3 the
  // block to the right is 29 and the one below 30. Where a map has no second block in a direction,
  // a scroll of 256 comes back to block 28.
  const Case cases[] = {
      {0, 256, 0, 28}, {0, 0, 256, 28}, {1, 0, 0, 28},     {1, 256, 0, 29},   {1, 0, 256, 28},
      {2, 0, 256, 29}, {2, 256, 0, 28}, {3, 256, 0, 29},   {3, 0, 256, 30},   {3, 256, 256, 31},
  };
  for (const Case& c : cases) {
    MemMap m = MemMap::create({});
    standard(m);
    // The expected block alone holds a visible tile at its corner, so reading from another one
    // gives the backdrop.
    set_map(m, c.block, 0, 0, 2);
    set_io16(m, 0x008, static_cast<std::uint16_t>(c.size << 14 | 28 << 8));
    set_io16(m, 0x010, c.hofs);
    set_io16(m, 0x012, c.vofs);
    set_io16(m, 0x000, 0x0100);
    m.render_line(0);
    EXPECT_EQ(px(m, 0, 0), 2) << "size " << c.size << " hofs " << c.hofs << " vofs " << c.vofs;
  }
}

// The colour effects' rounding, channel by channel (green keeps a sixth bit).
TEST(ColourEffects, Rounding) {
  // Alpha: red 1 at 8/16 rounds up to 1, green 1 (6-bit 2) at 8/16 gives 6-bit 1 -> 0.
  EXPECT_EQ(blend_alpha(rgb(1, 1, 1), 0, 8, 8), rgb(1, 0, 1));
  // At 7/16, red 1 comes to less than a half and is rounded away.
  EXPECT_EQ(blend_alpha(rgb(1, 1, 1), 0, 7, 0), rgb(0, 0, 0));
  EXPECT_EQ(blend_alpha(rgb(31, 31, 31), rgb(31, 31, 31), 16, 16), 0x7FFF);
  // Red is 10 * 4/16 + 30 * 12/16 = 25, and blue 7.5 + 7.5 = 15.
  EXPECT_EQ(blend_alpha(rgb(10, 20, 30), rgb(30, 20, 10), 4, 12), rgb(25, 20, 15));
  // Brighten: red 0 by 1/16 -> 2; green 6-bit 0 -> (63 + 8) >> 5 = 2.
  EXPECT_EQ(brighten(0, 1), rgb(2, 2, 2));
  EXPECT_EQ(brighten(rgb(5, 5, 5), 0), rgb(5, 5, 5));
  EXPECT_EQ(brighten(rgb(0, 10, 31), 16), 0x7FFF);
  // Darken: 31 by 1/16 -> 29; green 6-bit 62 -> 62 - 4 = 58 -> 29.
  EXPECT_EQ(darken(rgb(31, 31, 31), 1), rgb(29, 29, 29));
  // Half of red 1 is not taken off, so it stays. Green is 2 in six bits, loses 1, and drops to 0
  // when the sixth bit goes.
  EXPECT_EQ(darken(rgb(1, 1, 1), 8), rgb(1, 0, 1));
  EXPECT_EQ(darken(rgb(7, 7, 7), 0), rgb(7, 7, 7));
  EXPECT_EQ(darken(rgb(31, 17, 4), 16), 0);
}

// ---- Affine reference points across lines ----

TEST(AffineReference, DirtyRegisterReloadsAtNextDrawnLine) {
  MemMap m = MemMap::create({});
  affine_scene(m, 0x2000);
  set_io16(m, 0x026, 0x100);  // PD
  render_through(m, 4);
  // After a line is drawn the reference point already stands at the next one, so five lines from 0
  // to 4 leave it at 5.0.
  EXPECT_EQ(m.aff_ref[1], 5 << 8);
  set_io32(m, 0x02C, 1 << 8);  // BG2Y = 1.0, as a guest write would flag it
  // Poking the register memory goes round the bus, so the flag that a guest write raises is set by
  // hand.
  m.aff_dirty[0] = true;
  m.render_line(5);
  EXPECT_EQ(px(m, 0, 5), 9);  // row 1 of the tile
  EXPECT_FALSE(m.aff_dirty[0]);
  EXPECT_EQ(m.aff_ref[1], 2 << 8);
}

TEST(AffineReference, ForcedBlankLinesNeitherLoadNorStep) {
  MemMap m = MemMap::create({});
  affine_scene(m, 0x2000);
  set_io16(m, 0x022, 0x100);
  m.render_line(0);
  set_io16(m, 0x000, 0x0481);
  set_io32(m, 0x028, 100 << 8);
  m.aff_dirty[0] = true;
  m.render_line(1);
  m.render_line(2);
  EXPECT_EQ(m.aff_ref[0], 1 << 8);
  EXPECT_TRUE(m.aff_dirty[0]);
  set_io16(m, 0x000, 0x0401);
  m.render_line(3);
  // The delayed reload takes place on the first visible line: 100 is loaded, and the step after
  // that line makes it 101.
  EXPECT_EQ(m.aff_ref[0], 101 << 8);
}

TEST(AffineReference, StepsEvenWhenNoAffineLayerIsShown) {
  MemMap m = MemMap::create({});
  set_io16(m, 0x022, 0x0010);
  set_io16(m, 0x026, static_cast<std::uint16_t>(-0x20));
  set_io16(m, 0x032, 0x0030);
  set_io16(m, 0x036, 0x0040);
  set_io32(m, 0x038, 0x08000000);  // bit 27: negative
  set_io16(m, 0x000, 0x0000);
  render_through(m, 9);
  EXPECT_EQ(m.aff_ref[0], 10 * 0x10);
  EXPECT_EQ(m.aff_ref[1], 10 * -0x20);
  EXPECT_EQ(m.aff_ref[2], -0x08000000 + 10 * 0x30);
  EXPECT_EQ(m.aff_ref[3], 10 * 0x40);
}

// A snapshot may hold any reference point; with line 0 never drawn it is not
// reloaded, so it keeps growing and must wrap rather than overflow.
TEST(AffineReference, WrapsInsteadOfOverflowing) {
  MemMap m = MemMap::create({});
  affine_scene(m, 0x2000);
  set_io16(m, 0x020, 0x7FFF);                                // PA
  set_io16(m, 0x024, 0x8000);                                // PC
  set_io16(m, 0x022, 0x7FFF);                                // PB
  set_io16(m, 0x026, 0x8000);                                // PD
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  m.aff_ref = {kMax - 0x100, kMin + 0x100, 0, 0};
  m.aff_dirty = {false, false};
  for (unsigned line = 1; line < kScreenHeight; ++line) m.render_line(line);
  const std::uint32_t steps = kScreenHeight - 1;
  // The expected value is worked out in unsigned arithmetic, where wrapping is defined; the same
  // sum in signed integers would be undefined behaviour.
  EXPECT_EQ(m.aff_ref[0], static_cast<std::int32_t>(static_cast<std::uint32_t>(kMax - 0x100) + steps * 0x7FFFu));
  EXPECT_EQ(m.aff_ref[1], static_cast<std::int32_t>(static_cast<std::uint32_t>(kMin + 0x100) - steps * 0x8000u));
}

TEST(RenderLine, IgnoresLinesOutsideThePicture) {
  MemMap m = MemMap::create({});
  // Forced blank would paint a drawn line white, so a line written by mistake cannot pass as an
  // untouched zero.
  set_io16(m, 0x000, 0x0080);
  m.render_line(kScreenHeight);
  m.render_line(1000);
  for (std::uint16_t p : m.framebuffer) ASSERT_EQ(p, 0);
}

// ---- Fast line drawing against a pixel-at-a-time reference ----

std::uint16_t ref_rd16(const std::uint8_t* p, std::size_t off) {
  return static_cast<std::uint16_t>(p[off] | p[off + 1] << 8);
}

// Background palette colour `index`, or transparent for index 0.
std::uint16_t ref_color(const MemMap& m, unsigned index) {
  // The mask drops bit 15, which a palette entry may have set but which is not part of the colour.
  return index == 0 ? kTransparent : static_cast<std::uint16_t>(ref_rd16(m.palette.data(), index * 2) & 0x7FFF);
}

// Text background pixel by pixel: map entry, flips, 16 or 256 colours, and
// nothing from tile rows past the first 64 KiB.
BgLine reference_text_line(const MemMap& m, unsigned bg, unsigned line) {
  const std::uint16_t cnt = ref_rd16(m.io.data(), 0x008 + 2 * bg);
  const unsigned width = (cnt & 0x4000) ? 512 : 256, height = (cnt & 0x8000) ? 512 : 256;
  const unsigned hofs = ref_rd16(m.io.data(), 0x010 + 4 * bg), vofs = ref_rd16(m.io.data(), 0x012 + 4 * bg);
  // The scroll registers are used unmasked. The heights 256 and 512 both divide 512, so the
  // remainder alone discards the unused upper bits.
  const unsigned y = (line + vofs) % height;
  BgLine out{};
  for (unsigned x = 0; x < kScreenWidth; ++x) {
    const unsigned sx = (x + hofs) % width;
    // Screen blocks of 32 x 32 entries, laid out row by row.
    const unsigned block = (y / 256) * (width / 256) + sx / 256;
    // From base block 31 a large map runs on into blocks 32 to 34, past 0x10000 but still inside
    // the video memory.
    const std::size_t entry_at = ((cnt >> 8) & 0x1F) * 0x800u + block * 0x800u + ((y / 8) % 32) * 64 + ((sx / 8) % 32) * 2;
    const std::uint16_t entry = ref_rd16(m.vram.data(), entry_at);
    const unsigned tx = (entry & 0x400) ? 7 - sx % 8 : sx % 8;
    const unsigned ty = (entry & 0x800) ? 7 - y % 8 : y % 8;
    const std::size_t chars = ((cnt >> 2) & 3) * 0x4000u, tile = entry & 0x3FFu;
    if (cnt & 0x80) {
      const std::size_t row = chars + tile * 64 + ty * 8;
      // The last character base is 0xC000, so from there tile 256 would start at 0x10000 and is
      // drawn as transparent.
      out[x] = row > 0xFFFF ? kTransparent : ref_color(m, m.vram[row + tx]);
    } else {
      const std::size_t row = chars + tile * 32 + ty * 4;
      // The low nibble is the left pixel. A nibble of 0 is transparent in every bank, so it is
      // tested before the bank is added.
      const unsigned nibble = row > 0xFFFF ? 0 : (m.vram[row + tx / 2] >> (4 * (tx % 2))) & 0xF;
      out[x] = nibble == 0 ? kTransparent : ref_color(m, (entry >> 12) * 16 + nibble);
    }
  }
  return out;
}

// Affine background pixel by pixel from the current reference point.
BgLine reference_affine_line(const MemMap& m, unsigned bg) {
  const std::uint16_t cnt = ref_rd16(m.io.data(), 0x008 + 2 * bg);
  const std::size_t regs = 0x020 + (bg - 2) * 0x10;
  const auto pa = static_cast<std::int16_t>(ref_rd16(m.io.data(), regs));
  const auto pc = static_cast<std::int16_t>(ref_rd16(m.io.data(), regs + 4));
  const std::int64_t size = 128 << (cnt >> 14);
  BgLine out{};
  for (unsigned x = 0; x < kScreenWidth; ++x) {
    // The reference point wraps as a 32-bit register would.
    const auto fx = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.aff_ref[(bg - 2) * 2]) + x * static_cast<std::uint32_t>(pa));
    const auto fy = static_cast<std::int32_t>(static_cast<std::uint32_t>(m.aff_ref[(bg - 2) * 2 + 1]) + x * static_cast<std::uint32_t>(pc));
    // The shift rounds towards minus infinity: a point just left of the texture gives -1, not 0,
    // and so counts as outside.
    std::int64_t tx = fx >> 8, ty = fy >> 8;
    if (cnt & 0x2000) {
      // The remainder of a negative number is negative in C++, so the size is added and the
      // remainder taken again: -1 becomes 127 for a size of 128.
      tx = ((tx % size) + size) % size;
      ty = ((ty % size) + size) % size;
    } else if (tx < 0 || tx >= size || ty < 0 || ty >= size) {
      out[x] = kTransparent;
      continue;
    }
    const std::size_t tile = m.vram[((cnt >> 8) & 0x1F) * 0x800u + static_cast<std::size_t>((ty / 8) * (size / 8) + tx / 8)];
    out[x] = ref_color(m, m.vram[((cnt >> 2) & 3) * 0x4000u + tile * 64 + static_cast<std::size_t>((ty % 8) * 8 + tx % 8)]);
  }
  return out;
}

// Random video memory where a tenth of the bytes are zero, so that
// transparent pixels, whole transparent tile rows and repeated map entries
// all occur.
MemMap random_video(std::mt19937& rng) {
  MemMap m = MemMap::create({});
  auto byte = [&] { return static_cast<std::uint8_t>(rng() % 10 == 0 ? 0 : rng()); };
  for (auto& b : m.vram) b = byte();
  for (auto& b : m.palette) b = static_cast<std::uint8_t>(rng());
  // Runs of one map entry, as real maps have.
  for (int run = 0; run < 64; ++run) {
    // Map entries are two bytes, so a run starts at an even offset. It covers up to 64 entries and
    // is cut off at 0x10000.
    const std::size_t at = (rng() % 0x10000) & ~std::size_t{1};
    const std::uint16_t entry = rng() % 4 == 0 ? 0 : static_cast<std::uint16_t>(rng());
    for (std::size_t i = at; i + 1 < std::min<std::size_t>(at + 128, 0x10000); i += 2) set_vram16(m, i, entry);
  }
  return m;
}

TEST(LineDrawing, TextBackgroundMatchesReference) {
  // The generator's sequence is fixed by the C++ standard, so the trial number in a failure leads
  // back to the same picture.
  std::mt19937 rng(1234);
  for (int trial = 0; trial < 300; ++trial) {
    MemMap m = random_video(rng);
    const unsigned bg = rng() % 4, line = rng() % kScreenHeight;
    set_io16(m, 0x008 + 2 * bg, static_cast<std::uint16_t>(rng()));
    // About a third of the offsets are multiples of 8, where the line starts exactly on a tile,
    // and the rest start anywhere.
    set_io16(m, 0x010 + 4 * bg, static_cast<std::uint16_t>(rng() % 3 == 0 ? (rng() % 64) * 8 : rng()));
    set_io16(m, 0x012 + 4 * bg, static_cast<std::uint16_t>(rng()));
    BgLine got;
    m.render_text_bg(bg, line, got);
    ASSERT_EQ(got, reference_text_line(m, bg, line)) << "trial " << trial;
  }
}

TEST(LineDrawing, AffineBackgroundMatchesReference) {
  std::mt19937 rng(5678);
  for (int trial = 0; trial < 400; ++trial) {
    MemMap m = random_video(rng);
    const unsigned bg = 2 + rng() % 2;
    const std::size_t regs = 0x020 + (bg - 2) * 0x10;
    set_io16(m, 0x008 + 2 * bg, static_cast<std::uint16_t>(rng()));
    // Unrotated lines (pc 0) at any scale and at scale 1, small turns, and
    // any parameters.
    const int kind = static_cast<int>(rng() % 4);
    // The subtraction may wrap, but the cut to 16 bits leaves values from -0x200 to 0x1FF, which
    // is -2.0 to just under 2.0.
    const auto small = [&] { return static_cast<std::uint16_t>(rng() % 0x400 - 0x200); };
    set_io16(m, regs, kind == 1 ? 0x100 : kind == 2 ? small() : static_cast<std::uint16_t>(rng()));
    set_io16(m, regs + 4, kind == 2 ? small() : kind == 3 ? static_cast<std::uint16_t>(rng()) : 0);
    // Reference points on the texture's edges, within a texture size of
    // it, or anywhere.
    const std::int32_t size = 128 << (ref_rd16(m.io.data(), 0x008 + 2 * bg) >> 14);
    const auto point = [&] {
      const std::int32_t edges[] = {-1, 0, size - 1, size};
      switch (rng() % 3) {
        case 0: return edges[rng() % 4] * 256 + static_cast<std::int32_t>(rng() % 256);
        // The range goes from one texture size before the texture to one after it. For the largest
        // size, 1024, the product is 786432 and fits.
        case 1: return static_cast<std::int32_t>(rng() % static_cast<unsigned>(3 * size * 256)) - size * 256;
        default: return static_cast<std::int32_t>(rng());
      }
    };
    // The point is set directly and the background drawn without a whole line, so no reload or
    // step changes it before the reference reads it.
    m.aff_ref[(bg - 2) * 2] = point();
    m.aff_ref[(bg - 2) * 2 + 1] = point();
    BgLine got;
    m.render_affine_bg(bg, got);
    ASSERT_EQ(got, reference_affine_line(m, bg)) << "trial " << trial;
  }
}

// ---- Golden picture ----

// Writes the framebuffer as a P6 picture when CORVANTA_PPU_DUMP_DIR is set, to
// look at a scene by eye.
void dump_ppm(const MemMap& m, const std::string& name) {
  const char* dir = std::getenv("CORVANTA_PPU_DUMP_DIR");
  // Without the variable a normal run writes nothing. The directory has to exist, as opening a
  // stream does not create it.
  if (dir == nullptr) return;
  std::ofstream out(std::string(dir) + "/" + name + ".ppm", std::ios::binary);
  out << "P6\n" << kScreenWidth << " " << kScreenHeight << "\n255\n";
  for (std::uint16_t c : m.framebuffer) {
    // Red is in the lowest bits of a colour. Scaling by 255/31 takes 31 to 255 and 16 to 131.
    const char rgb8[3] = {static_cast<char>((c & 31) * 255 / 31), static_cast<char>(((c >> 5) & 31) * 255 / 31),
                          static_cast<char>(((c >> 10) & 31) * 255 / 31)};
    out.write(rgb8, 3);
  }
}

std::uint64_t frame_hash(const MemMap& m) {
  std::uint64_t h = corvanta::kFnvOffsetBasis;
  for (std::uint16_t c : m.framebuffer) {
    // The low byte goes in first whatever the host's byte order, so the golden value holds on all
    // of them.
    h = corvanta::fnv1a_update_byte(h, static_cast<std::uint8_t>(c));
    h = corvanta::fnv1a_update_byte(h, static_cast<std::uint8_t>(c >> 8));
  }
  return h;
}

TEST(GoldenPicture, BusyCompositeScene) {
  MemMap m = MemMap::create({});
  build_busy_scene(m);
  for (unsigned line = 0; line < kScreenHeight; ++line) m.render_line(line);
  // The picture is written before the hash is compared, so it is there to look at when the
  // comparison fails.
  dump_ppm(m, "busy_scene");
  EXPECT_EQ(frame_hash(m), 0xb1a5d5e8121115b6ull);
}

// The per-line object lists and the marked palettes are made again
// whenever OAM or palette RAM changes, also between two lines of one frame:
// moving, resizing, hiding and showing objects and changing colours
// mid-frame draws exactly what a bus without kept state draws.
TEST(KeptLineState, FollowsOamAndPaletteWritesBetweenLines) {
  MemMap kept = MemMap::create({});
  build_busy_scene(kept);
  // Both start from the same scene, so differences can come only from state kept between lines.
  MemMap fresh = kept;
  // The rows must stay sorted by line, because the loop below moves through them once and stops at
  // the first one not yet due.
  const struct {
    unsigned line;
    bool oam;  // else palette RAM
    std::size_t offset;
    std::uint16_t value;
  } writes[] = {
      {20, true, 0 * 8, 0x0030},          // object 0 moves to line 48
      {30, false, 0, 0x001F},             // the backdrop turns red
      {40, true, 1 * 8 + 2, 0xC000},      // object 1 becomes 64 pixels wide
      {50, false, 2 * 0x13, 0x03E0},      // a background colour of bank 1
      {60, true, 2 * 8, 0x0200},          // object 2 is hidden
      {61, true, 2 * 8, 0x0040},          // and shown again at line 64
      {70, false, 0x200 + 2 * 5, 0x7C1F},  // an object colour
      {100, true, 3 * 8, 0x4000 | 0x70},  // object 3 turns wide at line 112
  };
  std::size_t next = 0;
  for (unsigned line = 0; line < kScreenHeight; ++line) {
    for (; next < std::size(writes) && writes[next].line == line; ++next) {
      for (MemMap* m : {&kept, &fresh}) {
        // The pokes go straight into the memories, without a bus write that could announce them,
        // so the renderer has to notice the change itself.
        corvanta::testing::poke16(writes[next].oam ? m->oam.data() : m->palette.data(), writes[next].offset,
                                  writes[next].value);
      }
    }
    // Dropping both caches before each line makes this bus build them anew, which turns it into
    // the reference.
    fresh.object_lines.reset();
    fresh.line_palettes.reset();
    kept.render_line(line);
    fresh.render_line(line);
  }
  EXPECT_EQ(kept.framebuffer, fresh.framebuffer);
  // If the writes had no visible effect, the comparison above would hold even with stale lists.
  EXPECT_NE(frame_hash(kept), 0xb1a5d5e8121115b6ull);  // the writes changed the picture
}

}  // namespace
}  // namespace gba
