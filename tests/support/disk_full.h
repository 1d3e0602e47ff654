// A full disk for the scope of a test: write_all writes `bytes` more bytes
// and then fails as a full disk does.
#pragma once

#include <cstdint>
#include <optional>

#include "src/platform/write_budget.h"

namespace corvanta::testing {

struct DiskFullAfter {
  explicit DiskFullAfter(std::uint64_t bytes) { platform::set_write_budget(bytes); }
  ~DiskFullAfter() { platform::set_write_budget(std::nullopt); }
  DiskFullAfter(const DiskFullAfter&) = delete;
  DiskFullAfter& operator=(const DiskFullAfter&) = delete;
};

inline constexpr char kDiskFull[] = "No space left on device (os error 28)";

}  // namespace corvanta::testing
