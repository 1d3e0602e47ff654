// Language packs in the running game: the game's text tables found in the
// verified cartridge image, the compiled language with its fonts patched into
// the cartridge image, the language-pack folder and the language changes
// recorded in a scripted input file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/json_record.h"
#include "src/menus/language_font.h"

namespace gba {
struct Machine;
}

namespace corvanta {

// ---------------------------------------------------------------------------
// Text tables: every text of the game's five languages is reached through a
// 32-bit guest pointer word (a slot) in the cartridge image.

inline constexpr std::uint32_t kCartridgeBase = 0x08000000;
inline constexpr std::uint32_t kUiStringTables = 0xEC4324;
inline constexpr std::uint32_t kUiStringCount = 618;
inline constexpr std::uint32_t kUiStringTableSize = 2472;
// Text IDs of the supported cartridge image.
inline constexpr std::size_t kSupportedTextIdCount = 1774;

// Per language 0..4, the image offset of the text ID's pointer word.
using TextSlots = std::array<std::uint32_t, 5>;
// Text ID ("text.{:08x}", "ui.{:04x}") -> its slots, ordered by ID bytes.
using TextTable = std::map<std::string, TextSlots>;

TextTable scan_text_table(std::span<const std::uint8_t> image);
// The zero-terminated cartridge string at a guest pointer (at most 4096
// bytes before its zero); none when the pointer designates no string.
std::optional<std::string_view> rom_string_at(std::span<const std::uint8_t> image, std::uint32_t pointer);
TextSlots record_slots(std::uint32_t record);
// The first slot (in language order) whose string equals `text` character by
// byte, with the pointer read from it.
struct SlotMatch {
  std::uint32_t slot = 0;
  std::uint32_t pointer = 0;
  bool operator==(const SlotMatch&) const = default;
};
std::optional<SlotMatch> find_matching_slot(const TextSlots& slots, std::span<const std::uint8_t> image,
                                            std::string_view text);
bool uses_custom_glyph(std::string_view text, const Font& font);
// A control character U+0000..U+001F or U+007F..U+009F (by code point).
bool has_control_char(std::string_view text);
std::string prefixed_error(std::string_view id, std::string_view cause);

// ---------------------------------------------------------------------------
// A compiled language pack.
struct Language {
  std::vector<std::uint8_t> bytes;  // the pack file as given to the loader
  std::string label;
  std::uint64_t translated = 0;
  bool extended = false;  // the pack's glyphs are patched into the game's fonts
  std::uint64_t glyph_calls = 0;
  Font font;
  ColorFont color_font;
  FontVariants font_variants;
  std::map<std::string, std::string> menu;
  Font menu_font;
  ColorFont menu_color_font;
  // The cartridge image patched with the pack's texts and glyphs; emptied
  // when installed in the machine.
  std::vector<std::uint8_t> runtime_image;
  // The version of the machine's cartridge image built for this language
  // when it was installed (0: none). While the machine still runs that image
  // the next switch changes it in place.
  std::uint32_t image_version = 0;
};

// What compiles and switches need of the verified image: its bytes, digest,
// text table and the words a language may change in it. Kept for the last
// image seen; a holder of the reference compiles against it with no lookup.
struct ImageFacts;
using ImageFactsRef = std::shared_ptr<const ImageFacts>;
// The facts of `image`: those kept when the image is the same as the last
// one (compared with memcmp), else computed now (digest and text-table scan).
[[nodiscard]] ImageFactsRef verified_image_facts(std::span<const std::uint8_t> image);

// A compiled language's runtime image kept small: the value of every word a
// language may change in the verified image (each text slot in table order,
// then the font pointer words), and its arena (the bytes beyond the verified
// image).
struct LanguageImage {
  std::vector<std::uint32_t> words;
  std::vector<std::uint8_t> arena;
};

// A compiled language with its image kept small (its runtime_image empty).
struct CompiledLanguage {
  Language language;
  LanguageImage image;
};

// Packs larger than this are refused.
inline constexpr std::size_t kMaxPackBytes = 4194304;
// The runtime image never grows past the cartridge address space.
inline constexpr std::size_t kMaxRuntimeImage = 0x2000000;

// Compiles a pack file against the verified cartridge image: its fonts, and
// a runtime image whose text slots all point at the translation or English.
[[nodiscard]] Result<Language> load_language_pack(std::vector<std::uint8_t> bytes,
                                                  std::span<const std::uint8_t> image);
// The bytes of a pack file, at most kMaxPackBytes + 1 of them (one more than
// the limit tells an oversized file without reading it whole). A read
// failure names the file: "Cannot read {path}: {cause}".
[[nodiscard]] Result<std::vector<std::uint8_t>> read_language_pack_file(const std::filesystem::path& file);
// Reads the file (read_language_pack_file), then loads it; a pack that does
// not load names the file too: "{path}: {cause}".
[[nodiscard]] Result<Language> read_language_pack(const std::filesystem::path& file,
                                                  std::span<const std::uint8_t> image);
// The built-in Cyrillic glyph set of legacy packs, compiled.
[[nodiscard]] Result<Font> legacy_font_data();

// JSON form of a compiled language (replay start records); the runtime
// image is not part of it and reads back empty.
constexpr auto json_record(const Language*) {
  using namespace json;
  using L = Language;
  return record<L>("Language", field("bytes", &L::bytes), field("label", &L::label),
                   field("translated", &L::translated), field("extended", &L::extended),
                   field("glyph_calls", &L::glyph_calls), field("font", &L::font), field("color_font", &L::color_font),
                   defaulted("font_variants", &L::font_variants), field("menu", &L::menu),
                   field("menu_font", &L::menu_font), field("menu_color_font", &L::menu_color_font));
}
// Appends the compact JSON object of the language.
void write_language(const Language& language, std::string& out);
// `null` gives none; anything else is read as a Language.
[[nodiscard]] Result<std::optional<Language>> read_optional_language(std::string_view text);

// The 40 pointer words of the game's font tables, with the value each holds
// in the verified image.
struct FontPointerWord {
  std::uint32_t offset;
  std::uint32_t value;
};
const std::vector<FontPointerWord>& font_pointer_words();

// Appends copies of the game's font tables extended by the pack's glyphs to
// a fresh derivation of the verified image and points the game's pointer
// words at the copies.
void patch_rom_fonts(std::vector<std::uint8_t>& image, const Font& font, const ColorFont& color_font,
                     const FontVariants& variants);

// The guest's glyph lookup, where a custom glyph code is answered.
inline constexpr std::uint32_t kGlyphLookupKey = 0x0802DE67;
// At the glyph lookup with "not found" in r0, a custom code in r1 becomes
// tile 88 + its glyph index.
void text_glyph_hook(Language& language, gba::Machine& machine, std::uint32_t key);

// ---------------------------------------------------------------------------
// Live language switch.

// The pack that stands for the game's own texts.
inline constexpr std::string_view kOriginalPackText =
    R"({"version":2,"language":"en","name":"Original game","entries":{}})";
inline constexpr std::string_view kOriginalLabel = "Original game / ROM";

// Compiles the chosen pack (none: the game's own texts), merges it into the
// machine's current cartridge image and moves the guest's pointers into texts
// and font tables of the previous language onto the new ones. On success the
// machine runs the new image and `installed` is the new language; on failure
// neither changes.
[[nodiscard]] Result<> switch_language(gba::Machine& machine, std::span<const std::uint8_t> verified,
                                       std::optional<Language>& installed,
                                       const std::vector<std::uint8_t>* pack);
// The two halves of a switch: compiling the chosen pack (none: the game's
// own texts) against the verified image, and the switch to a language so
// compiled (`original` for the game's own texts). A caller that switches to
// the same packs again may compile each once.
[[nodiscard]] Result<Language> compile_language_choice(std::span<const std::uint8_t> verified,
                                                       const std::vector<std::uint8_t>* pack);
[[nodiscard]] Result<> switch_to_compiled(gba::Machine& machine, std::span<const std::uint8_t> verified,
                                          std::optional<Language>& installed, Language next, bool original);
// The same with the image kept small: no 16 MiB copy. While the machine runs
// the image built for `installed`, the switch rewrites that image's words in
// place (and appends an arena not seen before), so a switch to a language
// compiled before costs no copy of the cartridge.
[[nodiscard]] Result<CompiledLanguage> compile_language_image(const ImageFactsRef& verified,
                                                              const std::vector<std::uint8_t>* pack);
[[nodiscard]] Result<> switch_to_compiled(gba::Machine& machine, const ImageFactsRef& verified,
                                          std::optional<Language>& installed, Language next,
                                          const LanguageImage& image, bool original);
// The whole runtime image of a language kept small.
[[nodiscard]] std::vector<std::uint8_t> runtime_image_of(const ImageFacts& verified, const LanguageImage& image);

// Moves the language's runtime image into the machine as its cartridge image.
void install_language_image(Language& language, gba::Machine& machine);

// ---------------------------------------------------------------------------
// The English export: languages/en.json with every text ID and menu ID.

// Creates en.json, or adds the IDs an existing one lacks (written to a
// temporary file and renamed over it). Returns the path when the file was
// created or extended, none when it was left as it was.
[[nodiscard]] Result<std::optional<std::filesystem::path>> export_english_pack(
    const std::filesystem::path& languages, std::span<const std::uint8_t> image);

// ---------------------------------------------------------------------------
// Pack discovery.

struct LanguagePackInfo {
  std::string file_name;
  std::string label;
  Font font;
};

// Every loadable pack of the folder, by label then file name; problems are
// reported on standard error ("Language pack skipped: {}: {}").
std::vector<LanguagePackInfo> discover_language_packs(const std::filesystem::path& folder,
                                                      std::span<const std::uint8_t> image);

// ---------------------------------------------------------------------------
// The languages folder and recorded language changes.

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
