// The program's own short texts drawn without a font file: every character a
// 5x7 mask, every lit pixel one filled square on an SDL renderer.
#pragma once

#include <cstdint>
#include <string_view>

#include <SDL.h>

#include "src/common/error.h"
#include "src/menus/language_font.h"

namespace corvanta {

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
