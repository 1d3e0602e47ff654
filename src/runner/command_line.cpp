/*
 * Turns the game process's argument vector into a RunConfig, or into the text of the first rule it
 * breaks. The option helper shares one argument vector by reference with both passes: take_options
 * removes the options it knows with their values, then apply_positional_rules reads what is left
 * by position. The second pass needs the first, for the shortened list and for the config fields
 * its mode rules test. Parsing also has side effects, since output files, the roof trace and the
 * fallback recorder are opened along the way, so moving a step changes what has already happened
 * when a later one fails.
 */
#include "src/runner/command_line.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/diag/roof_trace.h"
#include "src/menus/hud_size.h"
#include "src/native/fallback_recorder.h"
#include "src/platform/files.h"
#include "src/platform/process_info.h"
#include "src/session/input_script.h"

// Assigns the value of a Result expression to `lhs`, or returns its error.
#define CLI_TRY(lhs, expr)                                          \
  auto CLI_TRY_CONCAT(result_, __LINE__) = (expr);                  \
  if (!CLI_TRY_CONCAT(result_, __LINE__))                           \
    return std::unexpected(CLI_TRY_CONCAT(result_, __LINE__).error()); \
  lhs = std::move(*CLI_TRY_CONCAT(result_, __LINE__))
// The extra level lets __LINE__ expand to its number before ## pastes it; pasting directly would
// give every use in a scope the same name. CLI_TRY expands to several statements, so it cannot be
// the unbraced body of an if.
#define CLI_TRY_CONCAT(a, b) CLI_TRY_CONCAT_INNER(a, b)
#define CLI_TRY_CONCAT_INNER(a, b) a##b

namespace corvanta {

namespace {

using Values = std::vector<std::string>;

// Each header constant carries its own newline, because output() passes the text to the new file
// unchanged.
constexpr std::string_view kControlStateHeader = "frame,context,actor,display,gate\n";
constexpr std::string_view kStateTraceHeader = "frame,clock,pc,cpsr,ie,if,ime,ewram,iwram,regs\n";
constexpr std::string_view kCaptureProfileHeader =
    "frame,native_ns,capture_ns,capture_calls,validate_total_ns,graphics_total_ns,geometry_total_ns,"
    "compose_total_ns,flat_faces,textured64_faces,textured128_faces\n";
constexpr std::string_view kFrameProfileHeader =
    "frame,total_ns,native_ns,render_ns,audio_ns,accepted_scenes,audio_samples,fifo_underruns_a,"
    "fifo_underruns_b,fifo_refills_a,fifo_refills_b,queued_audio_bytes,audio_underruns,present_interval_ns,"
    "present_lateness_ns\n";

// Takes options out of the argument list: the first argument equal to the
// name, and the values that follow it whatever they hold.
class OptionList {
 public:
  // Keeps a reference, so the caller's vector must outlive this object and shrinks with each
  // option taken.
  explicit OptionList(std::vector<std::string>& args) : args_(args) {}

  // Looks without taking, so a conflict can be reported before the option's value is examined.
  [[nodiscard]] bool present(std::string_view name) const { return find(name) != args_.end(); }

  // Removes one occurrence; a repeated flag stays behind and is later counted as a positional
  // argument.
  bool flag(std::string_view name) {
    const auto it = find(name);
    if (it == args_.end()) return false;
    args_.erase(it);
    return true;
  }

  // None when the option is absent; its `count` values otherwise, or the
  // missing-value text when fewer follow.
  Result<std::optional<Values>> values(std::string_view name, std::size_t count, std::string_view missing) {
    const auto it = find(name);
    if (it == args_.end()) return std::optional<Values>{};
    // The distance to the end includes the option's own name, hence the minus one: with
    // "--hud-scale 75" last in the list it is 2 - 1 = 1, just enough for a count of 1.
    if (static_cast<std::size_t>(args_.end() - it) - 1 < count) return fail_text(std::string(missing));
    // Values are not checked for a leading "--", so the order of the calls decides. In
    // "--text-trace --widescreen" the trace takes "--widescreen" as its file name, while a flag
    // taken earlier, such as --enhanced-audio, would already be gone from that place.
    Values taken(std::make_move_iterator(it + 1), std::make_move_iterator(it + 1 + static_cast<std::ptrdiff_t>(count)));
    // Erases the name together with the strings just moved from, which would otherwise remain as
    // positional arguments in an unspecified state.
    args_.erase(it, it + 1 + static_cast<std::ptrdiff_t>(count));
    return std::optional<Values>{std::move(taken)};
  }

  // An absent option is a success holding none, so callers can assign the result straight to an
  // optional field; an error means the value was missing.
  Result<std::optional<std::filesystem::path>> path(std::string_view name, std::string_view missing) {
    CLI_TRY(auto taken, values(name, 1, missing));
    if (!taken) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>{std::filesystem::path((*taken)[0])};
  }

  // A new output file created at once with its header line.
  Result<std::optional<OutputFile>> output(std::string_view name, std::string_view missing, std::string_view header) {
    CLI_TRY(auto taken, path(name, missing));
    if (!taken) return std::optional<OutputFile>{};
    // The file is created here rather than when the run starts, so a path that cannot be created
    // ends parsing at once.
    CLI_TRY(auto file, OutputFile::create_new(*taken, header));
    return std::optional<OutputFile>{std::move(file)};
  }

 private:
  // Can return a mutable iterator from a const method because constness of the object does not
  // reach through the reference member.
  [[nodiscard]] std::vector<std::string>::iterator find(std::string_view name) const {
    return std::find(args_.begin(), args_.end(), name);
  }

  std::vector<std::string>& args_;
};

// Order and repeats in the list do not matter: "3,1,3" gives {1, 3}.
Result<std::set<std::uint64_t>> parse_frame_list(std::string_view list) {
  std::set<std::uint64_t> frames;
  while (true) {
    const std::size_t comma = list.find(',');
    // Without a comma, substr takes the whole remainder, which is how the last number is read.
    // After a trailing comma that remainder is empty and still goes to parse_u64.
    CLI_TRY(const std::uint64_t frame, parse_u64(list.substr(0, comma)));
    frames.insert(frame);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // Zero is looked for once the whole list has parsed, so a malformed number anywhere is reported
  // first.
  if (frames.empty() || frames.contains(0)) return fail("Capture frames must be positive");
  return frames;
}

// START_FRAME and END_FRAME (the second and third values); the end may equal
// the start but not precede it.
Result<std::pair<std::uint64_t, std::uint64_t>> parse_frame_range(const Values& values, std::string_view reversed) {
  // The first value is the output path, which the caller uses itself; the caller must have taken
  // three values.
  CLI_TRY(const std::uint64_t start, parse_u64(values[1]));
  CLI_TRY(const std::uint64_t end, parse_u64(values[2]));
  if (end < start) return fail_text(std::string(reversed));
  return std::pair{start, end};
}

// Takes every option in its fixed order.
Result<void> take_options(OptionList& options, RunConfig& config, bool& polyphonic_given) {
  // Both flags are taken even when the first is present, so neither is left among the positional
  // arguments. When both are given, the "no" form wins.
  const bool no_polyphonic = options.flag("--no-polyphonic-audio");
  const bool polyphonic = options.flag("--polyphonic-audio");
  polyphonic_given = no_polyphonic || polyphonic;
  // Provisional when neither flag was given: it is true here, and apply_positional_rules replaces
  // it once the mode is known.
  config.polyphonic_audio = !no_polyphonic;
  config.enhanced_audio = options.flag("--enhanced-audio");
  config.original_menus = options.flag("--original-menus");
  CLI_TRY(config.language_pack, options.path("--language-pack", "--language-pack requires FILE.json"));
  CLI_TRY(config.text_trace, options.path("--text-trace", "--text-trace requires NEW_FILE.csv"));
  CLI_TRY(config.aim_input, options.path("--aim-input", "--aim-input requires FILE.gba-aim"));
  CLI_TRY(config.control_state,
          options.output("--control-state", "--control-state requires NEW_FILE.csv", kControlStateHeader));

  CLI_TRY(const auto hud_scale, options.values("--hud-scale", 1, "--hud-scale requires 50,65,75,85 or 100"));
  if (hud_scale) {
    CLI_TRY(const HudSize size, parse_hud_size((*hud_scale)[0]));
    // The single percentage sets all three parts of the HUD.
    config.presentation.hud = HudSettings{size, size, size};
  }
  if (options.flag("--original-renderer")) config.presentation.renderer = RendererMode::Original;
  if (options.flag("--affine-textures")) config.presentation.textures = TextureMode::Affine;
  if (options.flag("--widescreen")) config.presentation.aspect = AspectMode::Wide;

  config.camera_preview = options.flag("--camera-preview");
  CLI_TRY(config.preview_output, options.path("--preview-output", "--preview-output requires NEW_DIRECTORY"));
  // Relies on --camera-preview having been taken just above; testing earlier would refuse valid
  // pairs.
  if (config.preview_output && !config.camera_preview) return fail("--preview-output requires --camera-preview");

  config.scene_camera_offsets = options.flag("--scene-camera-offsets");
  CLI_TRY(const auto scene,
          options.values("--scene-replay", 3, "--scene-replay requires NEW_DIRECTORY START_FRAME TRIAL_COUNT"));
  if (scene) {
    CLI_TRY(const std::uint64_t start, parse_u64((*scene)[1]));
    CLI_TRY(const std::uint32_t trials, parse_u32((*scene)[2]));
    if (trials == 0) return fail("Scene trial count must be positive");
    config.scene_replay = SceneReplayOption{(*scene)[0], start, trials};
  } else if (config.scene_camera_offsets) {
    return fail("--scene-camera-offsets requires --scene-replay");
  }

  CLI_TRY(const auto camera,
          options.values("--camera-trace", 3, "--camera-trace requires NEW_DIRECTORY START_FRAME END_FRAME"));
  if (camera) {
    CLI_TRY(const auto range, parse_frame_range(*camera, "Camera trace frame range is reversed"));
    config.camera_trace = CameraTraceOption{(*camera)[0], range.first, range.second};
  }

  CLI_TRY(const auto lifetime, options.values("--drop-lifetime", 1, "--drop-lifetime requires seconds (1..300)"));
  if (lifetime) {
    CLI_TRY(const std::uint32_t seconds, parse_u32((*lifetime)[0]));
    // Both ends are accepted: 1 and 300 pass, 0 and 301 fail.
    if (seconds < 1 || seconds > 300) return fail("Drop lifetime must be 1..300 seconds");
    config.drop_lifetime_seconds = seconds;
  }
  CLI_TRY(const auto after,
          options.values("--drop-lifetime-after-frame", 1, "--drop-lifetime-after-frame requires FRAME"));
  if (after) {
    CLI_TRY(config.drop_lifetime_after_frame, parse_u64((*after)[0]));
  }
  config.preserve_cash = options.flag("--preserve-cash");
  CLI_TRY(config.pickup_probe, options.path("--pickup-probe", "--pickup-probe requires NEW_DIRECTORY"));
  CLI_TRY(config.state_trace, options.output("--state-trace", "--state-trace requires NEW_CSV", kStateTraceHeader));

  CLI_TRY(const auto check,
          options.values("--check-blocks", 3, "--check-blocks requires NEW_REPORT START_FRAME COUNT"));
  if (check) {
    CLI_TRY(const std::uint64_t start, parse_u64((*check)[1]));
    CLI_TRY(const std::uint64_t count, parse_u64((*check)[2]));
    if (count == 0) return fail("Block comparison count must be positive");
    config.check_blocks = CheckBlocksOption{(*check)[0], start, count};
  }

  CLI_TRY(const auto capture,
          options.values("--capture-frames", 2, "--capture-frames requires NEW_DIRECTORY FRAME,FRAME,..."));
  if (capture) {
    CLI_TRY(auto frames, parse_frame_list((*capture)[1]));
    config.capture_frames = CaptureFramesOption{(*capture)[0], std::move(frames)};
  }

  CLI_TRY(config.replay_play, options.path("--replay-play", "--replay-play requires a replay directory"));
  CLI_TRY(const auto record, options.values("--replay-record", 2, "--replay-record requires DIRECTORY START_FRAME"));
  if (record) {
    CLI_TRY(const std::uint64_t start, parse_u64((*record)[1]));
    config.replay_record = ReplayRecordOption{(*record)[0], start};
  }
  // Both options are taken before they are compared, so their order on the command line makes no
  // difference.
  if (config.replay_play && config.replay_record) return fail("Choose recording or playing an offline replay");

  CLI_TRY(const auto replays, options.path("--replays", "--replays requires a directory"));
  if (replays) {
    config.replays = *replays;
  } else {
    // The working directory is queried only when no folder was named, so a failure to read it
    // cannot refuse a command line that gives --replays.
    CLI_TRY(const std::string cwd, platform::current_directory());
    config.replays = std::filesystem::path(cwd) / "replays";
  }

  CLI_TRY(config.record_session, options.path("--record-session", "--record-session requires a new directory"));
  // Only checks that the path is free; the directory is not created here.
  if (config.record_session && platform::path_exists(config.record_session->string())) {
    return fail("Session directory already exists; choose a new directory ({})",
                utf8_lossy(config.record_session->native()));
  }
  config.interpreter = options.flag("--interpreter");
  config.audio_hashes = options.flag("--audio-hashes");
  CLI_TRY(config.capture_profile,
          options.output("--capture-profile", "--capture-profile requires NEW_CSV", kCaptureProfileHeader));
  CLI_TRY(config.frame_profile,
          options.output("--frame-profile", "--frame-profile requires a new CSV path", kFrameProfileHeader));

  CLI_TRY(const auto roof, options.values("--roof-trace", 3, "--roof-trace requires NEW_CSV START_FRAME END_FRAME"));
  if (roof) {
    CLI_TRY(const auto range, parse_frame_range(*roof, "Reversed roof trace range"));
    // The range goes to the trace itself and nothing is kept in the config. The failed result
    // already has this function's return type, so it is returned as it is.
    if (auto opened = open_roof_trace((*roof)[0], range.first, range.second); !opened) return opened;
  }

  CLI_TRY(config.sound_probe, options.path("--sound-probe", "--sound-probe requires NEW_DIRECTORY"));
  CLI_TRY(config.audio_out, options.output("--audio-out", "--audio-out requires a new PCM file path", {}));

  config.require_native = options.flag("--require-native");
  // Must come before --audit is taken and before the session fills in its own audit path, after
  // which the two cases could not be told apart.
  if (config.record_session && options.present("--audit")) {
    return fail("--record-session already includes an audit; omit --audit");
  }
  CLI_TRY(config.audit, options.path("--audit", "--audit requires a new CSV path"));
  if (config.audit && platform::path_exists(config.audit->string())) {
    return fail("Audit output already exists; choose a new path ({})", utf8_lossy(config.audit->native()));
  }
  // A session "run1" audits to "run1/fallbacks.csv". Setting this before the next check lets
  // --record-session satisfy --require-native, and it also brings sessions under the audit's mode
  // rule later.
  if (!config.audit && config.record_session) config.audit = *config.record_session / "fallbacks.csv";
  if (config.require_native && !config.audit) return fail("--require-native requires --audit PATH");
  // Called without an audit path too, so it must stay outside any condition.
  open_fallback_recorder(config.audit);

  CLI_TRY(config.controls, options.path("--controls", "--controls requires a path"));
  CLI_TRY(config.save, options.path("--save", "--save requires a path"));
  return {};
}

// The positional arguments and the rules between options and modes, in
// their fixed order.
Result<void> apply_positional_rules(std::vector<std::string>& args, RunConfig& config, bool polyphonic_given) {
  // Options that were not recognised are still in the list, so they count towards the five and
  // shift the arguments after them.
  if (args.size() < 5) return fail_text(std::string(kGameProcessUsage));
  const std::string& mode_text = args[4];
  const bool play = mode_text == "play";
  const bool multi = mode_text == "multi";
  const bool interp = mode_text == "interp";
  // Everything after the mode is a library: seven remaining arguments mean two libraries.
  const std::size_t library_count = args.size() - 5;

  // With neither polyphonic flag, the feature is on only in play mode with --enhanced-audio; an
  // explicit flag is left alone.
  if (!polyphonic_given) config.polyphonic_audio = play && config.enhanced_audio;

  // The mode rules compare the raw text, ahead of its validation below, so with an unknown mode a
  // conflict here is reported before "Invalid mode".
  if ((config.replay_play || config.replay_record) && !(multi && !config.interpreter)) {
    return fail("Offline replay tools require native multi mode");
  }
  if (config.replay_play && (config.save || config.record_session || config.check_blocks)) {
    return fail("Offline playback cannot write cartridge saves/sessions or run block checks");
  }
  if (config.camera_preview &&
      (!(play || multi) || config.interpreter || config.camera_trace || config.scene_replay)) {
    return fail("Camera preview requires native multi/play without other scene observers");
  }
  if (config.scene_replay && (!multi || config.camera_trace || config.interpreter)) {
    return fail("Scene replay requires headless multi without camera tracing");
  }
  // Single mode passes this rule as well as multi; what is refused is play and both ways of
  // interpreting.
  if (config.camera_trace && (play || interp || config.interpreter)) {
    return fail("Camera tracing requires headless native mode");
  }
  if (config.audit && (interp || config.interpreter)) {
    return fail("Native audit/session requires recompiled single/multi/play without --interpreter");
  }

  CLI_TRY(const std::uint64_t frames, parse_u64(args[2]));
  if (frames == 0 && !play) return fail("FRAMES must be positive");
  // Zero becomes the largest value, so code comparing against the frame count needs no special
  // case for an open-ended play session.
  config.frames = frames == 0 ? std::numeric_limits<std::uint64_t>::max() : frames;

  const auto mode = parse_run_mode(mode_text);
  if (!mode) return fail("Invalid mode");
  config.mode = *mode;

  // Skipped when interpreting, by mode or by --interpreter, so libraries may then be absent or
  // surplus; they are stored below either way.
  if (!config.interpreter && ((config.mode == RunMode::Single && library_count != 1) ||
                              ((config.mode == RunMode::Multi || config.mode == RunMode::Play) && library_count == 0))) {
    return fail("single needs one library, multi/play need at least one");
  }

  config.rom = args[0];
  config.hashes = args[3] == "-" ? std::nullopt : std::optional<std::filesystem::path>(args[3]);
  config.libraries.assign(args.begin() + 5, args.end());

  // Leaves the input path empty and the script and language events at their defaults. In other
  // modes "-" is handed to read_input_text like any path.
  if (args[1] == "-" && (play || config.replay_play)) return {};
  config.input = args[1];
  CLI_TRY(const std::string text, read_input_text(*config.input));
  CLI_TRY(config.input_script, parse_input_script(text));
  // The same text is parsed twice, once for the key rows and once for the language changes, so the
  // file is read a single time.
  CLI_TRY(config.language_events, parse_language_event_lines(text));
  return {};
}

}  // namespace

// The match is case-sensitive: "Play" gives none.
std::optional<RunMode> parse_run_mode(std::string_view text) {
  if (text == "interp") return RunMode::Interp;
  if (text == "single") return RunMode::Single;
  if (text == "multi") return RunMode::Multi;
  if (text == "play") return RunMode::Play;
  return std::nullopt;
}

std::string_view run_mode_text(RunMode mode) {
  switch (mode) {
    case RunMode::Interp: return "interp";
    case RunMode::Single: return "single";
    case RunMode::Multi: return "multi";
    case RunMode::Play: return "play";
  }
  // Reached only by a value outside the enumerators; the switch has no default so that compilers
  // can warn when a new mode is not handled.
  return "interp";
}

// Takes the vector by value because parsing consumes it; the caller's own list is unaffected
// unless it was moved in.
Result<RunConfig> parse_command_line(std::vector<std::string> args) {
  RunConfig config;
  OptionList options(args);
  bool polyphonic_given = false;
  if (auto taken = take_options(options, config, polyphonic_given); !taken) return std::unexpected(taken.error());
  if (auto checked = apply_positional_rules(args, config, polyphonic_given); !checked) {
    return std::unexpected(checked.error());
  }
  return config;
}

}  // namespace corvanta

#undef CLI_TRY
#undef CLI_TRY_CONCAT
#undef CLI_TRY_CONCAT_INNER
