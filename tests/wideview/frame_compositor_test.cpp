// The Enhanced-frame compositor: against the machine's own picture at three
// times the resolution, its own rules for the wide frame, the HUD cache,
// two threads against one, and golden wide frames.
#include "src/wideview/frame_compositor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/common/hash.h"
#include "src/platform/ppm.h"
#include "src/platform/threads.h"
#include "src/wideview/compose_blocks.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/row_split.h"
#include "tests/support/video_scene.h"

namespace corvanta {
namespace {

using testing::build_mode1_scene;
using testing::Mode1Scene;
using testing::set_io16;

gba::MemMap compositor_bus(const Mode1Scene& variant = {}) { return testing::mode1_scene_bus(variant); }

std::vector<ProjectedObject> decoded_objects(const gba::MemMap& bus) {
  std::vector<ProjectedObject> out;
  for (unsigned slot = 0; slot < 128; ++slot) {
    if (auto o = decode_oam_object(bus, slot); o && *o) out.push_back(std::move(**o));
  }
  return out;
}

// BG0's palette indices, each guest pixel repeated over scale x scale
// output pixels starting at the geometry's offset.
std::vector<std::uint8_t> bg0_material(const gba::MemMap& bus, const PresentationGeometry& g) {
  gba::MemMap indices = gba::MemMap::create({});
  indices.io = bus.io;
  indices.vram = bus.vram;
  for (int i = 0; i < 256; ++i) testing::set_color(indices, i, static_cast<std::uint16_t>(i));
  const auto bg0 = reference_render(indices, 0x0100, 0);
  std::vector<std::uint8_t> out(g.width * g.height);
  for (std::uint64_t y = 0; y < g.height; ++y) {
    for (std::uint64_t x = g.offset; x < g.offset + 240 * g.scale; ++x) {
      out[y * g.width + x] = static_cast<std::uint8_t>(bg0[(y / g.scale) * 240 + (x - g.offset) / g.scale]);
    }
  }
  return out;
}

struct Frame {
  gba::MemMap bus;
  SceneObjects objects;
  std::vector<std::uint8_t> material;
  FrameInputs inputs() const {
    FrameInputs in;
    in.objects = &objects;
    in.scene = &bus;
    in.material = material;
    in.palette = bus.palette;
    return in;
  }
};

Frame scene_frame(const Mode1Scene& variant, const PresentationGeometry& g) {
  Frame f{compositor_bus(variant), {}, {}};
  f.objects = build_object_list(decoded_objects(f.bus), f.bus);
  f.material = bg0_material(f.bus, g);
  return f;
}

TEST(ComposeFrame, SampledAtPixelCentresItIsTheMachinesPicture) {
  struct Variant {
    const char* name;
    Mode1Scene scene;
  };
  const Variant variants[] = {
      {"plain, one-dimensional tiles", {}},
      {"two-dimensional tiles", {.one_dimensional = false}},
      {"alpha blending", {.bldcnt = 0x3441, .bldalpha = 0x0A06}},
      {"semi-transparent objects", {.bldcnt = 0x0500, .bldalpha = 0x0C05}},
      {"brighten", {.bldcnt = 0x0097, .bldy = 6}},
      {"darken", {.bldcnt = 0x00D5, .bldy = 11}},
      {"windows with blending", {.bldcnt = 0x1D45, .bldalpha = 0x0909, .windows = true}},
      {"windows with darkening", {.bldcnt = 0x00FF, .bldy = 16, .windows = true}},
  };
  for (const Variant& v : variants) {
    const Frame f = scene_frame(v.scene, kOriginalGeometry);
    FrameInputs in = f.inputs();
    const EnhancedFrame frame = compose_frame(in, nullptr);
    gba::MemMap machine = compositor_bus(v.scene);
    for (unsigned line = 0; line < 160; ++line) machine.render_line(line);
    std::size_t mismatches = 0;
    for (std::size_t y = 0; y < 160; ++y) {
      for (std::size_t x = 0; x < 240; ++x) {
        const std::uint16_t got = frame[(3 * y + 1) * 720 + 3 * x + 1], want = machine.framebuffer[y * 240 + x];
        if (got != want && mismatches++ < 5) ADD_FAILURE() << v.name << " at " << x << "," << y << ": " << got << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0u) << v.name;
  }
}

// A bus with a 15-bit colour per palette index, every layer off but the
// ones a case turns on, and no objects.
Frame empty_frame(const PresentationGeometry& g = kOriginalGeometry) {
  Frame f{gba::MemMap::create({}), {}, std::vector<std::uint8_t>(g.width * g.height)};
  for (int i = 0; i < 512; ++i) testing::set_color(f.bus, i, static_cast<std::uint16_t>(0x100 + i));
  testing::set_scene_camera(f.bus);
  f.objects.hud_layer = std::make_shared<std::vector<LayerPixel>>(240 * 160);
  return f;
}

// A screen object of one colour.
ProjectedObject solid_object(std::int32_t x, std::int32_t y, std::uint64_t w, std::uint64_t h, std::uint16_t colour,
                             std::uint16_t priority, std::uint64_t order) {
  ProjectedObject o;
  o.x = x;
  o.y = y;
  o.width = w;
  o.height = h;
  o.priority = priority;
  o.order = order;
  o.bitmap = std::make_shared<std::vector<LayerPixel>>(w * h, LayerPixel{1, colour});
  return o;
}

std::uint16_t at(const EnhancedFrame& frame, const PresentationGeometry& g, std::uint64_t x, std::uint64_t y) {
  return frame[y * g.width + x];
}

TEST(ComposeFrame, LayersAndObjectPriorities) {
  Frame f = empty_frame();
  set_io16(f.bus, 0, 0x0101);  // BG0 only
  f.material[100 * 720 + 200] = 7;
  EnhancedFrame frame = compose_frame(f.inputs(), nullptr);
  EXPECT_EQ(at(frame, kOriginalGeometry, 200, 100), 0x107);
  EXPECT_EQ(at(frame, kOriginalGeometry, 201, 100), 0x100);  // the backdrop

  // An object of priority 1 and BG0 of priority 1: the object is in front;
  // BG0 of priority 0 hides it.
  set_io16(f.bus, 0, 0x1101);
  set_io16(f.bus, 0x08, 1);
  f.objects.list = {solid_object(66, 33, 8, 8, 0x2222, 1, 256)};
  frame = compose_frame(f.inputs(), nullptr);
  EXPECT_EQ(at(frame, kOriginalGeometry, 200, 100), 0x2222);
  set_io16(f.bus, 0x08, 0);
  frame = compose_frame(f.inputs(), nullptr);
  EXPECT_EQ(at(frame, kOriginalGeometry, 200, 100), 0x107);

  // Equal priorities: the lower order is in front, whatever the list order.
  f.objects.list = {solid_object(60, 30, 8, 8, 0x3333, 2, 5 * 256), solid_object(62, 30, 8, 8, 0x4444, 2, 3 * 256)};
  frame = compose_frame(f.inputs(), nullptr);
  EXPECT_EQ(at(frame, kOriginalGeometry, 3 * 63, 3 * 31), 0x4444);
  EXPECT_EQ(at(frame, kOriginalGeometry, 3 * 61, 3 * 31), 0x3333);
}

ProjectedObject hud_anchor() { return solid_object(200, 8, 32, 32, 0x0001, 0, 256); }

TEST(ComposeFrame, HudAnchorMovesScreenObjectsToTheEdges) {
  struct Case {
    const char* name;
    PresentationGeometry geometry;
    bool anchor;
    std::uint8_t radar;
    std::int32_t x, y;
    std::uint64_t first_column, last_column;  // of the object's covered output columns
  };
  const Case cases[] = {
      {"wide, anchored: radar object at the left edge", kWideGeometry, true, 4, 8, 8, 24, 71},
      {"wide, not anchored: centred", kWideGeometry, false, 4, 8, 8, 91, 138},
      {"wide, anchored: status object at the right edge", kWideGeometry, true, 4, 150, 8, 134 + 450, 134 + 497},
      {"original, anchored, radar at half size", kOriginalGeometry, true, 0, 40, 40, 72, 95},
      {"original, not anchored: sizes act as 100", kOriginalGeometry, false, 0, 40, 40, 120, 167},
  };
  for (const Case& c : cases) {
    Frame f = empty_frame(c.geometry);
    set_io16(f.bus, 0, 0x1001);
    f.objects.list = {solid_object(c.x, c.y, 16, 16, 0x5555, 0, 256)};
    if (c.anchor) f.objects.list.push_back(hud_anchor());
    FrameInputs in = f.inputs();
    in.geometry = c.geometry;
    in.hud_sizes = {c.radar, 4, 4};
    EXPECT_EQ(hud_edge_anchored(f.objects), c.anchor);
    const EnhancedFrame frame = compose_frame(in, nullptr);
    std::uint64_t first = c.geometry.width, last = 0;
    for (std::uint64_t x = 0; x < c.geometry.width; ++x) {
      for (std::uint64_t y = 0; y < c.geometry.height; ++y) {
        if (at(frame, c.geometry, x, y) != 0x5555) continue;
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
    EXPECT_EQ(first, c.first_column) << c.name;
    EXPECT_EQ(last, c.last_column) << c.name;
  }
}

// A hires world object turned by `degrees` about its centre, 16 x 16 of one
// colour, at guest (100, 60).
ProjectedObject hires_object(double degrees, std::uint16_t colour) {
  ProjectedObject o = solid_object(100, 60, 32, 32, colour, 1, 256);
  auto source = std::make_shared<SourceBitmap>();
  source->width = 16;
  source->height = 16;
  source->pixels.assign(256, LayerPixel{1, colour});
  o.source = source;
  const double r = degrees * 3.14159265358979323846 / 180;
  o.affine = AffineParams{std::cos(r), std::sin(r), -std::sin(r), std::cos(r)};
  o.scale = {1, 1};
  o.hires = true;
  return o;
}

TEST(ComposeFrame, HiresAffineObjectsStepByOneOutputPixel) {
  Frame f = empty_frame();
  set_io16(f.bus, 0, 0x1001);
  f.objects.list = {hires_object(30, 0x6666)};
  const EnhancedFrame frame = compose_frame(f.inputs(), nullptr);
  // Some 3 x 3 block of a guest pixel is only partly covered.
  bool partial = false;
  for (std::uint64_t gy = 50; gy < 110 && !partial; ++gy) {
    for (std::uint64_t gx = 90; gx < 150 && !partial; ++gx) {
      int covered = 0;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) covered += at(frame, kOriginalGeometry, 3 * gx + dx, 3 * gy + dy) == 0x6666;
      partial = covered > 0 && covered < 9;
    }
  }
  EXPECT_TRUE(partial);
  // The same object drawn from its bitmap covers whole blocks only.
  f.objects.list[0].hires = false;
  f.objects.list[0].bitmap = std::make_shared<std::vector<LayerPixel>>(32 * 32, LayerPixel{1, 0x6666});
  const EnhancedFrame blocky = compose_frame(f.inputs(), nullptr);
  for (std::uint64_t y = 0; y < 480; ++y)
    for (std::uint64_t x = 0; x < 720; ++x)
      ASSERT_EQ(at(blocky, kOriginalGeometry, x, y), at(blocky, kOriginalGeometry, x / 3 * 3, y / 3 * 3));
}

TEST(ComposeFrame, WindowBlendAveragesHiresWorldObjectsWithTheGround) {
  Frame f = empty_frame();
  // Ground: a 256-colour affine BG2 of colour 0x0210 (index 1) everywhere.
  testing::put_tile8(f.bus, 0x8000 + 64, [](int, int) { return 1; });
  for (int i = 0; i < 256; ++i) f.bus.vram[0xE000 + i] = 1;
  testing::set_color(f.bus, 1, 0x001E);
  set_io16(f.bus, 0x0C, 0x3C08);  // wrap, screen block 28, character block 2
  set_io16(f.bus, 0x20, 256);
  set_io16(f.bus, 0x26, 256);
  // The window-blend set-up: window 0 over the whole picture, no effects in it.
  set_io16(f.bus, 0, 0x3401);
  set_io16(f.bus, 0x40, 0x00F0);
  set_io16(f.bus, 0x44, 0x00A0);
  set_io16(f.bus, 0x48, 0x0017);
  set_io16(f.bus, 0x4A, 0x0037);
  set_io16(f.bus, 0x50, 0x1044);
  set_io16(f.bus, 0x52, 0x1000);
  ProjectedObject o = hires_object(0, 0x0002);
  o.semi_transparent = true;
  f.objects.list = {o};
  EnhancedFrame frame = compose_frame(f.inputs(), nullptr);
  const std::uint16_t mixed = at(frame, kOriginalGeometry, 3 * 110, 3 * 70);
  EXPECT_EQ(mixed, (0x001E + 0x0002) / 2);
  EXPECT_EQ(at(frame, kOriginalGeometry, 3 * 50, 3 * 50), 0x001E);
  // The same object drawn from its bitmap is not mixed: the ground in
  // front shows.
  f.objects.list[0].hires = false;
  f.objects.list[0].bitmap = std::make_shared<std::vector<LayerPixel>>(32 * 32, LayerPixel{1, 0x0002});
  frame = compose_frame(f.inputs(), nullptr);
  EXPECT_NE(at(frame, kOriginalGeometry, 3 * 110, 3 * 70), mixed);
}

TEST(ComposeFrame, HudCacheHitsOnEqualContent) {
  Frame f = scene_frame({}, kWideGeometry);
  FrameInputs in = f.inputs();
  in.geometry = kWideGeometry;
  in.hud_sizes = {1, 2, 3};
  HudCache cache;
  const EnhancedFrame first = compose_frame(in, &cache);
  EXPECT_EQ(cache.rebuilds, 1u);
  EXPECT_EQ(cache.hits, 0u);
  EXPECT_EQ(first, compose_frame(in, nullptr));

  // A new scene with the same HUD content in a new shared value: a hit.
  SceneObjects copy = f.objects;
  copy.hud_layer = std::make_shared<std::vector<LayerPixel>>(*f.objects.hud_layer);
  in.objects = &copy;
  EXPECT_EQ(compose_frame(in, &cache), first);
  EXPECT_EQ(cache.hits, 1u);
  EXPECT_EQ(cache.rebuilds, 1u);

  // Changed content, sizes or geometry rebuild.
  auto changed = std::make_shared<std::vector<LayerPixel>>(*f.objects.hud_layer);
  (*changed)[0] = {1, 0x1234};
  copy.hud_layer = changed;
  (void)compose_frame(in, &cache);
  EXPECT_EQ(cache.rebuilds, 2u);
  in.hud_sizes = {1, 2, 4};
  (void)compose_frame(in, &cache);
  EXPECT_EQ(cache.rebuilds, 3u);
  (void)compose_frame(in, &cache);
  EXPECT_EQ(cache.hits, 2u);
}

// The HUD regions shift with the geometry's offset: a geometry of the same
// size at another offset gets its own HUD, not the cached one.
TEST(ComposeFrame, HudCacheRebuildsForAnotherOffset) {
  Frame f = scene_frame({}, kWideGeometry);
  FrameInputs in = f.inputs();
  in.geometry = kWideGeometry;
  in.hud_sizes = {1, 2, 3};
  HudCache cache;
  const EnhancedFrame wide = compose_frame(in, &cache);
  in.geometry.offset = 20;
  const EnhancedFrame shifted = compose_frame(in, nullptr);
  ASSERT_NE(shifted, wide);
  EXPECT_EQ(compose_frame(in, &cache), shifted);
  EXPECT_EQ(cache.rebuilds, 2u);
}

TEST(ComposeFrame, TwoThreadsComposeTheSameFrame) {
  for (const PresentationGeometry& g : {kOriginalGeometry, kWideGeometry}) {
    Frame f = scene_frame({.bldcnt = 0x3441, .bldalpha = 0x0A06, .windows = true}, g);
    f.objects.list.push_back(hires_object(30, 0x1F));
    FrameInputs in = f.inputs();
    in.geometry = g;
    in.hud_sizes = {1, 0, 2};
    in.shift = {3 * 65536 + 1234, -65536};
    set_processor_count_for_tests(1);
    const EnhancedFrame one = compose_frame(in, nullptr);
    set_processor_count_for_tests(2);
    HudCache cache;
    const EnhancedFrame two = compose_frame(in, &cache);
    platform::simulate_thread_start_failure(true);
    const EnhancedFrame fallback = compose_frame(in, nullptr);
    platform::simulate_thread_start_failure(false);
    EXPECT_EQ(one, two);
    EXPECT_EQ(one, fallback);
  }
  set_processor_count_for_tests(0);
}

// A w x h bitmap whose texels all differ, with holes.
std::vector<LayerPixel> patterned(std::uint64_t w, std::uint64_t h) {
  std::vector<LayerPixel> pixels(w * h);
  for (std::uint64_t y = 0; y < h; ++y) {
    for (std::uint64_t x = 0; x < w; ++x) {
      const bool hole = (x * 7 + y * 3) % 5 == 0;
      pixels[y * w + x] = hole ? LayerPixel{} : LayerPixel{1, static_cast<std::uint16_t>(y * 1024 + x * 33 + 1)};
    }
  }
  return pixels;
}

// A screen object of priority 1 with a patterned bitmap.
ProjectedObject plain(std::int32_t x, std::int32_t y, std::uint64_t w, std::uint64_t h, double zoom) {
  ProjectedObject o = solid_object(x, y, w, h, 0, 1, 256);
  o.bitmap = std::make_shared<std::vector<LayerPixel>>(patterned(w, h));
  o.zoom = zoom;
  return o;
}

// The set-ups the block paths are checked on against one pixel at a time:
// each blend mode with and without target layers, semi-transparent objects,
// both windows and the window-blend mix.
struct LaneCase {
  const char* name;
  Mode1Scene scene;
  bool window_blend = false;  // window 0 over all, objects through it without effects
};
const LaneCase kLaneCases[] = {
    {"no effects", {}},
    {"alpha blending", {.bldcnt = 0x3441, .bldalpha = 0x0A06}},
    {"alpha blending, every target", {.bldcnt = 0x3F7F, .bldalpha = 0x1010}},
    {"semi-transparent objects only", {.bldcnt = 0x0500, .bldalpha = 0x0C05}},
    {"brighten", {.bldcnt = 0x0097, .bldy = 6}},
    {"darken", {.bldcnt = 0x00D5, .bldy = 11}},
    {"darken, weights past 16", {.bldcnt = 0x00FF, .bldy = 31, .windows = true}},
    {"windows with blending", {.bldcnt = 0x1D45, .bldalpha = 0x0909, .windows = true}},
    {"window-blend mix", {.bldcnt = 0x1044, .bldalpha = 0x1000}, true},
};

// A case's scene with a semi-transparent and an opaque hires object and
// patterned objects, one semi-transparent, whose samples differ lane by lane.
Frame lane_case_frame(const LaneCase& c, const PresentationGeometry& g) {
  Frame f = scene_frame(c.scene, g);
  ProjectedObject world = hires_object(30, 0x1F);
  world.semi_transparent = true;
  f.objects.list.push_back(world);
  f.objects.list.push_back(hires_object(-20, 0x3E0));
  f.objects.list.push_back(plain(10, 70, 64, 32, 1));
  ProjectedObject glass = plain(150, 20, 64, 64, 1.25);
  glass.semi_transparent = true;
  f.objects.list.push_back(glass);
  if (c.window_blend) {
    set_io16(f.bus, 0, 0x3701);
    set_io16(f.bus, 0x40, 0x00F0);
    set_io16(f.bus, 0x44, 0x00A0);
    set_io16(f.bus, 0x48, 0x0017);
    set_io16(f.bus, 0x4A, 0x0037);
  }
  return f;
}

// The frame's inputs with the HUD scaled and the camera moved.
FrameInputs lane_case_inputs(const Frame& f, const PresentationGeometry& g) {
  FrameInputs in = f.inputs();
  in.geometry = g;
  in.hud_sizes = {1, 0, 2};
  in.shift = {3 * 65536 + 1234, -65536};
  return in;
}

// The number of pixels of `got` that differ from `want`, the first three reported.
std::size_t differing_pixels(const EnhancedFrame& got, const EnhancedFrame& want, const PresentationGeometry& g) {
  EXPECT_EQ(got.size(), want.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i] && differing++ < 3)
      ADD_FAILURE() << "pixel " << i % g.width << "," << i / g.width << ": " << got[i] << " != " << want[i];
  }
  return differing;
}

// Eight pixels at a time against one at a time on the wide frame (whose
// rows end in a partial block).
TEST(ComposeFrame, EightAtATimeIsOneAtATime) {
  const PresentationGeometry g = kWideGeometry;
  for (const LaneCase& c : kLaneCases) {
    SCOPED_TRACE(c.name);
    const Frame f = lane_case_frame(c, g);
    const FrameInputs in = lane_case_inputs(f, g);
    set_scalar_compose_for_tests(true);
    const EnhancedFrame one = compose_frame(in, nullptr);
    set_scalar_compose_for_tests(false);
    set_sixteen_blocks_for_tests(false);
    const EnhancedFrame eight = compose_frame(in, nullptr);
    set_sixteen_blocks_for_tests(true);
    EXPECT_EQ(differing_pixels(eight, one, g), 0u);
  }
}

// Sixteen pixels at a time against one at a time, on the wide frame and on
// a frame whose rows end in a block of eight and a partial block.
TEST(ComposeFrame, SixteenAtATimeIsOneAtATime) {
  if (!avx2_blocks_supported()) GTEST_SKIP() << "the processor has no AVX2";
  for (const PresentationGeometry& g : {kWideGeometry, PresentationGeometry{862, 480, 3, 71}}) {
    for (const LaneCase& c : kLaneCases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", width " << g.width);
      const Frame f = lane_case_frame(c, g);
      const FrameInputs in = lane_case_inputs(f, g);
      set_scalar_compose_for_tests(true);
      const EnhancedFrame one = compose_frame(in, nullptr);
      set_scalar_compose_for_tests(false);
      EXPECT_EQ(differing_pixels(compose_frame(in, nullptr), one, g), 0u);
    }
  }
}

// A scaled object's output rows that share a source row take its texels
// gathered once; composed one pixel and one row at a time they are the same.
// The bitmaps have a pattern with holes, so a row taken from the wrong
// source row, column or flip shows.
TEST(ComposeFrame, ObjectRowsSharingASourceRowAreTheSame) {
  const auto sourced = [&](std::int32_t x, std::int32_t y, bool hflip, bool vflip, double zoom) {
    ProjectedObject o = plain(x, y, 32, 16, zoom);
    auto source = std::make_shared<SourceBitmap>();
    source->width = 48;
    source->height = 24;
    source->pixels = patterned(48, 24);
    o.source = source;
    o.scale = {1, 1};
    o.hires = true;
    o.hflip = hflip;
    o.vflip = vflip;
    return o;
  };
  struct Case {
    const char* name;
    std::vector<ProjectedObject> objects;
  };
  const Case cases[] = {
      {"screen object", {plain(50, 40, 16, 8, 1)}},
      {"zoomed by 1.7", {plain(30, 20, 16, 16, 1.7)}},
      {"shrunk to 0.3", {plain(30, 20, 32, 32, 0.3)}},
      {"cut by the frame's edges", {plain(-7, -5, 32, 16, 1), plain(230, 150, 32, 16, 1.25)}},
      {"overlapping, back to front", {plain(40, 40, 32, 32, 1), plain(52, 47, 16, 16, 2)}},
      {"high-resolution source", {sourced(60, 30, false, false, 1)}},
      {"high-resolution source, flipped", {sourced(60, 30, true, true, 1.5)}},
      {"high-resolution source, flipped vertically", {sourced(10, 90, false, true, 0.8)}},
  };
  for (const PresentationGeometry& g : {kOriginalGeometry, kWideGeometry}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << ", width " << g.width);
      Frame f = empty_frame(g);
      set_io16(f.bus, 0, 0x1001);
      FrameInputs in = f.inputs();
      in.geometry = g;
      in.shift = {3 * 65536 + 1234, -65536 / 3};
      const EnhancedFrame none = compose_frame(in, nullptr);
      f.objects.list = c.objects;
      set_scalar_compose_for_tests(true);
      const EnhancedFrame each_row = compose_frame(in, nullptr);
      set_scalar_compose_for_tests(false);
      EXPECT_NE(each_row, none);
      EXPECT_EQ(differing_pixels(compose_frame(in, nullptr), each_row, g), 0u);
    }
  }
}

// Composed into kept buffers after frames with other objects, a frame is
// the frame composed afresh: the samples earlier objects left are cleared,
// also in columns of their rows that the new objects do not reach.
TEST(ComposeFrame, KeptBuffersHoldNothingOfEarlierObjects) {
  const PresentationGeometry g = kWideGeometry;
  Frame f = empty_frame(g);
  set_io16(f.bus, 0, 0x1001);
  FrameInputs in = f.inputs();
  in.geometry = g;
  const std::vector<std::vector<ProjectedObject>> frames = {
      {plain(10, 20, 64, 32, 1), plain(150, 60, 32, 32, 2)},
      {plain(40, 24, 16, 16, 1)},   // rows drawn before, fewer columns
      {},                           // nothing
      {plain(200, 100, 32, 16, 1.5), plain(0, 100, 8, 8, 1)},  // the same rows, far apart
      {plain(100, 104, 8, 8, 1)},   // the columns between them
      {plain(-20, 150, 300, 40, 1)},  // cut by both edges
  };
  ComposeBuffers buffers;
  EnhancedFrame kept;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    f.objects.list = frames[i];
    compose_frame_into(in, nullptr, buffers, kept);
    EXPECT_EQ(differing_pixels(kept, compose_frame(in, nullptr), g), 0u);
  }
}

// ---- Golden wide frames, kept as FNV-1a hashes of the pixels ----

std::uint64_t frame_hash(const EnhancedFrame& frame) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::uint16_t p : frame) {
    h = fnv1a_update_byte(h, static_cast<std::uint8_t>(p));
    h = fnv1a_update_byte(h, static_cast<std::uint8_t>(p >> 8));
  }
  return h;
}

void expect_golden(const EnhancedFrame& frame, const PresentationGeometry& g, std::uint64_t golden, const char* name) {
  const std::uint64_t h = frame_hash(frame);
  if (h == golden) return;
  const auto path = std::filesystem::path(CORVANTA_BINARY_DIR) / fmt::format("golden-{}-{:016x}.ppm", name, h);
  std::filesystem::remove(path);
  (void)write_ppm(path, frame, static_cast<std::uint32_t>(g.width), static_cast<std::uint32_t>(g.height));
  ADD_FAILURE() << name << ": hash " << fmt::format("{:016x}", h) << ", picture in " << path;
}

TEST(ComposeFrame, GoldenWideFrames) {
  const PresentationGeometry g = kWideGeometry;
  {
    Frame f = scene_frame({.bldcnt = 0x3441, .bldalpha = 0x0A06}, g);
    FrameInputs in = f.inputs();
    in.geometry = g;
    in.shift = {5 * 65536, 2 * 65536};
    expect_golden(compose_frame(in, nullptr), g, 0x92afdf7ad4c79b7bull, "wide");
  }
  {
    Frame f = scene_frame({}, g);
    FrameInputs in = f.inputs();
    in.geometry = g;
    in.hud_sizes = {1, 1, 1};
    expect_golden(compose_frame(in, nullptr), g, 0x5cff47ad7055807eull, "hud-65");
  }
  {
    Frame f = scene_frame({}, g);
    ProjectedObject o = hires_object(35, 0);
    o.source = f.objects.list[3].source;  // the 64 x 64 sprite's own pixels
    o.width = o.height = 64;
    o.x = 150;
    o.y = 50;
    f.objects.list.push_back(o);
    FrameInputs in = f.inputs();
    in.geometry = g;
    expect_golden(compose_frame(in, nullptr), g, 0x4c883da9631ea671ull, "rotated-hires");
  }
}

}  // namespace
}  // namespace corvanta
