// Scripted input "gba-input v1": key rows ("FRAME MASK", the mask in hex)
// that hold from their frame on, and "# camera FRAME MODE" events. Language
// lines ("# language ...") ride in the same file and are read elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

inline constexpr std::uint16_t kNoKeysPressed = 0x3FF;

struct InputRow {
  std::uint64_t frame = 0;
  std::uint16_t mask = kNoKeysPressed;
  bool operator==(const InputRow&) const = default;
};

// Key rows in file order; frames never decrease.
struct InputScript {
  std::vector<InputRow> rows;
};

struct CameraEvent {
  std::uint64_t frame = 0;
  std::uint8_t mode = 0;
  bool operator==(const CameraEvent&) const = default;
};

// The whole scripted input file as UTF-8 text; a failure names the file:
// "Cannot read {path}: {cause}".
[[nodiscard]] Result<std::string> read_input_text(const std::filesystem::path& path);

// Reads the file whole (read_input_text) and parses its key rows.
[[nodiscard]] Result<InputScript> read_input_script(const std::filesystem::path& path);

// The key rows of a whole scripted input text.
[[nodiscard]] Result<InputScript> parse_input_script(std::string_view text);

// The camera events of a whole scripted input text; lines are not trimmed.
[[nodiscard]] Result<std::vector<CameraEvent>> read_camera_events(std::string_view text);

// The mask held before `frame`: the last row at or before it (the last of
// rows sharing a frame), or nothing pressed before the first row.
[[nodiscard]] std::uint16_t input_mask_at(const InputScript& script, std::uint64_t frame);

}  // namespace corvanta
