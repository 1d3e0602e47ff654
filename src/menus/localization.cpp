/*
 * Compiles language packs against the verified cartridge image and installs them in a GBA machine.
 * A pack becomes fonts and texts, then a LanguageImage: new values for a fixed list of pointer
 * words, and an arena of bytes to lie behind the cartridge. That is either expanded into a whole
 * image or applied by a live switch, which also moves pointers the guest holds in memory and
 * registers. Both rely on the word order in ImageFacts, cached for the last image seen. The
 * remainder exports an editable English pack, lists packs, answers glyph lookups and reads
 * recorded language changes.
 */
#include "src/menus/localization.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "gba-core/src/exec.h"
#include "src/common/json_record.h"
#include "src/common/sha256.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/menus/glyph_data.h"
#include "src/menus/menu_text.h"
#include "src/menus/pack_names.h"
#include "src/menus/text_trace.h"
#include "src/platform/files.h"
#include "src/session/input_script.h"
#include "src/platform/process_info.h"
#include "src/session/rom_identity.h"

namespace corvanta {

namespace {

constexpr std::string_view kLanguagePrefix = "# language ";

// Longest cartridge string: its zero must lie within this many bytes.
constexpr std::size_t kMaxRomString = 4096;

// Little-endian and unchecked: the caller makes sure that at + 4 lies within the image. The bytes
// are widened before the shift so that a top byte of 0x80 or more does not shift into the sign of
// an int.
std::uint32_t read32(std::span<const std::uint8_t> image, std::size_t at) {
  return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
         static_cast<std::uint32_t>(image[at + 2]) << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

void write32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A pointer counts as a string when it lies in the cartridge and a zero byte follows soon enough;
// the text itself is not looked at.
bool designates_string(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  return rom_string_at(image, pointer).has_value();
}

// --- The game's font tables.

constexpr std::size_t kTileTableSize = 88 * 32;
// The game's tile tables hold 88 tiles of 32 bytes (2816 in all), so a glyph appended behind such
// a table gets tile number 88 plus its index. text_glyph_hook hands out the same numbers.
constexpr std::size_t kFirstCustomTile = 88;
// Cells of 64 bytes, one byte per pixel of an 8x8 glyph. Cell 0 belongs to character code 32,
// which is why patch_fonts subtracts 32 from a code.
constexpr std::size_t kByteCellFontSize = 224 * 64;
// The colour cells are 16x16 at one byte per pixel, so 256 bytes each, for the same 224 codes.
constexpr std::size_t kColourCellsSize = 224 * 256;
constexpr std::size_t kWidthTableSize = 224;

// Selects the pack font that extends a table; font_for supplies the main font where the pack has
// none of that kind.
enum class Variant : std::uint8_t { Antialiased, Plain, Dialogue, Cutscene };

// An 8x8 table of the game. Both offset and words are positions in the image, not guest addresses:
// the table's own place, and the places of the pointers that must follow when it is copied. The
// ink is passed to glyph_bitmaps for the glyphs added to this table.
struct TileTable {
  std::uint32_t offset;
  std::vector<std::uint32_t> words;
  Variant variant;
  std::uint8_t ink;
};

// Two tables take the Dialogue font, and one table may be reached from several words: all three
// words of the Plain table must move together, or some of the game's code would still read the
// table without the added glyphs.
const std::vector<TileTable>& tile_tables() {
  static const std::vector<TileTable> tables = {
      {0x346478, {0x2ADD8}, Variant::Antialiased, 13},
      {0x346F78, {0x4B74, 0x4F3C, 0x601C}, Variant::Plain, 3},
      {0x3478D8, {0x2E520}, Variant::Dialogue, 3},
      {0x346D78, {0x2E4F0}, Variant::Dialogue, 3},
  };
  return tables;
}

// In the cartridge the widths do not directly follow the cells: 0x84DA90 + 0x3800 is 0x851290,
// while the widths start at 0x851310. Hence the two are copied separately in patch_fonts and only
// there joined into one block.
constexpr std::uint32_t kByteCellFont = 0x84DA90;
constexpr std::uint32_t kByteCellWidths = 0x851310;
constexpr std::uint32_t kByteCellFontWord = 0x642CC;
constexpr std::uint32_t kByteCellWidthsWord = 0x642D0;

// A 16x16 font of the game with its width table. The two word lists are kept apart because the
// copied widths sit kColourCellsSize bytes after the copied cells and so need a different target.
struct ColourTable {
  std::uint32_t cells;
  std::uint32_t widths;
  std::vector<std::uint32_t> cell_words;
  std::vector<std::uint32_t> width_words;
  bool remap;  // shade indices pass through kColourRemap
};

// Indexed by a shade of 0 to 15, and not reversible: shades 5 and 6 both become 10, and shade 15
// becomes 5 just as shade 1 does.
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

// The pointer is set in each case of the switch, so a new Variant needs a case here too or the
// last line would follow a null pointer. The result refers into the arguments and lives no longer
// than they do.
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

// Unchecked: offset + size must not pass the image's end. For the font tables this holds because
// packs are compiled against an image of the expected digest.
std::vector<std::uint8_t> copy_of(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t size) {
  return {image.begin() + static_cast<std::ptrdiff_t>(offset),
          image.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// Works for both SmallImage and WholeImage, which offer the same members, so patch_fonts needs
// writing just once.
template <class Image>
void point_words(Image& image, const std::vector<std::uint32_t>& words, std::uint32_t target) {
  for (std::uint32_t word : words) image.set_word(word, target);
}

}  // namespace

// ---------------------------------------------------------------------------
// Text tables.

std::optional<std::string_view> rom_string_at(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  // Tested before the subtraction below, which would otherwise wrap a small pointer round to a
  // huge offset.
  if (pointer < kCartridgeBase) return std::nullopt;
  const std::size_t offset = pointer - kCartridgeBase;
  if (offset >= image.size()) return std::nullopt;
  // The extra byte leaves room for the zero: a string of 4096 bytes is accepted, one of 4097 is
  // not. Near the image's end the search stops at the last byte instead.
  const std::size_t room = std::min(image.size() - offset, kMaxRomString + 1);
  const void* zero = std::memchr(image.data() + offset, 0, room);
  if (zero == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - (image.data() + offset));
  // A view into the image itself, without the zero; it must not be used after the image's bytes
  // are changed or freed.
  return std::string_view(reinterpret_cast<const char*>(image.data() + offset), length);
}

// A record is five pairs of a language index and a string pointer, 8 bytes to a pair. The slots
// are the pointer halves, so the first lies at +4 and the last at +36.
TextSlots record_slots(std::uint32_t record) {
  return {record + 4, record + 12, record + 20, record + 28, record + 36};
}

// Finds the changeable texts by shape rather than from a list: records anywhere in the image, then
// the parallel UI string tables. The ids are built from the offset or the string index, so they
// stay the same for the same image.
TextTable scan_text_table(std::span<const std::uint8_t> image) {
  TextTable table;
  // A record takes 40 bytes, so the bound keeps the reads of all five pairs inside the image.
  // Records are looked for at multiples of four.
  for (std::size_t r = 0; r + 40 <= image.size(); r += 4) {
    bool record = true;
    for (std::uint32_t k = 0; k < 5 && record; ++k) {
      // The index is compared first, so the string search runs just for words that could start a
      // pair. In a run of zeros the first index fits, but the pointer 0 is below the cartridge and
      // the record is refused.
      record = read32(image, r + 8 * k) == k && designates_string(image, read32(image, r + 8 * k + 4));
    }
    if (record) table.emplace(fmt::format("text.{:08x}", r), record_slots(static_cast<std::uint32_t>(r)));
  }
  // An image too short for the five tables simply yields no UI strings; without this test the slot
  // reads below could pass its end.
  if (image.size() >= kUiStringTables + 5 * kUiStringTableSize) {
    for (std::uint32_t j = 0; j < kUiStringCount; ++j) {
      TextSlots slots{};
      bool valid = true;
      for (std::uint32_t k = 0; k < 5 && valid; ++k) {
        // The five languages have tables of equal size one after another, and string j has the
        // same place in each. A string is taken over only when all five pointers are good, since a
        // language rewrites all five.
        slots[k] = kUiStringTables + 4 * j + kUiStringTableSize * k;
        valid = designates_string(image, read32(image, slots[k]));
      }
      if (valid) table.emplace(fmt::format("ui.{:04x}", j), slots);
    }
  }
  return table;
}

// What a compile and a switch need to know of the verified image. A live
// switch compiles against the same image every time, so the facts are kept
// for the last image seen, with a copy of its bytes that tells whether the
// next image is the same (comparing is far cheaper than hashing and scanning
// 16 MiB again). The words a language may change: every text slot in table
// order, then the font pointer words.
struct ImageFacts {
  // Kept so that verified_image_facts can compare, and so that the facts remain usable after the
  // caller's image is gone.
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  TextTable table;
  std::vector<std::uint32_t> offsets;            // of the words
  std::vector<std::uint32_t> values;             // the words in this image
  // When an offset occurs twice the later entry wins. That agrees with writing the words out in
  // order, where the later write is the one that remains.
  std::unordered_map<std::uint32_t, std::size_t> index;  // offset -> its last word
  std::size_t slot_words = 0;                    // the text slots come first
};

namespace {

// The order in which offsets are collected here is a contract: compile_pack fills the text words
// by walking the same table, and slot_words marks where the font words begin.
std::shared_ptr<const ImageFacts> compute_image_facts(std::span<const std::uint8_t> image) {
  auto facts = std::make_shared<ImageFacts>();
  facts->bytes.assign(image.begin(), image.end());
  facts->sha256 = sha256_hex(image);
  facts->table = scan_text_table(image);
  for (const auto& [id, slots] : facts->table) facts->offsets.insert(facts->offsets.end(), slots.begin(), slots.end());
  facts->slot_words = facts->offsets.size();
  for (const auto& word : font_pointer_words()) facts->offsets.push_back(word.offset);
  facts->values.reserve(facts->offsets.size());
  for (std::size_t i = 0; i < facts->offsets.size(); ++i) {
    const std::uint32_t at = facts->offsets[i];
    // An image too small for the font words is refused by its digest before any use.
    facts->values.push_back(at + 4 <= image.size() ? read32(image, at) : 0);
    facts->index[at] = i;
  }
  return facts;
}

}  // namespace

// Returns shared facts, so a caller keeps its copy alive even when another image replaces the
// cached one in the meantime.
ImageFactsRef verified_image_facts(std::span<const std::uint8_t> image) {
  static std::mutex mutex;
  static std::shared_ptr<const ImageFacts> last;
  {
    std::lock_guard lock(mutex);
    // Sizes are compared first because memcmp needs equal lengths, and an empty image is let
    // through without it because its data pointer may be null.
    if (last && last->bytes.size() == image.size() &&
        (image.empty() || std::memcmp(last->bytes.data(), image.data(), image.size()) == 0)) {
      return last;
    }
  }
  // Computed without the lock, so a thread whose image is already cached need not wait for a hash
  // and scan. Two threads may both compute the facts; the later store stays cached and both
  // results are valid.
  auto facts = compute_image_facts(image);
  std::lock_guard lock(mutex);
  last = facts;
  return facts;
}

namespace {

// A derivation of the verified image kept small (LanguageImage): reads see
// the verified bytes with the words set so far, writes into the cartridge
// part go to the words, and appends to the arena.
struct SmallImage {
  // Both are references: the facts and the LanguageImage must outlive this object, and changes
  // land directly in the caller's LanguageImage.
  const ImageFacts& facts;
  LanguageImage& image;

  // Offsets run through the verified bytes and on into the arena as if they were one image. With
  // 100 verified bytes, offset 104 is arena byte 4.
  std::size_t size() const { return facts.bytes.size() + image.arena.size(); }
  std::uint32_t end_address() const { return static_cast<std::uint32_t>(kCartridgeBase + size()); }
  // A changed value is seen just when the read starts at that word's own offset; other reads of
  // the cartridge part give the verified bytes.
  std::uint32_t word(std::size_t at) const {
    const std::size_t base = facts.bytes.size();
    if (at >= base) return read32(image.arena, at - base);
    const auto found = facts.index.find(static_cast<std::uint32_t>(at));
    return found != facts.index.end() ? image.words[found->second] : read32(facts.bytes, at);
  }
  void set_word(std::size_t at, std::uint32_t value) {
    const std::size_t base = facts.bytes.size();
    if (at >= base) return write32(image.arena, at - base, value);
    const auto found = facts.index.find(static_cast<std::uint32_t>(at));
    // A language changes no other word of the verified image.
    if (found == facts.index.end()) std::abort();
    image.words[found->second] = value;
  }
  // Bytes of the cartridge part, with the words set so far.
  std::vector<std::uint8_t> copy(std::size_t offset, std::size_t length) const {
    std::vector<std::uint8_t> out = copy_of(facts.bytes, offset, length);
    // Goes through the words byte by byte, so a word lying across either edge of the range
    // contributes just the bytes inside it.
    for (std::size_t i = 0; i < facts.offsets.size(); ++i) {
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t at = facts.offsets[i] + b;
        if (at >= offset && at < offset + length) out[at - offset] = static_cast<std::uint8_t>(image.words[i] >> (8 * b));
      }
    }
    return out;
  }
  // The address is taken before the insertion, since afterwards end_address would point behind the
  // new bytes.
  std::uint32_t append(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t at = end_address();
    image.arena.insert(image.arena.end(), bytes.begin(), bytes.end());
    return at;
  }
  // The padding is worked out on the total size, so that the next guest address, not just the
  // arena offset, is a multiple of four: a total of 13 bytes grows to 16.
  void align() { image.arena.resize(((size() + 3) & ~std::size_t{3}) - facts.bytes.size(), 0); }
};

// A whole image as a vector, for patch_fonts.
struct WholeImage {
  // Refers to the caller's vector, which append and align make longer; iterators into it do not
  // survive those calls.
  std::vector<std::uint8_t>& bytes;

  std::uint32_t word(std::size_t at) const { return read32(bytes, at); }
  void set_word(std::size_t at, std::uint32_t value) { write32(bytes, at, value); }
  std::vector<std::uint8_t> copy(std::size_t offset, std::size_t length) const { return copy_of(bytes, offset, length); }
  std::uint32_t append(const std::vector<std::uint8_t>& more) { return corvanta::append(bytes, more); }
  void align() { bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0); }
};

// Appends copies of the game's font tables extended by the glyphs and points
// the font pointer words at them (patch_rom_fonts), on a whole or a small image.
template <class Image>
void patch_fonts(Image& image, const Font& font, const ColorFont& color_font, const FontVariants& variants) {
  // The tables are read from the verified image's own places; a pointer word
  // holding anything else means the image is no fresh derivation of it.
  for (const auto& word : font_pointer_words()) {
    // Consequently an image can be patched once: after the first pass the words point at the
    // copies, and a second pass stops here.
    if (image.word(word.offset) != word.value) std::abort();
  }
  // The strings appended before may end at any byte, so the first table copy needs padding to
  // start on a word boundary.
  image.align();

  for (const auto& table : tile_tables()) {
    const Font& used = font_for(table.variant, font, variants);
    auto copy = image.copy(table.offset, kTileTableSize);
    // Glyph g lands directly behind the game's tiles in row order. text_glyph_hook computes tile
    // numbers from the same order, so glyphs may not be left out or rearranged here.
    for (std::size_t g = 0; g < used.rows.size(); ++g) {
      const auto tile = glyph_bitmaps(used, g, table.ink);
      copy.insert(copy.end(), tile.begin(), tile.end());
    }
    // The copy is appended first because its address is known only then; the game's own table
    // stays untouched at its old place.
    point_words(image, table.words, image.append(copy));
  }

  const Font& cutscene = font_for(Variant::Cutscene, font, variants);
  // Here the table keeps its size. Custom glyphs overwrite the cells of codes listed as free,
  // instead of being added at the end.
  auto cells = image.copy(kByteCellFont, kByteCellFontSize);
  const auto widths = image.copy(kByteCellWidths, kWidthTableSize);
  cells.insert(cells.end(), widths.begin(), widths.end());
  const auto& codes = free_custom_codes();
  // Glyphs beyond the number of free codes get no cell in this table.
  for (std::size_t i = 0; i < std::min(cutscene.rows.size(), kFreeCustomCodes); ++i) {
    const std::size_t cell = codes[i] - 32u;
    const auto tile = glyph_bitmaps(cutscene, i, 2);
    // The bitmap packs two pixels into a byte, left one in the low half, while a cell spends a
    // byte on each. A packed 0x20 becomes the bytes 0 and 2.
    for (std::size_t k = 0; k < tile.size(); ++k) {
      cells[cell * 64 + 2 * k] = tile[k] & 0xF;
      cells[cell * 64 + 2 * k + 1] = tile[k] >> 4;
    }
    // The widths now start right behind the cells in the joined block. All glyphs of this font
    // share one width.
    cells[kByteCellFontSize + cell] = static_cast<std::uint8_t>(cutscene.width);
  }
  const std::uint32_t byte_cells = image.append(cells);
  image.set_word(kByteCellFontWord, byte_cells);
  image.set_word(kByteCellWidthsWord, byte_cells + static_cast<std::uint32_t>(kByteCellFontSize));

  for (const auto& table : colour_tables()) {
    auto copy = image.copy(table.cells, kColourCellsSize);
    const auto widths = image.copy(table.widths, kWidthTableSize);
    copy.insert(copy.end(), widths.begin(), widths.end());
    // Takes the smallest count so that no index below passes the end of the tiles, the widths or
    // the free codes, even if the fonts disagree in length.
    const std::size_t glyphs = std::min({font.rows.size(), color_font.tiles.size(), color_font.widths.size(),
                                          kFreeCustomCodes});
    for (std::size_t i = 0; i < glyphs; ++i) {
      const std::size_t cell = codes[i] - 32u;
      for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t shade = color_font.tiles[i][b];
        // The mask keeps the index inside the 16-entry table. For the table without remapping the
        // shade is stored as it is.
        copy[cell * 256 + b] = table.remap ? kColourRemap[shade & 0xF] : shade;
      }
      // Unlike the byte-cell font, colour glyphs each bring their own width.
      copy[kColourCellsSize + cell] = color_font.widths[i];
    }
    const std::uint32_t at = image.append(copy);
    point_words(image, table.cell_words, at);
    point_words(image, table.width_words, at + static_cast<std::uint32_t>(kColourCellsSize));
  }
}

}  // namespace

// Looks for a translation the cartridge already contains among the five languages of this text, so
// that it can be pointed at instead of stored again. The first matching slot wins.
std::optional<SlotMatch> find_matching_slot(const TextSlots& slots, std::span<const std::uint8_t> image,
                                            std::string_view text) {
  // The text as bytes, when every character is U+0000..U+00FF.
  std::string narrow;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    // A character above U+00FF, or malformed UTF-8, cannot equal a cartridge string. Accepted ones
    // shrink to one byte: U+00E9, two bytes in UTF-8, becomes 0xE9.
    if (!c || *c > 0xFF) return std::nullopt;
    narrow.push_back(static_cast<char>(*c));
  }
  for (std::uint32_t slot : slots) {
    const std::uint32_t pointer = read32(image, slot);
    // A slot whose pointer designates no string gives an empty optional, which compares unequal
    // even to an empty text.
    if (rom_string_at(image, pointer) == std::string_view(narrow)) return SlotMatch{slot, pointer};
  }
  return std::nullopt;
}

// Tells whether a text has a character the pack draws itself. compile_pack then skips the search
// for a cartridge string, because the text needs the pack's encoding.
bool uses_custom_glyph(std::string_view text, const Font& font) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      // Steps over a malformed byte and goes on, so that custom characters after it are still
      // found and the loop ends.
      ++pos;
      continue;
    }
    if (font.characters.contains(*c)) return true;
  }
  return false;
}

// Covers U+0000 to U+001F, U+007F and U+0080 to U+009F, so a tab or line break counts as well.
// compile_pack uses it to refuse such pack names.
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
// Loading and validation.

namespace {

constexpr std::string_view kLegacyFormat = "quillon-language-pack-v1";
constexpr std::string_view kLegacyScope = "confirmed-five-language-tables";

// What both pack forms contribute to a Language.
struct PackContent {
  // From here on compile_pack no longer needs to know which form the file had. The strings are
  // owned, not views into the file's bytes, which are moved away later.
  std::string language;
  std::string name;
  std::string fallback;
  TextMap entries;
  Font font;
  ColorFont color_font;
  FontVariants variants;
  TextMap menu;
};

// Reading accepts any number as the version, so the value is tested here, before any font is
// built.
Result<PackContent> compile_v2(PackV2 pack) {
  if (pack.version != 2) return fail("Unsupported language pack version");
  // Moves just the members that are finished. The alphabet and the font definitions stay in pack,
  // as the builders below still read them.
  PackContent out{std::move(pack.language), std::move(pack.name), std::move(pack.fallback), std::move(pack.entries),
                  {}, {}, {}, std::move(pack.menu)};
  auto font = build_font(pack.alphabet, pack.font);
  if (!font) return std::unexpected(font.error());
  out.font = std::move(*font);
  // Needs the finished main font as input, so it has to come after out.font is set.
  auto colour = build_color_font(pack.alphabet, out.font, pack.color_font);
  if (!colour) return std::unexpected(colour.error());
  out.color_font = std::move(*colour);
  // Pairs each definition with its place in out; the name is handed to build_font_variant
  // alongside. A font kind added to PackV2 needs a row here to have an effect.
  const std::pair<const char*, std::pair<const std::optional<Definition>*, std::optional<Font>*>> variants[] = {
      {"antialiased_font", {&pack.antialiased_font, &out.variants.antialiased}},
      {"plain_font", {&pack.plain_font, &out.variants.plain}},
      {"dialogue_font", {&pack.dialogue_font, &out.variants.dialogue}},
      {"cutscene_font", {&pack.cutscene_font, &out.variants.cutscene}},
  };
  for (const auto& [name, slot] : variants) {
    auto variant = build_font_variant(pack.alphabet, name, *slot.first);
    if (!variant) return std::unexpected(variant.error());
    *slot.second = std::move(*variant);
  }
  return out;
}

// A legacy pack carries no glyphs, menu texts or font variants. It gets the built-in glyph set,
// and with the variants empty font_for uses that set for all tables.
Result<PackContent> compile_legacy(LegacyPack pack) {
  // All three must match exactly; one general message covers them, so the caller does not learn
  // which one failed.
  if (pack.format != kLegacyFormat || pack.base_rom_sha256 != expected_rom_sha256() || pack.scope != kLegacyScope) {
    return fail("Unsupported legacy language pack");
  }
  auto font = legacy_font_data();
  if (!font) return std::unexpected(font.error());
  PackContent out{std::move(pack.language), std::move(pack.name), std::move(pack.fallback), std::move(pack.entries),
                  std::move(*font), {}, {}, {}};
  // Reads out.font, into which the glyph set has been moved by now; font itself is already
  // emptied.
  out.color_font = color_font_from_native(out.font);
  return out;
}

// Accepts 1 to 32 ASCII letters, digits and hyphens, whatever the locale: "pt-BR" passes, "pt_BR"
// does not. The shape is tested, not whether such a language exists.
bool valid_language_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 32 && std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// Parses the built-in data anew on each call and sends it through build_font, so it has to meet
// the same rules as a pack's own font.
Result<Font> legacy_font_data() {
  auto data = read_font_data(kLegacyFontData);
  if (!data) return std::unexpected(data.error());
  return build_font(data->alphabet, data->font);
}

namespace {

// Checks a pack completely and reduces it to words and an arena, without touching a machine. The
// facts are just read, so the same ones can serve many compiles.
Result<CompiledLanguage> compile_pack(std::vector<std::uint8_t> bytes, const ImageFacts& facts) {
  const std::span<const std::uint8_t> image = facts.bytes;
  // Tested before parsing, so the parser never sees an oversized file. read_language_pack_file
  // reads one byte past the limit to make this test work.
  if (bytes.size() > kMaxPackBytes) return fail("Language pack exceeds 4 MiB");
  // The fixed offsets of the font tables are valid for this one image, so nothing may be read
  // through them before the digest has matched.
  if (facts.sha256 != expected_rom_sha256()) return fail("Language packs require the verified USA ROM");
  auto file = read_pack_file(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!file) return std::unexpected(file.error());
  auto content = std::holds_alternative<PackV2>(*file) ? compile_v2(std::get<PackV2>(std::move(*file)))
                                                       : compile_legacy(std::get<LegacyPack>(std::move(*file)));
  if (!content) return std::unexpected(content.error());
  PackContent& pack = *content;
  // Uses pack.font, so it must run while the font is still in place; it is moved into the language
  // at the end.
  if (auto menu = validate_menu_texts(pack.menu, pack.font); !menu) return std::unexpected(menu.error());
  if (pack.fallback != "en") return fail("Only English fallback is supported");
  if (!valid_language_tag(pack.language) || trim_blank(pack.name).empty() || has_control_char(pack.name)) {
    return fail("Invalid language tag or name");
  }
  const TextTable& table = facts.table;
  if (table.size() != kSupportedTextIdCount) return fail("USA language table structure differs");
  // An unknown id stops the whole pack, but a missing one is fine: that text stays English.
  for (const auto& [id, translation] : pack.entries) {
    if (!table.contains(id)) return fail("Unknown text ID: {}", id);
  }

  CompiledLanguage compiled;
  Language& language = compiled.language;
  // Starting from the image's own values leaves the font words as patch_fonts expects them, and
  // they stay so when no custom glyph is used.
  compiled.image.words = facts.values;
  SmallImage runtime{facts, compiled.image};
  // Runs in step with facts.offsets, which was filled from this same table in the same order. The
  // loop must write five words for each text, translated or not, or later texts would get the
  // wrong pointers.
  std::size_t word = 0;
  for (const auto& [id, slots] : table) {
    const std::uint32_t english = read32(image, slots[0]);
    // English is the fallback: a text without an entry, or with an empty one, keeps this pointer
    // in all five slots.
    std::uint32_t pointer = english;
    const auto entry = pack.entries.find(id);
    if (entry != pack.entries.end() && !entry->second.empty()) {
      const std::string& translation = entry->second;
      std::optional<SlotMatch> own;
      // A cartridge string that matches costs no arena space and takes the language's own pointer,
      // without passing through the encoder or the token comparison below.
      if (!uses_custom_glyph(translation, pack.font)) own = find_matching_slot(slots, image, translation);
      if (own) {
        pointer = own->pointer;
      } else {
        auto encoded = encode_pack_string(translation, pack.font);
        if (!encoded) return std::unexpected(Error{prefixed_error(id, encoded.error().message)});
        const std::string_view english_text = rom_string_at(image, english).value_or("");
        // The @ and % tokens of the encoded text must equal those of the English one. A
        // translation that drops or changes one is refused with its text id.
        if (dynamic_tokens(encoded->bytes) != dynamic_tokens(english_text)) {
          return fail("{}: preserve dynamic @ and % tokens", id);
        }
        // When the bytes equal the English string, its pointer is kept and nothing is stored.
        if (encoded->bytes != english_text) {
          std::vector<std::uint8_t> text(encoded->bytes.begin(), encoded->bytes.end());
          // The encoded text gets a terminating zero, by which rom_string_at finds its end again.
          text.push_back(0);
          pointer = runtime.append(text);
        }
        // One text with custom glyphs is enough to make the language extended, and it stays so for
        // the remaining texts.
        language.extended = language.extended || encoded->custom_glyphs;
      }
      // Counts non-empty entries, including those that turned out to be a string the cartridge
      // already has.
      ++language.translated;
    }
    // All five slots get the same pointer, so the translation shows whichever language the game
    // itself is set to.
    for (std::size_t k = 0; k < slots.size(); ++k) compiled.image.words[word++] = pointer;
  }
  // Done after the texts, because only then is it known whether a custom glyph is used. Without
  // one the game's tables remain in force and the arena stays small.
  if (language.extended) patch_fonts(runtime, pack.font, pack.color_font, pack.variants);
  if (runtime.size() > kMaxRuntimeImage) return fail("Text arena exceeds cartridge address space");

  // The pack's source bytes go into the language, which is possible now that nothing reads from
  // them any more.
  language.bytes = std::move(bytes);
  language.label = fmt::format("{} ({})", pack.name, pack.language);
  // Copied before pack.font is moved below. A live switch may replace font and color_font by the
  // previous pack's, while the menu fonts stay those of this pack.
  language.menu_font = pack.font;
  language.menu_color_font = pack.color_font;
  language.font = std::move(pack.font);
  language.color_font = std::move(pack.color_font);
  language.font_variants = std::move(pack.variants);
  language.menu = std::move(pack.menu);
  return compiled;
}

// A compile with the whole runtime image.
Result<Language> compile_whole(std::vector<std::uint8_t> bytes, const ImageFacts& facts) {
  // The small form is compiled first and expanded only on success, so a faulty pack never costs a
  // copy of the cartridge.
  auto compiled = compile_pack(std::move(bytes), facts);
  if (!compiled) return std::unexpected(compiled.error());
  compiled->language.runtime_image = runtime_image_of(facts, compiled->image);
  return std::move(compiled->language);
}

}  // namespace

Result<Language> load_language_pack(std::vector<std::uint8_t> bytes, std::span<const std::uint8_t> image) {
  return compile_whole(std::move(bytes), *verified_image_facts(image));
}

Result<std::vector<std::uint8_t>> read_language_pack_file(const std::filesystem::path& file) {
  // One byte more than the limit is read, so that an oversized file arrives too long and
  // compile_pack refuses it. Cut off exactly at the limit, it would look like an acceptable or a
  // broken pack.
  auto bytes = platform::read_file_prefix(file, kMaxPackBytes + 1);
  if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), file));
  return bytes;
}

Result<Language> read_language_pack(const std::filesystem::path& file, std::span<const std::uint8_t> image) {
  auto bytes = read_language_pack_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  auto language = load_language_pack(std::move(*bytes), image);
  if (!language) return std::unexpected(with_context(language.error(), "{}: {}", utf8_lossy(file.native())));
  return language;
}

void write_language(const Language& language, std::string& out) { out += json::to_json(language); }

Result<std::optional<Language>> read_optional_language(std::string_view text) {
  return json::from_json<std::optional<Language>>(text);
}

// ---------------------------------------------------------------------------
// Live language switch.

namespace {

// Guest words that may hold pointers into texts or font tables.
struct GuestRange {
  std::uint32_t begin, end;  // guest addresses, end exclusive
};
// Scanned word by word after a switch: 1184, 528 and 320 words, or 2032 in total. The first two
// ranges lie in external work RAM (0x02), the last in internal work RAM (0x03).
constexpr GuestRange kPointerRanges[] = {{0x02026000, 0x02027280}, {0x02035B00, 0x02036340}, {0x03007B00, 0x03008000}};
constexpr std::uint32_t kGameLanguageIndex = 0x02035CC0;
constexpr std::uint32_t kTextRefreshWord = 0x0200142C;

// Font pointer words compared for the translation, with the table size that
// counts as their old length; the first four are the 8x8 glyph tables.
constexpr std::pair<std::uint32_t, std::uint32_t> kTranslatedFontWords[] = {
    {0x2ADD8, 2816}, {0x4B74, 2816}, {0x2E520, 2816}, {0x2E4F0, 2816}, {0x642CC, 0x3800},
    {0x642D0, 224},  {0x1770, 0xE000}, {0x1774, 224}, {0x1F18, 0xE000}, {0x1F1C, 224}};

// Describes one old block: where it is now, how far behind its old start a pointer still counts as
// part of it, and the greatest offset allowed in the new block.
struct Moved {
  std::uint32_t pointer;
  std::uint32_t old_length;
  std::uint32_t new_length;
};
// Old pointers with where they move, ascending by old pointer.
using PointerTranslation = std::vector<std::pair<std::uint32_t, Moved>>;

// Moves a word that points into an old block and returns other words unchanged. Suppose a text of
// length 10 at 0x08001000 is now at 0x09000000 with length 6: 0x08001004 becomes 0x09000004, and
// 0x08001008 becomes 0x09000006, the new text's zero. The list must be sorted for the search.
std::uint32_t translate(const PointerTranslation& moves, std::uint32_t w) {
  auto it = std::upper_bound(moves.begin(), moves.end(), w,
                             [](std::uint32_t v, const std::pair<std::uint32_t, Moved>& m) { return v < m.first; });
  // No block starts at or below the word, so there is no entry to step back to.
  if (it == moves.begin()) return w;
  --it;
  const std::uint32_t d = w - it->first;
  // An offset equal to the old length is still accepted, since a pointer may stand on the
  // terminating zero.
  if (d > it->second.old_length) return w;
  return it->second.pointer + std::min(d, it->second.new_length);
}

// Gives 0 where the pointer designates no string, so translate then moves pointers to the start of
// the new block.
std::uint32_t string_length(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  return static_cast<std::uint32_t>(rom_string_at(image, pointer).value_or("").size());
}

// Knows two memories: prefix 0x02 goes to external work RAM (256 KiB), and whatever else is passed
// goes to internal work RAM (32 KiB). Callers must not hand it addresses of other regions.
std::uint8_t* guest_bytes(gba::MemMap& bus, std::uint32_t address) {
  if (address >> 24 == 0x02) return bus.ewram.data() + (address & 0x3FFFF);
  return bus.iwram.data() + (address & 0x7FFF);
}

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// Moves the whole image into the machine, so the language holds no runtime image afterwards.
void install_language_image(Language& language, gba::Machine& machine) {
  machine.bus.swap_rom(gba::SharedRom::from_bytes(std::move(language.runtime_image)));
  language.runtime_image = {};
  // Read after the swap, so it is the version of the image just installed. switch_to_compiled
  // compares it to learn whether that image can be rewritten in place.
  language.image_version = machine.bus.rom.version;
}

std::vector<std::uint8_t> runtime_image_of(const ImageFacts& verified, const LanguageImage& image) {
  std::vector<std::uint8_t> bytes;
  // Room for a few more arenas, so that a switch in place seldom moves the 16 MiB.
  bytes.reserve(verified.bytes.size() + image.arena.size() + 0x40000);
  bytes.assign(verified.bytes.begin(), verified.bytes.end());
  // Written in order, so for an offset listed twice the later value remains, as the index in
  // ImageFacts expects.
  for (std::size_t i = 0; i < image.words.size(); ++i) write32(bytes, verified.offsets[i], image.words[i]);
  bytes.insert(bytes.end(), image.arena.begin(), image.arena.end());
  return bytes;
}

namespace {

// A null pack stands for the game's own language; it is compiled from a built-in pack text along
// the same path as a file.
std::vector<std::uint8_t> pack_or_original(const std::vector<std::uint8_t>* pack) {
  return pack ? *pack : std::vector<std::uint8_t>(kOriginalPackText.begin(), kOriginalPackText.end());
}

// A word of the guest that pointed into the old image: where it points now.
struct OldText {
  std::uint32_t pointer;
  std::uint32_t length;
  std::size_t now;  // the word whose new value it moves to
};

}  // namespace

// Yields the small form, which a live switch can apply without first building another whole image.
Result<CompiledLanguage> compile_language_image(const ImageFactsRef& verified, const std::vector<std::uint8_t>* pack) {
  return compile_pack(pack_or_original(pack), *verified);
}

Result<Language> compile_language_choice(std::span<const std::uint8_t> verified,
                                         const std::vector<std::uint8_t>* pack) {
  return compile_whole(pack_or_original(pack), *verified_image_facts(verified));
}

// The compile comes first, so a faulty pack returns its error with the machine and the installed
// language unchanged. A null pack also makes the switch restore the game's own text pointers.
Result<> switch_language(gba::Machine& machine, std::span<const std::uint8_t> verified,
                         std::optional<Language>& installed, const std::vector<std::uint8_t>* pack) {
  const ImageFactsRef facts = verified_image_facts(verified);
  auto compiled = compile_language_image(facts, pack);
  if (!compiled) return std::unexpected(compiled.error());
  return switch_to_compiled(machine, facts, installed, std::move(compiled->language), compiled->image, pack == nullptr);
}

Result<> switch_to_compiled(gba::Machine& machine, std::span<const std::uint8_t> verified,
                            std::optional<Language>& installed, Language next, bool original) {
  const ImageFactsRef facts = verified_image_facts(verified);
  // The words and the arena of the compiled image.
  const std::vector<std::uint8_t>& runtime = next.runtime_image;
  // A language whose image was already moved into a machine has none left and is refused here.
  if (runtime.size() < verified.size()) return fail("Language has no runtime image");
  LanguageImage image;
  image.words.reserve(facts->offsets.size());
  for (std::uint32_t at : facts->offsets) image.words.push_back(read32(runtime, at));
  // What lies behind the verified size is the arena. The words are read back at the known offsets,
  // so the pair equals the small form the image was built from.
  image.arena.assign(runtime.begin() + static_cast<std::ptrdiff_t>(verified.size()), runtime.end());
  // Freed only now: runtime is a reference to this vector and was read up to the line above.
  next.runtime_image = {};
  return switch_to_compiled(machine, facts, installed, std::move(next), image, original);
}

// Does the live switch in a fixed order: settle the words and the arena, note the old pointers,
// change the image, then move the guest's pointers. The single error return comes before the first
// change to the machine or to installed.
Result<> switch_to_compiled(gba::Machine& machine, const ImageFactsRef& verified_facts,
                            std::optional<Language>& installed, Language next, const LanguageImage& compiled,
                            bool original) {
  const ImageFacts& facts = *verified_facts;
  const std::span<const std::uint8_t> verified = facts.bytes;
  const std::size_t size = verified.size(), slot_words = facts.slot_words;
  // The previous pack's glyphs stay drawable until a pack brings its own.
  std::optional<LanguageImage> carried;
  if (!next.extended && installed && installed->extended) {
    next.font = installed->font;
    next.color_font = installed->color_font;
    next.font_variants = installed->font_variants;
    // A copy, because compiled belongs to the caller. As the new language is not extended, its
    // font words still hold the original values that patch_fonts insists on.
    carried = compiled;
    SmallImage small{facts, *carried};
    patch_fonts(small, next.font, next.color_font, next.font_variants);
  }
  const LanguageImage& image = carried ? *carried : compiled;
  if (original) next.label = kOriginalLabel;
  const std::vector<std::uint8_t>& tail = image.arena;
  const std::size_t arena = tail.size();

  // The new image: the compiled cartridge part, then the running image's
  // arenas, among which this language's arena is found again when it was
  // used before, else appended.
  gba::SharedRom& rom = machine.bus.rom;
  const std::span<const std::uint8_t> old_image = rom.bytes();
  const std::span<const std::uint8_t> old_arenas =
      old_image.size() > size ? old_image.subspan(size) : std::span<const std::uint8_t>();
  std::size_t at = 0;  // in the arenas
  // An empty arena needs no place and counts as found, which leaves the shift at 0.
  bool found = arena == 0;
  for (; !found && at + arena <= old_arenas.size(); at += 4) {
    // Comparing the first byte saves most calls of memcmp. Reusing an arena keeps the image from
    // growing when the user switches back and forth.
    found = old_arenas[at] == tail[0] && std::memcmp(old_arenas.data() + at, tail.data(), arena) == 0;
  }
  // The loop's step still runs after a match: a match at 8 leaves at on 12, so it goes back by one
  // step.
  if (found && arena != 0) at -= 4;
  if (!found) {
    // Rounds up the address behind the last arena. With a verified size divisible by four and 10
    // bytes of old arenas, the new one starts at 12.
    at = ((size + old_arenas.size() + 3) & ~std::size_t{3}) - size;
    if (size + at + arena > kMaxRuntimeImage) return fail("Language arenas exceed 32 MiB; current language retained");
  }
  // The compiled pointers assume that the arena begins right behind the cartridge. The shift is
  // how much further back it really lies.
  const auto shift = static_cast<std::uint32_t>(at);
  const std::uint32_t arena_start = static_cast<std::uint32_t>(kCartridgeBase + size);
  // The new value of each word: the game's own texts for the original, the
  // compiled language's pointers into its arena moved to where it lies.
  auto new_word = [&](std::size_t i) {
    // For the original the five slots get their five different values back; the compiled words
    // would show English in all of them. Pointers below the arena's start are cartridge addresses
    // and are not shifted.
    const std::uint32_t v = original && i < slot_words ? facts.values[i] : image.words[i];
    return v >= arena_start ? v + shift : v;
  };

  // Where the guest's words into old texts now point: the old side is read
  // before the image changes.
  const std::uint32_t language_index = std::min<std::uint32_t>(load32(guest_bytes(machine.bus, kGameLanguageIndex)), 4);
  std::vector<OldText> old_texts;
  for (std::size_t i = 0; i < slot_words; ++i) {
    // Texts occupy five neighbouring words. Going back to the original, old pointers move to the
    // slot of the game's current language: for i = 13 and language 1, k is 3 and now is 11.
    // Otherwise all five slots agree and the word itself will do.
    const std::size_t k = i % 5, now = original ? i - k + language_index : i;
    const std::uint32_t old = read32(old_image, facts.offsets[i]);
    // Words that keep their value need no move, and leaving them out keeps the translation list
    // short.
    if (old < kCartridgeBase || old == new_word(now)) continue;
    const auto text = rom_string_at(old_image, old);
    if (text) old_texts.push_back({old, static_cast<std::uint32_t>(text->size()), now});
  }
  std::array<std::uint32_t, std::size(kTranslatedFontWords)> old_fonts{};
  // Saved now because rewriting the image in place destroys the old values.
  for (std::size_t i = 0; i < old_fonts.size(); ++i) old_fonts[i] = read32(old_image, kTranslatedFontWords[i].first);

  // While the machine runs the image built for the installed language, that
  // image differs from the verified one only in the words: they are
  // rewritten in place. Otherwise the image is built from the verified one.
  std::vector<std::uint8_t> fresh;
  std::vector<std::uint8_t>* bytes = &fresh;
  const bool in_place = installed && installed->image_version == rom.version && old_image.size() >= size;
  if (in_place) {
    // From here old_image and old_arenas must not be read, as the bytes behind them are about to
    // change and may move.
    bytes = &rom.make_mut();
  } else {
    fresh.reserve(size + at + arena + 0x40000);
    fresh.assign(verified.begin(), verified.end());
    // The old arenas are carried over in the same order, so the place computed in at is right for
    // this image as well.
    fresh.insert(fresh.end(), old_arenas.begin(), old_arenas.end());
  }
  std::vector<std::uint8_t>& out = *bytes;
  if (!found) {
    // Fills the gap up to the aligned place with zeros before the arena goes in. When the arena
    // was found it is already there and the image keeps its length.
    out.resize(size + at, 0);
    out.insert(out.end(), tail.begin(), tail.end());
  }
  // Writes all words, also those the new language leaves alone, since the image may still hold
  // values of the previous one.
  for (std::size_t i = 0; i < facts.offsets.size(); ++i) write32(out, facts.offsets[i], new_word(i));
  const std::span<const std::uint8_t> new_image = out;

  // The first word seen with an old pointer says where it moves.
  std::ranges::stable_sort(old_texts, {}, &OldText::pointer);
  const auto repeated = std::ranges::unique(old_texts, {}, &OldText::pointer);
  old_texts.erase(repeated.begin(), repeated.end());
  PointerTranslation moves;
  moves.reserve(old_texts.size() + std::size(kTranslatedFontWords));
  for (const OldText& text : old_texts) {
    const std::uint32_t now = new_word(text.now);
    // The new length is read from the changed image, so this has to follow the word writes above.
    // The list comes out sorted because old_texts is sorted and free of repeats.
    moves.emplace_back(text.pointer, Moved{now, text.length, string_length(new_image, now)});
  }
  // Taken from the language being replaced, since its glyphs lengthened the old tables; installed
  // must therefore not be overwritten yet.
  const std::size_t installed_glyphs = installed ? installed->font.rows.size() : 0;
  for (std::size_t i = 0; i < std::size(kTranslatedFontWords); ++i) {
    const auto [word, length] = kTranslatedFontWords[i];
    const std::uint32_t old = old_fonts[i], now = read32(new_image, word);
    if (old == now) continue;
    // The first four tables grow by 32 bytes for each custom glyph: with 10 glyphs the old length
    // is 2816 + 320 = 3136. Pointers to added tiles are thus recognised too.
    const auto l = static_cast<std::uint32_t>(length + (i < 4 ? 32 * installed_glyphs : 0));
    auto at = std::ranges::lower_bound(moves, old, {}, &std::pair<std::uint32_t, Moved>::first);
    // Inserting at the lower bound keeps the list sorted for translate. Where a text started at
    // the same address, the font's move replaces it.
    if (at != moves.end() && at->first == old) {
      // Both lengths are equal, so a pointer into a table keeps its exact offset and is not cut
      // short as in a text.
      at->second = Moved{now, l, l};
    } else {
      moves.insert(at, {old, Moved{now, l, l}});
    }
  }
  for (const auto& range : kPointerRanges) {
    for (std::uint32_t a = range.begin; a < range.end; a += 4) {
      std::uint8_t* p = guest_bytes(machine.bus, a);
      // Values that fall into no old block are written back unchanged, so the words in these
      // ranges need not all be pointers.
      store32(p, translate(moves, load32(p)));
    }
  }
  // Covers r0 to r12, where code may hold a text or table address at this moment. The stack
  // pointer, link register and program counter are left as they are.
  for (int r = 0; r <= 12; ++r) machine.cpu.regs[r] = translate(moves, machine.cpu.regs[r]);
  store32(guest_bytes(machine.bus, kTextRefreshWord), 0);

  // Last use of fresh: new_image looks into it, so it may be moved only after the new lengths and
  // font words have been read.
  if (!in_place) machine.bus.swap_rom(gba::SharedRom::from_bytes(std::move(fresh)));
  next.runtime_image = {};
  // Taken after the image is in place, so that the next switch recognises it and can rewrite it
  // instead of building another.
  next.image_version = rom.version;
  installed = std::move(next);
  return {};
}

// ---------------------------------------------------------------------------
// The English export.

namespace {

// An existing en.json this program may add to.
bool accepted_export(const json::Value& doc) {
  if (!doc.is_object()) return false;
  const json::Value* version = doc.find("version");
  const json::Value* language = doc.find("language");
  const json::Value* entries = doc.find("entries");
  return version && version->is_number() && version->text == "2" && language && language->is_string() &&
         language->text == "en" && entries && entries->is_object();
}

// Cartridge bytes as ISO 8859-1 characters.
std::string latin1_text(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) append_utf8(out, b);
  return out;
}

}  // namespace

// Creates en.json or adds missing ids to it. The result is the path when the file was written, and
// an empty optional when there was nothing to do or the file is not for this function to change.
Result<std::optional<std::filesystem::path>> export_english_pack(const std::filesystem::path& languages,
                                                                 std::span<const std::uint8_t> image) {
  const std::filesystem::path target = languages / "en.json";
  auto before = platform::read_file(target);
  const bool existed = before.has_value();
  json::Value doc = json::Value::object();
  if (existed) {
    auto parsed = json::parse(json::skip_utf8_bom(
        std::string_view(reinterpret_cast<const char*>(before->data()), before->size())));
    // An unreadable or foreign document is not an error: it is left as it is and the caller learns
    // that nothing was written.
    if (!parsed || !accepted_export(*parsed)) return std::optional<std::filesystem::path>{};
    doc = std::move(*parsed);
  } else {
    doc.set("version", json::Value::from_u64(2));
    doc.set("language", json::Value::from_string("en"));
    doc.set("name", json::Value::from_string("English (editable)"));
    doc.set("alphabet", json::Value::from_string(""));
    doc.set("entries", json::Value::object());
  }
  if (sha256_hex(image) != expected_rom_sha256()) return fail("English export requires the verified USA ROM");
  const TextTable table = scan_text_table(image);
  if (table.size() != kSupportedTextIdCount) return fail("USA language table structure differs");

  std::size_t added = 0;
  json::Value& entries = *doc.find("entries");
  for (const auto& [id, slots] : table) {
    // Existing entries stay untouched, even empty ones, so the user's edits survive each run.
    if (entries.find(id) != nullptr) continue;
    entries.set(id, json::Value::from_string(latin1_text(rom_string_at(image, read32(image, slots[0])).value_or(""))));
    ++added;
  }
  if (doc.find("menu") == nullptr) doc.set("menu", json::Value::object());
  if (json::Value* menu = doc.find("menu"); menu->is_object()) {
    for (const auto& [id, english] : menu_catalog()) {
      if (menu->find(id) != nullptr) continue;
      menu->set(id, json::Value::from_string(english));
      ++added;
    }
  }
  // Leaves a complete file alone, so its formatting and time stamp do not change for nothing.
  if (existed && added == 0) return std::optional<std::filesystem::path>{};

  const std::string text = json::to_pretty_file_text(doc);
  // The finished text must pass the same loading as any pack before it reaches the disk, so faults
  // in existing entries also end the export here.
  if (auto check = load_language_pack(std::vector<std::uint8_t>(text.begin(), text.end()), image); !check) {
    return std::unexpected(check.error());
  }
  if (auto made = platform::create_directory_tree(languages); !made) return std::unexpected(made.error());
  // Written beside the target and renamed over it, so en.json is never seen
  // half-written.
  const std::filesystem::path temporary = languages / fmt::format(".en-additions-{}.tmp", platform::process_id());
  if (auto written = platform::write_new_file_synced(temporary, text); !written) {
    // A file of that name is already there, so this run leaves it alone and writes nothing.
    if (written.error().kind == ErrorKind::AlreadyExists) return std::optional<std::filesystem::path>{};
    return std::unexpected(written.error());
  }
  auto again = platform::read_file(target);
  // The target is read again just before the rename, which would replace it: its bytes must equal
  // those read at the start, or, for a new file, it must still be missing.
  const bool unchanged = existed ? (again && *again == *before) : !again && platform::is_not_found(again.error());
  if (!unchanged) {
    if (auto removed = platform::remove_file(temporary); !removed) return std::unexpected(removed.error());
    // Someone else created the file meanwhile, which serves the purpose as well; an existing file
    // that changed is reported instead, because its additions were not made.
    if (!existed) return std::optional<std::filesystem::path>{};
    return fail("English pack changed while adding new IDs; retry next startup");
  }
  if (auto renamed = platform::rename_file(temporary, target); !renamed) return std::unexpected(renamed.error());
  return std::optional<std::filesystem::path>(target);
}

// ---------------------------------------------------------------------------
// Pack discovery.

std::vector<LanguagePackInfo> discover_language_packs(const std::filesystem::path& folder,
                                                      std::span<const std::uint8_t> image) {
  // Loads each candidate completely, so a listed pack has passed all checks. Faulty packs are
  // reported on stderr and skipped, and a missing folder just gives an empty list.
  std::vector<LanguagePackInfo> packs;
  auto entries = platform::list_directory(folder, platform::LinkMode::Follow);
  if (!entries) {
    if (!platform::is_not_found(entries.error())) {
      fmt::print(stderr, "Language discovery: {}: {}\n", folder.string(), entries.error().message);
    }
    return packs;
  }
  for (const auto& entry : *entries) {
    if (entry.type != platform::EntryType::File || !is_valid_utf8(entry.name) || !is_pack_file_name(entry.name)) continue;
    auto language = read_language_pack(entry.path, image);
    if (!language) {
      fmt::print(stderr, "Language pack skipped: {}\n", language.error().message);
      continue;
    }
    // Keeps the file name, label and font. The rest of the language, with its whole runtime image,
    // is dropped before the next file.
    packs.push_back(LanguagePackInfo{entry.name, std::move(language->label), std::move(language->font)});
  }
  std::ranges::sort(packs, [](const LanguagePackInfo& a, const LanguagePackInfo& b) {
    // The file name settles the order of packs with equal labels, so the list does not depend on
    // the directory's order.
    return std::tie(a.label, a.file_name) < std::tie(b.label, b.file_name);
  });
  return packs;
}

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

// The image must still have its original font pointers, otherwise patch_fonts aborts. It grows at
// the end, and its own tables stay where they are.
void patch_rom_fonts(std::vector<std::uint8_t>& image, const Font& font, const ColorFont& color_font,
                     const FontVariants& variants) {
  WholeImage whole{image};
  patch_fonts(whole, font, color_font, variants);
}

// Steps in when the game's lookup has left 0xFFFFFFFF in r0 for the code in r1. A custom code gets
// the tile that patch_fonts appended for it, so the third glyph yields 88 + 2 = 90. For an unknown
// code r0 stays as it was.
void text_glyph_hook(Language& language, gba::Machine& machine, std::uint32_t key) {
  // Comes before the tests, so that calls which change nothing are traced as well.
  trace_glyph_call(machine, key);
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

// Normally the folder next to the executable. For a build under target/debug or target/release it
// is the one beside target: "target/release/game" gives "./languages", while "/opt/game/run" gives
// "/opt/game/languages".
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

// Reads lines such as "# language 120 null", which means the game's own text from frame 120 on.
// Other lines are ignored, but a malformed language line makes the whole result an error.
Result<std::vector<LanguageEvent>> parse_language_event_lines(std::string_view text) {
  std::vector<LanguageEvent> events;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(kLanguagePrefix)) continue;
    const std::string_view rest = line.substr(kLanguagePrefix.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid recorded language change");
    auto frame = parse_u64(rest.substr(0, blank));
    if (!frame) return std::unexpected(frame.error());
    // Frames may repeat but not go back, so the events can be played in the order of the lines.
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
