// The manifest of a native profile (manifest.json, format 1): the
// cartridge's SHA-256 and each library's path and SHA-256, as the launcher
// reads it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/common/error.h"

namespace corvanta::nativegen {

struct BuiltLibrary {
  std::string name;  // the file's name in native/usa/
  std::string sha256;
  std::uint64_t bytes = 0;
};

// Whether a library name from the generator can be a manifest path: plain,
// ".dll".
bool plain_library_name(std::string_view name);

std::string manifest_text(std::string_view rom_sha256, const std::vector<BuiltLibrary>& libraries);

// Reads a built library, flushes it to the disk and takes its digest.
Result<BuiltLibrary> seal_library(const std::filesystem::path& path);

}  // namespace corvanta::nativegen
