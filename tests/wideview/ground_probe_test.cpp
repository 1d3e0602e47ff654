/*
 * Checks the ground probe on emulated memory built in code. The samplers come first: one reads the
 * colour through the BG2 registers, the other from the camera model, and the tests compare them
 * with a map whose texels are computable. The tests then run probe_ground whole, once per refused
 * register or bounds setting, once with a sampler that lies about one pixel, and once to its full
 * output directory. Refusals must leave no directory behind. The last test covers the CSV writer,
 * which takes a finished GroundModel and a path that does not exist yet.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/platform/files.h"
#include "src/wideview/ground_projection.h"
#include "tests/support/ppm_file.h"
#include "tests/support/scene_exports.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/video_scene.h"

namespace corvanta {
namespace {

using testing::ScratchDir;
using testing::set_io16;
using testing::set_io32;

using testing::put_iwram_word;

gba::MemMap probe_bus() { return testing::probe_ground_bus(); }

// A 128 x 128 checker map of two 256-colour tiles in BG2; texel (0, 0) of
// tile 2 is transparent. Parameters identity: u = BG2X / 256 + x.
constexpr std::uint16_t kCheckerCnt = 0x1C88;  // 256 colours, character block 2, screen block 28

// Gives the palette index expected at a map texel, for non-negative u and v. Tiles 1 and 2
// alternate, and the index is tile * 16 + x + y within the tile. For (13, 5): tile 1 + (1 + 0) % 2
// = 2, x = 5, y = 5, so the index is 42.
std::uint8_t checker_texel(std::int32_t u, std::int32_t v) {
  const int tile = 1 + (u / 8 + v / 8) % 2;
  const int x = u % 8, y = v % 8;
  if (tile == 2 && x == 0 && y == 0) return 0;
  return static_cast<std::uint8_t>(tile * 16 + x + y);
}

gba::MemMap checker_bus(bool wrap, std::uint32_t bg2x, std::uint32_t bg2y) {
  gba::MemMap bus = gba::MemMap::create({});
  // Every index gets its own colour, since 255 * 97 = 24735 still fits in 15 bits. A wrong texel
  // index therefore shows as a wrong colour. Bit 15 is set on purpose: the samplers must return
  // colours without it.
  for (int i = 0; i < 256; ++i) testing::set_color(bus, static_cast<std::size_t>(i), static_cast<std::uint16_t>(0x8000 | i * 97));
  // Passing (t - 1) * 8 + x as u makes checker_texel pick tile t, so the tile data and the
  // expected values come from one formula.
  for (int t = 1; t <= 2; ++t)
    testing::put_tile8(bus, 0x8000 + static_cast<std::size_t>(t) * 64,
                       [t](int x, int y) { return checker_texel((t - 1) * 8 + x, y); });
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) bus.vram[28 * 0x800 + r * 16 + c] = static_cast<std::uint8_t>(1 + (c + r) % 2);
  set_io16(bus, 0x00, 0x0401);
  // Bit 13 of the control is the affine wrap flag; without it, points off the map show the
  // backdrop.
  set_io16(bus, 0x0C, static_cast<std::uint16_t>(kCheckerCnt | (wrap ? 0x2000 : 0)));
  set_io16(bus, 0x20, 256);
  set_io16(bus, 0x26, 256);
  set_io32(bus, 0x28, bg2x);
  set_io32(bus, 0x2C, bg2y);
  return bus;
}

TEST(GroundProbe, AnchoredSamplerReadsTheCheckerMap) {
  struct Case {
    const char* name;
    bool wrap;
    std::uint32_t bg2x, bg2y;
    double x, y;
    std::optional<std::pair<std::int32_t, std::int32_t>> texel;  // none: the backdrop
  };
  // BG2X and BG2Y are signed 28-bit numbers with 8 fraction bits. 0x180 is 1.5, so x = 2 gives 3.5
  // and texel 3. 0x0FFFFF00 is -256, or texel -1, which wraps to 127. 0xF0000100 keeps only 0x100,
  // so it adds 1.
  const std::vector<Case> cases = {
      {"inside", false, 0, 0, 13, 5, {{13, 5}}},
      {"fraction of the reference point rounds down", false, 0x180, 0x80, 2, 3, {{3, 3}}},
      {"left of the map without wrap", false, static_cast<std::uint32_t>(-256), 0, 0, 4, std::nullopt},
      {"left of the map with wrap", true, static_cast<std::uint32_t>(-256), 0, 0, 4, {{127, 4}}},
      {"below the map without wrap", false, 0, 128 * 256, 3, 0, std::nullopt},
      {"below the map with wrap", true, 0, 128 * 256, 3, 0, {{3, 0}}},
      {"bit 27 makes the reference point negative", true, 0x0FFFFF00, 0, 0, 9, {{127, 9}}},
      {"bits above 27 are not part of it", true, 0xF0000100, 0, 0, 9, {{1, 9}}},
      {"transparent texel", false, 0, 0, 8, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gba::MemMap bus = checker_bus(c.wrap, c.bg2x, c.bg2y);
    const std::uint16_t backdrop = 0;  // palette entry 0 with bit 15 cleared
    // The palette stores index * 97 with bit 15 set, so the mask gives what the sampler should
    // return.
    const std::uint16_t expected =
        c.texel ? static_cast<std::uint16_t>(checker_texel(c.texel->first, c.texel->second) * 97 & 0x7FFF) : backdrop;
    EXPECT_EQ(sample_ground(bus, c.x, c.y, 0, 0), expected);
  }
}

TEST(GroundProbe, SampledPointsFollowTheContinuousModel) {
  const gba::MemMap bus = probe_bus();
  // At scale 1 with no offset, output pixels are guest pixels, so both functions must agree at the
  // same whole coordinates.
  const auto whole = ground_sample_points(bus, 1, 0, 0, 0, 160);
  ASSERT_EQ(whole.size(), 240u * 160);
  for (int y = 0; y < 160; y += 7)
    for (int x = 0; x < 240; x += 5)
      ASSERT_EQ(whole[y * 240 + x], sample_continuous_ground(bus, x, y, 0, 0)) << x << "," << y;
  // Rows 3..5 of the 3x picture moved by one camera unit: plane offset 160.
  const auto part = ground_sample_points(bus, 3, 65536, -32768, 3, 6);
  ASSERT_EQ(part.size(), 720u * 3);
  // The part starts at output row 3, so index 720 + 10 is row 4, column 10, which is guest point
  // (10 / 3, 4 / 3). The offsets become 65536 * 160 / 65536 = 160 and -32768 * 160 / 65536 = -80
  // plane units.
  EXPECT_EQ(part[720 + 10], sample_continuous_ground(bus, 10 / 3.0, 4 / 3.0, 160, -80));
}

// Every refusal comes before the directory exists.
TEST(GroundProbe, RefusesDisplaysAndBoundsItCannotModel) {
  const std::string display = "Ground probe requires enabled affine BG2 mode 1 without forced blank or mosaic";
  const std::string model = "Ground continuous model requires symmetric USA camera bounds and axis-aligned BG2";
  struct Case {
    const char* name;
    std::function<void(gba::MemMap&)> change;
    std::string error;
  };
  // Each display case alters one condition: the mode in bits 0 to 2, forced blank in bit 7, the
  // BG2 enable in bit 10, or the mosaic flag in bit 6 of BG2's control. The remaining cases keep
  // the display valid, so the bounds and matrix checks are reached.
  const std::vector<Case> cases = {
      {"mode 0", [](gba::MemMap& b) { set_io16(b, 0, 0x1740); }, display},
      {"forced blank", [](gba::MemMap& b) { set_io16(b, 0, 0x17C1); }, display},
      {"background 2 off", [](gba::MemMap& b) { set_io16(b, 0, 0x1341); }, display},
      {"mosaic on background 2", [](gba::MemMap& b) { set_io16(b, 0x0C, 0x3CCA); }, display},
      {"right 161", [](gba::MemMap& b) { put_iwram_word(b, 0x58, 161); }, model},
      {"top 21", [](gba::MemMap& b) { put_iwram_word(b, 0x54, 21); }, model},
      {"bounds far apart overflow no 32-bit sum",
       [](gba::MemMap& b) {
         // In 32-bit arithmetic INT32_MIN + (INT32_MIN + 200) wraps to 200, which could pass for
         // an ordinary sum of bounds. The true sum is far below zero and must be refused.
         put_iwram_word(b, 0x50, INT32_MIN);
         put_iwram_word(b, 0x58, INT32_MIN + 200);
       },
       model},
      {"BG2PB", [](gba::MemMap& b) { set_io16(b, 0x22, 1); }, model},
      {"BG2PC", [](gba::MemMap& b) { set_io16(b, 0x24, 0xFFFF); }, model},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    gba::MemMap bus = probe_bus();
    c.change(bus);
    auto r = probe_ground(bus, dir / "probe");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_FALSE(std::filesystem::exists(dir / "probe"));
  }
}

// Flipping the lowest colour bit at a single point is the smallest error the self-check can meet.
// Everywhere else the real sampler answers, so the reported coordinates can only be 17,9.
std::uint16_t faulty_sampler(const gba::MemMap& bus, double x, double y, double dx, double dy) {
  const std::uint16_t colour = sample_ground(bus, x, y, dx, dy);
  return x == 17 && y == 9 ? static_cast<std::uint16_t>(colour ^ 1) : colour;
}

TEST(GroundProbe, SelfCheckNamesTheFirstWrongPixel) {
  ScratchDir dir;
  auto r = probe_ground(probe_bus(), dir / "probe", faulty_sampler);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Ground sampler mismatch at 17,9");
  EXPECT_FALSE(std::filesystem::exists(dir / "probe"));
}

TEST(GroundProbe, WritesBothModelsAndTheirShifts) {
  ScratchDir dir;
  gba::MemMap bus = probe_bus();
  set_io16(bus, 0, 0x0401);  // background 2 alone passes as well
  ASSERT_TRUE(probe_ground(bus, dir / "probe"));
  const auto out = dir / "probe";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out), std::filesystem::directory_iterator()), 24);

  const std::string samples = testing::read_file(out / "samples.csv");
  const auto lines = testing::text_lines(samples);
  // One header plus 2 models * 2 axes * 4 deltas = 17 lines.
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(lines[0], "model,axis,delta_raw,delta_reference_8,changed_pixels_3x");
  // The rows must come in this nesting order. The third field is the raw delta times the step of
  // 160 over 65536, so 16384 gives 40. The changed-pixel count that follows is left unchecked.
  std::size_t row = 1;
  for (const char* model : {"anchored", "continuous"})
    for (const char* axis : {"x", "y"})
      for (const char* delta : {"16384,40,", "32768,80,", "49152,120,", "65536,160,"})
        EXPECT_TRUE(lines[row++].starts_with(fmt::format("{},{},{}", model, axis, delta))) << lines[row - 1];
  EXPECT_EQ(testing::read_file(out / "parameters.csv"),
            "model,bg2x_8,bg2y_8,pa_8,pd_8\nhardware,-8907,-11467,160,160\ncontinuous,-3200,-6400,160,160\n");

  // The anchored zero picture is the handheld's own picture, each pixel 3 x 3.
  const auto anchored = testing::read_ppm(out / "anchored-zero.ppm");
  ASSERT_EQ(anchored.width, 720u);
  const auto reference = ground_reference_render(bus);
  for (std::size_t y = 0; y < 480; y += 3)
    for (std::size_t x = 0; x < 720; x += 3)
      ASSERT_EQ(anchored.pixel(x, y), testing::widened(reference[(y / 3) * 240 + x / 3])) << x << "," << y;
  // The continuous pictures are the sampled points at 3x, shifted by the delta.
  const auto shifted = testing::read_ppm(out / "continuous-x-65536.ppm");
  const auto points = ground_sample_points(bus, 3, 65536, 0, 0, 480);
  // A stride of 97 shares no factor with the width of 720, so the checked pixels move through
  // different columns instead of staying in a few.
  for (std::size_t i = 0; i < points.size(); i += 97) ASSERT_EQ(shifted.pixels[i], testing::widened(points[i])) << i;

  EXPECT_EQ(platform::read_file(out / "source.iwram").value(), bus.iwram);
  EXPECT_EQ(platform::read_file(out / "source.io").value(), bus.io);
  EXPECT_EQ(platform::read_file(out / "source.vram").value().size(), 98304u);
  EXPECT_EQ(platform::read_file(out / "source.palette").value(), bus.palette);
  // The directory is made by one call and must be new.
  EXPECT_FALSE(probe_ground(bus, out));
}

TEST(GroundModelCsv, WritesCompleteObservationsOnly) {
  ScratchDir dir;
  GroundModel pending;
  pending.rows = {"1,2,3"};
  pending.pending = true;
  GroundModel empty;
  // Either fault alone is enough for refusal: rows with a calculation still open, or no rows at
  // all. The file must not be created in either case.
  for (const GroundModel* refused : {&pending, &empty}) {
    auto r = write_ground_model_csv(*refused, dir / "g.csv");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Ground model observation incomplete");
    EXPECT_FALSE(std::filesystem::exists(dir / "g.csv"));
  }
  GroundModel done;
  done.rows = {"7,40,160,20,140,65536,65536,-8907,-11467,160,160", "8,1,2,3,4,5,6,7,8,9,-10"};
  ASSERT_TRUE(write_ground_model_csv(done, dir / "g.csv"));
  EXPECT_EQ(testing::read_file(dir / "g.csv"),
            "frame,left,right,top,bottom,scale_x,scale_y,bg2x,bg2y,pa,pd\n"
            "7,40,160,20,140,65536,65536,-8907,-11467,160,160\n8,1,2,3,4,5,6,7,8,9,-10\n");
  // Writing again to the same path fails, so an earlier result is not overwritten.
  EXPECT_FALSE(write_ground_model_csv(done, dir / "g.csv"));
}

}  // namespace
}  // namespace corvanta
