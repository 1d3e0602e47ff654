// The synthetic cartridge of the supported game: a 16 MiB image with the
// "KQVE" header and, at the cartridge offsets the program reads, structures
// of our own, small and regular. Each feature adds its structures as one
// section function; game_cartridge_layout() applies all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tests/support/cartridge_builder.h"

namespace corvanta::testing {

namespace game_rom {

// Text records and their strings (our own region of the image).
inline constexpr std::uint32_t kTextRecords = 0x100000;
inline constexpr std::size_t kTextRecordCount = 1156;
inline constexpr std::uint32_t kTextRecordSize = 40;
inline constexpr std::uint32_t kStringPool = 0x200000;
// The five UI string tables of 618 pointers each.
inline constexpr std::uint32_t kUiTables = 0xEC4324;
inline constexpr std::size_t kUiEntries = 618;
inline constexpr std::uint32_t kUiTableStride = 2472;
inline constexpr std::size_t kTextIdCount = kTextRecordCount + kUiEntries;  // 1774
inline constexpr int kLanguages = 5;

// The 8x8 glyph tables (they overlap in the image) and their pointer words.
inline constexpr std::uint32_t kGlyphRegion = 0x346478;
inline constexpr std::uint32_t kGlyphRegionEnd = 0x3483D8;
struct PointedTable {
  std::uint32_t offset;
  std::vector<std::uint32_t> pointer_words;
};
const std::vector<PointedTable>& glyph_tables();
// Byte-cell font, its widths and their pointer words.
inline constexpr std::uint32_t kByteCellFont = 0x84DA90;
inline constexpr std::uint32_t kByteCellWidths = 0x851310;
inline constexpr std::uint32_t kByteCellFontWord = 0x642CC;
inline constexpr std::uint32_t kByteCellWidthsWord = 0x642D0;
// The two colour fonts: cells, widths and pointer words of each.
struct ColourTable {
  std::uint32_t cells;
  std::uint32_t widths;
  std::vector<std::uint32_t> cell_words;
  std::vector<std::uint32_t> width_words;
};
const std::vector<ColourTable>& colour_tables();

// Pause-menu resources: the menu font palette and the three background
// records with their palettes, tiles and screen maps.
inline constexpr std::uint32_t kMenuPalette = 0x8312D0;
inline constexpr std::uint32_t kBackgroundRecords = 0xC98F60;
inline constexpr std::uint32_t kBackgroundRecordStride = 28;
inline constexpr std::uint32_t kBackgroundData = 0xCA0000;

// The seven guest menu records the pause menu follows: the title's UI index
// (0: the default title) and the items' UI indexes. The main pause menu's
// row 5 is the save entry, the save menu's row 1 its confirmation.
struct GuestMenu {
  std::uint32_t address;
  std::uint32_t title;
  std::vector<std::uint32_t> items;
};
const std::vector<GuestMenu>& guest_menus();

// The guest's glyph lookup: a routine whose tail, from this Thumb address on,
// copies 8x8 tile r0 of glyph table 1 to VRAM 0x06000000 (r0 = 0xFFFFFFFF,
// "not found", copies nothing) and then stops in a loop.
inline constexpr std::uint32_t kGlyphLookupKey = 0x0802DE67;

}  // namespace game_rom

// The game's own texts of the synthetic image, by language 0..4.
std::string game_text(std::size_t record, int language);
std::string ui_text(std::size_t entry, int language);
// Image offset of text record n.
constexpr std::uint32_t text_record_offset(std::size_t n) {
  return game_rom::kTextRecords + static_cast<std::uint32_t>(n) * game_rom::kTextRecordSize;
}

// Sections: each adds its structures to a layout.
void add_text_tables(CartridgeLayout& layout);
void add_fonts(CartridgeLayout& layout);
void add_menu_resources(CartridgeLayout& layout);
void add_glyph_lookup(CartridgeLayout& layout);
void add_guest_menus(CartridgeLayout& layout);
// The sound section, add_game_sounds, is in sound_tables.h.

// All sections on a "KQVE" layout of 16 MiB.
CartridgeLayout game_cartridge_layout();
std::vector<std::uint8_t> build_game_cartridge();
// One image built on first use and shared by the tests of a process.
const std::vector<std::uint8_t>& game_image();

// The little-endian 32-bit word at an image offset.
inline std::uint32_t word_at(std::span<const std::uint8_t> image, std::size_t at) {
  return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
         static_cast<std::uint32_t>(image[at + 2]) << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

// The short names of the tests that read the cartridge's texts and fonts.
namespace cartridge_names {
namespace rom = game_rom;
using Image = std::vector<std::uint8_t>;
using testing::game_image;
using testing::word_at;
}  // namespace cartridge_names

}  // namespace corvanta::testing
