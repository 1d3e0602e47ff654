// The launcher role: started by the user, it prepares an installation and
// starts the game process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

[[nodiscard]] Result<void> run_launcher(const std::vector<std::string>& args);

// The launcher's error message box (none when CORVANTA_NO_DIALOGS is set).
void show_error_dialog(std::string_view message);

}  // namespace corvanta
