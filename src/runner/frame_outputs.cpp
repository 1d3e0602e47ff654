/*
 * Turns one finished frame into what the run was asked to produce: traces, captures, hashes,
 * saves, the wide picture, sound and profile rows. The order matters, since the wide picture and
 * the chosen samples are made first and then feed the captures, the desktop and the sound file,
 * while the timings gathered on the way end up in the profile row. The machine's audio buffer is
 * shared by many of these steps and is emptied only at the end. The first error returns at once
 * and skips everything after it.
 */
#include <iterator>
#include <span>
#include <string>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "src/native/fallback_recorder.h"
#include "src/runner/runner_state.h"

namespace corvanta {

namespace {

// Builds one CSV row. The register list contains commas itself, so it is quoted to stay a single
// field; r15 appears both there and in a column of its own.
std::string state_trace_row(const gba::Machine& m) {
  const auto& bus = m.bus;
  std::string regs = "[";
  for (int i = 0; i < 16; ++i) regs += fmt::format("{}{:08x}", i ? ", " : "", m.cpu.regs[i]);
  regs += "]";
  return fmt::format("{},{},{:08x},{:08x},{:04x},{:04x},{},{:016x},{:016x},\"{}\"\n", bus.frames, bus.clock,
                     m.cpu.regs[15], m.cpu.cpsr, bus.reg_ie, bus.reg_if, bus.ime ? "true" : "false",
                     fnv1a(bus.ewram), fnv1a(bus.iwram), regs);
}

}  // namespace

// Called by frame_loop after the frame counter has moved on, so rows here carry the new value,
// while the inputs of the same frame are recorded under the old one. `frame_start` is set only
// when a profile is being written.
Result<void> frame_outputs(Runner& r, std::uint64_t native_ns, std::optional<std::uint64_t> frame_start) {
  RunConfig& c = r.config;
  gba::Machine& m = *r.machine;
  auto& bus = m.bus;
  if (r.pickup) {
    if (auto w = r.pickup->write_states(m); !w) return w;
  }
  if (c.camera_trace) {
    if (auto w = camera_trace_frame(m); !w) return w;
  }
  if (r.scene_replay) {
    if (auto w = check_scene_replay_presentation(*r.scene_replay, m); !w) return w;
  }
  if (c.state_trace) {
    if (auto w = c.state_trace->write(state_trace_row(m)); !w) return w;
  }
  if (r.captures) {
    if (auto w = capture_frame(*r.captures, m); !w) return w;
  }
  // The picture and sound hashes, computed once for the session and HASHES.
  std::uint64_t picture_hash = 0, audio_hash = 0;
  // Null while a playback holds the live game aside, so replayed frames do not enter the session.
  SessionRecorder* session = live_session(r);
  if (session || c.hashes) {
    picture_hash = hash_halfwords(bus.framebuffer);
    audio_hash = hash_samples(bus.audio_buf);
  }
  if (session) {
    if (auto w = record_frame_hashes(*session, bus.frames, picture_hash, audio_hash); !w) return w;
    // Flushed at frames 300, 600 and so on, not on every frame.
    if (bus.frames % 300 == 0) {
      if (auto w = flush_partial_fallbacks(session->dir); !w) return w;
    }
  }
  if (r.play) {
    // Exactly one of the two save paths runs: with a desktop the save goes through it, even when
    // there is no save to pass.
    if (auto w = save_after_frame(*r.play->desktop, r.save ? &*r.save : nullptr, m, r.replays.playback.has_value());
        !w) {
      return w;
    }
  } else if (r.save) {
    if (auto w = flush_save_media(*r.save, m, false); !w) return w;
  }
  // The wide view of the frame.
  std::optional<std::span<const std::uint16_t>> enhanced;
  std::uint64_t render_ns = 0;
  if (r.preview.preview) {
    const auto render_start = frame_start ? std::optional(platform::monotonic_nanos()) : std::nullopt;
    enhanced = render_frame(*r.preview.preview, bus, r.settings);
    render_ns = elapsed_ns(render_start);
  }
  // The frame's samples: Enhanced Output's when it is on, else the machine's.
  std::span<const std::int16_t> samples = bus.audio_buf;
  std::uint64_t audio_ns = 0;
  if (r.output) {
    const auto audio_start = frame_start ? std::optional(platform::monotonic_nanos()) : std::nullopt;
    samples = render_enhanced_audio(*r.output, bus);
    audio_ns = elapsed_ns(audio_start);
  }
  // `enhanced` is set only when a preview exists, which makes the dereference of the preview valid
  // here and below.
  if (r.captures && enhanced) {
    if (auto w = dump_memory_regions(*r.captures, bus.frames, *enhanced, presented_scene(*r.preview.preview)); !w)
      return w;
  }
  if (r.play) {
    // A replay's language changes of this frame were applied after the desktop step.
    const Language* language = r.language.installed ? &*r.language.installed : nullptr;
    if (auto w = follow_menu_language(*r.play->desktop, c, m, language); !w) return w;
    std::optional<EnhancedPicture> picture;
    if (enhanced) picture = EnhancedPicture{*enhanced, r.preview.preview->aim};
    if (auto w = present_step(*r.play, bus, r.settings, picture, samples, r.counters(), !c.native_execution());
        !w) {
      return w;
    }
    const Desktop& d = *r.play->desktop;
    if (r.captures && d.menu_resources) {
      if (auto w = dump_menu_picture(*r.captures, bus.frames, d.menus.pause_menu, *d.menu_resources); !w) return w;
    }
  }
  if (c.hashes) {
    // Rows gather in memory; the sound hash is a third column, present only when asked for.
    r.hashes_text += fmt::format("{},{:016x}", bus.frames, picture_hash);
    if (c.audio_hashes) r.hashes_text += fmt::format(",{:016x}", audio_hash);
    r.hashes_text += '\n';
  }
  if (c.audio_out) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
      // Made unsigned first so the shift yields the plain upper bits: -2 becomes 0xFFFE and is
      // stored as FE FF.
      auto u = static_cast<std::uint16_t>(s);
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    if (auto w = c.audio_out->write(bytes); !w) return w;
  }
  if (r.frame_profile) {
    // Without a desktop these are zeros, so the row keeps the same fifteen columns.
    const auto [queued_bytes, underruns] =
        r.play ? audio_queue_status(*r.play->desktop) : std::pair<std::uint32_t, std::uint64_t>{};
    const Desktop* d = r.play ? r.play->desktop.get() : nullptr;
    const std::uint64_t accepted = r.preview.preview ? r.preview.preview->accepted_scenes : 0;
    std::string& row = r.frame_profile_row;
    // Clearing keeps the string's storage, so later rows can reuse it.
    row.clear();
    // The sample count is that of the machine's buffer, even when Enhanced Output supplied the
    // samples. The total time includes the work of this function up to here.
    fmt::format_to(std::back_inserter(row), "{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", bus.frames,
                   elapsed_ns(frame_start), native_ns, render_ns, audio_ns, accepted, bus.audio_buf.size(),
                   bus.fifo_underruns[0], bus.fifo_underruns[1], bus.fifo_refills[0], bus.fifo_refills[1],
                   queued_bytes, underruns, d ? d->present_interval : 0, d ? d->present_lateness : 0);
    if (auto w = r.frame_profile->write(row); !w) return w;
  }
  if (c.capture_profile) {
    if (auto w = c.capture_profile->write(capture_profile_row(r.preview, bus.frames, native_ns)); !w) return w;
  }
  if (c.sound_probe) {
    if (auto w = sound_probe_frame(m); !w) return w;
  }
  // Must stay last: the hashes, the sound output and the probe work on this frame's samples, and
  // the next frame has to start with an empty buffer.
  bus.audio_buf.clear();
  return {};
}

}  // namespace corvanta
