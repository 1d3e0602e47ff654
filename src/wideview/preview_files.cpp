// The camera preview's output: the per-frame tables of --preview-output,
// the event log (files and the in-memory ring), the session's event file,
// the exit summary and the geometry check's pictures.
#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/common/json.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/camera_preview.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"

namespace corvanta {

namespace {

// Both sprite tables share this header; its 23 names must keep the order of the values in
// write_sprite_rows.
constexpr const char* kSpriteHeader =
    "frame,node,owner,x,y,correction_x,correction_y,world_x,world_y,pivot_x,pivot_y,bitmap_hash,root_parent,"
    "root_position,motion_x,motion_y,affine_pa,affine_pb,affine_pc,affine_pd,hires,vehicle,zoom\n";

}  // namespace

// Writes one row straight through; write failures are ignored.
void write_row(platform::OutputFile& file, std::string_view row) {
  // A table that was not opened makes this a no-op, so log_event can call it without asking
  // whether output is on.
  if (!file.is_open()) return;
  if (file.write(row)) (void)file.flush();
}

// Hands out a slot that may still hold an old event, so the caller must set every field, as
// log_event does. The first call makes all slots and reserves their strings, which later events
// then reuse.
PreviewEvent& EventHistory::add() {
  if (items_.empty()) {
    items_.resize(kEventHistory);
    for (PreviewEvent& e : items_) {
      e.event.reserve(32);
      e.reason.reserve(128);
    }
  }
  // Until the ring is full, slots are given out in index order and start_ stays put.
  if (count_ < kEventHistory) return items_[count_++];
  PreviewEvent& oldest = items_[start_];
  // The slot handed out becomes the newest, so the next one is now the oldest; after index
  // kEventHistory - 1 the start goes back to 0.
  start_ = (start_ + 1) % kEventHistory;
  return oldest;
}

// The events are copied, so the list stays as it is when add() later overwrites the slots.
std::vector<PreviewEvent> EventHistory::list() const {
  std::vector<PreviewEvent> events;
  for (std::size_t i = 0; i < size(); ++i) events.push_back((*this)[i]);
  return events;
}

// Records the event in the ring, then in the session file if it is one of the kinds kept there,
// and last in the full event table. The preview.recovering flag changes only while the session
// file is open.
void log_event(CameraPreview& preview, std::uint64_t frame, std::string_view event, std::string_view reason) {
  PreviewEvent& e = preview.events.add();
  e.frame = frame;
  e.event.assign(event);
  e.reason.assign(reason);
  // A comma or line break in the reason would split the CSV row, so each becomes a space; the
  // ring's copy is changed as well.
  std::replace_if(e.reason.begin(), e.reason.end(), [](char c) { return c == ',' || c == '\n' || c == '\r'; }, ' ');
  if (preview.files.session_events.is_open()) {
    // Stays empty for events that the session file leaves out.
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
      // Only the first scene after a fallback is written, under another name: fallback, scene,
      // scene gives the rows fallback and recovered. A menu event in between clears the flag, and
      // then no recovered row follows.
      session_event = "recovered";
      preview.recovering = false;
    }
    if (!session_event.empty()) write_row(preview.files.session_events, "{},{},{}\n", e.frame, session_event, e.reason);
  }
  write_row(preview.files.events, "{},{},{}\n", e.frame, e.event, e.reason);
}

// Stops at the first error; the directory and the tables made before it stay on disk.
Result<PreviewFiles> create_preview_files(const std::filesystem::path& dir) {
  if (auto made = platform::create_directory_new(dir); !made) return std::unexpected(made.error());
  PreviewFiles files;
  // Each entry ties a PreviewFiles member to its file name and header row, so a new table needs
  // only a new entry here.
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
    auto created = platform::OutputFile::create_new(dir / file.first, file.second);
    if (!created) return std::unexpected(created.error());
    // Flushing the header now reports a write error to the caller; later rows go through
    // write_row, which ignores failures.
    if (auto flushed = created->flush(); !flushed) return std::unexpected(flushed.error());
    files.*member = std::move(*created);
  }
  return files;
}

// The preview is changed only after the file has been made and flushed, so an error leaves it as
// it was. The summary path is only remembered here; write_summary writes that file.
Result<void> attach_session(CameraPreview& preview, const std::filesystem::path& session) {
  auto created = platform::OutputFile::create_new(session / "camera-events.csv", "frame,event,reason\n");
  if (!created) return std::unexpected(created.error());
  if (auto flushed = created->flush(); !flushed) return std::unexpected(flushed.error());
  preview.files.session_events = std::move(*created);
  preview.session_summary = session / "camera-summary.txt";
  return {};
}

// Prints the counters to stderr first, so they appear even when a file fails. The first failing
// file ends the function: an error in the output directory also leaves the session summary
// unwritten.
Result<void> write_summary(CameraPreview& preview) {
  // The stage times are nanosecond sums; 1,500,000 becomes 1.5 ms.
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
      // The height is fixed at 480 rows, so the pixel count gives the width: 409,920 / 480 = 854.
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

// Writes one row for each object that has a world position; the others are skipped, since the
// world and pivot columns need one.
void write_sprite_rows(const SceneObjects& objects, std::uint64_t frame, std::pair<std::int32_t, std::int32_t> shift,
                       platform::OutputFile& file) {
  if (!file.is_open()) return;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const ProjectedObject& o : objects.list) {
    if (!o.world) continue;
    // The shift is 16.16 fixed point and is subtracted in guest pixels: with scale 1, a shift of
    // 0x18000 lowers the correction by 1.5.
    const double cx = o.correction.first + o.scale.first * shift.first * (-1.0 / 65536);
    const double cy = o.correction.second + o.scale.second * shift.second * (-1.0 / 65536);
    // Hashes the bitmap pixel by pixel. Transparent pixels count as 0xFFFF whatever colour they
    // hold, and an object without a bitmap keeps the plain start value.
    std::uint64_t hash = kFnvOffsetBasis;
    if (o.bitmap)
      for (const LayerPixel& p : *o.bitmap) hash = (hash ^ (p.opaque ? p.colour : 0xFFFFu)) * kFnvPrime;
    // NaN marks a missing affine matrix, as it does for the motion of an object without a root;
    // the root's two hexadecimal columns show 0 instead.
    const AffineParams affine = o.affine.value_or(AffineParams{nan, nan, nan, nan});
    const auto f = [](double v) { return json::diagnostic_f64_text(v); };
    // The pivot columns are the corrected screen position minus the world position.
    write_row(file, "{},{:08x},{:08x},{},{},{},{},{},{},{},{},{:016x},{:08x},{:08x},{},{},{},{},{},{},{},{},{}\n",
              frame, o.node, o.owner, o.x, o.y, f(cx), f(cy), f(o.world->first), f(o.world->second),
              f(o.x + cx - o.world->first), f(o.y + cy - o.world->second), hash,
              o.root ? o.root->parent : 0, o.root ? o.root->position : 0,
              f(o.root ? o.root->motion.first : nan), f(o.root ? o.root->motion.second : nan),
              f(affine.pa), f(affine.pb), f(affine.pc), f(affine.pd), o.hires,
              o.root && o.root->vehicle, f(o.zoom));
  }
}

// Completion step 7: the scene's buildings drawn at the handheld's geometry
// against the guest's own building layer. A coverage that cannot be drawn
// (a shifted reused scene) gives no row and no pictures.
void write_geometry_check(CameraPreview& preview, const BuildingScene& buildings, const gba::MemMap& bus,
                          std::uint64_t frame) {
  // Without the table the whole check is skipped, including both reference renders, and
  // worst_missing stays unchanged.
  if (!preview.files.geometry.is_open()) return;
  auto coverage = draw_coverage(buildings, 1);
  if (!coverage) return;
  // The guest's layer is rendered over two different backdrops. A pixel equal in both pictures is
  // covered by the layer; one that differs shows the backdrop through.
  const auto black = reference_render(bus, 0x0100, 0);
  const auto white = reference_render(bus, 0x0100, 0x7FFF);
  std::uint64_t missing = 0, extra = 0;
  for (std::size_t i = 0; i < black.size() && i < (*coverage)->size(); ++i) {
    // Coverage value 0 means that no building was drawn at this pixel.
    const bool drawn = (**coverage)[i] != 0;
    if (black[i] == white[i] && !drawn) ++missing;
    if (black[i] != white[i] && drawn) ++extra;
  }
  write_row(preview.files.geometry, "{},{},{}\n", frame, missing, extra);
  // Pictures are made only when a frame has more missing pixels than the worst one before it;
  // extra pixels play no part.
  if (missing <= preview.worst_missing) return;
  // Raised before the directory test, so the worst count is kept even when no pictures can be
  // written.
  preview.worst_missing = missing;
  if (!preview.output_dir) return;
  std::vector<std::uint16_t> pixels((*coverage)->size());
  // Coverage values are palette indices and an entry takes two bytes, so index 5 is read at byte
  // 10; an entry outside the palette becomes 0.
  for (std::size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = guest::load_le<std::uint16_t>(bus.palette, 2 * std::uint64_t{(**coverage)[i]}).value_or(0);
  (void)write_ppm(*preview.output_dir / fmt::format("worst-geometry-{}.ppm", frame), pixels, 240, 160);
  (void)write_ppm(*preview.output_dir / fmt::format("worst-reference-{}.ppm", frame), black, 240, 160);
}

}  // namespace corvanta
