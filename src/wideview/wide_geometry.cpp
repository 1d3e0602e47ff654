/*
 * Re-runs the guest's building pass on a fork of the machine with a widened culling window and
 * turns what the capture hooks record into a second scene. A request goes to the worker thread
 * when there is one that accepts it; otherwise the pass runs inline before the call returns. In
 * both cases one loop alternates chained native runs with stops at the keys where registers,
 * memory or the record must be touched. Fork, scene buffers and reply channel travel out with a
 * request and return to the capture's scratch when receive_wide_geometry collects the answer.
 */
#include "src/wideview/wide_geometry.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/saturate.h"
#include "src/game/guest_ram.h"
#include "src/native/native_host.h"
#include "src/platform/threads.h"
#include "src/wideview/building_material.h"
#include "src/wideview/scene_replay.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kCullKey = 0x0800D319;
constexpr std::uint32_t kSpanKey = 0x0800E6C1;
// Byte offsets in IWRAM of the two words that are moved apart at kCullKey.
constexpr std::uint32_t kCullLeft = 0x84, kCullRight = 0x88;

// The keys at which the wide run hands the fork to the building capture.
constexpr std::uint32_t kWideRunKeys[] = {
    0x03001720, 0x030017F8, 0x030018A4, 0x03001968, 0x0800D301, 0x0800E045, 0x0800E04F,
    0x0800E059, 0x0800DB65, 0x0800DFC9, 0x0800E249, 0x08012771, 0x08012897, 0x080128A5,
    0x08014001, 0x080140AB, 0x080145C3, 0x08014649, 0x08014A77,
};

// One bit per value of a key's bits 1-8 that some key of kWideRunKeys has:
// most steps' keys are told apart from all of them by one test.
constexpr std::array<std::uint64_t, 4> kWideRunFilter = [] {
  // Bits 7-8 of a key pick the word and bits 1-6 the bit in it: 0x0800D301 sets bit 0 of word 2.
  std::array<std::uint64_t, 4> bits{};
  for (const std::uint32_t key : kWideRunKeys) bits[(key >> 7) & 3] |= std::uint64_t{1} << ((key >> 1) & 63);
  return bits;
}();

bool wide_run_key(const BuildingCapture& state, std::uint32_t key) {
  // A set filter bit is only a hint, so the list is searched to confirm it: 0x0800D501 shares its
  // bit with 0x0800D301 but is not in the list.
  if (((kWideRunFilter[(key >> 7) & 3] >> ((key >> 1) & 63)) & 1) != 0 &&
      std::find(std::begin(kWideRunKeys), std::end(kWideRunKeys), key) != std::end(kWideRunKeys))
    return true;
  // These return keys are known only while a transform or projection is pending, so the constant
  // filter cannot cover them.
  return (state.transform && state.transform->return_pc == key) ||
         (state.projection && state.projection->return_pc == key);
}

// A key cleared in a direct table for a while: its block is given back when
// another key takes its place and at the end.
class ClearedKey {
 public:
  ClearedKey() = default;
  ClearedKey(DirectBlocks& direct, std::uint32_t key) { set(direct, key); }
  ~ClearedKey() { give_back(); }
  // A copy would put the same block back a second time, perhaps after the key was cleared again.
  ClearedKey(const ClearedKey&) = delete;
  ClearedKey& operator=(const ClearedKey&) = delete;

  void set(DirectBlocks& direct, std::optional<std::uint32_t> key) {
    if (direct_ == &direct && key == key_) return;
    give_back();
    if (!key) return;
    direct_ = &direct;
    key_ = *key;
    // The block must be read before the key is cleared. A key that is already empty yields null,
    // and give_back then writes nothing, so keys the table's constructor cleared stay cleared.
    block_ = direct.find(*key);
    direct.set(*key, nullptr);
  }

 private:
  void give_back() {
    if (direct_ && block_) direct_->set(*key_, block_);
    direct_ = nullptr;
    key_.reset();
    block_ = nullptr;
  }
  // Not owned: the table must outlive this object, whose destructor writes to it.
  DirectBlocks* direct_ = nullptr;
  std::optional<std::uint32_t> key_;
  NativeBlockFn block_ = nullptr;
};

// The addition is unsigned and wraps, so a negative delta subtracts: 0x10 with -0x20 gives
// 0xFFFFFFF0. A word that cannot be loaded is left alone.
void add_iwram_word(gba::Machine& fork, std::uint32_t offset, std::int32_t delta) {
  auto word = guest::load_le<std::uint32_t>(fork.bus.iwram, offset);
  if (word) guest::store_le<std::uint32_t>(fork.bus.iwram, offset, *word + static_cast<std::uint32_t>(delta));
}

// Runs until the request channel is closed. Table and record live as long as the thread, so only
// the fork, the buffers and the reply change per request.
void wide_geometry_worker(platform::Receiver<WideRequest>& requests, const RescueMap& map) {
  WidePassTable table(map);
  BuildingCapture pass;  // renewed for each pass, like the inline pass's record
  while (auto request = requests.receive()) {
    pass = renew_building_capture(std::move(pass), false, nullptr);
    take_scene_buffers(pass.scene, request->spare);
    // Braced initialisers are evaluated left to right, so the fork is moved into the answer only
    // after the pass has finished with it.
    WideAnswer answer{compute_wide_geometry(request->fork, table, pass), std::move(request->fork)};
    (void)request->reply.send_last(std::move(answer));  // a dropped capture no longer listens
  }
}

}  // namespace

WideGeometryWorker::~WideGeometryWorker() {
  // Closing comes first because it ends the worker's receive loop; the thread function ignores its
  // stop flag, so waiting before closing could block forever.
  requests.close();
  thread.reset();
}

// Null means that requests are computed inline. The map is copied in the lambda's capture, hence
// on the calling thread, whose map it has to be.
std::shared_ptr<WideGeometryWorker> spawn_wide_geometry_worker(unsigned processors) {
  if (processors < 2) return nullptr;
  auto [sender, receiver] = platform::make_channel<WideRequest>();
  auto worker = std::make_shared<WideGeometryWorker>();
  auto started = platform::try_start_background(
      "wide-geometry", [requests = std::move(receiver), map = thread_rescue_map()](const std::atomic<bool>&) mutable {
        wide_geometry_worker(requests, map);
      });
  if (!started) return nullptr;
  worker->thread.emplace(std::move(*started));
  worker->requests = std::move(sender);
  return worker;
}

namespace {

// The wide pass inline on the scratch's fork and table, made or renewed as
// needed (an empty scratch: a fresh fork and table).
WideReply compute_wide_geometry_reusing(WideScratch& scratch, const gba::Machine& machine) {
  const RescueMap& map = thread_rescue_map();
  const BlockMap::View view = map.view();
  // The table's view and direct blocks belong to one map, so a change of either pointer rebuilds
  // both.
  if (!scratch.table || scratch.table->map.map != view.map || scratch.table->map.pool != view.pool)
    scratch.table.emplace(map);
  if (auto copied = machine.fork_into(scratch.fork); !copied) return std::unexpected(copied.error());
  if (!scratch.pass) scratch.pass = std::make_unique<BuildingCapture>();
  *scratch.pass = renew_building_capture(std::move(*scratch.pass), false, nullptr);
  return compute_wide_geometry(*scratch.fork, *scratch.table, *scratch.pass);
}

}  // namespace

// True leaves a reply pending in wide_reply; false means the scene, or a failure message, is
// already in the capture. An error is returned only when forking for the worker fails; the same
// failure inline becomes a message.
Result<bool> request_wide_geometry(BuildingCapture& capture, gba::Machine& machine) {
  if (capture.worker) {
    // The kept fork, the spent reply channel and the returned scene buffers
    // go with the request when there are some.
    std::optional<gba::Machine> fork;
    std::shared_ptr<WideReplyReceiver> receiver;
    BuildingScene spare;
    if (capture.scratch) {
      fork = std::move(capture.scratch->fork);
      capture.scratch->fork.reset();
      receiver = std::move(capture.scratch->reply);
      spare = std::move(capture.scratch->spare);
    }
    if (auto copied = machine.fork_into(fork); !copied) return std::unexpected(copied.error());
    const bool reuse = receiver && receiver.use_count() == 1;  // nothing else holds the spent channel
    auto [reply_sender, reply_receiver] =
        reuse ? platform::make_channel(std::move(receiver->reply)) : platform::make_channel<WideAnswer>();
    auto refused =
        capture.worker->requests.send(WideRequest{std::move(*fork), std::move(reply_sender), std::move(spare)});
    // A refused send hands the request back, so its fork and buffers return to the scratch and
    // serve the inline pass below.
    if (!refused) {
      if (reuse)
        receiver->reply = std::move(reply_receiver);
      else
        receiver = std::make_shared<WideReplyReceiver>(std::move(reply_receiver));
      capture.wide_reply = std::move(receiver);
      return true;
    }
    if (capture.scratch) {
      capture.scratch->fork.emplace(std::move(refused->fork));
      capture.scratch->spare = std::move(refused->spare);
    }
  }
  // Without a scratch of its own the capture gets one that lasts for this call only.
  WideScratch fresh;
  WideReply wide = compute_wide_geometry_reusing(capture.scratch ? *capture.scratch : fresh, machine);
  if (wide)
    capture.wide_scene = std::move(*wide);
  else
    capture.objects.wide_failures.push_back(fmt::format("buildings: {}", wide.error().message));
  return false;
}

// The scale is 16.16 fixed point: 0x00010000 is 1.0 and gives 1463638, 0x00020000 is 2.0 and gives
// 731819. Zero and negative scales are refused before the division.
Result<std::int32_t> wide_scale_delta(const gba::Machine& fork) {
  auto word = guest::load_le<std::uint32_t>(fork.bus.iwram, 0x60);
  if (!word) return fail("Building address bounds {:08x}", 0x03000060u);
  const double s = static_cast<std::int32_t>(*word) / 65536.0;
  if (!(s > 0)) return fail_text("Invalid wide building scale");
  return to_int32_saturating(22.333333333333332 / s * 65536, Rounding::Ceil);
}

WidePassTable::WidePassTable(const RescueMap& map) : map(map.view()), direct(map) {
  // A chained run goes on only into keys that have a block, so an empty entry makes it return to
  // the loop there. The key's own instruction still runs, as the first step of the next run.
  for (const std::uint32_t key : kWideRunKeys) direct.set(key, nullptr);
  for (const std::uint32_t key : kProjectionReturnKeys) direct.set(key, nullptr);
  direct.set(kCullKey, nullptr);
  direct.set(kSpanKey, nullptr);
}

Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, const RescueMap& map,
                                       std::int32_t d, BuildingCapture& state) {
  WidePassTable table(map);
  return run_presentation_geometry(fork, target, table, d, state);
}

// Each turn handles the current key first and then steps. Reaching `target` succeeds before that
// key's instruction runs; a halted fork or a spent budget is an error.
Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, WidePassTable& table,
                                       std::int32_t d, BuildingCapture& state) {
  // With interrupts masked, no interrupt entry can divert the fork from the building pass.
  fork.cpu.cpsr |= gba::kIrqDisable;
  ForkStepper stepper(fork, fork_callback_table(), table.map);
  // Keeps a run from chaining past the end key; the destructor restores the block on every return,
  // so the table can serve another pass.
  const ClearedKey end(table.direct, target);
  ClearedKey transform_return;
  auto& r = fork.cpu.regs;
  for (std::uint64_t passes = 1;; ++passes) {
    const std::uint32_t key = guest_key(fork);
    if (key == target) return {};
    if (fork.bus.halted) return fail_text("Presentation geometry halted");
    if (key == kSpanKey) {
      // Compared as signed values. r4 = -5 turns the pair into 8 and 0; r4 = 230 with r5 = 250
      // turns it into 240 and 232. When both ranges match, the r4 case wins.
      const auto r4 = static_cast<std::int32_t>(r[4]), r5 = static_cast<std::int32_t>(r[5]);
      if (r4 >= -32 && r4 <= -1) {
        r[4] = 8;
        r[5] = 0;
      } else if (r5 >= 241 && r5 <= 272) {
        r[4] = 240;
        r[5] = 232;
      }
    } else if (key == kCullKey) {
      // Applied at each arrival at this key, widening the window by 2d in all.
      add_iwram_word(fork, kCullLeft, -d);
      add_iwram_word(fork, kCullRight, d);
    }
    if (wide_run_key(state, key)) {
      if (auto hooked = building_capture_hook(state, fork, key); !hooked) return hooked;
      // Continues at the caller's return address instead of running the routine at this key; bit 0
      // of the link register marks Thumb state and is not part of the address.
      if (key == kMaterialTableKey) r[15] = r[14] & ~1u;
      // The hook may have changed the fork's state, which the stepper has to be told before it
      // makes native calls again.
      stepper.prepare();
      transform_return.set(table.direct, state.transform ? std::optional(state.transform->return_pc) : std::nullopt);
    }
    // If the key has moved, the loop goes round first, so that the new key gets its own checks
    // before it is stepped.
    if (guest_key(fork) == key) {
      auto stepped = stepper.run(table.direct);
      if (!stepped) return std::unexpected(stepped.error());
      // The loop adds one itself: a run of 5 steps adds 4 here and counts as 5.
      passes += *stepped - 1;
    }
    if (passes >= kGeometryPassBudget) return fail_text("Presentation geometry exceeded budget");
  }
}

WideReply compute_wide_geometry(gba::Machine fork, const RescueMap& map) {
  WidePassTable table(map);
  return compute_wide_geometry(fork, table);
}

WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table) {
  BuildingCapture state = new_building_capture(false, nullptr);
  return compute_wide_geometry(fork, table, state);
}

WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table, BuildingCapture& state) {
  state.scene.wide = true;
  state.scene.geometry_only = true;
  auto d = wide_scale_delta(fork);
  if (!d) return std::unexpected(d.error());
  if (auto run = run_presentation_geometry(fork, kWidePassEndKey, table, *d, state); !run)
    return std::unexpected(run.error());
  // A transform or projection still pending at the end key never reached its return, so its
  // recording is incomplete.
  if (state.transform || state.projection) return fail_text("Incomplete geometry capture");
  resolve_table_textures(state.scene);
  WideReply scene = std::move(state.scene);
  // The cartridge's blobs stay with the pass's record.
  state.scene.blob_cache = std::move(scene->blob_cache);
  state.scene.oriented_textures = std::move(scene->oriented_textures);
  // A moved-from container has an unspecified content, so both are emptied before the scene
  // leaves.
  scene->blob_cache.clear();
  scene->oriented_textures.clear();
  return scene;
}

WideReply compute_wide_geometry_inline(gba::Machine fork) { return compute_wide_geometry(std::move(fork), thread_rescue_map()); }

void receive_wide_geometry(BuildingCapture& capture) {
  if (!capture.wide_reply) return;
  // Taking the receiver out makes a second call return at once.
  std::shared_ptr<WideReplyReceiver> receiver = std::move(capture.wide_reply);
  capture.wide_reply.reset();
  // Blocks until the worker answers; no answer means that the sending side is gone.
  auto answer = receiver->reply.receive();
  if (!answer)
    capture.objects.wide_failures.push_back("buildings: Wide geometry worker stopped");
  else if (!answer->scene)
    capture.objects.wide_failures.push_back(fmt::format("buildings: {}", answer->scene.error().message));
  else
    capture.wide_scene = std::move(*answer->scene);
  // The fork and the spent channel stay for the next request.
  if (capture.scratch) {
    if (answer && answer->fork && !capture.scratch->fork) capture.scratch->fork = std::move(answer->fork);
    // The channel is kept only when nothing else holds it, since another holder could receive the
    // next request's answer.
    if (receiver.use_count() == 1) capture.scratch->reply = std::move(receiver);
  }
}

}  // namespace corvanta
