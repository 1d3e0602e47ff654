// The building export: its preconditions, the outline clipping and line
// drawing, and the files of a complete capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "src/platform/files.h"
#include "src/wideview/building_export.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/ground_projection.h"
#include "tests/support/expect_outcome.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scene_exports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/video_scene.h"

namespace corvanta {
namespace {

using testing::ScratchDir;

// Only the camera-space position is set; the remaining fields stay zero or false.
BuildingVertex corner(double x, double y, double z) { return {x, y, z, 0, 0, 0, false, 0, 0}; }

// Three selected faces at depth 118, where screen x = 120 + x: a square, one
// nearer than the near plane and one cut by the right plane x = z (at
// exactly representable crossings for shifts 0 and 65536).
BuildingCapture complete_capture(const gba::MemMap& bus) {
  // The scene, tracker, polygons and counters are filled in by hand, so they must agree with each
  // other: two projection rows, one with a continuous position and one without, go with
  // projections_done = 2, continuous = 1 and plain = 1. No transform or projection is left
  // pending, since the export refuses those.
  BuildingCapture capture = new_building_capture(false, nullptr);
  capture.scene = testing::material_scene();
  capture.objects = testing::mode1_scene_tracker();
  capture.polygons = {
      {corner(-20, 20, 118), corner(20, 20, 118), corner(20, -20, 118), corner(-20, -20, 118)},
      {corner(-5, 5, 10), corner(5, 5, 10), corner(0, -5, 10)},
      {corner(110, 20, 118), corner(126, 20, 118), corner(126, -20, 118), corner(110, -20, 118)},
  };
  capture.projection_rows = {{1, 100, 100, std::pair{100.0, 100.0}}, {2, 140, 100, std::nullopt}};
  capture.transforms_verified = 7;
  capture.projections_done = 2;
  capture.projections_continuous = 1;
  capture.projections_plain = 1;
  capture.uvs_verified = 3;
  // The export compares this copy with the camera in the bus it is given, so both must come from
  // the same bus.
  capture.camera = testing::camera_words_of(bus);
  return capture;
}

// Camera z is the third word of the camera at 0x03000014, so its low byte is at IWRAM offset 0x1C.
// The value returns as the last number of raw_camera in checks.txt. Change the bus before
// complete_capture reads the camera from it.
gba::MemMap export_bus() {
  gba::MemMap bus = testing::mode1_scene_bus();
  testing::mirror_object_chain(bus, testing::kSceneSprites);
  bus.iwram[0x1C] = 0x30;  // camera z 48
  return bus;
}

// Each case spoils one field of a capture that would otherwise export. The first four share one
// message that prints the whole state, so the expected numbers also depend on the counts set in
// complete_capture.
TEST(BuildingExport, Preconditions) {
  struct Case {
    std::function<void(BuildingCapture&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](BuildingCapture& c) { c.transform.emplace(); },
       "Building observation incomplete: pending=true projection=false vertices=7 projections=2 faces=3"},
      {[](BuildingCapture& c) { c.projection.emplace(); },
       "Building observation incomplete: pending=false projection=true vertices=7 projections=2 faces=3"},
      {[](BuildingCapture& c) { c.transforms_verified = 0; },
       "Building observation incomplete: pending=false projection=false vertices=0 projections=2 faces=3"},
      {[](BuildingCapture& c) { c.polygons.clear(); },
       "Building observation incomplete: pending=false projection=false vertices=7 projections=2 faces=0"},
      {[](BuildingCapture& c) { c.camera.reset(); }, "Building export camera differs from upload camera"},
      {[](BuildingCapture& c) { (*c.camera)[2] += 1; }, "Building export camera differs from upload camera"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ScratchDir dir;
    const gba::MemMap bus = export_bus();
    // A fresh capture and directory for each case keep one edit from hiding behind another.
    BuildingCapture capture = complete_capture(bus);
    c.edit(capture);
    testing::expect_refused(export_buildings(capture, bus, dir / "buildings"), c.error, dir / "buildings");
  }
}

// The kept volume is z >= 32 with x and y between -z and z. Cutting one corner off a triangle
// replaces it with two crossing points, hence 4 vertices, and a polygon wholly outside one plane
// comes back empty. In the last case the edge from (10, 0, 50) to (0, 10, 0) meets the near plane
// at 18 / 50 of its length, at (6.4, 3.6, 32).
TEST(BuildingExport, OutlineClipping) {
  struct Case {
    const char* name;
    std::vector<OutlineVertex> in;
    std::size_t out;
  };
  const std::vector<Case> cases = {
      {"inside", {{0, 0, 50}, {10, 0, 50}, {0, 10, 50}}, 3},
      {"wholly nearer than 32", {{0, 0, 31}, {10, 0, 20}, {0, 10, 31.9}}, 0},
      {"left of x = -z", {{-60, 0, 50}, {-70, 0, 50}, {-60, 10, 50}}, 0},
      {"above y = z", {{0, 60, 50}, {10, 60, 50}, {0, 70, 50}}, 0},
      {"one corner cut off by x = z", {{0, 0, 50}, {80, 0, 50}, {0, 10, 50}}, 4},
      {"a corner behind the near plane", {{0, 0, 50}, {10, 0, 50}, {0, 10, 0}}, 4},
  };
  for (const Case& c : cases) {
    const auto clipped = clip_outline_polygon(c.in);
    EXPECT_EQ(clipped.size(), c.out) << c.name;
    // Crossings are computed in floating point, so the bounds allow a small tolerance. An empty
    // result passes through without a check, which leaves the count above as its only test.
    for (const OutlineVertex& v : clipped) {
      EXPECT_GE(v.z, 32 - 1e-9) << c.name;
      EXPECT_LE(std::abs(v.x), v.z + 1e-9) << c.name;
    }
  }
  // The crossing point of a cut edge lies on the plane.
  const auto cut = clip_outline_polygon({{0, 0, 50}, {80, 0, 50}, {0, 10, 50}});
  // The first corner is inside and stays first, so index 1 is where the edge from x = 0 to x = 80
  // at depth 50 meets x = z.
  EXPECT_DOUBLE_EQ(cut[1].x, 50);
}

// Points are given in 240 x 160 screen units and drawn at three times that, so (10, 10) lands on
// column 30 of row 30. A line of zero length still draws its one pixel.
TEST(BuildingExport, OutlineLines) {
  std::vector<std::uint16_t> picture(720 * 480);
  draw_outline_line_3x(picture, {10, 10}, {10, 10});
  EXPECT_EQ(std::count(picture.begin(), picture.end(), 0x7FE0), 1);
  EXPECT_EQ(picture[30 * 720 + 30], 0x7FE0);
  // The picture is cleared so that the count covers the next line alone. Of its ten columns, -3 to
  // -1 are off the picture and 0 to 6 remain, seven pixels.
  std::ranges::fill(picture, 0);
  draw_outline_line_3x(picture, {-1, 0.5}, {2, 0.5});  // from outside: X -3..6 on row 2 (1.5 rounds to 2)
  EXPECT_EQ(std::count(picture.begin(), picture.end(), 0x7FE0), 7);
  EXPECT_EQ(picture[2 * 720 + 6], 0x7FE0);
  std::ranges::fill(picture, 0);
  // The start scales to (719.1, 479.1), the last pixel of the buffer, and the end to (750, 510),
  // outside it. The visible part must be drawn and the rest skipped.
  draw_outline_line_3x(picture, {239.7, 159.7}, {250, 170});
  EXPECT_EQ(picture[479 * 720 + 719], 0x7FE0);
}

// One export of the hand-made capture is checked file by file. The counts in checks.txt come
// straight from the capture, while the camera, vertex and outline files come from clipping and
// projecting its three polygons again for each camera shift.
TEST(BuildingExport, WritesCountsProjectionsAndOutlines) {
  ScratchDir dir;
  const gba::MemMap bus = export_bus();
  const BuildingCapture capture = complete_capture(bus);
  ASSERT_TRUE(export_buildings(capture, bus, dir / "b"));
  const auto out = dir / "b";
  EXPECT_TRUE(std::filesystem::exists(out / "objects/checks.txt"));
  EXPECT_TRUE(std::filesystem::exists(out / "materials/limits.txt"));
  EXPECT_EQ(testing::read_file(out / "uv64-checks.txt"), "mapped_vertex_uv_checks=3\n");
  // selected_faces counts all three polygons, including the one the near plane removes. The
  // visible_faces column of camera.csv counts what is left after clipping.
  EXPECT_EQ(testing::read_file(out / "checks.txt"),
            "vertices_checked=7\nprojections_checked=2\nmapped_projections=1\nunmapped_projections=1\n"
            "selected_faces=3\nraw_camera=[4194304, 3145728, 48]\nRead-only; original face selection; outlines only.\n");
  EXPECT_EQ(testing::read_file(out / "projections.csv"),
            "vertex,original_x,original_y,continuous_x,continuous_y\n1,100,100,100.000000000,100.000000000\n2,140,100,,\n");
  const auto camera = testing::text_lines(testing::read_file(out / "camera.csv"));
  // A heading and five camera shifts.
  ASSERT_EQ(camera.size(), 6u);
  EXPECT_EQ(camera[0], "delta_x_raw,visible_faces,projected_vertices,changed_pixels_3x");
  // Without a shift, two faces of four vertices each survive and no pixel differs.
  EXPECT_EQ(camera[1], "0,2,8,0");
  const auto g0 = ground_samples_3x(bus, 3, 0, 0), g1 = ground_samples_3x(bus, 3, 16384, 0);
  // Only the start of the row is fixed; the changed-pixel count after it is left open.
  EXPECT_TRUE(camera[2].starts_with("16384,2,8,")) << camera[2];
  // A shift of 65536 is one whole unit, so camera x falls by 1: -20 becomes -21 and screen x 100
  // becomes 99. Face 2 now spans 109 to 125 and is still cut at x = z = 118, screen x 238. It
  // keeps its index 2 although face 1 is gone.
  EXPECT_EQ(testing::read_file(out / "vertices-65536.csv"),
            "face,vertex,camera_x,camera_y,depth,screen_x,screen_y\n"
            "0,0,-21,20,118,99,100\n0,1,19,20,118,139,100\n0,2,19,-20,118,139,140\n0,3,-21,-20,118,99,140\n"
            "2,0,109,20,118,229,100\n2,1,118,20,118,238,100\n2,2,118,-20,118,238,140\n2,3,109,-20,118,229,140\n");
  // The outline stays in 240 x 160 units and leaves the enlargement to the width and height. The
  // second polygon ends at 238 instead of 246 because of the right plane.
  EXPECT_EQ(testing::read_file(out / "outline-0.svg"),
            "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 240 160\" width=\"720\" height=\"480\">"
            "<rect width=\"240\" height=\"160\" fill=\"#111923\"/>"
            "<g fill=\"none\" stroke=\"#52ffff\" stroke-width=\"0.25\">"
            "<polygon points=\"100.000000000,100.000000000 140.000000000,100.000000000 140.000000000,140.000000000 "
            "100.000000000,140.000000000 \"/>"
            "<polygon points=\"230.000000000,100.000000000 238.000000000,100.000000000 238.000000000,140.000000000 "
            "230.000000000,140.000000000 \"/></g></svg>");
  // The outline over the ground: the square's top edge is cyan, its inside
  // the continuous ground.
  const auto picture = testing::read_ppm(out / "ground-outline-0.ppm");
  ASSERT_EQ(picture.width, 720u);
  // Pixel (360, 300) is screen point (120, 100), on the top edge that runs from x = 100 to 140.
  // The line colour 0x7FE0 has full green and blue, which widens to 00FFFF.
  EXPECT_EQ(picture.pixel(360, 300), 0x00FFFFu);
  // Screen point (120, 120) is inside the square, which is not filled, so the ground shows
  // through.
  EXPECT_EQ(picture.pixel(360, 360), testing::widened(g0[360 * 720 + 360]));
  // The ground has to follow the same camera shift as the outlines, so this pixel is compared with
  // samples taken at 16384.
  EXPECT_EQ(testing::read_ppm(out / "ground-outline-16384.ppm").pixel(10, 10), testing::widened(g1[10 * 720 + 10]));
}

}  // namespace
}  // namespace corvanta
