// Re-execution of guest code on machine forks: one guest instruction at a
// time through the one-instruction native code of the RescueMap, never the
// interpreter, with a callback table of the fork's own (the plain bus and
// clock, no runner hooks or statistics).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/native/native_abi.h"
#include "src/native/native_libraries.h"
#include "src/platform/files.h"
#include "src/session/input_script.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/ground_projection.h"

namespace corvanta {

// Slot 0 of the fork table: marks that the candidate gave its instruction
// back (this thread's left-native flag) and returns the guest key.
std::uint32_t fork_dispatch_callback(gba::Machine* machine) noexcept;

// The fork callback table.
const NativeCallbackTable& fork_callback_table();

// Steps one fork through a map's blocks, as fork_native does, for a run of
// steps: the map's arrays are taken once, and the fork is prepared for
// native calls once and again only when its frame changes (the fast paths
// are asked per frame) or the caller says its state changed (prepare).
struct ForkStepper {
  ForkStepper(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map);
  ForkStepper(gba::Machine& fork, const NativeCallbackTable& table, BlockMap::View map);
  // One guest step of the fork: the machine's own step for a halt wait, the
  // interrupt return at 0x138 and an interrupt entry, otherwise the first
  // candidate of the key that runs the instruction.
  [[nodiscard]] Result<void> step();
  // The same step, going on through `direct`'s blocks while they chain (a
  // step that calls no host slot moves on to the next key's block when
  // `direct` holds one): the same state as that many step() calls. Returns
  // the steps run.
  [[nodiscard]] Result<std::uint64_t> run(const DirectBlocks& direct);
  // Prepares the fork for native calls again.
  void prepare();

 private:
  gba::Machine& fork_;
  const NativeCallbackTable& table_;
  BlockMap::View map_;
  std::uint64_t prepared_frame_ = 0;
};

// One ForkStepper step.
[[nodiscard]] Result<void> fork_native(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map);

// Steps the fork (interrupts masked) until its key is `target`, with this
// thread's RescueMap; at most 199999 steps.
[[nodiscard]] Result<void> run_presentation_span(gba::Machine& fork, std::uint32_t target);

inline constexpr std::uint64_t kSpanStepBudget = 200000;

// ---- The scene-replay diagnostic ----
//
// When the live guest enters its scene-building routine, a fork of the
// machine runs one instruction at a time through the one-instruction native
// code, with the renderer's capture hooks watching, up to the upload
// routine; its captures are exported, a second fork runs on to the end of
// the frame, and the live machine must later reach both states exactly.

inline constexpr std::uint32_t kSceneEntryKey = 0x08009E93;
inline constexpr std::uint32_t kSceneUploadKey = 0x08000327;
// Keys counted once per scene: building, ground, objects, upload.
inline constexpr std::array<std::uint32_t, 4> kSceneStageKeys = {0x0800D2B1, 0x08010545, 0x080127ED, 0x0800FE29};
inline constexpr std::uint32_t kCameraBase = 0x03000014;
inline constexpr std::uint64_t kSceneSpanBudget = 20000000;
inline constexpr std::uint64_t kSceneFrameBudget = 12;

inline constexpr std::string_view kTrialsHeader =
    "trial,start_frame,upload_frame,present_frame,native_steps,building_calls,ground_calls,obj_calls,upload_calls,"
    "building_changed_bytes,oam_changed_bytes,camera_unchanged,end_state,present_state\n";

// The capture hooks a fork's steps pass through (a seam for tests).
struct SceneHooks {
  Result<void> (*ground)(GroundModel&, const gba::Machine&, std::uint32_t) = observe_ground;
  Result<void> (*building)(BuildingCapture&, gba::Machine&, std::uint32_t) = building_capture_hook;
};

// The step and frame budgets of a trial's forks (smaller in tests).
struct SceneLimits {
  std::uint64_t span_steps = kSceneSpanBudget;
  std::uint64_t span_frames = kSceneFrameBudget;
  // Presentation steps of a trial, and span plus presentation steps of a
  // shifted run of the sweep, that count as exceeded.
  std::uint64_t presentation_steps = 20000001;
  std::uint64_t offset_steps = 40000001;
};

struct PendingTrial {
  gba::Machine upload_machine;
  gba::Machine presentation_machine;
  bool upload_checked = false;
};

struct SceneReplay {
  std::optional<PendingTrial> trial;
  std::filesystem::path directory;
  platform::File trials_csv;
  std::uint64_t start_frame = 0;
  platform::File rejections_csv;
  std::uint32_t trial_count = 1;
  std::uint32_t completed = 0;
  bool camera_offsets = false;
  SceneHooks hooks;
  SceneLimits limits;
};

// Creates the new output directory with trials.csv and rejections.csv.
[[nodiscard]] Result<SceneReplay> open_scene_replay_outputs(const std::filesystem::path& directory,
                                                            std::uint64_t start_frame, std::uint32_t trial_count,
                                                            bool camera_offsets);

// At every dispatched live step, before its candidates run.
[[nodiscard]] Result<void> scene_replay_step(SceneReplay& replay, const gba::Machine& live, const BlockMap& map,
                                             const InputScript& input);

// After every frame.
[[nodiscard]] Result<void> check_scene_replay_presentation(SceneReplay& replay, const gba::Machine& live);

// At a normal end of the run.
[[nodiscard]] Result<void> finish_scene_replay(const SceneReplay& replay);

// The first state category in which the machines differ, or none.
[[nodiscard]] std::optional<std::string_view> first_state_difference(const gba::Machine& a, const gba::Machine& b);

// The guest camera's x, y and z words as bytes.
[[nodiscard]] std::vector<std::uint8_t> camera_words_sample(std::span<const std::uint8_t> iwram);

// The save chip's bytes by the backup kind, or none.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> cartridge_save_bytes(const gba::MemMap& bus);

// The callback table of every fork of a trial: plain reads, the pool-write
// watches for writes, the runner's status-register and SWI entries.
[[nodiscard]] const NativeCallbackTable& scene_fork_table();

// Re-runs the trial's scene with the camera x word shifted and writes
// offsets.csv with an offset-N directory per rendered shift.
[[nodiscard]] Result<void> scene_replay_offsets(const std::filesystem::path& directory, const gba::Machine& live,
                                                const gba::Machine& upload, const gba::Machine& presentation,
                                                const BlockMap& map, const InputScript& input,
                                                const NativeCallbackTable& table, const SceneHooks& hooks,
                                                const SceneLimits& limits = {});

}  // namespace corvanta
