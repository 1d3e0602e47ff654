// The program's own short texts drawn without a font file: every character a
// 5x7 mask, every lit pixel one filled square on an SDL renderer.
#pragma once

#include <cstdint>
#include <string_view>

#include <SDL.h>

#include "src/common/error.h"
#include "src/menus/language_font.h"

namespace corvanta {

// An opaque colour in the 0xAABBGGRR form the drawing calls take.
constexpr std::uint32_t rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 0xFF000000u | std::uint32_t{b} << 16 | std::uint32_t{g} << 8 | r;
}

// SDL's last error text as a failure.
[[nodiscard]] std::unexpected<Error> sdl_error();

// Sets the renderer's draw colour, 0xAABBGGRR (its alpha byte included).
void set_draw_colour(SDL_Renderer* renderer, std::uint32_t colour);

// Fills the rectangle opaque in the colour; SDL's text on failure.
[[nodiscard]] Result<> fill_rect(SDL_Renderer* renderer, std::uint32_t colour, SDL_Rect rect);

// Draws `text` with its top-left corner at (x, y) in the renderer's logical
// coordinates; each character takes six columns of `scale` pixels. Colours
// are 0xAABBGGRR. Characters the pack `font` knows come from it, the rest
// from the built-in table. A failing fill ends the drawing with SDL's text.
[[nodiscard]] Result<> draw_bitmap_text(SDL_Renderer* canvas, int x, int y, std::string_view text,
                                        std::uint32_t colour, int scale, const Font* font = nullptr);
// The same, always fully opaque.
[[nodiscard]] Result<> draw_bitmap_text_colored(SDL_Renderer* renderer, int x, int y, std::string_view text,
                                                std::uint32_t colour, int scale, const Font* font = nullptr);

}  // namespace corvanta
