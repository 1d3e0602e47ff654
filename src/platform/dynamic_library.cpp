/*
 * Loads shared libraries and looks up symbols through the system's loader; an address that
 * find_symbol returns is usable only while the library stays loaded.
 */
#include "src/platform/dynamic_library.h"

#include <dlfcn.h>

#include "src/platform/files.h"

namespace corvanta::platform {

namespace {

Error loader_error(const char* fallback) {
  // Asking for the text also clears it, so it is fetched once and kept.
  const char* text = ::dlerror();
  return Error{text ? text : fallback};
}

}  // namespace

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    unload_library(*this);
    handle = other.handle;
    other.handle = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() { unload_library(*this); }

Result<DynamicLibrary> load_library(const std::filesystem::path& path, const char* fallback) {
  auto absolute = absolute_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  // The loader's own open would wait forever on a FIFO in the library's place.
  if (auto regular = open_read_file(*absolute); !regular) {
    return fail("{}: {}", absolute->string(), regular.error().message);
  }
  ::dlerror();
  // RTLD_NOW makes an unresolved symbol fail here instead of at a first call; RTLD_LOCAL keeps the
  // exports out of later libraries' symbol resolution.
  void* handle = ::dlopen(absolute->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(loader_error(fallback));
  return DynamicLibrary(handle);
}

Result<void*> find_symbol(const DynamicLibrary& library, const std::string& name) {
  ::dlerror();
  void* address = ::dlsym(library.handle, name.c_str());
  if (!address) return std::unexpected(loader_error("symbol not found"));
  return address;
}

void unload_library(DynamicLibrary& library) {
  if (library.handle) ::dlclose(library.handle);
  // Cleared so that the destructor, after an explicit unload, does not close the handle again.
  library.handle = nullptr;
}

}  // namespace corvanta::platform
