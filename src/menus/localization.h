// Language packs in the running game: the game's text tables found in the
// verified cartridge image, the compiled language with its fonts patched into
// the cartridge image, the language-pack folder and the language changes
// recorded in a scripted input file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/error.h"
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
};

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
