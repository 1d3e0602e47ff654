// The language-pack folder and the language changes recorded in a scripted
// input file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

// One recorded language change: from `frame` on, the given pack file text,
// or the game's own text when none.
struct LanguageEvent {
  std::uint64_t frame = 0;
  std::optional<std::string> pack;
  bool operator==(const LanguageEvent&) const = default;
};

// The "languages" folder beside the executable; a development build under
// target/debug or target/release uses the folder beside "target".
[[nodiscard]] std::filesystem::path languages_dir(const std::filesystem::path& executable);

// The "# language FRAME JSON" lines of a scripted input text, in file order.
[[nodiscard]] Result<std::vector<LanguageEvent>> parse_language_event_lines(std::string_view text);

// Reads the scripted input file whole and parses its language lines.
[[nodiscard]] Result<std::vector<LanguageEvent>> parse_language_events(const std::filesystem::path& input);

}  // namespace corvanta
