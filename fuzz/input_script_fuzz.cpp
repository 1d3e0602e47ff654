// "gba-input v1": key rows, camera events and language lines. Whatever
// reads is written again in the file's own forms and reads back the same.
#include <string>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "src/common/json_record.h"
#include "src/menus/localization.h"
#include "src/session/input_script.h"

using namespace corvanta;

// Three parsers each read the whole input, and it counts only when all of them accept it. Their
// lists are then merged into one new text, which every parser must read back to an equal list.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto script = parse_input_script(text);
  auto cameras = read_camera_events(text);
  auto languages = parse_language_event_lines(text);
  if (!script || !cameras || !languages) return 0;

  // Lines come out grouped by kind, so any interleaving in the input is lost; the checks compare
  // each list separately.
  std::string written = "gba-input v1\n";
  // Decimal frame, bare hexadecimal mask: frame 12 with mask 0x3ff gives "12 3ff".
  for (const InputRow& row : script->rows) written += fmt::format("{} {:x}\n", row.frame, row.mask);
  for (const CameraEvent& event : *cameras) written += fmt::format("# camera {} {}\n", event.frame, event.mode);
  for (const LanguageEvent& event : *languages) {
    written += fmt::format("# language {} {}\n", event.frame, json::to_json(event.pack));
  }
  auto script_again = parse_input_script(written);
  auto cameras_again = read_camera_events(written);
  auto languages_again = parse_language_event_lines(written);
  // Testing the result first makes a failed reparse stop here, before the dereference.
  FUZZ_CHECK(script_again && script_again->rows == script->rows);
  FUZZ_CHECK(cameras_again && *cameras_again == *cameras);
  FUZZ_CHECK(languages_again && *languages_again == *languages);
  return 0;
}
