#include "src/menus/localization.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "gba-core/src/exec.h"
#include "src/common/json_record.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr std::string_view kLanguagePrefix = "# language ";

// Longest cartridge string: its zero must lie within this many bytes.
constexpr std::size_t kMaxRomString = 4096;

std::uint32_t read32(std::span<const std::uint8_t> image, std::size_t at) {
  return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
         static_cast<std::uint32_t>(image[at + 2]) << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

void write32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool designates_string(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  return rom_string_at(image, pointer).has_value();
}

// --- The game's font tables.

constexpr std::size_t kTileTableSize = 88 * 32;
constexpr std::size_t kFirstCustomTile = 88;
constexpr std::size_t kByteCellFontSize = 224 * 64;
constexpr std::size_t kColourCellsSize = 224 * 256;
constexpr std::size_t kWidthTableSize = 224;

enum class Variant : std::uint8_t { Antialiased, Plain, Dialogue, Cutscene };

struct TileTable {
  std::uint32_t offset;
  std::vector<std::uint32_t> words;
  Variant variant;
  std::uint8_t ink;
};

const std::vector<TileTable>& tile_tables() {
  static const std::vector<TileTable> tables = {
      {0x346478, {0x2ADD8}, Variant::Antialiased, 13},
      {0x346F78, {0x4B74, 0x4F3C, 0x601C}, Variant::Plain, 3},
      {0x3478D8, {0x2E520}, Variant::Dialogue, 3},
      {0x346D78, {0x2E4F0}, Variant::Dialogue, 3},
  };
  return tables;
}

constexpr std::uint32_t kByteCellFont = 0x84DA90;
constexpr std::uint32_t kByteCellWidths = 0x851310;
constexpr std::uint32_t kByteCellFontWord = 0x642CC;
constexpr std::uint32_t kByteCellWidthsWord = 0x642D0;

struct ColourTable {
  std::uint32_t cells;
  std::uint32_t widths;
  std::vector<std::uint32_t> cell_words;
  std::vector<std::uint32_t> width_words;
  bool remap;  // shade indices pass through kColourRemap
};

constexpr std::array<std::uint8_t, 16> kColourRemap = {0, 5, 6, 7, 8, 10, 10, 12, 12, 9, 13, 14, 14, 14, 14, 5};

const std::vector<ColourTable>& colour_tables() {
  static const std::vector<ColourTable> tables = {
      {0x8314D0,
       0x83F4D0,
       {0x1770, 0x1AD0, 0x1EC0, 0x206C, 0x20C8, 0x2230, 0x3DFC, 0x3E5C, 0x5C9C, 0x5DBC, 0x62DF0},
       {0x1774, 0x1AD4, 0x1EC4, 0x2070, 0x20CC, 0x2234, 0x3E00, 0x3E60, 0x5CA0, 0x5DC0, 0x62DF4},
       false},
      {0x83F7B0, 0x84D7B0, {0x1F18, 0x20BC, 0x20F8, 0x3E54, 0x5CC4}, {0x1F1C, 0x20C0, 0x20FC, 0x3E58, 0x5CC8}, true},
  };
  return tables;
}

const Font& font_for(Variant v, const Font& main, const FontVariants& variants) {
  const std::optional<Font>* chosen = nullptr;
  switch (v) {
    case Variant::Antialiased: chosen = &variants.antialiased; break;
    case Variant::Plain: chosen = &variants.plain; break;
    case Variant::Dialogue: chosen = &variants.dialogue; break;
    case Variant::Cutscene: chosen = &variants.cutscene; break;
  }
  return chosen->has_value() ? **chosen : main;
}

// Appends `bytes` at the image's end and returns the guest address there.
std::uint32_t append(std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& bytes) {
  const auto at = static_cast<std::uint32_t>(kCartridgeBase + image.size());
  image.insert(image.end(), bytes.begin(), bytes.end());
  return at;
}

std::vector<std::uint8_t> copy_of(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t size) {
  return {image.begin() + static_cast<std::ptrdiff_t>(offset),
          image.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

void point_words(std::vector<std::uint8_t>& image, const std::vector<std::uint32_t>& words, std::uint32_t target) {
  for (std::uint32_t word : words) write32(image, word, target);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text tables.

std::optional<std::string_view> rom_string_at(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  if (pointer < kCartridgeBase) return std::nullopt;
  const std::size_t offset = pointer - kCartridgeBase;
  if (offset >= image.size()) return std::nullopt;
  const std::size_t room = std::min(image.size() - offset, kMaxRomString + 1);
  const void* zero = std::memchr(image.data() + offset, 0, room);
  if (zero == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - (image.data() + offset));
  return std::string_view(reinterpret_cast<const char*>(image.data() + offset), length);
}

TextSlots record_slots(std::uint32_t record) {
  return {record + 4, record + 12, record + 20, record + 28, record + 36};
}

TextTable scan_text_table(std::span<const std::uint8_t> image) {
  TextTable table;
  for (std::size_t r = 0; r + 40 <= image.size(); r += 4) {
    bool record = true;
    for (std::uint32_t k = 0; k < 5 && record; ++k) {
      record = read32(image, r + 8 * k) == k && designates_string(image, read32(image, r + 8 * k + 4));
    }
    if (record) table.emplace(fmt::format("text.{:08x}", r), record_slots(static_cast<std::uint32_t>(r)));
  }
  if (image.size() >= kUiStringTables + 5 * kUiStringTableSize) {
    for (std::uint32_t j = 0; j < kUiStringCount; ++j) {
      TextSlots slots{};
      bool valid = true;
      for (std::uint32_t k = 0; k < 5 && valid; ++k) {
        slots[k] = kUiStringTables + 4 * j + kUiStringTableSize * k;
        valid = designates_string(image, read32(image, slots[k]));
      }
      if (valid) table.emplace(fmt::format("ui.{:04x}", j), slots);
    }
  }
  return table;
}

std::optional<SlotMatch> find_matching_slot(const TextSlots& slots, std::span<const std::uint8_t> image,
                                            std::string_view text) {
  // The text as bytes, when every character is U+0000..U+00FF.
  std::string narrow;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c || *c > 0xFF) return std::nullopt;
    narrow.push_back(static_cast<char>(*c));
  }
  for (std::uint32_t slot : slots) {
    const std::uint32_t pointer = read32(image, slot);
    if (rom_string_at(image, pointer) == std::string_view(narrow)) return SlotMatch{slot, pointer};
  }
  return std::nullopt;
}

bool uses_custom_glyph(std::string_view text, const Font& font) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (font.characters.contains(*c)) return true;
  }
  return false;
}

bool has_control_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

std::string prefixed_error(std::string_view id, std::string_view cause) { return fmt::format("{}: {}", id, cause); }

// ---------------------------------------------------------------------------
// Custom glyphs in the cartridge image.

const std::vector<FontPointerWord>& font_pointer_words() {
  static const auto words = [] {
    std::vector<FontPointerWord> out;
    for (const auto& t : tile_tables())
      for (std::uint32_t w : t.words) out.push_back({w, kCartridgeBase + t.offset});
    out.push_back({kByteCellFontWord, kCartridgeBase + kByteCellFont});
    out.push_back({kByteCellWidthsWord, kCartridgeBase + kByteCellWidths});
    for (const auto& t : colour_tables()) {
      for (std::uint32_t w : t.cell_words) out.push_back({w, kCartridgeBase + t.cells});
      for (std::uint32_t w : t.width_words) out.push_back({w, kCartridgeBase + t.widths});
    }
    return out;
  }();
  return words;
}

void patch_rom_fonts(std::vector<std::uint8_t>& image, const Font& font, const ColorFont& color_font,
                     const FontVariants& variants) {
  // The tables are read from the verified image's own places; a pointer word
  // holding anything else means the image is no fresh derivation of it.
  for (const auto& word : font_pointer_words()) {
    if (read32(image, word.offset) != word.value) std::abort();
  }
  image.resize((image.size() + 3) & ~std::size_t{3}, 0);

  for (const auto& table : tile_tables()) {
    const Font& used = font_for(table.variant, font, variants);
    auto copy = copy_of(image, table.offset, kTileTableSize);
    for (std::size_t g = 0; g < used.rows.size(); ++g) {
      const auto tile = glyph_bitmaps(used, g, table.ink);
      copy.insert(copy.end(), tile.begin(), tile.end());
    }
    point_words(image, table.words, append(image, copy));
  }

  const Font& cutscene = font_for(Variant::Cutscene, font, variants);
  auto cells = copy_of(image, kByteCellFont, kByteCellFontSize);
  cells.resize(kByteCellFontSize + kWidthTableSize);
  std::copy_n(image.begin() + kByteCellWidths, kWidthTableSize, cells.begin() + kByteCellFontSize);
  const auto& codes = free_custom_codes();
  for (std::size_t i = 0; i < std::min(cutscene.rows.size(), kFreeCustomCodes); ++i) {
    const std::size_t cell = codes[i] - 32u;
    const auto tile = glyph_bitmaps(cutscene, i, 2);
    for (std::size_t k = 0; k < tile.size(); ++k) {
      cells[cell * 64 + 2 * k] = tile[k] & 0xF;
      cells[cell * 64 + 2 * k + 1] = tile[k] >> 4;
    }
    cells[kByteCellFontSize + cell] = static_cast<std::uint8_t>(cutscene.width);
  }
  const std::uint32_t byte_cells = append(image, cells);
  write32(image, kByteCellFontWord, byte_cells);
  write32(image, kByteCellWidthsWord, byte_cells + static_cast<std::uint32_t>(kByteCellFontSize));

  for (const auto& table : colour_tables()) {
    auto copy = copy_of(image, table.cells, kColourCellsSize);
    copy.resize(kColourCellsSize + kWidthTableSize);
    std::copy_n(image.begin() + table.widths, kWidthTableSize, copy.begin() + kColourCellsSize);
    const std::size_t glyphs = std::min({font.rows.size(), color_font.tiles.size(), color_font.widths.size(),
                                          kFreeCustomCodes});
    for (std::size_t i = 0; i < glyphs; ++i) {
      const std::size_t cell = codes[i] - 32u;
      for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t shade = color_font.tiles[i][b];
        copy[cell * 256 + b] = table.remap ? kColourRemap[shade & 0xF] : shade;
      }
      copy[kColourCellsSize + cell] = color_font.widths[i];
    }
    const std::uint32_t at = append(image, copy);
    point_words(image, table.cell_words, at);
    point_words(image, table.width_words, at + static_cast<std::uint32_t>(kColourCellsSize));
  }
}

void text_glyph_hook(Language& language, gba::Machine& machine, std::uint32_t key) {
  if (!language.extended || key != kGlyphLookupKey || machine.cpu.regs[0] != 0xFFFFFFFFu) return;
  const std::uint32_t code = machine.cpu.regs[1];
  const auto& codes = language.font.codes;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) {
      machine.cpu.regs[0] = static_cast<std::uint32_t>(kFirstCustomTile + i);
      ++language.glyph_calls;
      return;
    }
  }
}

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
