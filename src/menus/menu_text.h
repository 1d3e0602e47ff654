// The PC-side menu texts: the catalog of English texts by menu ID, their
// translation through an installed pack's "menu" map, their encoding into the
// game's menu-font codes and the validation of a pack's "menu" object.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"
#include "src/menus/language_font.h"

namespace corvanta {

using MenuCatalog = std::map<std::string, std::string>;

// The embedded catalog text (menu_catalog.cpp).
extern const std::string_view kMenuCatalogText;

// Menu ID -> English text; parsed once, on first use.
const MenuCatalog& menu_catalog();

// The text to show for a displayed English text: the pack's text for the
// catalog entry it matches (ignoring ASCII case, or through the entry's first
// placeholder), the catalog's own text when the pack has none, else unchanged.
std::string translate_menu_text(const std::map<std::string, std::string>& menu, std::string_view text);
// Codes of the game's menu font (capitals unless the pack font maps the
// character itself).
[[nodiscard]] Result<std::string> encode_menu_text(std::string_view text, const Font* font);
// Names between braces, sorted.
std::vector<std::string> menu_placeholders(std::string_view text);
[[nodiscard]] Result<> validate_menu_texts(const std::map<std::string, std::string>& menu, const Font& font);

}  // namespace corvanta
