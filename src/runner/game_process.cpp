#include "src/runner/game_process.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gba-core/src/engine.h"
#include "gba-core/src/exec.h"
#include "src/audio/enhanced_audio.h"
#include "src/common/hash.h"
#include "src/desktop/control_context.h"
#include "src/desktop/mouse_aim.h"
#include "src/diag/audio_probe.h"
#include "src/diag/block_check.h"
#include "src/diag/camera_trace.h"
#include "src/diag/pickup_probe.h"
#include "src/diag/roof_trace.h"
#include "src/wideview/scene_replay.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/process.h"
#include "src/runner/camera_mode.h"
#include "src/runner/command_line.h"
#include "src/runner/drop_lifetime.h"
#include "src/runner/frame_captures.h"
#include "src/runner/guest_ram.h"
#include "src/runner/cash_protection.h"
#include "src/runner/fallback_recorder.h"
#include "src/runner/input_script.h"
#include "src/menus/text_trace.h"
#include "src/runner/language_steps.h"
#include "src/runner/native_host.h"
#include "src/runner/native_libraries.h"
#include "src/runner/native_stats.h"
#include "src/runner/play_mode.h"
#include "src/runner/preview_steps.h"
#include "src/runner/replay_steps.h"
#include "src/runner/rom_identity.h"
#include "src/runner/save_media.h"
#include "src/runner/session_recorder.h"

namespace corvanta {

namespace {

// Steps one interpreter frame may take.
constexpr std::uint64_t kInterpreterFrameSteps = 5'000'000;
// Steps one frame of the native step loop may take.
constexpr std::uint32_t kNativeFrameSteps = 200'000'000;
// The guest runs this code while its main menu is shown.
constexpr std::uint32_t kMainMenuFrameKey = 0x080023FD;

std::uint64_t elapsed_ns(std::optional<std::uint64_t> since) {
  return since ? platform::monotonic_nanos() - *since : 0;
}

// The (active, angle) of the last aim row at or before the frame.
std::pair<bool, std::uint16_t> aim_sample_at(const std::vector<AimSample>& rows, std::uint64_t frame) {
  auto it = std::upper_bound(rows.begin(), rows.end(), frame,
                             [](std::uint64_t f, const AimSample& s) { return f < s.frame; });
  if (it == rows.begin()) return {false, 0};
  const auto& row = *std::prev(it);
  return {row.angle.has_value(), row.angle.value_or(0)};
}

std::string state_trace_row(const gba::Machine& m) {
  const auto& bus = m.bus;
  std::string regs = "[";
  for (int i = 0; i < 16; ++i) regs += fmt::format("{}{:08x}", i ? ", " : "", m.cpu.regs[i]);
  regs += "]";
  return fmt::format("{},{},{:08x},{:08x},{:04x},{:04x},{},{:016x},{:016x},\"{}\"\n", bus.frames, bus.clock,
                     m.cpu.regs[15], m.cpu.cpsr, bus.reg_ie, bus.reg_if, bus.ime ? "true" : "false",
                     fnv1a(bus.ewram), fnv1a(bus.iwram), regs);
}

template <class T>
Result<void> flush_optional(std::optional<T>& writer) {
  if (!writer) return {};
  return writer->flush();
}

// Everything the run owns between set-up and the end of the run.
struct Runner {
  RunConfig config;
  std::vector<CameraEvent> camera_events;
  std::size_t camera_cursor = 0;
  std::optional<std::vector<AimSample>> aim_rows;
  std::optional<Policy> policy;
  std::optional<PickupProbe> pickup;
  std::optional<BlockCheck> block_check;
  std::optional<SceneReplay> scene_replay;
  std::optional<std::uint32_t> drop_seconds;
  std::uint64_t drop_start = 0;
  bool preserve_cash = false;
  std::uint64_t retained_checks = 0;
  std::optional<gba::Machine> machine;
  PresentationSettings settings;
  ReplaySteps replays;
  std::optional<Output> output;
  std::optional<FrameCaptures> captures;
  std::optional<SaveMedia> save;
  std::optional<SessionRecorder> session;
  std::optional<platform::OutputFile> frame_profile;
  std::optional<NativeLibraries> native;
  LanguageRun language;
  NativeCallbackTable callback_table{};
  NativeStepCounters step_counters;
  std::vector<std::uint64_t> selected;
  std::string hashes_text;
  std::uint64_t run_start = 0;
  std::optional<PlayMode> play;
  PreviewRun preview;
  // The live game's counters, set aside while a replay plays back in the window.
  struct LiveCounters {
    NativeStepCounters steps;
    std::vector<std::uint64_t> selected;
    std::uint64_t retained_checks = 0;
    NativeStats stats;  // the process-wide native statistics
  };
  std::optional<LiveCounters> live_counters;

  RunnerCounters counters() const {
    return RunnerCounters{selected, step_counters.dispatch_miss_steps, step_counters.rejected_fallback_steps};
  }
};

ReplayLiveState live_state(Runner& r) {
  return {*r.machine,    r.output,     r.policy, r.settings, r.preserve_cash, r.drop_start, r.language.installed,
          r.preview.preview};
}

// A live playback counts from zero and records no fallbacks; its end gives
// the live game's counters back (the playback's are dropped).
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

// The recorded session, set aside while a replay plays back in the window.
SessionRecorder* live_session(Runner& r) { return r.session && !r.replays.stash ? &*r.session : nullptr; }

// Reads "info.txt" beside a scripted input; missing or unreadable counts as empty.
SessionSettings session_settings_beside(const std::optional<std::filesystem::path>& input) {
  if (!input) return {};
  auto text = platform::read_file((input->parent_path() / "info.txt").string());
  if (!text) return {};
  return parse_session_settings(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
}

std::optional<std::filesystem::path> beside_input(const RunConfig& c, std::string_view name) {
  if (!c.input) return std::nullopt;
  auto path = c.input->parent_path() / name;
  if (!platform::path_exists(path.string())) return std::nullopt;
  return path;
}

Result<void> set_up(Runner& r) {
  RunConfig& c = r.config;
  const bool native = c.native_execution();
  // 1. Camera events and recorded language changes.
  if (c.input) {
    auto text = platform::read_text_file(c.input->string());
    if (!text) return std::unexpected(text.error());
    auto events = read_camera_events(*text);
    if (!events) return std::unexpected(events.error());
    r.camera_events = std::move(*events);
  }
  if (!c.language_events.empty()) {
    if (!native || c.check_blocks) return fail("Recorded language changes require native mode");
    r.language.events = c.language_events;
  }
  // 2. Mouse-aim stream.
  auto aim_path = c.aim_input ? c.aim_input : beside_input(c, "aim.gba-aim");
  if (aim_path) {
    auto rows = read_aim_stream(aim_path->string());
    if (!rows) return std::unexpected(rows.error());
    if (!native) return fail("Mouse aim replay requires native multi/single mode");
    r.aim_rows = std::move(*rows);
  }
  // 3-5. Drop lifetime and cash preservation.
  const SessionSettings recorded = session_settings_beside(c.input);
  if (c.drop_lifetime_seconds) {
    r.drop_seconds = c.drop_lifetime_seconds;
  } else if (recorded.drop_lifetime_seconds) {
    if (*recorded.drop_lifetime_seconds < 1 || *recorded.drop_lifetime_seconds > 300) {
      return fail("Recorded drop lifetime must be 1..300 seconds");
    }
    r.drop_seconds = recorded.drop_lifetime_seconds;
  }
  if (r.drop_seconds) r.policy = Policy::create(*r.drop_seconds);
  r.drop_start = c.drop_lifetime_after_frame.value_or(recorded.drop_lifetime_after_frame.value_or(0));
  if (r.drop_start != 0 && !r.drop_seconds) return fail("--drop-lifetime-after-frame requires --drop-lifetime");
  r.preserve_cash = c.preserve_cash || r.drop_seconds.has_value() || (c.input && recorded.preserve_cash);
  if (r.preserve_cash && !native) return fail("--preserve-cash requires native dispatch mode");
  // 6. Pickup probe.
  if (c.pickup_probe) {
    if (!native) return fail("--pickup-probe requires native dispatch mode");
    auto probe = PickupProbe::open(*c.pickup_probe);
    if (!probe) return std::unexpected(probe.error());
    r.pickup = std::move(*probe);
  }
  // 7. The cartridge: hashed while read, so an oversized file is refused
  // without being held whole.
  auto rom = read_rom_file(c.rom);
  if (!rom) return std::unexpected(rom.error());
  if (auto ok = verify_rom_file(*rom); !ok) return std::unexpected(ok.error());
  auto cartridge = std::move(rom->bytes);
  // 8. Language pack source.
  auto pack_path = c.language_pack ? c.language_pack : beside_input(c, "language-pack.json");
  if (!pack_path && c.input && recorded.had_language_pack) {
    return fail("Recorded language-pack.json is missing; restore the session's package");
  }
  // 10-11. Play mode: the English export, the pack list and the saved choice.
  const bool live_play = c.mode == RunMode::Play && !c.input;
  if (live_play) {
    auto executable = platform::executable_path();
    if (!executable) return std::unexpected(executable.error());
    prepare_play_languages(r.language, languages_dir(*executable), cartridge);
    if (!pack_path) {
      auto saved = saved_language_pack(r.language, controls_path_of(c));
      if (saved) r.language.applied_file = saved->filename().string();
      pack_path = std::move(saved);
    }
  }
  // 12-13. Language pack and text trace. Play mode keeps the verified image
  // for changes made in the options menu.
  if (pack_path) {
    if (!native || c.check_blocks) return fail("Language packs require native mode without differential block checking");
  }
  if (pack_path || !r.language.events.empty() || c.mode == RunMode::Play) r.language.verified = cartridge;
  if (pack_path) {
    if (auto w = load_startup_language(r.language, *pack_path); !w) return w;
  }
  if (c.text_trace) {
    if (!native) return fail("Text trace requires native mode");
    if (auto w = start_text_trace(*c.text_trace, cartridge); !w) return w;
    r.language.tracing = true;
  }
  // 14. Native libraries.
  const bool one_instruction = c.mode == RunMode::Play || c.camera_preview || c.scene_replay.has_value() ||
                               pack_path.has_value() || !c.language_events.empty();
  auto libraries = load_native_libraries(NativeLoadRequest{native, c.libraries, one_instruction});
  if (!libraries) return std::unexpected(libraries.error());
  r.native = std::move(*libraries);
  // 16. Machine.
  r.machine = gba::Machine::create(std::move(cartridge));
  gba::Machine& machine = *r.machine;
  // 17. Audio: Enhanced Output re-synthesises the machine's tapped channels.
  if (c.polyphonic_audio && !c.enhanced_audio) return fail("Polyphonic audio requires --enhanced-audio");
  if (c.enhanced_audio) {
    r.output = Output::create();
    machine.bus.tap_channels = true;
    if (c.polyphonic_audio) {
      machine.bus.pcm_overlay.emplace();
      fmt::print(stderr, "Audio: simultaneous PCM effects enabled\n");
    }
    fmt::print(stderr, "Audio: Enhanced Output (per-channel sinc / DC blocker / soft clip), engine: {}\n",
               gba::sound_engine_name(gba::detect_sound_engine(machine.bus.rom.bytes())));
  }
  // 19-23. Replays and scene observers. The runner keeps the cartridge as
  // read: the machine's image is shared until the machine first writes it.
  r.settings = c.presentation;
  r.replays.cartridge = machine.bus.rom;
  r.replays.replays_dir = c.replay_record ? c.replay_record->directory : c.replays;
  // The start-up language's image replaces the cartridge's.
  install_startup_language(r.language, machine);
  if (c.replay_play) {
    auto limit = start_offline_playback(r.replays, *c.replay_play, live_state(r));
    if (!limit) return std::unexpected(limit.error());
    c.frames = *limit;
  }
  if (c.replay_record && c.replay_record->start_frame >= c.frames) {
    return fail("Offline recording start must precede the final frame");
  }
  // 21. Camera preview.
  if (auto w = start_camera_preview(r.preview, c); !w) return w;
  if (c.scene_replay) {
    auto replay = open_scene_replay_outputs(c.scene_replay->directory, c.scene_replay->start_frame,
                                            c.scene_replay->trial_count, c.scene_camera_offsets);
    if (!replay) return std::unexpected(replay.error());
    r.scene_replay = std::move(*replay);
  }
  if (c.check_blocks) {
    if (c.mode == RunMode::Play || !native) return fail("Block checking requires headless native mode");
    auto check = BlockCheck::open(c.check_blocks->report, c.check_blocks->start_frame, c.check_blocks->count,
                                  machine.bus.rom.bytes());
    if (!check) return std::unexpected(check.error());
    r.block_check = std::move(*check);
  }
  // 24. Frame captures.
  if (c.capture_frames) {
    auto captures = open_frame_captures(c.capture_frames->directory, c.capture_frames->frames);
    if (!captures) return std::unexpected(captures.error());
    r.captures = std::move(*captures);
  }
  // 25. Cartridge save.
  std::optional<std::filesystem::path> save_path = c.save;
  if (!save_path && c.mode == RunMode::Play && !c.input) {
    save_path = c.rom;
    save_path->replace_extension("recomp.sav");
  }
  if (save_path) {
    auto save = open_save_media(*save_path, machine);
    if (!save) return std::unexpected(save.error());
    r.save = std::move(*save);
  }
  // 26. Recorded session.
  if (c.record_session) {
    auto session = start_session_recording(*c.record_session, machine, c.rom, c.libraries);
    if (!session) return std::unexpected(session.error());
    r.session = std::move(*session);
    if (!c.frame_profile) {
      auto profile = platform::OutputFile::create_new(
          *c.record_session / "frame-profile.csv",
          "frame,total_ns,native_ns,render_ns,audio_ns,accepted_scenes,audio_samples,fifo_underruns_a,"
          "fifo_underruns_b,fifo_refills_a,fifo_refills_b,queued_audio_bytes,audio_underruns,present_interval_ns,"
          "present_lateness_ns\n");
      if (!profile) return std::unexpected(profile.error());
      r.frame_profile = std::move(*profile);
    }
    if (c.enhanced_audio) {
      std::string lines = "audio_output=EnhancedOutput\n";
      if (machine.bus.pcm_overlay) lines += "polyphonic_audio=1\n";
      if (auto w = append_session_info(*r.session, lines); !w) return w;
    }
    if (r.language.installed) {
      if (auto w = record_session_language(*r.session, *r.language.installed); !w) return w;
    }
    if (r.preserve_cash) {
      std::string lines = "preserve_cash=1\n";
      if (r.drop_seconds) {
        lines += fmt::format("drop_lifetime_seconds={}\ndrop_lifetime_after_frame={}\n", *r.drop_seconds,
                             r.drop_start);
      }
      if (auto w = append_session_info(*r.session, lines); !w) return w;
    }
  }
  if (!r.frame_profile && c.frame_profile) {
    r.frame_profile = std::move(c.frame_profile);
    c.frame_profile.reset();
  }
  // 27. Desktop.
  if (c.mode == RunMode::Play) {
    auto play = start_play_mode(c, c.presentation);
    if (!play) return std::unexpected(play.error());
    r.play = std::move(*play);
    if (!c.original_menus) {
      const Language* language = r.language.installed ? &*r.language.installed : nullptr;
      if (auto w = install_game_menu(*r.play->desktop, machine.bus.rom.bytes(), language); !w) return w;
    }
  }
  // 28. The preview's session log.
  if (r.preview.preview && r.session) {
    if (auto w = attach_session(*r.preview.preview, r.session->dir); !w) return w;
  }
  // 29-30. Camera trace and sound probe: their watchers take the write (and
  // read) entries of the runner's table.
  RunnerTableSlots slots;
  if (c.camera_trace) {
    if (auto w = start_camera_trace(c.camera_trace->directory, c.camera_trace->start_frame, c.camera_trace->end_frame);
        !w) {
      return w;
    }
    slots.write8 = camera_trace_write8;
    slots.write16 = camera_trace_write16;
    slots.write32 = camera_trace_write32;
  }
  if (c.sound_probe) {
    if (c.mode != RunMode::Multi || !native || c.camera_trace) {
      return fail("Sound probe requires native multi mode without camera write tracing");
    }
    if (auto w = start_sound_probe(*c.sound_probe); !w) return w;
    slots.read8 = sound_probe_read8;
    slots.write8 = sound_probe_write8;
    slots.write16 = sound_probe_write16;
    slots.write32 = sound_probe_write32;
  }
  // 31-32. The runner's callback table (made current by the caller) and counters.
  if (c.text_trace) slots.read32 = text_trace_read32;
  r.callback_table = runner_callback_table(slots);
  r.selected = make_selected_counters(r.native->block_map);
  // 33. HASHES text.
  r.hashes_text = c.audio_hashes ? "frame,framebuffer_upstream_hash,audio_samples_hash\n"
                                 : "frame,framebuffer_upstream_hash\n";
  return {};
}

Result<void> after_frame(Runner& r, std::uint64_t native_ns, std::optional<std::uint64_t> frame_start) {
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
  SessionRecorder* session = live_session(r);
  if (session || c.hashes) {
    picture_hash = hash_halfwords(bus.framebuffer);
    audio_hash = hash_samples(bus.audio_buf);
  }
  if (session) {
    if (auto w = record_frame_hashes(*session, bus.frames, picture_hash, audio_hash); !w) return w;
    if (bus.frames % 300 == 0) {
      if (auto w = flush_partial_fallbacks(session->dir); !w) return w;
    }
  }
  if (r.play) {
    if (auto w = save_after_frame(*r.play->desktop, r.save ? &*r.save : nullptr, m, r.replays.playback.has_value());
        !w) {
      return w;
    }
  } else if (r.save) {
    if (auto w = flush_save_media(*r.save, m, false); !w) return w;
  }
  // The frame's samples: Enhanced Output's when it is on, else the machine's.
  // The wide view of the frame.
  std::optional<EnhancedFrame> enhanced;
  std::uint64_t render_ns = 0;
  if (r.preview.preview) {
    const auto render_start = frame_start ? std::optional(platform::monotonic_nanos()) : std::nullopt;
    enhanced = render_frame(*r.preview.preview, bus, c.presentation);
    render_ns = elapsed_ns(render_start);
  }
  std::span<const std::int16_t> samples = bus.audio_buf;
  std::uint64_t audio_ns = 0;
  if (r.output) {
    const auto audio_start = frame_start ? std::optional(platform::monotonic_nanos()) : std::nullopt;
    samples = render_enhanced_audio(*r.output, bus);
    audio_ns = elapsed_ns(audio_start);
  }
  if (r.captures && enhanced) {
    if (auto w = dump_memory_regions(*r.captures, bus.frames, *enhanced, presented_scene(*r.preview.preview)); !w)
      return w;
  }
  if (r.play) {
    std::optional<EnhancedPicture> picture;
    if (enhanced) picture = EnhancedPicture{*enhanced, r.preview.preview->aim};
    if (auto w = present_step(*r.play, bus, c.presentation, picture, samples, r.counters(), !c.native_execution());
        !w) {
      return w;
    }
    const Desktop& d = *r.play->desktop;
    if (r.captures && d.menu_resources) {
      if (auto w = dump_menu_picture(*r.captures, bus.frames, d.menus.pause_menu, *d.menu_resources); !w) return w;
    }
  }
  if (c.hashes) {
    r.hashes_text += fmt::format("{},{:016x}", bus.frames, picture_hash);
    if (c.audio_hashes) r.hashes_text += fmt::format(",{:016x}", audio_hash);
    r.hashes_text += '\n';
  }
  if (c.audio_out) {
    std::string bytes;
    bytes.reserve(samples.size() * 2);
    for (std::int16_t s : samples) {
      auto u = static_cast<std::uint16_t>(s);
      bytes.push_back(static_cast<char>(u & 0xFF));
      bytes.push_back(static_cast<char>(u >> 8));
    }
    if (auto w = c.audio_out->write(bytes); !w) return w;
  }
  if (r.frame_profile) {
    const auto [queued_bytes, underruns] =
        r.play ? audio_queue_status(*r.play->desktop) : std::pair<std::uint32_t, std::uint64_t>{};
    const Desktop* d = r.play ? r.play->desktop.get() : nullptr;
    const std::uint64_t accepted = r.preview.preview ? r.preview.preview->accepted_scenes : 0;
    auto row = fmt::format("{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", bus.frames, elapsed_ns(frame_start),
                           native_ns, render_ns, audio_ns, accepted, bus.audio_buf.size(), bus.fifo_underruns[0], bus.fifo_underruns[1],
                           bus.fifo_refills[0], bus.fifo_refills[1], queued_bytes, underruns,
                           d ? d->present_interval : 0, d ? d->present_lateness : 0);
    if (auto w = r.frame_profile->write(row); !w) return w;
  }
  if (c.capture_profile) {
    if (auto w = c.capture_profile->write(capture_profile_row(r.preview, bus.frames, native_ns)); !w) return w;
  }
  if (c.sound_probe) {
    if (auto w = sound_probe_frame(m); !w) return w;
  }
  bus.audio_buf.clear();
  return {};
}

// Runs the guest to the end of a frame, routing each step to the key's
// native candidates or to the interpreter, with the gameplay hooks first.
Result<void> native_frame(Runner& r) {
  gba::Machine& m = *r.machine;
  auto& bus = m.bus;
  const bool single = r.config.mode == RunMode::Single;
  const BlockMap& map = r.native->block_map;
  bus.frame_ready = false;
  std::uint32_t steps = 0;
  while (!bus.frame_ready) {
    if (++steps > kNativeFrameSteps) return fail("Frame step guard exceeded");
    if (run_interpreter_owned_step(m)) continue;
    const std::uint32_t key = guest_key(m);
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
      if (auto w = scene_replay_step(*r.scene_replay, m, map, r.config.input_script); !w) return w;
    }
    // The block check forks the machine before a key's candidates run and
    // compares after them (or after the guard fallback).
    std::optional<gba::Machine> snapshot;
    if (r.block_check && !map.candidates(key).empty()) {
      auto taken = r.block_check->snapshot(m);
      if (!taken) return std::unexpected(taken.error());
      snapshot = std::move(*taken);
    }
    if (auto w = route_native_step(m, map, r.callback_table, key, single, r.selected, r.step_counters); !w) return w;
    if (snapshot) {
      if (auto w = r.block_check->compare(std::move(*snapshot), m); !w) return w;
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
    if (auto w = apply_language_events(r.language, m, f, live_session(r),
                                       r.replays.recording ? &r.replays.frame_languages : nullptr);
        !w) {
      return w;
    }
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
      const DesktopStepArgs args{c, c.presentation, context, live_session(r), r.counters(), r.replays, live_state(r),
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
    if (auto w = after_frame(r, native_ns, frame_start); !w) return w;
    if (auto w = replay_after_frame(r.replays, m); !w) return w;
  }
  return {};
}

Result<void> closing_steps(Runner& r) {
  RunConfig& c = r.config;
  gba::Machine& m = *r.machine;
  if (auto w = finish_sound_probe(); !w) return w;
  if (auto w = take_roof_trace(); !w) return w;
  if (auto w = flush_optional(r.frame_profile); !w) return w;
  if (auto w = flush_optional(c.audio_out); !w) return w;
  if (auto w = flush_optional(c.state_trace); !w) return w;
  if (r.play) print_play_stats(*r.play);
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
  if (r.preserve_cash) fmt::print("preserve_cash retained_checks={}\n", r.retained_checks);
  if (r.policy) {
    const std::uint64_t seconds = r.drop_seconds ? *r.drop_seconds : policy_seconds(*r.policy);
    fmt::print("drop_lifetime seconds={} held={} emergency_corpses={} expired={}\n", seconds, r.policy->held,
               r.policy->emergency_bodies, r.policy->expired);
  }
  print_language_summary(r.language);
  if (auto w = finish_text_trace(); !w) return w;
  const double seconds = static_cast<double>(platform::monotonic_nanos() - r.run_start) / 1e9;
  fmt::print("mode={} frames={} hash={:016x} seconds={:.3f} dispatch_miss_steps={} rejected_fallback_steps={} "
             "selected=[{}]\n",
             run_mode_text(c.mode), m.bus.frames, hash_halfwords(m.bus.framebuffer), seconds,
             r.step_counters.dispatch_miss_steps, r.step_counters.rejected_fallback_steps, fmt::join(r.selected, ", "));
  if (!c.native_execution()) return {};
  print_native_summary(r.step_counters.dispatch_miss_steps, r.step_counters.rejected_fallback_steps);
  // The audit path: --audit, or the recorded session's fallbacks.csv.
  if (c.audit) {
    auto interpreted = write_fallback_audit(*c.audit);
    if (!interpreted) return std::unexpected(interpreted.error());
    fmt::print("audit_interpreted_instructions={} report={}\n", *interpreted, c.audit->string());
    if (c.require_native && *interpreted > 0) {
      return fail("Native-only check failed: guest instructions were interpreted (see audit CSV)");
    }
  }
  return {};
}

// A recording still in progress is saved first; its error is reported after
// the closing steps.
Result<void> end_of_run(Runner& r) {
  restore_live_state(r.replays, live_state(r));
  follow_playback_counters(r);
  const std::optional<Error> replay_error = finish_recording(r.replays);
  if (auto w = closing_steps(r); !w) return w;
  if (replay_error) return std::unexpected(*replay_error);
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
      if (auto w = set_up(runner); !w) return w;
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
