// The material rasteriser on building scenes built in C++.
#include "src/wideview/material_raster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "src/platform/threads.h"
#include "src/wideview/row_split.h"

namespace corvanta {
namespace {

// Width, height, output pixels per guest pixel, and the margin on each side in output pixels: 240
// * 3 = 720, and 720 + 2 * 67 = 854.
constexpr MaterialGeometry kHandheld{720, 480, 3, 0};
constexpr MaterialGeometry kWide{854, 480, 3, 67};

// Without uvs the face is filled with its flat index and needs no material. Giving it uvs makes it
// count as textured, and it then fails to draw for want of a texture; later tests use this to
// provoke an error.
BuildingFace flat_face(std::vector<FaceVertex> vertices, std::uint8_t index) {
  BuildingFace f;
  f.vertices = std::move(vertices);
  f.flat_index = index;
  return f;
}

// A face whose texel (u, v) holds u + 1 (u < size), or the given texture.
BuildingFace textured_face(std::vector<FaceVertex> vertices, std::uint64_t size) {
  BuildingFace f;
  f.vertices = std::move(vertices);
  f.texture_size = size;
  for (const FaceVertex& v : f.vertices) f.uvs.emplace_back(v.u, v.v);
  auto t = std::make_shared<std::vector<std::uint8_t>>(size * size);
  // Adding 1 keeps every texel non-zero, so none can be taken for an undrawn pixel. The sizes used
  // here, up to 128, still fit a byte.
  for (std::uint64_t y = 0; y < size; ++y)
    for (std::uint64_t x = 0; x < size; ++x) (*t)[y * size + x] = static_cast<std::uint8_t>(x + 1);
  f.texture = std::move(t);
  return f;
}

// A wall facing the camera at depth z, covering guest x -w..w, y -h..h.
std::vector<FaceVertex> wall(double w, double h, double z, double u1 = 64, double v1 = 64) {
  // Corners run clockwise on screen from the top left. World y points up while v grows downwards,
  // so v = 0 goes with +h.
  return {{-w, h, z, 0, 0}, {w, h, z, u1, 0}, {w, -h, z, u1, v1}, {-w, -h, z, 0, v1}};
}

std::vector<std::uint8_t> draw(const BuildingScene& scene, const MaterialGeometry& g,
                               TextureMode mode = TextureMode::Affine, CameraOffset offset = {0, 0, 0}) {
  auto buffer = rasterize_materials(scene, offset, g, mode);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failed draw is recorded
  // here and an empty buffer goes back.
  EXPECT_TRUE(buffer) << buffer.error().message;
  return buffer ? **buffer : std::vector<std::uint8_t>();
}

TEST(MaterialClip, NearAndSidePlanes) {
  // Entirely behind depth 32.
  EXPECT_TRUE(clip_material_polygon({{0, 0, 10, 0, 0}, {5, 0, 20, 0, 0}, {0, 5, 31, 0, 0}}, 1).empty());
  // Crossing depth 32: cut there with u and v interpolated.
  const auto cut = clip_material_polygon({{0, 0, 16, 0, 0}, {0, 0, 48, 64, 32}, {0, 8, 48, 64, 32}}, 1);
  ASSERT_FALSE(cut.empty());
  EXPECT_TRUE(std::all_of(cut.begin(), cut.end(), [](const FaceVertex& v) { return v.z >= 32; }));
  const auto at_near = std::find_if(cut.begin(), cut.end(), [](const FaceVertex& v) { return v.z == 32; });
  ASSERT_NE(at_near, cut.end());
  // Depth 32 lies halfway between 16 and 48, so u and v are half of 64 and of 32.
  EXPECT_DOUBLE_EQ(at_near->u, 32);
  EXPECT_DOUBLE_EQ(at_near->v, 16);
  // Side planes x = +-kz; an empty polygon stays empty.
  for (const double k : {1.0, 2.0}) {
    // At depth 100 the wall reaches x = 1000, well past the limits of 100 and 200, so both factors
    // really cut it.
    const auto clipped = clip_material_polygon(wall(1000, 10, 100), k);
    for (const FaceVertex& v : clipped) EXPECT_LE(std::abs(v.x), k * v.z + 1e-9);
  }
  EXPECT_TRUE(clip_material_polygon({}, 1).empty());
  EXPECT_DOUBLE_EQ(material_side_factor(kHandheld), 1.0);
  // A point with x / z = k lands 118 * k guest pixels from the centre column 120. The wide view
  // needs 120 + 67 / 3, about 142.3, so k is about 1.206. Without a margin the factor is exactly
  // 1, not 120 / 118.
  EXPECT_DOUBLE_EQ(material_side_factor(kWide), (67.0 / 3 + 120) / 118);
}

// With factor 1 the view ends 118 guest pixels either side of column 120, at 2 and 238. Times 3,
// that is output column 6 up to but not including 714.
TEST(MaterialRaster, SidePlanesBoundTheView) {
  BuildingScene scene;
  scene.faces.push_back(flat_face(wall(10000, 10000, 100), 7));
  // Margin 0: guest columns 2 to 238 (output 6 to 713); every row.
  const auto handheld = draw(scene, kHandheld);
  for (std::size_t row : {0u, 240u, 479u}) {
    EXPECT_EQ(handheld[row * 720 + 5], 0) << row;
    EXPECT_EQ(handheld[row * 720 + 6], 7) << row;
    EXPECT_EQ(handheld[row * 720 + 713], 7) << row;
    EXPECT_EQ(handheld[row * 720 + 714], 0) << row;
  }
  // Margin 67 at scale 3: the whole buffer.
  const auto wide = draw(scene, kWide);
  EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](std::uint8_t b) { return b == 7; }));
}

// An empty scene is no error and gives a full-size buffer of zeros. The three faces added later
// use index 3, so even one stray pixel from them would show.
TEST(MaterialRaster, EmptySceneAndFacesOutOfView) {
  BuildingScene scene;
  const auto empty = draw(scene, kWide);
  ASSERT_EQ(empty.size(), 854u * 480);
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](std::uint8_t b) { return b == 0; }));
  scene.faces.push_back(flat_face(wall(10, 10, 20), 3));                                     // behind depth 32
  scene.faces.push_back(flat_face({{500, 0, 40, 0, 0}, {600, 0, 40, 0, 0}, {550, 9, 40, 0, 0}}, 3));  // off to the right
  scene.faces.push_back(flat_face({{0, 0, 100, 0, 0}, {1, 0, 100, 0, 0}, {2, 0, 100, 0, 0}}, 3));      // degenerate
  const auto buffer = draw(scene, kWide);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

// At depth 100 a guest pixel is 100 / 118 of a unit, so column 130 is x = 8.5, inside the second
// face, and column 90 is x = -25.4, inside the third. The first face covers all three points, so
// the final 0 must have been written over its 5.
TEST(MaterialRaster, LaterFacesWinAndFlatIndexZeroIsDrawn) {
  BuildingScene scene;
  scene.faces.push_back(flat_face(wall(50, 50, 100), 5));
  scene.faces.push_back(flat_face({{0, 0, 100, 0, 0}, {50, 0, 100, 0, 0}, {0, 50, 100, 0, 0}}, 9));
  scene.faces.push_back(flat_face({{-50, 0, 100, 0, 0}, {-10, 0, 100, 0, 0}, {-50, -40, 100, 0, 0}}, 0));
  const auto buffer = draw(scene, kHandheld);
  EXPECT_EQ(buffer[(3 * 110) * 720 + 3 * 130], 9);   // both faces: the later one
  EXPECT_EQ(buffer[(3 * 110) * 720 + 3 * 110], 5);   // the first only
  EXPECT_EQ(buffer[(3 * 130) * 720 + 3 * 90], 0);    // the third writes index 0
}

TEST(MaterialRaster, TexturesAffinePerspectiveAndClamping) {
  // Equal depths: both modes fill affinely.
  BuildingScene facing;
  facing.faces.push_back(textured_face(wall(40, 40, 80), 64));
  EXPECT_EQ(draw(facing, kWide, TextureMode::Perspective), draw(facing, kWide, TextureMode::Affine));

  // A wall receding to the right: at the screen column of world x = 0
  // (depth 100) the perspective-correct u is just above 32.
  BuildingScene receding;
  receding.faces.push_back(textured_face({{-40, 20, 50, 0, 0}, {40, 20, 150, 64, 0}, {40, -20, 150, 64, 64},
                                          {-40, -20, 50, 0, 64}},
                                         64));
  const auto perspective = draw(receding, kHandheld, TextureMode::Perspective);
  const auto affine = draw(receding, kHandheld, TextureMode::Affine);
  // The wall's ends project 94.4 guest pixels left and 31.5 right of the centre, so the centre is
  // three quarters of the way across on screen. Affine filling gives u near 48 there, hence 49;
  // dividing by depth gives 32, hence 33.
  EXPECT_EQ(perspective[3 * 120 * 720 + 3 * 120], 33);
  EXPECT_NE(affine[3 * 120 * 720 + 3 * 120], 33);

  // Coordinates beyond the texture clamp to its last texel.
  BuildingScene clamped;
  clamped.faces.push_back(textured_face(wall(40, 40, 80, 200, 200), 64));
  const auto buffer = draw(clamped, kHandheld);
  EXPECT_EQ(*std::max_element(buffer.begin(), buffer.end()), 64);
  // Column 150 at depth 80 is x = 20.3, where u is about 151. That is far past the last texel, 63,
  // which holds 64.
  EXPECT_EQ(buffer[3 * 150 * 720 + 3 * 150], 64);
}

// The face keeps its uvs, so without a texture it counts as lacking material. Adding a key, then a
// null texture for it, then a real one takes the message through each form of its key and
// canonical parts.
TEST(MaterialRaster, VisibleFaceWithoutMaterial) {
  BuildingScene scene;
  BuildingFace face = textured_face(wall(10, 10, 100), 64);
  face.texture.reset();
  face.source = 0x02001004;
  scene.faces.push_back(face);
  const CameraOffset none{0, 0, 0};
  auto drawn = rasterize_materials(scene, none, kWide, TextureMode::Perspective);
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().message,
            "Visible face has no captured material: source=02001004 size=64 key=None canonical=None");
  EXPECT_FALSE(materials_presentable(scene, none, kWide));

  const MaterialKey key{0x08200000, 0x08204000, true, false};
  scene.face_materials[0] = key;
  EXPECT_EQ(rasterize_materials(scene, none, kWide, TextureMode::Affine).error().message,
            "Visible face has no captured material: source=02001004 size=64 key=Some((136314880, 136331264, true, "
            "false)) canonical=None");
  scene.material_textures[key] = nullptr;
  EXPECT_NE(rasterize_materials(scene, none, kWide, TextureMode::Affine).error().message.find("canonical=Some(false)"),
            std::string::npos);
  // A texture stored for the face's material does not rescue it. The rasteriser draws from the
  // face's own texture and only mentions the other in the error.
  scene.material_textures[key] = std::make_shared<std::vector<std::uint8_t>>(16384, 1);
  EXPECT_NE(rasterize_materials(scene, none, kWide, TextureMode::Affine).error().message.find("canonical=Some(true)"),
            std::string::npos);

  // A texture of the wrong length counts as none.
  scene.faces[0].texture = std::make_shared<std::vector<std::uint8_t>>(100, 1);
  // 100 bytes are not 64 * 64 = 4096. The face keeps this texture below, so the later checks
  // succeed because it is out of view, not because it has gained a material.
  EXPECT_FALSE(rasterize_materials(scene, none, kWide, TextureMode::Affine));

  // Moved out of view (the camera offset pushes it behind depth 32), or
  // entirely off-screen: no error, nothing drawn.
  const CameraOffset back{0, 0, -80 * 65536};
  EXPECT_TRUE(materials_presentable(scene, back, kWide));
  const auto moved = rasterize_materials(scene, back, kWide, TextureMode::Affine);
  ASSERT_TRUE(moved);
  EXPECT_TRUE(std::all_of((*moved)->begin(), (*moved)->end(), [](std::uint8_t b) { return b == 0; }));
  // A face fully above the picture also draws nothing.
  scene.faces[0].vertices = wall(10, 10, 100);
  // At depth 100, y from 190 to 210 projects at least 224 guest pixels above the centre, more than
  // the picture's 160 rows.
  for (FaceVertex& v : scene.faces[0].vertices) v.y += 200;
  EXPECT_TRUE(materials_presentable(scene, none, kWide));
}

// The check has to agree with the drawing on whether there is an error and on its text. In the
// last case two faces in view lack material, so equal messages also mean that both functions name
// the same one.
TEST(MaterialRaster, CoverageCheckGivesTheDrawingsError) {
  BuildingFace missing = textured_face(wall(10, 10, 100), 64);
  missing.texture.reset();
  missing.source = 0x02001004;
  BuildingFace above = missing;
  for (FaceVertex& v : above.vertices) v.y += 200;
  above.source = 0x02001008;
  BuildingFace behind = missing;
  for (FaceVertex& v : behind.vertices) v.z = 10;
  const BuildingFace drawn = textured_face(wall(40, 40, 80, 200, 200), 64);
  BuildingFace second = missing;
  second.source = 0x0200100C;
  struct Case {
    const char* name;
    std::vector<BuildingFace> faces;
    bool fails;
  };
  const Case cases[] = {
      {"no faces", {}, false},
      {"a drawable face", {drawn}, false},
      {"a face without material in view", {drawn, missing}, true},
      {"a face without material above the picture", {above, drawn}, false},
      {"a face without material behind the near plane", {behind}, false},
      {"the first of two in view", {above, missing, second}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildingScene scene;
    scene.faces = c.faces;
    const auto check = check_coverage(scene);
    const auto coverage = draw_coverage(scene, 1);
    ASSERT_EQ(!check, c.fails);
    ASSERT_EQ(check.has_value(), coverage.has_value());
    if (!check) {
      EXPECT_EQ(check.error().message, coverage.error().message);
    }
  }
}

TEST(MaterialRaster, CameraOffsetMovesFaces) {
  BuildingScene scene;
  scene.faces.push_back(flat_face(wall(10, 10, 100), 4));
  // x moves against the offset, y with it, z deeper.
  const auto moved = draw(scene, kHandheld, TextureMode::Affine, {20 * 65536, 0, 0});
  EXPECT_EQ(moved[3 * 120 * 720 + 3 * 97], 4);  // x -30..-10 at depth 100: guest columns 84.6 to 108.2
  // Column 120 is x = 0, which the wall covered before the move.
  EXPECT_EQ(moved[3 * 120 * 720 + 3 * 120], 0);
}

// What a material layer is drawn from.
struct LayerInputs {
  BuildingScene scene;
  CameraOffset offset{};
  MaterialGeometry geometry = kWide;
  TextureMode mode = TextureMode::Perspective;
};

// A flat wall right of a receding textured one (which perspective fills
// differently from affine), neither hiding the other.
LayerInputs layer_inputs() {
  // Each call allocates its texture anew, so two results are equal in content but not in address.
  // On screen the flat wall starts 70.8 guest pixels right of the centre, past the other's end at
  // 31.5.
  LayerInputs in;
  in.scene.faces.push_back(flat_face({{60, 10, 100, 0, 0}, {80, 10, 100, 0, 0}, {80, -10, 100, 0, 0}, {60, -10, 100, 0, 0}}, 4));
  in.scene.faces.push_back(textured_face({{-40, 20, 50, 0, 0}, {40, 20, 150, 64, 0}, {40, -20, 150, 64, 64},
                                          {-40, -20, 50, 0, 64}},
                                         64));
  return in;
}

Result<SharedBytes> cached_layer(MaterialLayerCache& cache, const LayerInputs& in) {
  return material_layer(cache, in.scene, in.offset, in.geometry, in.mode);
}

TEST(MaterialLayer, EqualInputsReuseTheLayer) {
  MaterialLayerCache cache;
  const LayerInputs in = layer_inputs();
  const auto first = cached_layer(cache, in);
  ASSERT_TRUE(first) << first.error().message;
  // A new scene of the same buildings: its own copies, textures of the same texels.
  const LayerInputs again = layer_inputs();
  // If both scenes shared one texture, a cache that compared addresses would pass as well.
  ASSERT_NE(again.scene.faces[1].texture, in.scene.faces[1].texture);
  const auto second = cached_layer(cache, again);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.draws, 1u);
}

// A change of any input the drawing reads gives the layer drawn afresh from
// the changed inputs, never the cached one.
TEST(MaterialLayer, EveryInputIsPartOfTheKey) {
  const auto other_texture = [] {
    auto t = std::make_shared<std::vector<std::uint8_t>>(64 * 64, std::uint8_t{7});
    return SharedBytes(std::move(t));
  }();
  // A plain function pointer takes only lambdas without captures, so the replacement texture is
  // passed in as an argument.
  struct Change {
    const char* name;
    void (*apply)(LayerInputs&, const SharedBytes&);
  };
  // Two of these make the drawing fail: uvs on the flat face call for a texture it lacks, and size
  // 128 calls for 16384 bytes where the texture has 4096. The others have to alter the picture.
  const Change changes[] = {
      {"mode", [](LayerInputs& in, const SharedBytes&) { in.mode = TextureMode::Affine; }},
      {"a corner", [](LayerInputs& in, const SharedBytes&) { in.scene.faces[0].vertices[0].x -= 4; }},
      {"a corner's texel coordinate", [](LayerInputs& in, const SharedBytes&) { in.scene.faces[1].vertices[1].u = 20; }},
      {"texture coordinates on a flat face",
       [](LayerInputs& in, const SharedBytes&) { in.scene.faces[0].uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}}; }},
      {"the texture", [](LayerInputs& in, const SharedBytes& t) { in.scene.faces[1].texture = t; }},
      {"the texture size", [](LayerInputs& in, const SharedBytes&) { in.scene.faces[1].texture_size = 128; }},
      {"the flat index", [](LayerInputs& in, const SharedBytes&) { in.scene.faces[0].flat_index = 9; }},
      {"one face fewer", [](LayerInputs& in, const SharedBytes&) { in.scene.faces.pop_back(); }},
      {"one face more",
       [](LayerInputs& in, const SharedBytes&) { in.scene.faces.push_back(flat_face(wall(30, 5, 60), 2)); }},
      {"offset x", [](LayerInputs& in, const SharedBytes&) { in.offset[0] = 65536; }},
      {"offset y", [](LayerInputs& in, const SharedBytes&) { in.offset[1] = 65536; }},
      {"offset z", [](LayerInputs& in, const SharedBytes&) { in.offset[2] = 10 * 65536; }},
      {"width", [](LayerInputs& in, const SharedBytes&) { in.geometry.width = 800; }},
      {"height", [](LayerInputs& in, const SharedBytes&) { in.geometry.height = 320; }},
      {"scale", [](LayerInputs& in, const SharedBytes&) { in.geometry.scale = 2; }},
      {"margin", [](LayerInputs& in, const SharedBytes&) { in.geometry.margin = 40; }},
  };
  const LayerInputs base = layer_inputs();
  const auto base_layer = rasterize_materials(base.scene, base.offset, base.geometry, base.mode);
  ASSERT_TRUE(base_layer);
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    LayerInputs changed = base;
    change.apply(changed, other_texture);
    const auto fresh = rasterize_materials(changed.scene, changed.offset, changed.geometry, changed.mode);
    // A change that altered no pixel would prove nothing, since a wrongly reused layer would then
    // look right.
    if (fresh) {
      EXPECT_NE(**fresh, **base_layer) << "the change must show";
    }
    // Each change gets a new cache that first draws the base inputs, so a hit could come only from
    // the base layer.
    MaterialLayerCache cache;
    ASSERT_TRUE(cached_layer(cache, base));
    const auto got = cached_layer(cache, changed);
    ASSERT_EQ(got.has_value(), fresh.has_value());
    if (got) {
      EXPECT_EQ(**got, **fresh);
    }
    EXPECT_EQ(cache.hits, 0u);
  }
}

// A failed draw must neither replace nor clear the stored layer, so going back to the old inputs
// returns the same buffer. The failure comes from giving the flat face uvs without a texture.
TEST(MaterialLayer, AnErrorLeavesTheEntry) {
  MaterialLayerCache cache;
  const LayerInputs in = layer_inputs();
  const auto first = cached_layer(cache, in);
  ASSERT_TRUE(first);
  LayerInputs broken = in;
  broken.scene.faces[0].uvs = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  EXPECT_FALSE(cached_layer(cache, broken));
  EXPECT_EQ(cache.buffer.get(), first->get());
  const auto again = cached_layer(cache, in);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
}

// At scale 2 without a margin the image is 240 * 2 by 160 * 2, and the view's left edge at guest
// column 2 falls on output column 4.
TEST(MaterialRaster, CoverageImageUsesTheHandheldsGeometry) {
  BuildingScene scene;
  scene.faces.push_back(flat_face(wall(10000, 10000, 100), 2));
  const auto coverage = draw_coverage(scene, 2);
  ASSERT_TRUE(coverage);
  ASSERT_EQ((*coverage)->size(), 480u * 320);
  EXPECT_EQ((**coverage)[3], 0);  // guest column 1.5
  EXPECT_EQ((**coverage)[4], 2);  // guest column 2
}

// A scene of many overlapping textured and flat faces at varied depths.
BuildingScene busy_scene(int faces) {
  BuildingScene scene;
  // Everything derives from i, so each run draws the same scene. Depths start at 60, clear of the
  // near plane at 32, and a non-zero d slants the face so that the two texture modes have
  // different work to do.
  for (int i = 0; i < faces; ++i) {
    const double x = (i * 37) % 300 - 150, y = (i * 23) % 160 - 80, z = 60 + (i * 13) % 200;
    const double w = 10 + i % 30, d = (i % 5) * 8.0;
    std::vector<FaceVertex> v = {{x, y + w, z, 0, 0}, {x + w, y + w, z + d, 64, 0}, {x + w, y, z + d, 64, 64},
                                 {x, y, z, 0, 64}};
    if (i % 4 == 3) {
      scene.faces.push_back(flat_face(std::move(v), static_cast<std::uint8_t>(i)));
    } else {
      scene.faces.push_back(textured_face(std::move(v), i % 2 ? 128 : 64));
    }
  }
  return scene;
}

TEST(MaterialRaster, TwoThreadsDrawTheSameBuffer) {
  const BuildingScene scene = busy_scene(120);
  for (const MaterialGeometry& g : {kHandheld, kWide}) {
    for (const TextureMode mode : {TextureMode::Perspective, TextureMode::Affine}) {
      set_processor_count_for_tests(1);
      const auto one = draw(scene, g, mode, {3 * 65536, -65536 / 2, 65536});
      set_processor_count_for_tests(2);
      const auto two = draw(scene, g, mode, {3 * 65536, -65536 / 2, 65536});
      // Two processors are still reported, but the second thread cannot start, so the picture has
      // to be completed without it. The failure is switched off again before the comparisons, so
      // nothing later runs under it.
      platform::simulate_thread_start_failure(true);
      const auto fallback = draw(scene, g, mode, {3 * 65536, -65536 / 2, 65536});
      platform::simulate_thread_start_failure(false);
      EXPECT_EQ(one, two);
      EXPECT_EQ(one, fallback);
      // This keeps the comparisons from passing on buffers that agree because little or nothing
      // was drawn.
      EXPECT_GT(std::count_if(one.begin(), one.end(), [](std::uint8_t b) { return b != 0; }), 50000);
    }
  }
  // The forced count outlives this test, so it is set back for whatever runs next in the process.
  set_processor_count_for_tests(0);
}

}  // namespace
}  // namespace corvanta
