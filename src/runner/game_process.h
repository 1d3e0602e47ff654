// The game process role: command line, set-up, frame loop and end of run.
#pragma once

#include <string>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

[[nodiscard]] Result<void> run_game_process(std::vector<std::string> args);

}  // namespace corvanta
