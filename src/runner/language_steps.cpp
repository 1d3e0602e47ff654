/*
 * Takes a language pack from start-up to the end of a run: reads or picks one, puts its image in
 * the machine, swaps it at recorded frames or on a choice in the window, and prints a closing
 * line. The steps share a LanguageRun, whose `verified` image must be filled before a pack is read
 * and whose `installed` language each switch works on. Both kinds of change call switch_language
 * first and note the change in the replay and session afterwards, so a refused switch is not
 * recorded.
 */
#include "src/runner/language_steps.h"

#include <fmt/format.h>

#include "src/desktop/options.h"
#include "src/platform/files.h"
#include "src/runner/replay_steps.h"
#include "src/runner/session_recorder.h"

namespace corvanta {

Result<void> load_startup_language(LanguageRun& run, const std::filesystem::path& pack) {
  auto language = read_language_pack(pack, run.verified);
  if (!language) return std::unexpected(language.error());
  fmt::print("Language pack: {} | translated={} | CustomFont={}\n", language->label, language->translated,
             language->extended);
  run.installed = std::move(*language);
  return {};
}

void prepare_play_languages(LanguageRun& run, const std::filesystem::path& languages,
                            std::span<const std::uint8_t> image) {
  run.languages = languages;
  // A failed export is only reported, and play goes on with the packs that are there. The listing
  // below comes after it so that a pack just written can be found.
  auto exported = export_english_pack(languages, image);
  if (!exported) {
    fmt::print(stderr, "English language export: {}\n", exported.error().message);
  } else if (*exported) {
    fmt::print(stderr, "Editable English language pack created: {}\n", (*exported)->string());
  }
  run.packs = discover_language_packs(languages, image);
}

std::optional<std::filesystem::path> saved_language_pack(const LanguageRun& run,
                                                         const Result<std::filesystem::path>& controls_path) {
  if (!controls_path) return std::nullopt;
  auto options = load_enhanced_options((controls_path->parent_path() / "enhanced.cfg").string());
  if (!options || !options->language) return std::nullopt;
  const std::string& name = *options->language;
  // The saved name is joined to the folder only when it equals a listed file name, so
  // prepare_play_languages must have filled run.packs first.
  for (const auto& pack : run.packs)
    if (pack.file_name == name) return run.languages / name;
  fmt::print(stderr, "Saved language pack unavailable: {}; using original game language\n", name);
  return std::nullopt;
}

void install_startup_language(LanguageRun& run, gba::Machine& machine) {
  // An installed language may have an empty runtime image, and then the machine is left alone.
  if (run.installed && !run.installed->runtime_image.empty()) install_language_image(*run.installed, machine);
}

Result<void> apply_language_events(LanguageRun& run, gba::Machine& machine, std::uint64_t frame,
                                   SessionRecorder* session, ReplaySteps& replays) {
  // Events must be in frame order, and each frame that has one must be passed in, because the test
  // is for equality. With events at 10, 10 and 25, the call for frame 10 applies two and leaves
  // next_event at 2 until frame 25.
  for (; run.next_event < run.events.size() && run.events[run.next_event].frame == frame; ++run.next_event) {
    const auto& event = run.events[run.next_event];
    std::optional<std::vector<std::uint8_t>> pack;
    if (event.pack) pack.emplace(event.pack->begin(), event.pack->end());
    if (auto w = switch_language(machine, run.verified, run.installed, pack ? &*pack : nullptr); !w) return w;
    record_language_change(replays, pack ? LanguageChoice(*pack) : LanguageChoice(LanguageOriginal{}));
    if (session) {
      if (auto w = record_language_event(*session, frame, pack ? &*pack : nullptr); !w) return w;
    }
  }
  return {};
}

Result<void> apply_live_language_change(LanguageRun& run, gba::Machine& machine,
                                       const std::optional<std::string>& pack_file, bool interpreter,
                                       std::uint64_t frame, SessionRecorder* session,
                                       ReplaySteps& replays) {
  if (interpreter) return fail("Live language changes require native mode");
  std::optional<std::vector<std::uint8_t>> pack;
  if (pack_file) {
    auto bytes = read_language_pack_file(run.languages / *pack_file);
    if (!bytes) return std::unexpected(bytes.error());
    pack = std::move(*bytes);
  }
  // The pack's path is added to a failure; going back to the game's own text has no file to name.
  if (auto w = switch_language(machine, run.verified, run.installed, pack ? &*pack : nullptr); !w) {
    if (!pack_file) return w;
    return std::unexpected(with_context(w.error(), "{}: {}", (run.languages / *pack_file).string()));
  }
  record_language_change(replays, pack ? LanguageChoice(*pack) : LanguageChoice(LanguageOriginal{}));
  if (session) {
    if (auto w = record_language_event(*session, frame, pack ? &*pack : nullptr); !w) return w;
  }
  // Set last, so a change that failed at some step above is not shown as the one in use.
  run.applied_file = pack_file;
  return {};
}

Result<void> record_session_language(const SessionRecorder& session, const Language& language) {
  // The pack is written before the info line, so info.txt does not name a pack whose writing
  // failed.
  if (auto w = platform::write_new_file_synced(session.dir / "language-pack.json",
                                               std::string_view(reinterpret_cast<const char*>(language.bytes.data()),
                                                                language.bytes.size()));
      !w) {
    return w;
  }
  return append_session_info(session, "language_pack=language-pack.json\n");
}

void print_language_summary(const LanguageRun& run) {
  if (!run.installed) return;
  fmt::print("language_pack_translated={} extended_glyph_calls={}\n", run.installed->translated,
             run.installed->glyph_calls);
}

}  // namespace corvanta
