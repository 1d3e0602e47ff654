// The material export of a captured building scene: its preconditions, the
// files, and the material layer drawn over the continuous ground.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/platform/files.h"
#include "src/wideview/building_material.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/oam_objects.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scene_exports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/video_scene.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using testing::set_io16;

using testing::material_scene;
using testing::quad_texel;

// Entries are two bytes, low byte first. Index 255 reads bytes 510 and 511, so the palette must
// hold 512 bytes for every index to be valid.
std::uint16_t palette_colour(const BuildingScene& scene, std::uint8_t index) {
  return static_cast<std::uint16_t>(scene.palette[2 * index] | scene.palette[2 * index + 1] << 8);
}

TEST(MaterialExport, DrawsTexelsAndFlatFacesOverTheGround) {
  const BuildingScene scene = material_scene();
  const gba::MemMap bus = testing::mode1_scene_bus();
  // The scene has three faces, but the third is a 128 face without a resolved texture. It is
  // skipped, so it appears in neither count below.
  const SceneImages images = export_material_scenes(scene, bus, 0);
  EXPECT_EQ(images.textured_faces, 1u);
  EXPECT_EQ(images.flat_faces, 1u);
  ASSERT_EQ(images.indexed.size(), 720u * 480);
  const auto ground = ground_sample_points(bus, 3, 0, 0, 0, 480);
  // Inside the quad each output pixel centre maps linearly onto the texels.
  int checked = 0;
  // The quad spans guest 96.4 to 143.6, which is 289.2 to 430.8 in output pixels. These bounds
  // keep each sample inside its edges, and the uneven steps of 11 and 13 vary the position within
  // a texel.
  for (int row = 295; row < 425; row += 11) {
    for (int column = 295; column < 425; column += 13) {
      // Half a pixel is added to sample at the centre. Column 295 gives 295.5 / 3 = 98.5, which is
      // 2.1 past the quad's left edge, so u is about 2.85 and texel 2 is expected.
      const double u = (((column + 0.5) / 3) - 96.4) / 47.2 * 64, v = (((row + 0.5) / 3) - 96.4) / 47.2 * 64;
      // A centre that falls on a texel boundary could round to either neighbour, so it is left
      // out.
      if (std::abs(u - std::round(u)) < 1e-6 || std::abs(v - std::round(v)) < 1e-6) continue;
      const std::size_t i = static_cast<std::size_t>(row) * 720 + static_cast<std::size_t>(column);
      const std::uint8_t texel = quad_texel(static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v));
      ASSERT_EQ(images.indexed[i], texel) << column << "," << row;
      ASSERT_EQ(images.textured[i], palette_colour(scene, texel));
      ++checked;
    }
  }
  // The loops visit 12 rows of 10 columns. Requiring more than 100 checks stops the skip above
  // from quietly emptying the test.
  EXPECT_GT(checked, 100);
  // The flat triangle; outside every face the ground shows.
  const std::size_t flat = static_cast<std::size_t>(3 * 115) * 720 + 3 * 160;
  EXPECT_EQ(images.indexed[flat], 9);
  EXPECT_EQ(images.textured[flat], palette_colour(scene, 9));
  // Index 0 marks a pixel that no face covers, which is why the textured image must show the
  // ground's colour there.
  EXPECT_EQ(images.indexed[20 * 720 + 20], 0);
  EXPECT_EQ(images.textured[20 * 720 + 20], ground[20 * 720 + 20]);

  // Moved one camera unit right, the faces move 1.18 guest pixels left.
  const SceneImages moved = export_material_scenes(scene, bus, 65536);
  // The shift is 1.18 x 3 = 3.54 output pixels, so the flat face is looked up 4 pixels further
  // left.
  EXPECT_EQ(moved.indexed[flat - 4], images.indexed[flat]);
}

// The files left behind pin the order of the checks. The batch and palette checks come before the
// directory is made, the BG0 scroll check comes after the reference picture, and the unresolved 64
// face is reported only once the model files are written. Moving a check changes what a failed
// export leaves on disk.
TEST(MaterialExport, Preconditions) {
  struct Case {
    const char* name;
    std::function<void(BuildingScene&, gba::MemMap&)> edit;
    std::string error;
    std::vector<std::string> files;  // what the directory holds afterwards; none when it was not made
  };
  // This list must stay in sorted order, because it is compared with the sorted directory. The
  // hyphen sorts before letters, so texture-000 precedes textured-0.
  const std::vector<std::string> all = {"building-0.indexed8", "building-16384.indexed8", "building-32768.indexed8",
                                        "building-49152.indexed8", "building-65536.indexed8", "camera.csv",
                                        "faces.csv", "limits.txt", "palette.bin", "quad-checks.csv",
                                        "reference-bg0-bg2.ppm", "scene-0.ppm", "scene-16384.ppm", "scene-32768.ppm",
                                        "scene-49152.ppm", "scene-65536.ppm", "texture-000.indexed8", "textured-0.ppm",
                                        "textured-16384.ppm", "textured-32768.ppm", "textured-49152.ppm",
                                        "textured-65536.ppm"};
  // Face 2 normally has size 128, where a missing texture is tolerated; at 64 the same gap is an
  // error. A horizontal scroll of 0x200 passes because the hardware register uses only nine bits,
  // which makes it equal to zero.
  const std::vector<Case> cases = {
      {"batch not finalized", [](BuildingScene& s, gba::MemMap&) { s.material_cursor = 2; },
       "Material model batch not finalized", {}},
      {"palette of 511 bytes", [](BuildingScene& s, gba::MemMap&) { s.palette.resize(511); },
       "No observed material palette", {}},
      {"BG0VOFS 1", [](BuildingScene&, gba::MemMap& b) { set_io16(b, 0x12, 1); },
       "Fractional material composition requires zero BG0 scroll", {"reference-bg0-bg2.ppm"}},
      {"unresolved 64 face", [](BuildingScene& s, gba::MemMap&) { s.faces[2].texture_size = 64; },
       "Unresolved 64x64 material",
       {"faces.csv", "palette.bin", "quad-checks.csv", "reference-bg0-bg2.ppm", "texture-000.indexed8"}},
      {"BG0HOFS 0x200 and a palette of 512 bytes", [](BuildingScene&, gba::MemMap& b) { set_io16(b, 0x10, 0x200); },
       "", all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case keeps files from an earlier export out of the listing.
    ScratchDir dir;
    BuildingScene scene = material_scene();
    gba::MemMap bus = testing::mode1_scene_bus();
    c.edit(scene, bus);
    auto r = export_materials(scene, bus, dir / "materials", build_object_list({}, bus));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
    if (c.files.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "materials"));
      continue;
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir / "materials")) names.push_back(e.path().filename());
    // Directory iteration has no defined order, so the names are sorted before the comparison.
    std::ranges::sort(names);
    EXPECT_EQ(names, c.files);
  }
}

TEST(MaterialExport, WritesTheModelAndFiveShifts) {
  ScratchDir dir;
  const BuildingScene scene = material_scene();
  const gba::MemMap bus = testing::mode1_scene_bus();
  const SceneObjects objects = build_object_list({}, bus);
  ASSERT_TRUE(export_materials(scene, bus, dir / "m", objects));
  const auto out = dir / "m";
  // The rows cover the three outcomes: a textured face, a flat one drawn with index 9, and a 128
  // face whose texture is unresolved and which limits.txt counts as skipped.
  EXPECT_EQ(testing::read_file(out / "faces.csv"),
            "face,vertices,texture_size,textured,texture_resolved,flat_index\n"
            "0,4,64,true,true,0\n1,3,64,false,false,9\n2,3,128,true,false,0\n");
  EXPECT_EQ(testing::read_file(out / "quad-checks.csv"),
            "face,descriptor,selected_texture,full_texture,mip,rotation,mirror_u,mirror_v,alternate,u0,v0,u1,v1\n"
            "0,08310000,08200000,08200000,0,0,false,false,false,0,0,63,63\n");
  EXPECT_EQ(platform::read_file(out / "texture-000.indexed8").value(), *scene.faces[0].texture);
  EXPECT_EQ(platform::read_file(out / "palette.bin").value(), scene.palette);
  EXPECT_EQ(testing::read_file(out / "limits.txt"),
            "quad_texture_and_uv_checks=1\nsource_faces=3\nskipped_unresolved_128_faces=1\n"
            "interpolation=affine, full-resolution textures, nearest texel\n"
            "order=source face order; original face selection\n"
            "index0=transparent; no OBJ/HUD; pixel coverage not original\n");
  const auto camera = testing::text_lines(testing::read_file(out / "camera.csv"));
  // One header line and one row for each shift, from 0 to 65536 in steps of 16384, a quarter of a
  // camera unit.
  ASSERT_EQ(camera.size(), 6u);
  EXPECT_EQ(camera[0], "delta_x_raw,textured_faces,flat_faces,changed_pixels_3x");
  // The changed pixels are counted against the unshifted picture, so the row for shift 0 must
  // report none.
  EXPECT_EQ(camera[1], "0,1,1,0");
  // The exact count at the largest shift is left open; the next check only requires that it is not
  // zero.
  EXPECT_TRUE(camera[5].starts_with("65536,1,1,")) << camera[5];
  EXPECT_NE(camera[5], "65536,1,1,0");

  // The first and last shifts are rendered again in memory and must equal the files pixel for
  // pixel.
  for (const std::int32_t d : {0, 65536}) {
    const SceneImages images = export_material_scenes(scene, bus, d);
    EXPECT_EQ(platform::read_file(out / fmt::format("building-{}.indexed8", d)).value(), images.indexed);
    EXPECT_EQ(testing::read_ppm(out / fmt::format("textured-{}.ppm", d)).pixels, testing::widened_all(images.textured));
    EXPECT_EQ(testing::read_ppm(out / fmt::format("scene-{}.ppm", d)).pixels,
              testing::widened_all(compose_at_original_geometry(objects, bus, images.indexed, scene.palette, d, 3)));
  }
  // Pixel (301, 152) lies off the corner of its 3 x 3 block and must still show guest pixel (100,
  // 50), which proves that the reference is enlarged by repeating pixels.
  EXPECT_EQ(testing::read_ppm(out / "reference-bg0-bg2.ppm").pixel(301, 3 * 50 + 2),
            testing::widened(scratch_render(bus, 0x0501, std::nullopt)[50 * 240 + 100]));
}

TEST(MaterialExport, AnEmptySceneShowsTheGround) {
  ScratchDir dir;
  BuildingScene scene = material_scene();
  // The quad checks refer to faces by number and the cursor tracks the batch, so all three are
  // reset together. A scene without faces is valid and must not be refused.
  scene.faces.clear();
  scene.quad_checks.clear();
  scene.material_cursor = 0;
  const gba::MemMap bus = testing::mode1_scene_bus();
  ASSERT_TRUE(export_materials(scene, bus, dir / "m", build_object_list({}, bus)));
  EXPECT_EQ(testing::read_file(dir / "m/faces.csv"), "face,vertices,texture_size,textured,texture_resolved,flat_index\n");
  const auto camera = testing::text_lines(testing::read_file(dir / "m/camera.csv"));
  ASSERT_EQ(camera.size(), 6u);
  // Row 2 is the second shift, after the header and shift 0. With no faces drawn, its count must
  // equal the difference between the two ground pictures alone.
  EXPECT_EQ(camera[2], "16384,0,0," + std::to_string(count_differences<std::uint16_t>(
                                          ground_sample_points(bus, 3, 16384, 0, 0, 480),
                                          ground_sample_points(bus, 3, 0, 0, 0, 480))));
  EXPECT_EQ(testing::read_ppm(dir / "m/textured-32768.ppm").pixels,
            testing::widened_all(ground_sample_points(bus, 3, 32768, 0, 0, 480)));
}

}  // namespace
}  // namespace corvanta
