// The runner's language steps: the start-up pack, recorded language changes,
// the custom-glyph hook in the native step loop and the end-of-run line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/common/language_choice.h"
#include "src/menus/localization.h"

namespace corvanta {

struct SessionRecorder;
struct ReplaySteps;

struct LanguageRun {
  // The verified cartridge image, kept while languages are in use.
  std::vector<std::uint8_t> verified;
  std::optional<Language> installed;
  std::vector<LanguageEvent> events;
  std::size_t next_event = 0;
  bool tracing = false;  // --text-trace is on
  // Live play: the pack folder and the packs found there.
  std::filesystem::path languages;
  std::vector<LanguagePackInfo> packs;
  // The pack file in use in live play; none: the game's own text.
  std::optional<std::string> applied_file;
};

// Whether the run uses languages at all (a start-up pack or recorded changes).
inline bool languages_in_use(const LanguageRun& run) { return !run.verified.empty(); }

// Loads the start-up pack against the verified image and prints
// "Language pack: {} | translated={} | CustomFont={}".
[[nodiscard]] Result<void> load_startup_language(LanguageRun& run, const std::filesystem::path& pack);

// Live play: creates or extends languages/en.json, reporting either way on
// standard error, then lists the folder's packs.
void prepare_play_languages(LanguageRun& run, const std::filesystem::path& languages,
                            std::span<const std::uint8_t> image);

// Live play without a pack of its own: the pack enhanced.cfg (beside the
// controls file) names, when the folder lists it; otherwise "Saved language
// pack unavailable: {}; using original game language" and none.
std::optional<std::filesystem::path> saved_language_pack(const LanguageRun& run,
                                                         const Result<std::filesystem::path>& controls_path);

// Installs the start-up language's image in the machine (when there is one).
void install_startup_language(LanguageRun& run, gba::Machine& machine);

// Applies the recorded changes due at `frame`, recording each in the session
// and in the replay being recorded (record_language_change).
[[nodiscard]] Result<void> apply_language_events(LanguageRun& run, gba::Machine& machine, std::uint64_t frame,
                                                 SessionRecorder* session, ReplaySteps& replays);

// A change chosen in the window: the pack file of the languages folder, or
// none for the game's own text. On success it goes to the replay being
// recorded (record_language_change) and is recorded in the session.
[[nodiscard]] Result<void> apply_live_language_change(LanguageRun& run, gba::Machine& machine,
                                                      const std::optional<std::string>& pack_file, bool interpreter,
                                                      std::uint64_t frame, SessionRecorder* session,
                                                      ReplaySteps& replays);

// The guest's other glyph routines, hooked while the text trace is on.
inline bool is_traced_glyph_key(std::uint32_t key) {
  return key == 0x0802E191 || key == 0x0802E383 || key == 0x0802E4F9;
}

// Before native code at a guest key: the custom-glyph hook while a language
// is installed (at the other glyph routines too while tracing).
inline void language_key_hook(LanguageRun& run, gba::Machine& machine, std::uint32_t key) {
  if (!run.installed) return;
  if (key == kGlyphLookupKey || (run.tracing && is_traced_glyph_key(key))) text_glyph_hook(*run.installed, machine, key);
}

// Keeps the start-up pack in the recorded session: language-pack.json beside
// its input file and the info.txt line "language_pack=language-pack.json".
[[nodiscard]] Result<void> record_session_language(const SessionRecorder& session, const Language& language);

// "language_pack_translated={} extended_glyph_calls={}" when a language is installed.
void print_language_summary(const LanguageRun& run);

}  // namespace corvanta
