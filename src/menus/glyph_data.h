// Glyph tables the program carries itself (see glyph_data.cpp).
#pragma once

#include <array>
#include <string_view>

#include "src/menus/language_font.h"

namespace corvanta {

// 5x7 masks of U+0020..U+007C in code order.
extern const std::array<GlyphMask, 93> kBuiltinGlyphs;
// The mask drawn for characters without a glyph: a question mark with a flat
// top bar.
extern const GlyphMask kReplacementGlyph;
// The built-in glyph set of legacy packs, as `FontData` JSON text.
extern const std::string_view kLegacyFontData;

}  // namespace corvanta
