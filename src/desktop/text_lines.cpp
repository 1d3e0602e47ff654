#include "src/desktop/text_lines.h"

#include <algorithm>

#include "src/common/text.h"

namespace corvanta {

namespace {

struct Broken {
  std::vector<std::string> lines;
  bool complete = false;  // nothing was dropped
};

Broken break_lines(std::string_view text, std::size_t width, std::size_t count) {
  Broken out;
  for (std::size_t i = 0; i < count && !text.empty(); ++i) {
    std::string_view line = utf8_prefix(text, width);
    if (line.size() < text.size()) {
      // A longer text breaks at its last space within the width; a word
      // longer than a whole line is cut.
      const std::string_view room = utf8_prefix(text, width + 1);
      constexpr std::size_t npos = std::string_view::npos;
      const std::size_t space = room.find_last_of(' ');
      const std::size_t end = space == npos ? npos : room.find_last_not_of(' ', space);
      if (end != npos) line = text.substr(0, end + 1);
    }
    out.lines.emplace_back(line);
    text.remove_prefix(line.size());
    while (text.starts_with(' ')) text.remove_prefix(1);
  }
  out.complete = text.empty();
  return out;
}

// Where the first path of the text begins: a "/" at the text's start or
// after a space.
std::size_t path_start(std::string_view text) {
  for (std::size_t at = text.find('/'); at != std::string_view::npos; at = text.find('/', at + 1)) {
    if (at == 0 || text[at - 1] == ' ') return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string> fit_text_lines(std::string_view text, std::size_t width, std::size_t count) {
  Broken whole = break_lines(text, width, count);
  const std::size_t start = whole.complete ? std::string_view::npos : path_start(text);
  if (start == std::string_view::npos) return std::move(whole.lines);
  const std::size_t end = std::min(text.find(": ", start), text.size());
  const std::string_view path = text.substr(start, end - start);
  // Longer tails first, down to "/" and the file's name.
  Broken shortest;
  for (std::size_t cut = path.find('/', 1); cut != std::string_view::npos && cut + 1 < path.size();
       cut = path.find('/', cut + 1)) {
    std::string shortened(text.substr(0, start));
    shortened += "...";
    shortened += path.substr(cut);
    shortened += text.substr(end);
    shortest = break_lines(shortened, width, count);
    if (shortest.complete) break;
  }
  return shortest.lines.empty() ? std::move(whole.lines) : std::move(shortest.lines);
}

}  // namespace corvanta
