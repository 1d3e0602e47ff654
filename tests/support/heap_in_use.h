// The heap a test program has in use, as the C library's allocator tells
// it: for bounds on the memory a step holds at its peak, sampled where the
// step calls back (its stop or progress function).
#pragma once

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace corvanta::testing {

// Bytes in use: small blocks and mapped ones.
inline std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Whether the allocator tells its heap in use (a sanitizer's does not):
// a test of a bound skips without it.
inline bool heap_told() {
  const std::size_t before = heap_in_use();
  const auto block = std::make_unique<std::vector<char>>(std::size_t{8} << 20, 1);
  return heap_in_use() >= before + (std::size_t{8} << 20);
}

}  // namespace corvanta::testing
