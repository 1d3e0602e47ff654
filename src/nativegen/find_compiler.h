// The C++ compiler the builder runs.
#pragma once

#include "src/common/error.h"
#include "src/nativegen/compile_jobs.h"

namespace corvanta::nativegen {

// The C++ compiler: $CXX when set (a command with arguments, split as a
// shell splits words, nothing evaluated), else c++ on PATH.
Result<CompilerCommand> find_cxx();

}  // namespace corvanta::nativegen
