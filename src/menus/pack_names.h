// Names of language-pack files in the languages folder.
#pragma once

#include <string_view>

namespace corvanta {

// A plain file name ending in ".json" (any ASCII case): not empty, untrimmed
// of nothing, no control characters (below 32, 127 to 159), none of
// "/", "\", ":", "#", "=", and exactly one path component.
bool is_pack_file_name(std::string_view text);

}  // namespace corvanta
