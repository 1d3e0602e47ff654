#include "src/runner/game_process.h"

#include "src/runner/command_line.h"

namespace corvanta {

Result<void> run_game_process(std::vector<std::string> args) {
  auto config = parse_command_line(std::move(args));
  if (!config) return std::unexpected(config.error());
  return fail("The game runner is not available in this build");
}

}  // namespace corvanta
