// The camera preview: scenes captured at hooked guest routines, checked,
// matched to the previous scene and kept in a short history for the wide
// presentation; every decision is logged as an event.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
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
  gba::MemMap graphics;  // copies of I/O, IWRAM, VRAM, palette and OAM; empty cartridge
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

inline constexpr std::size_t kHistoryScenes = 16;
inline constexpr std::uint64_t kHistoryFrames = 24;
inline constexpr std::uint64_t kCaptureTimeoutFrames = 120;

// The preview's state for the whole run (the capture side).
struct CameraPreview {
  std::optional<std::uint64_t> presented;
  std::optional<SceneRecord> current;
  std::optional<SceneRecord> previous;
  TextureCache texture_cache;
  std::deque<SceneRecord> history;
  ObjectRootMap object_capture;
  std::map<std::uint32_t, std::uint64_t> object_ids;
  std::string status = "Camera preview: waiting";
  std::optional<PendingCapture> pending;
  std::string last_fallback;
  std::shared_ptr<WideGeometryWorker> worker;
  std::shared_ptr<const std::vector<std::uint8_t>> rom;
  std::uint64_t last_match_frame = 0;
  double presentation_time = 0;
  std::uint64_t next_object_id = 0;
  std::uint64_t accepted_scenes = 0;
  std::uint64_t rejected_scenes = 0;
  bool wide = true;
  std::vector<PreviewEvent> events;  // every event, in order
};

// Whether the runner calls the capture hook at this guest key.
[[nodiscard]] bool is_camera_preview_pc(const CameraPreview& preview, std::uint32_t key);

void log_event(CameraPreview& preview, std::uint64_t frame, std::string_view event, std::string_view reason);
void reset_presentation(CameraPreview& preview);
void fall_back(CameraPreview& preview, std::uint64_t frame, std::string_view reason);

// The capture hook: capture start, stages, time-out, object ids, the
// capture steps and completion. Failures become fallbacks.
void capture_hook(CameraPreview& preview, gba::Machine& machine, std::uint32_t key);

// The old scene when the new one continues it; none otherwise.
[[nodiscard]] std::optional<SceneRecord> match_scene_record(std::optional<SceneRecord> old, const SceneRecord& next);

// Stores an accepted scene: history, previous, current and the counters.
void accept_scene(CameraPreview& preview, SceneRecord scene);

// Whether the live display still shows the scene's graphics state.
[[nodiscard]] bool scene_key_equal(const SceneRecord& scene, const gba::MemMap& bus);

// The scene of the last presented picture, searching history, previous and current.
[[nodiscard]] const SceneRecord* presented_scene(const CameraPreview& preview);

}  // namespace corvanta
