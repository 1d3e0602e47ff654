#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/wideview/building_material.h"
#include "src/wideview/camera_preview.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/row_split.h"
#include "tests/support/counting_new.h"
#include "tests/wideview/building_pass.h"
#include "tests/support/wideview_guest.h"

namespace corvanta {
namespace {

using testing::WideviewGuest;

constexpr CameraWords kCamera{0x00100000, 0x00080000, 0x00640000};

// A scene of the live display at `frame` with camera x moved by dx.
SceneRecord live_scene(const WideviewGuest& g, std::uint64_t frame, std::int32_t dx = 0) {
  SceneRecord s{std::make_unique<gba::MemMap>(gba::MemMap::create({})), {}, {}, std::nullopt, frame, kCamera, 0, 0};
  s.camera[0] += dx;
  s.graphics->io = g.m.bus.io;
  s.graphics->iwram = g.m.bus.iwram;
  s.graphics->vram = g.m.bus.vram;
  s.graphics->palette = g.m.bus.palette;
  s.graphics->oam = g.m.bus.oam;
  return s;
}

void accept_at(CameraPreview& p, const WideviewGuest& g, std::uint64_t frame, std::int32_t dx = 0) {
  accept_scene(p, live_scene(g, frame, dx));
}

std::optional<EnhancedFrame> render_at(CameraPreview& p, WideviewGuest& g, std::uint64_t frame,
                                       const PresentationSettings& settings = {}) {
  g.m.bus.frames = frame;
  const auto pixels = render_frame(p, g.m.bus, settings);
  if (!pixels) return std::nullopt;
  return EnhancedFrame(pixels->begin(), pixels->end());
}

std::vector<std::string> event_names(const CameraPreview& p) {
  std::vector<std::string> names;
  for (const auto& e : p.events.list()) names.push_back(e.event);
  return names;
}

TEST(RenderFrame, SettingsEventOnTheFirstCallAndOnEachChange) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  EXPECT_FALSE(render_at(p, g, 1));
  EXPECT_FALSE(render_at(p, g, 2));
  PresentationSettings narrow;
  narrow.aspect = AspectMode::Original;
  EXPECT_FALSE(render_at(p, g, 3, narrow));
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[0], (PreviewEvent{1, "settings",
                                       "Settings { renderer: Enhanced  textures: Perspective  hud: Settings { radar: "
                                       "Original  status: Original  messages: Original }  aspect: Wide }"}));
  EXPECT_EQ(p.events[1].frame, 3u);
  EXPECT_NE(p.events[1].reason.find("aspect: Original"), std::string::npos);
  EXPECT_EQ(p.original_frames, 3u);
}

TEST(RenderFrame, SceneTimeBracketsAndFrameSizes) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 100, 0x20000);
  accept_at(p, g, 102, 0x10000);
  accept_at(p, g, 104);
  ASSERT_TRUE(p.previous);
  p.presentation_time = 97;

  // T = 98: the scene of frame 100 alone.
  auto alone = render_at(p, g, 104);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 854u * 480u);
  EXPECT_EQ(p.presented, 100u);
  EXPECT_EQ(p.presentation_time, 100.0);
  EXPECT_EQ(p.blended_frames, 0u);

  // T = 101: frames 100 and 102 at alpha 0.5.
  PresentationSettings narrow;
  narrow.aspect = AspectMode::Original;
  auto bracketed = render_at(p, g, 107, narrow);
  ASSERT_TRUE(bracketed);
  EXPECT_EQ(bracketed->size(), 720u * 480u);
  EXPECT_EQ(p.presented, 102u);
  EXPECT_EQ(p.presentation_time, 101.0);
  EXPECT_EQ(p.blended_frames, 1u);
  EXPECT_EQ(p.preview_frames, 2u);
  EXPECT_EQ(p.status, "Camera preview");
  ASSERT_TRUE(presented_scene(p));
  EXPECT_EQ(presented_scene(p)->frame, 102u);
}

TEST(RenderFrame, OriginalRendererKeepsTheScenes) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 10);
  PresentationSettings original;
  original.renderer = RendererMode::Original;
  EXPECT_FALSE(render_at(p, g, 11, original));
  EXPECT_EQ(p.status, "Original output selected");
  for (std::uint64_t f = 12; f <= 30; f += 2) {
    accept_at(p, g, f);
    EXPECT_FALSE(render_at(p, g, f, original));
  }
  EXPECT_EQ(p.original_frames, 11u);
  EXPECT_EQ(p.presentation_time, 10.0);
  // Back to Enhanced: six frames behind at once (T = 25).
  EXPECT_TRUE(render_at(p, g, 31));
  EXPECT_EQ(p.presented, 26u);
  EXPECT_EQ(p.status, "Camera preview");
}

TEST(RenderFrame, GuestMenuLogsOncePerVisitAndDropsTheScenes) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 10);
  g.put16(0x04000000, 0x0101);
  for (std::uint64_t f = 11; f <= 13; ++f) EXPECT_FALSE(render_at(p, g, f));
  EXPECT_FALSE(p.current);
  // Back in the game: a scene, then the menu again.
  g.put16(0x04000000, 0x1401);
  accept_at(p, g, 14);
  EXPECT_TRUE(render_at(p, g, 14));
  g.put16(0x04000000, 0x0101);
  EXPECT_FALSE(render_at(p, g, 15));
  EXPECT_FALSE(render_at(p, g, 16));
  EXPECT_EQ(event_names(p), (std::vector<std::string>{"settings", "menu", "menu"}));
  EXPECT_EQ(p.events[1], (PreviewEvent{11, "menu", "guest menu display"}));
  EXPECT_EQ(p.events[2].frame, 15u);
  EXPECT_EQ(p.original_frames, 5u);
}

TEST(RenderFrame, StaleSceneFallsBackAfter13Frames) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 10);
  ASSERT_TRUE(render_at(p, g, 11));
  g.m.bus.vram[5] ^= 1;
  EXPECT_TRUE(render_at(p, g, 23));
  EXPECT_FALSE(render_at(p, g, 24));
  EXPECT_EQ(p.events[p.events.size() - 2],
            (PreviewEvent{24, "stale_state",
                          "camera=true bounds=true controls=true vram=false oam=true palette=true pending=false"}));
  EXPECT_EQ(p.events.back(), (PreviewEvent{24, "fallback", "Scene refresh timeout"}));
}

TEST(RenderFrame, PaletteOnlyChangeRefreshesTheScene) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 10);
  g.put16(0x05000002, 0x1234);
  ASSERT_TRUE(render_at(p, g, 30));
  EXPECT_EQ(p.current->graphics->palette, g.m.bus.palette);
  EXPECT_EQ(p.rejected_scenes, 0u);
}

TEST(RenderFrame, DisplayModeChangeFallsBack) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 10);
  g.put16(0x04000000, 0x1402);  // mode 2
  EXPECT_FALSE(render_at(p, g, 11));
  EXPECT_EQ(p.last_fallback, "Display mode/OBJ-window transition");
}

// The on-foot player (record P, position record E) with an object whose
// root belongs to P.
TEST(RenderFrame, PublishesTheAimPresentation) {
  constexpr std::uint32_t kP = 0x02001000, kE = 0x02001300, kH = 0x02001200;
  WideviewGuest g = testing::make_presentation_guest();
  g.put32(0x08070000, 2);
  g.put32(0x02000F10, kP);
  g.put32(kP + 8, 2);
  g.put32(kP + 16, 0x08070000);
  g.put32(kP + 24, kE);
  g.put32(kP + 28, kH);
  g.put32(kH, kE);
  g.put32(kH + 48, kP);
  g.put32(kE, 100 << 16);
  g.put32(kE + 4, 50 << 16);
  CameraPreview p;
  accept_at(p, g, 10);
  ProjectedObject player;
  player.scale = {2, 1.5};
  player.root = ObjectRoot{kP, kE, {100, 50}, {110, 70}, false};
  player.bitmap = std::make_shared<const std::vector<LayerPixel>>();
  ProjectedObject other = player;
  other.root->parent = kP + 4;
  p.current->objects.list = {other, player};
  ASSERT_TRUE(render_at(p, g, 11));
  EXPECT_TRUE(p.aim.found);
  EXPECT_EQ(p.aim.presented_x, 67 + 3 * 110.0);
  EXPECT_EQ(p.aim.presented_y, 3 * 70.0);
  EXPECT_EQ(p.aim.world_x, 100.0);
  EXPECT_EQ(p.aim.scale_x, 6.0);
  EXPECT_EQ(p.aim.scale_y, 4.5);
  EXPECT_EQ(p.aim.frame_width, 854u);
  EXPECT_EQ(p.aim.player_record, kP);

  // In a vehicle nothing is published.
  g.put32(kP + 8, 4);
  g.put32(0x08070000, 4);
  ASSERT_TRUE(render_at(p, g, 12));
  EXPECT_FALSE(p.aim.found);
}

// A face without its material just beyond the right edge of the wide view
// comes into view when the presentation moves toward the older scene,
// whose camera is 8 units further right. The face sits where it shows at
// every camera offset above 3 units: alpha 0.5 (4 units) cannot be drawn,
// and the nearest drawable alpha is 0.625.
TEST(RenderFrame, MaterialClampPresentsTheNearestDrawableTime) {
  constexpr MaterialGeometry kWide{854, 480, 3, 67};
  auto scene_at = [](double x0) {
    BuildingScene s;
    BuildingFace f;
    f.vertices = {{x0, 5, 100, 0, 0}, {x0 + 10, 5, 100, 64, 0}, {x0 + 10, -5, 100, 64, 64}, {x0, -5, 100, 0, 64}};
    for (const auto& v : f.vertices) f.uvs.emplace_back(v.u, v.v);
    s.faces.push_back(f);
    return s;
  };
  const CameraOffset three_units{3 << 16, 0, 0};
  double hidden = 110, shown = 130;  // x0 covering / clear of a pixel at 3 units
  for (int i = 0; i < 200; ++i) {
    const double m = (hidden + shown) / 2;
    (materials_presentable(scene_at(m), three_units, kWide) ? shown : hidden) = m;
  }
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  accept_at(p, g, 100, 8 << 16);
  accept_at(p, g, 102);
  p.current->buildings = scene_at(shown);
  p.presentation_time = 97;
  ASSERT_TRUE(render_at(p, g, 107));
  EXPECT_EQ(p.material_clamps, 1u);
  EXPECT_EQ(p.events.back(), (PreviewEvent{107, "material_clamp", "nearest valid presentation time=101.250000"}));
  EXPECT_EQ(p.presentation_time, 101.25);

  // Presented alone, a missing material falls back.
  CameraPreview q;
  accept_at(q, g, 100);
  q.current->buildings = scene_at(0);
  EXPECT_FALSE(render_at(q, g, 101));
  EXPECT_EQ(q.last_fallback.rfind("Visible face has no captured material", 0), 0u);
}

// The steady state of the presentation allocates nothing: two bracketing
// scenes with a textured and a flat building face, a split frame, the
// material layer drawn again each time (the presentation time moves back),
// objects interpolated and the HUD map cached.
TEST(RenderFrame, SteadyStateAllocatesNothing) {
  set_processor_count_for_tests(2);
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  for (const auto& [frame, dx] : {std::pair<std::uint64_t, std::int32_t>{100, 0x40000}, {104, 0}}) {
    SceneRecord s = live_scene(g, frame, dx);
    BuildingFace flat;
    flat.vertices = {{-40, 30, 100, 0, 0}, {40, 30, 100, 64, 0}, {40, -30, 100, 64, 64}, {-40, -30, 100, 0, 64}};
    flat.flat_index = 3;
    BuildingFace textured = flat;
    for (FaceVertex& v : textured.vertices) v.z = 150;
    for (const FaceVertex& v : textured.vertices) textured.uvs.emplace_back(v.u, v.v);
    textured.texture = std::make_shared<std::vector<std::uint8_t>>(64 * 64, 5);
    s.buildings.faces = {flat, textured};
    accept_scene(p, std::move(s));
  }
  auto render_bracketed = [&](std::uint64_t frame) {
    p.presentation_time = 0;
    g.m.bus.frames = frame;
    return render_frame(p, g.m.bus, {});
  };
  for (std::uint64_t frame = 107; frame < 110; ++frame) ASSERT_TRUE(render_bracketed(frame)) << p.last_fallback;
  const std::uint64_t before = testing::allocations.load();
  std::uint64_t blended = p.blended_frames;
  for (std::uint64_t frame = 107; frame < 127; ++frame) {
    const auto pixels = render_bracketed(frame % 2 ? 107 : 108);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(pixels->size(), 854u * 480u);
  }
  EXPECT_EQ(testing::allocations.load() - before, 0u);
  EXPECT_EQ(p.blended_frames - blended, 20u);  // every frame interpolated
  ASSERT_TRUE(p.material_cache.buffer);
  EXPECT_NE(std::count(p.material_cache.buffer->begin(), p.material_cache.buffer->end(), 3), 0);  // faces drawn
  set_processor_count_for_tests(0);
}

// A steady run of accepted scenes allocates nothing: the history keeps its
// room, a scene's graphics copy moves with its record by pointer, and the
// copies of dropped scenes wait for later ones (past kSpareGraphics they go).
TEST(AcceptScene, SteadyRunAllocatesNothing) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  constexpr std::uint64_t kWarm = 24, kRun = 48;
  std::vector<SceneRecord> scenes;
  for (std::uint64_t f = 1; f <= kWarm + kRun; ++f) scenes.push_back(live_scene(g, f));
  for (std::uint64_t i = 0; i < kWarm; ++i) accept_scene(p, std::move(scenes[i]));
  const std::uint64_t before = testing::allocations.load();
  for (std::uint64_t i = kWarm; i < kWarm + kRun; ++i) accept_scene(p, std::move(scenes[i]));
  EXPECT_EQ(testing::allocations.load() - before, 0u);
  EXPECT_EQ(p.accepted_scenes, kWarm + kRun);
  EXPECT_EQ(p.history.size(), kHistoryScenes);
  EXPECT_EQ(p.spare_graphics.size(), kSpareGraphics);
  EXPECT_EQ(p.current->frame, kWarm + kRun);
}

// A capture renewed from an earlier one's record keeps its buffers: the
// building pass's origins and projections on it (its rows are records, not
// texts) allocate nothing, where a new capture grows its row list.
TEST(BuildingCapture, ARenewedCaptureProjectsWithoutAllocating) {
  using namespace pass_fixture;
  WideviewGuest g = prepared_guest();
  std::vector<Step> steps = origin_steps();
  for (int i = 0; i < 8; ++i)
    for (const Step& s : projection_steps()) steps.push_back(s);
  auto run = [&](BuildingCapture& capture) {
    for (const Step& s : steps) {
      for (auto [r, v] : s.regs) g.reg(r, v);
      ASSERT_TRUE(building_capture_hook(capture, g.m, s.key));
    }
  };
  BuildingCapture first = new_building_capture(false, nullptr);
  run(first);
  ASSERT_EQ(first.projection_rows.size(), 8u);
  EXPECT_EQ(projection_row_text(first.projection_rows[7]), "8,125,112,,");

  const std::uint64_t fresh_before = testing::allocations.load();
  BuildingCapture fresh = new_building_capture(false, nullptr);
  run(fresh);
  EXPECT_GT(testing::allocations.load() - fresh_before, 0u);

  BuildingCapture renewed = renew_building_capture(std::move(first), false, nullptr);
  EXPECT_TRUE(renewed.projection_rows.empty());
  EXPECT_EQ(renewed.projections_done, 0u);
  const std::uint64_t before = testing::allocations.load();
  run(renewed);
  EXPECT_EQ(testing::allocations.load() - before, 0u);
  ASSERT_EQ(renewed.projection_rows.size(), 8u);
  EXPECT_EQ(projection_row_text(renewed.projection_rows[0]), "1,125,112,,");
}

// The per-scene material tables of a renewed capture (and of the inline wide
// pass's record, renewed from a wide scene) start empty with the earlier
// scene's room: refilling them as large allocates nothing.
TEST(BuildingCapture, ARenewedCapturesMaterialTablesRefillWithoutAllocating) {
  constexpr std::uint64_t kFaces = 40;
  const SharedBytes texture = std::make_shared<const std::vector<std::uint8_t>>(64, 7);
  auto fill = [&](BuildingScene& scene) {
    for (std::uint64_t i = 0; i < kFaces; ++i) {
      const MaterialKey key{0x08200000 + static_cast<std::uint32_t>(i % 8) * 0x1000, 0, i % 2 == 0, false};
      scene.descriptor_faces[0x1000 + static_cast<std::uint32_t>(i)] = i;
      scene.face_materials[i] = key;
      if (i % 3 == 0) scene.table_textured.insert(i);
      scene.table_textures[i] = {texture, Orientation{}};
      merge_material_texture(scene.material_textures, key, texture);
      merge_material_texture(scene.source_material_textures, {key, static_cast<std::uint32_t>(i)}, texture);
    }
  };
  BuildingCapture first = new_building_capture(true, nullptr);
  fill(first.scene);
  BuildingCapture renewed = renew_building_capture(std::move(first), true, nullptr);
  EXPECT_TRUE(renewed.scene.face_materials.empty());
  EXPECT_TRUE(renewed.scene.table_textured.empty());
  EXPECT_TRUE(renewed.scene.material_textures.empty());
  const std::uint64_t before = testing::allocations.load();
  fill(renewed.scene);
  EXPECT_EQ(testing::allocations.load() - before, 0u);
  EXPECT_EQ(renewed.scene.face_materials.size(), kFaces);
  EXPECT_EQ(renewed.scene.source_material_textures.size(), kFaces);
  EXPECT_EQ(renewed.scene.material_textures.size(), 8u);

  // The wide scene's tables go to the inline pass's record.
  auto scratch = std::make_shared<WideScratch>();
  scratch->pass = std::make_unique<BuildingCapture>(new_building_capture(false, nullptr));
  BuildingCapture wide = new_building_capture(true, nullptr, scratch);
  wide.wide_scene.emplace();
  fill(*wide.wide_scene);
  BuildingCapture next = renew_building_capture(std::move(wide), true, nullptr, scratch);
  EXPECT_TRUE(next.scene.face_materials.empty());
  EXPECT_TRUE(scratch->pass->scene.face_materials.empty());
  const std::uint64_t pass_before = testing::allocations.load();
  fill(scratch->pass->scene);
  EXPECT_EQ(testing::allocations.load() - pass_before, 0u);
}

}  // namespace
}  // namespace corvanta
