// Environment variables of the running process.
#pragma once

#include <optional>
#include <string>

namespace corvanta::platform {

// The variable's value, or none when it is not set.
std::optional<std::string> env_var(const char* name);
// Whether the variable is set (to any value, empty included).
bool env_present(const char* name);
// Sets or removes a variable of this process (children inherit it).
void set_env_var(const char* name, const std::string& value);
void unset_env_var(const char* name);

}  // namespace corvanta::platform
