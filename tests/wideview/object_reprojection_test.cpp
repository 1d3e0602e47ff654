/*
 * Checks how the world objects of two scenes, the older A and the newer B, are blended into one
 * list, how a point is carried from one scene's projection into another's, and how a finished list
 * is zoomed. interpolate_objects looks for a B object's partner in A after bringing A's objects
 * into B's projection; an object without a partner stays where B has it. Alpha 0 gives A's
 * position and alpha 1 gives B's. Positions are judged as drawn, from x, correction and shift
 * together, not from one field alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/wideview/object_reprojection.h"

namespace corvanta {
namespace {

// Both scale words, at 0x60 and 0x64, get the same 16.16 value, stored low byte first: 0x20000
// becomes 00 00 02 00 and means 2.0.
gba::MemMap state_with_scale(std::int32_t scale) {
  gba::MemMap bus = gba::MemMap::create({});
  for (std::uint32_t off : {0x60u, 0x64u})
    for (int i = 0; i < 4; ++i) bus.iwram[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(scale) >> (8 * i));
  return bus;
}

// A world object placed at (x, 50) with its anchor there.
ProjectedObject world_object(std::int32_t x, SharedPixels bitmap) {
  // The identity fields are fixed, so two of these objects are partners until a test changes one
  // of them. The 16 x 16 size fits the 256-pixel bitmaps passed in.
  ProjectedObject o;
  o.scale = {1, 1};
  o.node = 0x02003000;
  o.id = 5;
  o.owner = 0x02004000;
  o.x = x;
  o.y = 50;
  o.world = std::pair{double(x), 50.0};
  o.width = o.height = 16;
  o.bitmap = std::move(bitmap);
  return o;
}

// Where the compositor draws the object: x + correction - scale x shift.
double drawn_x(const ProjectedObject& o, std::int32_t shift) {
  // The shift is in 1/65536 pixel: at scale 1 a shift of 65536 moves the object one pixel to the
  // left.
  return o.x + o.correction.first - o.scale.first * shift / 65536.0;
}

TEST(InterpolateObjects, MovesTowardThePartnerInTheOlderScene) {
  auto bitmap = std::make_shared<const std::vector<LayerPixel>>(256, LayerPixel{1, 7});
  const gba::MemMap same = state_with_scale(0x10000);
  struct Case {
    std::int32_t partner_x;  // B's object is at 100
    double alpha;
    std::int32_t shift;
    double drawn;
  };
  // The drawn position must not depend on the shift. Half way, with a shift of one pixel, 105
  // needs a correction of 6, as 100 + 6 - 1. The last three rows fix the search range: a partner
  // 32 pixels away is taken, one 33 away on either side is not, and the object stays at 100.
  const std::vector<Case> cases = {
      {110, 0.0, 0, 110},     {110, 0.0, 3 * 65536, 110}, {110, 1.0, 0, 100}, {110, 1.0, 65536, 100},
      {110, 0.5, 65536, 105}, {133, 0.0, 0, 100},         {67, 0.0, 0, 100},  {132, 0.0, 0, 132},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.partner_x << " alpha " << c.alpha << " shift " << c.shift);
    SceneObjects b{{world_object(100, bitmap)}, nullptr}, a{{world_object(c.partner_x, bitmap)}, nullptr};
    SceneObjects out = interpolate_objects(b, a, same, same, c.alpha, {c.shift, 0});
    EXPECT_DOUBLE_EQ(drawn_x(out.list[0], c.shift), c.drawn);
  }
}

TEST(InterpolateObjects, PartnerRules) {
  auto bitmap = std::make_shared<const std::vector<LayerPixel>>(256, LayerPixel{1, 7});
  const gba::MemMap same = state_with_scale(0x10000);
  struct Case {
    const char* name;
    // c is B's object and o is its candidate partner in A.
    std::function<void(ProjectedObject& c, ProjectedObject& o)> change;
    bool moved;
  };
  // Bitmaps are compared by content, so a separate copy with equal pixels still matches. For
  // rooted objects, a different first root member (9 against 8) breaks the match, while a
  // different node does not once A's object is marked reprojected.
  const std::vector<Case> cases = {
      {"partner", [](auto&, auto&) {}, true},
      {"other id", [](auto&, ProjectedObject& o) { o.id = 6; }, false},
      {"other owner", [](auto&, ProjectedObject& o) { o.owner = 1; }, false},
      {"screen object in A", [](auto&, ProjectedObject& o) { o.scale = {0, 0}; }, false},
      {"no id in B", [](ProjectedObject& c, auto&) { c.id = 0; }, false},
      {"other picture", [](auto&, ProjectedObject& o) { o.bitmap = std::make_shared<const std::vector<LayerPixel>>(256, LayerPixel{1, 8}); }, false},
      {"equal picture copy", [](auto&, ProjectedObject& o) { o.bitmap = std::make_shared<const std::vector<LayerPixel>>(256, LayerPixel{1, 7}); }, true},
      {"pivot moved", [](auto&, ProjectedObject& o) { o.correction.first = 0.5; }, false},
      {"roots of one parent",
       [](ProjectedObject& c, ProjectedObject& o) {
         c.root = ObjectRoot{9, 0, {}, {100, 50}, false};
         o.root = ObjectRoot{9, 0, {}, {110, 50}, false};
       },
       true},
      {"roots of two parents",
       [](ProjectedObject& c, ProjectedObject& o) {
         c.root = ObjectRoot{9, 0, {}, {100, 50}, false};
         o.root = ObjectRoot{8, 0, {}, {110, 50}, false};
       },
       false},
      {"re-projected with another node, same parent",
       [](ProjectedObject& c, ProjectedObject& o) {
         o.node = 1;
         o.reprojected = true;
         c.root = ObjectRoot{9, 0, {}, {100, 50}, false};
         o.root = ObjectRoot{9, 0, {}, {110, 50}, false};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SceneObjects b{{world_object(100, bitmap)}, nullptr}, a{{world_object(110, bitmap)}, nullptr};
    c.change(b.list[0], a.list[0]);
    SceneObjects out = interpolate_objects(b, a, same, same, 0.0, {0, 0});
    // At alpha 0 a matched object is drawn exactly at A's 110 and an unmatched one at B's 100, so
    // the position alone tells whether the pair was accepted.
    EXPECT_EQ(drawn_x(out.list[0], 0), c.moved ? 110 : 100);
  }
}

AffineParams turned(double degrees) {
  const double r = degrees * std::numbers::pi / 180;
  return {std::cos(r), std::sin(r), -std::sin(r), std::cos(r)};
}

TEST(InterpolateObjects, VehiclesTurnTheShortWay) {
  auto source = std::make_shared<const SourceBitmap>(SourceBitmap{std::vector<LayerPixel>(64, LayerPixel{1, 3}), 8, 8});
  const gba::MemMap same = state_with_scale(0x10000);
  struct Case {
    double alpha;
    double degrees;
  };
  // From 350 to 10 degrees is 20 degrees by way of 0. Alpha 0.25 gives 350 + 5 = 355 and 0.5 gives
  // 0, where a plain mean of the two angles would give 180.
  for (const Case c : {Case{0.5, 0}, Case{0.0, 350}, Case{1.0, 10}, Case{0.25, 355}}) {
    SCOPED_TRACE(c.alpha);
    ProjectedObject v = world_object(100, nullptr), w = world_object(100, nullptr);
    v.source = w.source = source;
    v.root = ObjectRoot{9, 0, {}, {100, 50}, true};
    w.root = ObjectRoot{9, 0, {}, {100, 50}, true};
    v.affine = turned(10);
    w.affine = turned(350);
    SceneObjects out = interpolate_objects({{v}, nullptr}, {{w}, nullptr}, same, same, c.alpha, {0, 0});
    const AffineParams& m = *out.list[0].affine;
    // Comparing matrices instead of angles makes 0 and 360 degrees the same result.
    const AffineParams want = turned(c.degrees);
    EXPECT_NEAR(m.pa, want.pa, 1e-12);
    EXPECT_NEAR(m.pb, want.pb, 1e-12);
    EXPECT_NEAR(m.pc, want.pc, 1e-12);
    EXPECT_NEAR(m.pd, want.pd, 1e-12);
  }
}

TEST(ReprojectPoint, KeepsTheCameraRelativeOffset) {
  gba::MemMap a = state_with_scale(0x10000), b = state_with_scale(0x20000);
  for (gba::MemMap* s : {&a, &b}) {
    const std::uint32_t words[] = {0x00640000, 0x00320000};  // camera 100, 50
    for (int k = 0; k < 2; ++k)
      for (int i = 0; i < 4; ++i) s->iwram[0x14 + 4 * k + i] = static_cast<std::uint8_t>(words[k] >> (8 * i));
    s->iwram[0x50] = 10;  // bounds x
    s->iwram[0x54] = 20;
  }
  // Camera less bounds is (90, 30) in both scenes. The x offset 50 - 90 = -40 doubles to -80 and
  // is added to 2 * 90, giving 100; y gives 20 + 60 = 80.
  auto p = reproject_point({50, 40}, a.iwram, b.iwram);
  EXPECT_DOUBLE_EQ(p.first, 2 * (50 - 90) + 2 * 90);
  EXPECT_DOUBLE_EQ(p.second, 2 * (40 - 30) + 2 * 30);
  // Cutting B's memory at 0x60 removes its scale words, and the point must then come back
  // unchanged.
  EXPECT_EQ(reproject_point({50, 40}, a.iwram, std::span<const std::uint8_t>(b.iwram).first(0x60)),
            (std::pair{50.0, 40.0}));

  // Scenes of different scales: A's objects are converted before matching.
  auto bitmap = std::make_shared<const std::vector<LayerPixel>>(256, LayerPixel{1, 7});
  ProjectedObject in_b = world_object(100, bitmap), in_a = world_object(55, bitmap);
  in_b.root = ObjectRoot{9, 0, {}, {100, 80}, false};
  in_a.root = ObjectRoot{9, 0, {}, {55, 40}, false};  // (110, 80) in B's projection
  // The memory maps go in the opposite order to the object lists: A's first, then B's.
  // Unconverted, A's x of 55 would lie 45 pixels from B's 100, beyond the 32-pixel range, so
  // reaching 110 shows that the conversion came before the match.
  SceneObjects out = interpolate_objects({{in_b}, nullptr}, {{in_a}, nullptr}, a, b, 0.0, {0, 0});
  EXPECT_DOUBLE_EQ(drawn_x(out.list[0], 0), 110);
  EXPECT_EQ(out.list[0].root->motion, (std::pair{110.0, 80.0}));
}

TEST(ZoomObjects, ScalesWorldObjectsAboutTheCentre) {
  ProjectedObject world = world_object(130, nullptr);
  world.root = ObjectRoot{9, 0, {}, {130, 100}, false};
  ProjectedObject screen;
  screen.x = 130;
  SceneObjects out{{world, screen}, nullptr};
  // The fixed point is 120 on both axes: x 130 goes to 120 + 2 * 10 = 140, and the root's y 100 to
  // 120 - 2 * 20 = 80. The screen object, with zero scale and no world position, must stay
  // untouched.
  zoom_objects(out, 2.0);
  EXPECT_DOUBLE_EQ(out.list[0].x + out.list[0].correction.first, 140);
  EXPECT_EQ(out.list[0].root->motion, (std::pair{140.0, 80.0}));
  EXPECT_EQ(out.list[0].scale, (std::pair{2.0, 2.0}));
  EXPECT_EQ(out.list[1].correction, (std::pair{0.0, 0.0}));
  EXPECT_EQ(out.list[1].scale, (std::pair{0.0, 0.0}));
  SceneObjects unzoomed{{world}, nullptr};
  zoom_objects(unzoomed, 1.0);
  EXPECT_EQ(unzoomed.list[0].correction, world.correction);
}

}  // namespace
}  // namespace corvanta
