/*
 * Follows one guest scene from its start routine to an accepted record, or drops it with a logged
 * fallback. The hook dispatches by guest key: a start key opens a pending capture, the keys in
 * between feed its stage counts, ground model and building pass, and a completion key checks the
 * result, joins it with the previous scene and hands it to the history. All steps share the
 * pending capture inside the preview, which a fallback drops, so a step that has fallen back must
 * return at once. Buffers of finished captures and dropped scenes go back into new captures.
 */
#include "src/wideview/camera_preview.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/game/guest_ram.h"
#include "src/platform/clock.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/object_reprojection.h"
#include "src/wideview/register_bytes.h"
#include "src/wideview/wide_geometry.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kCompletionKeys[] = {0x08000293, 0x08000327};
constexpr std::uint32_t kCaptureStartKey = 0x0800D2B1;
constexpr std::uint32_t kObjectResetKey = 0x08012771;
constexpr std::uint32_t kObjectRegisterKeys[] = {0x08012897, 0x080128A5};
constexpr std::uint32_t kVehicleRootHookKey = 0x08016EF1;
constexpr std::uint32_t kOnFootRootHookKey = 0x080270B7;
constexpr std::uint32_t kUploadCallKey = 0x0800FE29;
// Entry i is counted in stages[i] of the pending capture. A scene is accepted only when each of
// the four was hit exactly once, so a routine that runs twice rejects the scene just as a skipped
// one does.
constexpr std::uint32_t kStageKeys[4] = {kCaptureStartKey, 0x08010545, 0x080127ED, kUploadCallKey};

// Keys that matter only while a capture is pending.
constexpr std::uint32_t kPendingKeys[kFixedPendingKeys] = {
    0x0800D301, 0x0800FE29, 0x08010545, 0x080127ED, 0x080105C5, 0x08010681, 0x03001720, 0x030017F8,
    0x030018A4, 0x03001968, 0x0800E045, 0x0800E04F, 0x0800E059, 0x0800DB65, 0x0800DFC9, 0x0800E249,
    0x08014001, 0x080140AB, 0x080145C3, 0x08014649, 0x08014A77,
};

// Reads the IWRAM array directly, without a bus access. An offset the loader refuses gives 0.
std::int32_t preview_iwram_word(const gba::MemMap& bus, std::uint32_t offset) {
  return static_cast<std::int32_t>(guest::load_le<std::uint32_t>(bus.iwram, offset).value_or(0));
}

CameraWords camera_words(const gba::MemMap& bus) {
  return {preview_iwram_word(bus, 0x14), preview_iwram_word(bus, 0x18), preview_iwram_word(bus, 0x1C)};
}

// Adds the nanoseconds since `start` to a stage total.
void add_elapsed(unsigned __int128& total, std::uint64_t start) { total += platform::monotonic_nanos() - start; }

// The graphics state of a scene: the display memories of the live bus, in
// a dropped scene's copy when there is one.
std::unique_ptr<gba::MemMap> graphics_snapshot(std::vector<std::unique_ptr<gba::MemMap>>& spare,
                                               const gba::MemMap& bus) {
  std::unique_ptr<gba::MemMap> snapshot =
      spare.empty() ? std::make_unique<gba::MemMap>(gba::MemMap::create({})) : std::move(spare.back());
  // The moved-from back entry is still in the list as a null pointer, so this test gives the same
  // answer as the one above and removes just that entry.
  if (!spare.empty()) spare.pop_back();
  snapshot->io = bus.io;
  snapshot->iwram = bus.iwram;
  snapshot->vram = bus.vram;
  snapshot->palette = bus.palette;
  snapshot->oam = bus.oam;
  return snapshot;
}

void complete_pending_capture(CameraPreview& preview, PendingCapture& capture, gba::Machine& machine,
                              std::uint64_t frame) {
  const gba::MemMap& bus = machine.bus;
  // The camera words must equal those read at capture start, all three bit for bit. Geometry
  // recorded under one camera cannot be paired with display memory that belongs to another.
  if (capture.stages != std::array<std::int32_t, 4>{1, 1, 1, 1} || camera_words(bus) != capture.camera) {
    fall_back(preview, frame, "Scene changed during capture");
    return;
  }
  const std::uint64_t validate_start = platform::monotonic_nanos();
  // The wide reply is taken in before the failure texts are read and before the checks run. The
  // wait counts towards the validate timer, which also includes captures that are then rejected.
  receive_wide_geometry(capture.building);
  for (const std::string& text : capture.building.objects.wide_failures)
    log_event(preview, frame, "wide_object_failure", text);
  auto finished = finish_scene_capture(capture, bus);
  add_elapsed(preview.validate, validate_start);
  if (!finished) {
    fall_back(preview, frame, finished.error().message);
    return;
  }
  BuildingScene buildings = std::move(finished->buildings);
  // The camera's move since the current scene, for reused buildings and
  // restored edge faces.
  CameraOffset delta{};
  // The subtraction is done unsigned so that it wraps instead of overflowing a signed word. From
  // 0x7FFF0000 to 0x80010000 the result is 0x00020000, a move of 2.0 in 16.16. Without a current
  // scene the offset stays zero.
  if (preview.current)
    for (std::size_t i = 0; i < 3; ++i)
      delta[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(capture.camera[i]) -
                                           static_cast<std::uint32_t>(preview.current->camera[i]));
  // The wide request key was not hit, so this capture has no building pass of its own. The current
  // scene's buildings are moved by the camera offset instead, which needs a current scene to
  // exist.
  if (!capture.rebuilding) {
    if (!preview.current) {
      fall_back(preview, frame, "Cached building scene has no captured predecessor");
      return;
    }
    buildings = shift_cached_building_scene(preview.current->buildings, delta);
    log_event(preview, frame, "geometry_reuse", "Guest reused building framebuffer");
  }
  std::uint64_t restored = update_texture_cache(preview.texture_cache, buildings);
  if (preview.current) restored += restore_edge_faces(buildings, preview.current->buildings, delta);
  if (restored > 0)
    log_event(preview, frame, "material_reuse", "restored {} verified edge faces", restored);
  write_geometry_check(preview, buildings, bus, frame);

  SceneObjects objects = std::move(finished->objects);
  // Objects whose node was not seen at a register hook get an id here, before the ids are handed
  // to the list. Node 0 is left without an entry. The counter is raised first, so from 0 the first
  // id is 1.
  for (const ProjectedObject& o : objects.list)
    if (o.node != 0 && !preview.object_ids.contains(o.node)) preview.object_ids[o.node] = ++preview.next_object_id;
  assign_object_ids(objects.list, preview.object_ids);
  attach_object_roots(objects.list, preview.object_capture, bus);
  write_sprite_rows(objects, frame, {0, 0}, preview.files.sprite_anchors);

  const std::uint64_t graphics_start = platform::monotonic_nanos();
  std::unique_ptr<gba::MemMap> graphics = graphics_snapshot(preview.spare_graphics, bus);
  add_elapsed(preview.graphics, graphics_start);
  // The cartridge pointer is taken once and kept. Ground maps compare their image by identity, so
  // those of successive scenes can be equal only while they share this pointer.
  if (!preview.rom) preview.rom = bus.rom.buffer;
  std::optional<CartridgeGroundMap> ground_map = find_cartridge_ground_map(bus, preview.rom);
  if (buildings.added_faces != 0)
    log_event(preview, frame, "wide_geometry", "added_faces={}", buildings.added_faces);

  SceneRecord scene{std::move(graphics), std::move(buildings), std::move(objects), std::move(ground_map), frame,
                    camera_words(bus), 0, 0};
  // One 32-bit read covers two registers: BLDCNT in the low half and BLDALPHA in the high half.
  scene.blend = guest::load_le<std::uint32_t>(bus.io, 0x50).value_or(0);
  scene.bldy = read_le16(bus.io, 0x54);
  accept_scene(preview, std::move(scene));
  log_event(preview, frame, "scene", "accepted z={} scales=[{}]", preview_iwram_word(bus, 0x1C),
            fmt::join(scene_scale_words(bus), ", "));
}

// Completes the pending capture; its record stays for the next capture's buffers.
void complete_capture(CameraPreview& preview, gba::Machine& machine, std::uint64_t frame) {
  if (!preview.pending) return;
  // The capture is moved out and pending cleared before the checks, so a fallback during
  // completion cannot destroy the record in use. Accepted or rejected, its buffers then go to the
  // spare slot.
  PendingCapture capture = std::move(*preview.pending);
  preview.pending.reset();
  complete_pending_capture(preview, capture, machine, frame);
  preview.spare_capture = std::move(capture);
}

void start_capture(CameraPreview& preview, const gba::Machine& machine, std::uint64_t frame) {
  // A second start before completion discards the unfinished capture. This is logged but is not a
  // fallback, so the held scenes stay.
  if (preview.pending) {
    const PendingCapture& old = *preview.pending;
    log_event(preview, frame, "capture_replaced",
              "started={} stages=[{}] rebuilding={}", old.start_frame, fmt::join(old.stages, ", "), old.rebuilding);
  }
  preview.pending.reset();
  PendingCapture capture;
  if (preview.spare_capture) {
    capture.building = renew_building_capture(std::move(preview.spare_capture->building), preview.wide,
                                              preview.worker, preview.wide_scratch);
    preview.spare_capture.reset();
  } else {
    capture.building = new_building_capture(preview.wide, preview.worker, preview.wide_scratch);
  }
  // Spare storage is taken only when the renewed capture brought none. The old faces are cleared
  // after the move, which drops their textures but keeps the vector's capacity.
  if (capture.building.scene.faces.capacity() == 0 && !preview.spare_faces.empty()) {
    capture.building.scene.faces = std::move(preview.spare_faces.back());
    preview.spare_faces.pop_back();
    capture.building.scene.faces.clear();
  }
  if (!preview.spare_tables.empty()) {
    take_scene_tables(capture.building.scene, preview.spare_tables.back());
    preview.spare_tables.pop_back();
  }
  std::vector<ProjectedObject>& list = capture.building.objects.room.list;
  if (list.capacity() == 0 && !preview.spare_object_lists.empty()) {
    list = std::move(preview.spare_object_lists.back());
    preview.spare_object_lists.pop_back();
  }
  capture.start_frame = frame;
  capture.camera = camera_words(machine.bus);
  preview.pending = std::move(capture);
}

// The common capture step for a key of a pending capture.
void capture_step(CameraPreview& preview, gba::Machine& machine, std::uint32_t key, std::uint64_t frame) {
  PendingCapture& capture = *preview.pending;
  if (key == kWideRequestKey) capture.rebuilding = true;
  // A capture started at frame 1000 may still take steps at frame 1120; the first step at 1121
  // drops it. The test runs only when a hook fires, not on every frame.
  if (frame > capture.start_frame + kCaptureTimeoutFrames) {
    fall_back(preview, frame, "Capture timeout");
    return;
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (key == kStageKeys[i]) ++capture.stages[i];
  // Falling back drops the pending capture, so the reference above is dead afterwards and the
  // building hook must not run.
  if (auto r = observe_ground(capture.ground, machine, key); !r) {
    fall_back(preview, frame, r.error().message);
    return;
  }
  if (auto r = building_capture_hook(capture.building, machine, key); !r) fall_back(preview, frame, r.error().message);
}

}  // namespace

bool is_capture_key(std::uint32_t key) {
  switch (key) {
    case 0x08000293:
    case 0x08000327:
    case kCaptureStartKey:
    case kObjectResetKey:
    case 0x08012897:
    case 0x080128A5:
    case kVehicleRootHookKey:
    case kOnFootRootHookKey:
      return true;
    default:
      return false;
  }
}

// The two return keys exist only while a projection or transform is in progress, so the result
// goes stale whenever a hook step begins or ends one. At most 21 + 2 keys are written, which is
// the array's size.
PendingCaptureKeys pending_capture_keys(const CameraPreview& preview) {
  PendingCaptureKeys keys;
  if (!preview.pending) return keys;
  for (const std::uint32_t k : kPendingKeys) keys.keys[keys.count++] = k;
  const BuildingCapture& b = preview.pending->building;
  if (b.projection) keys.keys[keys.count++] = b.projection->return_pc;
  if (b.transform) keys.keys[keys.count++] = b.transform->return_pc;
  return keys;
}

bool is_camera_preview_pc(const CameraPreview& preview, std::uint32_t key) {
  if (is_capture_key(key)) return true;
  if (!preview.pending) return false;
  const PendingCaptureKeys pending = pending_capture_keys(preview);
  return std::ranges::find(pending.list(), key) != pending.list().end();
}
Result<CameraPreview> new_camera_preview(const std::optional<std::filesystem::path>& output_dir, unsigned processors) {
  CameraPreview preview;
  if (output_dir) {
    auto files = create_preview_files(*output_dir);
    if (!files) return std::unexpected(files.error());
    preview.files = std::move(*files);
    preview.output_dir = *output_dir;
  }
  preview.worker = spawn_wide_geometry_worker(processors);
  set_project_object(project_object);
  return preview;
}

// The reason is read after the reset, so it must not view memory owned by the pending capture.
// Standard error gets at most the first ten rejections, and not one that repeats the reason just
// before it.
void fall_back(CameraPreview& preview, std::uint64_t frame, std::string_view reason) {
  reset_presentation(preview);
  ++preview.rejected_scenes;
  preview.status = "Camera preview: original scene";
  log_event(preview, frame, "fallback", reason);
  if (preview.rejected_scenes <= 10 && reason != preview.last_fallback)
    std::fprintf(stderr, "Camera preview fallback: %.*s\n", static_cast<int>(reason.size()), reason.data());
  preview.last_fallback = std::string(reason);
}

void capture_hook(CameraPreview& preview, gba::Machine& machine, std::uint32_t key) {
  const std::uint64_t frame = machine.bus.frames;
  if (key == kVehicleRootHookKey) return root_hook_vehicle(preview.object_capture, machine);
  if (key == kOnFootRootHookKey) return root_hook_on_foot(preview.object_capture, machine);
  if (key == kObjectResetKey) {
    preview.object_ids.clear();
    // The counter goes on rising when the ids are cleared, so an id from before the reset is not
    // given out again. With the counter at 7, the next object gets 9.
    ++preview.next_object_id;
  } else if (key == kObjectRegisterKeys[0] || key == kObjectRegisterKeys[1]) {
    // Register 0 holds the node. Registering a known node again replaces its id, so a reused node
    // counts as a new object.
    preview.object_ids[machine.cpu.regs[0]] = ++preview.next_object_id;
  } else if (key == kUploadCallKey) {
    log_event(preview, frame, "upload_call", "lr={:08x} pending={}", machine.cpu.regs[14],
              preview.pending.has_value());
  } else if (key == kCaptureStartKey) {
    start_capture(preview, machine, frame);
  } else if (key == kCompletionKeys[0] || key == kCompletionKeys[1]) {
    return complete_capture(preview, machine, frame);
  }
  // The start key also arrives here, with the capture just made, and so counts as its own first
  // stage.
  if (preview.pending) capture_step(preview, machine, key, frame);
}

Result<FinishedCapture> finish_scene_capture(PendingCapture& capture, const gba::MemMap& bus) {
  BuildingCapture& building = capture.building;
  // A transform or projection still waiting for its return key has not been compared with the
  // guest's result.
  if (building.transform || building.projection) return fail("Incomplete geometry capture");
  receive_wide_geometry(building);
  // Requires video mode 1 with BG2 on and forced blank off, and no mosaic on BG2; other DISPCNT
  // bits are free. For example 0x1441 & 0x0487 is 0x0401 and passes.
  if ((read_le16(bus.io, 0) & 0x0487) != 0x0401 || (read_le16(bus.io, 0x0C) & 0x40) != 0)
    return fail("Unsupported ground mode");
  const std::int32_t left = preview_iwram_word(bus, 0x50), top = preview_iwram_word(bus, 0x54), right = preview_iwram_word(bus, 0x58);
  const std::int64_t camera_x = preview_iwram_word(bus, 0x14) >> 16, camera_y = preview_iwram_word(bus, 0x18) >> 16;
  const std::int64_t width = std::int64_t{right} - left;
  // The bounds must be centred on the camera's whole-number position. With the camera at 1000, 800
  // and bounds 880 to 1120, the width is 240 and top must be 680. BG2PB and BG2PC must be zero, so
  // a rotated or sheared ground is refused.
  if (std::int64_t{left} + right != 2 * camera_x || top != camera_y - width / 2 || read_le16(bus.io, 0x22) != 0 ||
      read_le16(bus.io, 0x24) != 0) {
    return fail("Unsupported camera bounds");
  }
  if (guest::load_le<std::uint32_t>(bus.io, 0x10).value_or(0) != 0) return fail("Unsupported building scroll");
  auto objects = walk_object_chain(building.objects, bus, &building.objects.room);
  if (!objects) return std::unexpected(objects.error());
  resolve_table_textures(building.scene);
  if (building.wide_scene) capture_materials(building.scene, *building.wide_scene, building.merge);
  // Coverage is checked last, on the scene with its table textures resolved and any wide faces
  // merged in.
  if (auto coverage = check_coverage(building.scene); !coverage) return std::unexpected(coverage.error());
  FinishedCapture finished{std::move(building.scene), std::move(*objects)};
  // The cartridge's blobs stay with the capture's record for later captures.
  building.scene.blob_cache = std::move(finished.buildings.blob_cache);
  building.scene.oriented_textures = std::move(finished.buildings.oriented_textures);
  // A moved-from map has unspecified contents, so both are cleared to make the finished scene's
  // caches surely empty.
  finished.buildings.blob_cache.clear();
  finished.buildings.oriented_textures.clear();
  return finished;
}
}  // namespace corvanta
