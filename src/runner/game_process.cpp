#include "src/runner/game_process.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "src/diag/roof_trace.h"
#include "src/game/camera_mode.h"
#include "src/game/cash_protection.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "src/menus/text_trace.h"
#include "src/native/fallback_recorder.h"
#include "src/runner/runner_state.h"

namespace corvanta {

ReplayLiveState live_state(Runner& r) {
  return {*r.machine, r.output, r.policy, r.settings, r.preserve_cash, r.drop_start, r.language.installed,
          r.preview.preview};
}

void follow_playback_counters(Runner& r) {
  const bool playing = r.replays.stash.has_value();
  if (playing == r.live_counters.has_value()) return;
  set_fallback_recording_paused(playing);
  if (playing) {
    r.live_counters = Runner::LiveCounters{r.step_counters, r.selected, r.retained_checks, take_native_stats()};
    r.step_counters = {};
    std::fill(r.selected.begin(), r.selected.end(), 0);
    r.retained_checks = 0;
    return;
  }
  r.step_counters = r.live_counters->steps;
  r.selected = std::move(r.live_counters->selected);
  r.retained_checks = r.live_counters->retained_checks;
  restore_native_stats(std::move(r.live_counters->stats));
  r.live_counters.reset();
}

SessionRecorder* live_session(Runner& r) { return r.session && !r.replays.stash ? &*r.session : nullptr; }

namespace {

// Steps one interpreter frame may take.
constexpr std::uint64_t kInterpreterFrameSteps = 5'000'000;
// Steps one frame of the native step loop may take.
constexpr std::uint64_t kNativeFrameSteps = 200'000'000;
// The guest runs this code while its main menu is shown.
constexpr std::uint32_t kMainMenuFrameKey = 0x080023FD;

// The (active, angle) of the last aim row at or before the frame.
std::pair<bool, std::uint16_t> aim_sample_at(const std::vector<AimSample>& rows, std::uint64_t frame) {
  auto it = std::upper_bound(rows.begin(), rows.end(), frame,
                             [](std::uint64_t f, const AimSample& s) { return f < s.frame; });
  if (it == rows.begin()) return {false, 0};
  const auto& row = *std::prev(it);
  return {row.angle.has_value(), row.angle.value_or(0)};
}

// The guest-key hooks that run before a step's candidates, in their order,
// each only when its feature is on and the key is one of its own.
Result<void> run_step_hooks(Runner& r, std::uint32_t key) {
  gba::Machine& m = *r.machine;
  auto& bus = m.bus;
  if (r.policy && bus.frames >= r.drop_start && is_drop_lifetime_pc(key)) drop_lifetime_hook(*r.policy, m, key);
  if (r.preserve_cash && key == kProtectCashKey && protect_cash(m)) ++r.retained_checks;
  if (r.play && key == kMainMenuFrameKey) r.play->desktop->cheat.main_menu_frame = bus.frames;
  if (r.pickup && is_pickup_probe_pc(key)) {
    if (auto w = r.pickup->hook(m, key); !w) return w;
  }
  if (r.play && is_menu_hook_pc(key)) pause_menu_hook(*r.play->desktop, m, key);
  language_key_hook(r.language, m, key);
  preview_step_hook(r.preview, m, key, r.config.capture_profile.has_value());
  if (r.scene_replay) {
    if (auto w = scene_replay_step(*r.scene_replay, m, r.native->block_map, r.config.input_script); !w) return w;
  }
  return {};
}

// Which of the hooks' key tests can hold this frame: the features that are on.
StepHookSet step_hook_set(const Runner& r) {
  return StepHookSet{r.policy && r.machine->bus.frames >= r.drop_start,
                     r.preserve_cash,
                     r.play.has_value(),
                     r.pickup.has_value(),
                     r.language.installed.has_value(),
                     r.language.installed && r.language.tracing,
                     r.preview.preview.has_value()};
}

// Whether a hook of `set` has `key` among its keys (the preview's capture
// keys without those of a pending capture, which follow_pending_capture
// marks).
bool key_has_step_hook(const StepHookSet& set, std::uint32_t key) {
  return (set.drop_lifetime && is_drop_lifetime_pc(key)) || (set.cash && key == kProtectCashKey) ||
         (set.play && (key == kMainMenuFrameKey || is_menu_hook_pc(key))) ||
         (set.pickup && is_pickup_probe_pc(key)) || (set.glyphs && key == kGlyphLookupKey) ||
         (set.traced_glyphs && is_traced_glyph_key(key)) || (set.preview && is_capture_key(key));
}

// Gives the keys marked for a pending capture back their marks of the set.
void unmark_pending_capture(Runner& r) {
  StepHookMarks& marks = r.hook_marks;
  const BlockMap& map = r.native->block_map;
  for (const std::uint32_t key : marks.pending.list()) {
    const BlockMap::Entry entry = map.find(key);
    if (entry == BlockMap::kNoEntry) continue;
    const bool hooked = key_has_step_hook(marks.set, key);
    marks.hooked[entry] = hooked;
    const std::span<const NativeBlockFn> candidates = map.candidates_at(entry);
    if (!hooked && candidates.size() == 1) marks.direct->set(key, candidates.front());
  }
  marks.pending = {};
}

// Marks the keys of the capture pending now (none without one) on top of
// the set's, and clears them in the direct table, so that their steps take
// the long way and a chain stops before them; the keys of a capture no
// longer pending get their marks back. Only the capture hook changes these
// keys within a frame: called at the start of a frame and after the hooks.
void follow_pending_capture(Runner& r) {
  StepHookMarks& marks = r.hook_marks;
  const PendingCaptureKeys keys = r.preview.preview ? pending_capture_keys(*r.preview.preview) : PendingCaptureKeys{};
  if (keys == marks.pending) return;
  unmark_pending_capture(r);
  const BlockMap& map = r.native->block_map;
  for (const std::uint32_t key : keys.list()) {
    marks.hooked[map.find(key)] = 1;
    marks.direct->set(key, nullptr);
  }
  marks.pending = keys;
}

// Marks the map's entries whose keys have a hook of the features on now, and
// clears them in the direct table, so that their steps take the long way;
// redone only when that set changes. Keys without candidates (entry 0) always
// take the hooks' own tests.
void mark_hooked_entries(Runner& r) {
  const StepHookSet set = step_hook_set(r);
  StepHookMarks& marks = r.hook_marks;
  const BlockMap& map = r.native->block_map;
  if (!marks.direct) marks.direct.emplace(map);
  if (marks.set == set && marks.hooked.size() == map.key_count() + 1) return;
  unmark_pending_capture(r);
  // The keys cleared for the previous set have a single candidate.
  for (const std::uint32_t key : marks.cleared) marks.direct->set(key, map.candidates(key).front());
  marks.cleared.clear();
  marks.set = set;
  marks.hooked.assign(map.key_count() + 1, 0);
  marks.hooked[BlockMap::kNoEntry] = 1;
  marks.any = false;
  for (BlockMap::Entry e = 1; e <= map.key_count(); ++e) {
    marks.hooked[e] = key_has_step_hook(set, map.key_at(e));
    marks.any |= marks.hooked[e] != 0;
    if (!marks.hooked[e]) continue;
    // A key of several candidates may hold its first one (run_native_chain).
    marks.direct->set(map.key_at(e), nullptr);
    if (map.candidates_at(e).size() == 1) marks.cleared.push_back(map.key_at(e));
  }
}

// The step with a running block check: it forks the machine before a key's
// candidates run and compares after them (or after the guard fallback).
Result<void> checked_native_step(Runner& r, std::span<const NativeBlockFn> candidates, std::uint32_t key,
                                 bool single) {
  gba::Machine& m = *r.machine;
  std::optional<gba::Machine> snapshot;
  if (!candidates.empty()) {
    auto taken = r.block_check->snapshot(m);
    if (!taken) return std::unexpected(taken.error());
    snapshot = std::move(*taken);
  }
  if (!run_native_step(m, native_stats(), r.callback_table, candidates, key, single, r.selected, r.step_counters)) {
    return fail_text(std::string(kGuardRejectionMovedPc));
  }
  if (snapshot) return r.block_check->compare(std::move(*snapshot), m);
  return {};
}

// Runs the guest to the end of a frame, routing each step to the key's
// native candidates or to the interpreter, with the gameplay hooks first.
// Hooks are asked only at keys that have one (a pending capture's keys
// included) and at keys without candidates, which the interpreter runs
// anyway, or at every step while a scene replay runs. The common step, a key
// with one block and no hook while nothing asks for every step, goes
// straight from the direct table to the block, and on from there to the next
// key's block while the chain may go on (run_native_chain), choosing among
// the candidates of a key without a hook that has several.
[[gnu::noinline]] Result<void> native_frame(Runner& r) {
  gba::Machine& m = *r.machine;
  auto& bus = m.bus;
  const bool single = r.config.mode == RunMode::Single;
  const BlockMap::View map = r.native->block_map.view();
  mark_hooked_entries(r);
  follow_pending_capture(r);
  const std::uint8_t* hooked = r.hook_marks.hooked.data();
  DirectBlocks& direct = *r.hook_marks.direct;
  const bool every_step = r.scene_replay.has_value();
  const std::optional<CameraPreview>& preview = r.preview.preview;
  NativeStats& stats = native_stats();
  // Fixed for the frame: the hooks change none of them.
  const NativeCallbackTable& table = r.callback_table;
  const std::span<std::uint64_t> selected = r.selected;
  NativeStepCounters& counters = r.step_counters;
  const bool checking = r.block_check.has_value();
  const bool long_way = every_step || checking;
  bus.frame_ready = false;
  // Routines may call each other directly only while no hook has a key in
  // the map and nothing asks for every step: a direct call passes no hook.
  const std::uint32_t direct_calls = long_way || preview || r.hook_marks.any ? 0 : kFastCalls;
  // Blocks run on the view prepared here, and again after the hooks, which
  // may replace the machine's state.
  const auto prepare = [&] {
    prepare_native_call(m, table);
    native_view(&m).fast |= direct_calls;
  };
  prepare();
  std::uint64_t steps = 0;
  while (!bus.frame_ready) {
    if (++steps > kNativeFrameSteps) [[unlikely]] return fail("Frame step guard exceeded");
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
    if (const NativeBlockFn block = direct.find(key); block && !long_way) [[likely]] {
      // Keys of several candidates without a hook are chosen among inside
      // the chain; every other key without a block ends it.
      const auto candidates_of = [&](std::uint32_t at) -> std::span<const NativeBlockFn> {
        const BlockMap::Entry entry = map.find(at);
        const std::span<const NativeBlockFn> candidates = map.candidates_at(entry);
        if (hooked[entry] || candidates.size() < 2) return {};
        return candidates;
      };
      if (!run_native_chain(m, stats, table, direct, block, key, single, selected, counters, steps, kNativeFrameSteps,
                            candidates_of)) [[unlikely]] {
        return fail_text(std::string(kGuardRejectionMovedPc));
      }
      continue;
    }
    const BlockMap::Entry entry = map.find(key);
    if (hooked[entry] | every_step) [[unlikely]] {
      if (auto w = run_step_hooks(r, key); !w) return w;
      // The hooks may have started, moved on or ended a capture.
      if (preview) follow_pending_capture(r);
      prepare();
    }
    const std::span<const NativeBlockFn> candidates = map.candidates_at(entry);
    if (checking) [[unlikely]] {
      if (auto w = checked_native_step(r, candidates, key, single); !w) return w;
      continue;
    }
    if (!run_native_step(m, stats, table, candidates, key, single, selected, counters)) [[unlikely]] {
      return fail_text(std::string(kGuardRejectionMovedPc));
    }
  }
  return {};
}

Result<void> frame_loop(Runner& r) {
  RunConfig& c = r.config;
  gba::Machine& m = *r.machine;
  auto& bus = m.bus;
  const bool timed = r.frame_profile || c.capture_profile;
  while (true) {
    // An exhausted live playback gives the live game back; an offline one ends the run.
    if (r.replays.playback_done() && !r.replays.offline && restore_live_state(r.replays, live_state(r))) {
      follow_playback_counters(r);
      if (r.play) {
        const Language* language = r.language.installed ? &*r.language.installed : nullptr;
        if (auto w = replay_mode_ended(*r.play, c, m, language); !w) return w;
      }
      continue;
    }
    if (r.replays.playback ? r.replays.playback_done() : bus.frames >= c.frames) break;
    if (c.replay_record && bus.frames == c.replay_record->start_frame) {
      if (auto w = start_recording(r.replays, live_state(r)); !w) return w;
    }
    std::optional<std::uint64_t> frame_start;
    if (timed) frame_start = platform::monotonic_nanos();
    r.preview.capture_ns = 0;
    r.preview.capture_calls = 0;
    set_aim_override(m, false, 0);
    const std::uint64_t f = bus.frames;
    while (r.camera_cursor < r.camera_events.size() && r.camera_events[r.camera_cursor].frame == f) {
      const auto mode = r.camera_events[r.camera_cursor].mode;
      if (auto w = set_usa_camera_mode(bus, mode); !w) return w;
      if (SessionRecorder* session = live_session(r)) {
        if (auto w = record_camera_event(*session, f, mode); !w) return w;
      }
      ++r.camera_cursor;
    }
    if (auto w = apply_language_events(r.language, m, f, live_session(r), r.replays); !w) return w;
    bus.keys = input_mask_at(c.input_script, f);
    const ControlContext context = classify_control_context(bus);
    auto [aim_active, aim_angle] = r.aim_rows ? aim_sample_at(*r.aim_rows, f) : std::pair<bool, std::uint16_t>{};
    if (c.control_state) {
      const std::uint16_t dispcnt = static_cast<std::uint16_t>(bus.io[0] | (bus.io[1] << 8));
      auto row = fmt::format("{},{},{:08x},{:04x},{:02x}\n", f, control_context_text(context),
                             guest::ewram_word(bus.ewram, kPlayerRecordPointer).value_or(0), dispcnt,
                             guest::ewram_byte(bus.ewram, 0x02000494).value_or(0));
      if (auto w = c.control_state->write(row); !w) return w;
    }
    PassAim aim{aim_active, aim_angle, r.aim_rows.has_value()};
    if (r.play) {
      const DesktopStepArgs args{c, r.settings, context, live_session(r), r.counters(), r.replays, live_state(r),
                               r.language};
      auto action = desktop_step(*r.play, m, args, aim);
      follow_playback_counters(r);
      if (!action) return std::unexpected(action.error());
      if (*action == PassAction::Quit) return {};
      if (*action == PassAction::Again) continue;
    }
    if (auto w = replay_before_frame(r.replays, live_state(r), aim); !w) return w;
    if (r.policy && bus.frames >= r.drop_start) drop_lifetime_sweep(*r.policy, m);
    set_aim_override(m, aim.active, aim.angle);
    current_aim_angle(m, aim.presentation);
    if (SessionRecorder* session = live_session(r)) {
      if (auto w = record_input_mask(*session, f, bus.keys); !w) return w;
      if (auto w = record_aim_row(*session, f, aim.active, aim.angle); !w) return w;
    }
    if (c.native_execution()) {
      if (auto w = native_frame(r); !w) return w;
    } else {
      m.run_until_frame(kInterpreterFrameSteps);
    }
    const std::uint64_t native_ns = elapsed_ns(frame_start);
    if (bus.frames == f) return fail("No frame progress");
    if (auto w = frame_outputs(r, native_ns, frame_start); !w) return w;
    if (auto w = replay_after_frame(r.replays, m); !w) return w;
  }
  return {};
}

}  // namespace

Result<void> run_game_process(std::vector<std::string> args) {
  // Line-buffered so the launch log receives this process's lines in order.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto result = [&]() -> Result<void> {
    auto config = parse_command_line(std::move(args));
    if (!config) return std::unexpected(config.error());
    Runner runner;
    runner.config = std::move(*config);
    // Libraries are unloaded after the map, on success and on error, and
    // the thread's table returns to its previous value. The previews go
    // first (the live one set aside by a playback too): their wide-geometry
    // workers run native code.
    struct Release {
      Runner& r;
      ~Release() {
        r.replays.stash.reset();
        r.preview.preview.reset();
        if (r.native) release_native_libraries(*r.native);
      }
    } release{runner};
    auto run = [&]() -> Result<void> {
      if (auto w = set_up_run(runner); !w) return w;
      ScopedCallbackTable current(&runner.callback_table);
      runner.run_start = platform::monotonic_nanos();
      if (auto w = frame_loop(runner); !w) return w;
      return end_of_run(runner);
    };
    return run();
  }();
  // After an error the traces still installed (the roof trace opens with the
  // command line) are closed without a report of their own.
  if (!result) {
    (void)take_roof_trace();
    (void)finish_text_trace();
    (void)finish_sound_probe();
  }
  drop_camera_trace();
  std::fflush(stdout);
  return result;
}

}  // namespace corvanta
