// One replay record per emulated frame: the inputs from outside the machine
// that decide the frame (keys, mouse aim, camera mode, presentation settings,
// language changes) and the frame checksum of the machine after it.
// `input.json` is the compact JSON array of all records in frame order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/common/json_record.h"
#include "src/common/language_choice.h"
#include "src/common/presentation.h"
#include "src/common/presentation_json.h"

namespace gba {
struct Machine;
}

namespace corvanta {

struct Frame {
  std::uint16_t keys = 0x3FF;          // key mask written for the frame (active low)
  std::optional<std::uint16_t> aim;    // mouse-aim angle 0..1023, none when not applied
  bool aim_presentation = false;
  std::uint8_t camera = 0;             // guest camera mode 0..3 when the frame started
  PresentationSettings settings;
  std::vector<LanguageChoice> language;  // live language changes made for the frame, in order
  std::uint64_t checksum = 0;          // frame_checksum_of after the frame

  bool operator==(const Frame&) const = default;
};

constexpr auto json_record(const Frame*) {
  using namespace json;
  return record<Frame>("Frame", field("keys", &Frame::keys), field("aim", &Frame::aim),
                       field("aim_presentation", &Frame::aim_presentation), field("camera", &Frame::camera),
                       field("settings", &Frame::settings), field("language", &Frame::language),
                       field("checksum", &Frame::checksum));
}

// 64-bit FNV-1a over EWRAM, IWRAM, r0-r15 and CPSR (4 bytes each, little
// endian), the clock (8 bytes) and the framebuffer (2 bytes per pixel, low
// byte first). Nothing else of the machine enters it.
std::uint64_t frame_checksum_of(const gba::Machine& machine);

// The content of `input.json`: a compact array of the records.
std::string frames_to_json(const std::vector<Frame>& frames);
// Reads `input.json`: the whole list, or the first error.
Result<std::vector<Frame>> frames_from_json(std::string_view bytes);

}  // namespace corvanta
