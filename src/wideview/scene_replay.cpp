/*
 * Runs forks of the guest machine through native blocks and, as a diagnostic, checks that a fork
 * run ahead of the live machine ends in the same state. ForkStepper looks up the blocks for the
 * current key, and a thread-local flag, raised by the dispatch callback, tells it that a block
 * gave its instruction back. In the diagnostic, scene_replay_step forks at a scene entry, runs
 * ahead to the upload routine and the frame end, and keeps both machines. When the live machine
 * gets to those points, scene_replay_step and then check_scene_replay_presentation compare them.
 * Each trials.csv row grows across these calls, so their order matters.
 */
#include "src/wideview/scene_replay.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "gba-core/src/native_side.h"
#include "src/native/native_host.h"
#include "src/platform/ppm.h"
#include "src/session/save_media.h"
#include "src/wideview/building_export.h"
#include "src/wideview/building_material.h"
#include "src/wideview/oam_objects.h"

namespace corvanta {

namespace {

// The stepper clears this before each block and reads it afterwards. Being per thread, it keeps
// forks that run on different threads from mixing up their answers.
thread_local bool t_left_native = false;

}  // namespace

// Runs no instruction: it raises the flag and returns the unchanged key, leaving the stepper to
// try another candidate or to fail.
std::uint32_t fork_dispatch_callback(gba::Machine* machine) noexcept {
  t_left_native = true;
  return guest_key(*machine);
}

const NativeCallbackTable& fork_callback_table() {
  // The slots are filled by position, so the order must follow the members of NativeCallbackTable.
  static constexpr NativeCallbackTable table{
      fork_dispatch_callback,           gba::native_read8_callback,      gba::native_read16_callback,
      gba::native_read32_callback,      gba::native_write8_callback,     gba::native_write16_callback,
      gba::native_write32_callback,     gba::native_add_cycles_callback, gba::native_block_hash_callback,
      native_should_yield_callback,     native_read_psr_callback,        native_write_psr_callback,
      native_swi_callback,
  };
  return table;
}

ForkStepper::ForkStepper(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map)
    : ForkStepper(fork, table, map.view()) {}

ForkStepper::ForkStepper(gba::Machine& fork, const NativeCallbackTable& table, BlockMap::View map)
    : fork_(fork), table_(table), map_(map) {
  prepare();
}

// Notes the frame the preparation was made for. step() and run() repeat it before they enter a
// block once the frame counter has moved on.
void ForkStepper::prepare() {
  prepare_native_call(fork_, table_);
  prepared_frame_ = fork_.bus.frames;
}

// Takes one step: a special step goes to the machine itself, and otherwise the candidates for the
// key are tried in order until one keeps the instruction. A key without a usable block is an
// error, because the fork must not fall back to interpreting.
Result<void> ForkStepper::step() {
  gba::Machine& fork = fork_;
  const gba::MemMap& bus = fork.bus;
  if (fork.special_step_due()) [[unlikely]] {
    if (bus.halted) {
      // An interrupt is pending but masked by IME or by the CPSR, so the halt would end without
      // entering the handler and the machine would go on to the next instruction by interpreting
      // it. With IE 1, IF 1 and IME off this fails; with IF 0 the halt simply goes on.
      if ((bus.reg_ie & bus.reg_if) != 0 && (!bus.ime || (fork.cpu.cpsr & gba::kIrqDisable) != 0))
        return fail_text("Fork would interpret an instruction on HALT wake");
      fork.step();
      return {};
    }
    if ((fork.cpu.regs[15] == 0x138 && fork.cpu.mode() == gba::kModeIrq) || fork.irq_due()) {
      fork.step();
      return {};
    }
  }
  const std::uint32_t key = guest_key(fork);
  const auto candidates = map_.candidates_at(map_.find(key));
  if (candidates.empty()) [[unlikely]] return fail("Fork native miss {:08x}", key);
  // A special step can end a frame, and so can a block, so the preparation is checked before each
  // native call.
  if (bus.frames != prepared_frame_) [[unlikely]] prepare();
  for (const NativeBlockFn candidate : candidates) {
    // Cleared for each candidate, or one that gave back would make the next look as if it had done
    // so too.
    t_left_native = false;
    const std::uint64_t clock = bus.clock;
    candidate(&table_, &fork);
    if (!t_left_native) [[likely]] return {};
    // A candidate that gives its instruction back must leave clock and key as they were, since the
    // next one starts from the same machine.
    if (bus.clock != clock || guest_key(fork) != key) return fail_text("Fork rejected candidate changed PC/clock");
  }
  return fail("Fork has no accepted native variant {:08x}", key);
}

// Like step(), but a direct block may run on into others. It returns how many blocks ran, so
// callers can count steps. Special steps and keys without a direct block go through step() and
// count as 1.
Result<std::uint64_t> ForkStepper::run(const DirectBlocks& direct) {
  gba::Machine& fork = fork_;
  const NativeBlockFn block = fork.special_step_due() ? nullptr : direct.find(guest_key(fork));
  if (!block) {
    if (auto r = step(); !r) return std::unexpected(r.error());
    return 1;
  }
  if (fork.bus.frames != prepared_frame_) [[unlikely]] prepare();
  NativeView& view = native_view(&fork);
  // Chaining is switched on for this one call and the counter starts at 0, so the count below
  // covers this run only.
  view.chain = direct.ranges();
  view.chained = 0;
  t_left_native = false;
  const std::uint32_t key = guest_key(fork);
  const std::uint64_t clock = fork.bus.clock;
  block(&table_, &fork);
  // Reset before any return, so that a later step() runs without chaining.
  view.chain = kNoChain;
  // The key's only candidate gave its instruction back, as step() sees it
  // (a block that gives back calls a host slot, so it went on to none).
  if (t_left_native) [[unlikely]] {
    if (fork.bus.clock != clock || guest_key(fork) != key) return fail_text("Fork rejected candidate changed PC/clock");
    return fail("Fork has no accepted native variant {:08x}", key);
  }
  // The entered block plus those it chained into: three chained blocks give 4.
  return std::uint64_t{1} + view.chained;
}

// Builds a stepper for a single step, so prepare_native_call runs on each call. Loops that can
// keep one ForkStepper, as run_presentation_span does, avoid that.
Result<void> fork_native(gba::Machine& fork, const NativeCallbackTable& table, const RescueMap& map) {
  return ForkStepper(fork, table, map).step();
}

Result<void> run_presentation_span(gba::Machine& fork, std::uint32_t target) {
  // Masks interrupts so that no handler is entered between here and the target. The bit is not put
  // back, so the fork keeps it after the span.
  fork.cpu.cpsr |= gba::kIrqDisable;
  ForkStepper stepper(fork, fork_callback_table(), thread_rescue_map());
  // The key is tested before each step, so a fork already at the target runs nothing.
  for (std::uint64_t steps = 0; guest_key(fork) != target;) {
    if (fork.bus.halted) return fail_text("Presentation span halted");
    if (auto r = stepper.step(); !r) return r;
    // The step that reaches the budget fails even if it lands on the target, so a successful span
    // takes fewer steps than the budget.
    if (++steps >= kSpanStepBudget) return fail_text("Presentation span exceeded budget");
  }
  return {};
}

// ---- The scene-replay diagnostic ----

namespace {

// An offset into EWRAM; changes from here to the end of EWRAM are counted as building bytes.
constexpr std::uint64_t kBuildingBuffer = 0x36A00;
// Amounts added to the raw first camera word, with one re-run for each.
constexpr std::int32_t kCameraOffsets[] = {-32768, 32768, 65536};

// The runner never dispatches these steps: a halt, the interrupt return at
// 0x138 in IRQ mode, an interrupt about to be taken.
bool at_special_point(const gba::Machine& m) {
  return m.bus.halted || m.at_irq_return() || m.irq_due();
}

// How a fork's run to the upload routine ended.
enum class SpanEnd { Upload, Replaced, Budget };

struct SpanRun {
  SpanEnd end = SpanEnd::Upload;
  std::uint64_t steps = 0;
  // How often each stage key came up; one_complete_scene wants each exactly once.
  std::array<std::uint64_t, 4> stages{};
};

// Runs the fork from the scene entry to the upload routine, doing the
// runner's frame-start work at each frame end and passing every step
// through the ground hook and, when given, the building hook.
Result<SpanRun> run_scene_span(gba::Machine& fork, const InputScript& input, const BlockMap& map,
                               const NativeCallbackTable& table, const SceneHooks& hooks, const SceneLimits& limits,
                               GroundModel& ground, BuildingCapture* capture, std::uint64_t start_frame) {
  SpanRun run;
  while (true) {
    // The comparison with the live machine covers audio, keys and the frame flag, so this has to
    // do the same work as the runner or a good replay would be reported as a mismatch.
    if (fork.bus.frame_ready) {
      fork.bus.audio_buf.clear();
      fork.bus.keys = input_mask_at(input, fork.bus.frames);
      fork.bus.frame_ready = false;
    }
    const std::uint32_t key = guest_key(fork);
    // At a halt or interrupt the key is not one the runner would dispatch, so it must not end the
    // span even if it equals the entry or upload key.
    if (!at_special_point(fork)) {
      if (key == kSceneUploadKey) return run;
      // The fork starts on the entry key itself, so that key means a new scene only after the
      // first step.
      if (run.steps > 0 && key == kSceneEntryKey) {
        run.end = SpanEnd::Replaced;
        return run;
      }
    }
    for (std::size_t i = 0; i < kSceneStageKeys.size(); ++i) run.stages[i] += key == kSceneStageKeys[i];
    // Both hooks see the machine before the instruction at this key runs.
    if (auto r = hooks.ground(ground, fork, key); !r) return std::unexpected(r.error());
    if (capture)
      if (auto r = hooks.building(*capture, fork, key); !r) return std::unexpected(r.error());
    if (auto r = fork_native(fork, table, map); !r) return std::unexpected(r.error());
    // Exactly span_steps steps are allowed and the next ends the run. With a start at frame 1000
    // and span_frames 3, the run stops once the counter shows 1004.
    if (++run.steps > limits.span_steps || fork.bus.frames > start_frame + limits.span_frames) {
      run.end = SpanEnd::Budget;
      return run;
    }
  }
}

// Steps the fork to the end of its frame; false when `steps` reaches `limit`
// first.
Result<bool> run_to_frame_end(gba::Machine& fork, const NativeCallbackTable& table, const BlockMap& map,
                              std::uint64_t& steps, std::uint64_t limit) {
  // The caller's step count carries on, so run_offset can put its span and the rest of the frame
  // under one limit. Reaching the limit gives false even if that very step ended the frame.
  while (!fork.bus.frame_ready) {
    if (auto r = fork_native(fork, table, map); !r) return std::unexpected(r.error());
    if (++steps >= limit) return false;
  }
  return true;
}

bool one_complete_scene(const SpanRun& run) {
  // Counts of 1, 1, 1, 1 pass. A stage that was skipped or ran twice, as in 1, 1, 2, 1, means the
  // span did not hold one whole scene.
  return std::all_of(run.stages.begin(), run.stages.end(), [](std::uint64_t n) { return n == 1; });
}

Result<void> write_text(const platform::File& file, std::string_view text) { return platform::write_all(file, text); }

// Compares from `from` to the end of the shorter buffer and gives 0 if nothing is left. With
// 0x40000 bytes of EWRAM and a start of 0x36A00, that is 0x9600 bytes.
std::uint64_t differing_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t from) {
  const std::size_t end = std::min(a.size(), b.size());
  return from >= end ? 0 : count_differences(a.subspan(from, end - from), b.subspan(from, end - from));
}

}  // namespace

// Differs from fork_callback_table() only in the three write slots, which go through the
// pool-write watch. start_trial keeps the trace on while it uses this table.
const NativeCallbackTable& scene_fork_table() {
  static constexpr NativeCallbackTable table{
      fork_dispatch_callback,       gba::native_read8_callback,      gba::native_read16_callback,
      gba::native_read32_callback,  pool_write_watch8,               pool_write_watch16,
      pool_write_watch32,           gba::native_add_cycles_callback, gba::native_block_hash_callback,
      native_should_yield_callback, native_read_psr_callback,        native_write_psr_callback,
      native_swi_callback,
  };
  return table;
}

// Copies the three 32-bit camera words. IWRAM starts at 0x03000000, so the subtraction turns the
// address into an index. If IWRAM is too short the result is empty, and two empty samples compare
// as equal.
std::vector<std::uint8_t> camera_words_sample(std::span<const std::uint8_t> iwram) {
  const std::size_t first = kCameraBase - 0x03000000;
  if (iwram.size() < first + 12) return {};
  return {iwram.begin() + first, iwram.begin() + first + 12};
}

std::optional<std::span<const std::uint8_t>> cartridge_save_bytes(const gba::MemMap& bus) {
  return current_save_memory(bus);
}

// Names the first part that differs, in the fixed order below, or returns nothing when all the
// compared parts agree. If both vram and oam differ, the answer is "vram".
std::optional<std::string_view> first_state_difference(const gba::Machine& a, const gba::Machine& b) {
  const gba::Cpu &p = a.cpu, &q = b.cpu;
  // The banked registers are compared as well, because a difference there stays hidden until the
  // CPU changes mode.
  if (p.cpsr != q.cpsr || p.regs != q.regs || p.branch != q.branch || p.bank_r13 != q.bank_r13 ||
      p.bank_r14 != q.bank_r14 || p.spsr != q.spsr || p.usr_r8_12 != q.usr_r8_12 || p.fiq_r8_12 != q.fiq_r8_12)
    return "CPU including banked state";
  const gba::MemMap &x = a.bus, &y = b.bus;
  if (x.clock != y.clock || x.frames != y.frames || x.frame_ready != y.frame_ready) return "time/frame";
  const std::pair<std::string_view, bool> regions[] = {
      {"ewram", x.ewram == y.ewram},         {"iwram", x.iwram == y.iwram}, {"io", x.io == y.io},
      {"vram", x.vram == y.vram},            {"oam", x.oam == y.oam},       {"palette", x.palette == y.palette},
      {"sram", x.sram == y.sram},            {"bios", x.bios == y.bios},
      {"framebuffer", x.framebuffer == y.framebuffer}, {"audio", x.audio_buf == y.audio_buf}};
  for (const auto& [name, equal] : regions)
    if (!equal) return name;
  const auto save_a = cartridge_save_bytes(x), save_b = cartridge_save_bytes(y);
  // A save on one side only is a difference; two machines without a save agree.
  if (save_a.has_value() != save_b.has_value() ||
      (save_a && !std::ranges::equal(*save_a, *save_b)))
    return "cartridge save";
  if (x.reg_ie != y.reg_ie || x.reg_if != y.reg_if || x.ime != y.ime || x.halted != y.halted ||
      x.intr_wait_armed != y.intr_wait_armed || x.keys != y.keys)
    return "IRQ/HALT/input";
  if (x.aff_ref != y.aff_ref || x.aff_dirty != y.aff_dirty || x.bios_open != y.bios_open ||
      x.pc_in_bios != y.pc_in_bios || x.unhandled_swis != y.unhandled_swis || x.fifo_sample != y.fifo_sample)
    return "exposed device latches";
  return std::nullopt;
}

// Sets up the folder and both CSV files before any trial runs, so an output problem shows up at
// the start. Nothing is replayed until scene_replay_step sees a scene entry.
Result<SceneReplay> open_scene_replay_outputs(const std::filesystem::path& directory, std::uint64_t start_frame,
                                              std::uint32_t trial_count, bool camera_offsets) {
  if (auto r = platform::create_directory_new(directory); !r) return std::unexpected(r.error());
  SceneReplay replay;
  replay.directory = directory;
  replay.start_frame = start_frame;
  replay.trial_count = trial_count;
  replay.camera_offsets = camera_offsets;
  auto trials = platform::create_new_file(directory / "trials.csv");
  if (!trials) return std::unexpected(platform::cannot_write(trials.error(), directory / "trials.csv"));
  replay.trials_csv = std::move(*trials);
  auto rejections = platform::create_new_file(directory / "rejections.csv");
  if (!rejections) return std::unexpected(platform::cannot_write(rejections.error(), directory / "rejections.csv"));
  replay.rejections_csv = std::move(*rejections);
  if (auto r = write_text(replay.rejections_csv, "start_frame,reason\n"); !r) return std::unexpected(r.error());
  if (auto r = write_text(replay.trials_csv, kTrialsHeader); !r) return std::unexpected(r.error());
  return replay;
}

namespace {

// The pool-write trace is on for exactly one trial attempt.
struct PoolWriteTraceScope {
  PoolWriteTraceScope() { start_pool_write_trace(); }
  // start_trial has many early returns; the destructor stops the trace on each of them.
  ~PoolWriteTraceScope() { stop_pool_write_trace(); }
  // A copy would stop the trace when it was destroyed, while the first object was still in use.
  PoolWriteTraceScope(const PoolWriteTraceScope&) = delete;
  PoolWriteTraceScope& operator=(const PoolWriteTraceScope&) = delete;
};

// Returns success once the row is written. No trial is pending and the completed count stays the
// same, so the next scene entry tries again under the same trial number.
Result<void> reject(SceneReplay& replay, std::uint64_t start_frame, std::string_view reason) {
  return write_text(replay.rejections_csv, fmt::format("{},{}\n", start_frame, reason));
}

// Expects the live machine at the scene entry and leaves it untouched. Runs one fork to the upload
// routine and a second from there to the frame end, writes the dumps and the first part of the
// row, and stores both machines for the later comparison. Scenes that don't suit are rejected and
// retried, while an exceeded budget ends the replay with an error.
Result<void> start_trial(SceneReplay& replay, const gba::Machine& live, const BlockMap& map,
                         const InputScript& input) {
  // The camera samples are read at kCameraBase, so the guest must be using that same base here.
  if (live.cpu.regs[7] != kCameraBase) return fail_text("Camera projection base r7 disagrees with USA structure");
  auto forked = live.fork();
  if (!forked) return std::unexpected(forked.error());
  gba::Machine upload = std::move(*forked);
  const PoolWriteTraceScope trace;
  const NativeCallbackTable& table = scene_fork_table();
  const std::vector<std::uint8_t> start_camera = camera_words_sample(live.bus.iwram);
  GroundModel ground;
  BuildingCapture capture = new_building_capture(false, nullptr);
  const std::uint64_t start_frame = live.bus.frames;

  auto span = run_scene_span(upload, input, map, table, replay.hooks, replay.limits, ground, &capture, start_frame);
  if (!span) return std::unexpected(span.error());
  if (span->end == SpanEnd::Budget) return fail_text("Scene replay span budget exceeded");
  if (span->end == SpanEnd::Replaced) return reject(replay, start_frame, "scene_replaced_before_upload");
  if (!one_complete_scene(*span)) return reject(replay, start_frame, "not_one_complete_scene");
  // From this check on, the scene is known to have been drawn with the camera it started with. The
  // rejections come before the trial folder is created, so the retry can use the same folder name.
  if (camera_words_sample(upload.bus.iwram) != start_camera)
    return reject(replay, start_frame, "camera_changed_before_upload");

  const std::filesystem::path trial = replay.directory / fmt::format("trial-{:02}", replay.completed);
  if (auto r = platform::create_directory_new(trial); !r) return r;
  // The live machine has not moved since the fork, so its memory is still the state at the scene
  // entry.
  const std::pair<const char*, std::span<const std::uint8_t>> dumps[] = {
      {"entry.iwram", live.bus.iwram}, {"entry.ewram", live.bus.ewram}, {"upload.iwram", upload.bus.iwram}};
  for (const auto& [name, bytes] : dumps)
    if (auto r = platform::write_file(trial / name, bytes); !r) return r;
  if (auto r = write_ground_model_csv(ground, trial / "ground-model.csv"); !r) return r;
  if (auto r = export_buildings(capture, upload.bus, trial / "buildings"); !r) return r;
  if (replay.completed == 0)
    if (auto r = probe_ground(upload.bus, replay.directory / "ground-fractional"); !r) return r;

  // The first fork must stay at the upload point for its own comparison, so a second one runs on
  // to the frame end.
  auto presented = upload.fork();
  if (!presented) return std::unexpected(presented.error());
  gba::Machine presentation = std::move(*presented);
  std::uint64_t steps = 0;
  auto ended = run_to_frame_end(presentation, table, map, steps, replay.limits.presentation_steps);
  if (!ended) return std::unexpected(ended.error());
  if (!*ended) return fail_text("Scene replay presentation budget exceeded");
  if (auto r = write_ppm(trial / "fork.ppm", presentation.bus.framebuffer, 240, 160); !r) return r;
  // The shifted re-runs are made once, for the first trial only. They start from the live machine,
  // which still stands at the scene entry.
  if (replay.camera_offsets && replay.completed == 0)
    if (auto r = scene_replay_offsets(replay.directory, live, upload, presentation, map, input, table, replay.hooks,
                                          replay.limits);
        !r)
      return r;

  const std::uint64_t building_bytes = differing_bytes(live.bus.ewram, upload.bus.ewram, kBuildingBuffer);
  const std::uint64_t oam_bytes = differing_bytes(live.bus.oam, upload.bus.oam, 0);
  const bool camera_unchanged = camera_words_sample(upload.bus.iwram) == start_camera;
  // The row ends in a comma without a line break. The upload check adds "MATCH," and the
  // presentation check "MATCH" with the line break.
  const std::string row = fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},", replay.completed, start_frame,
                                      upload.bus.frames, presentation.bus.frames, span->steps, span->stages[0],
                                      span->stages[1], span->stages[2], span->stages[3], building_bytes, oam_bytes,
                                      camera_unchanged);
  if (auto r = write_text(replay.trials_csv, row); !r) return r;
  // Setting the trial marks it as pending, so scene_replay_step starts no other. The machines are
  // moved, so the byte counts above had to be taken first.
  replay.trial = PendingTrial{std::move(upload), std::move(presentation), false};
  return {};
}

}  // namespace

// Has to see the live machine at each key before the instruction there runs. With a trial pending
// it only waits for the upload key and compares once; otherwise it starts a trial at a scene
// entry, if the start frame has come and trials are left.
Result<void> scene_replay_step(SceneReplay& replay, const gba::Machine& live, const BlockMap& map,
                               const InputScript& input) {
  const std::uint32_t key = guest_key(live);
  if (replay.trial) {
    PendingTrial& trial = *replay.trial;
    if (trial.upload_checked || key != kSceneUploadKey) return {};
    if (auto category = first_state_difference(live, trial.upload_machine))
      return fail("Scene replay upload mismatch: {}", *category);
    trial.upload_checked = true;
    return write_text(replay.trials_csv, "MATCH,");
  }
  if (replay.completed == replay.trial_count || live.bus.frames < replay.start_frame || key != kSceneEntryKey)
    return {};
  return start_trial(replay, live, map, input);
}

Result<void> check_scene_replay_presentation(SceneReplay& replay, const gba::Machine& live) {
  // Does nothing until the live frame counter reaches the fork's. If the fork ended at frame 1005,
  // a call at 1004 returns at once.
  if (!replay.trial || live.bus.frames < replay.trial->presentation_machine.bus.frames) return {};
  // The upload check writes its part of the row first, so getting here without it would leave the
  // row a column short.
  if (!replay.trial->upload_checked) return fail_text("Scene reached presentation before upload was checked");
  if (auto category = first_state_difference(live, replay.trial->presentation_machine))
    return fail("Scene replay presentation mismatch: {}", *category);
  const auto path = replay.directory / fmt::format("trial-{:02}", replay.completed) / "live.ppm";
  if (auto r = write_ppm(path, live.bus.framebuffer, 240, 160); !r) return r;
  if (auto r = write_text(replay.trials_csv, "MATCH\n"); !r) return r;
  // The count rises only after both checks and the picture have succeeded. It also names the trial
  // folder, so the path above had to be built first.
  ++replay.completed;
  replay.trial.reset();
  return {};
}

// A trial still pending counts as incomplete, since its presentation was not compared.
Result<void> finish_scene_replay(const SceneReplay& replay) {
  if (replay.trial || replay.completed != replay.trial_count)
    return fail("Incomplete scene replay: {} of {} trials", replay.completed, replay.trial_count);
  return {};
}

namespace {

struct OffsetRendered {
  gba::Machine upload;
  gba::Machine presentation;
  GroundModel ground;
};

// One shifted re-run: the rendered forks, or the reason it was skipped.
Result<std::variant<OffsetRendered, std::string>> run_offset(const gba::Machine& live,
                                                             const gba::Machine& presentation, const BlockMap& map,
                                                             const InputScript& input,
                                                             const NativeCallbackTable& table,
                                                             const SceneHooks& hooks, const SceneLimits& limits,
                                                             std::int32_t offset) {
  using Outcome = std::variant<OffsetRendered, std::string>;
  auto forked = live.fork();
  // Failures in this function are returned as a reason text and not as an error, so one bad offset
  // costs only its own row and the others still run.
  if (!forked) return Outcome{forked.error().message};
  OffsetRendered out{std::move(*forked), {}, {}};
  std::uint8_t* x = out.upload.bus.iwram.data() + (kCameraBase - 0x03000000);
  // Joins the bytes low byte first. The top byte is made unsigned before the shift, so it does not
  // move into the sign bit of an int.
  const std::uint32_t word = static_cast<std::uint32_t>(x[0] | x[1] << 8 | x[2] << 16) | std::uint32_t{x[3]} << 24;
  // Unsigned addition handles negative offsets by wrapping: 0x00010000 with -32768 gives
  // 0x00008000.
  const std::uint32_t shifted = word + static_cast<std::uint32_t>(offset);
  for (int i = 0; i < 4; ++i) x[i] = static_cast<std::uint8_t>(shifted >> (8 * i));
  // Taken after the shift, so a later difference means that the guest itself wrote to the camera
  // words.
  const std::vector<std::uint8_t> sample = camera_words_sample(out.upload.bus.iwram);

  auto span = run_scene_span(out.upload, input, map, table, hooks, limits, out.ground, nullptr, live.bus.frames);
  if (!span) return Outcome{span.error().message};
  if (span->end == SpanEnd::Budget) return Outcome{"span_budget"};
  if (span->end == SpanEnd::Replaced) return Outcome{"scene_replaced_before_upload"};
  if (!one_complete_scene(*span)) return Outcome{"not_one_complete_scene"};
  if (camera_words_sample(out.upload.bus.iwram) != sample) return Outcome{"camera_overwritten"};
  auto presented = out.upload.fork();
  if (!presented) return Outcome{presented.error().message};
  out.presentation = std::move(*presented);
  // Starts from the span's steps, so offset_steps limits the whole re-run.
  std::uint64_t steps = span->steps;
  auto ended = run_to_frame_end(out.presentation, table, map, steps, limits.offset_steps);
  if (!ended) return Outcome{ended.error().message};
  if (!*ended) return Outcome{"presentation_budget"};
  // The pixel count only makes sense for the same frame number, and only if the shifted camera
  // lasted until the frame end.
  if (out.presentation.bus.frames != presentation.bus.frames ||
      camera_words_sample(out.presentation.bus.iwram) != sample)
    return Outcome{"presentation_phase_or_camera_changed"};
  return Outcome{std::move(out)};
}

}  // namespace

// Writes a baseline row for the unshifted camera and then one row for each offset, either RENDERED
// with its differences from the baseline forks or SKIPPED with the reason.
Result<void> scene_replay_offsets(const std::filesystem::path& directory, const gba::Machine& live,
                                  const gba::Machine& upload, const gba::Machine& presentation, const BlockMap& map,
                                  const InputScript& input, const NativeCallbackTable& table,
                                  const SceneHooks& hooks, const SceneLimits& limits) {
  auto csv = platform::create_new_file(directory / "offsets.csv");
  if (!csv) return std::unexpected(platform::cannot_write(csv.error(), directory / "offsets.csv"));
  const std::string head = fmt::format(
      "delta_x_raw,status,frame,changed_pixels,building_bytes,oam_bytes,ground_io_bytes,details\n"
      "0,BASELINE,{},0,0,0,0,original_camera\n",
      presentation.bus.frames);
  if (auto r = write_text(*csv, head); !r) return r;
  for (const std::int32_t offset : kCameraOffsets) {
    auto outcome = run_offset(live, presentation, map, input, table, hooks, limits, offset);
    if (!outcome) return std::unexpected(outcome.error());
    if (auto* reason = std::get_if<std::string>(&*outcome)) {
      // The reason goes into a CSV field, where a comma would split it into extra columns.
      std::ranges::replace(*reason, ',', ';');
      // The five empty fields keep the reason in the details column.
      if (auto r = write_text(*csv, fmt::format("{},SKIPPED,,,,,,{}\n", offset, *reason)); !r) return r;
      continue;
    }
    const OffsetRendered& run = std::get<OffsetRendered>(*outcome);
    const std::filesystem::path dir = directory / fmt::format("offset-{}", offset);
    if (auto r = platform::create_directory_new(dir); !r) return r;
    if (auto r = write_ground_model_csv(run.ground, dir / "ground-model.csv"); !r) return r;
    if (auto r = write_ppm(dir / "frame.ppm", run.presentation.bus.framebuffer, 240, 160); !r) return r;
    const std::pair<const char*, std::span<const std::uint8_t>> dumps[] = {
        {"upload.iwram", run.upload.bus.iwram}, {"upload.oam", run.upload.bus.oam}, {"upload.io", run.upload.bus.io}};
    for (const auto& [name, bytes] : dumps)
      if (auto r = platform::write_file(dir / name, bytes); !r) return r;
    const std::uint64_t pixels =
        count_differences<std::uint16_t>(run.presentation.bus.framebuffer, presentation.bus.framebuffer);
    const std::uint64_t building = differing_bytes(run.upload.bus.ewram, upload.bus.ewram, kBuildingBuffer);
    const std::uint64_t oam = differing_bytes(run.upload.bus.oam, upload.bus.oam, 0);
    // These 16 bytes are the BG2 affine registers: the four matrix values and the reference point.
    const std::uint64_t ground_io = count_differences<std::uint8_t>(
        std::span(run.upload.bus.io).subspan(0x20, 16), std::span(upload.bus.io).subspan(0x20, 16));
    // run_offset skips runs whose stages did not each occur once, so the text holds for each row
    // written here.
    const std::string row = fmt::format("{},RENDERED,{},{},{},{},{},all_four_stages\n", offset,
                                        run.presentation.bus.frames, pixels, building, oam, ground_io);
    if (auto r = write_text(*csv, row); !r) return r;
  }
  // The result of closing is returned, so an error at that point also reaches the caller.
  return platform::close_file(*csv);
}

}  // namespace corvanta
