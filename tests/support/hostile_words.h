// Random guest words for the re-mixers' hostile-memory tests: a fixed-seed
// xorshift generator whose words are often chosen edges (region ends,
// pointers into the test's own data, extremes), edges a little below, or
// plain random values.
#pragma once

#include <cstdint>
#include <span>

namespace corvanta::testing {

struct HostileWords {
  std::uint64_t state;
  std::span<const std::uint32_t> edges;

  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::uint32_t word() {
    const std::uint64_t r = next();
    const std::uint32_t edge = edges[(r >> 8) % edges.size()];
    switch (r % 4) {
      case 0: return edge;
      case 1: return edge - static_cast<std::uint32_t>((r >> 16) % 64);
      default: return static_cast<std::uint32_t>(r >> 32);
    }
  }
};

}  // namespace corvanta::testing
