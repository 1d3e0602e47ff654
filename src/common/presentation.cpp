/*
 * Formats presentation settings as one line of text, taking each choice's name from its JSON name
 * table so both spellings agree.
 */
#include "src/common/presentation.h"

#include <fmt/format.h>

#include "src/common/presentation_json.h"

namespace corvanta {
namespace {

// The variant name, as in the JSON form.
template <class E>
std::string_view name_of(E value) {
  // The enumerator's value is the index, so names must follow declaration order.
  return json_enum(static_cast<const E*>(nullptr))[static_cast<std::size_t>(value)];
}

}  // namespace

std::string debug_text(const PresentationSettings& s) {
  return fmt::format(
      "Settings {{ renderer: {}, textures: {}, hud: Settings {{ radar: {}, status: {}, messages: {} }}, aspect: {} }}",
      name_of(s.renderer), name_of(s.textures), name_of(s.hud.radar), name_of(s.hud.status),
      name_of(s.hud.messages), name_of(s.aspect));
}

}  // namespace corvanta
