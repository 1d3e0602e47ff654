/*
 * Draws text on an SDL renderer as filled squares, one for each set bit of a glyph's 5x7 mask.
 * Both public text functions go through draw and differ only in the alpha they pass: the colour's
 * top byte or a fixed 255. The draw colour set for a text or rectangle stays on the renderer
 * afterwards.
 */
#include "src/desktop/bitmap_text.h"

#include "src/common/text.h"

namespace corvanta {

namespace {

Result<> draw(SDL_Renderer* renderer, int x, int y, std::string_view text, std::uint32_t colour, std::uint8_t alpha,
              int scale, const Font* font) {
  set_draw_colour(renderer, (colour & 0xFFFFFFu) | std::uint32_t{alpha} << 24);
  int k = 0;
  for (std::size_t pos = 0; pos < text.size(); ++k) {
    // Stays U+FFFD when the bytes do not decode; the one bad byte still takes a character cell.
    char32_t c = 0xFFFD;
    if (auto next = next_code_point(text, pos)) {
      c = *next;
    } else {
      ++pos;
    }
    std::optional<GlyphMask> mask;
    if (font != nullptr) mask = glyph_mask(*font, c);
    if (!mask) mask = builtin_glyph(c);
    for (int r = 0; r < 7; ++r) {
      for (int col = 0; col < 5; ++col) {
        // Bit 4 is the leftmost column, so a row of 0x10 lights only column 0.
        if (((*mask)[static_cast<std::size_t>(r)] >> (4 - col) & 1) == 0) continue;
        // The sixth column stays blank as the gap between characters. At scale 2, the character
        // with k = 3 starts at x + 36.
        const SDL_Rect rect{x + (6 * k + col) * scale, y + r * scale, scale, scale};
        if (SDL_RenderFillRect(renderer, &rect) != 0) return sdl_error();
      }
    }
  }
  return {};
}

}  // namespace

std::unexpected<Error> sdl_error() { return fail_text(SDL_GetError()); }

void set_draw_colour(SDL_Renderer* renderer, std::uint32_t colour) {
  SDL_SetRenderDrawColor(renderer, static_cast<Uint8>(colour), static_cast<Uint8>(colour >> 8),
                         static_cast<Uint8>(colour >> 16), static_cast<Uint8>(colour >> 24));
}

Result<> fill_rect(SDL_Renderer* renderer, std::uint32_t colour, SDL_Rect rect) {
  set_draw_colour(renderer, colour | 0xFF000000u);
  if (SDL_RenderFillRect(renderer, &rect) != 0) return sdl_error();
  return {};
}

Result<> draw_bitmap_text(SDL_Renderer* canvas, int x, int y, std::string_view text, std::uint32_t colour, int scale,
                          const Font* font) {
  return draw(canvas, x, y, text, colour, static_cast<std::uint8_t>(colour >> 24), scale, font);
}

Result<> draw_bitmap_text_colored(SDL_Renderer* renderer, int x, int y, std::string_view text, std::uint32_t colour,
                                  int scale, const Font* font) {
  return draw(renderer, x, y, text, colour, 255, scale, font);
}

}  // namespace corvanta
