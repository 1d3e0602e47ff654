/*
 * Paints the pause menu onto a 720 by 480 software surface using filled rectangles, and copies the
 * result out as bytes. GameMenu::render_picture_into prepares the canvas and calls draw, which
 * lays down the background and then either the saving screen or the title, rows and hint. Menu
 * bytes are measured by fit_menu before draw_menu_bytes paints them glyph by glyph. The first SDL
 * failure ends the drawing and is returned to the caller.
 */
#include "src/desktop/menu_drawing.h"

#include <SDL.h>

#include <algorithm>
#include <memory>

#include "src/common/text.h"
#include "src/desktop/bitmap_text.h"
#include "src/menus/menu_text.h"

namespace corvanta {

namespace {

// Fills with the canvas's current colour, so callers set that first.
Result<void> fill(SDL_Renderer* canvas, int x, int y, int w, int h) {
  const SDL_Rect rect{x, y, w, h};
  if (SDL_RenderFillRect(canvas, &rect) != 0) return sdl_error();
  return {};
}

constexpr std::uint32_t kHighlightFill = rgb(12, 25, 60);
constexpr std::uint32_t kHighlightEdge = rgb(255, 235, 160);

// Centred at scale 2, never left of `margin`.
int centred(const MenuResources& r, std::string_view bytes, int margin) {
  // A width of 200 gives x 260; a width of 700 would give 10 and is moved to the margin.
  return std::max(margin, (720 - menu_text_width(r, bytes)) / 2);
}

Result<void> draw_menu_mode(SDL_Renderer* canvas, const GameMenuState& s, const MenuResources& r) {
  const std::string_view title = GameMenu::item_label(r, s.title_word != 0 ? s.title_word : 24);
  if (auto w = draw_menu_bytes(r, canvas, centred(r, title, 40), 26, title, 2, 680); !w) return w;
  const auto n = static_cast<std::uint32_t>(s.items->size());
  const std::uint32_t rows = GameMenu::total_rows(s);
  for (std::uint32_t row = 0; row < rows; ++row) {
    // Rows are 40 pixels apart and the highlight is 37 high, leaving a gap of three. Text at scale
    // 2 is 32 high and starts at y + 3, so it stays inside the outline.
    const int y = 88 + 40 * static_cast<int>(row);
    if (row == s.selection) {
      set_draw_colour(canvas, kHighlightFill);
      if (auto w = fill(canvas, 30, y, 660, 37); !w) return w;
      // The outline as four one-pixel fills: line drawing does not support
      // the 24-bit surface.
      set_draw_colour(canvas, kHighlightEdge);
      for (const SDL_Rect& edge : {SDL_Rect{30, y, 660, 1}, SDL_Rect{30, y + 36, 660, 1}, SDL_Rect{30, y, 1, 37},
                                   SDL_Rect{689, y, 1, 37}}) {
        if (auto w = fill(canvas, edge.x, edge.y, edge.w, edge.h); !w) return w;
      }
    }
    // Rows past the state's own items are the added ones: row n is the enhanced options entry, and
    // a later one is quit to desktop.
    const std::string_view text = row < n ? GameMenu::item_label(r, (*s.items)[row])
                             : row == n ? GameMenu::label(r, "enhanced_options")
                                        : GameMenu::label(r, "quit_to_desktop");
    // A row without a label still keeps its place and its highlight.
    if (text.empty()) continue;
    // The last argument is a right edge, not a width: 672 is 720 less the 48 margin.
    if (auto w = draw_menu_bytes(r, canvas, centred(r, text, 48), y + 3, text, 2, 672); !w) return w;
  }
  return draw_menu_bytes(r, canvas, 40, 434, GameMenu::label(r, "pause_hint"), 1, 680);
}

Result<void> draw_saving_screen(SDL_Renderer* canvas, const MenuResources& r) {
  if (auto w = draw_menu_bytes(r, canvas, 40, 32, GameMenu::label(r, "quit_to_desktop"), 2, 680); !w) return w;
  return draw_menu_bytes(r, canvas, 40, 180, GameMenu::label(r, "saving_game"), 2, 680);
}

}  // namespace

Result<void> draw_menu_background(const MenuResources& r, SDL_Renderer* canvas) {
  // An index past the end shows the last picture, so at least one must be present.
  const MenuPicture& picture = r.backgrounds[std::min<std::size_t>(r.background_index, r.backgrounds.size() - 1)];
  for (int y = 0; y < 160; ++y) {
    const std::uint32_t* row = picture.data() + y * 240;
    // Neighbouring pixels of one colour are merged into a single fill, each source pixel being 3
    // by 3 on the canvas. Ten equal pixels at the left edge become one 30 by 3 rectangle.
    for (int x0 = 0; x0 < 240;) {
      int x1 = x0 + 1;
      while (x1 < 240 && row[x1] == row[x0]) ++x1;
      set_draw_colour(canvas, row[x0]);
      if (auto w = fill(canvas, 3 * x0, 3 * y, 3 * (x1 - x0), 3); !w) return w;
      x0 = x1;
    }
  }
  return {};
}

// Text that fits whole gets no dots. Otherwise room for three dots is set aside first, then glyphs
// are kept while they fit. With a step of 16 and a room of 100, eight glyphs need 128, so 48 goes
// to the dots and three glyphs are kept, 96 in all. If even the dots do not fit, the text is just
// cut.
MenuFit fit_menu(const MenuResources& r, std::string_view bytes, int scale, int room) {
  const auto step = [&](char c) { return scale * (r.font_widths[GameMenu::glyph_cell(r, static_cast<std::uint8_t>(c))] + 2); };
  int whole = 0;
  for (char c : bytes) whole += step(c);
  if (whole <= room) return {bytes.size(), false};
  const int ellipsis = 3 * step('.');
  const bool dots = ellipsis <= room;
  std::size_t kept = 0;
  for (int used = dots ? ellipsis : 0; kept < bytes.size() && used + step(bytes[kept]) <= room; ++kept)
    used += step(bytes[kept]);
  return {kept, dots};
}

// Returns the shortened bytes themselves, by the same rule draw_menu_bytes applies when painting.
std::string fit_menu_bytes(const MenuResources& r, std::string_view bytes, int scale, int room) {
  const MenuFit fit = fit_menu(r, bytes, scale, room);
  return std::string(bytes.substr(0, fit.kept)) + (fit.dots ? "..." : "");
}

Result<void> draw_menu_bytes(const MenuResources& r, SDL_Renderer* canvas, int x, int y, std::string_view text,
                             int scale, int limit) {
  const MenuFit fit = fit_menu(r, text, scale, limit - x);
  // Indexes from fit.kept onward stand for the three dots.
  for (std::size_t i = 0; i < fit.kept + (fit.dots ? 3 : 0); ++i) {
    const char c = i < fit.kept ? text[i] : '.';
    const std::size_t j = GameMenu::glyph_cell(r, static_cast<std::uint8_t>(c));
    // Must equal the step in fit_menu, or the painted text would no longer end where it was
    // measured to.
    const int step = scale * (r.font_widths[j] + 2);
    const std::uint8_t* cell = r.font_atlas.data() + j * kMenuGlyphBytes;
    for (int py = 0; py < 16; ++py) {
      for (int px = 0; px < 16; ++px) {
        const std::uint8_t shade = cell[color_cell_index(static_cast<std::size_t>(px), static_cast<std::size_t>(py))];
        // Shade 0 is transparent and leaves the background visible.
        if (shade == 0) continue;
        set_draw_colour(canvas, r.font_palette[std::min<std::uint8_t>(shade, 15)]);
        if (auto w = fill(canvas, x + scale * px, y + scale * py, scale, scale); !w) return w;
      }
    }
    x += step;
  }
  return {};
}

// Measures at scale 2 only: a glyph of width 6 takes 2 * 6 + 4 = 16, the same step draw_menu_bytes
// uses at that scale.
int menu_text_width(const MenuResources& r, std::string_view bytes) {
  int width = 0;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    // Codes below 32 take the room of a space.
    width += 2 * r.font_widths[b < 32 ? 0 : GameMenu::glyph_cell(r, b)] + 4;
  }
  return width;
}

Result<void> draw_menu_text(const MenuResources& r, SDL_Renderer* canvas, int x, int y, std::string_view english,
                            int scale, int limit) {
  const std::string text = translate_menu_text(r.translations, english);
  const Font* font = r.menu_font ? &*r.menu_font : nullptr;
  std::string bytes;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    // Text that does not decode is stepped over by a byte, so the loop keeps moving.
    if (!next_code_point(text, pos)) ++pos;
    // Encoding one code point at a time limits a failure to a single question mark instead of
    // losing the whole text.
    auto encoded = encode_menu_text(std::string_view(text).substr(start, pos - start), font);
    bytes += encoded ? *encoded : std::string("?");
  }
  return draw_menu_bytes(r, canvas, x, y, bytes, scale, limit);
}

// Takes an explicit colour instead of the font palette, and does no shortening to a right edge.
Result<void> draw_translated_text(const MenuResources& r, SDL_Renderer* canvas, int x, int y,
                                  std::string_view english, std::uint32_t colour, int scale) {
  return draw_bitmap_text(canvas, x, y, translate_menu_text(r.translations, english), colour, scale,
                          r.menu_font ? &*r.menu_font : nullptr);
}

MenuLook menu_look(const GameMenuState& s, std::shared_ptr<const MenuResources> resources) {
  return MenuLook{std::move(resources), s.items, s.menu_address, s.title_word, s.selection, GameMenu::save_running(s)};
}

// The renderer draws into the surface, so it goes first. Either may be null if creation stopped
// halfway.
MenuCanvas::~MenuCanvas() {
  if (renderer) SDL_DestroyRenderer(renderer);
  if (surface) SDL_FreeSurface(surface);
}

namespace GameMenu {

Result<void> draw(SDL_Renderer* canvas, const GameMenuState& s, const MenuResources& r) {
  // Without items this succeeds and paints nothing, so render_picture_into then delivers an
  // all-zero picture.
  if (!s.items) return {};
  if (auto w = draw_menu_background(r, canvas); !w) return w;
  const bool saving = save_running(s);
  if (auto w = saving ? draw_saving_screen(canvas, r) : draw_menu_mode(canvas, s, r); !w) return w;
  // Flushes the queued fills into the surface, whose pixels render_picture_into reads next.
  SDL_RenderPresent(canvas);
  return {};
}

// Builds a canvas for this one picture; the bytes are copied out, so they outlive it.
Result<MenuSurfacePixels> render_picture(const GameMenuState& s, const MenuResources& r) {
  MenuCanvas canvas;
  MenuSurfacePixels picture;
  if (auto w = render_picture_into(canvas, s, r, picture); !w) return std::unexpected(w.error());
  return picture;
}

Result<void> render_picture_into(MenuCanvas& canvas, const GameMenuState& s, const MenuResources& r,
                                 MenuSurfacePixels& picture) {
  // Surface and renderer are created once and reused on later calls with the same canvas. If only
  // the renderer failed, the next call retries just that.
  if (!canvas.surface) {
    canvas.surface = SDL_CreateRGBSurfaceWithFormat(0, 720, 480, 24, SDL_PIXELFORMAT_RGB24);
    if (!canvas.surface) return sdl_error();
  }
  if (!canvas.renderer) {
    canvas.renderer = SDL_CreateSoftwareRenderer(canvas.surface);
    if (!canvas.renderer) return sdl_error();
  }
  SDL_Surface* surface = canvas.surface;
  if (SDL_MUSTLOCK(surface) || surface->pixels == nullptr) return fail("Menu surface is locked");
  // As a new surface is: all zero.
  std::fill_n(static_cast<std::uint8_t*>(surface->pixels), static_cast<std::size_t>(surface->pitch) * 480,
              std::uint8_t{0});
  if (auto w = draw(canvas.renderer, s, r); !w) return w;
  const auto* pixels = static_cast<const std::uint8_t*>(surface->pixels);
  // Copies whole rows including any padding, so readers must step by pitch rather than by 720 * 3
  // = 2160 bytes.
  picture.bytes.assign(pixels, pixels + static_cast<std::size_t>(surface->pitch) * 480);
  picture.pitch = surface->pitch;
  return {};
}

}  // namespace GameMenu

}  // namespace corvanta
