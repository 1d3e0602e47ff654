#include "src/menus/localization.h"

#include "src/common/json_record.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr std::string_view kLanguagePrefix = "# language ";

}  // namespace

std::filesystem::path languages_dir(const std::filesystem::path& executable) {
  std::filesystem::path base = executable.parent_path();
  if (base.empty()) base = ".";
  const auto last = base.filename();
  if ((last == "debug" || last == "release") && base.parent_path().filename() == "target") {
    base = base.parent_path().parent_path();
    if (base.empty()) base = ".";
  }
  return base / "languages";
}

Result<std::vector<LanguageEvent>> parse_language_event_lines(std::string_view text) {
  std::vector<LanguageEvent> events;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(kLanguagePrefix)) continue;
    const std::string_view rest = line.substr(kLanguagePrefix.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid recorded language change");
    auto frame = parse_u64(rest.substr(0, blank));
    if (!frame) return std::unexpected(frame.error());
    if (!events.empty() && *frame < events.back().frame) return fail("Invalid language event order");
    // JSON null (the game's own text) or a string holding a whole pack file.
    auto pack = json::from_json<std::optional<std::string>>(rest.substr(blank + 1));
    if (!pack) return std::unexpected(pack.error());
    events.push_back(LanguageEvent{*frame, std::move(*pack)});
  }
  return events;
}

Result<std::vector<LanguageEvent>> parse_language_events(const std::filesystem::path& input) {
  auto text = platform::read_text_file(input.string());
  if (!text) return std::unexpected(text.error());
  return parse_language_event_lines(*text);
}

}  // namespace corvanta
