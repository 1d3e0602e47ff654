// Process entry: the executable chooses its role from its arguments and
// turns the role's failure into exit status 1.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvanta {

enum class Role { Launcher, GameProcess };

// The game process when at least five arguments (program name excluded)
// stand and the fifth is exactly "play", "multi", "single" or "interp";
// otherwise the launcher.
[[nodiscard]] Role choose_role(std::span<const std::string> args);

// The message refusing the first argument that is not valid UTF-8, if any.
[[nodiscard]] std::optional<std::string> non_utf8_argument_message(std::span<const std::string> args);

// Runs the chosen role; returns the process's exit status (0 or 1). Errors
// go to standard error as one line; the launcher's also to its dialog.
[[nodiscard]] int user_main(std::vector<std::string> args);

}  // namespace corvanta
