/*
 * Checks the ground projection against a synthetic guest whose memory is filled with known
 * patterns. One group drives observe_ground through its start and written keys, where the first
 * predicts the BG2 registers and the second compares them. The next groups read single BG2 pixels,
 * find the area's map record in the cartridge, and compare whole layers with a slow formula
 * written out here. GroundRows is then held to the same layers while its inputs change one at a
 * time, to show when it may keep its rows. The last test clamps a camera offset to the map's
 * edges.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "src/common/hash.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/ground_projection.h"
#include "tests/support/wideview_guest.h"

namespace corvanta {
namespace {

using testing::WideviewGuest;

// Memory holds left, top, right, bottom in that order, while the CSV rows list left, right, top,
// bottom. The scales are 16.16 fixed point, so 0x10000 is 1.0.
void set_bounds(WideviewGuest& g, std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom,
                std::int32_t scale_x, std::int32_t scale_y) {
  g.put_words(0x03000050, {left, top, right, bottom});
  g.put_words(0x03000068, {scale_x, scale_y});
}

// Plays the part of the guest writing its BG2 matrix and reference point, which observe_ground
// reads at the written key.
void set_bg2(WideviewGuest& g, std::uint16_t pa, std::uint16_t pb, std::uint16_t pc, std::uint16_t pd,
             std::int32_t x, std::int32_t y) {
  g.put16(0x04000020, pa);
  g.put16(0x04000022, pb);
  g.put16(0x04000024, pc);
  g.put16(0x04000026, pd);
  g.put_words(0x04000028, {x, y});
}

// The start key stores a prediction and marks the model pending; the written key consumes it. A
// second start in between, or a written key with no start, is an error. The step follows from the
// scale: 65536 * 40 >> 14 = 160.
TEST(GroundModel, PredictsAndChecksTheGuestsBackgroundRegisters) {
  WideviewGuest g = testing::make_wideview_guest();
  g.m.bus.frames = 42;
  set_bounds(g, 0, 0, 128, 0, 0x10000, 0x10000);
  GroundModel model;
  ASSERT_TRUE(observe_ground(model, g.m, kGroundStartKey));
  EXPECT_EQ(model.bg2x, -8960);
  EXPECT_EQ(model.bg2y, -8960);
  EXPECT_EQ(model.pa, 160);
  EXPECT_EQ(model.pd, 160);
  EXPECT_TRUE(model.pending);
  EXPECT_EQ(observe_ground(model, g.m, kGroundStartKey).error().message, "Nested ground calculation");

  set_bg2(g, 160, 0, 0, 160, -8960, -8960);
  ASSERT_TRUE(observe_ground(model, g.m, kGroundWrittenKey));
  // The row begins with the frame counter set above, followed by the inputs and then the predicted
  // registers.
  EXPECT_EQ(model.rows, std::vector<std::string>{"42,0,128,0,0,65536,65536,-8960,-8960,160,160"});
  EXPECT_EQ(observe_ground(model, g.m, kGroundWrittenKey).error().message, "Missing ground inputs");
  // This key succeeds with nothing pending, where the written key has just been refused.
  EXPECT_TRUE(observe_ground(model, g.m, 0x08010681 + 2));
}

TEST(GroundModel, Mismatches) {
  struct Case {
    std::function<void(WideviewGuest&)> registers;
    std::string error;
  };
  // Each case is off by one in a single register, so a comparison that skipped PD, PB or the y
  // reference would be noticed.
  const std::vector<Case> cases = {
      {[](WideviewGuest& g) { set_bg2(g, 160, 0, 0, 161, -8960, -8960); },
       "Ground model mismatch: actual=[160, 0, 0, 161] x=-8960 y=-8960 expected=[160, 0, 0, 160] x=-8960 y=-8960"},
      {[](WideviewGuest& g) { set_bg2(g, 160, 1, 0, 160, -8960, -8960); },
       "Ground model mismatch: actual=[160, 1, 0, 160] x=-8960 y=-8960 expected=[160, 0, 0, 160] x=-8960 y=-8960"},
      {[](WideviewGuest& g) { set_bg2(g, 160, 0, 0, 160, -8960, -8959); },
       "Ground model mismatch: actual=[160, 0, 0, 160] x=-8960 y=-8959 expected=[160, 0, 0, 160] x=-8960 y=-8960"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    WideviewGuest g = testing::make_wideview_guest();
    set_bounds(g, 0, 0, 128, 0, 0x10000, 0x10000);
    GroundModel model;
    ASSERT_TRUE(observe_ground(model, g.m, kGroundStartKey));
    c.registers(g);
    auto r = observe_ground(model, g.m, kGroundWrittenKey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // A mismatch also closes the calculation and records no row, so a failed observation cannot
    // reach the CSV.
    EXPECT_FALSE(model.pending);
    EXPECT_TRUE(model.rows.empty());
  }
}

TEST(GroundModel, ExtremeWordsWrap) {
  WideviewGuest g = testing::make_wideview_guest();
  set_bounds(g, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, INT32_MAX);
  GroundModel model;
  ASSERT_TRUE(observe_ground(model, g.m, kGroundStartKey));
  // Same bits as the 32-bit guest: left x 40 wraps to 0, right x 40 to -40.
  EXPECT_EQ(model.pa, static_cast<std::uint16_t>((static_cast<std::uint32_t>(INT32_MIN) * 40u) >> 14));
  // The product keeps its low 32 bits, 0xFFFFFFD8 or -40. The arithmetic shift by 14 then gives
  // -1, stored as 0xFFFF. For PA the wrapped product is 0, so PA is 0.
  EXPECT_EQ(model.pd, static_cast<std::uint16_t>(static_cast<std::int32_t>(0x7FFFFFFFu * 40u) >> 14));
}

// A 256-colour affine BG2: 128 x 128 (size 0) with tile (column + 2 row) at
// each map cell, tile t holding index (t + x + y) % 255 + 1 except pixel (0, 0).
void put_bg2(WideviewGuest& g, bool wrap) {
  // Screen block 24 puts the map at VRAM offset 24 * 2048 = 49152, and character block 1 puts the
  // tiles at 16384. The two areas do not overlap. Affine backgrounds use 256 colours whatever the
  // colour bit says, so it stays clear.
  const std::uint16_t cnt = static_cast<std::uint16_t>((wrap ? 0x2000 : 0) | (24 << 8) | (1 << 2));
  g.put16(0x0400000C, cnt);
  for (std::uint32_t row = 0; row < 16; ++row)
    for (std::uint32_t col = 0; col < 16; ++col) g.put8(0x06000000 + 24 * 2048 + row * 16 + col, static_cast<std::uint8_t>(col + 2 * row));
  // The largest tile number in the map is 15 + 2 * 15 = 45, so 48 tiles cover every cell.
  for (std::uint32_t t = 0; t < 48; ++t)
    for (std::uint32_t p = 0; p < 64; ++p)
      g.put8(0x06000000 + 16384 + t * 64 + p, p == 0 ? 0 : static_cast<std::uint8_t>((t + p % 8 + p / 8) % 255 + 1));
}

// Reads a little-endian palette entry and clears bit 15, the form in which the projection returns
// colours.
std::uint16_t colour(const WideviewGuest& g, std::uint32_t index) {
  return static_cast<std::uint16_t>((g.m.bus.palette[2 * index] | g.m.bus.palette[2 * index + 1] << 8) & 0x7FFF);
}

// With wrap, coordinates are taken modulo 128 in both directions: (137, -126) becomes (9, 2), and
// x = -1 becomes 127, the last pixel of tile 15. Without wrap, the same kinds of points give no
// pixel. Index 0 gives none either way.
TEST(GroundBg2Pixel, WrapsWithTheMaskAndClipsWithout) {
  struct Case {
    bool wrap;
    std::int32_t x, y;
    std::optional<std::uint32_t> index;
  };
  // Pixel (9, 2) lies in tile 1 at (1, 2): index 1 + 1 + 2 + 1 = 5.
  const std::vector<Case> cases = {
      {false, 9, 2, 5},    {true, 9 + 128, 2 - 128, 5}, {false, 8, 0, std::nullopt},  // pixel (0, 0) of a tile
      {false, 128, 2, std::nullopt}, {true, 128, 1, 2},  {true, -1, 1, (15 + 7 + 1) % 255 + 1},
      {false, -1, 1, std::nullopt},  {false, 0, 128, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.wrap << " " << c.x << "," << c.y);
    WideviewGuest g = testing::make_wideview_guest();
    put_bg2(g, c.wrap);
    auto p = ground_bg2_pixel(g.m.bus, c.x, c.y);
    if (c.index) {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, colour(g, *c.index));
    } else {
      EXPECT_FALSE(p);
    }
  }
}

TEST(GroundBg2Pixel, ContinuousSampleFallsBackToTheBackdrop) {
  WideviewGuest g = testing::make_wideview_guest();
  put_bg2(g, false);
  g.put_words(0x03000014, {0, 0});
  g.put_words(0x03000068, {0x10000, 0x10000});
  // Plane origin is -120 x 160 per axis; a step is 160 plane units.
  EXPECT_EQ(sample_continuous_ground(g.m.bus, 120, 120, 9 * 256, 2 * 256), colour(g, 5));
  // An offset of -256 is map pixel -1, which is off the map because wrap is disabled, so palette
  // entry 0 shows.
  EXPECT_EQ(sample_continuous_ground(g.m.bus, 120, 120, -256, 0), colour(g, 0));
  EXPECT_EQ(sample_continuous_ground(g.m.bus, 120, 120, NAN, 0), colour(g, 0));  // u = 0 is pixel (0, 0): clear
}

TEST(CartridgeGroundMap, FindsTheAreaRecord) {
  struct Case {
    const char* name;
    std::function<void(testing::CartridgeLayout&)> layout;
    std::function<void(WideviewGuest&)> guest;
    std::optional<std::uint32_t> rows;
  };
  // Builds one area record of six words. The second is the width in map units of 64 per metatile,
  // so 64 * 128 agrees with width shift 7. The third is the height: 256 / 64 gives 4 rows and 128
  // / 64 gives 2.
  auto record = [](testing::CartridgeLayout& l, std::size_t i, std::uint32_t m, std::uint32_t h, std::uint32_t p2) {
    l.data.emplace_back(testing::kGroundRecords[i],
                        testing::words_le({0, m, h, testing::kGroundMap, testing::kGroundMetatiles, p2}));
  };
  // Height 16384 is accepted as 256 rows, but 16447 is refused and not rounded down to 256. Zero
  // rows, a width that disagrees with the guest's shift, and a record whose last address differs
  // are refused as well.
  const std::vector<Case> cases = {
      {"the fixture's area", [](auto&) {}, [](auto&) {}, 4},
      {"other game code", [](testing::CartridgeLayout& l) { l.game_code = "KQVP"; }, [](auto&) {}, std::nullopt},
      {"width shift 9", [](auto&) {}, [](WideviewGuest& g) { g.put32(0x0201CE74, 9); }, std::nullopt},
      {"address outside the cartridge", [](auto&) {}, [](WideviewGuest& g) { g.put32(0x0201CE68, 0x02000000); },
       std::nullopt},
      {"h 16384", [&](testing::CartridgeLayout& l) { record(l, 1, 64 * 128, 16384, testing::kGroundTiles); },
       [](auto&) {}, 256},
      {"h 16447", [&](testing::CartridgeLayout& l) { record(l, 1, 64 * 128, 16447, testing::kGroundTiles); },
       [](auto&) {}, std::nullopt},
      {"h 0", [&](testing::CartridgeLayout& l) { record(l, 1, 64 * 128, 0, testing::kGroundTiles); }, [](auto&) {},
       std::nullopt},
      {"width differs from the shift", [&](testing::CartridgeLayout& l) { record(l, 1, 64 * 256, 256, testing::kGroundTiles); },
       [](auto&) {}, std::nullopt},
      {"partial match only", [&](testing::CartridgeLayout& l) { record(l, 1, 64 * 128, 256, 0x08000000); },
       [](auto&) {}, std::nullopt},
      {"third record", [&](testing::CartridgeLayout& l) {
         // Record 1 agrees in everything but its last address. The search must go on past it and
         // take record 2, whose height of 128 gives 2 rows.
         record(l, 1, 64 * 128, 256, 0x08000000);
         record(l, 2, 64 * 128, 128, testing::kGroundTiles);
       },
       [](auto&) {}, 2},
      {"record past the image end",
       [&](testing::CartridgeLayout& l) {
         record(l, 1, 64 * 128, 256, 0x08000000);
         // A record is six words, or 24 bytes, and the image now ends 16 bytes into record 2. The
         // search has to stop there without reading beyond the buffer.
         l.size = testing::kGroundRecords[2] + 16;
       },
       [](auto&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = testing::wideview_cartridge_layout();
    c.layout(layout);
    WideviewGuest g = testing::make_wideview_guest(layout);
    c.guest(g);
    auto map = find_cartridge_ground_map(g.m.bus, g.m.bus.rom.buffer);
    ASSERT_EQ(map.has_value(), c.rows.has_value());
    if (!map) continue;
    EXPECT_EQ(map->rows, *c.rows);
    EXPECT_EQ(map->width_shift, 7u);
    // The record holds cartridge addresses, but the result holds offsets into the ROM image, so
    // the base 0x08000000 is taken off.
    EXPECT_EQ(map->map, testing::kGroundMap - 0x08000000);
    EXPECT_EQ(map->tiles, testing::kGroundTiles - 0x08000000);
  }
}

// Ground scene: camera (200, 120) world units, both ground scale words 1.0:
// plane origin (12800, 0), step 160 (0.625 map pixel per guest pixel).
WideviewGuest ground_scene() {
  WideviewGuest g = testing::make_wideview_guest();
  g.put_words(0x03000014, {200 << 16, 120 << 16});
  g.put_words(0x03000068, {0x10000, 0x10000});
  // Wrap is needed for the cases without a map. The widest view ends at plane x 54720, which is
  // map pixel 213, well beyond BG2's 128 pixels.
  put_bg2(g, true);
  return g;
}

// Straight from the formulas, one texel at a time.
LayerPixel reference_texel(const WideviewGuest& g, const std::optional<CartridgeGroundMap>& map,
                           const PresentationGeometry& geo, std::pair<std::int32_t, std::int32_t> d, double zoom,
                           std::uint64_t c, std::uint64_t r) {
  // The camera position in plane units: world units times the step of 160. Taking off 120 * 160
  // below gives the plane origin.
  const double cx = 200.0 * 160, cy = 120.0 * 160;
  double u = (double(c) - double(geo.offset)) / double(geo.scale);
  double v = double(r) / double(geo.scale);
  // Zoom scales about guest point (120, 120), which stays in place. At zoom 1.25, u = 0 moves to
  // -120 / 1.25 + 120 = 24.
  if (zoom != 1) {
    u = (u - 120) / zoom + 120;
    v = (v - 120) / zoom + 120;
  }
  // Rounding down comes after all the terms are added, because the fractions of the position and
  // the offset can together reach the next texel. With no offset and zoom 1, column 67 has u = 0
  // and gives 12800 / 256 = 50.
  const auto x = static_cast<std::int32_t>(std::floor((u * 160 + (cx - 120 * 160) + d.first * 160.0 / 65536) / 256));
  const auto y = static_cast<std::int32_t>(std::floor((v * 160 + (cy - 120 * 160) + d.second * 160.0 / 65536) / 256));
  if (!map) {
    auto p = ground_bg2_pixel(g.m.bus, x, y);
    return p ? LayerPixel{1, *p} : LayerPixel{};
  }
  // The sign tests are needed because integer division rounds toward zero: -1 / 40 is 0 and would
  // pass as the first metatile.
  if (x < 0 || y < 0 || y / 40 >= 4 || x / 40 >= 128) return {};
  // A metatile is 5 x 5 tiles of 8 pixels, so 40 pixels wide. For x = 50, y = 1: id 1, tile 25 + 0
  // + 1 = 26, pixel 8 + 2 = 10, and the colour index is 26 + 1 + 10 % 3 = 28.
  const std::uint32_t id = static_cast<std::uint32_t>(x / 40 + y / 40);  // the fixture's metatile ids
  const std::uint32_t tile = id * 25 + static_cast<std::uint32_t>((y / 8 % 5) * 5 + x / 8 % 5);
  const std::uint32_t p = static_cast<std::uint32_t>((y % 8) * 8 + x % 8);
  if (p == 0) return {};
  return {1, colour(g, tile % 200 + 1 + p % 3)};
}

// Feeds each field in low byte first, opacity before colour. The hash then depends on neither the
// host's byte order nor the struct's layout, and the golden values stay portable.
std::uint64_t hash_layer(const std::vector<LayerPixel>& texels) {
  std::uint64_t h = kFnvOffsetBasis;
  for (const auto& t : texels) {
    for (std::uint16_t half : {t.opaque, t.colour}) {
      h = fnv1a_update_byte(h, static_cast<std::uint8_t>(half));
      h = fnv1a_update_byte(h, static_cast<std::uint8_t>(half >> 8));
    }
  }
  return h;
}

TEST(GroundLayerRows, MatchesTheFormulaTexelByTexel) {
  WideviewGuest g = ground_scene();
  const auto map = find_cartridge_ground_map(g.m.bus, g.m.bus.rom.buffer);
  ASSERT_TRUE(map);
  struct Case {
    bool with_map;
    double zoom;
    // Offsets are 16.16 guest pixels. The case with -5000000 moves the view by about -12207 plane
    // units, so its left columns fall off the map and must come out transparent.
    std::pair<std::int32_t, std::int32_t> offset;
    std::uint64_t first, end;
  };
  const std::vector<Case> cases = {
      {true, 1.0, {0, 0}, 0, 480},
      {true, 1.25, {0, 0}, 0, 480},
      {true, 1.0, {-5000000, 300000}, 100, 300},
      {false, 1.0, {0, 0}, 0, 480},
      {false, 1.25, {123456, -654321}, 7, 333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.with_map << " zoom " << c.zoom);
    // The conditional makes a temporary optional, and binding it to a const reference keeps it
    // alive to the end of the loop body.
    const auto& m = c.with_map ? map : std::nullopt;
    auto rows = ground_layer_rows(g.m.bus, kWideGeometry, c.offset, c.zoom, m, c.first, c.end);
    ASSERT_EQ(rows.size(), (c.end - c.first) * 854);
    std::size_t mismatches = 0, opaque = 0;
    for (std::uint64_t r = c.first; r < c.end; ++r)
      for (std::uint64_t col = 0; col < 854; ++col) {
        // The returned rows start at c.first, so the buffer index is relative while
        // reference_texel takes the absolute output row.
        const LayerPixel got = rows[(r - c.first) * 854 + col];
        // Counting opaque texels keeps the comparison meaningful: two wholly transparent layers
        // would also agree.
        opaque += got.opaque;
        mismatches += !(got == reference_texel(g, m, kWideGeometry, c.offset, c.zoom, col, r));
      }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GT(opaque, 0u);
  }
}

// Pins the exact output with and without zoom. An error made alike in the projection and in
// reference_texel would pass the test above but change these values.
TEST(GroundLayerRows, GoldenHashes) {
  WideviewGuest g = ground_scene();
  const auto map = find_cartridge_ground_map(g.m.bus, g.m.bus.rom.buffer);
  EXPECT_EQ(hash_layer(ground_layer_rows(g.m.bus, kWideGeometry, {0, 0}, 1.0, map, 0, 480)), 0x3a0047265a65e130ull);
  EXPECT_EQ(hash_layer(ground_layer_rows(g.m.bus, kWideGeometry, {0, 0}, 1.25, map, 0, 480)), 0xeb27702e269063cfull);
}

// What a band's ground rows are drawn from.
struct GroundInputsCase {
  gba::MemMap scene;
  PresentationGeometry geometry = kWideGeometry;
  std::pair<std::int32_t, std::int32_t> shift{1000, -2000};
  double zoom = 1;
  // An empty map means the rows are drawn from BG2 in VRAM.
  std::optional<CartridgeGroundMap> map{};
  std::uint64_t first = 3, end = 200;
};

// Unpacks the 16-bit texels of GroundRows, where bit 15 marks opaque and the low 15 bits are the
// colour, into the form ground_layer_rows returns. row() takes the absolute output row, not one
// counted from the first drawn.
std::vector<LayerPixel> expand(const GroundRows& rows, std::uint64_t first, std::uint64_t end) {
  std::vector<LayerPixel> out;
  for (std::uint64_t r = first; r < end; ++r)
    for (std::uint64_t c = 0; c < rows.width; ++c) {
      const std::uint16_t t = rows.row(r)[c];
      out.push_back(t & 0x8000 ? LayerPixel{1, static_cast<std::uint16_t>(t & 0x7FFF)} : LayerPixel{});
    }
  return out;
}

// BG2's map (a byte per tile of its size) and its 256 tiles in VRAM, from its control.
std::uint16_t bg2_control(const gba::MemMap& scene) {
  return static_cast<std::uint16_t>(scene.io[0x0C] | scene.io[0x0D] << 8);
}
// Returns offset and length, not begin and end. Masking with 0x1F drops the wrap and size bits.
// For size 0 the map is 128 / 8 = 16 tiles a side, or 256 bytes; in this scene they start at
// 49152.
std::pair<std::size_t, std::size_t> bg2_map_bytes(const gba::MemMap& scene) {
  const std::uint16_t cnt = bg2_control(scene);
  const std::size_t tiles = (std::size_t{128} << (cnt >> 14)) / 8;
  return {((cnt >> 8) & 0x1Fu) * 2048u, tiles * tiles};
}
// Affine map entries are one byte, so up to 256 tiles of 64 bytes can be reached. Character block
// 1 gives bytes 16384 to 32767.
std::pair<std::size_t, std::size_t> bg2_tile_bytes(const gba::MemMap& scene) {
  return {((bg2_control(scene) >> 2) & 3u) * 16384u, 256 * 64};
}
// Takes an offset and a length. The second bound is needed because a high character block plus 256
// tiles can run past the end of VRAM.
void flip_bytes(gba::MemMap& scene, std::pair<std::size_t, std::size_t> bytes) {
  for (std::size_t i = bytes.first; i < bytes.first + bytes.second && i < scene.vram.size(); ++i) scene.vram[i] ^= 1;
}

// Writes little-endian at an IWRAM offset, so 0x14 here is the word set at 0x03000014 elsewhere.
void put_word(gba::MemMap& scene, std::size_t at, std::int32_t v) {
  for (std::size_t i = 0; i < 4; ++i) scene.iwram[at + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
}

// Kept rows are the rows drawn afresh: a change of any input the drawing
// reads draws again (without the map, its VRAM and BG2 control too).
TEST(GroundRows, EveryInputIsPartOfTheKey) {
  const WideviewGuest g = ground_scene();
  const auto found = find_cartridge_ground_map(g.m.bus, g.m.bus.rom.buffer);
  ASSERT_TRUE(found);
  struct Change {
    const char* name;
    bool with_map;
    void (*apply)(GroundInputsCase&);
  };
  // Each change is large enough to be seen. A shift of 3 * 65536 moves the view by 480 plane
  // units, almost two map pixels, and a ground scale of 0x12000 raises the step from 160 to 180.
  const Change changes[] = {
      {"first row", true, [](GroundInputsCase& c) { c.first = 2; }},
      {"end row", true, [](GroundInputsCase& c) { c.end = 240; }},
      {"width", true, [](GroundInputsCase& c) { c.geometry = kOriginalGeometry; }},
      {"scale", true, [](GroundInputsCase& c) { c.geometry.scale = 2; }},
      {"column offset", true, [](GroundInputsCase& c) { c.geometry.offset = 30; }},
      {"shift x", true, [](GroundInputsCase& c) { c.shift.first += 3 * 65536; }},
      {"shift y", true, [](GroundInputsCase& c) { c.shift.second += 3 * 65536; }},
      {"zoom", true, [](GroundInputsCase& c) { c.zoom = 1.25; }},
      {"camera x", true, [](GroundInputsCase& c) { put_word(c.scene, 0x14, 210 << 16); }},
      {"camera y", true, [](GroundInputsCase& c) { put_word(c.scene, 0x18, 130 << 16); }},
      {"ground scale x", true, [](GroundInputsCase& c) { put_word(c.scene, 0x68, 0x12000); }},
      {"ground scale y", true, [](GroundInputsCase& c) { put_word(c.scene, 0x6C, 0x12000); }},
      {"palette", true, [](GroundInputsCase& c) { for (std::size_t i = 2; i < 512; ++i) c.scene.palette[i] ^= 1; }},
      {"map table", true, [](GroundInputsCase& c) { c.map->map += 2; }},
      {"map image",
       true,
       [](GroundInputsCase& c) {
         // The image is held by a shared pointer, so editing it in place would alter base and
         // found too. The copy keeps the old bytes for the comparison.
         auto image = std::make_shared<std::vector<std::uint8_t>>(*c.map->image);
         for (std::size_t i = c.map->tiles; i < image->size(); ++i) (*image)[i] ^= 1;
         c.map->image = std::move(image);
       }},
      {"VRAM without a map", false, [](GroundInputsCase& c) { for (std::size_t i = 16384; i < 32768; ++i) c.scene.vram[i] ^= 1; }},
      {"BG2 map only, without a map", false, [](GroundInputsCase& c) { flip_bytes(c.scene, bg2_map_bytes(c.scene)); }},
      {"BG2 tiles only, without a map", false,
       [](GroundInputsCase& c) { flip_bytes(c.scene, bg2_tile_bytes(c.scene)); }},
      {"BG2 control without a map", false, [](GroundInputsCase& c) { c.scene.io[0x0D] ^= 0x20; }},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    GroundInputsCase base{.scene = g.m.bus};
    if (change.with_map) base.map = found;
    GroundInputsCase changed = base;
    change.apply(changed);
    const auto fresh = [](const GroundInputsCase& c) {
      return ground_layer_rows(c.scene, c.geometry, c.shift, c.zoom, c.map, c.first, c.end);
    };
    // If a change left the picture the same, stale rows would pass the checks below unnoticed.
    ASSERT_NE(fresh(changed), fresh(base)) << "the change must show";
    GroundRows rows;
    ground_rows_into(rows, base.scene, base.geometry, base.shift, base.zoom, base.map, base.first, base.end);
    EXPECT_EQ(expand(rows, base.first, base.end), fresh(base));
    ground_rows_into(rows, changed.scene, changed.geometry, changed.shift, changed.zoom, changed.map, changed.first,
                     changed.end);
    EXPECT_EQ(expand(rows, changed.first, changed.end), fresh(changed));
    // One draw for the base and one for the change: the altered input was noticed and the old rows
    // were not reused.
    EXPECT_EQ(rows.draws, 2u);
    // The same inputs again: kept.
    ground_rows_into(rows, changed.scene, changed.geometry, changed.shift, changed.zoom, changed.map, changed.first,
                     changed.end);
    // Only the repeated call counts as a hit, and the kept rows must still equal a fresh drawing.
    EXPECT_EQ(rows.hits, 1u);
    EXPECT_EQ(expand(rows, changed.first, changed.end), fresh(changed));
  }
}

// Without a map, VRAM outside BG2's map and tiles (the other backgrounds'
// and the objects') is not compared: its change keeps the rows.
TEST(GroundRows, VramBg2DoesNotReadKeepsTheRows) {
  const WideviewGuest g = ground_scene();
  GroundInputsCase base{.scene = g.m.bus};
  GroundInputsCase changed = base;
  const auto [map_at, map_n] = bg2_map_bytes(base.scene);
  const auto [tiles_at, tiles_n] = bg2_tile_bytes(base.scene);
  std::size_t flipped = 0;
  for (std::size_t i = 0; i < changed.scene.vram.size(); ++i) {
    // In this scene BG2 reads its map at 49152 to 49407 and its tiles at 16384 to 32767. Every
    // VRAM byte outside those two ranges is altered.
    const bool read = (i >= map_at && i < map_at + map_n) || (i >= tiles_at && i < tiles_at + tiles_n);
    if (!read) changed.scene.vram[i] ^= 0x5A, ++flipped;
  }
  ASSERT_GT(flipped, 0u);
  const auto fresh = [](const GroundInputsCase& c) {
    return ground_layer_rows(c.scene, c.geometry, c.shift, c.zoom, c.map, c.first, c.end);
  };
  // Confirms that the altered bytes have no effect on the picture, which is what makes keeping the
  // rows correct.
  ASSERT_EQ(fresh(changed), fresh(base));
  GroundRows rows;
  ground_rows_into(rows, base.scene, base.geometry, base.shift, base.zoom, base.map, base.first, base.end);
  ground_rows_into(rows, changed.scene, changed.geometry, changed.shift, changed.zoom, changed.map, changed.first,
                   changed.end);
  EXPECT_EQ(rows.draws, 1u);
  EXPECT_EQ(rows.hits, 1u);
  EXPECT_EQ(expand(rows, changed.first, changed.end), fresh(changed));
}

TEST(ViewLimits, KeepsTheFrameOnTheMap) {
  WideviewGuest g = ground_scene();
  const auto map = find_cartridge_ground_map(g.m.bus, g.m.bus.rom.buffer);
  ASSERT_TRUE(map);
  // Plane units per unit of offset, 160 / 65536 or about 0.0024. The checks use it to turn a
  // returned offset back into a position on the map.
  const double unit = 160.0 / 65536;
  const PresentationGeometry geo = kWideGeometry;
  // Plane x of the leftmost and rightmost output columns before the offset.
  const double left = (-67.0 / 3) * 160 + 12800, right = ((853.0 - 67) / 3) * 160 + 12800;
  // The plane's y origin is 0 in this scene, so the last output row lies at 479 / 3 * 160, about
  // 25547.
  const double bottom = (479.0 / 3) * 160;
  struct Case {
    std::pair<std::int32_t, std::int32_t> in;
    double zoom;
    std::function<void(std::pair<std::int32_t, std::int32_t>)> check;
  };
  const std::vector<Case> cases = {
      {{1000, 2000}, 1.0, [](auto out) { EXPECT_EQ(out, (std::pair<std::int32_t, std::int32_t>{1000, 2000})); }},
      {{INT32_MAX, INT32_MAX}, 1.0,
       [&](auto out) {
         // The pair of checks fixes the largest offset that fits: this one keeps the rightmost
         // column within 5120 * 256 - 1, and one more unit would exceed it. The same follows for
         // the bottom row at 160 * 256 - 1.
         EXPECT_LE(right + out.first * unit, 5120.0 * 256 - 1);
         EXPECT_GT(right + (out.first + 1) * unit, 5120.0 * 256 - 1);
         EXPECT_LE(bottom + out.second * unit, 160.0 * 256 - 1);
         EXPECT_GT(bottom + (out.second + 1) * unit, 160.0 * 256 - 1);
       }},
      {{INT32_MIN, INT32_MIN}, 1.0,
       [&](auto out) {
         // At the low side the limit is plane position 1, not 0. The smallest x offset that keeps
         // the left column there is expected; for y only the bound itself is checked, which needs
         // an offset of at least 410.
         EXPECT_GE(left + out.first * unit, 1.0);
         EXPECT_LT(left + (out.first - 1) * unit, 1.0);
         EXPECT_GE(out.second * unit, 1.0);
       }},
      {{5, 6}, 0.0, [](auto out) { EXPECT_EQ(out, (std::pair<std::int32_t, std::int32_t>{5, 6})); }},
      {{5, 6}, NAN, [](auto out) { EXPECT_EQ(out, (std::pair<std::int32_t, std::int32_t>{5, 6})); }},
  };
  // A zoom of 0 or NaN returns the offset unchanged. With a usable zoom, y = 6 would be only 0.015
  // plane units, below the limit of 1, and would have been raised.
  for (const auto& c : cases) c.check(view_limits(*map, g.m.bus, geo, c.in, c.zoom));

  // A view wider and taller than the map: the offset stays.
  g.put_words(0x03000068, {0x01000000, 0x01000000});
  // A scale of 256.0 makes the step 40960, or 160 map pixels per guest pixel. The view then spans
  // far more than 5120 x 160 pixels, so no offset can satisfy both edges and even INT32_MAX comes
  // back as given.
  EXPECT_EQ(view_limits(*map, g.m.bus, geo, {INT32_MAX, -7}, 1.0), (std::pair<std::int32_t, std::int32_t>{INT32_MAX, -7}));
}

}  // namespace
}  // namespace corvanta
