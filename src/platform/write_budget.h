// A test seam for a full disk (defined with write_all in files.cpp).
#pragma once

#include <cstdint>
#include <optional>

namespace corvanta::platform {

// With a budget, write_all writes at most that many more bytes in this
// process and then fails as a full disk does ("No space left on device");
// nullopt lifts the limit.
void set_write_budget(std::optional<std::uint64_t> bytes);

}  // namespace corvanta::platform
