/*
 * Checks the hash functions against known digests and against other ways of hashing the same
 * bytes. For FNV-1a, span updates are compared with a byte-at-a-time loop. For SHA-256, piecewise
 * updates are compared with a single call, and a last test settles which texts pass as a digest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "src/common/hash.h"
#include "src/common/sha256.h"

namespace corvanta {
namespace {

// The span borrows the text's storage, so that text must outlive it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Fnv1a, KnownValues) {
  EXPECT_EQ(fnv1a({}), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a(bytes_of("a")), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a(bytes_of("foobar")), 0x85944171f73967e8ull);
  // Byte-wise and span updates agree.
  std::uint64_t h = kFnvOffsetBasis;
  for (char c : std::string("foobar")) h = fnv1a_update_byte(h, static_cast<std::uint8_t>(c));
  EXPECT_EQ(h, 0x85944171f73967e8ull);
}

// Long inputs take the vector path where the processor has one: every
// length around its 64-byte chunks and 2048-byte blocks, from several
// starting hashes and misaligned starts, equals the byte loop.
TEST(Fnv1a, LongInputsEqualTheByteLoop) {
  std::vector<std::uint8_t> data(300000);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& b : data) {
    // The seed must not be 0, because these shifts would keep it at 0.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  std::fill_n(data.begin() + 5000, 3000, std::uint8_t{0});  // a zero run, as in fresh work RAM
  const std::size_t lengths[] = {255, 256, 257, 319, 320, 2047, 2048, 2049, 2111, 4096, 6157, 8000, 299990};
  const std::uint64_t starts[] = {kFnvOffsetBasis, 0, ~0ull, 0x0123456789ABCDEFull};
  for (std::size_t length : lengths) {
    for (std::size_t i = 0; i < std::size(starts); ++i) {
      // Starts at offsets 0, 3, 6 and 9; the longest input ends at 9 + 299990 = 299999, just
      // inside the data.
      const std::span<const std::uint8_t> bytes(data.data() + i * 3, length);
      EXPECT_EQ(fnv1a_update(starts[i], bytes), fnv1a_update_bytewise(starts[i], bytes))
          << "length " << length << ", start " << i;
    }
  }
}

TEST(Sha256Hex, KnownDigestsInLowerCase) {
  EXPECT_EQ(sha256_hex(std::string_view{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256Hex, PiecesGiveTheDigestOfTheWhole) {
  std::vector<std::uint8_t> data(100000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  Sha256 hash;
  std::span<const std::uint8_t> all(data);
  hash.update(all.subspan(0, 1));
  // The pieces meet at 1 and at 65536, so this one begins off a 64-byte block boundary and ends on
  // one.
  hash.update(all.subspan(1, 65535));
  hash.update(all.subspan(65536));
  EXPECT_EQ(hash.finish_hex(), sha256_hex(all));
}

TEST(Sha256Hex, DigestTextCheck) {
  EXPECT_TRUE(is_sha256_hex(sha256_hex("abc")));
  EXPECT_FALSE(is_sha256_hex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(is_sha256_hex("ba7816bf"));
  EXPECT_FALSE(is_sha256_hex(sha256_hex("abc") + "0"));
  // Replacing the first digit keeps the length at 64, so the letter g is the one reason left for
  // refusal.
  EXPECT_FALSE(is_sha256_hex("g" + sha256_hex("abc").substr(1)));
}

}  // namespace
}  // namespace corvanta
