// The C++ compiler the builder runs.
#pragma once

#include "src/common/error.h"
#include "src/nativegen/compile_jobs.h"

namespace corvanta::nativegen {

// The C++ compiler: $CXX when set (a command with arguments, split as a
// shell splits words, nothing evaluated), else c++ on PATH.
Result<CompilerCommand> find_cxx();

// GCC when the file the program is, links followed, is named as GCC's C++
// compiler ("g++", "x86_64-linux-gnu-g++-12"; c++ is most often a link to
// one), or when the program is a launcher whose first argument is such a
// program on PATH (ccache g++). A wrapper of another name is Other.
CompilerFamily compiler_family(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corvanta::nativegen
