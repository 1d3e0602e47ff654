// The scaled HUD regions and the options menu's size stepping.
#include "src/wideview/hud_layout.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace corvanta {
namespace {

// Each region's size takes one byte from the low end up, so pack(0, 4, 4) is 0x040400. Size 0
// draws at 50 % and size 4 at 100 %.
constexpr std::uint32_t pack(std::uint8_t radar, std::uint8_t status, std::uint8_t messages) {
  return radar | status << 8 | messages << 16;
}
constexpr std::uint32_t kAllOriginal = pack(4, 4, 4);

// Every texel opaque, coloured by its index so a pixel names its texel.
std::vector<LayerPixel> indexed_layer() {
  std::vector<LayerPixel> layer(kHudLayerWidth * kHudLayerHeight);
  // The mask keeps 15 bits, so colours repeat after 32768 texels: index 32768, at column 128 of
  // row 136, is 0 again.
  for (std::size_t i = 0; i < layer.size(); ++i) layer[i] = {1, static_cast<std::uint16_t>(i & 0x7FFF)};
  return layer;
}

TEST(HudLayout, FullSizeMapsEachGuestPixelToAThreeByThreeBlock) {
  const auto layer = indexed_layer();
  const HudLayout layout = build_hud_layout(kAllOriginal, kOriginalGeometry, false);
  for (std::size_t r = 0; r < 480; ++r) {
    for (std::size_t c = 0; c < 720; ++c) {
      const auto texel = hud_source_pixel(layout, layer, c, r);
      ASSERT_TRUE(texel) << c << "," << r;
      // At full size the three regions together must leave no gap. The last pixel, column 719 of
      // row 479, has to give texel 239 + 240 * 159 = 38399.
      ASSERT_EQ(*texel, layer[c / 3 + 240 * (r / 3)].colour) << c << "," << r;
    }
  }
}

// The region is 0 for the radar, 1 for the status and 2 for the messages. The column counts output
// pixels, three to a guest pixel, and the source is compared only when the entry is present.
struct HudColumnCase {
  const char* name;
  std::uint32_t sizes;
  PresentationGeometry geometry;
  bool edge_anchored;
  unsigned region;
  std::size_t column;
  bool present;
  std::uint32_t source;
};

// At 50 % guest column g reads source (g - anchor) x 2 + anchor. The radar's anchor is 8, so
// output column 54, guest 18, reads 28. The status anchor is 232, so guest 231 reads 230. The wide
// output has 854 columns, which leaves (854 - 720) / 2 = 67 on either side of a centred picture.
TEST(HudLayout, RegionColumns) {
  const HudColumnCase cases[] = {
      {"radar at 50: column 54 shows source 28", pack(0, 4, 4), kOriginalGeometry, false, 0, 54, true, 28},
      {"radar at 50: anchor stays", pack(0, 4, 4), kOriginalGeometry, false, 0, 24, true, 8},
      {"radar at 50: source 64 is not the radar's", pack(0, 4, 4), kOriginalGeometry, false, 0, 3 * 36, false, 0},
      {"edge anchored: radar source 0 at column 0", kAllOriginal, kWideGeometry, true, 0, 0, true, 0},
      {"edge anchored: status reaches the right edge", kAllOriginal, kWideGeometry, true, 1, 853, true, 239},
      {"edge anchored: messages stay centred", kAllOriginal, kWideGeometry, true, 2, 67, true, 0},
      {"centred: radar source 0 at column 67", kAllOriginal, kWideGeometry, false, 0, 67, true, 0},
      {"centred: nothing left of the picture", kAllOriginal, kWideGeometry, false, 0, 66, false, 0},
      {"status at 50 pinned top right", pack(4, 0, 4), kOriginalGeometry, false, 1, 3 * 231, true, 230},
      {"status at 50: left half hidden", pack(4, 0, 4), kOriginalGeometry, false, 1, 3 * 150, false, 0},
  };
  for (const HudColumnCase& c : cases) {
    const HudLayout layout = build_hud_layout(c.sizes, c.geometry, c.edge_anchored);
    // The checked at() throws when a map is too short, so column 853 also proves that the wide map
    // reaches the last output column.
    const HudMapEntry e = layout.regions[c.region].columns.at(c.column);
    EXPECT_EQ(e.present, c.present) << c.name;
    if (c.present) {
      EXPECT_EQ(e.index, c.source) << c.name;
    }
  }
  // The radar region never reaches a source column of 64 or more.
  for (std::uint8_t size = 0; size < 5; ++size) {
    const HudLayout layout = build_hud_layout(pack(size, 4, 4), kWideGeometry, true);
    for (const HudMapEntry& e : layout.regions[0].columns) EXPECT_TRUE(!e.present || e.index < 64);
  }
}

TEST(HudLayout, MessagesAnchorAtBottomCentre) {
  // The vertical anchor is row 152: guest row 155 reads (155 - 152) x 2 + 152 = 158, and row 77
  // reads 2.
  const HudLayout layout = build_hud_layout(pack(4, 4, 0), kOriginalGeometry, false);
  // At 50 % the messages' source row 159 is drawn at guest row 155.5.
  EXPECT_EQ(layout.regions[2].rows[3 * 155].index, 158u);
  EXPECT_FALSE(layout.regions[2].rows[3 * 70].present);  // (70 - 152) x 2 + 152 < 0
  EXPECT_TRUE(layout.regions[2].rows[3 * 77].present);   // source 2
}

TEST(HudLayout, RegionsShowOnlyTheTexelsTheyOwn) {
  // One opaque texel at (10, 10), owned by the radar. With the radar at
  // 50 % it appears at guest (9, 9); the message region, at 100 %, reaches
  // the texel at guest (10, 10) but does not own it.
  std::vector<LayerPixel> layer(kHudLayerWidth * kHudLayerHeight);
  layer[10 + 240 * 10] = {1, 0x1234};
  const HudLayout layout = build_hud_layout(pack(0, 4, 4), kOriginalGeometry, false);
  EXPECT_EQ(hud_source_pixel(layout, layer, 27, 27), 0x1234);
  // Here the radar's map reads (10 - 8) x 2 + 8 = 12 on both axes, an empty texel, so no region
  // supplies a colour.
  EXPECT_EQ(hud_source_pixel(layout, layer, 30, 30), std::nullopt);
  // The status region shows its own texel where the radar's map does not reach.
  layer[200 + 240 * 10] = {1, 0x0042};
  const HudLayout status_hidden = build_hud_layout(pack(4, 4, 4), kOriginalGeometry, false);
  EXPECT_EQ(hud_source_pixel(status_hidden, layer, 600, 30), 0x0042);
}

// The arrays hold radar, status and messages in that order. Target 0 steps all three, 1 to 3 step
// one of them, and 4 resets. Direction 0 is next and 1 is previous, wrapping within 0 to 4.
struct StepCase {
  const char* name;
  std::array<std::uint8_t, 3> before;
  unsigned target, direction;
  std::array<std::uint8_t, 3> after;
};

TEST(HudLayout, StepHudSize) {
  // When the sizes differ, stepping all of them starts from 4 whatever they were: next wraps to 0
  // and previous gives 3.
  const StepCase cases[] = {
      {"all, differing sizes: next from Original", {0, 2, 4}, 0, 0, {0, 0, 0}},
      {"all, differing sizes: previous from Original", {0, 2, 4}, 0, 1, {3, 3, 3}},
      {"all, equal sizes step together", {1, 1, 1}, 0, 0, {2, 2, 2}},
      {"all, equal sizes wrap backwards", {0, 0, 0}, 0, 1, {4, 4, 4}},
      {"radar next wraps", {4, 2, 2}, 1, 0, {0, 2, 2}},
      {"status previous", {4, 2, 2}, 2, 1, {4, 1, 2}},
      {"messages next", {4, 2, 2}, 3, 0, {4, 2, 3}},
      {"reset", {0, 1, 2}, 4, 0, {4, 4, 4}},
      {"unknown target changes nothing", {0, 1, 2}, 5, 0, {0, 1, 2}},
  };
  for (const StepCase& c : cases) {
    auto sizes = c.before;
    step_hud_size(sizes, c.target, c.direction);
    EXPECT_EQ(sizes, c.after) << c.name;
  }
}

}  // namespace
}  // namespace corvanta
