// Drawing in the game's own menu font and backgrounds at 720 x 480 logical
// pixels: the rebuilt pause menu, and the primitives the options menu and
// the cheat panel share with it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/menus/game_menu.h"

struct SDL_Renderer;
struct SDL_Surface;

namespace corvanta {

// The background `background_index` at three times its size.
[[nodiscard]] Result<void> draw_menu_background(const MenuResources& resources, SDL_Renderer* canvas);
// The native-code text that fits in `room` pixels at `scale`: the whole
// text, else its longest beginning that fits with an ellipsis ("...") after
// it, else (no room for the ellipsis) the glyphs that fit. fit_menu tells
// how many leading bytes that keeps and whether the dots follow.
struct MenuFit {
  std::size_t kept = 0;
  bool dots = false;
};
[[nodiscard]] MenuFit fit_menu(const MenuResources& resources, std::string_view bytes, int scale, int room);
std::string fit_menu_bytes(const MenuResources& resources, std::string_view bytes, int scale, int room);
// Text in native menu codes from pen (x, y), each font pixel a square of
// `scale`, clipped by fit_menu_bytes to end by `limit`.
[[nodiscard]] Result<void> draw_menu_bytes(const MenuResources& resources, SDL_Renderer* canvas, int x, int y,
                                           std::string_view bytes, int scale, int limit);
// An English menu text, translated and encoded (a character the menu font
// lacks shows as "?").
[[nodiscard]] Result<void> draw_menu_text(const MenuResources& resources, SDL_Renderer* canvas, int x, int y,
                                          std::string_view english, int scale, int limit);
// The width of native-code text at scale 2, for centring.
int menu_text_width(const MenuResources& resources, std::string_view bytes);
// An English text translated and drawn in the 5x7 bitmap font (with the
// pack's menu font when it has one).
[[nodiscard]] Result<void> draw_translated_text(const MenuResources& resources, SDL_Renderer* canvas, int x, int y,
                                                std::string_view english, std::uint32_t colour, int scale);

// A 720 x 480 RGB24 picture: rows of `pitch` bytes.
struct MenuSurfacePixels {
  std::vector<std::uint8_t> bytes;
  int pitch = 0;
};

// What a drawing of the pause menu reads: two states of the same look draw
// the same pixels. The resources are shared and never changed once shared,
// so their address names them (held here, it is not reused).
struct MenuLook {
  std::shared_ptr<const MenuResources> resources;
  std::optional<MenuItems> items;
  std::uint32_t menu_address = 0;
  std::uint32_t title_word = 0;
  std::uint32_t selection = 0;
  bool saving = false;
  bool operator==(const MenuLook&) const = default;
};
MenuLook menu_look(const GameMenuState& state, std::shared_ptr<const MenuResources> resources);

// A 720 x 480 RGB24 software surface and its renderer, made on first use and
// kept, so that a menu shown frame after frame makes neither again.
struct MenuCanvas {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* renderer = nullptr;
  MenuCanvas() = default;
  MenuCanvas(const MenuCanvas&) = delete;
  MenuCanvas& operator=(const MenuCanvas&) = delete;
  ~MenuCanvas();
};

namespace GameMenu {

// The pause menu as its state shows it (or the saving screen), presented on
// the canvas; nothing without a mirrored menu.
[[nodiscard]] Result<void> draw(SDL_Renderer* canvas, const GameMenuState& state, const MenuResources& resources);
// Draws the menu on a fresh 720 x 480 RGB24 software surface and returns its
// pixels ("Menu surface is locked" when they cannot be read directly).
[[nodiscard]] Result<MenuSurfacePixels> render_picture(const GameMenuState& state, const MenuResources& resources);
// The same on `canvas`, cleared first, its pixels copied into `picture`.
[[nodiscard]] Result<void> render_picture_into(MenuCanvas& canvas, const GameMenuState& state,
                                               const MenuResources& resources, MenuSurfacePixels& picture);

}  // namespace GameMenu

}  // namespace corvanta
