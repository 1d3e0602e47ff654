// The record of guest steps the interpreter had to run, kept per thread.
// This is the minimal form the command line needs: it is reset once while
// the options are taken, enabled exactly when an audit path is given.
#pragma once

#include <filesystem>
#include <optional>

namespace corvanta {

// Clears the recorder and enables it exactly when `audit` is given.
void open_fallback_recorder(const std::optional<std::filesystem::path>& audit);

// Whether this thread's recorder records steps.
[[nodiscard]] bool fallback_recorder_enabled();

}  // namespace corvanta
