/*
 * Refuses arguments that are not UTF-8, then runs the game process or the launcher and turns a
 * failure into a message and exit status 1.
 */
#include "src/runner/process_entry.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "src/common/text.h"
#include "src/runner/game_process.h"
#include "src/runner/launcher.h"

namespace corvanta {

Role choose_role(std::span<const std::string> args) {
  static constexpr std::array<std::string_view, 4> kModes{"play", "multi", "single", "interp"};
  // The size test guards args[4]. The arguments "a b c d play" give the game process, while "play"
  // alone gives the launcher.
  if (args.size() >= 5) {
    for (std::string_view mode : kModes) {
      if (args[4] == mode) return Role::GameProcess;
    }
  }
  return Role::Launcher;
}

std::optional<std::string> non_utf8_argument_message(std::span<const std::string> args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Arguments are counted from 1 in the message: index 0 is argument 1.
    if (!is_valid_utf8(args[i])) return fmt::format("Command-line argument {} is not valid UTF-8", i + 1);
  }
  return std::nullopt;
}

int user_main(std::vector<std::string> args) {
  // Every argument is handled as text, so bytes that are not UTF-8 are
  // refused before either role sees them.
  if (auto refused = non_utf8_argument_message(args)) {
    fmt::print(stderr, "{}\n", *refused);
    return 1;
  }
  if (choose_role(args) == Role::GameProcess) {
    auto result = run_game_process(std::move(args));
    if (result) return 0;
    fmt::print(stderr, "{}\n", result.error().message);
    return 1;
  }
  auto result = run_launcher(args);
  if (result) return 0;
  fmt::print(stderr, "{}\n", result.error().message);
  // The message is written out before the dialog opens.
  std::fflush(stderr);
  show_error_dialog(result.error().message);
  return 1;
}

}  // namespace corvanta
