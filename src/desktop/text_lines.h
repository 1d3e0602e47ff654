// Short texts of the window (the options menu's message, the status line)
// broken into the few lines of fixed width their place has room for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta {

// At most `count` lines of at most `width` characters: each line breaks at
// the last space that keeps it within the width (a word longer than a line
// is cut there); what does not fit is dropped. When the text does not fit
// and names a file by its path (from a word that begins with "/" up to the
// next ": " or the text's end), the path loses its front to "..." at a "/",
// as little as lets the text fit and never past the file's own name, so the
// name shows.
std::vector<std::string> fit_text_lines(std::string_view text, std::size_t width, std::size_t count);

}  // namespace corvanta
