#include "src/menus/hud_size.h"

namespace corvanta {

Result<HudSize> parse_hud_size(std::string_view text) {
  if (text == "50") return HudSize::Half;
  if (text == "65") return HudSize::Small;
  if (text == "75") return HudSize::Medium;
  if (text == "85") return HudSize::Large;
  if (text == "100") return HudSize::Original;
  return fail("HUD size must be 50, 65, 75, 85 or 100");
}

}  // namespace corvanta
