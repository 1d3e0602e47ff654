// The corvanta-native command: builds the native profile of a cartridge
// (native/usa/ with its libraries and manifest.json) in an output folder.
// It checks the cartridge as the launcher does, finds its code, generates
// and compiles the blocks with the system's C++ compiler, and replaces an
// older profile only once the new one is complete.
#pragma once

#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/compiler_flags.h"
#include "src/nativegen/find_compiler.h"
#include "src/nativegen/native_options.h"
#include "src/nativegen/profile_stamp.h"

namespace corvanta::nativegen {

// Builds the profile the options ask for, printing progress and the summary
// on standard output.
Result<void> build_native_profile(const NativeOptions& options);

// Runs the command: progress and the summary on standard output, a failure
// on standard error. Returns the exit status (0, or 1 on any failure).
int run_native_command(const std::vector<std::string>& args);

}  // namespace corvanta::nativegen
