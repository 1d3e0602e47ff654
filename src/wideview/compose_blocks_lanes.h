// The block loop of compose_blocks.h as a template over the vector width,
// included by the one file compiled for each instruction set. Everything
// here has internal linkage, so no copy built for AVX2 can stand in for the
// baseline one; it calls no out-of-line function for the same reason.
//
// Each candidate is key * 8 + rank (0x7FFF: none), so the minimum picks the
// top one and equality selects its colour; the second candidate is the
// minimum of the others and the backdrop. The effects are the machine's own
// arithmetic per channel, every lane computed and the result selected by
// masks, so the loops have no branch per pixel.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "src/wideview/compose_blocks.h"

namespace corvanta {
namespace {

// The largest signed 16-bit value, so a hidden candidate loses every signed minimum against a
// shown one.
constexpr std::int16_t kNoneRank = 0x7FFF;
// These three mirror ObjectPixel so that this header need not include its definition;
// static_asserts in compose_blocks.cpp stop the build if they drift apart.
constexpr std::int16_t kNoKey = 0xFF;            // ObjectPixel::kNone
constexpr std::int16_t kSemiTransparentFlag = 1;  // ObjectPixel::kSemiTransparent
constexpr std::int16_t kWorldFlag = 2;            // ObjectPixel::kWorld

// Eight 16-bit lanes.
struct Lanes8 {
  using V = __m128i;
  // The loops advance by this many columns and store whole blocks, so end - begin must be a
  // multiple of it or the last store runs past end.
  static constexpr unsigned kWidth = 8;
  static V set(std::int16_t v) { return _mm_set1_epi16(v); }
  static V zero() { return _mm_setzero_si128(); }
  static V and_(V a, V b) { return _mm_and_si128(a, b); }
  static V or_(V a, V b) { return _mm_or_si128(a, b); }
  static V andnot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
  // Looks at the top bit of each byte only, so the argument must be a true mask with lanes of 0 or
  // -1.
  static bool none(V mask) { return _mm_movemask_epi8(mask) == 0; }
  static V eq(V a, V b) { return _mm_cmpeq_epi16(a, b); }
  // A signed comparison: ranks must stay within 0..0x7FFF, since a lane with bit 15 set would
  // count as negative and win.
  static V min(V a, V b) { return _mm_min_epi16(a, b); }
  static V add(V a, V b) { return _mm_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm_sub_epi16(a, b); }
  // Keeps the low 16 bits of each product. The largest here is 63 * 16 = 1008, so nothing is lost.
  static V mul(V a, V b) { return _mm_mullo_epi16(a, b); }
  // Copies the sign bit downwards: a shift by 15 turns bit 15, the opaque mark of HUD and ground,
  // into a mask of 0 or -1.
  template <int n>
  static V sra(V a) { return _mm_srai_epi16(a, n); }
  template <int n>
  static V srl(V a) { return _mm_srli_epi16(a, n); }
  template <int n>
  static V sll(V a) { return _mm_slli_epi16(a, n); }
  static V load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  // Reads exactly eight bytes and widens them by interleaving with zeros, which leaves values
  // 0..255.
  static V bytes(const std::uint8_t* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
  }
  // SSE2 has no table lookup by lane, so these are separate scalar reads. A byte index cannot
  // leave the 256-entry table.
  static V lookup(const std::uint16_t* table, const std::uint8_t* m) {
    const auto at = [&](int i) { return static_cast<std::int16_t>(table[m[i]]); };
    return _mm_setr_epi16(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7));
  }
  // Of the 4-byte words at p: byte `byte` (2 or 3) as lanes, or the low 15 bits.
  template <int byte>
  static V word_bytes(const void* p) {
    const auto* w = static_cast<const __m128i*>(p);
    const __m128i mask = _mm_set1_epi32(0xFF);
    // Shifting a word right by 16 leaves the key lowest, by 24 the flags. The word 0x03050123
    // gives key 5 and flags 3. After the mask the values fit in 0..255, so the signed saturating
    // pack does not change them.
    return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(w), 8 * byte), mask),
                           _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(w + 1), 8 * byte), mask));
  }
  static V word_colours(const void* p) {
    const auto* w = static_cast<const __m128i*>(p);
    // Bit 15 must go before the pack, which saturates as signed: 0x8001 would otherwise become
    // 0x7FFF, white, instead of colour 1.
    const __m128i low15 = _mm_set1_epi32(0x7FFF);
    return _mm_packs_epi32(_mm_and_si128(_mm_loadu_si128(w), low15), _mm_and_si128(_mm_loadu_si128(w + 1), low15));
  }
};

#if defined(__AVX2__)
// Sixteen 16-bit lanes.
struct Lanes16 {
  using V = __m256i;
  static constexpr unsigned kWidth = 16;
  static V set(std::int16_t v) { return _mm256_set1_epi16(v); }
  static V zero() { return _mm256_setzero_si256(); }
  static V and_(V a, V b) { return _mm256_and_si256(a, b); }
  static V or_(V a, V b) { return _mm256_or_si256(a, b); }
  static V andnot(V a, V b) { return _mm256_andnot_si256(a, b); }
  static bool none(V mask) { return _mm256_testz_si256(mask, mask) != 0; }
  static V eq(V a, V b) { return _mm256_cmpeq_epi16(a, b); }
  static V min(V a, V b) { return _mm256_min_epi16(a, b); }
  static V add(V a, V b) { return _mm256_add_epi16(a, b); }
  static V sub(V a, V b) { return _mm256_sub_epi16(a, b); }
  static V mul(V a, V b) { return _mm256_mullo_epi16(a, b); }
  template <int n>
  static V sra(V a) { return _mm256_srai_epi16(a, n); }
  template <int n>
  static V srl(V a) { return _mm256_srli_epi16(a, n); }
  template <int n>
  static V sll(V a) { return _mm256_slli_epi16(a, n); }
  static V load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static V bytes(const std::uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  }
  static V lookup(const std::uint16_t* table, const std::uint8_t* m) {
    const auto at = [&](int i) { return static_cast<std::int16_t>(table[m[i]]); };
    return _mm256_setr_epi16(at(0), at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8), at(9), at(10), at(11),
                             at(12), at(13), at(14), at(15));
  }
  // The packs work within 128-bit halves: the quarters are put back in order.
  static V in_order(V packed) { return _mm256_permute4x64_epi64(packed, 0xD8); }
  template <int byte>
  static V word_bytes(const void* p) {
    const auto* w = static_cast<const __m256i*>(p);
    const __m256i mask = _mm256_set1_epi32(0xFF);
    return in_order(_mm256_packs_epi32(_mm256_and_si256(_mm256_srli_epi32(_mm256_loadu_si256(w), 8 * byte), mask),
                                       _mm256_and_si256(_mm256_srli_epi32(_mm256_loadu_si256(w + 1), 8 * byte), mask)));
  }
  static V word_colours(const void* p) {
    const auto* w = static_cast<const __m256i*>(p);
    const __m256i low15 = _mm256_set1_epi32(0x7FFF);
    return in_order(_mm256_packs_epi32(_mm256_and_si256(_mm256_loadu_si256(w), low15),
                                       _mm256_and_si256(_mm256_loadu_si256(w + 1), low15)));
  }
};
#endif

// The frame's constants in lanes.
template <class L>
struct FrameLanes {
  using V = typename L::V;
  // Points into the BlockConstants given to the constructor, which must outlive this object.
  const std::uint16_t* material_colours;
  V backdrop_rank, backdrop_colour, bg_rank[3], enabled, first_target[5], second_target[5], eva, evb, evy;

  explicit FrameLanes(const BlockConstants& k)
      : material_colours(k.material_colours.data()),
        backdrop_rank(L::set(k.backdrop_rank)),
        backdrop_colour(L::set(k.backdrop_colour)),
        enabled(L::set(k.enabled)),
        eva(L::set(k.eva)),
        evb(L::set(k.evb)),
        evy(L::set(k.evy)) {
    for (int i = 0; i < 3; ++i) bg_rank[i] = L::set(k.bg_rank[i]);
    for (int i = 0; i < 5; ++i) {
      first_target[i] = L::set(k.first_target[i]);
      second_target[i] = L::set(k.second_target[i]);
    }
  }
};

// The candidates of one block of pixels.
template <class L>
struct Candidates {
  using V = typename L::V;
  // Kept as read, not masked by the enabled layers, because the effect tests need bits 0x20 and
  // 0x10 of it.
  V control;    // the window control
  // kNoneRank where the layer is transparent, disabled or shut out by the window.
  V rank[4];    // material, HUD, ground, object
  V colour[4];  // their colours without bit 15
  V flags;      // the object samples' flags
  // Includes the backdrop, so every pixel has a top candidate.
  V best;       // the top candidate's rank
};

// Works bit by bit, so each mask lane must be all ones (takes a) or all zeros (takes b).
template <class L>
inline typename L::V select(typename L::V mask, typename L::V a, typename L::V b) {
  return L::or_(L::and_(mask, a), L::andnot(mask, b));
}
// Demands all of the given bits: flags 1 tested against 3 fails, flags 3 passes.
template <class L>
inline typename L::V has_bits(typename L::V v, std::int16_t bits) {
  return L::eq(L::and_(v, L::set(bits)), L::set(bits));
}

// Loads one block of every layer at column x and gives each pixel its candidates' ranks and
// colours. Both block loops start here. Later steps recognise a candidate by equality of rank, so
// two shown candidates of one pixel must not share a rank.
template <class L, bool kObjects>
[[gnu::always_inline]] inline Candidates<L> candidates(const FrameLanes<L>& f, const RowLayers& r, std::uint64_t x) {
  using V = typename L::V;
  const V zero = L::zero(), none = L::set(kNoneRank);
  Candidates<L> c;
  c.control = L::bytes(r.controls + x);
  // A layer shows only where both the window and the frame's enabled bits allow it.
  const V control = L::and_(c.control, f.enabled);
  const auto allowed = [&](std::int16_t bit) { return has_bits<L>(control, bit); };
  const std::uint8_t* m = r.material + x;
  // Material index 0 is transparent whatever colour the table holds for it.
  const V material = L::andnot(L::eq(L::bytes(m), zero), allowed(1));
  c.rank[0] = select<L>(material, f.bg_rank[0], none);
  // A candidate of rank none is never chosen (the backdrop ranks below it):
  // a block without material shown skips the lookup of its colours.
  c.colour[0] = L::none(material) ? zero : L::lookup(f.material_colours, m);
  const V hud = L::load(r.hud + x);
  c.rank[1] = select<L>(L::and_(L::template sra<15>(hud), allowed(2)), f.bg_rank[1], none);
  c.colour[1] = L::and_(hud, L::set(0x7FFF));
  const V ground = L::load(r.ground + x);
  c.rank[2] = select<L>(L::and_(L::template sra<15>(ground), allowed(4)), f.bg_rank[2], none);
  c.colour[2] = L::and_(ground, L::set(0x7FFF));
  c.best = L::min(L::min(f.backdrop_rank, c.rank[0]), L::min(c.rank[1], c.rank[2]));
  if constexpr (kObjects) {
    // Samples are four bytes each, so the pointer must step in 32-bit units to reach column x.
    const void* samples = static_cast<const std::uint32_t*>(r.samples) + x;
    const V key = L::template word_bytes<2>(samples);
    c.flags = L::template word_bytes<3>(samples);
    c.colour[3] = L::word_colours(samples);
    // Key 3 gives 3 * 8 + 4 = 28. The largest real key, 0xFE, gives 2036, far below kNoneRank, so
    // the sum cannot overflow into the sign bit.
    c.rank[3] = select<L>(L::andnot(L::eq(key, L::set(kNoKey)), allowed(0x10)),
                          L::add(L::template sll<3>(key), L::set(4)), none);
    c.best = L::min(c.best, c.rank[3]);
  } else {
    // Without objects the samples pointer is not touched and may be null; rank none keeps the
    // empty slot from matching in the loops over all four candidates.
    c.flags = zero;
    c.colour[3] = zero;
    c.rank[3] = none;
  }
  return c;
}

// The colour of the candidate of rank `rank` (the backdrop's when none is).
template <class L, bool kObjects>
inline typename L::V colour_of(const FrameLanes<L>& f, const Candidates<L>& c, typename L::V rank) {
  // The rank passed must not be kNoneRank, since every hidden layer would match it. Both callers
  // pass minimums that include the backdrop's rank.
  typename L::V colour = f.backdrop_colour;
  for (int i = 0; i < (kObjects ? 4 : 3); ++i) colour = select<L>(L::eq(c.rank[i], rank), c.colour[i], colour);
  return colour;
}

template <class L, int shift>
inline typename L::V channel(typename L::V c) {
  return L::and_(L::template srl<shift>(c), L::set(31));
}
// Each channel must already lie in 0..31, or its extra bits would run into the next one.
template <class L>
inline typename L::V join_channels(typename L::V r, typename L::V g, typename L::V b) {
  return L::or_(r, L::or_(L::template sll<5>(g), L::template sll<10>(b)));
}

// gba::blend_alpha per lane.
template <class L>
inline typename L::V alpha_lanes(typename L::V a, typename L::V b, typename L::V eva, typename L::V evb) {
  using V = typename L::V;
  // Adds 8 to round to nearest before dividing by 16, then clamps. Two reds of 31 at full weights
  // give (496 + 496 + 8) >> 4 = 62, cut to 31.
  const auto mix = [&](V ca, V cb, std::int16_t most) {
    const V sum = L::add(L::add(L::mul(ca, eva), L::mul(cb, evb)), L::set(8));
    return L::min(L::template srl<4>(sum), L::set(most));
  };
  const V r = mix(channel<L, 0>(a), channel<L, 0>(b), 31);
  // Green is mixed as a six-bit value and halved afterwards, which rounds differently from red and
  // blue. At eva 8 over black, red 1 gives (8 + 8) >> 4 = 1, but green 1 gives (16 + 8) >> 4 = 1,
  // then 0.
  const V g6 = mix(L::template sll<1>(channel<L, 5>(a)), L::template sll<1>(channel<L, 5>(b)), 63);
  const V bl = mix(channel<L, 10>(a), channel<L, 10>(b), 31);
  return join_channels<L>(r, L::template srl<1>(g6), bl);
}

// gba::brighten per lane.
template <class L>
inline typename L::V brighten_lanes(typename L::V c, typename L::V evy) {
  using V = typename L::V;
  // Moves the channel towards 31 by evy sixteenths of the distance: 10 at evy 8 gains (21 * 8 + 8)
  // >> 4 = 11 and becomes 21; evy 16 reaches exactly 31.
  const auto up = [&](V v) {
    return L::add(v, L::template srl<4>(L::add(L::mul(L::sub(L::set(31), v), evy), L::set(8))));
  };
  const V g6 = L::template sll<1>(channel<L, 5>(c));
  // One shift by 5 both divides by 16 and drops the sixth bit. Green 10 at evy 8 gives (320 + 43 *
  // 8 + 8) >> 5 = 21.
  const V g2 = L::template srl<5>(
      L::add(L::add(L::template sll<4>(g6), L::mul(L::sub(L::set(63), g6), evy)), L::set(8)));
  return join_channels<L>(up(channel<L, 0>(c)), g2, up(channel<L, 10>(c)));
}

// gba::darken per lane.
template <class L>
inline typename L::V darken_lanes(typename L::V c, typename L::V evy) {
  using V = typename L::V;
  // The amount taken off never exceeds v for evy up to 16, so the result cannot go negative: 10 at
  // evy 8 loses (80 + 7) >> 4 = 5, and evy 16 reaches 0.
  const auto down = [&](V v) { return L::sub(v, L::template srl<4>(L::add(L::mul(v, evy), L::set(7)))); };
  const V g6 = L::template sll<1>(channel<L, 5>(c));
  // The six-bit form matters here too: at evy 8, green 1 becomes (2 - 1) >> 1 = 0, while red 1
  // stays 1.
  const V g2 = L::template srl<1>(L::sub(g6, L::template srl<4>(L::add(L::mul(g6, evy), L::set(6)))));
  return join_channels<L>(down(channel<L, 0>(c)), g2, down(channel<L, 10>(c)));
}

// average_colour per lane.
template <class L>
inline typename L::V average_lanes(typename L::V a, typename L::V b) {
  // Channels are separated before adding so that a carry cannot spill into a neighbour: 31 and 30
  // sum to 61 and give 30.
  return join_channels<L>(L::template srl<1>(L::add(channel<L, 0>(a), channel<L, 0>(b))),
                          L::template srl<1>(L::add(channel<L, 5>(a), channel<L, 5>(b))),
                          L::template srl<1>(L::add(channel<L, 10>(a), channel<L, 10>(b))));
}

// The path without effects: it needs neither the second candidate nor the target masks, so it
// stores the top colour directly.
template <class L, bool kObjects>
void top_blocks(const FrameLanes<L>& f, const RowLayers& r) {
  for (std::uint64_t x = r.begin; x < r.end; x += L::kWidth) {
    const Candidates<L> c = candidates<L, kObjects>(f, r, x);
    L::store(r.out + x, colour_of<L, kObjects>(f, c, c.best));
  }
}

// The effects of blend mode kMode.
template <class L, bool kObjects, unsigned kMode>
void blend_blocks(const FrameLanes<L>& f, const RowLayers& r, bool window_blend) {
  using V = typename L::V;
  const V none = L::set(kNoneRank);
  for (std::uint64_t x = r.begin; x < r.end; x += L::kWidth) {
    const Candidates<L> c = candidates<L, kObjects>(f, r, x);
    V second = f.backdrop_rank;
    // Hides the top candidate and takes the minimum again: ranks 9, none, 26 and 20 have best 9,
    // so second is 20. Where the backdrop is on top it is also second, and a equals b.
    for (int i = 0; i < 4; ++i) second = L::min(second, select<L>(L::eq(c.rank[i], c.best), none, c.rank[i]));
    const V a = colour_of<L, kObjects>(f, c, c.best), b = colour_of<L, kObjects>(f, c, second);
    // The target constants are masks of 0 or -1, so each AND keeps a target only in lanes where
    // its layer is the one chosen. Index 4 is the backdrop, handled apart because it has no entry
    // in rank.
    V top_first = L::and_(L::eq(c.best, f.backdrop_rank), f.first_target[4]);
    V second_blends = L::and_(L::eq(second, f.backdrop_rank), f.second_target[4]);
    for (int i = 0; i < 4; ++i) {
      top_first = L::or_(top_first, L::and_(L::eq(c.rank[i], c.best), f.first_target[i]));
      second_blends = L::or_(second_blends, L::and_(L::eq(c.rank[i], second), f.second_target[i]));
    }
    // Computed in every mode, because semi-transparent objects blend even when the mode is 0, 2 or
    // 3.
    const V alpha = alpha_lanes<L>(a, b, f.eva, f.evb);
    V effect = a;
    if constexpr (kMode == 1) effect = select<L>(second_blends, alpha, a);
    if constexpr (kMode == 2) effect = brighten_lanes<L>(a, f.evy);
    if constexpr (kMode == 3) effect = darken_lanes<L>(a, f.evy);
    // The ordinary effect needs both window bit 5 and a first target on top; other lanes keep the
    // top colour.
    V colour = select<L>(L::and_(has_bits<L>(c.control, 0x20), top_first), effect, a);
    if constexpr (kObjects) {
      const V object_top = L::eq(c.rank[3], c.best);
      // Applied after the ordinary effect so that it overrides it, as the first test in
      // apply_colour_effect does. It asks for neither window bit 5 nor a first target. Without a
      // second target beneath, the earlier result stands.
      colour = select<L>(L::and_(L::and_(object_top, has_bits<L>(c.flags, kSemiTransparentFlag)), second_blends),
                         alpha, colour);
      if (window_blend) {
        // A high-resolution semi-transparent world object over or under the
        // ground, where window control lets objects through without effects.
        const V mixed = L::and_(has_bits<L>(c.flags, kWorldFlag | kSemiTransparentFlag),
                                L::eq(L::and_(c.control, L::set(0x30)), L::set(0x10)));
        // The two must be the top pair, in either order; any other layer between them prevents the
        // mix. The flags describe the object sample even when it lies second. This step comes last
        // and so replaces an alpha blend made above.
        const V pair = L::or_(L::and_(object_top, L::eq(c.rank[2], second)),
                              L::and_(L::eq(c.rank[2], c.best), L::eq(c.rank[3], second)));
        colour = select<L>(L::and_(mixed, pair), average_lanes<L>(a, b), colour);
      }
    }
    L::store(r.out + x, colour);
  }
}

// Picks the loop once per call, so that mode and object tests are settled at compile time instead
// of per block.
template <class L, bool kObjects>
void blocks_of(const FrameLanes<L>& f, const RowLayers& r, BlockMode mode) {
  if (!mode.effects) return top_blocks<L, kObjects>(f, r);
  switch (mode.mode) {
    case 1:
      return blend_blocks<L, kObjects, 1>(f, r, mode.window_blend);
    case 2:
      return blend_blocks<L, kObjects, 2>(f, r, mode.window_blend);
    case 3:
      return blend_blocks<L, kObjects, 3>(f, r, mode.window_blend);
    default:
      // Mode 0 has no ordinary effect, but semi-transparent objects and the window blend still
      // apply.
      return blend_blocks<L, kObjects, 0>(f, r, mode.window_blend);
  }
}

// Columns [r.begin, r.end) of a row in blocks of L::kWidth.
template <class L>
void compose_blocks_of(const BlockConstants& k, const RowLayers& r, BlockMode mode) {
  // Spreads the constants over lanes once per call, before the loop, not once per block.
  const FrameLanes<L> f(k);
  // A null samples pointer selects the variant that does not read objects.
  if (r.samples)
    blocks_of<L, true>(f, r, mode);
  else
    blocks_of<L, false>(f, r, mode);
}

}  // namespace
}  // namespace corvanta
