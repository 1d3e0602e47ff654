// 64-bit FNV-1a: native block-hash guards, HASHES lines, frame checksums.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvanta {

inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;

constexpr std::uint64_t fnv1a_update_byte(std::uint64_t hash, std::uint8_t byte) {
  return (hash ^ byte) * kFnvPrime;
}

// The definition, one byte after the other.
constexpr std::uint64_t fnv1a_update_bytewise(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) hash = fnv1a_update_byte(hash, b);
  return hash;
}

// The same value for long inputs, computed without the byte loop's chain of
// dependent multiplies where the processor allows (hash.cpp).
std::uint64_t fnv1a_update_bulk(std::uint64_t hash, std::span<const std::uint8_t> bytes);

// Inputs shorter than this take the byte loop.
inline constexpr std::size_t kFnvBulkMinimum = 256;

// Continues a hash over more bytes; start with kFnvOffsetBasis.
constexpr std::uint64_t fnv1a_update(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
  if !consteval {
    if (bytes.size() >= kFnvBulkMinimum) return fnv1a_update_bulk(hash, bytes);
  }
  return fnv1a_update_bytewise(hash, bytes);
}

constexpr std::uint64_t fnv1a(std::span<const std::uint8_t> bytes) {
  return fnv1a_update(kFnvOffsetBasis, bytes);
}

// 64-bit FNV-1a of 16-bit values fed low byte first (framebuffer, samples).
[[nodiscard]] std::uint64_t hash_halfwords(std::span<const std::uint16_t> values);
[[nodiscard]] std::uint64_t hash_samples(std::span<const std::int16_t> samples);

}  // namespace corvanta
