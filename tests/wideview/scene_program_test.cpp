// Guest code re-run on machine forks through the scene program's
// one-instruction stand-in (tests/fixtures/wideview/scene_prog.s): the wide
// building pass and culled objects re-made by the guest's own placement code
// and sprite routines; and the palette refresh of a scene's objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "src/native/native_libraries.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/wide_geometry.h"
#include "src/wideview/object_reprojection.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wideview_guest.h"

namespace corvanta {
namespace {

// The scene's quad checks as the rows of quads.csv.
std::vector<std::string> scene_quad_texts(const BuildingScene& scene) {
  std::vector<std::string> rows;
  for (const QuadCheck& check : scene.quad_checks) rows.push_back(quad_check_text(check));
  return rows;
}

using testing::WideviewGuest;

constexpr std::uint32_t kSceneOwner = 0x02003000, kNode = 0x02003100;
constexpr std::uint16_t kRed = 0x001F, kGreen = 0x03E0;

class SceneProgramTest : public ::testing::Test {
 protected:
  Result<NativeLibraries> libraries = fail("not loaded");

  void SetUp() override {
    libraries = load_native_libraries(
        NativeLoadRequest{true, {std::string(CORVANTA_BINARY_DIR) + "/native/scene_prog_one_instruction.dll"}, true});
    ASSERT_TRUE(libraries) << libraries.error().message;
  }
  void TearDown() override {
    if (libraries) release_native_libraries(*libraries);
  }

  // The scene program's cartridge after its start, with an owner whose object node is
  // `node` (8 x 8 at guest (0, 40), affine or not, depth 5), placed at
  // (150, 60) by the anchored placement.
  static WideviewGuest guest(std::uint32_t node, bool affine) {
    auto layout = testing::wideview_cartridge_layout();
    const std::string program = testing::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/scene_prog.bin");
    layout.program.assign(program.begin(), program.end());
    WideviewGuest g = testing::make_wideview_guest(layout);
    g.m.run_until_frame(5'000'000);  // the program copies its IWRAM routines
    g.m.bus.halted = false;           // out of its wait for the next frame
    g.put16(0x04000000, 0x1041);
    g.put_words(kSceneOwner + 0x1C, {static_cast<std::int32_t>(node), 150, 60});
    g.put16(kNode, static_cast<std::uint16_t>(40 | (affine ? 0x0100 : 0)));
    g.put8(kNode + 6, 5);
    g.put_words(0x03000060, {0x18000, 0x10000});
    g.reg(1, 250);
    g.reg(2, 30);
    g.reg(5, kSceneOwner);
    g.reg(6, kSceneOwner);
    g.m.cpu.cpsr |= 0x20;  // at the guest's Thumb upload hooks
    return g;
  }
};

TEST_F(SceneProgramTest, PlacementAndRoutinesOnAFork) {
  enum class Outcome { Nothing, Object, Error };
  struct Case {
    const char* name;
    ProjectionKind kind;
    bool anchor;
    std::uint32_t node;
    bool affine;
    Outcome outcome;
    const char* error;
  };
  const Case cases[] = {
      {"anchored without an anchor", ProjectionKind::Anchored, false, kNode, false, Outcome::Nothing, nullptr},
      {"no object node", ProjectionKind::Anchored, true, 0, false, Outcome::Nothing, nullptr},
      {"screen object, two routines", ProjectionKind::Screen, false, kNode, false, Outcome::Object, nullptr},
      {"anchored affine, three routines", ProjectionKind::Anchored, true, kNode, true, Outcome::Object, nullptr},
      {"node in VRAM", ProjectionKind::Screen, false, 0x06000000, false, Outcome::Error,
       "Building address region 06000000"},
      {"node past EWRAM", ProjectionKind::Screen, false, 0x0203FFFC, false, Outcome::Error,
       "Building address bounds 0203fffc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WideviewGuest g = guest(c.node, c.affine);
    ObjectUpload upload;
    if (c.anchor) upload.anchors[kSceneOwner] = ObjectAnchor{256, {1, 2}, {2, 2}, {300, 40}};
    const gba::MemMap before = g.m.bus;
    const auto regs = g.m.cpu.regs;
    auto made = project_object(upload, g.m, c.kind);
    EXPECT_EQ(g.m.bus.ewram, before.ewram);
    EXPECT_EQ(g.m.bus.oam, before.oam);
    EXPECT_EQ(g.m.bus.vram, before.vram);
    EXPECT_EQ(g.m.bus.palette, before.palette);
    EXPECT_EQ(g.m.cpu.regs, regs);
    if (c.outcome == Outcome::Error) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message;
    if (c.outcome == Outcome::Nothing) {
      EXPECT_FALSE(*made);
      continue;
    }
    ASSERT_TRUE(*made);
    const ProjectedObject& o = **made;
    EXPECT_EQ(o.slot, 127u);
    EXPECT_EQ(o.id, 1u);
    EXPECT_TRUE(o.hires);
    EXPECT_TRUE(o.reprojected);
    EXPECT_EQ(o.node, kSceneOwner);
    EXPECT_EQ(o.owner, kSceneOwner);
    EXPECT_EQ(o.depth, 5);
    ASSERT_TRUE(o.source);
    ASSERT_EQ(o.source->pixels.size(), 64u);
    const std::uint16_t colour = c.affine ? kGreen : kRed;
    for (const LayerPixel& p : o.source->pixels) EXPECT_EQ(p, (LayerPixel{1, colour}));
    EXPECT_EQ(o.affine.has_value(), c.affine);
    if (c.kind == ProjectionKind::Screen) {
      EXPECT_FALSE(o.facing);
      EXPECT_EQ(std::pair(o.x, o.y), std::pair(250, 30));
      EXPECT_EQ(o.world, (std::pair{250.0, 30.0}));
      EXPECT_EQ(o.scale, (std::pair{1.5, 1.0}));
    } else {
      EXPECT_EQ(o.facing, 256.0);
      EXPECT_EQ(std::pair(o.x, o.y), std::pair(150, 60));
      EXPECT_EQ(o.world, (std::pair{300.0, 40.0}));
      EXPECT_EQ(o.correction, (std::pair{1.0, 2.0}));
      EXPECT_EQ(o.affine->pa, 0.5);
      EXPECT_EQ(o.affine->pd, 0.5);
    }
  }
}

// The building pass from its wide request key 0x0800D301 with the camera at
// x 16: six of the twelve buildings lie inside the culling window; the wide
// window (+- 22.33 units at scale 1) adds the ones at x -90 and 120. Every
// third building is textured: its material, descriptor and raster quad
// routines run, and the quad's texture coordinates are checked.
TEST_F(SceneProgramTest, WideGeometryAddsTheCulledBuildings) {
  constexpr std::uint32_t kSelectedMaterial = 0x03000024;  // written by the skipped material routine
  constexpr std::uint32_t kBuildingBuffer = 0x36A00, kBufferSize = 240 * 160;
  WideviewGuest g = guest(0, false);
  g.set_camera(0x00100000, 0x00080000, 0x00640000);
  g.put_words(0x03000060, {0x10000, 0x10000, 0x10000, 0x10000});
  g.put32(kSelectedMaterial, 0);
  std::fill_n(g.m.bus.ewram.begin() + kBuildingBuffer, kBufferSize, 0);
  g.reg(15, 0x0800D300);
  g.reg(14, 0x08000401);
  const gba::MemMap before = g.m.bus;
  const auto regs = g.m.cpu.regs;

  auto fork = g.m.fork();
  ASSERT_TRUE(fork);
  EXPECT_EQ(wide_scale_delta(*fork), 1463638);
  BuildingCapture narrow = new_building_capture(false, nullptr);
  ASSERT_TRUE(run_presentation_geometry(*fork, kWidePassEndKey, thread_rescue_map(), 0, narrow));
  ASSERT_EQ(narrow.scene.faces.size(), 6u);
  EXPECT_EQ(narrow.projections_done, 24u);
  const std::uint32_t texture = *read_guest_u32(g.m, narrow.scene.material_table);
  EXPECT_EQ(texture >> 24, 0x08u);
  auto quad_check = [&](std::size_t face) {
    return fmt::format("{},02002200,{:08x},{:08x},0,0,false,false,false,0,0,128,128", face, texture, texture);
  };
  EXPECT_EQ(scene_quad_texts(narrow.scene), (std::vector<std::string>{quad_check(2), quad_check(5)}));
  for (std::size_t i : {2, 5}) EXPECT_TRUE(has_texture(narrow.scene.faces[i])) << i;
  // The material routine is skipped on the fork; the spans fill the rows
  // of the buildings on the screen.
  EXPECT_EQ(*read_guest_u32(*fork, kSelectedMaterial), 0u);
  const std::vector<std::uint8_t> narrow_buffer(fork->bus.ewram.begin() + kBuildingBuffer,
                                                fork->bus.ewram.begin() + kBuildingBuffer + kBufferSize);
  // Six rectangles, columns sx0 .. sx2 - 1 by rows sy0 .. sy2 - 1 of the
  // projected corners: 3681 pixels; the building at x 0 (colour 5) spans
  // columns 101 to 111 and rows 86 to 133.
  EXPECT_EQ(std::ranges::count(narrow_buffer, 0), kBufferSize - 3681);
  EXPECT_EQ(std::ranges::count(narrow_buffer, 5), 11 * 48);
  EXPECT_EQ(narrow_buffer[86 * 240 + 101], 5);
  EXPECT_EQ(narrow_buffer[133 * 240 + 111], 5);

  // The wide run: the culling window widened by d; the spans of the two
  // buildings off the screen (x -6 to 7 and 249 to 261) are dropped, so the
  // fork's building buffer is the narrow run's.
  auto wide_fork = g.m.fork();
  ASSERT_TRUE(wide_fork);
  BuildingCapture wide_run = new_building_capture(false, nullptr);
  wide_run.scene.wide = wide_run.scene.geometry_only = true;
  ASSERT_TRUE(run_presentation_geometry(*wide_fork, kWidePassEndKey, thread_rescue_map(), 1463638, wide_run));
  EXPECT_EQ(std::vector<std::uint8_t>(wide_fork->bus.ewram.begin() + kBuildingBuffer,
                                      wide_fork->bus.ewram.begin() + kBuildingBuffer + kBufferSize),
            narrow_buffer);
  EXPECT_EQ(*read_guest_u32(*wide_fork, kSelectedMaterial), 0u);

  auto wide = compute_wide_geometry_inline(*g.m.fork());
  ASSERT_TRUE(wide) << wide.error().message;
  EXPECT_TRUE(wide->wide);
  EXPECT_TRUE(wide->geometry_only);
  ASSERT_EQ(wide->faces.size(), 8u);
  auto corners = [](const BuildingFace& f) {
    std::vector<std::array<double, 3>> v;
    for (const auto& p : f.vertices) v.push_back({p.x, p.y, p.z});
    return v;
  };
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(corners(wide->faces[i + 1]), corners(narrow.scene.faces[i])) << i;
  EXPECT_EQ(corners(wide->faces[0])[0], (std::array<double, 3>{-90 - 16, 20 + 8, 100}));
  EXPECT_EQ(corners(wide->faces[7])[0], (std::array<double, 3>{120 - 16, 20 + 8, 95}));
  EXPECT_EQ(scene_quad_texts(*wide), (std::vector<std::string>{quad_check(0), quad_check(3), quad_check(6)}));
  // Every textured face has its texture and a material; the geometry gives
  // the table texture's orientation (not turned, not mirrored).
  for (std::size_t i : {0, 3, 6}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(has_texture(wide->faces[i]));
    EXPECT_EQ(wide->face_materials.at(i), (MaterialKey{texture, texture, false, false}));
    EXPECT_EQ(wide->table_textures.at(i).second, Orientation{});
  }

  // The worker gives the same scene; the live machine never changed.
  BuildingCapture capture = new_building_capture(true, spawn_wide_geometry_worker(2));
  ASSERT_TRUE(capture.worker);
  auto sent = request_wide_geometry(capture, g.m);
  ASSERT_TRUE(sent && *sent);
  receive_wide_geometry(capture);
  ASSERT_TRUE(capture.wide_scene);
  ASSERT_EQ(capture.wide_scene->faces.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(corners(capture.wide_scene->faces[i]), corners(wide->faces[i]));
  EXPECT_EQ(capture.wide_scene->quad_checks, wide->quad_checks);
  EXPECT_EQ(g.m.bus.ewram, before.ewram);
  EXPECT_EQ(g.m.bus.iwram, before.iwram);
  EXPECT_EQ(g.m.cpu.regs, regs);
}

TEST(RefreshObjects, DecodesAgainOrLeavesEverythingUnchanged) {
  WideviewGuest g = testing::make_wideview_guest();
  g.put16(0x04000000, 0x1041);
  for (std::uint32_t slot = 0; slot < 128; ++slot) g.m.bus.oam[8 * slot + 1] = 0x02;
  g.m.bus.oam[0] = 40, g.m.bus.oam[1] = 0;  // slot 0: 8 x 8 at (0, 40), tile 0
  for (std::uint32_t i = 0; i < 32; ++i) g.m.bus.vram[0x10000 + i] = 0x11;
  g.put16(0x05000202, kRed);
  auto decoded = decode_oam_object(g.m.bus, 0);
  ASSERT_TRUE(decoded && *decoded);
  ProjectedObject reprojected = **decoded;
  reprojected.reprojected = true;
  reprojected.slot = 127;
  SceneObjects objects{{**decoded, reprojected}, nullptr};

  g.put16(0x05000202, kGreen);
  ASSERT_TRUE(refresh_objects(objects, g.m.bus));
  EXPECT_EQ(objects.list[0].source->pixels[0], (LayerPixel{1, kGreen}));
  EXPECT_EQ(objects.list[1].source->pixels[0], (LayerPixel{1, kRed}));  // re-projected: kept
  EXPECT_TRUE(objects.hud_layer);

  // Slot 0 no longer shows a sprite: nothing changes.
  g.put16(0x05000202, kRed);
  g.m.bus.oam[1] = 0x02;
  const SharedPixels hud = objects.hud_layer;
  auto lost = refresh_objects(objects, g.m.bus);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "Palette refresh lost an existing OBJ");
  EXPECT_EQ(objects.list[0].source->pixels[0], (LayerPixel{1, kGreen}));
  EXPECT_EQ(objects.hud_layer, hud);
}

}  // namespace
}  // namespace corvanta
