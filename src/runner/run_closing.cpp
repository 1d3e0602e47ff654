/*
 * Closes a finished run: a game set aside for playback is put back, a recording in progress is
 * saved, then traces, the cartridge save, session reports and the final statistics are written in
 * a fixed order. The first closing step that fails returns its error, and the steps after it do
 * not run. The native summary and the fallback audit come last, for native execution only.
 */
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/common/hash.h"
#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "src/diag/roof_trace.h"
#include "src/menus/text_trace.h"
#include "src/native/fallback_recorder.h"
#include "src/runner/runner_state.h"

namespace corvanta {

namespace {

// An empty writer counts as success, so outputs the run did not open need no check by the caller.
template <class T>
Result<void> flush_optional(std::optional<T>& writer) {
  if (!writer) return {};
  return writer->flush();
}

Result<void> closing_steps(Runner& r) {
  RunConfig& c = r.config;
  gba::Machine& m = *r.machine;
  if (auto w = finish_sound_probe(); !w) return w;
  if (auto w = take_roof_trace(); !w) return w;
  if (auto w = flush_optional(r.frame_profile); !w) return w;
  if (auto w = flush_optional(c.audio_out); !w) return w;
  if (auto w = flush_optional(c.state_trace); !w) return w;
  if (r.pickup) {
    if (auto w = r.pickup->flush(); !w) return w;
  }
  if (r.block_check) {
    if (auto w = r.block_check->write_summary(); !w) return w;
  }
  if (auto w = finish_camera_trace(); !w) return w;
  if (r.preview.preview) {
    if (auto w = write_summary(*r.preview.preview); !w) return w;
  }
  if (r.play) print_play_stats(*r.play);
  if (r.scene_replay) {
    if (auto w = finish_scene_replay(*r.scene_replay); !w) return w;
  }
  if (r.save) {
    if (auto w = flush_save_media(*r.save, m, true); !w) return w;
  }
  if (r.session) {
    const auto counts = native_run_counts(r.counters());
    if (auto w = write_session_summary(*r.session, m.bus.frames, counts.native, counts.interpreted); !w) return w;
  }
  if (r.play) {
    if (auto w = print_final_title(*r.play, r.counters(), !c.native_execution()); !w) return w;
  }
  if (c.hashes) {
    if (auto w = platform::write_file(c.hashes->string(), r.hashes_text); !w) return w;
  }
  print_language_summary(r.language);
  if (auto w = finish_text_trace(); !w) return w;
  if (r.preserve_cash) fmt::print("preserve_cash retained_checks={}\n", r.retained_checks);
  if (r.policy) {
    // The run's own seconds come first; a policy present without them is asked for its duration.
    const std::uint64_t seconds = r.drop_seconds ? *r.drop_seconds : policy_seconds(*r.policy);
    fmt::print("drop_lifetime seconds={} held={} emergency_corpses={} expired={}\n", seconds, r.policy->held,
               r.policy->emergency_bodies, r.policy->expired);
  }
  // Nanoseconds since the run's start become seconds: 2,500,000,000 prints as 2.500.
  const double seconds = static_cast<double>(platform::monotonic_nanos() - r.run_start) / 1e9;
  fmt::print("mode={} frames={} hash={:016x} seconds={:.3f} dispatch_miss_steps={} rejected_fallback_steps={} "
             "selected=[{}]\n",
             run_mode_text(c.mode), m.bus.frames, hash_halfwords(m.bus.framebuffer), seconds,
             r.step_counters.dispatch_miss_steps, r.step_counters.rejected_fallback_steps, fmt::join(r.selected, ", "));
  if (!c.native_execution()) return {};
  print_native_summary(r.step_counters.dispatch_miss_steps, r.step_counters.rejected_fallback_steps,
                       r.step_counters.chained_steps);
  // The audit path: --audit, or the recorded session's fallbacks.csv.
  if (c.audit) {
    auto interpreted = write_fallback_audit(*c.audit);
    if (!interpreted) return std::unexpected(interpreted.error());
    fmt::print("audit_interpreted_instructions={} report={}\n", *interpreted, c.audit->string());
    // The session's whole report replaces the partial one written while it ran.
    if (r.session) {
      // Dropped only once the whole report is written, so a failed audit write leaves the partial
      // one in place.
      if (auto w = drop_partial_fallbacks(r.session->dir); !w) return w;
    }
    // A single interpreted instruction fails the run. The count comes from the audit just written,
    // so the report is there to consult.
    if (c.require_native && *interpreted > 0) {
      return fail("Native-only check failed: guest instructions were interpreted (see audit CSV)");
    }
  }
  return {};
}

}  // namespace

// A recording still in progress is saved first; its error is reported after
// the closing steps, as is a headless recording that a language bound ended
// without a replay.
Result<void> end_of_run(Runner& r) {
  // This must precede the closing steps: they flush the save and print the frame count and picture
  // hash from the machine, which has to be the live game's. The counters follow for the same
  // reason.
  restore_live_state(r.replays, live_state(r));
  follow_playback_counters(r);
  std::optional<Error> replay_error = finish_recording(r.replays);
  // An error from saving now takes precedence over an earlier unsaved recording, which a window
  // run does not return as an error.
  if (!replay_error && !r.play) replay_error = r.replays.unsaved;
  // A closing step's error is returned in place of the replay's.
  if (auto w = closing_steps(r); !w) return w;
  if (replay_error) return std::unexpected(*replay_error);
  return {};
}

}  // namespace corvanta
