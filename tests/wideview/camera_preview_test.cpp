/*
 * Drives the camera preview's capture state machine against a scripted guest and checks which keys
 * it reacts to, what it logs and which scenes it accepts. The capture tests set registers and
 * memory, then hook one key at a given frame: a start key opens a pending capture, stage keys
 * advance it, and a completion key turns it into the current scene or a fallback event. The scene
 * tests skip the guest and feed hand-made records straight to the matching, history and statistics
 * functions. Order matters throughout, since each hook acts on the state the earlier ones left in
 * the preview.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "src/wideview/camera_preview.h"
#include "tests/support/wideview_guest.h"

namespace corvanta {
namespace {

using testing::WideviewGuest;

// Hooking this key opens a capture; hooking it while one is pending discards that capture and
// opens a new one.
constexpr std::uint32_t kStart = 0x0800D2B1;

// Keys recognised even with no capture pending. The start key has to be among them, or no capture
// could ever begin.
std::vector<std::uint32_t> always_keys() {
  return {0x08000293, 0x08000327, 0x0800D2B1, 0x08012771, 0x08012897, 0x080128A5, 0x08016EF1, 0x080270B7};
}
// Keys recognised only while a capture is pending.
std::vector<std::uint32_t> pending_keys() {
  return {0x0800D301, 0x0800FE29, 0x08010545, 0x080127ED, 0x080105C5, 0x08010681, 0x03001720,
          0x030017F8, 0x030018A4, 0x03001968, 0x0800E045, 0x0800E04F, 0x0800E059, 0x0800DB65,
          0x0800DFC9, 0x0800E249, 0x08014001, 0x080140AB, 0x080145C3, 0x08014649, 0x08014A77};
}

TEST(CameraPreviewKeys, AlwaysPendingAndReturnKeys) {
  CameraPreview preview;
  for (std::uint32_t k : always_keys()) EXPECT_TRUE(is_camera_preview_pc(preview, k)) << std::hex << k;
  for (std::uint32_t k : pending_keys()) EXPECT_FALSE(is_camera_preview_pc(preview, k)) << std::hex << k;
  // The first two are always-keys with the lowest bit cleared, so the match is on the exact value,
  // Thumb bit included. 0x0800E111 is a return address, which means nothing until a transform is
  // open.
  for (std::uint32_t k : {0x0800D2B0u, 0x08000292u, 0x0800E111u, 0u}) EXPECT_FALSE(is_camera_preview_pc(preview, k));

  preview.pending = PendingCapture{};
  for (std::uint32_t k : pending_keys()) EXPECT_TRUE(is_camera_preview_pc(preview, k)) << std::hex << k;
  EXPECT_FALSE(is_camera_preview_pc(preview, 0x0800E111));
  // Return keys are not fixed: the open transform and the open projection each carry the key they
  // wait for, and those two values become recognised at once.
  preview.pending->building.transform = PendingTransform{{}, {}, 0x0800E111, 0};
  preview.pending->building.projection = PendingProjection{std::nullopt, {}, 0x03001754};
  EXPECT_TRUE(is_camera_preview_pc(preview, 0x0800E111));
  EXPECT_TRUE(is_camera_preview_pc(preview, 0x03001754));
  // An open projection admits only the key it stores, not other addresses near it.
  EXPECT_FALSE(is_camera_preview_pc(preview, 0x03001828));
}

std::size_t event_count(const CameraPreview& p, std::string_view name) {
  const std::vector<PreviewEvent> events = p.events.list();
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const PreviewEvent& e) { return e.event == name; }));
}

// The hook gets no frame argument and reads the time from the bus, so the counter is set first.
// Registers must already hold what the key expects.
void hook_at(CameraPreview& p, WideviewGuest& g, std::uint64_t frame, std::uint32_t key) {
  g.m.bus.frames = frame;
  capture_hook(p, g.m, key);
}

TEST(CameraPreviewCapture, StartStagesReplacementAndTimeout) {
  WideviewGuest g = testing::make_wideview_guest();
  g.set_camera(1, 2, 3);
  CameraPreview p;
  hook_at(p, g, 5, kStart);
  ASSERT_TRUE(p.pending);
  // The start key counts as stage 0, and the camera words are recorded at that moment.
  EXPECT_EQ(p.pending->stages, (std::array<std::int32_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(p.pending->camera, (CameraWords{1, 2, 3}));
  hook_at(p, g, 5, 0x08010545);
  hook_at(p, g, 6, 0x0800D301);
  g.reg(14, 0x0800ABCD);
  hook_at(p, g, 6, 0x0800FE29);
  // The three hooks above bring stages 1 and 3 to one and leave stage 2 at zero; the counts
  // survive the step from frame 5 to 6.
  EXPECT_EQ(p.pending->stages, (std::array<std::int32_t, 4>{1, 1, 0, 1}));
  hook_at(p, g, 7, kStart);
  // A replacement carries no stage counts over; the old ones appear only in the capture_replaced
  // event.
  EXPECT_EQ(p.pending->stages, (std::array<std::int32_t, 4>{1, 0, 0, 0}));
  EXPECT_EQ(p.pending->start_frame, 7u);
  EXPECT_EQ(p.events.list(), (std::vector<PreviewEvent>{
                          {6, "upload_call", "lr=0800abcd pending=true"},
                          {7, "capture_replaced", "started=5 stages=[1  1  0  1] rebuilding=true"},
                      }));

  // Alive at start + 120, timed out at the first hooked key after it.
  hook_at(p, g, 100, kStart);
  // The capture from frame 7 was 93 frames old at frame 100, so it was replaced, not timed out.
  // The new one has age 220 - 100 = 120 here, the last age allowed, and 121 at the next hook.
  hook_at(p, g, 220, 0x08010545);
  ASSERT_TRUE(p.pending);
  hook_at(p, g, 221, 0x080127ED);
  EXPECT_FALSE(p.pending);
  EXPECT_EQ(p.events.back(), (PreviewEvent{221, "fallback", "Capture timeout"}));
  EXPECT_EQ(p.status, "Camera preview: original scene");
  // Only the timeout counts as a rejection; the replacements at frames 7 and 100 do not.
  EXPECT_EQ(p.rejected_scenes, 1u);

  // Without a capture the upload call says so and nothing else happens.
  hook_at(p, g, 230, 0x0800FE29);
  // Register 14 still holds the value set before frame 6.
  EXPECT_EQ(p.events.back().reason, "lr=0800abcd pending=false");
  EXPECT_FALSE(p.pending);
}

// An error inside a stage drops the whole capture, so the second half needs a new start key before
// it can provoke another error.
TEST(CameraPreviewCapture, CaptureErrorsFallBack) {
  WideviewGuest g = testing::make_wideview_guest();
  CameraPreview p;
  hook_at(p, g, 1, kStart);
  hook_at(p, g, 1, 0x08010681);  // ground registers before their inputs
  EXPECT_FALSE(p.pending);
  EXPECT_EQ(p.events.back(), (PreviewEvent{1, "fallback", "Missing ground inputs"}));
  hook_at(p, g, 2, kStart);
  hook_at(p, g, 2, 0x03001968);  // a transform before the origins
  EXPECT_EQ(p.events.back(), (PreviewEvent{2, "fallback", "Missing raw building offset"}));
}

// Register 0 carries the object's address. Ids come from a counter: the first address gets 1, the
// second 2, and hooking the first again overwrites its 1 with 3. Clearing the map leaves the
// counter at 4, so an id is not handed out twice.
TEST(CameraPreviewCapture, ObjectIds) {
  WideviewGuest g = testing::make_wideview_guest();
  CameraPreview p;
  g.reg(0, 0x02003000);
  hook_at(p, g, 1, 0x08012897);
  g.reg(0, 0x02003100);
  hook_at(p, g, 1, 0x080128A5);
  g.reg(0, 0x02003000);
  hook_at(p, g, 1, 0x08012897);
  EXPECT_EQ(p.object_ids, (ObjectIdMap{{0x02003000, 3}, {0x02003100, 2}}));
  hook_at(p, g, 1, 0x08012771);
  EXPECT_TRUE(p.object_ids.empty());
  EXPECT_EQ(p.next_object_id, 4u);
}

TEST(CameraPreviewCapture, FallbackLinesOnStandardError) {
  CameraPreview p;
  ::testing::internal::CaptureStderr();
  fall_back(p, 1, "A");
  fall_back(p, 2, "A");  // same reason: counted and logged only
  // Even i gives C and odd i gives B, so each reason differs from the one before it. With the two
  // A's this makes ten fallbacks.
  for (int i = 0; i < 8; ++i) fall_back(p, 3, i % 2 ? "B" : "C");
  fall_back(p, 4, "D");  // the eleventh
  const std::string err = ::testing::internal::GetCapturedStderr();
  // D is a new reason, so it is the limit on printed fallbacks that keeps it off standard error,
  // not the check for repeats. The counter, the event list and last_fallback still take it.
  EXPECT_EQ(err.find("fallback: D"), std::string::npos);
  EXPECT_EQ(err.find("Camera preview fallback: A\nCamera preview fallback: A"), std::string::npos);
  // rfind with position 0 can match only at the very start, so this is a starts-with check.
  EXPECT_EQ(err.rfind("Camera preview fallback: A\n", 0), 0u);
  EXPECT_EQ(p.rejected_scenes, 11u);
  EXPECT_EQ(p.events.size(), 11u);
  EXPECT_EQ(p.last_fallback, "D");
}

// Builds a record with an empty machine and the four scales in its work RAM. The record owns its
// graphics through a unique_ptr, so it can be moved but not copied.
SceneRecord scene(std::uint64_t frame, CameraWords camera, std::array<std::int32_t, 4> scales = {0x10000, 0x10000,
                                                                                                 0x10000, 0x10000}) {
  SceneRecord s{std::make_unique<gba::MemMap>(gba::MemMap::create({})), {}, {}, std::nullopt, frame, camera, 0, 0};
  // The scales are read back from guest memory, so they are stored little-endian from offset 0x60:
  // 0x10000 becomes the bytes 00 00 01 00.
  for (std::size_t i = 0; i < 4; ++i)
    for (int b = 0; b < 4; ++b)
      s.graphics->iwram[0x60 + 4 * i + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(scales[i]) >> (8 * b));
  return s;
}

TEST(MatchSceneRecord, ContinuesOnlyASmoothRun) {
  const CameraWords base{0x01000000, 0x02000000, 0x00640000};
  // 0x00640000 is 100 in 16.16 fixed point, so z1 is 101 and z3 is 103.
  const std::int32_t z1 = 0x00640000 + 0x00640000 / 100;  // 1 % further
  const std::int32_t z3 = 0x00640000 + 3 * 0x00640000 / 100;
  struct Case {
    const char* name;
    std::uint64_t frame;
    CameraWords camera;
    std::array<std::int32_t, 4> scales;
    bool continues;
  };
  // The scales that go with z1: shrink is 65536 * 100 / 101 = 64887 and grow is 65536 + 655 =
  // 66191, both rounded down.
  const std::int32_t s = 0x10000, shrink = 0x10000 * 100 / 101, grow = 0x10000 + 0x10000 / 100;
  // The earlier scene is at frame 10, so frame 18 is a gap of 8 and frame 19 a gap of 9. The x and
  // y limit grows with the gap: 0x100000 is 16 units, allowed for one frame, and 0x200000 passes
  // over two. Scales must be exact at an unchanged z, but may lag a little behind a zoom: 1 %
  // passes and 3 % does not.
  const std::vector<Case> cases = {
      {"next frame", 11, base, {s, s, s, s}, true},
      {"eight frames later", 18, base, {s, s, s, s}, true},
      {"nine frames later", 19, base, {s, s, s, s}, false},
      {"same frame", 10, base, {s, s, s, s}, false},
      {"other scale at the same z", 11, base, {s, s, s, s + 1}, false},
      {"16 units in one frame", 11, {base[0] + 0x100000, base[1] - 0x100000, base[2]}, {s, s, s, s}, true},
      {"17 units in one frame", 11, {base[0] + 0x110000, base[1], base[2]}, {s, s, s, s}, false},
      {"32 units in two frames", 12, {base[0], base[1] + 0x200000, base[2]}, {s, s, s, s}, true},
      {"1 % zoom, scales follow", 11, {base[0], base[1], z1}, {shrink, shrink, grow, grow}, true},
      {"1 % zoom, scales stay", 11, {base[0], base[1], z1}, {s, s, s, s}, true},
      {"3 % zoom, scales stay", 11, {base[0], base[1], z3}, {s, s, s, s}, false},
      {"z jump", 11, {base[0], base[1], base[2] + 0x100001}, {s, s, s, s}, false},
      {"nonpositive scale", 11, {base[0], base[1], z1}, {shrink, 0, grow, grow}, false},
  };
  EXPECT_FALSE(match_scene_record(std::nullopt, scene(11, base)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(match_scene_record(scene(10, base), scene(c.frame, c.camera, c.scales)).has_value(), c.continues);
  }
}

TEST(AcceptScene, HistoryKeepsAtMost16RecentScenes) {
  CameraPreview p;
  const CameraWords camera{0, 0, 0x00640000};
  for (std::uint64_t f = 1; f <= 20; ++f) accept_scene(p, scene(f, camera));
  EXPECT_EQ(p.accepted_scenes, 20u);
  EXPECT_LE(p.history.size(), 16u);
  EXPECT_FALSE(p.history.empty());
  for (const auto& h : p.history) EXPECT_GE(h.frame + 24, 20u);
  EXPECT_EQ(p.previous->frame, 19u);
  EXPECT_EQ(p.current->frame, 20u);
  // The presentation clock is set to the first scene's frame and is not reset by later scenes of
  // the same run.
  EXPECT_EQ(p.presentation_time, 1.0);

  // A jump starts a new run.
  accept_scene(p, scene(40, camera));
  // The gap from 20 to 40 is beyond the eight frames a run may skip, so history and predecessor
  // are dropped and the clock restarts at 40.
  EXPECT_TRUE(p.history.empty());
  EXPECT_FALSE(p.previous);
  EXPECT_EQ(p.presentation_time, 40.0);
  p.presented = 40;
  ASSERT_TRUE(presented_scene(p));
  EXPECT_EQ(presented_scene(p)->frame, 40u);
  // The lookup wants a scene with exactly the presented frame; it does not settle for the nearest
  // one.
  p.presented = 39;
  EXPECT_FALSE(presented_scene(p));
}

TEST(AcceptScene, DroppedScenesGraphicsAreKeptForLaterScenes) {
  const CameraWords camera{0, 0, 0x00640000};
  struct Case {
    const char* name;
    std::vector<std::uint64_t> frames;
    std::size_t kept;  // graphics copies
  };
  // With 19 scenes, 19 is current, 18 is previous and the history would hold 1 to 17, one over its
  // limit, so one copy is freed. Before the jump to 40, scene 3 is current, 2 is previous and 1 is
  // history, which gives three.
  const Case cases[] = {
      {"a run that drops nothing", {1, 2, 3}, 0},
      {"the history's seventeenth scene drops out",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
       1},
      {"a jump drops every scene", {1, 2, 3, 40}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CameraPreview p;
    for (const std::uint64_t f : c.frames) accept_scene(p, scene(f, camera));
    ASSERT_EQ(p.spare_graphics.size(), c.kept);
    for (const auto& spare : p.spare_graphics) EXPECT_EQ(spare->vram.size(), p.current->graphics->vram.size());
  }
}

TEST(PreviewEvents, TheLatestInOrderOnceTheHistoryIsFull) {
  // One event, exactly full, one past full, and a count that has wrapped around more than once.
  for (const std::uint64_t logged : {std::uint64_t{1}, kEventHistory, kEventHistory + 1, 2 * kEventHistory + 5}) {
    SCOPED_TRACE(logged);
    CameraPreview p;
    for (std::uint64_t f = 0; f < logged; ++f) log_event(p, f, "scene", "accepted");
    const std::vector<PreviewEvent> events = p.events.list();
    ASSERT_EQ(events.size(), std::min<std::uint64_t>(logged, kEventHistory));
    // Frames count from 0, so with one event past the limit the oldest kept is frame 1.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].frame, logged - events.size() + i);
    EXPECT_EQ(p.events.back().frame, logged - 1);
  }
}

TEST(StageStats, TotalsAndTheCurrentScenesFaces) {
  CameraPreview p;
  p.validate = 5;
  p.compose = 7;
  // Without a current scene the face counts are zero, while the stage totals are still reported.
  EXPECT_EQ(stage_stats(p), (StageStats{5, 0, 0, 7, 0, 0, 0}));
  SceneRecord s = scene(1, {});
  auto face = [](std::uint64_t size, bool textured) {
    BuildingFace f;
    f.texture_size = size;
    if (textured) f.texture = std::make_shared<const std::vector<std::uint8_t>>(size * size, 1);
    return f;
  };
  // Two faces have no texture, one has a 64-texel texture and two have 128-texel ones. Size alone
  // does not make a face count as textured.
  s.buildings.faces = {face(64, false), face(128, false), face(64, true), face(128, true), face(128, true)};
  accept_scene(p, std::move(s));
  EXPECT_EQ(stage_stats(p), (StageStats{5, 0, 0, 7, 2, 1, 2}));
}

TEST(SceneKey, DisplayStateWithoutPaletteOrForcedBlank) {
  WideviewGuest g = testing::make_wideview_guest();
  SceneRecord s = scene(1, {});
  // The palette is deliberately not copied, as it is no part of the key.
  s.graphics->io = g.m.bus.io;
  s.graphics->vram = g.m.bus.vram;
  s.graphics->oam = g.m.bus.oam;
  EXPECT_TRUE(scene_key_equal(s, g.m.bus));
  g.m.bus.io[0] |= 0x80;  // forced blank
  g.m.bus.palette[4] ^= 1;
  g.m.bus.io[0x50] ^= 1;  // blend registers
  EXPECT_TRUE(scene_key_equal(s, g.m.bus));
  // Offset 0x10 is BG0's horizontal scroll, which does belong to the key. It is flipped back below
  // so that the object memory is then the only difference that counts.
  g.m.bus.io[0x10] ^= 1;
  EXPECT_FALSE(scene_key_equal(s, g.m.bus));
  g.m.bus.io[0x10] ^= 1;
  g.m.bus.oam[7] ^= 1;
  EXPECT_FALSE(scene_key_equal(s, g.m.bus));
}

// A capture started at frame 5 that reached all four stages and redrew its
// buildings, completed at frame 6.
void complete(CameraPreview& p, WideviewGuest& g, const std::function<void(WideviewGuest&, PendingCapture&)>& change,
              bool rebuilding = true) {
  hook_at(p, g, 5, kStart);
  ASSERT_TRUE(p.pending);
  // The stages are set directly instead of hooking their keys; completion wants each of them
  // reached exactly once.
  p.pending->stages = {1, 1, 1, 1};
  p.pending->rebuilding = rebuilding;
  // The change comes after the start key, so it can contradict what the capture recorded when it
  // opened.
  if (change) change(g, *p.pending);
  hook_at(p, g, 6, 0x08000293);
  // Completion uses up the capture whether the scene is accepted or rejected.
  EXPECT_FALSE(p.pending);
}

TEST(CaptureCompletion, ChecksInOrder) {
  using Change = std::function<void(WideviewGuest&, PendingCapture&)>;
  struct Case {
    const char* name;
    Change change;
    const char* fallback;  // none: accepted
  };
  // Each change breaks one condition of an otherwise valid capture. The camera is at (16, 8, 100),
  // so the new z of 0x00650000 is 101, and the bound at 0x03000054 should be 8 - 120 = -112 but
  // becomes -113. In the forced blank case, 0x1481 has bit 7 of the display control set.
  const std::vector<Case> cases = {
      {"accepted", nullptr, nullptr},
      {"stage 1 twice", [](WideviewGuest&, PendingCapture& c) { c.stages[1] = 2; }, "Scene changed during capture"},
      {"z changed", [](WideviewGuest& g, PendingCapture&) { g.put32(0x0300001C, 0x00650000); },
       "Scene changed during capture"},
      {"open transform", [](WideviewGuest&, PendingCapture& c) { c.building.transform = PendingTransform{}; },
       "Incomplete geometry capture"},
      {"mosaic ground", [](WideviewGuest& g, PendingCapture&) { g.put16(0x0400000C, 0x40); },
       "Unsupported ground mode"},
      {"forced blank", [](WideviewGuest& g, PendingCapture&) { g.put16(0x04000000, 0x1481); },
       "Unsupported ground mode"},
      {"bounds off by one", [](WideviewGuest& g, PendingCapture&) { g.put32(0x03000054, 8 - 121); },
       "Unsupported camera bounds"},
      {"rotated ground", [](WideviewGuest& g, PendingCapture&) { g.put16(0x04000022, 1); },
       "Unsupported camera bounds"},
      {"scrolled buildings", [](WideviewGuest& g, PendingCapture&) { g.put16(0x04000012, 1); },
       "Unsupported building scroll"},
      {"broken object chain", [](WideviewGuest& g, PendingCapture&) { g.put32(0x0201D6C4, 0x02000001); },
       "Invalid object chain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The changes write to guest memory, so each case needs a fresh guest and preview.
    WideviewGuest g = testing::make_presentation_guest();
    CameraPreview p;
    complete(p, g, c.change);
    if (c.fallback) {
      EXPECT_FALSE(p.current);
      EXPECT_EQ(p.events.back(), (PreviewEvent{6, "fallback", c.fallback}));
    } else {
      ASSERT_TRUE(p.current);
      EXPECT_EQ(p.current->frame, 6u);
      EXPECT_EQ(p.current->camera, (CameraWords{0x00100000, 0x00080000, 0x00640000}));
      EXPECT_EQ(p.current->graphics->vram, g.m.bus.vram);
      EXPECT_EQ(p.events.back(), (PreviewEvent{6, "scene", "accepted z=6553600 scales=[65536  65536  65536  65536]"}));
      EXPECT_EQ(p.accepted_scenes, 1u);
    }
  }
}

TEST(CaptureCompletion, WithoutCaptureNothingHappens) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  hook_at(p, g, 6, 0x08000327);
  // A completion key without a capture is silent: it does not even log a fallback.
  EXPECT_TRUE(p.events.empty());
  EXPECT_FALSE(p.current);
}

TEST(CaptureCompletion, ReusedBuildingsNeedAPredecessor) {
  WideviewGuest g = testing::make_presentation_guest();
  CameraPreview p;
  // Buildings that were not redrawn must come from an earlier accepted scene, and there is none
  // yet.
  complete(p, g, nullptr, false);
  EXPECT_EQ(p.events.back(), (PreviewEvent{6, "fallback", "Cached building scene has no captured predecessor"}));

  complete(p, g, nullptr, true);
  ASSERT_TRUE(p.current);
  // A face added by hand, so that the next scene can only have got it from this one.
  p.current->buildings.faces.push_back(BuildingFace{{{1, 2, 300}, {2, 2, 300}, {1, 3, 300}}, {}, 64, 0x10, 3, nullptr});
  // The camera moves one unit right; the next capture keeps the buildings.
  g.set_camera(0x00110000, 0x00080000, 0x00640000);
  // The bounds must follow the camera or completion rejects them: x is now 17, which gives -103,
  // -112 and 137.
  g.put_words(0x03000050, {17 - 120, 8 - 120, 17 + 120});
  g.m.bus.frames = 7;
  hook_at(p, g, 7, kStart);
  // The rebuilding flag is left as the start key set it, which is what selects reuse here.
  p.pending->stages = {1, 1, 1, 1};
  hook_at(p, g, 7, 0x08000327);
  ASSERT_TRUE(p.current);
  EXPECT_EQ(p.current->frame, 7u);
  ASSERT_EQ(p.current->buildings.faces.size(), 1u);
  // Reused vertices are relative to the camera, so a camera one unit further right moves x from 1
  // to 0.
  EXPECT_EQ(p.current->buildings.faces[0].vertices[0].x, 0.0);
  EXPECT_EQ(event_count(p, "geometry_reuse"), 1u);
}

}  // namespace
}  // namespace corvanta
