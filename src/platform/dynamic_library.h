// Loading shared libraries by path and looking up their exports.
#pragma once

#include <filesystem>
#include <string>

#include "src/common/error.h"

namespace corvanta::platform {

// A loaded library; unloaded when destroyed or by unload_library. Move-only.
struct DynamicLibrary {
  void* handle = nullptr;

  DynamicLibrary() = default;
  explicit DynamicLibrary(void* h) : handle(h) {}
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle(other.handle) { other.handle = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();
};

// Loads the library at `path`. A relative path (a bare file name included)
// is made absolute against the current directory first, so the loader's
// search path is never consulted. Failures carry the loader's own text, or
// `fallback` when the loader reports none.
Result<DynamicLibrary> load_library(const std::filesystem::path& path, const char* fallback = "cannot load library");
// The address of an exported symbol; a missing symbol fails with the
// loader's text.
Result<void*> find_symbol(const DynamicLibrary& library, const std::string& name);
// Unloads now (no-op for an empty handle).
void unload_library(DynamicLibrary& library);

}  // namespace corvanta::platform
