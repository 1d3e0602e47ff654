// The options of the corvanta-native command, as its command line gives them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/emit.h"

namespace corvanta::nativegen {

struct NativeOptions {
  std::filesystem::path cartridge;
  std::filesystem::path out;
  LibraryKind kind = LibraryKind::OneInstruction;
  std::uint64_t trace_frames = 3600;
  std::filesystem::path trace_input;  // empty: the default presses
  std::vector<std::filesystem::path> profiles;
  unsigned jobs = 0;  // 0: one per processor
  std::optional<std::filesystem::path> symbols;
  // The most instructions the build takes; none: 1,200,000 per 16 MiB of image (at least 1,200,000).
  std::optional<std::size_t> max_instructions;
  bool help = false;
  bool print_stamp = false;  // prints the profile's stamp for these options; builds nothing
};

std::string native_usage_text();
Result<NativeOptions> parse_native_options(const std::vector<std::string>& args);

}  // namespace corvanta::nativegen
