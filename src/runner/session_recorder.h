// Recorded sessions: everything needed to look at a run again and to run it
// again headless (scripted input, per-frame hashes, the starting save
// memory, the settings that change the game's behaviour, a summary).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/common/hash.h"
#include "src/platform/output_file.h"

namespace corvanta {

inline constexpr std::string_view kFramesCsvHeader = "frame,framebuffer_upstream_hash,audio_samples_hash\n";

struct SessionRecorder {
  std::filesystem::path dir;
  platform::OutputFile input_writer;
  platform::OutputFile frames_writer;
  std::optional<platform::OutputFile> aim_writer;
  bool mask_written = false;
  std::uint16_t last_mask = 0;
  bool aim_active = false;
  std::uint16_t aim_angle = 0;
};

// Creates the folder and its starting files (input.gba-input, frames.csv,
// initial.sav when the cartridge has save media, info.txt).
[[nodiscard]] Result<SessionRecorder> start_session_recording(const std::filesystem::path& dir,
                                                              const gba::Machine& machine,
                                                              const std::filesystem::path& rom,
                                                              std::span<const std::filesystem::path> libraries);

// Appends lines to the session's info.txt.
[[nodiscard]] Result<void> append_session_info(const SessionRecorder& session, std::string_view lines);

[[nodiscard]] Result<void> record_camera_event(SessionRecorder& session, std::uint64_t frame, std::uint8_t mode);
// "# language FRAME JSON": the pack file's text as a JSON string, or null for
// the game's own texts. A pack that is not UTF-8 cannot be written.
[[nodiscard]] Result<void> record_language_event(SessionRecorder& session, std::uint64_t frame,
                                                 const std::vector<std::uint8_t>* pack);
// Writes a key row when none was written yet or the mask changed.
[[nodiscard]] Result<void> record_input_mask(SessionRecorder& session, std::uint64_t frame, std::uint16_t mask);
[[nodiscard]] Result<void> record_aim_row(SessionRecorder& session, std::uint64_t frame, bool active,
                                          std::uint16_t angle);
// The frame row after a frame (the frame's picture and sound hashes); every
// 60 frames the writers are written through.
[[nodiscard]] Result<void> record_frame_hashes(SessionRecorder& session, std::uint64_t frame,
                                               std::uint64_t picture_hash, std::uint64_t audio_hash);
// Writes summary.txt and prints "Recorded session: {}".
[[nodiscard]] Result<void> write_session_summary(SessionRecorder& session, std::uint64_t frames,
                                                 std::uint64_t native_dispatches, std::uint64_t interpreted_steps);

// The settings a recorded session's info.txt gives back to a later run.
struct SessionSettings {
  std::optional<std::uint32_t> drop_lifetime_seconds;
  std::optional<std::uint64_t> drop_lifetime_after_frame;
  bool preserve_cash = false;
  bool had_language_pack = false;
};

// Reads the settings from the text of info.txt (lines end at a line feed; a
// carriage return before it is dropped). A number setting is the first line
// with its key whose remainder parses; a flag is a line equal to its text.
[[nodiscard]] SessionSettings parse_session_settings(std::string_view text);

}  // namespace corvanta
