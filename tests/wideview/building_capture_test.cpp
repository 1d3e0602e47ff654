/*
 * Feeds scripted register steps to the building capture and checks the scene, projection rows and
 * counters it leaves behind. A pass runs in a fixed order: three origin steps, a transform and its
 * return, a projection and its return, the model steps and last the raster quad. Most tests take
 * prepared_guest and full_pass, change guest memory or one step's registers, and call run_steps,
 * whose result carries both the error text and the capture as it stood. The last test skips the
 * steps and calls read_material_header directly.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
#include "tests/wideview/building_pass.h"

namespace corvanta {
namespace {

// The scene's quad checks as the rows of quads.csv.
std::vector<std::string> capture_quad_texts(const BuildingScene& scene) {
  std::vector<std::string> rows;
  for (const QuadCheck& check : scene.quad_checks) rows.push_back(quad_check_text(check));
  return rows;
}

using namespace pass_fixture;

TEST(BuildingCapture, AFullPassRecordsTheFaceProjectionAndQuad) {
  WideviewGuest g = prepared_guest();
  PassResult run = run_steps(g, full_pass());
  ASSERT_EQ(run.error, "");
  const BuildingScene& scene = run.capture.scene;
  ASSERT_EQ(scene.faces.size(), 1u);
  const BuildingFace& face = scene.faces[0];
  EXPECT_EQ(face.texture_size, 128u);
  EXPECT_EQ(face.source, kVertexList);
  EXPECT_EQ(face.flat_index, 0x21);
  ASSERT_EQ(face.vertices.size(), 4u);
  EXPECT_DOUBLE_EQ(face.vertices[0].x, 4.5);
  EXPECT_DOUBLE_EQ(face.vertices[3].y, -4.0);
  EXPECT_DOUBLE_EQ(face.vertices[1].z, 100.0);
  // v bytes count from the bottom of a 128-texel texture.
  EXPECT_EQ(face.uvs, (std::vector<std::pair<double, double>>{{0, 128}, {100, 128}, {0, 38}, {100, 38}}));
  ASSERT_TRUE(has_texture(face));
  // Texels are stored row by row, so this is x = 7, y = 5, with the value 1 + (21 + 35 + 0) % 250
  // = 57. A transposed copy would give 1 + (15 + 49 + 0) % 250 = 65 and fail.
  EXPECT_EQ((*face.texture)[5 * 128 + 7], testing::texture_texel(0, 7, 5));
  ASSERT_EQ(run.capture.projection_rows.size(), 1u);
  // The row pairs the guest's whole pixel with the exact position. For x, 120 + 4.5 * 118 / 100 =
  // 125.31, where 4.5 is the fractional vertex x checked above and 100 the depth.
  EXPECT_EQ(projection_row_text(run.capture.projection_rows[0]), "1,125,112,125.310000000,112.920000000");
  // The third and fourth fields are the texture the raster quad used and the face's full-size one,
  // equal here because the fifth field, the mip, is 0. The last four are the quad's UV corners: v
  // 128 and 38 become rows 0 and 90.
  EXPECT_EQ(capture_quad_texts(scene),
            std::vector<std::string>{"0,08310000,08200000,08200000,0,0,false,false,false,0,0,100,90"});
  EXPECT_EQ(run.capture.transforms_verified, 4u);
  EXPECT_EQ(run.capture.projections_continuous, 1u);
  EXPECT_EQ(run.capture.polygons.size(), 1u);
  EXPECT_EQ(scene.palette, g.m.bus.palette);
  // Both optionals hold an entry that waits for its return step, so they must be empty once the
  // pass is over.
  EXPECT_FALSE(run.capture.transform);
  EXPECT_FALSE(run.capture.projection);
}

// Each case breaks one thing in a pass that otherwise succeeds. The step indices used below are
// positions in full_pass: 0 to 2 origins, 3 and 4 transform and return, 5 and 6 projection and
// return, 7 the model texture and mirror flag, 9 the raster quad. Reordering full_pass means
// renumbering the cases.
TEST(BuildingCapture, HookErrorsAndIgnoredWords) {
  struct Case {
    const char* name;
    std::function<void(WideviewGuest&, std::vector<Step>&)> change;
    std::string error;  // empty: the pass succeeds
    // Faces are counted after a failed run too. A face is recorded at the transform's return, step
    // 4, so errors up to there leave 0 and later ones leave 1.
    std::size_t faces;
  };
  // Later steps move up by one, so a case that also edits steps by index must allow for the shift.
  auto insert_at = [](std::vector<Step>& s, std::size_t i, Step step) {
    s.insert(s.begin() + static_cast<std::ptrdiff_t>(i), std::move(step));
  };
  // Several expected texts follow from address arithmetic. The reciprocal entry for depth 100 lies
  // 2 * 100 = 0xC8 bytes past regs[8], so 0x04000000 gives 040000c8 and 0xFFFFFF80 passes the end
  // of the 32-bit range. The material header starts 4 bytes before the vertex list, so a list at 2
  // underflows and one at 0x09000004 reports 09000000. Nonpositive depth comes from a record that
  // was not filled in.
  const std::vector<Case> cases = {
      {"camera moves between origins",
       [](WideviewGuest&, std::vector<Step>& s) {
         // The hook runs just before the second origin step, so the first origin was taken with
         // another camera than the second.
         s[1].before = [](WideviewGuest& g) { g.set_camera(kCamX, kCamY + 1, kCamZ); };
       },
       "Building capture camera changed within scene", 0},
      {"origin subtraction", [](WideviewGuest&, std::vector<Step>& s) { s[2].regs[1] += 1; },
       "Building origin/camera subtraction mismatch", 0},
      {"transform before the origins", [](WideviewGuest&, std::vector<Step>& s) { s.erase(s.begin(), s.begin() + 3); },
       "Missing raw building offset", 0},
      {"a new x origin forgets y and z",
       [&](WideviewGuest&, std::vector<Step>& s) { insert_at(s, 3, origin_steps()[0]); },
       "Missing raw building offset", 0},
      {"nested transform", [&](WideviewGuest&, std::vector<Step>& s) { insert_at(s, 4, transform_step()); },
       "Nested building transform", 0},
      {"ignored transform word keeps the open one",
       [&](WideviewGuest& g, std::vector<Step>& s) {
         // The extra step would be a nested transform, as in the case above. With a different
         // instruction word in memory it is skipped, and the transform already open still
         // completes into one face.
         g.put32(0x030018A8, 0xE8B20039);
         insert_at(s, 4, transform_step(0x030018A4));
       },
       "", 1},
      {"transform mismatch", [](WideviewGuest& g, std::vector<Step>&) { g.put_words(kOutputRecords + 20, {15, 6, 101}); },
       "Building transform mismatch at 02002014: [15, 6, 101] != [15, 6, 100]", 0},
      {"positive return records no face", [](WideviewGuest&, std::vector<Step>& s) { s[4].regs[0] = 1; },
       "Descriptor without source face", 0},
      {"nested projection",
       [&](WideviewGuest&, std::vector<Step>& s) { insert_at(s, 6, projection_steps()[0]); },
       "Nested building projection", 1},
      {"ignored projection word",
       [](WideviewGuest& g, std::vector<Step>&) { g.put32(0x03001720, 0); }, "", 1},
      {"screen mismatch", [](WideviewGuest&, std::vector<Step>& s) { s[6].regs[5] = 126; },
       "Building screen projection mismatch: [126, 112] != [125, 112]", 1},
      {"nonpositive depth",
       [](WideviewGuest&, std::vector<Step>& s) { s[5].regs[2] = kOutputRecords + 0x100; },
       "Building projection has nonpositive depth", 1},
      {"reciprocal overflow", [](WideviewGuest&, std::vector<Step>& s) { s[5].regs[8] = 0xFFFFFF80; },
       "Reciprocal address overflow", 1},
      {"reciprocal region", [](WideviewGuest&, std::vector<Step>& s) { s[5].regs[8] = 0x04000000; },
       "Building address region 040000c8", 1},
      {"header underflow", [](WideviewGuest&, std::vector<Step>& s) { s[3].regs[0] = 2; }, "Material header underflow",
       0},
      {"vertex list region", [](WideviewGuest&, std::vector<Step>& s) { s[3].regs[0] = 0x09000004; },
       "Building address region 09000000", 0},
      {"64-texel uv mismatch",
       [](WideviewGuest& g, std::vector<Step>&) {
         // Flags 0x18 select a 64-texel texture with UV bytes, so a v byte of 0 must come out as
         // 63. Words 3 and 4 of the 20-byte output record hold u and v, hence the offset of 12.
         put_quad(g, 0x18);
         g.put_words(kOutputRecords + 12, {0, 62});
       },
       "64x64 UV mismatch at 02002000: [0, 62] != [0, 63]", 1},
      {"missing model texture",
       [](WideviewGuest& g, std::vector<Step>& s) {
         // The correct v of 63 lets the UV check pass, so that the run gets as far as the absent
         // texture.
         put_quad(g, 0x18);
         g.put_words(kOutputRecords + 12, {0, 63});
         s[7].regs[1] = 0;
       },
       "Missing 64x64 model texture", 1},
      {"flat face without model texture",
       [](WideviewGuest& g, std::vector<Step>& s) {
         // Flags 0 carry no UV bytes, so a zero texture pointer is accepted. The raster quad step
         // is dropped as well.
         put_quad(g, 0x00);
         s[7].regs[1] = 0;
         s.pop_back();
       },
       "", 1},
      {"raster quad without descriptor", [](WideviewGuest&, std::vector<Step>& s) { s[9].regs[4] = kQuadDescriptor + 4; },
       "Raster quad without source face", 1},
      {"untextured raster quad ignored",
       [](WideviewGuest&, std::vector<Step>& s) {
         // Descriptor and texture pointer are both zero here. A nonzero descriptor that matches no
         // face is an error instead, as the case above shows.
         s[9].regs[4] = 0;
         s[9].regs[6] = 0;
       },
       "", 1},
      {"mip 3", [](WideviewGuest&, std::vector<Step>& s) { s[9].regs[7] = 3; }, "Unsupported material mip 3", 1},
      {"pointer mismatch", [](WideviewGuest&, std::vector<Step>& s) { s[9].regs[6] = kTextures + 0x4000; },
       "Material texture pointer mismatch", 1},
      {"material uv mismatch", [](WideviewGuest& g, std::vector<Step>&) { g.put32(kQuadUvs + 12, 91); },
       "Material UV mismatch: [100, 90] != [100, 91]", 1},
      {"second raster quad", [](WideviewGuest&, std::vector<Step>& s) { s.push_back(s.back()); },
       "Inconsistent quad material/source association", 1},
  };
  // Guest and steps are rebuilt for each case, so one case's pokes cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WideviewGuest g = prepared_guest();
    std::vector<Step> steps = full_pass();
    c.change(g, steps);
    PassResult run = run_steps(g, steps);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(run.capture.scene.faces.size(), c.faces);
  }
}

// Mip 2 takes the third texture pair of the material table, at + 0x10000, and shifts the full-size
// corners right by 2: 100 becomes 25 and 90 becomes 22, its half dropped. The fourth field still
// names the full-size texture.
TEST(BuildingCapture, MipTwoShiftsTheExpectedCoordinates) {
  WideviewGuest g = prepared_guest();
  std::vector<Step> steps = full_pass();
  steps.back().regs[7] = 2;
  steps.back().regs[6] = kTextures + 0x10000;
  g.put_words(kQuadUvs, {0, 0, 25, 22});
  PassResult run = run_steps(g, steps);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.capture.scene.quad_checks.empty());
  EXPECT_EQ(quad_check_text(run.capture.scene.quad_checks[0]),
            "0,08310000,08210000,08200000,2,0,false,false,false,0,0,25,22");
}

TEST(BuildingCapture, MirroredMaterialTakesItsMirrorsFromTheCorners) {
  WideviewGuest g = prepared_guest();
  g.put_words(kQuadDescriptor + 8, {10, 20, 100, 128});  // u falls while x grows: mirrored in u
  g.put_words(kQuadDescriptor + 40, {50, 60, 0, 38});
  // Mirroring replaces u by 128 - u, so the corners 100 and 0 become 28 and 128. The v rows stay
  // at 0 and 90.
  g.put_words(kQuadUvs, {28, 0, 128, 90});
  std::vector<Step> steps = full_pass();
  steps[7].regs[3] = 1;  // mirror flag
  PassResult run = run_steps(g, steps);
  ASSERT_EQ(run.error, "");
  ASSERT_FALSE(run.capture.scene.quad_checks.empty());
  EXPECT_EQ(quad_check_text(run.capture.scene.quad_checks[0]),
            "0,08310000,08200000,08200000,0,0,true,false,false,28,0,128,90");
  // The face's geometry would mirror v, but the corners decide both mirrors.
  const FaceVertex& v0 = run.capture.scene.faces[0].vertices[0];
  // Vertex 0 has u = 0, which the mirror turns into 128. Its v stays at 128, where a mirrored v
  // would be 0.
  EXPECT_EQ(v0.u, 128);
  EXPECT_EQ(v0.v, 128);
}

// No transform runs here, so the record at + 0x100 has no fractional vertex behind it. The whole
// pixel is still checked, 120 + 5 * 118 / 100 = 125.9 giving 125, but the two continuous fields
// stay empty and the projection counts as plain.
TEST(BuildingCapture, ProjectionOfAnUnknownRecordIsPlain) {
  WideviewGuest g = prepared_guest();
  g.put_words(kOutputRecords + 0x100, {5, 6, 100});
  std::vector<Step> steps = origin_steps();
  for (auto s : projection_steps()) {
    s.regs[2] = kOutputRecords + 0x100;
    steps.push_back(s);
  }
  PassResult run = run_steps(g, steps);
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.capture.projection_rows.size(), 1u);
  EXPECT_EQ(projection_row_text(run.capture.projection_rows[0]), "1,125,112,,");
  EXPECT_EQ(run.capture.projections_plain, 1u);
}

TEST(BuildingCapture, WrappingArithmeticOnExtremeWords) {
  WideviewGuest g = prepared_guest();
  // Offsets at the ends of the 32-bit range: the integer results wrap.
  g.set_camera(INT32_MIN, INT32_MAX, INT32_MIN);
  // In each origin step the two registers must add up to the camera word modulo 2^32. For x,
  // 0x7FFFFFFF + 1 wraps to 0x80000000, which is INT32_MIN.
  std::vector<Step> steps = {{0x0800E045, {{0, 0x7FFFFFFF}, {1, 0x00000001}}, {}},
                             {0x0800E04F, {{0, 0x7FFFFFFF}, {1, 0}}, {}},
                             {0x0800E059, {{0, 0x80000000}, {1, 0}}, {}},
                             transform_step()};
  g.put_vertex_list(0, 0x10, {{-32768, 32767, 32767}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}});
  PassResult run = run_steps(g, steps);
  ASSERT_EQ(run.error, "");
  // No return step follows, so the transform is still open and its vertices are read from there,
  // not from a face.
  ASSERT_TRUE(run.capture.transform);
  const BuildingVertex& v = run.capture.transform->vertices[0];
  // The high halves of the offsets are 32767, 32767 and -32768. They combine with the vertex
  // (-32768, 32767, 32767) to -65535, 65534 and -65535, all beyond 16 bits, so the sums must be
  // kept wider than the vertex words.
  EXPECT_EQ(v.ix, -32768 - 32767);
  EXPECT_EQ(v.iy, 32767 + 32767);
  EXPECT_EQ(v.iz, -32768 - 32767);
}

// Three vertices mean 64 texels whatever the flags; four mean 128 unless bit 0x08 is set. Bit 0x10
// says that UV bytes follow. A v byte of 10 becomes 63 - 10 = 53 in the small size but 128 - 10 =
// 118 in the large one.
TEST(MaterialHeader, SizesAndTextureCoordinates) {
  struct Case {
    std::uint32_t n;
    std::uint8_t flags;
    std::uint64_t size;
    double v;  // the first uv's v for a v byte of 10
  };
  const std::vector<Case> cases = {{3, 0x10, 64, 53}, {3, 0x00, 64, -1}, {4, 0x18, 64, 53},
                                   {4, 0x10, 128, 118}, {4, 0x00, 128, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.n << " " << int(c.flags));
    WideviewGuest g = testing::make_wideview_guest();
    g.put_vertex_list(7, c.flags, std::vector<std::array<std::int16_t, 3>>(c.n), {{3, 10}, {0, 0}, {0, 0}, {0, 0}});
    // The uv bytes lie right after the n records.
    g.put8(kVertexList + 6 * c.n, 3);
    g.put8(kVertexList + 6 * c.n + 1, 10);
    auto h = read_material_header(g.m, kVertexList, c.n);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->texture_size, c.size);
    EXPECT_EQ(h->flat_index, 7);
    // A v of -1 in the table marks a header without UV bytes.
    if (c.v < 0) {
      EXPECT_TRUE(h->uvs.empty());
    } else {
      ASSERT_EQ(h->uvs.size(), c.n);
      EXPECT_EQ(h->uvs[0], (std::pair<double, double>{3, c.v}));
    }
  }
}

}  // namespace
}  // namespace corvanta
