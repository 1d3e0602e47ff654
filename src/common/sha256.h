// SHA-256 digests as 64 lower-case hexadecimal digits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvanta {

// The digest of `bytes`: two lower-case hexadecimal digits per digest byte,
// high nibble first.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view text);

// An incremental digest for data that arrives in pieces. Move-only.
struct Sha256 {
  void* context = nullptr;  // the crypto library's digest context

  Sha256();
  Sha256(Sha256&& other) noexcept : context(other.context) { other.context = nullptr; }
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything passed to update; the object is spent afterwards.
  std::string finish_hex();
};

// Whether `text` is exactly 64 lower-case hexadecimal digits.
bool is_sha256_hex(std::string_view text);

}  // namespace corvanta
