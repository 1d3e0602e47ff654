// The game's text tables and fonts in the cartridge image, on the synthetic
// cartridge and on small hand-made images.
#include <gtest/gtest.h>

#include <algorithm>

#include "gba-core/src/exec.h"
#include "src/menus/localization.h"
#include "tests/support/game_cartridge.h"

namespace corvanta {
namespace {

using namespace testing::cartridge_names;

// Stores the value low byte first, the order the GBA reads words in, so 0x02000000 lands as 00 00
// 00 02. There is no bounds check: the caller must leave four bytes from the offset inside the
// image.
void put_word(Image& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(TextTables, SyntheticCartridgeHasTheGamesIds) {
  const Image& image = game_image();
  const TextTable table = scan_text_table(image);
  ASSERT_EQ(table.size(), kSupportedTextIdCount);
  EXPECT_EQ(table.begin()->first, "text.00100000");
  // The keys are sorted and "text." comes before "ui.", so the UI entries close the table.
  // Stepping back one more than their number from the end lands on the last text record.
  EXPECT_EQ(std::prev(table.end(), rom::kUiEntries + 1)->first,
            fmt::format("text.{:08x}", testing::text_record_offset(rom::kTextRecordCount - 1)));
  EXPECT_EQ(table.rbegin()->first, "ui.0269");
  // A record is five pairs of index word and string pointer, and a slot is the offset of the
  // pointer. For the record at 0x100000, language k has its slot at 0x100000 + 8 * k + 4.
  EXPECT_EQ(table.at("text.00100000"), (TextSlots{0x100004, 0x10000C, 0x100014, 0x10001C, 0x100024}));
  EXPECT_EQ(table.at("ui.0000"), (TextSlots{0xEC4324, 0xEC4CCC, 0xEC5674, 0xEC601C, 0xEC69C4}));
  // UI ids are not word positions: ui.0265 sits at word 613 of its table. The 2472 bytes added are
  // the distance from one language's table to the next, as between the first two slots of ui.0000.
  EXPECT_EQ(table.at("ui.0265")[1], 0xEC4324u + 4 * 613 + 2472);

  // Every slot reaches the game's text of its language.
  const auto& slots = table.at(fmt::format("text.{:08x}", testing::text_record_offset(12)));
  for (int k = 0; k < rom::kLanguages; ++k) {
    EXPECT_EQ(rom_string_at(image, word_at(image, slots[static_cast<std::size_t>(k)])), testing::game_text(12, k));
  }
  // An empty UI string is a valid entry.
  EXPECT_EQ(rom_string_at(image, word_at(image, table.at("ui.0258")[0])), "");
}

// Damage to one word in one language costs the whole id, so each case expects exactly one entry
// fewer.
TEST(TextTables, BrokenTablesChangeTheCount) {
  struct Case {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    std::size_t count;
  };
  // In a record, +32 is the index word of language 4 (8 * 4) and +12 the pointer of language 1 (8
  // + 4). In the UI tables, 4 * 5 picks word 5, in the third language's table for the first UI
  // case and in the first language's for the other.
  const std::vector<Case> cases = {
      {"index word 4 reads 5", testing::text_record_offset(7) + 32, 5, kSupportedTextIdCount - 1},
      {"a record's pointer below the cartridge", testing::text_record_offset(9) + 12, 0x02000000,
       kSupportedTextIdCount - 1},
      {"a UI pointer below the cartridge", rom::kUiTables + 2 * rom::kUiTableStride + 4 * 5, 0x100,
       kSupportedTextIdCount - 1},
      {"a UI pointer past the image", rom::kUiTables + 4 * 5, 0x09000000, kSupportedTextIdCount - 1},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the damage from adding up across cases.
    Image image = game_image();
    put_word(image, c.at, c.value);
    EXPECT_EQ(scan_text_table(image).size(), c.count) << c.what;
  }
  // Cut short of the UI tables: text records only.
  Image short_image(game_image().begin(), game_image().begin() + rom::kUiTables + 100);
  const TextTable table = scan_text_table(short_image);
  EXPECT_EQ(table.size(), rom::kTextRecordCount);
  EXPECT_TRUE(std::ranges::none_of(table, [](const auto& e) { return e.first.starts_with("ui."); }));
}

TEST(TextTables, RecordIdsAndStringLimits) {
  Image image(0x20000, 0);
  const std::uint32_t base = kCartridgeBase;
  // A record at 0x1A2C0 whose strings start at 0x1000, 0x2000, ...
  for (std::uint32_t k = 0; k < 5; ++k) {
    put_word(image, 0x1A2C0 + 8 * k, k);
    put_word(image, 0x1A2C0 + 8 * k + 4, base + 0x1000 * (k + 1));
    image[0x1000 * (k + 1)] = 'a';
  }
  // 4096 bytes before the zero at 0x7000 is the longest string.
  std::fill(image.begin() + 0x6000, image.begin() + 0x7000, 'x');
  // This run is 4097 bytes long, 0x8000 to 0x9000 inclusive, with its zero at 0x9001. Read from
  // 0x8000 it is one byte over the limit, and read from 0x8001 it just fits.
  std::fill(image.begin() + 0x8000, image.begin() + 0x9001, 'y');
  const TextTable table = scan_text_table(image);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table.begin()->first, "text.0001a2c0");
  EXPECT_EQ(rom_string_at(image, base + 0x6000)->size(), 4096u);
  EXPECT_FALSE(rom_string_at(image, base + 0x8000));
  EXPECT_EQ(rom_string_at(image, base + 0x8001)->size(), 4096u);
  // The addresses just outside both ends of the image must be refused; the last one inside is base
  // + 0x1FFFF.
  EXPECT_FALSE(rom_string_at(image, base - 1));
  EXPECT_FALSE(rom_string_at(image, base + 0x20000));
  // A string running into the end of the image has no zero.
  Image tail(16, 'z');
  EXPECT_FALSE(rom_string_at(tail, base));
}

TEST(TextTables, MatchingSlotsAndTextChecks) {
  const Image& image = game_image();
  const TextSlots slots = scan_text_table(image).at(fmt::format("text.{:08x}", testing::text_record_offset(4)));
  // "Text 4 FR É": the É as a character matches its Latin-1 byte.
  const auto fr = find_matching_slot(slots, image, "Text 4 FR \u00C9");
  ASSERT_TRUE(fr);
  EXPECT_EQ(fr->slot, slots[1]);
  EXPECT_EQ(fr->pointer, word_at(image, slots[1]));
  EXPECT_EQ(find_matching_slot(slots, image, "Text 4 EN")->slot, slots[0]);
  // The whole string has to match, so a mere prefix finds nothing. In the next check U+0100 has no
  // Latin-1 byte and cannot match either.
  EXPECT_FALSE(find_matching_slot(slots, image, "Text 4"));
  EXPECT_FALSE(find_matching_slot(slots, image, "Text 4 FR \u0100"));

  // The NUL case is built with a count because a plain "\0" literal would give an empty string.
  struct Case {
    std::string text;
    bool control;
  };
  // By code point: U+0405 is encoded D0 85, whose second byte is no control.
  const std::vector<Case> cases = {{"abc", false}, {"a\tb", true},      {"\x7F", true},       {"a\u0085", true},
                                   {"\u0405", false}, {"\u00A0é", false}, {std::string(1, '\0'), true}};
  for (const auto& c : cases) EXPECT_EQ(has_control_char(c.text), c.control) << c.text;
  EXPECT_EQ(prefixed_error("ui.0001", "Unsupported @ control marker"), "ui.0001: Unsupported @ control marker");
}

// A three-glyph font with an 8x8 shadowless main font.
Font three_glyphs() {
  // The order of the letters in the build_font call sets the glyph indexes, and with them the
  // codes from 0x80 up: Я is glyph 0, Ж is 1 and Ф is 2.
  Definition d{3, 2, false, {{"Я", {"#.#", ".#."}}, {"Ж", {"###", "#.#"}}, {"Ф", {".#.", "###"}}}, {{"я", "Я"}}};
  return build_font("ЯЖФ", d).value();
}

TEST(CustomGlyphs, PatchAppendsExtendedTablesAndRedirectsPointers) {
  const Image& original = game_image();
  const Font font = three_glyphs();
  const ColorFont colour = color_font_from_native(font);
  Image image = original;
  // The sizes appended here follow from the cells: 2816 is 88 tiles of 32 bytes, 14336 is 224
  // cells of 64 bytes and 57344 is 224 cells of 256 bytes. Each 224 is one width byte per cell.
  patch_rom_fonts(image, font, colour, {});
  // Appended: four 8x8 tables, the byte-cell font, two colour fonts.
  EXPECT_EQ(image.size(), original.size() + 4 * (2816 + 3 * 32) + 14336 + 224 + 2 * (57344 + 224));
  // The game's own data is untouched apart from the 40 pointer words.
  Image restored = image;
  restored.resize(original.size());
  // Cutting off the appended part and writing the original pointers back must give the original
  // image, which shows that no other byte was changed.
  for (const auto& word : font_pointer_words()) put_word(restored, word.offset, word.value);
  EXPECT_TRUE(restored == original);

  // Each 8x8 table: the original 88 tiles, then glyph tile i as tile 88 + i.
  const std::array<std::uint8_t, 4> inks = {13, 3, 3, 3};
  for (std::size_t t = 0; t < rom::glyph_tables().size(); ++t) {
    const auto& table = rom::glyph_tables()[t];
    const std::uint32_t target = word_at(image, table.pointer_words[0]);
    // Every pointer word of a table has to lead to the same copy, or parts of the game would go on
    // using the old glyphs.
    for (std::uint32_t w : table.pointer_words) EXPECT_EQ(word_at(image, w), target);
    const std::size_t at = target - kCartridgeBase;
    EXPECT_TRUE(std::equal(original.begin() + table.offset, original.begin() + table.offset + 2816, image.begin() + at));
    for (std::size_t g = 0; g < 3; ++g) {
      const auto tile = glyph_bitmaps(font, g, inks[t]);
      EXPECT_TRUE(std::equal(tile.begin(), tile.end(), image.begin() + at + 32 * (88 + g))) << t << " " << g;
    }
  }
  // Byte-cell font: cell 96 (code 0x80) holds glyph 0 one byte per pixel, ink 2.
  const std::size_t cells = word_at(image, rom::kByteCellFontWord) - kCartridgeBase;
  // The widths follow the cells directly: 224 * 64 = 0x3800.
  EXPECT_EQ(word_at(image, rom::kByteCellWidthsWord) - kCartridgeBase, cells + 0x3800);
  EXPECT_EQ(image[cells + 96 * 64 + 0], 2);  // "#.#"
  EXPECT_EQ(image[cells + 96 * 64 + 1], 0);
  EXPECT_EQ(image[cells + 96 * 64 + 2], 2);
  EXPECT_EQ(image[cells + 0x3800 + 96], 3);   // width of code 0x80
  EXPECT_EQ(image[cells + 0x3800 + 95], original[rom::kByteCellWidths + 95]);
  // Colour fonts: table 1 copies the cell, table 2 maps its shades.
  const std::array<std::uint8_t, 16> remap = {0, 5, 6, 7, 8, 10, 10, 12, 12, 9, 13, 14, 14, 14, 14, 5};
  for (std::size_t t = 0; t < 2; ++t) {
    const auto& table = rom::colour_tables()[t];
    const std::size_t at = word_at(image, table.cell_words[0]) - kCartridgeBase;
    // The widths start after 224 cells of 256 bytes, which is 0xE000.
    for (std::uint32_t w : table.width_words) EXPECT_EQ(word_at(image, w) - kCartridgeBase, at + 0xE000);
    for (std::size_t g = 0; g < 3; ++g) {
      for (std::size_t b = 0; b < 256; ++b) {
        const std::uint8_t shade = colour.tiles[g][b];
        // Only the second table goes through remap, where shade 1 becomes 5 and shade 6 becomes
        // 10. ASSERT ends the test at the first wrong pixel instead of reporting hundreds.
        ASSERT_EQ(image[at + (96 + g) * 256 + b], t == 0 ? shade : remap[shade]) << t << " " << g << " " << b;
      }
      EXPECT_EQ(image[at + 0xE000 + 96 + g], colour.widths[g]);
    }
    EXPECT_TRUE(std::equal(original.begin() + table.cells, original.begin() + table.cells + 96 * 256, image.begin() + at));
  }
}

TEST(CustomGlyphs, VariantsFeedTheirTables) {
  const Font font = three_glyphs();
  FontVariants variants;
  // The variant has 1x1 glyphs where the main font has 3x2, so tiles and widths tell which font
  // fed a table.
  variants.plain = build_font("ЯЖФ", Definition{1, 1, false, {{"Я", {"#"}}, {"Ж", {"#"}}, {"Ф", {"."}}}, {}}).value();
  variants.cutscene = variants.plain;
  Image image = game_image();
  patch_rom_fonts(image, font, color_font_from_native(font), variants);
  const auto table_at = [&](std::size_t t) { return word_at(image, rom::glyph_tables()[t].pointer_words[0]) - kCartridgeBase; };
  const auto plain_tile = glyph_bitmaps(*variants.plain, 0, 3);
  EXPECT_TRUE(std::equal(plain_tile.begin(), plain_tile.end(), image.begin() + table_at(1) + 32 * 88));
  const auto main_tile = glyph_bitmaps(font, 0, 3);
  // Table 2 has no variant set and keeps the main font. Both tiles are drawn with ink 3, so only
  // the font can make them differ.
  EXPECT_TRUE(std::equal(main_tile.begin(), main_tile.end(), image.begin() + table_at(2) + 32 * 88));
  const std::size_t cells = word_at(image, rom::kByteCellFontWord) - kCartridgeBase;
  EXPECT_EQ(image[cells + 0x3800 + 96], 1);  // the cutscene variant's width
}

TEST(CustomGlyphs, HookAnswersTheGuestLookup) {
  const Font font = three_glyphs();
  Image patched = game_image();
  patch_rom_fonts(patched, font, color_font_from_native(font), {});
  const Image& original = game_image();
  const std::uint32_t own_table = rom::glyph_tables()[0].offset;

  // The guest passes its own search result in r0 and the character code in r1. The hook steps in
  // only when r0 says nothing was found, and a custom code then gets tile 88 + (code - 0x80), so
  // 0x81 gives 89. Code 0x181 guards against looking at the low byte alone.
  struct Case {
    const char* what;
    bool extended;
    std::uint32_t key;
    std::uint32_t r0, r1;
    std::uint32_t tile;  // tile index the guest copies, or none
    std::uint64_t calls;
  };
  constexpr std::uint32_t kNone = 0xFFFFFFFF;
  const std::vector<Case> cases = {
      {"custom code 0x81", true, kGlyphLookupKey, kNone, 0x81, 89, 1},
      {"first custom code", true, kGlyphLookupKey, kNone, 0x80, 88, 1},
      {"game glyph found by the game", true, kGlyphLookupKey, 5, 0x81, 5, 0},
      {"not a custom code", true, kGlyphLookupKey, kNone, 0x41, kNone, 0},
      {"code beyond a byte", true, kGlyphLookupKey, kNone, 0x181, kNone, 0},
      {"pack glyphs not in use", false, kGlyphLookupKey, kNone, 0x81, kNone, 0},
      {"another guest address", true, 0x0802E191, kNone, 0x81, kNone, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = gba::Machine::create(patched);
    m.cpu.cpsr |= gba::kThumbBit;
    // The key is the routine's address with the Thumb bit set, so the program counter takes the
    // key minus one.
    m.cpu.regs[15] = kGlyphLookupKey - 1;
    m.cpu.regs[0] = c.r0;
    m.cpu.regs[1] = c.r1;
    Language language;
    language.font = font;
    language.extended = c.extended;
    // The hook has to run before the guest's code, which then carries on with the registers it
    // finds.
    text_glyph_hook(language, m, c.key);
    EXPECT_EQ(language.glyph_calls, c.calls);
    for (int i = 0; i < 20; ++i) m.step();
    // The guest's lookup copies the tile it was given from its glyph table.
    std::array<std::uint8_t, 32> expected{};
    // kNone is itself above 88 and needs its own test. In that case the expected tile stays all
    // zero, meaning that nothing was copied to video memory.
    if (c.tile >= 88 && c.tile != kNone) {
      expected = glyph_bitmaps(font, c.tile - 88, 13);
    } else if (c.tile != kNone) {
      std::copy_n(original.begin() + own_table + 32 * c.tile, 32, expected.begin());
    }
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), m.bus.vram.begin()));
  }
}

}  // namespace
}  // namespace corvanta
