#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "gba-core/src/engine.h"
#include "src/diag/audio_probe.h"
#include "src/diag/camera_trace.h"
#include "src/menus/text_trace.h"
#include "src/platform/large_pages.h"
#include "src/platform/process.h"
#include "src/platform/signals.h"
#include "src/runner/callback_table.h"
#include "src/runner/runner_state.h"
#include "src/session/input_script.h"
#include "src/session/rom_identity.h"

namespace corvanta {

namespace {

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

}  // namespace

Result<void> set_up_run(Runner& r) {
  RunConfig& c = r.config;
  const bool native = c.native_execution();
  // The HASHES file and the audit report are written only at the end: a
  // path that cannot take them is refused before the run. (A recorded
  // session's audit goes into the session folder, made below.)
  for (const auto* output : {&c.hashes, c.record_session ? nullptr : &c.audit}) {
    if (output && *output) {
      if (auto w = platform::check_writable(**output); !w) return w;
    }
  }
  // Camera events and recorded language changes.
  if (c.input) {
    auto text = read_input_text(*c.input);
    if (!text) return std::unexpected(text.error());
    auto events = read_camera_events(*text);
    if (!events) return std::unexpected(events.error());
    r.camera_events = std::move(*events);
  }
  if (!c.language_events.empty()) {
    if (!native || c.check_blocks) return fail("Recorded language changes require native mode");
    r.language.events = c.language_events;
  }
  // Mouse-aim stream.
  auto aim_path = c.aim_input ? c.aim_input : beside_input(c, "aim.gba-aim");
  if (aim_path) {
    auto rows = read_aim_stream(aim_path->string());
    if (!rows) return std::unexpected(rows.error());
    if (!native) return fail("Mouse aim replay requires native multi/single mode");
    r.aim_rows = std::move(*rows);
  }
  // Drop lifetime and cash preservation.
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
  // Pickup probe.
  if (c.pickup_probe) {
    if (!native) return fail("--pickup-probe requires native dispatch mode");
    auto probe = PickupProbe::open(*c.pickup_probe);
    if (!probe) return std::unexpected(probe.error());
    r.pickup = std::move(*probe);
  }
  // The cartridge: hashed while read, so an oversized file is refused
  // without being held whole.
  auto rom = read_rom_file(c.rom);
  if (!rom) return std::unexpected(rom.error());
  if (auto ok = verify_rom_file(*rom); !ok) return std::unexpected(ok.error());
  auto cartridge = std::move(rom->bytes);
  // Language pack source.
  auto pack_path = c.language_pack ? c.language_pack : beside_input(c, "language-pack.json");
  if (!pack_path && c.input && recorded.had_language_pack) {
    return fail("Recorded language-pack.json is missing; restore the session's package");
  }
  // Play mode: the English export, the pack list and the saved choice.
  const bool live_play = c.mode == RunMode::Play && !c.input;
  if (live_play) {
    auto executable = run_executable_path();
    if (!executable) return std::unexpected(executable.error());
    prepare_play_languages(r.language, languages_dir(*executable), cartridge);
    if (!pack_path) {
      auto saved = saved_language_pack(r.language, controls_path_of(c));
      if (saved) r.language.applied_file = saved->filename().string();
      pack_path = std::move(saved);
    }
  }
  // Language pack and text trace. Play mode keeps the verified image
  // for changes made in the options menu.
  if (pack_path) {
    if (!native || c.check_blocks) return fail("Language packs require native mode without differential block checking");
  }
  if (pack_path || !r.language.events.empty() || c.mode == RunMode::Play) {
    // A copy in large pages: fresh memory faulted 4 KiB at a time costs more
    // than the copy.
    platform::reserve_large(r.language.verified, cartridge.size());
    r.language.verified.assign(cartridge.begin(), cartridge.end());
  }
  if (pack_path) {
    if (auto w = load_startup_language(r.language, *pack_path); !w) return w;
  }
  if (c.text_trace) {
    if (!native) return fail("Text trace requires native mode");
    if (auto w = start_text_trace(*c.text_trace, cartridge); !w) return w;
    r.language.tracing = true;
  }
  // Native libraries.
  const bool one_instruction = c.mode == RunMode::Play || c.camera_preview || c.scene_replay.has_value() ||
                               pack_path.has_value() || !c.language_events.empty();
  auto libraries = load_native_libraries(NativeLoadRequest{native, c.libraries, one_instruction});
  if (!libraries) return std::unexpected(libraries.error());
  r.native = std::move(*libraries);
  // Machine.
  r.machine = gba::Machine::create(std::move(cartridge));
  gba::Machine& machine = *r.machine;
  // Audio: Enhanced Output re-synthesises the machine's tapped channels.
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
  // Replays and scene observers. The runner keeps the cartridge as
  // read: the machine's image is shared until the machine first writes it.
  // The run's presentation settings start as the command line's.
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
  // A recording that could not be saved at the end is refused before the
  // run emulates its frames.
  if (c.replay_record) {
    if (auto w = check_replays_folder(c.replay_record->directory); !w) {
      return std::unexpected(with_context(w.error(), "Cannot record replay: {}"));
    }
  }
  // Camera preview.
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
  // Frame captures.
  if (c.capture_frames) {
    auto captures = open_frame_captures(c.capture_frames->directory, c.capture_frames->frames);
    if (!captures) return std::unexpected(captures.error());
    r.captures = std::move(*captures);
  }
  // Cartridge save.
  std::optional<std::filesystem::path> save_path = c.save;
  if (!save_path && c.mode == RunMode::Play && !c.input) {
    save_path = c.rom;
    save_path->replace_extension("recomp.sav");
  }
  // Play mode ends on Ctrl+C (SIGINT), SIGTERM and SIGHUP as on its
  // window's closing, caught from before the save is locked: the frame loop
  // sees the signal and the run closes (the save written, its lock gone).
  if (c.mode == RunMode::Play) platform::catch_interrupts();
  if (save_path) {
    auto save = open_save_media(*save_path, machine);
    if (!save) return std::unexpected(save.error());
    r.save = std::move(*save);
  }
  // Recorded session.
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
  // Desktop.
  if (c.mode == RunMode::Play) {
    auto play = start_play_mode(c, r.settings);
    if (!play) return std::unexpected(play.error());
    r.play = std::move(*play);
    const Language* language = r.language.installed ? &*r.language.installed : nullptr;
    if (auto w = follow_menu_language(*r.play->desktop, c, machine, language); !w) return w;
  }
  // The preview's session log.
  if (r.preview.preview && r.session) {
    if (auto w = attach_session(*r.preview.preview, r.session->dir); !w) return w;
  }
  // Camera trace and sound probe: their watchers take the write (and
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
  // The runner's callback table (made current by the caller) and counters.
  if (c.text_trace) slots.read32 = text_trace_read32;
  r.callback_table = runner_callback_table(slots);
  r.selected = make_selected_counters(r.native->block_map);
  // HASHES text.
  r.hashes_text = c.audio_hashes ? "frame,framebuffer_upstream_hash,audio_samples_hash\n"
                                 : "frame,framebuffer_upstream_hash\n";
  return {};
}

}  // namespace corvanta
