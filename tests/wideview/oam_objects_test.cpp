// Sprites as scene objects: OAM decoding against the machine's own picture
// processor, the HUD layer, the object chain and its classification, the
// object hooks of a capture, roots and ids.
#include "src/wideview/oam_objects.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/object_chain.h"
#include "tests/support/video_scene.h"
#include "tests/support/wideview_guest.h"

namespace corvanta {
namespace {

using testing::build_mode1_scene;
using testing::Mode1Scene;
using testing::set_io16;
using testing::set_obj;

// Red and blue at 31 with green at 0, so 31 | 31 << 10 = 0x7C1F. In the picture comparisons it
// means "no pixel here", and an opaque pixel of this very colour could not be told from a gap.
constexpr std::uint16_t kBackdrop = 0x7C1F;

gba::MemMap oam_bus(const Mode1Scene& variant = {}) { return testing::mode1_scene_bus(variant); }

// Gives the visible sprites in slot order. A hidden slot is a success holding an empty optional
// and is passed over. A slot that fails to decode is reported here and left out, so the caller's
// size check fails as well.
std::vector<ProjectedObject> decode_every_slot(const gba::MemMap& bus) {
  std::vector<ProjectedObject> out;
  for (unsigned slot = 0; slot < 128; ++slot) {
    auto o = decode_oam_object(bus, slot);
    EXPECT_TRUE(o) << o.error().message;
    // Two layers are unwrapped: the Result, which may carry an error, and the optional inside it,
    // which is empty for a hidden slot.
    if (o && *o) out.push_back(std::move(**o));
  }
  return out;
}

// Paints the decoded bitmaps onto an empty screen and demands the same 240 x 160 pixels as the
// machine's renderer showing the OBJ layer alone (bit 12, 0x1000). Both tile mappings run, because
// the mapping decides which tile follows at the end of a sprite's tile row.
TEST(OamDecode, BitmapsPlacedOnScreenAreTheMachinesObjectPicture) {
  for (const bool one_dim : {true, false}) {
    const gba::MemMap bus = oam_bus({.one_dimensional = one_dim});
    const auto reference = reference_render(bus, 0x1000, kBackdrop);
    auto objects = decode_every_slot(bus);
    ASSERT_EQ(objects.size(), static_cast<std::size_t>(testing::kSceneSprites));
    // Back to front: the handheld shows the lowest priority, then the lowest slot.
    std::stable_sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
      // Later paints overwrite earlier ones, so the sprite that must win comes last. Slots 3 and 7
      // of equal priority are painted 7, then 3; a priority 0 sprite is painted after both if
      // theirs is 1.
      return a.priority != b.priority ? a.priority > b.priority : a.slot > b.slot;
    });
    std::vector<std::uint16_t> canvas(240 * 160, kBackdrop);
    for (const ProjectedObject& o : objects) {
      for (std::uint64_t y = 0; y < o.height; ++y) {
        for (std::uint64_t x = 0; x < o.width; ++x) {
          const LayerPixel& p = (*o.bitmap)[y * o.width + x];
          const std::int64_t sx = o.x + static_cast<std::int64_t>(x), sy = o.y + static_cast<std::int64_t>(y);
          // Sprites may hang over an edge, so each pixel is clipped on its own. A sprite at x -4
          // loses its columns 0 to 3 and starts on screen with column 4.
          if (p.opaque && sx >= 0 && sx < 240 && sy >= 0 && sy < 160) canvas[sy * 240 + sx] = p.colour;
        }
      }
    }
    for (std::size_t i = 0; i < canvas.size(); ++i) {
      ASSERT_EQ(canvas[i], reference[i]) << "mapping " << one_dim << " at " << i % 240 << "," << i / 240;
    }
  }
}

struct DecodeCase {
  const char* name;
  std::uint16_t a0, a1, a2;
  std::string error;  // empty: decodes (or hides when `hidden`)
  bool hidden;
};

// Hiding is decided before effects are judged. 0x1200 has bit 9 (disabled) and bit 12 (mosaic) set
// and must come back as hidden, not as an error, while 0x1000, the same mosaic bit on a shown
// sprite, is refused. If the two checks changed places, leftovers in unused slots would make the
// decoding fail.
TEST(OamDecode, HiddenSlotsAndUnsupportedEffects) {
  const DecodeCase cases[] = {
      {"disabled with the mosaic bit", 0x1200, 0, 0, "", true},
      {"disabled and semi-transparent", 0x0600, 0, 0, "", true},
      {"prohibited shape", 0xC000, 0, 0, "", true},
      {"mosaic", 0x1000, 0, 0, "Unsupported OBJ effect/mosaic slot 5", false},
      {"object window", 0x0800, 0, 0, "Unsupported OBJ effect/mosaic slot 5", false},
      {"plain", 0x0000, 0, 0, "", false},
  };
  for (const DecodeCase& c : cases) {
    gba::MemMap bus = gba::MemMap::create({});
    // Slot 5 rather than 0, so that the error text also proves which slot number is reported.
    set_obj(bus, 5, c.a0, c.a1, c.a2);
    testing::expect_outcome(decode_oam_object(bus, 5), c.error, [&](const std::optional<ProjectedObject>& o) {
      EXPECT_EQ(!o.has_value(), c.hidden) << c.name;
    });
  }
}

// OAM holds x in 9 bits and y in 8, and both wrap as soon as they pass the visible edge: x 240
// becomes 240 - 512 = -272 and y 160 becomes 160 - 256 = -96, while x 239 stays as it is. Shape
// comes from the top two bits of the first attribute and size from the top two of the second.
TEST(OamDecode, PositionsAndSizes) {
  struct Case {
    std::uint16_t a0, a1;
    std::int32_t x, y;
    std::uint64_t width, height;
  };
  const Case cases[] = {
      {0x0000, 240, -272, 0, 8, 8},          // x 240 wraps
      {0x0000, 239, 239, 0, 8, 8},
      {0x00A0, 0, 0, -96, 8, 8},             // y 160 wraps
      {0x4000, 0xC000, 0, 0, 64, 32},        // wide, size 3
      {0x8000, 0x4000, 0, 0, 8, 32},         // tall, size 1
      {0x4300, 0xC000, 0, 0, 128, 64},       // double size shows twice as large
  };
  for (const Case& c : cases) {
    gba::MemMap bus = gba::MemMap::create({});
    set_obj(bus, 0, c.a0, c.a1, 0);
    const auto o = decode_oam_object(bus, 0);
    ASSERT_TRUE(o && *o);
    EXPECT_EQ((*o)->x, c.x);
    EXPECT_EQ((*o)->y, c.y);
    EXPECT_EQ((*o)->width, c.width);
    EXPECT_EQ((*o)->height, c.height);
    // Order is (slot + 1) x 256, so slot 0 gives 256. The gaps of 256 leave room to sort other
    // objects in between.
    EXPECT_EQ((*o)->order, 256u);
  }
}

// A double-size sprite gets a box of twice its source, here 128 x 64 around 64 x 32. The identity
// matrix draws the source unscaled in the middle, which leaves (128 - 64) / 2 = 32 empty columns
// on either side and (64 - 32) / 2 = 16 empty lines above and below.
TEST(OamDecode, DoubleSizeIdentityCentresTheSource) {
  gba::MemMap bus = gba::MemMap::create({});
  testing::set_color(bus, 256 + 1, 0x1234);
  // Fills the 8 x 4 = 32 tiles of the source with colour index 1. No source pixel is transparent,
  // so the opaque area of the result is exactly where the source was sampled.
  for (int t = 0; t < 32; ++t) testing::put_tile4(bus, 0x10000 + t * 32, [](int, int) { return 1; });
  // With this bit the sprite's tiles are numbers 0 to 31 in a row. In two-dimensional mapping its
  // second tile row would begin at tile 32, which is empty here, and the opacity check would fail.
  bus.io[0] = 0x40;  // one-dimensional mapping
  set_obj(bus, 0, 0x4300, 0xC000, 0);  // 64 x 32 affine, double size, group 0
  // The matrix is in 8.8 fixed point, so 256 is 1.0. It has to be written because a fresh bus
  // holds zeros there, and a zero matrix maps the whole box to one source pixel.
  testing::set_obj_affine(bus, 0, 256, 0, 0, 256);
  const auto o = decode_oam_object(bus, 0);
  ASSERT_TRUE(o && *o);
  ASSERT_EQ((*o)->source->width, 64u);
  ASSERT_EQ((*o)->source->height, 32u);
  ASSERT_TRUE((*o)->affine);
  for (std::uint64_t y = 0; y < 64; ++y) {
    for (std::uint64_t x = 0; x < 128; ++x) {
      const bool inside = x >= 32 && x < 96 && y >= 16 && y < 48;
      ASSERT_EQ((*o)->bitmap->at(y * 128 + x).opaque, inside ? 1 : 0) << x << "," << y;
    }
  }
  EXPECT_FALSE((*o)->hflip);
}

TEST(OamDecode, BitmapModesAndOddTwoFiftySixColourTiles) {
  gba::MemMap bus = gba::MemMap::create({});
  // Object palette entry i holds the colour value i, so a decoded colour reads directly as the
  // palette index that produced it. Entry 0 is left out, as index 0 is transparent.
  for (int i = 1; i < 256; ++i) testing::set_color(bus, 256 + i, static_cast<std::uint16_t>(i));
  // A 256-colour tile takes 64 bytes, two of the 32-byte units in which tile numbers count, so
  // this one fills numbers 4 and 5. Its pixels are numbered 1 to 64 and none is transparent.
  testing::put_tile8(bus, 0x10000 + 4 * 32, [](int x, int y) { return 1 + x + 8 * y; });
  // Mode 3: tiles below 512 are not shown, yet the slot decodes.
  bus.io[0] = 0x03;
  // 0x2000 selects 256 colours. Tile 4 has data, so an empty bitmap can come only from the bitmap
  // mode, whose frame buffer takes the place of the lower 512 tiles.
  set_obj(bus, 0, 0x2000, 0, 4);
  auto o = decode_oam_object(bus, 0);
  ASSERT_TRUE(o && *o);
  EXPECT_TRUE(std::none_of((*o)->bitmap->begin(), (*o)->bitmap->end(), [](const LayerPixel& p) { return p.opaque; }));
  // Mode 1: tile 5 of a 256-colour sprite reads tile 4's bytes.
  bus.io[0] = 0x01;
  set_obj(bus, 0, 0x2000, 0, 5);
  o = decode_oam_object(bus, 0);
  ASSERT_TRUE(o && *o);
  // Pixel (3, 2) has index 1 + 3 + 16 = 20. Had the odd tile number been taken literally, reading
  // would start 32 bytes or four lines later and give 1 + 3 + 48 = 52.
  EXPECT_EQ((*o)->bitmap->at(3 + 8 * 2).colour, 1 + 3 + 16);
}

// Compares the extracted layer, pixel by pixel, with the machine drawing background 1 alone. The
// control values differ in map size (top two bits), colour depth (bit 7) and character block (bits
// 2 and 3); all keep the map in screen block 26, at 26 x 0x800 = 0xD000.
TEST(HudLayer, IsTheMachinesBackgroundOneWhereOpaque) {
  struct Variant {
    const char* name;
    std::uint16_t bg1cnt, hofs, vofs;
    bool high_tiles;  // character block 3 filled, the map with it
  };
  const Variant variants[] = {
      {"scene", 0x1A04, 0, 0, false},
      {"scrolled, wrapping in a 256-pixel map", 0x1A04, 0x1F8, 0x0FF, false},
      {"512 x 512 map", 0xDA04, 0x123, 0x1F0, false},
      {"256 colours from character block 3", 0x1A8C, 0, 0, true},
  };
  for (const Variant& v : variants) {
    gba::MemMap bus = oam_bus();
    // The three registers of background 1: control, horizontal scroll and vertical scroll. With
    // scroll 0x123 = 291 in the 512-pixel map, the screen crosses the right edge after 221
    // columns; with 0x1F0 = 496 it crosses the bottom after 16 lines.
    set_io16(bus, 0x00A, v.bg1cnt);
    set_io16(bus, 0x014, v.hofs);
    set_io16(bus, 0x016, v.vofs);
    // Tiles 256 and up of a 256-colour layer at 0xC000 lie past 0xFFFF;
    // the map entries are the filled bytes themselves.
    if (v.high_tiles) {
      // Every seventh byte is zero, which gives the 256-colour tiles transparent pixels among the
      // opaque ones, so both outcomes are compared.
      for (std::size_t i = 0xC000; i < 0x10000; ++i) bus.vram[i] = static_cast<std::uint8_t>(i % 7 ? i : 0);
    }
    const SharedPixels layer = build_hud_layer(bus);
    const auto reference = reference_render(bus, 0x0200, kBackdrop);
    std::size_t opaque = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
      const LayerPixel& p = (*layer)[i];
      // The layer marks gaps with a flag while the reference shows the backdrop there, so a gap is
      // replaced by the backdrop colour before comparing.
      ASSERT_EQ(p.opaque ? p.colour : kBackdrop, reference[i]) << v.name << " at " << i % 240 << "," << i / 240;
      opaque += p.opaque;
    }
    // Keeps the comparison from passing on an empty layer, which would match a reference of pure
    // backdrop.
    EXPECT_GT(opaque, 500u) << v.name;
  }
}

// Pins the horizontal wrap with two tiles on either side of the seam. Scroll 0x1F8 is 504, and in
// a map 256 pixels wide that is 248, the start of column 31; eight pixels later the view is back
// in column 0.
TEST(HudLayer, ScrollWrapsWithinTheMapWidth) {
  gba::MemMap bus = gba::MemMap::create({});
  testing::set_color(bus, 1, 0x0011);
  testing::set_color(bus, 2, 0x0022);
  testing::put_tile4(bus, 32, [](int, int) { return 1; });
  testing::put_tile4(bus, 64, [](int, int) { return 2; });
  // Screen block 8 begins at 0x4000, well clear of the tile data at bytes 32 to 95.
  set_io16(bus, 0x00A, 0x0800);  // screen block 8
  testing::set_map(bus, 8, 31, 0, 1);
  testing::set_map(bus, 8, 0, 0, 2);
  set_io16(bus, 0x014, 0x1F8);
  const SharedPixels layer = build_hud_layer(bus);
  EXPECT_EQ((*layer)[0].colour, 0x0011);  // map x 248
  EXPECT_EQ((*layer)[8].colour, 0x0022);  // map x 0
}

// The reference must show bare layers whatever the scene's blend and window registers say, since
// the other tests compare layers with no effects applied. The first variant would darken fully to
// black (bldy 16), the second would mix two layers half and half (8/16 each), and the third has
// windows on.
TEST(ReferenceRender, ShowsOnlyTheGivenLayersWithoutEffects) {
  const auto plain = reference_render(oam_bus(), 0x0100, 0);
  for (const Mode1Scene& v : {Mode1Scene{.bldcnt = 0x00FF, .bldy = 16}, Mode1Scene{.bldcnt = 0x3F41, .bldalpha = 0x0808},
                              Mode1Scene{.windows = true}}) {
    EXPECT_EQ(reference_render(oam_bus(v), 0x0100, 0), plain);
  }
  // Where the buildings have no pixel the backdrop shows.
  EXPECT_GT(std::count(plain.begin(), plain.end(), 0), 1000);
  // Another backdrop has to change the picture, which proves that the argument is used and not the
  // scene's own palette entry.
  EXPECT_NE(reference_render(oam_bus(), 0x0100, 0x7FFF), plain);
}

// ---- The object chain ----

using testing::chain_state;
using testing::kNodes;
using testing::put_object;
using testing::set_node_word;

// Nodes are 16 bytes apart with the link to the next one at offset 8, so the link of node n is at
// kNodes + 16 * n + 8. The walk takes at most 128 nodes, one per OAM slot, and that bound also
// ends a cycle. A node at 0x0203FFF4 would run to 0x02040004, past the end of EWRAM. The decoding
// error sits in slot 9 behind a chain of one node, so slots beyond the chain are decoded too.
TEST(ObjectChain, ChainChecks) {
  struct Case {
    const char* name;
    std::size_t nodes;
    void (*edit)(gba::MemMap&);
    std::string error;
  };
  const Case cases[] = {
      {"128 nodes", 128, [](gba::MemMap&) {}, ""},
      {"no nodes", 0, [](gba::MemMap&) {}, ""},
      {"a 129th node", 128, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 * 127 + 8, 0x02020000); }, "Invalid object chain"},
      {"a cycle", 4, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 * 3 + 8, kNodes + 16); }, "Invalid object chain"},
      {"node 0x0203FFF4", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 + 8, 0x0203FFF4); }, "Invalid object chain"},
      {"node 0x02000002", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 + 8, 0x02000002); }, "Invalid object chain"},
      {"node below EWRAM", 2, [](gba::MemMap& b) { set_node_word(b, kNodes + 16 + 8, 0x01FFFFF0); }, "Invalid object chain"},
      {"upload not finished", 3, [](gba::MemMap& b) { b.ewram[kNodes + 32 - 0x02000000 + 2] ^= 1; }, "Object upload not finished"},
      {"mode 0", 1, [](gba::MemMap& b) { b.io[0] = 0x40; }, "Unsupported display mode/OBJ window 0040"},
      {"object window", 1, [](gba::MemMap& b) { b.io[1] = 0x80; }, "Unsupported display mode/OBJ window 8001"},
      {"decoding error", 1, [](gba::MemMap& b) { set_obj(b, 9, 0x1000, 0, 0); }, "Unsupported OBJ effect/mosaic slot 9"},
      {"unplaced priority 1", 1, [](gba::MemMap& b) { put_object(b, 0, 0, 0, 0x0400); }, "Unclassified world object"},
  };
  for (const Case& c : cases) {
    gba::MemMap bus = chain_state(c.nodes);
    c.edit(bus);
    testing::expect_outcome(walk_object_chain(ObjectUpload{}, bus), c.error, [&](const SceneObjects& s) {
      // A sound chain adds nothing to the list by itself, as no sprite has been put in a slot, but
      // the HUD layer is built even with no nodes.
      EXPECT_TRUE(s.list.empty()) << c.name;
      EXPECT_TRUE(s.hud_layer) << c.name;
    });
  }
}

// One object for each outcome of the classification. Placements are looked up by node address;
// with 16-byte nodes, kNodes + 32 belongs to slot 2.
TEST(ObjectChain, Classification) {
  gba::MemMap bus = chain_state(4);
  // The scale words are 16.16 fixed point, so writing 2 into their third byte sets the whole part
  // to 2.
  for (std::size_t off : {0x60u, 0x64u}) bus.iwram[off + 2] = 2;  // scale 2.0
  put_object(bus, 0, 0x0010, 0x0020, 0x0000);  // priority 0, no placement
  put_object(bus, 1, 0x0030, 0x01FF, 0x0000);  // priority 0, screen placement
  put_object(bus, 2, 0x0050, 0x0060, 0x0400);  // priority 1, screen placement
  put_object(bus, 3, 0x0070, 0x01FF, 0x0800);  // priority 2, world placement at x 0x3FF
  ObjectUpload upload;
  upload.screen_placements[kNodes + 16] = {0x02005000, 0x01FF, 0x30};
  upload.screen_placements[kNodes + 32] = {0x02005100, 0x60, 0x50};
  const ObjectAnchor anchor{300.0, {0.25, -0.5}, {1.5, 1.25}, {12.5, 40.0}};
  // OAM can hold just the low bits of this position: 0x3FF & 0x1FF = 0x1FF and 0x170 & 0xFF =
  // 0x70, which is what slot 3 contains.
  upload.world_placements[kNodes + 48] = {anchor, 0x3FF, 0x170, 0x02005200};
  const auto walked = walk_object_chain(upload, bus);
  ASSERT_TRUE(walked) << walked.error().message;
  const auto& list = walked->list;
  ASSERT_EQ(list.size(), 4u);

  EXPECT_EQ(list[0].scale, std::pair(0.0, 0.0));
  EXPECT_FALSE(list[0].hires);
  EXPECT_EQ(list[0].owner, 0u);
  EXPECT_EQ(list[0].node, kNodes);

  EXPECT_EQ(list[1].owner, 0x02005000u);  // priority 0: only the owner
  // Taken from OAM, where 0x1FF is 511 - 512 = -1; the placement's own 0x1FF is not copied in.
  EXPECT_EQ(list[1].x, -1);
  EXPECT_FALSE(list[1].world);
  EXPECT_FALSE(list[1].hires);

  EXPECT_EQ(list[2].owner, 0x02005100u);
  EXPECT_EQ(list[2].scale, std::pair(2.0, 2.0));
  // A screen-placed object has no anchor, so its cached position (0x60, 0x50) = (96, 80) serves as
  // its world position and the scale comes from the machine's scale words.
  EXPECT_EQ(list[2].world, std::optional(std::pair(96.0, 80.0)));
  EXPECT_TRUE(list[2].hires);
  EXPECT_EQ(list[2].depth, 2);

  // The full coordinate replaces the 9-bit one, which alone would have read as -1.
  EXPECT_EQ(list[3].x, 0x3FF);
  EXPECT_EQ(list[3].y, 0x170);
  EXPECT_EQ(list[3].facing, 300.0);
  EXPECT_EQ(list[3].correction, std::pair(0.25, -0.5));
  EXPECT_EQ(list[3].scale, std::pair(1.5, 1.25));
  EXPECT_EQ(list[3].world, std::optional(std::pair(12.5, 40.0)));
  EXPECT_EQ(list[3].owner, 0x02005200u);
  EXPECT_TRUE(list[3].hires);

  // Placements that disagree with OAM below bit 9 (x) or bit 8 (y).
  ObjectUpload bad = upload;
  // 0x171 & 0xFF = 0x71 against 0x70 in OAM. A difference in the higher bits would pass, since OAM
  // does not hold them.
  bad.world_placements[kNodes + 48].y = 0x171;
  EXPECT_EQ(walk_object_chain(bad, bus).error().message, "World placement mismatch");
  bad = upload;
  bad.screen_placements[kNodes + 32].x = 0x61;
  EXPECT_EQ(walk_object_chain(bad, bus).error().message, "Screen placement mismatch");
}

// Smaller orders are nearer the viewer. An extra is placed within the gap of 256 before the first
// object of its own priority that has a greater depth, plus its running number among the extras,
// which keeps extras at the same place in a fixed sequence.
TEST(ObjectChain, ExtrasGoJustInFrontOfTheFirstDeeperObject) {
  gba::MemMap bus = chain_state(8);
  for (unsigned slot = 0; slot < 8; ++slot) put_object(bus, slot, 0, 0, 0);  // priority 0, depth = slot
  ObjectUpload upload;
  ProjectedObject extra;
  extra.reprojected = true;
  extra.id = 1;
  extra.depth = 4;  // the first deeper object is slot 5
  upload.extras = {extra, extra};
  ProjectedObject far = extra;
  far.depth = 200;  // nothing is deeper: after the chain's 8 nodes
  upload.extras.push_back(far);
  ProjectedObject other = extra;
  other.priority = 1;  // no object of its priority
  upload.extras.push_back(other);
  const auto walked = walk_object_chain(upload, bus);
  ASSERT_TRUE(walked) << walked.error().message;
  const auto& list = walked->list;
  ASSERT_EQ(list.size(), 12u);
  // The extras follow the eight chain objects in the list. The first gets 5 x 256 + 1 = 1281,
  // between slot 4 at 1280 and slot 5 at 1536.
  EXPECT_EQ(list[8].order, 5u * 256 + 1);
  EXPECT_EQ(list[9].order, 5u * 256 + 2);
  EXPECT_EQ(list[10].order, 8u * 256 + 3);
  EXPECT_EQ(list[11].order, 8u * 256 + 4);
  // In front of slot 5 (order 6 x 256), behind slot 4 (order 5 x 256).
  EXPECT_LT(list[8].order, list[5].order);
  EXPECT_GT(list[8].order, list[4].order);
}

// ---- Capture hooks ----

// A machine without cartridge, poked directly.
using Guest = testing::WideviewGuest;

Guest guest() {
  Guest g{gba::Machine::create({})};
  g.put_words(0x03000014, {0x00408000, 0x00300000});         // camera x 64.5, y 48
  g.put_words(0x03000050, {10, 20});                         // bounds
  g.put_words(0x03000060, {0x18000, 0x10000});               // scale 1.5, 1
  return g;
}

constexpr std::uint32_t kOamOwner = 0x02003000;
constexpr std::uint32_t kPosition = 0x02003100;

// An anchor owner whose world position is (100.5, 70) with offsets (3, -2).
void put_anchor(Guest& g) {
  // The first word of the owner points to the position, a pair of 16.16 words.
  g.put32(kOamOwner, kPosition);
  g.put_words(kPosition, {0x00648000, 0x00460000});
  g.put8(kOamOwner + 34, 3);
  // The offsets are signed bytes, so 0xFE is -2.
  g.put8(kOamOwner + 35, 0xFE);
}

// Follows one anchor through the hooks in the order a capture needs: the check stores the anchor
// under its owner, and the world placement then looks it up there.
TEST(ObjectHooks, AnchorCheckAndPlacements) {
  auto g = guest();
  put_anchor(g);
  ObjectUpload upload;
  // x: ((100 + 3 - 10) x 0x18000) >> 16 = 139; y: (70 - 2 - 20) = 48.
  const AnchorProjection px = project_anchor(0x00648000, 3, 10, 0x18000, 0x00408000);
  EXPECT_EQ(px.integer, 139);
  // The camera enters only with its fraction, 64 - 64.5 = -0.5. That cancels the half pixel of the
  // world position and leaves 1.5 x 93 = 139.5, of which the integer path keeps 139.
  EXPECT_DOUBLE_EQ(px.continuous, 1.5 * (3 + 100.5 + (64 - (10 + 64.5))));
  // The check takes the owner from r6, the game's own x and y from r9 and r8, and the facing from
  // r10, where 0x01000000 in 16.16 is 256.
  g.reg(6, kOamOwner);
  g.reg(9, 139);
  g.reg(8, 48);
  g.reg(10, 0x01000000);
  g.m.bus.frames = 77;
  ASSERT_TRUE(record_object_upload(upload, g.m, 0x080145C3));
  ASSERT_EQ(upload.anchors.count(kOamOwner), 1u);
  const ObjectAnchor& a = upload.anchors[kOamOwner];
  EXPECT_EQ(a.facing, 256.0);
  // The correction is what the integer position lost: 139.5 - 139 = 0.5.
  EXPECT_DOUBLE_EQ(a.correction.first, px.continuous - 139);
  EXPECT_EQ(a.scale, std::pair(1.5, 1.0));
  EXPECT_EQ(a.world, world_to_screen(g.m.bus.iwram, 0x00648000, 0x00460000));
  ASSERT_EQ(upload.anchor_rows.size(), 1u);
  EXPECT_EQ(anchor_row_text(upload.anchor_rows[0]),
            "77,02003000,02003100,6586368,4587520,4227072,3145728,98304,65536,139,48,139.5,48");

  // One pixel off is already refused. The anchor stored before survives the refusal, as the world
  // placement below still finds it.
  g.reg(8, 49);
  EXPECT_EQ(record_object_upload(upload, g.m, 0x080145C3).error().message, "World OBJ projection mismatch for 02003000");
  g.reg(6, 0x04000000);
  EXPECT_FALSE(record_object_upload(upload, g.m, 0x080145C3));  // the reader's error

  // World placement from the checked anchor; none without one.
  g.reg(6, kOamOwner);
  g.reg(7, 0x02004000);
  g.reg(9, 139);
  g.reg(8, 48);
  ASSERT_TRUE(record_object_upload(upload, g.m, 0x08014A77));
  EXPECT_EQ(upload.world_placements.at(0x02004000).owner, kOamOwner);
  EXPECT_EQ(upload.world_placements.at(0x02004000).x, 139);
  g.reg(6, kOamOwner + 4);
  EXPECT_EQ(record_object_upload(upload, g.m, 0x08014A77).error().message, "OBJ placement without checked anchor");

  // Screen placement: x, y halfwords at r5 + 8.
  g.put16(0x02005008, 0xFFF0);
  g.put16(0x0200500A, 0x0021);
  g.reg(5, 0x02005000);
  g.reg(2, 0x02004000);
  ASSERT_TRUE(record_object_upload(upload, g.m, 0x080140AB));
  EXPECT_EQ(upload.screen_placements.at(0x02004000).x, -16);
  EXPECT_EQ(upload.screen_placements.at(0x02004000).y, 0x21);
  g.reg(5, 0x01000000);
  EXPECT_FALSE(record_object_upload(upload, g.m, 0x080140AB));

  // A node registered again loses its placements; the reset clears all.
  g.reg(0, 0x02004000);
  ASSERT_TRUE(record_object_upload(upload, g.m, 0x08012897));
  EXPECT_TRUE(upload.world_placements.empty());
  EXPECT_TRUE(upload.screen_placements.empty());
  // Gives the reset an extra to clear; the anchor from above is still stored as well.
  upload.extras.emplace_back();
  ASSERT_TRUE(record_object_upload(upload, g.m, 0x08012771));
  EXPECT_TRUE(upload.anchors.empty());
  EXPECT_TRUE(upload.extras.empty());
  EXPECT_TRUE(record_object_upload(upload, g.m, 0x08000001));  // other keys
}

int g_projections = 0;
Result<std::optional<ProjectedObject>> fake_projection(ObjectUpload&, gba::Machine& m, ProjectionKind) {
  ++g_projections;
  // Tested before the shift, because 1 >> 4 is 0 and would pass for priority 0.
  if (m.cpu.regs[3] == 1) return fail_text("fork refused");
  ProjectedObject o;
  o.priority = static_cast<std::uint16_t>(m.cpu.regs[3] >> 4);
  o.reprojected = true;
  return std::optional(o);
}

// The cases fit a span of hw on either side of x: at -10 it is -18 to -2, off the screen but in
// the margin, while at 236 it is 228 to 244 and still overlaps column 239. A priority 0 screen
// object is projected first and dropped afterwards, since its priority is known only from the
// result; hence one projection and no extra.
TEST(ObjectHooks, CulledObjectsAreReprojectedOnlyInTheWideMargins) {
  set_project_object(fake_projection);
  auto g = guest();
  struct Case {
    const char* name;
    bool wide;
    std::uint32_t key;
    std::int32_t x, y, hw, hh;
    std::uint32_t r3;  // fake: 1 fails, else the priority x 16
    int projections;
    std::size_t extras;
    const char* failure;
  };
  const Case cases[] = {
      {"left margin", true, 0x08014001, -10, 50, 8, 8, 0x10, 1, 1, nullptr},
      {"right margin", true, 0x08014001, 255, 50, 8, 8, 0x10, 1, 1, nullptr},
      {"priority 0 screen object dropped", true, 0x08014001, -10, 50, 8, 8, 0x00, 1, 0, nullptr},
      {"anchored priority 0 kept", true, 0x08014649, -10, 50, 8, 16, 0x00, 1, 1, nullptr},
      {"on screen", true, 0x08014001, 100, 50, 8, 8, 0x10, 0, 0, nullptr},
      {"touching the screen", true, 0x08014001, 236, 50, 8, 8, 0x10, 0, 0, nullptr},
      {"beyond the wide view", true, 0x08014001, -40, 50, 8, 8, 0x10, 0, 0, nullptr},
      {"below the picture", true, 0x08014001, -10, 170, 8, 8, 0x10, 0, 0, nullptr},
      {"aspect Original", false, 0x08014001, -10, 50, 8, 8, 0x10, 0, 0, nullptr},
      {"screen failure", true, 0x08014001, -10, 50, 8, 8, 1, 1, 0, "screen owner=02000500: fork refused"},
      {"anchored failure", true, 0x08014649, -10, 50, 8, 8, 1, 1, 0, "owner=02000600: fork refused"},
  };
  for (const Case& c : cases) {
    ObjectUpload upload;
    upload.wide = c.wide;
    g_projections = 0;
    g.reg(3, c.r3);
    g.reg(5, 0x02000500);
    // This is the owner for the anchored key. The other key takes its owner from r5 and uses r6
    // for hh, so the value is overwritten below.
    g.reg(6, 0x02000600);
    if (c.key == 0x08014001) {
      g.reg(1, static_cast<std::uint32_t>(c.x));
      g.reg(2, static_cast<std::uint32_t>(c.y));
      g.reg(4, static_cast<std::uint32_t>(c.hw));
      g.reg(6, static_cast<std::uint32_t>(c.hh));
    } else {
      g.reg(9, static_cast<std::uint32_t>(c.x));
      g.reg(8, static_cast<std::uint32_t>(c.y));
      g.reg(1, static_cast<std::uint32_t>(c.hw));
      g.reg(4, static_cast<std::uint32_t>(c.hh));
    }
    // A failed projection does not fail the hook: the call succeeds and the reason goes into
    // wide_failures.
    ASSERT_TRUE(record_object_upload(upload, g.m, c.key)) << c.name;
    EXPECT_EQ(g_projections, c.projections) << c.name;
    EXPECT_EQ(upload.extras.size(), c.extras) << c.name;
    if (c.failure) {
      ASSERT_EQ(upload.wide_failures.size(), 1u) << c.name;
      EXPECT_EQ(upload.wide_failures[0], c.failure) << c.name;
    } else {
      EXPECT_TRUE(upload.wide_failures.empty()) << c.name;
    }
  }
  // The projection function is shared by the whole program, so the fake is taken out again for
  // later tests.
  set_project_object(nullptr);
}

// ---- Roots ----

TEST(ObjectRoots, OnFootRootsExpireAfter120Frames) {
  auto g = guest();
  const std::uint32_t record = 0x02006000, key = record + 4, parent = 0x02007000, position = 0x02008000;
  g.put32(0x03007F00 + 0x10, parent);  // the stack word at r13 + 0x10
  g.put32(parent + 0x18, position);
  g.put32(key, record + 0x4C);
  g.put_words(position, {0x00100000, 0x00200000});
  // The hook compares registers with memory: r0 and r1 must agree with the position and the
  // record, and r3 and r4 carry the two position words.
  g.reg(13, 0x03007F00);
  g.reg(6, record);
  g.reg(0, position + 12);
  g.reg(1, record + 0x4C);
  g.reg(3, 0x00100000);
  g.reg(4, 0x00200000);
  g.m.bus.frames = 1000;
  ObjectRootMap roots;
  root_hook_on_foot(roots, g.m);
  ASSERT_EQ(roots.count(key), 1u);
  EXPECT_FALSE(roots[key].vehicle);

  std::vector<ProjectedObject> list(2);
  list[0].owner = key;
  // This owner is not a key in the map. It finds the same root because its first word points to
  // the same position.
  list[1].owner = 0x02009000;  // a structure whose first word is the position
  g.put32(0x02009000, position);
  // The root is 1120 - 1000 = 120 frames old and still counts; at 121 it does not.
  for (const auto& [frames, attached] : {std::pair(1120u, true), std::pair(1121u, false)}) {
    g.m.bus.frames = frames;
    attach_object_roots(list, roots, g.m.bus);
    EXPECT_EQ(list[0].root.has_value(), attached) << frames;
    EXPECT_EQ(list[1].root.has_value(), attached) << frames;
  }
  // Turning the clock back brings the root back, so attaching ignores an expired entry without
  // erasing it.
  g.m.bus.frames = 1000;
  attach_object_roots(list, roots, g.m.bus);
  ASSERT_TRUE(list[0].root);
  EXPECT_EQ(list[0].root->world, std::pair(16.0, 32.0));
  EXPECT_EQ(list[0].root->motion, world_to_screen(g.m.bus.iwram, 0x00100000, 0x00200000));

  // A record that no longer checks out gives no root.
  g.put32(key, 0);
  attach_object_roots(list, roots, g.m.bus);
  EXPECT_FALSE(list[0].root);

  // A failing check when the hook runs removes the old entry.
  g.reg(1, 0);
  root_hook_on_foot(roots, g.m);
  EXPECT_EQ(roots.count(key), 0u);
}

TEST(ObjectRoots, VehicleRootsTakeTheObjectsWorldAsMotion) {
  auto g = guest();
  const std::uint32_t a = 0x02006000, parent = 0x02007000, w = 0x02008000, k = 0x02006800;
  // The record is accepted through links that must close: a and k both point to w, and the parent
  // points back to a and to w. The root is stored under k, the address that objects carry as
  // owner.
  g.put32(a, w);
  g.put32(a + 0x30, parent);
  g.put32(a + 0x34, kVehicleRootKey);
  g.put32(a + 0x3C, k);
  g.put32(parent + 0x18, w);
  g.put32(parent + 0x1C, a);
  g.put32(k, w);
  g.put_words(w, {0x00050000, 0x00060000});
  g.reg(0, a);
  ObjectRootMap roots;
  root_hook_vehicle(roots, g.m);
  ASSERT_EQ(roots.count(k), 1u);
  EXPECT_TRUE(roots[k].vehicle);
  // The hook leaves the position open; it is read from w when the root is attached.
  EXPECT_FALSE(roots[k].world);

  std::vector<ProjectedObject> list(2);
  list[0].owner = k;
  list[0].world = std::pair(33.0, 44.0);
  list[1].owner = k;
  attach_object_roots(list, roots, g.m.bus);
  ASSERT_TRUE(list[0].root && list[1].root);
  // The first object has a world position, which becomes its motion. The second has none and falls
  // back to projecting w.
  EXPECT_EQ(list[0].root->motion, std::pair(33.0, 44.0));
  EXPECT_EQ(list[1].root->motion, world_to_screen(g.m.bus.iwram, 0x00050000, 0x00060000));
  EXPECT_EQ(list[1].root->world, std::pair(5.0, 6.0));

  // Reaching the hook with a record that does not check out drops the root.
  g.put32(a + 0x34, 0);
  root_hook_vehicle(roots, g.m);
  EXPECT_TRUE(roots.empty());
}

// Ids are looked up by node, and an unknown node gives 0. The third object shares its node with
// the first but is reprojected, so it keeps its own id 1 and does not take 7.
TEST(ObjectIds, FromTheNodeMapExceptReprojectedObjects) {
  std::vector<ProjectedObject> list(3);
  list[0].node = 0x02000100;
  list[1].node = 0x02000200;
  list[2].node = 0x02000100;
  list[2].reprojected = true;
  list[2].id = 1;
  assign_object_ids(list, {{0x02000100, 7}});
  EXPECT_EQ(list[0].id, 7u);
  EXPECT_EQ(list[1].id, 0u);
  EXPECT_EQ(list[2].id, 1u);
}

}  // namespace
}  // namespace corvanta
