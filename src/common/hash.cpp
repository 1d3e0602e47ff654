// Long FNV-1a inputs without the byte loop's dependency chain (about four
// cycles a byte: an exclusive-or, then a multiply waiting on it).
//
// With l = h & 0xFF, h ^ b equals h + d for d = (l ^ b) - l, so after n bytes
//   h_n = h_0 * P^n + sum over j of d_j * P^(n - j),
// a sum of independent products once every l_j is known. The low bytes
// follow their own 8-bit chain, l_{j+1} = ((l_j ^ b_j) * P) mod 256, in
// which bit k depends only on bits 0..k. Since P is odd,
//   bit k of l_{j+1} = bit k of l_j ^ bit k of b_j
//                      ^ bit k of (((l_j ^ b_j) mod 2^k) * P),
// so once bits 0..k-1 of every l_j are known, bit k is a prefix
// exclusive-or over j. Eight such passes over a block, 64 bytes per vector,
// give every l_j; the sum follows with 64-bit vector multiplies.
#include "src/common/hash.h"

#include <algorithm>
#include <array>
#include <bit>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// g++ 12's vector intrinsic headers start some results from a deliberately
// undefined value, which this warning reports wrongly once they are inlined.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

namespace corvanta {
namespace {

#if defined(__x86_64__)

// Bytes per block: its low bytes, the powers and the input stay in the
// first-level cache.
constexpr std::size_t kBlock = 2048;
constexpr std::size_t kLanes = 64;

// kPowers[i] = P^(kBlock - i): a block of n bytes reads P^(n - j) at
// kBlock - n + j.
constexpr std::array<std::uint64_t, kBlock + 1> make_powers() {
  std::array<std::uint64_t, kBlock + 1> p{};
  p[kBlock] = 1;
  for (std::size_t i = kBlock; i > 0; --i) p[i - 1] = p[i] * kFnvPrime;
  return p;
}
alignas(64) constexpr std::array<std::uint64_t, kBlock + 1> kPowers = make_powers();

// (x * P) mod 256 for x below 128: the pass for bit k looks up x mod 2^k.
constexpr std::array<std::uint8_t, 128> make_low_products() {
  std::array<std::uint8_t, 128> t{};
  for (std::size_t x = 0; x < t.size(); ++x) t[x] = static_cast<std::uint8_t>(x * kFnvPrime);
  return t;
}
alignas(64) constexpr std::array<std::uint8_t, 128> kLowProducts = make_low_products();

#define CORVANTA_FNV_TARGET __attribute__((target("avx512f,avx512bw,avx512dq,avx512vbmi,pclmul")))

// Bit i of the result: the exclusive-or of bits 0..i of v.
CORVANTA_FNV_TARGET inline std::uint64_t prefix_xor(std::uint64_t v) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_set1_epi64x(-1), 0);
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// sum + d * p for eight 16-bit d and eight 64-bit p.
CORVANTA_FNV_TARGET inline __m512i add_products(__m512i sum, __m128i d, const std::uint64_t* p) {
  return _mm512_add_epi64(sum, _mm512_mullo_epi64(_mm512_cvtepi16_epi64(d), _mm512_loadu_si512(p)));
}

// The hash after n bytes (a multiple of 64, at most kBlock).
CORVANTA_FNV_TARGET std::uint64_t hash_block(std::uint64_t h, const std::uint8_t* bytes, std::size_t n) {
  alignas(64) std::uint8_t low[kBlock];  // l_j
  const auto l0 = static_cast<std::uint8_t>(h);
  const __m512i table_lo = _mm512_load_si512(kLowProducts.data());
  const __m512i table_hi = _mm512_load_si512(kLowProducts.data() + kLanes);
  for (unsigned k = 0; k < 8; ++k) {
    const __m512i below = _mm512_set1_epi8(static_cast<char>((1u << k) - 1));
    const __m512i bit = _mm512_set1_epi8(static_cast<char>(1u << k));
    std::uint64_t carry = (l0 >> k) & 1;  // bit k of the l_j at the chunk's start
    for (std::size_t j = 0; j < n; j += kLanes) {
      const __m512i b = _mm512_loadu_si512(bytes + j);
      const __m512i l = k == 0 ? _mm512_setzero_si512() : _mm512_load_si512(low + j);
      // (l ^ b) mod 2^k, then its product with P mod 256 (0 for bit 0).
      __m512i product = _mm512_setzero_si512();
      if (k != 0) {
        const __m512i x = _mm512_ternarylogic_epi32(l, b, below, 0x28);
        product = _mm512_permutex2var_epi8(table_lo, x, table_hi);
      }
      const std::uint64_t flips = _mm512_test_epi8_mask(_mm512_xor_si512(product, b), bit);
      // Bit i: bit k of l_{j+i+1}.
      const std::uint64_t next = prefix_xor(flips) ^ (0 - carry);
      const std::uint64_t here = (next << 1) | carry;  // bit k of l_{j+i}
      carry = next >> 63;
      // Bit k of l is still clear: adding it sets it.
      _mm512_store_si512(low + j, _mm512_mask_add_epi8(l, here, l, bit));
    }
  }
  const std::uint64_t* powers = kPowers.data() + (kBlock - n);
  __m512i sum = _mm512_setzero_si512();
  for (std::size_t j = 0; j < n; j += kLanes) {
    const __m512i l = _mm512_load_si512(low + j);
    const __m512i x = _mm512_xor_si512(l, _mm512_loadu_si512(bytes + j));
    const __m256i xs[2] = {_mm512_castsi512_si256(x), _mm512_extracti64x4_epi64(x, 1)};
    const __m256i ls[2] = {_mm512_castsi512_si256(l), _mm512_extracti64x4_epi64(l, 1)};
    for (unsigned half = 0; half < 2; ++half) {
      // d_j = (l_j ^ b_j) - l_j, as 16-bit, then 64-bit lanes.
      const __m512i d = _mm512_sub_epi16(_mm512_cvtepu8_epi16(xs[half]), _mm512_cvtepu8_epi16(ls[half]));
      const std::uint64_t* p = powers + j + half * 32;
      sum = add_products(sum, _mm512_extracti32x4_epi32(d, 0), p + 0);
      sum = add_products(sum, _mm512_extracti32x4_epi32(d, 1), p + 8);
      sum = add_products(sum, _mm512_extracti32x4_epi32(d, 2), p + 16);
      sum = add_products(sum, _mm512_extracti32x4_epi32(d, 3), p + 24);
    }
  }
  // Summed as unsigned words: the products wrap by design.
  alignas(64) std::uint64_t lanes[8];
  _mm512_store_si512(lanes, sum);
  std::uint64_t total = 0;
  for (std::uint64_t lane : lanes) total += lane;
  return h * powers[0] + total;
}

CORVANTA_FNV_TARGET std::uint64_t hash_blocks(std::uint64_t h, const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t done = 0; done < n; done += kBlock) h = hash_block(h, bytes + done, std::min(kBlock, n - done));
  return h;
}

bool vector_hash_supported() {
  static const bool supported = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vbmi") &&
                                __builtin_cpu_supports("pclmul");
  return supported;
}

#endif

}  // namespace

std::uint64_t fnv1a_update_bulk(std::uint64_t hash, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (vector_hash_supported()) {
    const std::size_t whole = bytes.size() / kLanes * kLanes;
    hash = hash_blocks(hash, bytes.data(), whole);
    bytes = bytes.subspan(whole);
  }
#endif
  return fnv1a_update_bytewise(hash, bytes);
}

std::uint64_t hash_halfwords(std::span<const std::uint16_t> values) {
  // Each halfword's low byte first: its memory order on this host.
  static_assert(std::endian::native == std::endian::little);
  return fnv1a({reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
}

std::uint64_t hash_samples(std::span<const std::int16_t> samples) {
  return hash_halfwords({reinterpret_cast<const std::uint16_t*>(samples.data()), samples.size()});
}

}  // namespace corvanta
