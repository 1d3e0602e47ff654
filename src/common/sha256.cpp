/*
 * Computes SHA-256 through OpenSSL's EVP interface: the constructor starts a digest context,
 * update feeds it pieces in order, and finish_hex closes it and spells the result as text. The
 * one-shot functions run the same steps on a local object. A failing library call aborts the
 * process, so callers have no error to handle.
 */
#include "src/common/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstdio>

namespace corvanta {

namespace {

EVP_MD_CTX* ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

[[noreturn]] void digest_failure() {
  std::fputs("SHA-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

Sha256::Sha256() : context(EVP_MD_CTX_new()) {
  if (!context || EVP_DigestInit_ex(ctx(context), EVP_sha256(), nullptr) != 1) digest_failure();
}

// A moved-from object holds a null context, which EVP_MD_CTX_free ignores.
Sha256::~Sha256() { EVP_MD_CTX_free(ctx(context)); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx(context), bytes.data(), bytes.size()) != 1) digest_failure();
}

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx(context), digest, &length) != 1) digest_failure();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The byte 0xA7 gives 'a', then '7'.
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0xF]);
  }
  return text;
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.finish_hex();
}

std::string sha256_hex(std::string_view text) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace corvanta
