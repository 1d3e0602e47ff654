/*
 * Compares the text with the decimal percent of each HUD size in turn, so "075" or "75%" is
 * refused.
 */
#include "src/menus/hud_size.h"

#include <fmt/format.h>

namespace corvanta {

Result<HudSize> parse_hud_size(std::string_view text) {
  for (HudSize size : kHudSizes) {
    const fmt::format_int percent(hud_size_percent(size));
    if (text == std::string_view(percent.data(), percent.size())) return size;
  }
  return fail("HUD size must be 50, 65, 75, 85 or 100");
}

}  // namespace corvanta
