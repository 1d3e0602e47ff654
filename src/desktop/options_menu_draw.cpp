// The options menu's picture: drawn off-screen only after something changed,
// kept as the cached picture and shown from the menu texture every frame;
// in the cartridge's menu font over the pause menu's background, or in the
// built-in bitmap text on a plain panel.
#include <SDL.h>

#include <algorithm>

#include "src/common/text.h"
#include "src/desktop/bitmap_text.h"
#include "src/desktop/menu_drawing.h"
#include "src/menus/menu_text.h"
#include "src/desktop/options_menu.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kClear = rgb(13, 22, 39);
constexpr std::uint32_t kOptionsPanel = rgb(32, 51, 73);
constexpr std::uint32_t kTitle = rgb(255, 213, 92);
constexpr std::uint32_t kOptionsHint = rgb(169, 192, 208);
constexpr std::uint32_t kRowText = rgb(230, 237, 239);
constexpr std::uint32_t kHighlightText = rgb(255, 225, 128);
constexpr std::uint32_t kHighlightBar = rgb(53, 93, 114);
constexpr std::uint32_t kMessage = rgb(255, 184, 113);

// Whether every byte of the text has its own glyph in the menu font.
bool menu_font_spells(const MenuResources& r, const Result<std::string>& encoded) {
  return encoded && std::ranges::all_of(*encoded, [&](char c) {
           const auto b = static_cast<std::uint8_t>(c);
           return b >= 32 && GameMenu::glyph_cell(r, b) == b - 32u;
         });
}

// The menu's one text primitive: the cartridge's menu font when the menu
// has resources (a pack label its glyphs cannot spell stays in the pack's
// own 5x7 glyphs), else the bitmap text.
Result<void> draw_menu_label(const MenuResources* resources, SDL_Renderer* canvas, int x, int y,
                             std::string_view text, std::uint32_t colour, int scale, const Font* font = nullptr) {
  if (!resources) return draw_bitmap_text_colored(canvas, x, y, text, colour, scale, font);
  const std::string translated = translate_menu_text(resources->translations, text);
  const Font* menu_font = resources->menu_font ? &*resources->menu_font : nullptr;
  if (font && !menu_font_spells(*resources, encode_menu_text(translated, menu_font))) {
    return draw_bitmap_text_colored(canvas, x, y, translated, colour, scale, font);
  }
  return draw_menu_text(*resources, canvas, x, y, text, scale == 2 ? 1 : 2, x == 40 ? 290 : 690);
}

// A row's value as the bitmap text has room for it (31 characters): a
// longer one, such as a long pack name, ends with "...". The menu font
// clips its own way (fit_menu_bytes).
std::string clipped_value(std::string_view value) {
  if (utf8_length(value) <= 31) return std::string(value);
  return std::string(utf8_prefix(value, 28)) + "...";
}

const Font* pack_font(const OptionsMenu& m, std::string_view file_name) {
  for (const auto& pack : m.language_packs)
    if (pack.file_name == file_name) return &pack.font;
  return nullptr;
}

// The font of a row's texts: the pack's own on the language page, the
// chosen pack's for the main page's language value.
const Font* row_font(const OptionsMenu& m, std::size_t row, bool value) {
  if (m.page == OptionsPage::Language && row >= 1 && row <= m.language_packs.size()) {
    return &m.language_packs[row - 1].font;
  }
  if (m.page == OptionsPage::Main && row == 8 && value && m.language) return pack_font(m, *m.language);
  return nullptr;
}

// A small triangle at the right end of the rows, just above or below them,
// pointing up or down: the list goes on past the visible rows that way.
Result<void> draw_scroll_mark(SDL_Renderer* r, int top, bool up) {
  for (int i = 0; i < 5; ++i) {
    const int half = up ? 1 + 2 * i : 9 - 2 * i;
    if (auto w = fill_rect(r, kOptionsHint, {679 - half, top + 2 * i, 2 * half, 2}); !w) return w;
  }
  return {};
}

Result<void> draw_page(const OptionsMenu& m, SDL_Renderer* r) {
  const MenuResources* res = m.resources.get();
  set_draw_colour(r, kClear);
  SDL_RenderClear(r);
  if (res) {
    if (auto w = draw_menu_background(*res, r); !w) return w;
  } else if (auto w = fill_rect(r, kOptionsPanel, {20, 20, 680, 440}); !w) {
    return w;
  }
  if (auto w = draw_menu_label(res, r, 38, 36, options_title(m), kTitle, 3); !w) return w;
  if (auto w = draw_menu_label(res, r, 38, 74, options_subtitle(m), kOptionsHint, 2); !w) return w;
  const auto rows = options_rows(m);
  const std::size_t first = first_visible_row(m);
  if (first > 0) {
    if (auto w = draw_scroll_mark(r, 91, true); !w) return w;
  }
  if (rows.size() > first + kVisibleRows) {
    if (auto w = draw_scroll_mark(r, 381, false); !w) return w;
  }
  for (std::size_t v = first; v < rows.size() && v < first + kVisibleRows; ++v) {
    const int y = 104 + 25 * static_cast<int>(v - first);
    std::uint32_t colour = kRowText;
    if (v == m.selection) {
      if (auto w = fill_rect(r, kHighlightBar, {30, y, 660, 24}); !w) return w;
      colour = kHighlightText;
    }
    const auto& [label, value] = rows[v];
    if (auto w = draw_menu_label(res, r, 40, y + 5, label, colour, 2, row_font(m, v, false)); !w) return w;
    if (auto w = draw_menu_label(res, r, 302, y + 5, clipped_value(value), colour, 2, row_font(m, v, true)); !w) {
      return w;
    }
  }
  if (auto w = draw_menu_label(res, r, 38, 392, options_hint(m), kOptionsHint, 2); !w) return w;
  std::string message = options_message(m);
  if (res) message = translate_menu_text(res->translations, message);
  const auto lines = message_lines(message);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto w = draw_menu_label(res, r, 38, 420 + 17 * static_cast<int>(i), lines[i], kMessage, 2); !w) return w;
  }
  return {};
}

Result<std::shared_ptr<OptionsPicture>> render_picture(const OptionsMenu& m) {
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 720, 480, 24, SDL_PIXELFORMAT_RGB24);
  if (!surface) return sdl_error();
  auto picture = std::make_shared<OptionsPicture>(surface);
  SDL_Renderer* r = SDL_CreateSoftwareRenderer(surface);
  if (!r) return sdl_error();
  auto drawn = draw_page(m, r);
  if (drawn) SDL_RenderPresent(r);
  SDL_DestroyRenderer(r);
  if (!drawn) return std::unexpected(drawn.error());
  return picture;
}

}  // namespace

Result<void> draw_options_menu(OptionsMenu& menu, SDL_Renderer* canvas, SDL_Texture* menu_texture) {
  if (!menu.cached_picture) {
    auto picture = render_picture(menu);
    if (!picture) return std::unexpected(picture.error());
    SDL_Surface* s = (*picture)->surface;
    if (SDL_MUSTLOCK(s) || !s->pixels) return fail_text("Menu surface is locked");
    if (SDL_UpdateTexture(menu_texture, nullptr, s->pixels, s->pitch) != 0) return sdl_error();
    menu.cached_picture = std::move(*picture);
  }
  if (SDL_RenderSetLogicalSize(canvas, 720, 480) != 0) return sdl_error();
  set_draw_colour(canvas, kClear);
  SDL_RenderClear(canvas);
  if (SDL_RenderCopy(canvas, menu_texture, nullptr, nullptr) != 0) return sdl_error();
  return {};
}

}  // namespace corvanta
