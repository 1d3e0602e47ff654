/*
 * Turns scripted input text into key rows and camera events, and looks up the mask for a frame.
 * The text is read in two separate passes: parse_input_script checks the header and keeps the key
 * rows, while read_camera_events picks out camera lines and checks no header. Both refuse frames
 * that go back, and input_mask_at relies on that order for its binary search.
 */
#include "src/session/input_script.h"

#include <algorithm>

#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr std::string_view kHeader = "gba-input v1";
// Ten key bits; a cleared bit is a pressed key, so the maximum is also the nothing-pressed mask.
constexpr std::uint16_t kMaxMask = 0x3FF;

}  // namespace

Result<std::string> read_input_text(const std::filesystem::path& path) {
  auto text = platform::read_text_file(path);
  if (!text) return std::unexpected(platform::cannot_read(text.error(), path));
  return text;
}

Result<InputScript> read_input_script(const std::filesystem::path& path) {
  auto text = read_input_text(path);
  if (!text) return std::unexpected(text.error());
  return parse_input_script(*text);
}

Result<InputScript> parse_input_script(std::string_view text) {
  const std::vector<std::string_view> lines = split_lines(text);
  if (lines.empty() || lines.front() != kHeader) return fail("Invalid input header");
  InputScript script;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = trim_blank(lines[i]);
    // Only these two kinds of # line are passed over; another, such as "# note", fails because "#"
    // is no frame number.
    if (line.empty() || line.starts_with("# language ") || line.starts_with("# camera ")) continue;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid input line");
    auto frame = parse_u64(line.substr(0, blank));
    if (!frame) return std::unexpected(frame.error());
    auto mask = parse_unsigned<std::uint16_t>(line.substr(blank + 1), 16);
    if (!mask) return std::unexpected(mask.error());
    // Equal frames pass, decreasing ones fail. The mask test still matters after parsing, as 400
    // in hex fits 16 bits but exceeds 3FF.
    if (*mask > kMaxMask || (!script.rows.empty() && *frame < script.rows.back().frame)) {
      return fail("Invalid input ordering or mask");
    }
    script.rows.push_back(InputRow{*frame, *mask});
  }
  return script;
}

Result<std::vector<CameraEvent>> read_camera_events(std::string_view text) {
  constexpr std::string_view kPrefix = "# camera ";
  std::vector<CameraEvent> events;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(kPrefix)) continue;
    const std::string_view rest = line.substr(kPrefix.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid camera event");
    auto frame = parse_u64(rest.substr(0, blank));
    if (!frame) return fail("Invalid camera frame");
    auto mode = parse_u8(rest.substr(blank + 1));
    if (!mode) return fail("Invalid camera mode");
    if (*mode > 3 || (!events.empty() && *frame < events.back().frame)) {
      return fail("Invalid camera mode or event ordering");
    }
    events.push_back(CameraEvent{*frame, *mode});
  }
  return events;
}

std::uint16_t input_mask_at(const InputScript& script, std::uint64_t frame) {
  // Rows are sorted by frame: the first row after `frame`, minus one.
  const auto after = std::upper_bound(script.rows.begin(), script.rows.end(), frame,
                                      [](std::uint64_t f, const InputRow& row) { return f < row.frame; });
  // With rows "10 3fe" and "10 3fd", frame 9 finds no earlier row and gets kNoKeysPressed, and
  // frame 10 gets 3fd.
  return after == script.rows.begin() ? kNoKeysPressed : std::prev(after)->mask;
}

}  // namespace corvanta
