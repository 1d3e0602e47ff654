// The languages folder: where it lies, the packs in it that load, and the
// language changes recorded in a scripted input file.
#include "src/menus/localization.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "src/common/json_record.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/menus/pack_names.h"
#include "src/platform/files.h"
#include "src/session/input_script.h"

namespace corvanta {

namespace {

// The trailing blank is part of the prefix, so the frame number starts right after it: "# language
// 120 null" leaves "120 null".
constexpr std::string_view kLanguagePrefix = "# language ";

}  // namespace

// Each candidate is compiled in full against the image just to obtain its label and font. A pack
// that fails is reported and left out; it does not fail the list.
std::vector<LanguagePackInfo> discover_language_packs(const std::filesystem::path& folder,
                                                      std::span<const std::uint8_t> image) {
  std::vector<LanguagePackInfo> packs;
  auto entries = platform::list_directory(folder, platform::LinkMode::Follow);
  if (!entries) {
    // A folder that does not exist simply means no packs and stays silent. Other errors are
    // printed, and either way the list is empty.
    if (!platform::is_not_found(entries.error())) {
      fmt::print(stderr, "Language discovery: {}: {}\n", folder.string(), entries.error().message);
    }
    return packs;
  }
  for (const auto& entry : *entries) {
    // The cheap checks come first, so only plausible files are read and compiled.
    if (entry.type != platform::EntryType::File || !is_valid_utf8(entry.name) || !is_pack_file_name(entry.name)) continue;
    auto language = read_language_pack(entry.path, image);
    if (!language) {
      fmt::print(stderr, "Language pack skipped: {}\n", language.error().message);
      continue;
    }
    packs.push_back(LanguagePackInfo{entry.name, std::move(language->label), std::move(language->font)});
  }
  // The file name breaks ties between equal labels, so the order does not depend on how the
  // directory was listed.
  std::ranges::sort(packs, [](const LanguagePackInfo& a, const LanguagePackInfo& b) {
    return std::tie(a.label, a.file_name) < std::tie(b.label, b.file_name);
  });
  return packs;
}

std::filesystem::path languages_dir(const std::filesystem::path& executable) {
  std::filesystem::path base = executable.parent_path();
  // A bare program name has an empty parent, which stands for the current directory.
  if (base.empty()) base = ".";
  const auto last = base.filename();
  // A build run from its tree uses the folder at the tree's root: /w/target/release/game gives
  // /w/languages, and target/release/game gives ./languages.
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
    // Only the first blank separates; later ones belong to the JSON.
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid recorded language change");
    auto frame = parse_u64(rest.substr(0, blank));
    if (!frame) return std::unexpected(frame.error());
    // Equal frames are allowed: 10, 10, 12 passes, while 10, 9 is refused.
    if (!events.empty() && *frame < events.back().frame) return fail("Invalid language event order");
    // JSON null (the game's own text) or a string holding a whole pack file.
    auto pack = json::from_json<std::optional<std::string>>(rest.substr(blank + 1));
    if (!pack) return std::unexpected(pack.error());
    events.push_back(LanguageEvent{*frame, std::move(*pack)});
  }
  return events;
}

Result<std::vector<LanguageEvent>> parse_language_events(const std::filesystem::path& input) {
  auto text = read_input_text(input);
  if (!text) return std::unexpected(text.error());
  return parse_language_event_lines(*text);
}

}  // namespace corvanta
