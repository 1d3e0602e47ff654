#include "src/runner/launcher.h"

namespace corvanta {

Result<void> run_launcher(const std::vector<std::string>&) {
  return fail("The launcher is not available in this build");
}

void show_error_dialog(std::string_view) {}

}  // namespace corvanta
