// Shared by the fuzz targets: the input as text or as arguments, a scratch
// folder, and a check that stops the run when a property fails (libFuzzer
// then reports and keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/platform/process_info.h"

namespace corvanta::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

[[noreturn]] inline void violated(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

// Arguments separated by NUL bytes. Slashes become '_', so every path an
// argument names stays inside the current folder.
inline std::vector<std::string> arguments_of(std::string_view text) {
  std::vector<std::string> args;
  std::string arg;
  for (char c : text) {
    if (c == '\0') {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(c == '/' ? '_' : c);
    }
  }
  if (!arg.empty() || args.empty()) args.push_back(std::move(arg));
  return args;
}

// An empty folder of this process, made current; emptied again by clear().
class ScratchDir {
 public:
  ScratchDir() : path_(std::filesystem::temp_directory_path() / ("corvanta-fuzz-" + std::to_string(platform::process_id()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  // Removed when the run ends.
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(path_.parent_path(), ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void clear() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) std::filesystem::remove_all(entry.path());
  }

 private:
  std::filesystem::path path_;
};

}  // namespace corvanta::fuzz

#define FUZZ_CHECK(condition)                                                       \
  do {                                                                              \
    if (!(condition)) ::corvanta::fuzz::violated(__FILE__, __LINE__, #condition);   \
  } while (0)
