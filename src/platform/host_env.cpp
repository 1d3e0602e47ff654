/*
 * Wraps the C library's environment calls, keeping an unset variable apart from an empty one.
 */
#include "src/platform/host_env.h"

#include <cstdlib>

namespace corvanta::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied, because a later setenv or unsetenv may invalidate getenv's pointer.
  return std::string(value);
}

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

void set_env_var(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

void unset_env_var(const char* name) { ::unsetenv(name); }

}  // namespace corvanta::platform
