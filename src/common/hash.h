// 64-bit FNV-1a: native block-hash guards, HASHES lines, frame checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

// Continues a hash over more bytes; start with kFnvOffsetBasis.
constexpr std::uint64_t fnv1a_update(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) {
    hash ^= b;
    hash *= kFnvPrime;
  }
  return hash;
}

constexpr std::uint64_t fnv1a_update_byte(std::uint64_t hash, std::uint8_t byte) {
  return (hash ^ byte) * kFnvPrime;
}

constexpr std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  return fnv1a_update(kFnvOffsetBasis, bytes);
}

}  // namespace corvanta
