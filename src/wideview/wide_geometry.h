// The wide geometry: the building pass re-run on a fork of the machine with
// a wider culling window, on the worker thread or inline, its scene merged
// into the capture's.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/native/native_libraries.h"
#include "src/platform/channel.h"
#include "src/platform/threads.h"
#include "src/wideview/building_projection.h"

namespace corvanta {

// The wide-geometry worker: a thread named "wide-geometry" taking one
// request at a time; each request carries its own reply channel. The fork
// comes back with the reply, and a request takes to the worker the emptied
// buffers of an earlier wide scene, so that steady passes allocate nothing.
using WideReply = Result<BuildingScene>;
struct WideAnswer {
  WideReply scene;
  std::optional<gba::Machine> fork;  // the request's fork, after the pass
};
struct WideRequest {
  gba::Machine fork;
  platform::Sender<WideAnswer> reply;
  BuildingScene spare;  // buffers for the worker's pass record
};
struct WideGeometryWorker {
  platform::Sender<WideRequest> requests;
  std::optional<platform::Background> thread;  // none: a worker that never started
  // Closes the request channel and waits for the thread: the worker runs
  // native code and must not outlive the libraries.
  ~WideGeometryWorker();
};
struct WideReplyReceiver {
  platform::Receiver<WideAnswer> reply;
};

// The wide pass's direct table over a map: the map's single-candidate keys,
// through which the pass's fork goes on from block to block, without the keys
// at which the pass acts (the culling and span fixes, the capture's keys; the
// pass clears its end key and a pending transform's return key while it runs).
struct WidePassTable {
  explicit WidePassTable(const RescueMap& map);
  BlockMap::View map;
  DirectBlocks direct;
};

// What the wide pass keeps from capture to capture: the fork's machine (also
// the worker's, back with each reply), the table of the map it was built for,
// and the inline pass's record, renewed for each pass (its scene leaves with
// the reply; the capture that took it gives its buffers back when renewed,
// to the worker through `spare` when there is one); and a spent reply
// receiver, whose channel the next request uses again.
struct WideScratch {
  std::optional<gba::Machine> fork;
  std::optional<WidePassTable> table;
  std::unique_ptr<BuildingCapture> pass;
  BuildingScene spare;
  std::shared_ptr<WideReplyReceiver> reply;
};

// The wide request at 0x0800D301: forks the machine and sends the fork to
// the worker (true: the hook returns at once), or computes the wide scene
// inline when there is no worker or it has ended (false).
[[nodiscard]] Result<bool> request_wide_geometry(BuildingCapture& capture, gba::Machine& machine);

// A worker when at least two processors are available and the thread
// starts; it works with a copy of this thread's RescueMap.
[[nodiscard]] std::shared_ptr<WideGeometryWorker> spawn_wide_geometry_worker(unsigned processors);

// The widening of the culling window in scale-word units:
// ceil(67/3 / s x 65536) with s = IWRAM word 0x03000060 / 65536.
[[nodiscard]] Result<std::int32_t> wide_scale_delta(const gba::Machine& fork);

[[nodiscard]] WideReply compute_wide_geometry(gba::Machine fork, const RescueMap& map);
[[nodiscard]] WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table);
// The same recording into `state`, a record made or renewed for the pass.
[[nodiscard]] WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table, BuildingCapture& state);
[[nodiscard]] WideReply compute_wide_geometry_inline(gba::Machine fork);

// Steps the fork through the building pass to `target`, widening the
// culling window by d and recording the pass into `state`.
[[nodiscard]] Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, const RescueMap& map,
                                                     std::int32_t d, BuildingCapture& state);
[[nodiscard]] Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, WidePassTable& table,
                                                     std::int32_t d, BuildingCapture& state);
inline constexpr std::uint64_t kGeometryPassBudget = 1000000;
inline constexpr std::uint32_t kWidePassEndKey = 0x0800D53F;

// Waits for the capture's outstanding reply, if any: the scene goes to
// `wide_scene`, a failure to the object upload's `wide_failures`.
void receive_wide_geometry(BuildingCapture& capture);

}  // namespace corvanta
