#include "src/desktop/picture_scaling.h"

#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvanta {

namespace {

#if defined(__x86_64__)
// Eight source pixels widened to 32 bits, converted as convert_pixels_xrgb
// converts them, and put in output order by one lane permutation; each
// group stored into every one of the `rows` output rows `pitch` bytes apart.
__attribute__((target("avx2"))) void scale_groups(const std::uint16_t* source, const NearestScale::Group* groups,
                                                  std::size_t count, std::uint8_t* out, std::size_t pitch,
                                                  std::size_t rows) {
  const __m256i five = _mm256_set1_epi32(0x1F);
  for (std::size_t k = 0; k < count; ++k) {
    const NearestScale::Group& g = groups[k];
    const __m256i p = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + g.first)));
    __m256i r = _mm256_and_si256(p, five);
    __m256i gr = _mm256_and_si256(_mm256_srli_epi32(p, 5), five);
    __m256i b = _mm256_and_si256(_mm256_srli_epi32(p, 10), five);
    r = _mm256_or_si256(_mm256_slli_epi32(r, 3), _mm256_srli_epi32(r, 2));
    gr = _mm256_or_si256(_mm256_slli_epi32(gr, 3), _mm256_srli_epi32(gr, 2));
    b = _mm256_or_si256(_mm256_slli_epi32(b, 3), _mm256_srli_epi32(b, 2));
    const __m256i x = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(r, 16), _mm256_slli_epi32(gr, 8)), b);
    const __m256i lanes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g.offsets)));
    const __m256i v = _mm256_permutevar8x32_epi32(x, lanes);
    for (std::size_t i = 0; i < rows; ++i) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * pitch + 32 * k), v);
  }
}
#endif

}  // namespace

WindowRect logical_picture_rect(int output_w, int output_h, int logical_w, int logical_h, float scale) {
  // The viewport: the whole output when the aspects agree, else bars above
  // and below or at the sides, the picture's extent rounded down.
  const float want = static_cast<float>(logical_w) / static_cast<float>(logical_h);
  const float real = static_cast<float>(output_w) / static_cast<float>(output_h);
  WindowRect viewport{0, 0, output_w, output_h};
  if (std::fabs(static_cast<double>(want - real)) >= 0.0001) {
    if (want > real) {
      viewport.h = static_cast<int>(std::floor(static_cast<float>(logical_h) * scale));
      viewport.y = (output_h - viewport.h) / 2;
    } else {
      viewport.w = static_cast<int>(std::floor(static_cast<float>(logical_w) * scale));
      viewport.x = (output_w - viewport.w) / 2;
    }
  }
  // The logical area is the viewport over the scale, scaled back and cut to
  // whole pixels, which may lose the last column or row.
  const auto extent = [scale](int pixels) {
    const auto logical = static_cast<float>(static_cast<double>(pixels) / static_cast<double>(scale));
    return static_cast<int>(logical * scale);
  };
  return {viewport.x, viewport.y, extent(viewport.w), extent(viewport.h)};
}

bool NearestScale::prepare(std::uint32_t sw, std::uint32_t sh, std::uint32_t dw, std::uint32_t dh) {
  if (sw == 0 || sh == 0 || dw < sw || dh < sh) return false;
  if (sw == source_w && sh == source_h && dw == w && dh == h) return true;
  source_w = sw, source_h = sh, w = dw, h = dh;
  // 16.16 fixed point from the middle of the first step, as the stretch
  // samples.
  const std::uint32_t step = (sw << 16) / dw;
  columns.resize(dw);
  std::uint32_t at = step / 2;
  for (std::uint32_t x = 0; x < dw; ++x, at += step) columns[x] = at >> 16;
  // A group reads eight source pixels from its first: the groups whose
  // eight reach past the row are left to the column loop.
  std::size_t whole = dw / 8;
  while (whole > 0 && columns[8 * (whole - 1)] + 8 > sw) --whole;
  groups.resize(whole);
  for (std::size_t k = 0; k < groups.size(); ++k) {
    groups[k].first = columns[8 * k];
    for (std::size_t i = 0; i < 8; ++i)
      groups[k].offsets[i] = static_cast<std::uint8_t>(columns[8 * k + i] - groups[k].first);
  }
  return true;
}

std::uint32_t NearestScale::source_row(std::uint32_t y) const {
  const std::uint32_t step = (source_h << 16) / h;
  return (step / 2 + y * step) >> 16;
}

void NearestScale::scale_rows(std::span<const std::uint16_t> source, std::uint8_t* out, std::size_t pitch,
                              std::size_t rows) const {
  std::size_t x = 0;
#if defined(__x86_64__)
  scale_groups(source.data(), groups.data(), groups.size(), out, pitch, rows);
  x = groups.size() * 8;
#endif
  for (; x < w; ++x) {
    const std::uint32_t pixel = xrgb_pixel(source[columns[x]]);
    for (std::size_t i = 0; i < rows; ++i) std::memcpy(out + i * pitch + 4 * x, &pixel, 4);
  }
}

bool nearest_scaling_supported() {
#if defined(__x86_64__)
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
#else
  return false;
#endif
}

}  // namespace corvanta
