// The game's font tables in the cartridge image: copies extended by a
// pack's glyphs, the pointer words moved onto them, and the guest's glyph
// lookup answered for the pack's own letters.
#include "src/menus/localization_parts.h"

#include <algorithm>
#include <array>

#include "gba-core/src/exec.h"
#include "src/menus/text_trace.h"

namespace corvanta {

using namespace localization_parts;

namespace {

// --- The game's font tables.

constexpr std::size_t kTileTableSize = 88 * 32;
// Number of the first tile behind the game's 88. Glyph i of a pack becomes tile 88 + i, so the
// order in which patch_image_fonts appends glyphs must match the order of the codes that
// text_glyph_hook searches.
constexpr std::size_t kFirstCustomTile = 88;
// The cell fonts hold 224 cells, one for each code from 32 to 255, and cannot grow; a pack's
// glyphs overwrite cells in the copy instead.
constexpr std::size_t kByteCellFontSize = 224 * 64;
constexpr std::size_t kColourCellsSize = 224 * 256;
constexpr std::size_t kWidthTableSize = 224;

enum class Variant : std::uint8_t { Antialiased, Plain, Dialogue, Cutscene };

// The offset and the words are both offsets into the image: the first is where the game's table
// lies, the others are the places that hold a pointer to it. The ink goes to glyph_bitmaps for
// each glyph drawn into this table.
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

// These are image offsets; kCartridgeBase is added wherever they are compared with a pointer. The
// game's widths do not directly follow its cells, which end at 0x84DA90 + 0x3800 = 0x851290, but
// in the patched copy they do.
constexpr std::uint32_t kByteCellFont = 0x84DA90;
constexpr std::uint32_t kByteCellWidths = 0x851310;
constexpr std::uint32_t kByteCellFontWord = 0x642CC;
constexpr std::uint32_t kByteCellWidthsWord = 0x642D0;

// Cells and widths have separate pointer words in the game, so both lists must move together or
// glyphs would be drawn with the widths of another table.
struct ColourTable {
  std::uint32_t cells;
  std::uint32_t widths;
  std::vector<std::uint32_t> cell_words;
  std::vector<std::uint32_t> width_words;
  bool remap;  // shade indices pass through kColourRemap
};

// Indexed by the shade of a colour glyph: shade 1 becomes 5, and shades 5 and 6 both become 10.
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

// A variant the pack does not bring falls back to its main font, so a table is patched in either
// case.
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
  // The address is taken before the insert, while the size still marks where the new bytes will
  // start.
  const auto at = static_cast<std::uint32_t>(kCartridgeBase + image.size());
  image.insert(image.end(), bytes.begin(), bytes.end());
  return at;
}

template <class Image>
void point_words(Image& image, const std::vector<std::uint32_t>& words, std::uint32_t target) {
  for (std::uint32_t word : words) image.set_word(word, target);
}

// A whole image as a vector, for patch_image_fonts.
struct WholeImage {
  // A reference, so patches and appended bytes go straight into the caller's vector.
  std::vector<std::uint8_t>& bytes;

  std::uint32_t word(std::size_t at) const { return read32(bytes, at); }
  void set_word(std::size_t at, std::uint32_t value) { write32(bytes, at, value); }
  std::vector<std::uint8_t> copy(std::size_t offset, std::size_t length) const { return copy_of(bytes, offset, length); }
  std::uint32_t append(const std::vector<std::uint8_t>& more) { return corvanta::append(bytes, more); }
  // Rounds the size up to a multiple of four with zero bytes: 5 becomes 8, and 8 stays 8.
  void align() { bytes.resize((bytes.size() + 3) & ~std::size_t{3}, 0); }
};

// Appends copies of the game's font tables extended by the glyphs and points
// the font pointer words at them (patch_rom_fonts), on a whole or a small image.
template <class Image>
void patch_image_fonts(Image& image, const Font& font, const ColorFont& color_font, const FontVariants& variants) {
  // The tables are read from the verified image's own places; a pointer word
  // holding anything else means the image is no fresh derivation of it.
  for (const auto& word : font_pointer_words()) {
    // This also stops a second patch of the same image, since the first one has already moved
    // these words.
    if (image.word(word.offset) != word.value) std::abort();
  }
  // Texts appended earlier can end at any byte, so the end is padded before tables are placed
  // there.
  image.align();

  for (const auto& table : tile_tables()) {
    const Font& used = font_for(table.variant, font, variants);
    auto copy = image.copy(table.offset, kTileTableSize);
    for (std::size_t g = 0; g < used.rows.size(); ++g) {
      const auto tile = glyph_bitmaps(used, g, table.ink);
      // Appending in glyph order puts glyph g at tile 88 + g, the number the glyph lookup hands to
      // the guest.
      copy.insert(copy.end(), tile.begin(), tile.end());
    }
    point_words(image, table.words, image.append(copy));
  }

  const Font& cutscene = font_for(Variant::Cutscene, font, variants);
  auto cells = image.copy(kByteCellFont, kByteCellFontSize);
  const auto widths = image.copy(kByteCellWidths, kWidthTableSize);
  // Cells and widths travel as one block, so the widths' address is the block's address plus the
  // size of the cells.
  cells.insert(cells.end(), widths.begin(), widths.end());
  const auto& codes = free_custom_codes();
  // Glyph i takes the cell of the i-th free code. Glyphs beyond kFreeCustomCodes get no cell here,
  // though the tile tables above still carry them.
  for (std::size_t i = 0; i < std::min(cutscene.rows.size(), kFreeCustomCodes); ++i) {
    // Cells start at code 32, so code 200 lies in cell 168.
    const std::size_t cell = codes[i] - 32u;
    const auto tile = glyph_bitmaps(cutscene, i, 2);
    for (std::size_t k = 0; k < tile.size(); ++k) {
      // Each tile byte packs two pixels, while a cell spends one byte on each. The low half comes
      // first: 0x21 becomes 1, 2.
      cells[cell * 64 + 2 * k] = tile[k] & 0xF;
      cells[cell * 64 + 2 * k + 1] = tile[k] >> 4;
    }
    cells[kByteCellFontSize + cell] = static_cast<std::uint8_t>(cutscene.width);
  }
  const std::uint32_t byte_cells = image.append(cells);
  image.set_word(kByteCellFontWord, byte_cells);
  image.set_word(kByteCellWidthsWord, byte_cells + static_cast<std::uint32_t>(kByteCellFontSize));

  for (const auto& table : colour_tables()) {
    auto copy = image.copy(table.cells, kColourCellsSize);
    const auto widths = image.copy(table.widths, kWidthTableSize);
    copy.insert(copy.end(), widths.begin(), widths.end());
    // The smallest count bounds the loop, so no glyph is taken without both its tile and its
    // width.
    const std::size_t glyphs = std::min({font.rows.size(), color_font.tiles.size(), color_font.widths.size(),
                                          kFreeCustomCodes});
    for (std::size_t i = 0; i < glyphs; ++i) {
      const std::size_t cell = codes[i] - 32u;
      for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t shade = color_font.tiles[i][b];
        // The mask keeps the index within the 16 entries of the remap table; without a remap the
        // shade is copied unchanged.
        copy[cell * 256 + b] = table.remap ? kColourRemap[shade & 0xF] : shade;
      }
      copy[kColourCellsSize + cell] = color_font.widths[i];
    }
    const std::uint32_t at = image.append(copy);
    point_words(image, table.cell_words, at);
    point_words(image, table.width_words, at + static_cast<std::uint32_t>(kColourCellsSize));
  }
}

}  // namespace

void localization_parts::patch_fonts(SmallImage& image, const Font& font, const ColorFont& color_font,
                                     const FontVariants& variants) {
  patch_image_fonts(image, font, color_font, variants);
}

// Pairs each pointer word with the value it holds in the verified image, built once on the first
// call. A table added above is picked up here by itself, and patch_image_fonts then checks its
// words before it moves them.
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

// The image grows at its end and must still hold the game's own font pointers, or the patch
// aborts.
void patch_rom_fonts(std::vector<std::uint8_t>& image, const Font& font, const ColorFont& color_font,
                     const FontVariants& variants) {
  WholeImage whole{image};
  patch_image_fonts(whole, font, color_font, variants);
}

// The call is traced before any check. An answer is given only when register 0 holds 0xFFFFFFFF,
// so any other result of the game's lookup stands. A code the pack does not know leaves the
// register as it was.
void text_glyph_hook(Language& language, gba::Machine& machine, std::uint32_t key) {
  trace_glyph_call(machine, key);
  if (!language.extended || key != kGlyphLookupKey || machine.cpu.regs[0] != 0xFFFFFFFFu) return;
  const std::uint32_t code = machine.cpu.regs[1];
  const auto& codes = language.font.codes;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (codes[i] == code) {
      // The code at index 3 gives tile 91. With duplicate codes the first one wins.
      machine.cpu.regs[0] = static_cast<std::uint32_t>(kFirstCustomTile + i);
      ++language.glyph_calls;
      return;
    }
  }
}

}  // namespace corvanta
