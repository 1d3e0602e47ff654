#include "tests/support/game_cartridge.h"

#include <array>

#include <fmt/format.h>

#include "src/menus/glyph_data.h"

#include "tests/support/sound_tables.h"

namespace corvanta::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kGuest = 0x08000000;
constexpr std::array<const char*, game_rom::kLanguages> kTags = {"EN", "FR", "DE", "ES", "IT"};

void put16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void add_word(CartridgeLayout& layout, std::uint32_t offset, std::uint32_t value) {
  layout.data.emplace_back(offset, words_le({value}));
}

// A block of `size` bytes whose byte i is pattern(i).
template <class F>
void add_block(CartridgeLayout& layout, std::uint32_t offset, std::size_t size, F pattern) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(pattern(i));
  layout.data.emplace_back(offset, std::move(bytes));
}

// The Latin-1 characters of the game's texts (¡ ¿ and the accented
// capitals the game's fonts hold): 5x7 drawings of ours, the accent in the
// top row over a letter five rows high, a row apart.
constexpr std::uint8_t kGrave = 0x08, kAcute = 0x02, kDiaeresis = 0x0A, kTilde = 0x0D;
constexpr std::array<std::uint8_t, 5> kA = {0x0E, 0x11, 0x1F, 0x11, 0x11}, kE = {0x1F, 0x10, 0x1E, 0x10, 0x1F},
                                      kI = {0x0E, 0x04, 0x04, 0x04, 0x0E}, kN = {0x11, 0x19, 0x15, 0x13, 0x11},
                                      kO = {0x0E, 0x11, 0x11, 0x11, 0x0E}, kU = {0x11, 0x11, 0x11, 0x11, 0x0E};
constexpr GlyphMask accented(std::uint8_t accent, const std::array<std::uint8_t, 5>& letter) {
  return {accent, 0x00, letter[0], letter[1], letter[2], letter[3], letter[4]};
}
constexpr std::array<std::pair<std::uint8_t, GlyphMask>, 17> kLatinGlyphs = {{
    {0xA1, {0x04, 0x00, 0x04, 0x04, 0x04, 0x04, 0x04}},  // ¡
    {0xBF, {0x04, 0x00, 0x04, 0x08, 0x10, 0x11, 0x0E}},  // ¿
    {0xC0, accented(kGrave, kA)},     {0xC1, accented(kAcute, kA)}, {0xC4, accented(kDiaeresis, kA)},
    {0xC8, accented(kGrave, kE)},     {0xC9, accented(kAcute, kE)}, {0xCC, accented(kGrave, kI)},
    {0xCD, accented(kAcute, kI)},     {0xCF, accented(kDiaeresis, kI)}, {0xD1, accented(kTilde, kN)},
    {0xD2, accented(kGrave, kO)},     {0xD3, accented(kAcute, kO)}, {0xD6, accented(kDiaeresis, kO)},
    {0xD9, accented(kGrave, kU)},     {0xDA, accented(kAcute, kU)}, {0xDC, accented(kDiaeresis, kU)},
}};

// The legible mask of menu-font cell `c` (code 32 + c), if it has one: the
// built-in glyphs of codes 32..124 and the Latin-1 letters.
const GlyphMask* legible_mask(std::size_t c) {
  if (c < kBuiltinGlyphs.size()) return &kBuiltinGlyphs[c];
  for (const auto& [code, mask] : kLatinGlyphs)
    if (code == c + 32) return &mask;
  return nullptr;
}

// Shade of byte `b` of a legible menu-font cell drawn from `mask`: the
// game's shades, body 1..3 in bands from the top and shadow 9.
std::size_t legible_cell_shade(const GlyphMask& mask, std::size_t b) {
  const std::size_t quarter = b / 64, x = (quarter % 2) * 8 + b % 8, y = (quarter / 2) * 8 + (b % 64) / 8;
  auto ink = [&](std::size_t px, std::size_t py) {
    if (px >= 10 || py < 1 || py >= 15) return false;
    return (mask[(py - 1) / 2] >> (4 - px / 2) & 1) != 0;
  };
  if (ink(x, y)) return y <= 6 ? 1 : (y <= 10 ? 2 : 3);
  return x >= 1 && y >= 1 && ink(x - 1, y - 1) ? 9 : 0;
}

}  // namespace

namespace game_rom {

const std::vector<PointedTable>& glyph_tables() {
  static const std::vector<PointedTable> tables = {
      {0x346478, {0x2ADD8}},
      {0x346F78, {0x4B74, 0x4F3C, 0x601C}},
      {0x3478D8, {0x2E520}},
      {0x346D78, {0x2E4F0}},
  };
  return tables;
}

const std::vector<ColourTable>& colour_tables() {
  static const std::vector<ColourTable> tables = {
      {0x8314D0,
       0x83F4D0,
       {0x1770, 0x1AD0, 0x1EC0, 0x206C, 0x20C8, 0x2230, 0x3DFC, 0x3E5C, 0x5C9C, 0x5DBC, 0x62DF0},
       {0x1774, 0x1AD4, 0x1EC4, 0x2070, 0x20CC, 0x2234, 0x3E00, 0x3E60, 0x5CA0, 0x5DC0, 0x62DF4}},
      {0x83F7B0, 0x84D7B0, {0x1F18, 0x20BC, 0x20F8, 0x3E54, 0x5CC4}, {0x1F1C, 0x20C0, 0x20FC, 0x3E58, 0x5CC8}},
  };
  return tables;
}

const std::vector<GuestMenu>& guest_menus() {
  static const std::vector<GuestMenu> menus = {
      {0x0832BEA0, 463, {463, 460, 14, 15, 152, 153, 154, 561}},
      {0x0832C3D0, 0, {8, 13, 12, 61, 9, 564}},
      {0x0832DB28, 564, {100, 101}},
      {0x0832ED50, 67, {14, 15}},
      {0x0832EFE8, 66, {152, 153, 154}},
      {0x0832F280, 561, {562, 152, 153, 154}},
      {0x0832F518, 61, {66, 67, 460, 561}},
  };
  return menus;
}

}  // namespace game_rom

// Regular texts: every eighth record carries a dynamic token "%1", the next a
// line break, the next the token "@2"; the other languages of every eighth
// record end in the Latin-1 capital É.
std::string game_text(std::size_t record, int language) {
  std::string text = fmt::format("Text {} {}", record, kTags[static_cast<std::size_t>(language)]);
  switch (record % 8) {
    case 1: text += " %1"; break;
    case 2: text[text.find(' ', 5)] = '\n'; break;
    case 3: text += " @2"; break;
    case 4:
      if (language != 0) text += " \xC9";
      break;
    default: break;
  }
  return text;
}

// Entry 600 is empty in every language; the others name entry and language.
std::string ui_text(std::size_t entry, int language) {
  if (entry == 600) return {};
  return fmt::format("UI {} {}", entry, kTags[static_cast<std::size_t>(language)]);
}

void add_text_tables(CartridgeLayout& layout) {
  using namespace game_rom;
  Bytes pool;
  auto intern = [&](const std::string& text) {
    const auto pointer = static_cast<std::uint32_t>(kGuest + kStringPool + pool.size());
    pool.insert(pool.end(), text.begin(), text.end());
    pool.push_back(0);
    return pointer;
  };
  std::vector<std::uint32_t> records;
  for (std::size_t n = 0; n < kTextRecordCount; ++n) {
    for (int k = 0; k < kLanguages; ++k) {
      records.push_back(static_cast<std::uint32_t>(k));
      records.push_back(intern(game_text(n, k)));
    }
  }
  for (int k = 0; k < kLanguages; ++k) {
    std::vector<std::uint32_t> table;
    for (std::size_t j = 0; j < kUiEntries; ++j) table.push_back(intern(ui_text(j, k)));
    layout.data.emplace_back(kUiTables + kUiTableStride * static_cast<std::uint32_t>(k), words_le(table));
  }
  layout.data.emplace_back(kTextRecords, words_le(records));
  layout.data.emplace_back(kStringPool, std::move(pool));
}

void add_fonts(CartridgeLayout& layout) {
  using namespace game_rom;
  // 8x8 tiles: tile t has ink (t mod 15) + 1 on one diagonal stripe.
  add_block(layout, kGlyphRegion, kGlyphRegionEnd - kGlyphRegion, [](std::size_t i) {
    const std::size_t t = i / 32, y = (i % 32) / 4, x = (i % 4) * 2;
    const std::size_t ink = t % 15 + 1;
    return ((x + y) % 3 == 0 ? ink : 0) | ((x + 1 + y) % 3 == 0 ? ink << 4 : 0);
  });
  for (const auto& table : glyph_tables())
    for (std::uint32_t word : table.pointer_words) add_word(layout, word, kGuest + table.offset);

  // Byte cells: a cross in shade 1; widths 3..8.
  add_block(layout, kByteCellFont, 224 * 64, [](std::size_t i) {
    const std::size_t y = (i % 64) / 8, x = i % 8;
    return (x == y || x == 7 - y) ? 1 : 0;
  });
  add_block(layout, kByteCellWidths, 224, [](std::size_t c) { return c % 6 + 3; });
  add_word(layout, kByteCellFontWord, kGuest + kByteCellFont);
  add_word(layout, kByteCellWidthsWord, kGuest + kByteCellWidths);

  // Colour cells: horizontal bands in shades 1..3, widths 2..9; the first
  // table (the pause menu's font, which the demo's titles use too) draws
  // codes 32..124 and the Latin-1 letters of the game's texts legibly
  // instead: the 5x7 glyph at twice its size in the body shades 1..3 with a
  // shade-9 shadow, 10 pixels wide (the space 6).
  for (const auto& table : colour_tables()) {
    const bool legible = &table == &colour_tables()[0];
    add_block(layout, table.cells, 224 * 256, [legible](std::size_t i) {
      const std::size_t c = i / 256, row = (i % 256) / 16;
      if (const GlyphMask* mask = legible ? legible_mask(c) : nullptr) return legible_cell_shade(*mask, i % 256);
      return (row + c) % 3 == 0 ? c % 3 + 1 : 0;
    });
    add_block(layout, table.widths, 224, [legible](std::size_t c) {
      if (legible && legible_mask(c)) return c == 0 ? 6 : 10;
      return static_cast<int>(c % 8 + 2);
    });
    for (std::uint32_t word : table.cell_words) add_word(layout, word, kGuest + table.cells);
    for (std::uint32_t word : table.width_words) add_word(layout, word, kGuest + table.widths);
  }
}

void add_menu_resources(CartridgeLayout& layout) {
  using namespace game_rom;
  // Menu font palette: a grey ramp, except the game's glyph shades: body
  // 1..3 light, outline 8 and shadow 9 dark (as a pack's own glyphs use them).
  Bytes palette(32);
  for (std::uint16_t i = 0; i < 16; ++i) {
    const std::uint16_t level = i >= 1 && i <= 3 ? 26 : (i == 8 || i == 9 ? 4 : i * 2);
    put16(palette, i * 2u, static_cast<std::uint16_t>(level * 0x0421));
  }
  layout.data.emplace_back(kMenuPalette, std::move(palette));
  // Background k: a 256-colour palette tinted by k, four 4-bit tiles and a
  // 30 x 20 map of them in a diagonal pattern.
  for (std::uint32_t k = 0; k < 3; ++k) {
    const std::uint32_t base = kBackgroundData + k * 0x2000;
    const std::uint32_t pal = base, tiles = base + 0x200, map = base + 0x400;
    Bytes p(512);
    for (std::uint16_t i = 0; i < 256; ++i)
      put16(p, i * 2u, static_cast<std::uint16_t>((i & 31) << (5 * k) | (31 - (i & 31)) << (5 * ((k + 1) % 3))));
    layout.data.emplace_back(pal, std::move(p));
    add_block(layout, tiles, 4 * 32, [](std::size_t i) {
      const std::size_t t = i / 32;
      return (t + 1) * 0x11;
    });
    Bytes m(30 * 20 * 2);
    for (std::uint16_t cell = 0; cell < 600; ++cell) put16(m, cell * 2u, static_cast<std::uint16_t>((cell % 30 + cell / 30) % 4));
    layout.data.emplace_back(map, std::move(m));
    const std::uint32_t record = kBackgroundRecords + k * kBackgroundRecordStride;
    add_word(layout, record + 0, kGuest + pal);
    add_word(layout, record + 8, kGuest + tiles);
    add_word(layout, record + 16, kGuest + map);
    add_word(layout, record + 20, 0x0014001E);
  }
}

void add_glyph_lookup(CartridgeLayout& layout) {
  // Thumb, from guest 0x0802DE66:
  //   cmp r0, #0 ; blt done ; ldr r2, =0x0802ADD8 ; ldr r2, [r2] ; lsl r3, r0, #5
  //   add r2, r2, r3 ; ldr r3, =0x06000000 ; ldmia r2!, {r4-r7} ; stmia r3!, {r4-r7}
  //   ldmia r2!, {r4-r7} ; stmia r3!, {r4-r7} ; done: b done ; nop
  //   .word 0x0802ADD8, 0x06000000
  const std::vector<std::uint16_t> code = {0x2800, 0xDB08, 0x4A05, 0x6812, 0x0143, 0x18D2, 0x4B04,
                                           0xCAF0, 0xC3F0, 0xCAF0, 0xC3F0, 0xE7FE, 0x46C0};
  const std::uint32_t at = game_rom::kGlyphLookupKey - 1 - kGuest;
  Bytes bytes(code.size() * 2);
  for (std::size_t i = 0; i < code.size(); ++i) put16(bytes, i * 2, code[i]);
  layout.data.emplace_back(at, std::move(bytes));
  layout.data.emplace_back(at + 0x1A, words_le({kGuest + game_rom::glyph_tables()[0].pointer_words[0], 0x06000000}));
}

// A record: title word at +0, item count at +20, item i's UI index at
// +28 + 32i; the other words are zero.
void add_guest_menus(CartridgeLayout& layout) {
  for (const auto& menu : game_rom::guest_menus()) {
    std::vector<std::uint32_t> words(7 + 8 * menu.items.size(), 0);
    words[0] = menu.title;
    words[5] = static_cast<std::uint32_t>(menu.items.size());
    for (std::size_t i = 0; i < menu.items.size(); ++i) words[7 + 8 * i] = menu.items[i];
    layout.data.emplace_back(menu.address - kGuest, words_le(words));
  }
}

CartridgeLayout game_cartridge_layout() {
  CartridgeLayout layout;
  layout.game_code = "KQVE";
  add_text_tables(layout);
  add_fonts(layout);
  add_menu_resources(layout);
  add_glyph_lookup(layout);
  add_guest_menus(layout);
  add_game_sounds(layout);
  return layout;
}

std::vector<std::uint8_t> build_game_cartridge() { return build_cartridge(game_cartridge_layout()); }

const std::vector<std::uint8_t>& game_image() {
  static const std::vector<std::uint8_t> image = build_game_cartridge();
  return image;
}

}  // namespace corvanta::testing
