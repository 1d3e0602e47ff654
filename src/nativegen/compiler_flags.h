// The C++ compiler's arguments for the generated sources: one unit's
// compile, and the link of a library.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "src/nativegen/compile_jobs.h"
#include "src/nativegen/emit.h"

namespace corvanta::nativegen {

// The compiler's options for one unit, without its input, output and
// include folder (`large`: a unit that holds one routine larger than a
// unit; `traced`: one that holds code the traced run ran, see SourceUnit).
std::vector<std::string> compile_options(LibraryKind kind, CompilerFamily family, bool large = false,
                                         bool traced = true);
// The same for a generated unit, `large` and `traced` as the unit holds.
std::vector<std::string> unit_compile_options(const SourceUnit& unit, LibraryKind kind, CompilerFamily family);
// The compiler's arguments for one unit: its options, then the include
// folder, input and output; and for linking a library.
std::vector<std::string> compile_arguments(const std::filesystem::path& source, const std::filesystem::path& object,
                                           const std::filesystem::path& include_dir, LibraryKind kind,
                                           CompilerFamily family, bool large = false, bool traced = true);
// The same for a generated unit, `large` and `traced` as the unit holds.
std::vector<std::string> unit_compile_arguments(const SourceUnit& unit, const std::filesystem::path& source,
                                                const std::filesystem::path& object,
                                                const std::filesystem::path& include_dir, LibraryKind kind,
                                                CompilerFamily family);
std::vector<std::string> link_arguments(const std::vector<std::filesystem::path>& objects,
                                        const std::filesystem::path& library);

}  // namespace corvanta::nativegen
