// The camera preview: scenes captured at hooked guest routines, checked,
// matched to the previous scene and kept in a short history for the wide
// presentation; every decision is logged as an event. Its parts: the capture
// (camera_preview.cpp), the presentation (scene_presentation.cpp), scene
// matching and history (scene_history.cpp) and the output files
// (preview_files.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/game/mouse_aim.h"
#include "src/platform/output_file.h"
#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/wide_geometry.h"
#include "src/wideview/frame_compositor.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/object_projection.h"

namespace corvanta {

using CameraWords = std::array<std::int32_t, 3>;  // x, y, z, 16.16

// The capture in progress.
struct PendingCapture {
  BuildingCapture building;
  GroundModel ground;
  std::uint64_t start_frame = 0;
  std::array<std::int32_t, 4> stages{};  // 0x0800D2B1, 0x08010545, 0x080127ED, 0x0800FE29
  CameraWords camera{};
  bool rebuilding = false;
};

// One accepted scene.
struct SceneRecord {
  // Copies of I/O, IWRAM, VRAM, palette and OAM; empty cartridge. Held by
  // pointer so that moving the record moves no memory map (whose queues
  // would allocate when move-constructed).
  std::unique_ptr<gba::MemMap> graphics;
  BuildingScene buildings;
  SceneObjects objects;
  std::optional<CartridgeGroundMap> ground_map;
  std::uint64_t frame = 0;
  CameraWords camera{};
  std::uint32_t blend = 0;  // BLDCNT, BLDALPHA
  std::uint16_t bldy = 0;
};

// One logged decision of the preview.
struct PreviewEvent {
  std::uint64_t frame = 0;
  std::string event;
  std::string reason;
  bool operator==(const PreviewEvent&) const = default;
};

// The events kept in memory: the most recent ones (the files get every row).
inline constexpr std::size_t kEventHistory = 1024;

// The last kEventHistory events, oldest first, in a ring: its entries and
// their texts' room are made with the first event; a new event takes the
// next unused entry, and once all are used the oldest one's place and
// memory, and no other moves.
class EventHistory {
 public:
  [[nodiscard]] std::size_t size() const { return count_; }
  [[nodiscard]] const PreviewEvent& operator[](std::size_t i) const { return items_[(start_ + i) % count_]; }
  [[nodiscard]] bool empty() const { return count_ == 0; }
  [[nodiscard]] const PreviewEvent& back() const { return (*this)[size() - 1]; }
  // A copy, oldest first.
  [[nodiscard]] std::vector<PreviewEvent> list() const;
  // The place of a new event, now the last.
  PreviewEvent& add();

 private:
  std::vector<PreviewEvent> items_;
  std::size_t count_ = 0;  // entries in use
  std::size_t start_ = 0;  // the oldest event once full
};

inline constexpr std::size_t kHistoryScenes = 16;
inline constexpr std::uint64_t kHistoryFrames = 24;
inline constexpr std::uint64_t kCaptureTimeoutFrames = 120;
inline constexpr std::size_t kSpareGraphics = kHistoryScenes + 2;

// The preview's output files: per-frame tables in the --preview-output
// directory and the event log of a recorded session.
struct PreviewFiles {
  platform::OutputFile events;          // events.csv
  platform::OutputFile session_events;  // camera-events.csv of a session
  platform::OutputFile geometry;        // geometry.csv
  platform::OutputFile timings;         // timings.csv
  platform::OutputFile sprite_anchors;  // sprite-anchors.csv
  platform::OutputFile sprite_presented;  // sprite-presented.csv
  platform::OutputFile camera_frames;   // camera-frames.csv
};

// The presentation's working memory, kept from frame to frame so that the
// steady state allocates nothing: a size change grows it once.
struct PresentationBuffers {
  std::vector<SceneRecord*> scenes;         // the held scenes, oldest first
  SceneObjects objects;                     // the presented objects
  std::vector<ProjectedObject> partners;    // the older scene's objects in the newer one's projection
  ComposeBuffers compose;
  EnhancedFrame frame;                      // the last composed frame
};

// The preview's state for the whole run.
struct CameraPreview {
  std::optional<std::uint64_t> presented;
  PreviewFiles files;
  std::optional<SceneRecord> current;
  std::optional<SceneRecord> previous;
  TextureCache texture_cache;
  // The older scenes, oldest first: at most kHistoryScenes + 1 (room kept).
  std::vector<SceneRecord> history;
  // Dropped scenes' graphics copies, whose buffers later scenes' take (at
  // most kSpareGraphics: as many as the scenes held).
  std::vector<std::unique_ptr<gba::MemMap>> spare_graphics;
  // Dropped scenes' face lists, whose buffers later captures take (at most
  // kSpareGraphics).
  std::vector<std::vector<BuildingFace>> spare_faces;
  // Dropped scenes' object lists, emptied, for later captures (at most
  // kSpareGraphics).
  std::vector<std::vector<ProjectedObject>> spare_object_lists;
  // Dropped scenes' tables, emptied, for later captures' (at most
  // kSpareGraphics).
  std::vector<BuildingScene> spare_tables;
  // The last finished capture's record, whose buffers the next capture takes.
  std::optional<PendingCapture> spare_capture;
  ObjectRootMap object_capture;
  ObjectIdMap object_ids;
  std::optional<std::filesystem::path> output_dir;
  std::optional<std::filesystem::path> session_summary;
  HudCache hud_cache;
  std::string status = "Camera preview: waiting";
  // Stage timers in nanoseconds: presentation, completion checks, graphics
  // snapshot, material layer, composition.
  unsigned __int128 render = 0, validate = 0, graphics = 0, geometry = 0, compose = 0;
  std::optional<PendingCapture> pending;
  std::string last_fallback;
  std::shared_ptr<WideGeometryWorker> worker;
  std::shared_ptr<WideScratch> wide_scratch = std::make_shared<WideScratch>();
  std::shared_ptr<const std::vector<std::uint8_t>> rom;
  std::uint64_t last_match_frame = 0;
  double presentation_time = 0;
  std::uint64_t next_object_id = 0;
  std::uint64_t accepted_scenes = 0;
  std::uint64_t rejected_scenes = 0;
  std::uint64_t preview_frames = 0;
  std::uint64_t original_frames = 0;
  std::uint64_t blended_frames = 0;
  std::uint64_t transition_resets = 0;  // never increased
  std::uint64_t material_clamps = 0;
  std::uint64_t worst_missing = 0;
  std::optional<std::vector<std::uint16_t>> last_preview;
  AimPresentation aim;  // where the player sprite was presented last
  MaterialLayerCache material_cache;
  PresentationBuffers buffers;
  std::optional<PresentationSettings> last_settings;  // none until the first frame
  bool wide = true;
  bool recovering = false;  // a fallback went to the session log and no scene since
  EventHistory events;
};

// ---- Capture (camera_preview.cpp) ----

// A preview with the worker (when `processors` allows one) and, with an
// output directory, that directory (which must not exist) and its six files.
[[nodiscard]] Result<CameraPreview> new_camera_preview(const std::optional<std::filesystem::path>& output_dir,
                                                       unsigned processors);

// Whether the runner calls the capture hook at this guest key.
[[nodiscard]] bool is_camera_preview_pc(const CameraPreview& preview, std::uint32_t key);

// The capture hook's keys whatever the capture state.
[[nodiscard]] bool is_capture_key(std::uint32_t key);

// The keys the capture hook also wants while a capture is pending: fixed
// ones and the return keys of the building pass's routine in progress.
// is_camera_preview_pc holds exactly at is_capture_key's keys and these.
inline constexpr std::size_t kFixedPendingKeys = 21;
struct PendingCaptureKeys {
  std::array<std::uint32_t, kFixedPendingKeys + 2> keys{};
  std::size_t count = 0;  // 0 while no capture is pending
  std::span<const std::uint32_t> list() const { return {keys.data(), count}; }
  friend bool operator==(const PendingCaptureKeys& a, const PendingCaptureKeys& b) {
    return std::ranges::equal(a.list(), b.list());
  }
};
[[nodiscard]] PendingCaptureKeys pending_capture_keys(const CameraPreview& preview);

// Drops the pending capture and the held scenes, then logs the fallback.
void fall_back(CameraPreview& preview, std::uint64_t frame, std::string_view reason);

// The capture hook: capture start, stages, time-out, object ids, the
// capture steps and completion. Failures become fallbacks.
void capture_hook(CameraPreview& preview, gba::Machine& machine, std::uint32_t key);

// The checks of a capture at completion, giving its buildings and objects.
struct FinishedCapture {
  BuildingScene buildings;
  SceneObjects objects;
};
[[nodiscard]] Result<FinishedCapture> finish_scene_capture(PendingCapture& capture, const gba::MemMap& bus);

// ---- Presentation (scene_presentation.cpp) ----

// One presentation step after the guest's frame: the Enhanced frame (720 or
// 854 x 480) of the scenes six frames behind, or none for the original
// picture. The frame lives in the preview's buffers until the next step.
// Never fails; problems become fallbacks.
[[nodiscard]] std::optional<std::span<const std::uint16_t>> render_frame(CameraPreview& preview,
                                                                         const gba::MemMap& bus,
                                                                         const PresentationSettings& settings);

// ---- Scene matching and history (scene_history.cpp) ----

// The IWRAM scale words at 0x60, 0x64, 0x68 and 0x6C.
[[nodiscard]] std::array<std::int32_t, 4> scene_scale_words(const gba::MemMap& bus);

// The old scene when the new one continues it; none otherwise.
[[nodiscard]] std::optional<SceneRecord> match_scene_record(std::optional<SceneRecord> old, const SceneRecord& next);

// Drops the pending capture (its record kept for the next capture's
// buffers) and the held scenes (their memory kept for later scenes').
void reset_presentation(CameraPreview& preview);

// Stores an accepted scene: history, previous, current and the counters.
void accept_scene(CameraPreview& preview, SceneRecord scene);

// Whether the live display still shows the scene's graphics state.
[[nodiscard]] bool scene_key_equal(const SceneRecord& scene, const gba::MemMap& bus);

// The stage totals for the capture profile, with the face counts of the
// current scene's buildings (all zero without one).
struct StageStats {
  unsigned __int128 validate = 0, graphics = 0, geometry = 0, compose = 0;
  std::uint64_t flat_faces = 0;        // no texture
  std::uint64_t textured64_faces = 0;  // a 64 x 64 texture
  std::uint64_t textured128_faces = 0;
  bool operator==(const StageStats&) const = default;
};
[[nodiscard]] StageStats stage_stats(const CameraPreview& preview);

// The scene of the last presented picture, searching history, previous and current.
[[nodiscard]] const SceneRecord* presented_scene(const CameraPreview& preview);

// ---- Output files (preview_files.cpp) ----

// Creates the directory `dir` (which must not exist) and its six per-frame
// tables, each with its header row.
[[nodiscard]] Result<PreviewFiles> create_preview_files(const std::filesystem::path& dir);

// Creates camera-events.csv in a recorded session's folder and remembers
// its camera-summary.txt for the exit.
[[nodiscard]] Result<void> attach_session(CameraPreview& preview, const std::filesystem::path& session);

// The exit report: three lines on standard error, then the output
// directory's last-preview.ppm and summary.txt and the session summary.
[[nodiscard]] Result<void> write_summary(CameraPreview& preview);

// Writes one row to an open file at once; write failures are ignored.
void write_row(platform::OutputFile& file, std::string_view row);

// The same with the row formatted (without a heap allocation for rows of up
// to 500 bytes).
template <class... Args>
void write_row(platform::OutputFile& file, fmt::format_string<Args...> row, Args&&... args) {
  if (!file.is_open()) return;
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), row, std::forward<Args>(args)...);
  write_row(file, std::string_view(text.data(), text.size()));
}

// One row per object with a world anchor, in list order.
void write_sprite_rows(const SceneObjects& objects, std::uint64_t frame, std::pair<std::int32_t, std::int32_t> shift,
                       platform::OutputFile& file);

// Logs an event: its rows in the event files and the in-memory list. Once
// the list is full, the oldest entry's memory takes the new one, so a
// steady stream of events allocates nothing.
void log_event(CameraPreview& preview, std::uint64_t frame, std::string_view event, std::string_view reason);

// The same with the reason formatted (without a heap allocation for
// reasons of up to 500 bytes).
template <class... Args>
void log_event(CameraPreview& preview, std::uint64_t frame, std::string_view event,
               fmt::format_string<Args...> reason, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), reason, std::forward<Args>(args)...);
  log_event(preview, frame, event, std::string_view(text.data(), text.size()));
}

// Completion step 7: the scene's buildings drawn at the handheld's geometry
// against the guest's own building layer, a row of geometry.csv and, for the
// worst scene so far, its pictures in the output directory. Nothing without
// geometry.csv.
void write_geometry_check(CameraPreview& preview, const BuildingScene& buildings, const gba::MemMap& bus,
                          std::uint64_t frame);

}  // namespace corvanta
