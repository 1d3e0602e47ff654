#include "src/wideview/camera_preview.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/hash.h"
#include "src/common/json.h"
#include "src/game/guest_ram.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/object_reprojection.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

constexpr const char* kSpriteHeader =
    "frame,node,owner,x,y,correction_x,correction_y,world_x,world_y,pivot_x,pivot_y,bitmap_hash,root_parent,"
    "root_position,motion_x,motion_y,affine_pa,affine_pb,affine_pc,affine_pd,hires,vehicle,zoom\n";

constexpr std::uint32_t kCompletionKeys[] = {0x08000293, 0x08000327};
constexpr std::uint32_t kCaptureStartKey = 0x0800D2B1;
constexpr std::uint32_t kObjectResetKey = 0x08012771;
constexpr std::uint32_t kObjectRegisterKeys[] = {0x08012897, 0x080128A5};
constexpr std::uint32_t kVehicleRootHookKey = 0x08016EF1;
constexpr std::uint32_t kOnFootRootHookKey = 0x080270B7;
constexpr std::uint32_t kUploadCallKey = 0x0800FE29;
constexpr std::uint32_t kStageKeys[4] = {kCaptureStartKey, 0x08010545, 0x080127ED, kUploadCallKey};

// Keys that matter only while a capture is pending.
constexpr std::uint32_t kPendingKeys[kFixedPendingKeys] = {
    0x0800D301, 0x0800FE29, 0x08010545, 0x080127ED, 0x080105C5, 0x08010681, 0x03001720, 0x030017F8,
    0x030018A4, 0x03001968, 0x0800E045, 0x0800E04F, 0x0800E059, 0x0800DB65, 0x0800DFC9, 0x0800E249,
    0x08014001, 0x080140AB, 0x080145C3, 0x08014649, 0x08014A77,
};

std::int32_t iwram_word(const gba::MemMap& bus, std::uint32_t offset) {
  return static_cast<std::int32_t>(guest::load_le<std::uint32_t>(bus.iwram, offset).value_or(0));
}

CameraWords camera_words(const gba::MemMap& bus) {
  return {iwram_word(bus, 0x14), iwram_word(bus, 0x18), iwram_word(bus, 0x1C)};
}

std::array<std::int32_t, 4> scale_words(const gba::MemMap& bus) {
  return {iwram_word(bus, 0x60), iwram_word(bus, 0x64), iwram_word(bus, 0x68), iwram_word(bus, 0x6C)};
}

// Adds the nanoseconds since `start` to a stage total.
void add_elapsed(unsigned __int128& total, std::uint64_t start) { total += platform::monotonic_nanos() - start; }

// Completion step 7: the scene's buildings drawn at the handheld's geometry
// against the guest's own building layer. A coverage that cannot be drawn
// (a shifted reused scene) gives no row and no pictures.
void check_geometry(CameraPreview& preview, const BuildingScene& buildings, const gba::MemMap& bus,
                    std::uint64_t frame) {
  if (!preview.files.geometry.is_open()) return;
  auto coverage = draw_coverage(buildings, 1);
  if (!coverage) return;
  const auto black = reference_render(bus, 0x0100, 0);
  const auto white = reference_render(bus, 0x0100, 0x7FFF);
  std::uint64_t missing = 0, extra = 0;
  for (std::size_t i = 0; i < black.size() && i < (*coverage)->size(); ++i) {
    const bool drawn = (**coverage)[i] != 0;
    if (black[i] == white[i] && !drawn) ++missing;
    if (black[i] != white[i] && drawn) ++extra;
  }
  write_row(preview.files.geometry, "{},{},{}\n", frame, missing, extra);
  if (missing <= preview.worst_missing) return;
  preview.worst_missing = missing;
  if (!preview.output_dir) return;
  std::vector<std::uint16_t> pixels((*coverage)->size());
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = guest::load_le<std::uint16_t>(bus.palette, 2 * std::uint64_t{(**coverage)[i]}).value_or(0);
  (void)write_ppm(*preview.output_dir / fmt::format("worst-geometry-{}.ppm", frame), pixels, 240, 160);
  (void)write_ppm(*preview.output_dir / fmt::format("worst-reference-{}.ppm", frame), black, 240, 160);
}

// The graphics state of a scene: the display memories of the live bus, in
// a dropped scene's copy when there is one.
std::unique_ptr<gba::MemMap> graphics_snapshot(std::vector<std::unique_ptr<gba::MemMap>>& spare,
                                               const gba::MemMap& bus) {
  std::unique_ptr<gba::MemMap> snapshot =
      spare.empty() ? std::make_unique<gba::MemMap>(gba::MemMap::create({})) : std::move(spare.back());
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
  if (capture.stages != std::array<std::int32_t, 4>{1, 1, 1, 1} || camera_words(bus) != capture.camera) {
    fall_back(preview, frame, "Scene changed during capture");
    return;
  }
  const std::uint64_t validate_start = platform::monotonic_nanos();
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
  if (preview.current)
    for (std::size_t i = 0; i < 3; ++i)
      delta[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(capture.camera[i]) -
                                           static_cast<std::uint32_t>(preview.current->camera[i]));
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
  check_geometry(preview, buildings, bus, frame);

  SceneObjects objects = std::move(finished->objects);
  for (const ProjectedObject& o : objects.list)
    if (o.node != 0 && !preview.object_ids.contains(o.node)) preview.object_ids[o.node] = ++preview.next_object_id;
  assign_object_ids(objects.list, preview.object_ids);
  attach_object_roots(objects.list, preview.object_capture, bus);
  write_sprite_rows(objects, frame, {0, 0}, preview.files.sprite_anchors);

  const std::uint64_t graphics_start = platform::monotonic_nanos();
  std::unique_ptr<gba::MemMap> graphics = graphics_snapshot(preview.spare_graphics, bus);
  add_elapsed(preview.graphics, graphics_start);
  if (!preview.rom) preview.rom = bus.rom.buffer;
  std::optional<CartridgeGroundMap> ground_map = find_cartridge_ground_map(bus, preview.rom);
  if (buildings.added_faces != 0)
    log_event(preview, frame, "wide_geometry", "added_faces={}", buildings.added_faces);

  SceneRecord scene{std::move(graphics), std::move(buildings), std::move(objects), std::move(ground_map), frame,
                    camera_words(bus), 0, 0};
  scene.blend = guest::load_le<std::uint32_t>(bus.io, 0x50).value_or(0);
  scene.bldy = read_le16(bus.io, 0x54);
  accept_scene(preview, std::move(scene));
  log_event(preview, frame, "scene", "accepted z={} scales=[{}]", iwram_word(bus, 0x1C),
            fmt::join(scale_words(bus), ", "));
}

// Completes the pending capture; its record stays for the next capture's buffers.
void complete_capture(CameraPreview& preview, gba::Machine& machine, std::uint64_t frame) {
  if (!preview.pending) return;
  PendingCapture capture = std::move(*preview.pending);
  preview.pending.reset();
  complete_pending_capture(preview, capture, machine, frame);
  preview.spare_capture = std::move(capture);
}

void start_capture(CameraPreview& preview, const gba::Machine& machine, std::uint64_t frame) {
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
  if (frame > capture.start_frame + kCaptureTimeoutFrames) {
    fall_back(preview, frame, "Capture timeout");
    return;
  }
  for (std::size_t i = 0; i < 4; ++i)
    if (key == kStageKeys[i]) ++capture.stages[i];
  if (auto r = observe_ground(capture.ground, machine, key); !r) {
    fall_back(preview, frame, r.error().message);
    return;
  }
  if (auto r = building_capture_hook(capture.building, machine, key); !r) fall_back(preview, frame, r.error().message);
}

}  // namespace

// Writes one row straight through; write failures are ignored.
void write_row(platform::OutputFile& file, std::string_view row) {
  if (!file.is_open()) return;
  if (file.write(row)) (void)file.flush();
}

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

PreviewEvent& EventHistory::add() {
  if (items_.empty()) {
    items_.resize(kEventHistory);
    for (PreviewEvent& e : items_) {
      e.event.reserve(32);
      e.reason.reserve(128);
    }
  }
  if (count_ < kEventHistory) return items_[count_++];
  PreviewEvent& oldest = items_[start_];
  start_ = (start_ + 1) % kEventHistory;
  return oldest;
}

std::vector<PreviewEvent> EventHistory::list() const {
  std::vector<PreviewEvent> events;
  for (std::size_t i = 0; i < size(); ++i) events.push_back((*this)[i]);
  return events;
}

void log_event(CameraPreview& preview, std::uint64_t frame, std::string_view event, std::string_view reason) {
  PreviewEvent& e = preview.events.add();
  e.frame = frame;
  e.event.assign(event);
  e.reason.assign(reason);
  std::replace_if(e.reason.begin(), e.reason.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }, ' ');
  if (preview.files.session_events.is_open()) {
    std::string_view session_event;
    if (event == "menu") {
      session_event = event;
      preview.recovering = false;
    } else if (event == "fallback") {
      session_event = event;
      preview.recovering = true;
    } else if (event == "settings" || event == "material_clamp" || event == "wide_object_failure") {
      session_event = event;
    } else if (event == "scene" && preview.recovering) {
      session_event = "recovered";
      preview.recovering = false;
    }
    if (!session_event.empty()) write_row(preview.files.session_events, "{},{},{}\n", e.frame, session_event, e.reason);
  }
  write_row(preview.files.events, "{},{},{}\n", e.frame, e.event, e.reason);
}

Result<CameraPreview> new_camera_preview(const std::optional<std::filesystem::path>& output_dir, unsigned processors) {
  CameraPreview preview;
  if (output_dir) {
    if (auto made = platform::create_directory_new(*output_dir); !made) return std::unexpected(made.error());
    const std::pair<platform::OutputFile PreviewFiles::*, std::pair<const char*, const char*>> tables[] = {
        {&PreviewFiles::events, {"events.csv", "frame,event,reason\n"}},
        {&PreviewFiles::geometry, {"geometry.csv", "frame,missing_pixels,extra_pixels\n"}},
        {&PreviewFiles::timings, {"timings.csv", "frame,render_ns,scene_frame,scene_age,image_hash\n"}},
        {&PreviewFiles::sprite_anchors, {"sprite-anchors.csv", kSpriteHeader}},
        {&PreviewFiles::sprite_presented, {"sprite-presented.csv", kSpriteHeader}},
        {&PreviewFiles::camera_frames,
         {"camera-frames.csv", "frame,scene_frame,alpha,source_z,target_z,zoom,shift_x,shift_y,source_x,source_y\n"}},
    };
    for (const auto& [member, file] : tables) {
      auto created = platform::OutputFile::create_new(*output_dir / file.first, file.second);
      if (!created) return std::unexpected(created.error());
      if (auto flushed = created->flush(); !flushed) return std::unexpected(flushed.error());
      preview.files.*member = std::move(*created);
    }
    preview.output_dir = *output_dir;
  }
  preview.worker = spawn_wide_geometry_worker(processors);
  set_project_object(project_object);
  return preview;
}

Result<void> attach_session(CameraPreview& preview, const std::filesystem::path& session) {
  auto created = platform::OutputFile::create_new(session / "camera-events.csv", "frame,event,reason\n");
  if (!created) return std::unexpected(created.error());
  if (auto flushed = created->flush(); !flushed) return std::unexpected(flushed.error());
  preview.files.session_events = std::move(*created);
  preview.session_summary = session / "camera-summary.txt";
  return {};
}

Result<void> write_summary(CameraPreview& preview) {
  auto ms = [](unsigned __int128 ns) { return static_cast<double>(ns) / 1000000.0; };
  std::fputs(fmt::format("hud_cache hits={} rebuilds={}\n", preview.hud_cache.hits, preview.hud_cache.rebuilds).c_str(),
             stderr);
  std::fputs(fmt::format("camera_preview_stages validate_ms={:.3f} graphics_ms={:.3f} geometry_ms={:.3f} "
                         "compose_ms={:.3f}\n",
                         ms(preview.validate), ms(preview.graphics), ms(preview.geometry), ms(preview.compose))
                 .c_str(),
             stderr);
  std::fputs(fmt::format("camera_preview scenes={} rejected={} rendered={} original={} blended={} render_ms={:.3f}\n",
                         preview.accepted_scenes, preview.rejected_scenes, preview.preview_frames,
                         preview.original_frames, preview.blended_frames, ms(preview.render))
                 .c_str(),
             stderr);
  if (preview.output_dir) {
    if (preview.last_preview && !preview.last_preview->empty()) {
      const auto& frame = *preview.last_preview;
      const auto width = static_cast<std::uint32_t>(frame.size() / 480);
      if (auto w = write_ppm(*preview.output_dir / "last-preview.ppm", frame, width, 480); !w)
        return std::unexpected(w.error());
    }
    const std::string summary = fmt::format(
        "accepted_scenes={}\nrejected_scenes={}\npreview_frames={}\noriginal_frames={}\nblended_frames={}\n"
        "transition_resets={}\nmaterial_clamps={}\nrender_ms={}\nlast_fallback={}\n",
        preview.accepted_scenes, preview.rejected_scenes, preview.preview_frames, preview.original_frames,
        preview.blended_frames, preview.transition_resets, preview.material_clamps,
        json::diagnostic_f64_text(ms(preview.render)), preview.last_fallback);
    if (auto w = platform::write_file(*preview.output_dir / "summary.txt", summary); !w) return std::unexpected(w.error());
  }
  if (preview.session_summary) {
    const std::string summary = fmt::format(
        "accepted_scenes={}\nrejected_scenes={}\npreview_frames={}\noriginal_frames={}\nmaterial_clamps={}\n"
        "last_fallback={}\n",
        preview.accepted_scenes, preview.rejected_scenes, preview.preview_frames, preview.original_frames,
        preview.material_clamps, preview.last_fallback);
    if (auto w = platform::write_file(*preview.session_summary, summary); !w) return std::unexpected(w.error());
  }
  return {};
}

void write_sprite_rows(const SceneObjects& objects, std::uint64_t frame, std::pair<std::int32_t, std::int32_t> shift,
                       platform::OutputFile& file) {
  if (!file.is_open()) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const ProjectedObject& o : objects.list) {
    if (!o.world) continue;
    const double cx = o.correction.first + o.scale.first * shift.first * (-1.0 / 65536);
    const double cy = o.correction.second + o.scale.second * shift.second * (-1.0 / 65536);
    std::uint64_t hash = kFnvOffsetBasis;
    if (o.bitmap)
      for (const LayerPixel& p : *o.bitmap) hash = (hash ^ (p.opaque ? p.colour : 0xFFFFu)) * kFnvPrime;
    const AffineParams affine = o.affine.value_or(AffineParams{nan, nan, nan, nan});
    const auto f = [](double v) { return json::diagnostic_f64_text(v); };
    write_row(file, "{},{:08x},{:08x},{},{},{},{},{},{},{},{},{:016x},{:08x},{:08x},{},{},{},{},{},{},{},{},{}\n",
              frame, o.node, o.owner, o.x, o.y, f(cx), f(cy), f(o.world->first), f(o.world->second),
              f(o.x + cx - o.world->first), f(o.y + cy - o.world->second), hash,
              o.root ? o.root->parent : 0, o.root ? o.root->position : 0,
              f(o.root ? o.root->motion.first : nan), f(o.root ? o.root->motion.second : nan),
              f(affine.pa), f(affine.pb), f(affine.pc), f(affine.pd), o.hires,
              o.root && o.root->vehicle, f(o.zoom));
  }
}

namespace {

// A new slot of a spare pool, whose room for kSpareGraphics entries is made
// once; none when the pool is full.
template <class T>
T* spare_slot(std::vector<T>& pool) {
  if (pool.size() >= kSpareGraphics) return nullptr;
  if (pool.capacity() < kSpareGraphics) pool.reserve(kSpareGraphics);
  return &pool.emplace_back();
}

// Keeps a dropped scene's graphics copy, face and object lists and tables for
// later scenes'.
void keep_graphics(CameraPreview& preview, SceneRecord& dropped) {
  if (dropped.buildings.faces.capacity() != 0)
    if (auto* faces = spare_slot(preview.spare_faces)) {
      *faces = std::move(dropped.buildings.faces);
      faces->clear();  // the textures go now
    }
  if (dropped.objects.list.capacity() != 0)
    if (auto* list = spare_slot(preview.spare_object_lists)) {
      *list = std::move(dropped.objects.list);
      list->clear();  // the pixels are free for later objects
    }
  dropped.objects.hud_layer.reset();
  if (auto* tables = spare_slot(preview.spare_tables)) take_scene_tables(*tables, dropped.buildings);
  if (dropped.graphics && !dropped.graphics->vram.empty())
    if (auto* graphics = spare_slot(preview.spare_graphics)) *graphics = std::move(dropped.graphics);
}

}  // namespace

void reset_presentation(CameraPreview& preview) {
  // The dropped capture's and scenes' memory stays for later ones.
  if (preview.pending && !preview.spare_capture) {
    preview.pending->building.wide_reply.reset();  // a reply on its way is dropped now, as before
    preview.spare_capture = std::move(preview.pending);
  }
  preview.pending.reset();
  if (preview.current) keep_graphics(preview, *preview.current);
  if (preview.previous) keep_graphics(preview, *preview.previous);
  for (SceneRecord& old : preview.history) keep_graphics(preview, old);
  preview.current.reset();
  preview.previous.reset();
  preview.presented.reset();
  preview.history.clear();
  preview.presentation_time = 0;
}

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
    ++preview.next_object_id;
  } else if (key == kObjectRegisterKeys[0] || key == kObjectRegisterKeys[1]) {
    preview.object_ids[machine.cpu.regs[0]] = ++preview.next_object_id;
  } else if (key == kUploadCallKey) {
    log_event(preview, frame, "upload_call", "lr={:08x} pending={}", machine.cpu.regs[14],
              preview.pending.has_value());
  } else if (key == kCaptureStartKey) {
    start_capture(preview, machine, frame);
  } else if (key == kCompletionKeys[0] || key == kCompletionKeys[1]) {
    return complete_capture(preview, machine, frame);
  }
  if (preview.pending) capture_step(preview, machine, key, frame);
}

Result<FinishedCapture> finish_scene_capture(PendingCapture& capture, const gba::MemMap& bus) {
  BuildingCapture& building = capture.building;
  if (building.transform || building.projection) return fail("Incomplete geometry capture");
  receive_wide_geometry(building);
  if ((read_le16(bus.io, 0) & 0x0487) != 0x0401 || (read_le16(bus.io, 0x0C) & 0x40) != 0)
    return fail("Unsupported ground mode");
  const std::int32_t left = iwram_word(bus, 0x50), top = iwram_word(bus, 0x54), right = iwram_word(bus, 0x58);
  const std::int64_t camera_x = iwram_word(bus, 0x14) >> 16, camera_y = iwram_word(bus, 0x18) >> 16;
  const std::int64_t width = std::int64_t{right} - left;
  if (std::int64_t{left} + right != 2 * camera_x || top != camera_y - width / 2 || read_le16(bus.io, 0x22) != 0 ||
      read_le16(bus.io, 0x24) != 0) {
    return fail("Unsupported camera bounds");
  }
  if (guest::load_le<std::uint32_t>(bus.io, 0x10).value_or(0) != 0) return fail("Unsupported building scroll");
  auto objects = walk_object_chain(building.objects, bus, &building.objects.room);
  if (!objects) return std::unexpected(objects.error());
  resolve_table_textures(building.scene);
  if (building.wide_scene) capture_materials(building.scene, *building.wide_scene, building.merge);
  if (auto coverage = check_coverage(building.scene); !coverage) return std::unexpected(coverage.error());
  FinishedCapture finished{std::move(building.scene), std::move(*objects)};
  // The cartridge's blobs stay with the capture's record for later captures.
  building.scene.blob_cache = std::move(finished.buildings.blob_cache);
  building.scene.oriented_textures = std::move(finished.buildings.oriented_textures);
  finished.buildings.blob_cache.clear();
  finished.buildings.oriented_textures.clear();
  return finished;
}

namespace {

// Whether `next` continues `old`.
bool scenes_continue(const SceneRecord& old, const SceneRecord& next) {
  const auto s_old = scale_words(*old.graphics), s_new = scale_words(*next.graphics);
  const std::int32_t z_old = old.camera[2], z_new = next.camera[2];
  bool ok = true;
  if (z_new == z_old) {
    ok = s_old == s_new;
  } else {
    const std::int64_t dz = std::int64_t{z_old} - z_new;
    ok = z_old > 0 && z_new > 0 && std::abs(dz) <= 0x100000;
    const double r = static_cast<double>(z_new) / z_old;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      if (s_old[i] <= 0 || s_new[i] <= 0) {
        ok = false;
        break;
      }
      const double q = static_cast<double>(s_new[i]) / s_old[i];
      ok = std::abs((i < 2 ? q * r : q / r) - 1) < 0.02;
    }
  }
  const std::uint64_t d = next.frame > old.frame ? next.frame - old.frame : 0;
  auto moved = [&](std::size_t axis) {
    const std::uint32_t diff = static_cast<std::uint32_t>(next.camera[axis]) - static_cast<std::uint32_t>(old.camera[axis]);
    const std::uint32_t magnitude = static_cast<std::int32_t>(diff) < 0 ? 0u - diff : diff;
    return std::uint64_t{magnitude};
  };
  return ok && d >= 1 && d <= 8 && moved(0) <= d * 0x100000 && moved(1) <= d * 0x100000;
}

}  // namespace

std::optional<SceneRecord> match_scene_record(std::optional<SceneRecord> old, const SceneRecord& next) {
  if (!old || !scenes_continue(*old, next)) return std::nullopt;
  return old;
}

void accept_scene(CameraPreview& preview, SceneRecord scene) {
  std::optional<SceneRecord> m = std::move(preview.current);
  preview.current.reset();
  if (m && !scenes_continue(*m, scene)) {
    keep_graphics(preview, *m);
    m.reset();
  }
  if (!m) {
    if (preview.previous) keep_graphics(preview, *preview.previous);
    for (SceneRecord& old : preview.history) keep_graphics(preview, old);
    preview.history.clear();
    preview.presentation_time = static_cast<double>(scene.frame);
  } else {
    if (preview.history.capacity() < kHistoryScenes + 1) preview.history.reserve(kHistoryScenes + 1);
    if (preview.previous) preview.history.push_back(std::move(*preview.previous));
    while (!preview.history.empty()) {
      const std::uint64_t front = preview.history.front().frame;
      const std::uint64_t limit = front > UINT64_MAX - kHistoryFrames ? UINT64_MAX : front + kHistoryFrames;
      if (preview.history.size() <= kHistoryScenes && limit >= scene.frame) break;
      keep_graphics(preview, preview.history.front());
      preview.history.erase(preview.history.begin());
    }
  }
  preview.previous = std::move(m);
  preview.last_match_frame = scene.frame;
  preview.current = std::move(scene);
  ++preview.accepted_scenes;
  preview.status = "Camera preview";
}

bool scene_key_equal(const SceneRecord& scene, const gba::MemMap& bus) {
  const auto& a = scene.graphics->io;
  const auto& b = bus.io;
  if (a.size() < 0x50 || b.size() < 0x50) return false;
  const std::uint16_t da = static_cast<std::uint16_t>(a[0] | a[1] << 8), db = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  if ((da & 0xFF7F) != (db & 0xFF7F)) return false;
  if (!std::equal(a.begin() + 0x08, a.begin() + 0x50, b.begin() + 0x08)) return false;
  return scene.graphics->vram == bus.vram && scene.graphics->oam == bus.oam;
}

StageStats stage_stats(const CameraPreview& preview) {
  StageStats stats{preview.validate, preview.graphics, preview.geometry, preview.compose, 0, 0, 0};
  if (!preview.current) return stats;
  for (const BuildingFace& face : preview.current->buildings.faces) {
    if (!has_texture(face))
      ++stats.flat_faces;
    else if (face.texture_size == 64)
      ++stats.textured64_faces;
    else
      ++stats.textured128_faces;
  }
  return stats;
}

const SceneRecord* presented_scene(const CameraPreview& preview) {
  if (!preview.presented) return nullptr;
  for (const SceneRecord& s : preview.history)
    if (s.frame == *preview.presented) return &s;
  if (preview.previous && preview.previous->frame == *preview.presented) return &*preview.previous;
  if (preview.current && preview.current->frame == *preview.presented) return &*preview.current;
  return nullptr;
}

}  // namespace corvanta
