/*
 * Checks how an orientation, two mirrors and a turn, acts on 128-texel building textures. The
 * first tests fix what orient does to single points with worked numbers; the texture tests then
 * use such numbers, and orient itself, as the reference for whole remapped images. The later ones
 * go the other way: they read an orientation from a quad's corners, combine it with a native one,
 * and merge textures that arrive twice for one material. The tests share helpers but no state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "src/wideview/building_material.h"

namespace corvanta {
namespace {

Orientation make(bool mu, bool mv, std::uint8_t rot) { return Orientation{mu, mv, rot}; }

// The expected values fit a turn first and the mirrors after it. For mirror u with rotation 2,
// (10, 20) turns to (20, 118) and then mirrors to (108, 118); mirroring first would give (20, 10).
TEST(Orient, RotationsAndMirrors) {
  struct Case {
    Orientation o;
    double u, v;
    double ou, ov;
  };
  const std::vector<Case> cases = {
      {make(false, false, 0), 10, 20, 10, 20},  {make(true, false, 0), 10, 20, 118, 20},
      {make(false, true, 0), 10, 20, 10, 108},  {make(false, false, 1), 10, 20, 108, 10},
      {make(true, true, 1), 10, 20, 20, 118},   {make(false, false, 2), 10, 20, 20, 118},
      {make(true, false, 2), 10, 20, 108, 118}, {make(false, true, 2), 0, 128, 128, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(pack_orientation(c.o));
    auto [u, v] = orient(c.o, c.u, c.v);
    EXPECT_EQ(u, c.ou);
    EXPECT_EQ(v, c.ov);
  }
}

// Each field has a byte of its own: mirror u at bit 0, mirror v at bit 8, the rotation from bit
// 16. Rotation 2 with mirror v is 0x20000 + 0x100.
TEST(Orient, PackedForm) {
  EXPECT_EQ(pack_orientation(make(true, false, 0)), 0x1u);
  EXPECT_EQ(pack_orientation(make(false, true, 2)), 0x20100u);
  EXPECT_EQ(pack_orientation(make(true, true, 1)), 0x10101u);
}

// Every texel differs from its neighbours and from its mirror images.
std::vector<std::uint8_t> asymmetric_texture() {
  std::vector<std::uint8_t> t(kTexture128Bytes);
  // The sum wraps modulo 256, so distant texels can be equal. Unequal weights make a swapped row
  // and column show: (5, 9) holds 15 + 63 + 0 = 78, but (9, 5) holds 27 + 35 + 0 = 62.
  for (std::size_t y = 0; y < 128; ++y)
    for (std::size_t x = 0; x < 128; ++x) t[y * 128 + x] = static_cast<std::uint8_t>(x * 3 + y * 7 + (x * y) % 5);
  return t;
}

TEST(OrientedTexture, TakesTexelsThroughTheOrientation) {
  const auto t = asymmetric_texture();
  auto at = [&](std::size_t col, std::size_t row) { return t[row * 128 + col]; };
  struct Case {
    Orientation o;
    std::size_t x, y;
    std::size_t col, row;  // source texel shown at (x, y)
  };
  // Mirroring is 128 - x and not 127 - x, so columns 0 and 1 both show source column 127, and
  // source column 0 is not shown. Rotation 1 takes (5, 9) to column 128 - 9 = 119, row 5.
  const std::vector<Case> cases = {
      {make(false, false, 0), 5, 9, 5, 9},
      {make(true, false, 0), 0, 9, 127, 9},    // 128 clamps to the last column
      {make(true, false, 0), 1, 9, 127, 9},
      {make(true, false, 0), 5, 9, 123, 9},
      {make(false, true, 0), 5, 9, 5, 119},
      {make(false, false, 1), 5, 9, 119, 5},
      {make(false, false, 2), 5, 9, 9, 123},
      {make(true, true, 1), 5, 9, 9, 123},
      {make(false, false, 1), 5, 0, 127, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << pack_orientation(c.o) << " at " << c.x << "," << c.y);
    auto o = oriented_texture(t, c.o);
    // A short result has to stop the test here, because the next check indexes into it.
    ASSERT_EQ(o.size(), kTexture128Bytes);
    EXPECT_EQ(o[c.y * 128 + c.x], at(c.col, c.row));
  }
  EXPECT_EQ(oriented_texture(t, make(false, false, 0)), t);
  EXPECT_NE(oriented_texture(t, make(false, false, 1)), oriented_texture(t, make(false, false, 2)));
  EXPECT_NE(oriented_texture(t, make(true, false, 0)), oriented_texture(t, make(false, true, 0)));
}

// Every texel of every orientation is the source texel at orient()'s point,
// floored and clamped to the texture.
TEST(OrientedTexture, EveryTexelFollowsOrient) {
  const auto t = asymmetric_texture();
  for (const bool mirror_u : {false, true})
    for (const bool mirror_v : {false, true})
      for (const std::uint8_t rotation : {0, 1, 2, 3}) {
        const Orientation o = make(mirror_u, mirror_v, rotation);
        SCOPED_TRACE(pack_orientation(o));
        const auto out = oriented_texture(t, o);
        // Mismatches are counted so that a broken orientation reports one number instead of up to
        // 16384 failures.
        std::size_t differing = 0;
        for (int y = 0; y < 128; ++y)
          for (int x = 0; x < 128; ++x) {
            const auto [column, row] = orient(o, x, y);
            const auto c = static_cast<std::size_t>(std::clamp(std::floor(column), 0.0, 127.0));
            const auto r = static_cast<std::size_t>(std::clamp(std::floor(row), 0.0, 127.0));
            differing += out[static_cast<std::size_t>(y) * 128 + static_cast<std::size_t>(x)] != t[r * 128 + c];
          }
        EXPECT_EQ(differing, 0u);
      }
}

// A quad at depth 100 whose screen corners are (0,0), (1,0), (0,1), (1,1)
// (x right, y down) with texel coordinates given per corner.
std::vector<FaceVertex> quad(const std::function<std::pair<double, double>(double, double)>& uv, double z = 100) {
  std::vector<FaceVertex> q;
  for (auto [sx, sy] : {std::pair{0.0, 0.0}, {1.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}}) {
    auto [u, v] = uv(sx, sy);
    // Scaling by z makes the division by depth give back the intended screen corner, and y is
    // negated because it points up in camera space. With z = -100 the quotients stay the same, so
    // only the sign of the depth is wrong.
    q.push_back({sx * z, -sy * z, z, u, v});
  }
  return q;
}

// The result is the orientation with which orient brings the face's texel coordinates upright. In
// the turned quad the top right corner has texel (0, 0), and rotation 1 takes that to (128, 0),
// the top right of the texture.
TEST(GeometryOrientation, ReadsTheTextureMapOfAFlatQuad) {
  auto straight = [](double x, double y) { return std::pair{128 * x, 128 * y}; };
  auto turned = [](double x, double y) { return std::pair{128 * y, 128 - 128 * x}; };
  struct Case {
    const char* name;
    std::vector<FaceVertex> vertices;
    bool turn;
    std::optional<Orientation> expected;
  };
  // The turn flag changes the form of the answer and not the map: rotation 1, and rotation 2 with
  // both mirrors, each take (u, v) to (128 - v, u). Mirror v spans 64 texels, so scale does not
  // matter.
  std::vector<Case> cases = {
      {"straight", quad(straight), false, make(false, false, 0)},
      {"mirror u", quad([](double x, double y) { return std::pair{128 - 128 * x, 128 * y}; }), false,
       make(true, false, 0)},
      {"mirror v", quad([](double x, double y) { return std::pair{64 * x, 128 - 64 * y}; }), false,
       make(false, true, 0)},
      {"quarter turn", quad(turned), false, make(false, false, 1)},
      {"quarter turn, turn flag", quad(turned), true, make(true, true, 2)},
      {"shear", quad([](double x, double y) { return std::pair{128 * x + 0.01 * y, 128 * y}; }), false,
       std::nullopt},
      {"no texture change", quad([](double, double) { return std::pair{5.0, 5.0}; }), false, std::nullopt},
      {"behind the camera", quad(straight, -100), false, std::nullopt},
  };
  auto bent = quad(straight);
  // Three corners already fix an affine map, so the fourth must agree with it, here to better than
  // 0.001 texel.
  bent[3].u += 0.001;
  cases.push_back({"fourth corner off the map", bent, false, std::nullopt});
  auto deep = quad(straight);
  deep[2].z += 2e-6;
  cases.push_back({"depths differ", deep, false, std::nullopt});
  auto line = quad(straight);
  // With corner 2 on top of corner 1, the first three corners span no area and fix no map.
  line[2].x = line[1].x, line[2].y = line[1].y;
  cases.push_back({"degenerate", line, false, std::nullopt});
  auto triangle = quad(straight);
  triangle.pop_back();
  cases.push_back({"triangle", triangle, false, std::nullopt});
  auto nan = quad(straight);
  nan[1].u = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"not finite", nan, false, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(geometry_orientation(c.vertices, c.turn), c.expected);
  }
}

// Two corners settle a mirror only if they differ on screen and in the texture along that axis.
// Equal x or equal u hands mirror u to the geometry, equal y hands it mirror v. A u of -5 counts
// as 0 and so equals corner a's.
TEST(CombineOrientation, GeometryDecidesOnlyTheMirrorsTheCornersCannot) {
  const QuadCorner a{10, 20, 0, 0};
  const QuadCorner b{50, 60, 100, 90};
  const QuadCorner same_x{10, 60, 100, 90};
  const QuadCorner same_u{50, 60, 0, 90};
  const QuadCorner same_y{50, 20, 100, 90};
  struct Case {
    const char* name;
    Orientation native;
    std::optional<Orientation> geometric;
    QuadCorner second;
    Orientation expected;
  };
  const std::vector<Case> cases = {
      {"no geometry", make(false, true, 0), std::nullopt, same_x, make(false, true, 0)},
      {"other rotation", make(false, false, 0), make(true, true, 1), same_x, make(false, false, 0)},
      {"corners decide", make(false, false, 0), make(true, true, 0), b, make(false, false, 0)},
      {"same x", make(false, false, 0), make(true, true, 0), same_x, make(true, false, 0)},
      {"same u", make(false, false, 0), make(true, true, 0), same_u, make(true, false, 0)},
      {"same y", make(false, false, 0), make(true, true, 0), same_y, make(false, true, 0)},
      {"clamped equal", make(false, false, 0), make(true, false, 0), QuadCorner{50, 60, -5, 90}, make(true, false, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combine_orientation(c.native, c.geometric, a, c.second), c.expected);
  }
}

TEST(MergeMaterialTexture, ABorderDifferenceKeepsAnInnerOneEmpties) {
  const MaterialKey key{0x08200000, 0x08204000, false, false};
  auto base = std::make_shared<const std::vector<std::uint8_t>>(asymmetric_texture());
  auto changed = [&](std::size_t x, std::size_t y) {
    auto t = asymmetric_texture();
    t[y * 128 + x] ^= 0xFF;
    return std::make_shared<const std::vector<std::uint8_t>>(t);
  };
  struct Case {
    const char* name;
    SharedBytes second;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"same texture", base, true},
      {"equal copy", std::make_shared<const std::vector<std::uint8_t>>(*base), true},
      {"outer column", changed(0, 40), true},
      {"outer row", changed(40, 127), true},
      {"inner texel", changed(1, 1), false},
      {"inner texel far corner", changed(126, 126), false},
      {"no texture", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MaterialTextureMap map;
    merge_material_texture(map, key, base);
    merge_material_texture(map, key, c.second);
    ASSERT_EQ(map.size(), 1u);
    // Pointers are compared: the first texture itself is kept, even if the second differs in its
    // border.
    EXPECT_EQ(map.at(key) == base, c.kept);
    EXPECT_EQ(map.at(key) == nullptr, !c.kept);
    // An emptied entry stays empty whatever comes next.
    merge_material_texture(map, key, base);
    EXPECT_EQ(map.at(key) == base, c.kept);
  }
  SourceMaterialTextureMap by_source;
  // A null first texture still makes an entry; at would throw if the key had been skipped.
  merge_material_texture(by_source, {key, 0x08100000}, nullptr);
  EXPECT_EQ(by_source.at({key, 0x08100000}), nullptr);
}

}  // namespace
}  // namespace corvanta
