// A live language change: back to the game's own text, or to a language
// pack given as the complete bytes of its file, kept exactly as read.
// JSON form: "Original", or {"Pack": [bytes as decimal numbers]}.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "src/common/json_record.h"

namespace corvanta {

struct LanguageOriginal {
  bool operator==(const LanguageOriginal&) const = default;
};
using LanguagePackBytes = std::vector<std::uint8_t>;
using LanguageChoice = std::variant<LanguageOriginal, LanguagePackBytes>;

constexpr auto json_variant_names(const LanguageChoice*) { return json::enum_names("Original", "Pack"); }

}  // namespace corvanta
