// The HUD size reader shared by the command line and enhanced.cfg.
#pragma once

#include <string_view>

#include "src/common/error.h"
#include "src/common/presentation.h"

namespace corvanta {

// Exactly "50", "65", "75", "85" or "100", byte for byte.
Result<HudSize> parse_hud_size(std::string_view text);

}  // namespace corvanta
