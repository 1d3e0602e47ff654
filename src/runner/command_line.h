// The game process's command line:
//   ROM INPUT|- FRAMES HASHES.csv|- interp|single|multi|play [LIBRARY ...]
// with options anywhere. Options are taken out of the argument list in one
// fixed order, each at its first occurrence only; what remains is positional.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/menus/localization.h"
#include "src/platform/output_file.h"
#include "src/session/input_script.h"

namespace corvanta {

inline constexpr std::string_view kGameProcessUsage =
    "Usage: Corvanta ROM INPUT|- FRAMES HASHES.csv|- interp|single|multi|play [LIBRARY ...] [--save PATH] "
    "[--controls PATH]";

enum class RunMode { Interp, Single, Multi, Play };

// The mode for its exact text, or none.
[[nodiscard]] std::optional<RunMode> parse_run_mode(std::string_view text);
[[nodiscard]] std::string_view run_mode_text(RunMode mode);

struct SceneReplayOption {
  std::filesystem::path directory;
  std::uint64_t start_frame = 0;
  std::uint32_t trial_count = 0;
};

struct CameraTraceOption {
  std::filesystem::path directory;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
};

struct CheckBlocksOption {
  std::filesystem::path report;
  std::uint64_t start_frame = 0;
  std::uint64_t count = 0;
};

struct CaptureFramesOption {
  std::filesystem::path directory;
  std::set<std::uint64_t> frames;  // never empty, never holds 0
};

struct ReplayRecordOption {
  std::filesystem::path directory;
  std::uint64_t start_frame = 0;
};

// An output file created while the options are taken: its header is already
// in the 8 KiB buffer.
using OutputFile = platform::OutputFile;

// The parsed command line, kept by the runner for the whole run.
struct RunConfig {
  std::filesystem::path rom;
  std::optional<std::filesystem::path> input;  // none for "-" in play mode or with --replay-play
  std::uint64_t frames = 0;                    // play mode's 0 is stored as the largest value
  std::optional<std::filesystem::path> hashes;
  RunMode mode = RunMode::Interp;
  std::vector<std::filesystem::path> libraries;

  bool enhanced_audio = false;
  bool polyphonic_audio = false;  // simultaneous sound effects
  bool original_menus = false;
  // The command line's presentation choices; the run's own settings start
  // from them (Runner::settings).
  PresentationSettings presentation{RendererMode::Enhanced, TextureMode::Perspective, HudSettings{},
                                    AspectMode::Original};

  std::optional<std::filesystem::path> language_pack;
  std::optional<std::filesystem::path> text_trace;
  std::optional<std::filesystem::path> aim_input;

  std::optional<OutputFile> control_state;
  std::optional<OutputFile> state_trace;
  std::optional<OutputFile> capture_profile;
  std::optional<OutputFile> frame_profile;
  std::optional<OutputFile> audio_out;

  bool camera_preview = false;
  bool scene_camera_offsets = false;
  bool preserve_cash = false;
  bool interpreter = false;
  bool audio_hashes = false;
  bool require_native = false;

  std::optional<std::filesystem::path> preview_output;
  std::optional<std::filesystem::path> pickup_probe;
  std::optional<std::filesystem::path> sound_probe;
  std::optional<SceneReplayOption> scene_replay;
  std::optional<CameraTraceOption> camera_trace;
  std::optional<std::uint32_t> drop_lifetime_seconds;  // 1..300
  std::optional<std::uint64_t> drop_lifetime_after_frame;
  std::optional<CheckBlocksOption> check_blocks;
  std::optional<CaptureFramesOption> capture_frames;
  std::optional<std::filesystem::path> replay_play;
  std::optional<ReplayRecordOption> replay_record;
  std::filesystem::path replays;
  std::optional<std::filesystem::path> record_session;
  std::optional<std::filesystem::path> audit;  // --audit, else the session's fallbacks.csv
  std::optional<std::filesystem::path> controls;
  std::optional<std::filesystem::path> save;

  // Read from INPUT when it names a file: the key rows and the recorded
  // language changes. Camera events are read by set-up.
  InputScript input_script;
  std::vector<LanguageEvent> language_events;

  // Native execution: a mode other than interp, without --interpreter.
  [[nodiscard]] bool native_execution() const { return mode != RunMode::Interp && !interpreter; }
};

// Takes the options, applies the positional and mode rules and reads INPUT.
// The first failing check ends parsing with its text; output files created by
// earlier options stay on disk. A --roof-trace is opened as this thread's
// roof trace and the fallback recorder is reset here.
[[nodiscard]] Result<RunConfig> parse_command_line(std::vector<std::string> args);

}  // namespace corvanta
