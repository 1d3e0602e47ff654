#include "src/wideview/frame_compositor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gba-core/src/mem.h"
#include "src/common/saturate.h"
#include "src/wideview/color_effects.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/hud_layout.h"
#include "src/wideview/rect_windows.h"
#include "src/wideview/register_bytes.h"
#include "src/wideview/row_split.h"

namespace corvanta {

namespace {

// Object samples are read and written as 32-bit words: colour, key, flags.
static_assert(sizeof(ObjectPixel) == 4 && offsetof(ObjectPixel, key) == 2 && offsetof(ObjectPixel, flags) == 3);

constexpr std::uint8_t kBackdropKey = 40;
constexpr std::uint8_t kNoSample = ObjectPixel::kNone;
constexpr std::uint8_t kOriginalSize = 4;

// Whether every pixel is composed one at a time (set by tests to check the
// eight-at-a-time path against it).
std::atomic<bool> scalar_compose{false};

bool is_screen_object(const ProjectedObject& o) { return o.scale.first == 0 && o.scale.second == 0; }

// floor(v) as a saturated signed 32-bit value, NaN giving 0: the common
// case without a library call.
inline std::int32_t floor_i32(double v) {
  if (v > -2147483648.0 && v < 2147483647.0) {
    const auto i = static_cast<std::int32_t>(v);
    return i > v ? i - 1 : i;
  }
  return to_int32_saturating(v, Rounding::Floor);
}

// The HUD sizes in effect: the given ones with the anchor object, else 100 %.
std::array<std::uint8_t, 3> effective_sizes(const FrameInputs& in, bool anchored) {
  return anchored ? in.hud_sizes : std::array<std::uint8_t, 3>{kOriginalSize, kOriginalSize, kOriginalSize};
}

std::uint32_t packed(const std::array<std::uint8_t, 3>& sizes) { return sizes[0] | sizes[1] << 8 | sizes[2] << 16; }

bool identity_hud(const std::array<std::uint8_t, 3>& sizes, const PresentationGeometry& g) {
  return sizes == std::array<std::uint8_t, 3>{kOriginalSize, kOriginalSize, kOriginalSize} && g.offset == 0;
}

// The HUD texel at one output pixel: the layer pixel under it when the HUD
// is drawn unscaled and centred, else through the scaled layout.
struct HudLookup {
  std::span<const LayerPixel> layer;
  const PresentationGeometry* geometry;
  std::optional<HudLayout> layout;

  LayerPixel at(std::uint64_t x, std::uint64_t y) const {
    if (layer.empty()) return {};
    if (!layout) return layer[(y / geometry->scale) * kHudLayerWidth + x / geometry->scale];
    const auto colour = hud_source_pixel(*layout, layer, x, y);
    return colour ? LayerPixel{1, *colour} : LayerPixel{};
  }
};

HudLookup hud_lookup(const FrameInputs& in, bool anchored) {
  HudLookup lookup{{}, &in.geometry, std::nullopt};
  if (in.objects->hud_layer) lookup.layer = *in.objects->hud_layer;
  const auto sizes = effective_sizes(in, anchored);
  if (!identity_hud(sizes, in.geometry)) lookup.layout = build_hud_layout(packed(sizes), in.geometry, anchored);
  return lookup;
}

// A HUD pixel as the compositor reads it: colour | 0x8000 where opaque.
std::uint16_t hud_texel(const LayerPixel& p) {
  return p.opaque ? static_cast<std::uint16_t>((p.colour & 0x7FFF) | 0x8000) : std::uint16_t{0};
}

bool same_layer_content(const std::vector<LayerPixel>& a, const std::vector<LayerPixel>& b) {
  // Equal bytes first: the common case, without a comparison per pixel.
  if (a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(LayerPixel)) == 0))
    return true;
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LayerPixel& p, const LayerPixel& q) {
    return (p.opaque != 0) == (q.opaque != 0) && (!p.opaque || p.colour == q.colour);
  });
}

// The HUD map of the frame from the cache, rebuilt on a miss.
std::shared_ptr<const HudMap> cached_hud_map(const FrameInputs& in, bool anchored, HudCache& cache) {
  const auto sizes = effective_sizes(in, anchored);
  const HudCacheKey key{in.geometry.width, in.geometry.height, in.geometry.scale, sizes[0],
                        sizes[1],          sizes[2],           anchored};
  const SharedPixels& layer = in.objects->hud_layer;
  const bool same_layer = cache.layer == layer || (cache.layer && layer && same_layer_content(*cache.layer, *layer));
  if (cache.key == key && same_layer && cache.map) {
    ++cache.hits;
    return cache.map;
  }
  const HudLookup lookup = hud_lookup(in, anchored);
  const std::uint64_t w = in.geometry.width, h = in.geometry.height;
  auto map = std::make_shared<HudMap>();
  map->texels.resize(w * h);
  map->rows_drawn.resize(h);
  for (std::uint64_t y = 0; y < h; ++y) {
    std::uint16_t* row = map->texels.data() + y * w;
    for (std::uint64_t x = 0; x < w; ++x) row[x] = hud_texel(lookup.at(x, y));
    map->rows_drawn[y] = std::any_of(row, row + w, [](std::uint16_t t) { return t != 0; });
  }
  cache.key = key;
  cache.layer = layer;
  cache.map = std::move(map);
  ++cache.rebuilds;
  return cache.map;
}

// Draws the objects into the samples of rows [r0, r1), back to front.
void object_pass(const FrameInputs& in, bool anchored, std::uint64_t r0, std::uint64_t r1, ComposeBand& band) {
  std::vector<ObjectPixel>& samples = band.samples;
  const std::vector<ProjectedObject>& list = in.objects->list;
  std::vector<std::size_t>& order = band.order;
  order.resize(list.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Equal keys keep list order (the index decides), as a stable sort would,
  // without a stable sort's temporary buffer.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (list[a].priority != list[b].priority) return list[a].priority > list[b].priority;
    if (list[a].order != list[b].order) return list[a].order > list[b].order;
    return a < b;
  });

  const PresentationGeometry& g = in.geometry;
  const auto scale = static_cast<double>(g.scale), offset = static_cast<double>(g.offset);
  const auto sizes = effective_sizes(in, anchored);
  const double shift_x = in.shift.first / 65536.0, shift_y = in.shift.second / 65536.0;
  const auto width = static_cast<std::int64_t>(g.width), height = static_cast<std::int64_t>(g.height);

  for (const std::size_t index : order) {
    const ProjectedObject& o = list[index];
    const auto ow = static_cast<double>(o.width), oh = static_cast<double>(o.height);
    double px = o.x + o.correction.first - o.scale.first * shift_x;
    double py = o.y + o.correction.second - o.scale.second * shift_y;
    double f = 1, e = 0;
    if (is_screen_object(o) && o.priority == 0) {
      const double right = px + ow * o.zoom, bottom = py + oh * o.zoom;
      std::optional<std::pair<double, double>> anchor;
      if (px >= 0 && py >= 0 && right <= 64 && bottom <= 64) {
        f = hud_percent(sizes[0]) / 100;
        anchor = std::pair(8.0, 8.0);
      } else if (px >= 120 && py >= 0 && right <= 240 && bottom <= 64) {
        f = hud_percent(sizes[1]) / 100;
        anchor = std::pair(232.0, 8.0);
      }
      if (anchor) {
        px = anchor->first + f * (px - anchor->first);
        py = anchor->second + f * (py - anchor->second);
      }
      if (anchored) {
        const std::int64_t x = o.x, y = o.y, xr = x + static_cast<std::int64_t>(o.width),
                           yb = y + static_cast<std::int64_t>(o.height);
        if (x >= 0 && y >= 0 && xr <= 64 && yb <= 64) {
          e = -offset / scale;
        } else if (x >= 120 && y >= 0 && xr <= 240 && yb <= 64) {
          e = offset / scale;
        }
      }
    }
    const double x0_column = to_int32_saturating(offset + e * scale, Rounding::Nearest);
    const double z = f * o.zoom;

    // Guest-pixel bounds, turned about the rotation centre when rotated.
    double left = px, right = px + z * ow, top = py, bottom = py + z * oh;
    double cx = 0, cy = 0, ax = 1, ay = 1, sn = 0, cs = 1;
    if (o.rotation) {
      cx = o.rotation->centre.first - o.scale.first * shift_x;
      cy = o.rotation->centre.second - o.scale.second * shift_y;
      ax = o.rotation->axes.first;
      ay = o.rotation->axes.second;
      sn = o.rotation->sin;
      cs = o.rotation->cos;
      double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
      for (const auto& [qx, qy] :
           {std::pair(left, top), std::pair(right, top), std::pair(left, bottom), std::pair(right, bottom)}) {
        const double nx = (qx - cx) / ax, ny = (qy - cy) / ay;
        const double tx = cx + ax * (cs * nx - sn * ny), ty = cy + ay * (sn * nx + cs * ny);
        if (std::isnan(tx) || std::isnan(ty)) continue;
        lo_x = std::min(lo_x, tx);
        hi_x = std::max(hi_x, tx);
        lo_y = std::min(lo_y, ty);
        hi_y = std::max(hi_y, ty);
      }
      left = lo_x;
      right = hi_x;
      top = lo_y;
      bottom = hi_y;
    }
    auto clamp_to = [](double v, std::int64_t hi) {
      return std::clamp<std::int64_t>(to_int32_saturating(v, Rounding::Ceil), 0, hi);
    };
    const std::int64_t x0 = clamp_to(left * scale + x0_column, width), x1 = clamp_to(right * scale + x0_column, width);
    const std::int64_t y0 = std::max(clamp_to(top * scale, height), static_cast<std::int64_t>(r0));
    const std::int64_t y1 = std::min(clamp_to(bottom * scale, height), static_cast<std::int64_t>(r1));
    if (x0 >= x1 || y0 >= y1) continue;
    // Rows [y0, y1) may get samples: they are cleared for the next frame.
    std::fill(band.object_rows.begin() + (y0 - static_cast<std::int64_t>(r0)),
              band.object_rows.begin() + (y1 - static_cast<std::int64_t>(r0)), std::uint8_t{1});

    const bool from_source = o.hires && o.source;
    const bool world = !is_screen_object(o);
    const std::vector<LayerPixel>* pixels = from_source ? &o.source->pixels : o.bitmap.get();
    if (!pixels) continue;
    const auto pw = static_cast<std::int64_t>(from_source ? o.source->width : o.width);
    const auto ph = static_cast<std::int64_t>(from_source ? o.source->height : o.height);
    // An empty source draws nothing; otherwise texel 0 exists, which the
    // branch-free plots below read where they take nothing.
    if (pw <= 0 || ph <= 0 || static_cast<std::uint64_t>(pw * ph) > pixels->size()) continue;
    const ObjectPixel drawn{0, static_cast<std::uint8_t>(o.priority * 8),
                            static_cast<std::uint8_t>((o.semi_transparent ? ObjectPixel::kSemiTransparent : 0) |
                                                      (from_source && world ? ObjectPixel::kWorld : 0))};
    const double half_w = ow * 0.5, half_h = oh * 0.5;
    const double src_half_w = pw * 0.5, src_half_h = ph * 0.5;
    const AffineParams* m = from_source && o.affine ? &*o.affine : nullptr;

    // The source texel of the object coordinate (u, v), or none.
    auto texel = [&](double u, double v) -> const LayerPixel* {
      std::int32_t sx = 0, sy = 0;
      if (from_source) {
        if (!(u >= 0 && u < ow && v >= 0 && v < oh)) return nullptr;
        if (m) {
          sx = floor_i32(src_half_w + m->pa * (u - half_w) + m->pb * (v - half_h));
          sy = floor_i32(src_half_h + m->pc * (u - half_w) + m->pd * (v - half_h));
        } else {
          sx = floor_i32(u);
          sy = floor_i32(v);
          if (o.hflip) sx = static_cast<std::int32_t>(pw - 1 - sx);
          if (o.vflip) sy = static_cast<std::int32_t>(ph - 1 - sy);
        }
      } else {
        sx = floor_i32(u);
        sy = floor_i32(v);
      }
      if (sx < 0 || sy < 0 || sx >= pw || sy >= ph) return nullptr;
      const LayerPixel& p = (*pixels)[static_cast<std::size_t>(sy * pw + sx)];
      return p.opaque ? &p : nullptr;
    };
    auto put = [&](ObjectPixel* row, std::int64_t x, const LayerPixel* p) {
      if (p) row[x] = {p->colour, drawn.key, drawn.flags};
    };

    if (o.rotation) {
      for (std::int64_t y = y0; y < y1; ++y) {
        ObjectPixel* row = samples.data() + static_cast<std::size_t>(y - static_cast<std::int64_t>(r0)) * g.width;
        for (std::int64_t x = x0; x < x1; ++x) {
          const double gx = (static_cast<double>(x) - x0_column) / scale, gy = static_cast<double>(y) / scale;
          const double nx = (gx - cx) / ax, ny = (gy - cy) / ay;
          const double ux = cx + ax * (cs * nx + sn * ny), uy = cy + ay * (cs * ny - sn * nx);
          put(row, x, texel((ux - px) / z, (uy - py) / z));
        }
      }
      continue;
    }
    // Unrotated: u depends on the column only and v on the row only, so
    // everything but the affine sum is worked out once per column and row.
    const auto columns = static_cast<std::size_t>(x1 - x0);
    std::vector<double>& us = band.us;
    us.resize(columns);
    for (std::size_t i = 0; i < columns; ++i) us[i] = ((static_cast<double>(x0) + i - x0_column) / scale - px) / z;
    auto row_of = [&](std::int64_t y) {
      return samples.data() + static_cast<std::size_t>(y - static_cast<std::int64_t>(r0)) * g.width + x0;
    };
    // The sample becomes the texel where `take` holds and the texel is
    // opaque, selected without a branch (transparent texels follow no pattern).
    const std::uint32_t tag = std::uint32_t{drawn.key} << 16 | std::uint32_t{drawn.flags} << 24;
    auto plot = [&](ObjectPixel* row, std::size_t i, bool take, const LayerPixel& p) {
      std::uint32_t word = 0;
      std::memcpy(&word, row + i, sizeof word);
      const std::uint32_t mask = 0u - static_cast<std::uint32_t>(take && p.opaque != 0);
      word = ((p.colour | tag) & mask) | (word & ~mask);
      std::memcpy(static_cast<void*>(row + i), &word, sizeof word);
    };
    if (m) {
      // Affine source: sx = (w/2 + pa (u - w/2)) + pb (v - h/2), likewise sy.
      std::vector<double>& ta = band.ta;
      std::vector<double>& tc = band.tc;
      ta.assign(columns, NAN);
      tc.assign(columns, NAN);
      for (std::size_t i = 0; i < columns; ++i) {
        if (!(us[i] >= 0 && us[i] < ow)) continue;
        ta[i] = src_half_w + m->pa * (us[i] - half_w);
        tc[i] = src_half_h + m->pc * (us[i] - half_w);
      }
      for (std::int64_t y = y0; y < y1; ++y) {
        const double v = (static_cast<double>(y) / scale - py) / z;
        if (!(v >= 0 && v < oh)) continue;
        const double vb = m->pb * (v - half_h), vd = m->pd * (v - half_h);
        ObjectPixel* row = row_of(y);
        for (std::size_t i = 0; i < columns; ++i) {
          // A NaN column gives 0 here and is not taken.
          const std::int32_t sx = floor_i32(ta[i] + vb), sy = floor_i32(tc[i] + vd);
          const bool inside = !std::isnan(ta[i]) && sx >= 0 && sy >= 0 && sx < pw && sy < ph;
          plot(row, i, inside, (*pixels)[inside ? static_cast<std::size_t>(sy * pw + sx) : 0]);
        }
      }
      continue;
    }
    // Plain or mirrored: a source column per output column (-1: none).
    std::vector<std::int32_t>& sxs = band.sxs;
    sxs.assign(columns, -1);
    for (std::size_t i = 0; i < columns; ++i) {
      if (from_source && !(us[i] >= 0 && us[i] < ow)) continue;
      std::int32_t sx = floor_i32(us[i]);
      if (from_source && o.hflip) sx = static_cast<std::int32_t>(pw - 1 - sx);
      if (sx >= 0 && sx < pw) sxs[i] = sx;
    }
    for (std::int64_t y = y0; y < y1; ++y) {
      const double v = (static_cast<double>(y) / scale - py) / z;
      if (from_source && !(v >= 0 && v < oh)) continue;
      std::int32_t sy = floor_i32(v);
      if (from_source && o.vflip) sy = static_cast<std::int32_t>(ph - 1 - sy);
      if (sy < 0 || sy >= ph) continue;
      const LayerPixel* source_row = pixels->data() + static_cast<std::size_t>(sy * pw);
      ObjectPixel* row = row_of(y);
      for (std::size_t i = 0; i < columns; ++i) plot(row, i, sxs[i] >= 0, source_row[sxs[i] >= 0 ? sxs[i] : 0]);
    }
  }
}

#if defined(__SSE2__)
// Eight pixels at a time in 16-bit lanes. Each candidate is key * 8 + rank
// (0x7FFF: none), the order of the packed form, so the minimum picks the
// top one and equality selects its colour; the second candidate is the
// minimum of the others and the backdrop. The effects are the machine's own
// arithmetic per channel, every lane computed and the result selected by
// masks, so the loops have no branch per pixel.

// The frame's constants in lanes. Candidate order: material (BG0), HUD
// (BG1), ground (BG2), object, backdrop.
struct FrameLanes {
  std::array<std::uint16_t, 256> material_colours{};  // without bit 15
  __m128i backdrop_rank, backdrop_colour;
  __m128i bg_rank[3];
  __m128i enabled;                              // window control bits of the layers shown
  __m128i first_target[5], second_target[5];  // all ones where the candidate's layer is one
  __m128i eva, evb, evy;
};

FrameLanes frame_lanes(const std::array<std::uint16_t, 256>& material_colours, std::uint16_t backdrop,
                       const std::uint8_t (&bg_key)[3], std::uint8_t enabled, const BlendRegisters& blend,
                       const BlendWeights& weights) {
  FrameLanes f;
  for (std::size_t m = 0; m < material_colours.size(); ++m) f.material_colours[m] = material_colours[m] & 0x7FFF;
  f.backdrop_rank = _mm_set1_epi16(kBackdropKey * 8);
  f.backdrop_colour = _mm_set1_epi16(static_cast<std::int16_t>(backdrop & 0x7FFF));
  for (int i = 0; i < 3; ++i) f.bg_rank[i] = _mm_set1_epi16(static_cast<std::int16_t>(bg_key[i] * 8 + i + 1));
  f.enabled = _mm_set1_epi16(enabled);
  constexpr Layer kLayers[5] = {Layer::Bg0, Layer::Bg1, Layer::Bg2, Layer::Obj, Layer::Backdrop};
  for (int i = 0; i < 5; ++i) {
    f.first_target[i] = _mm_set1_epi16(blend.first_target(kLayers[i]) ? -1 : 0);
    f.second_target[i] = _mm_set1_epi16(blend.second_target(kLayers[i]) ? -1 : 0);
  }
  f.eva = _mm_set1_epi16(static_cast<std::int16_t>(weights.eva));
  f.evb = _mm_set1_epi16(static_cast<std::int16_t>(weights.evb));
  f.evy = _mm_set1_epi16(static_cast<std::int16_t>(weights.evy));
  return f;
}

// One output row's layers and its first `end` columns (a multiple of 8).
struct RowLayers {
  const std::uint8_t* controls;
  const std::uint8_t* material;
  const std::uint16_t* hud;     // colour | 0x8000 where opaque
  const std::uint16_t* ground;  // colour | 0x8000 where opaque
  const ObjectPixel* samples;  // none when no object was drawn into the row
  std::uint16_t* out;
  std::uint64_t end;
};

// The candidates of eight pixels.
struct Candidates {
  __m128i control;    // the window control
  __m128i rank[4];    // material, HUD, ground, object
  __m128i colour[4];  // their colours without bit 15
  __m128i flags;      // the object samples' flags
  __m128i best;       // the top candidate's rank
};

inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}
inline __m128i load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline __m128i lanes16(std::int16_t v) { return _mm_set1_epi16(v); }
inline __m128i has_bits(__m128i v, std::int16_t bits) {
  return _mm_cmpeq_epi16(_mm_and_si128(v, lanes16(bits)), lanes16(bits));
}
// Byte `byte` (2 or 3) of eight 4-byte values as lanes.
inline __m128i byte_lanes(__m128i a, __m128i b, int byte) {
  const __m128i mask = _mm_set1_epi32(0xFF);
  const int shift = 8 * byte;
  return _mm_packs_epi32(_mm_and_si128(_mm_srl_epi32(a, _mm_cvtsi32_si128(shift)), mask),
                         _mm_and_si128(_mm_srl_epi32(b, _mm_cvtsi32_si128(shift)), mask));
}

template <bool kObjects>
[[gnu::always_inline]] inline Candidates candidates(const FrameLanes& f, const RowLayers& r, std::uint64_t x) {
  const __m128i zero = _mm_setzero_si128(), none = lanes16(0x7FFF);
  Candidates c;
  c.control = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r.controls + x)), zero);
  const __m128i control = _mm_and_si128(c.control, f.enabled);
  const auto allowed = [&](std::int16_t bit) { return has_bits(control, bit); };
  const std::uint8_t* m = r.material + x;
  const __m128i index = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m)), zero);
  const auto& colours = f.material_colours;
  c.colour[0] = _mm_setr_epi16(static_cast<std::int16_t>(colours[m[0]]), static_cast<std::int16_t>(colours[m[1]]),
                               static_cast<std::int16_t>(colours[m[2]]), static_cast<std::int16_t>(colours[m[3]]),
                               static_cast<std::int16_t>(colours[m[4]]), static_cast<std::int16_t>(colours[m[5]]),
                               static_cast<std::int16_t>(colours[m[6]]), static_cast<std::int16_t>(colours[m[7]]));
  c.rank[0] = select(_mm_andnot_si128(_mm_cmpeq_epi16(index, zero), allowed(1)), f.bg_rank[0], none);
  const __m128i hud = load(r.hud + x);
  c.rank[1] = select(_mm_and_si128(_mm_srai_epi16(hud, 15), allowed(2)), f.bg_rank[1], none);
  c.colour[1] = _mm_and_si128(hud, lanes16(0x7FFF));
  const __m128i ground = load(r.ground + x);
  c.rank[2] = select(_mm_and_si128(_mm_srai_epi16(ground, 15), allowed(4)), f.bg_rank[2], none);
  c.colour[2] = _mm_and_si128(ground, lanes16(0x7FFF));
  c.best = _mm_min_epi16(_mm_min_epi16(f.backdrop_rank, c.rank[0]), _mm_min_epi16(c.rank[1], c.rank[2]));
  if constexpr (kObjects) {
    const __m128i sample_a = load(r.samples + x), sample_b = load(r.samples + x + 4);
    const __m128i key = byte_lanes(sample_a, sample_b, 2);
    c.flags = byte_lanes(sample_a, sample_b, 3);
    const __m128i low15 = _mm_set1_epi32(0x7FFF);
    c.colour[3] = _mm_packs_epi32(_mm_and_si128(sample_a, low15), _mm_and_si128(sample_b, low15));
    c.rank[3] = select(_mm_andnot_si128(_mm_cmpeq_epi16(key, lanes16(kNoSample)), allowed(0x10)),
                       _mm_add_epi16(_mm_slli_epi16(key, 3), lanes16(4)), none);
    c.best = _mm_min_epi16(c.best, c.rank[3]);
  } else {
    c.flags = zero;
    c.colour[3] = zero;
    c.rank[3] = none;
  }
  return c;
}

// The colour of the candidate of rank `rank` (the backdrop's when none is).
template <bool kObjects>
inline __m128i colour_of(const FrameLanes& f, const Candidates& c, __m128i rank) {
  __m128i colour = f.backdrop_colour;
  for (int i = 0; i < (kObjects ? 4 : 3); ++i) colour = select(_mm_cmpeq_epi16(c.rank[i], rank), c.colour[i], colour);
  return colour;
}

inline __m128i channel(__m128i c, int shift) {
  return _mm_and_si128(_mm_srl_epi16(c, _mm_cvtsi32_si128(shift)), lanes16(31));
}
inline __m128i join_channels(__m128i r, __m128i g, __m128i b) {
  return _mm_or_si128(r, _mm_or_si128(_mm_slli_epi16(g, 5), _mm_slli_epi16(b, 10)));
}

// gba::blend_alpha per lane.
inline __m128i alpha_lanes(__m128i a, __m128i b, __m128i eva, __m128i evb) {
  const auto mix = [&](__m128i ca, __m128i cb, std::int16_t most) {
    const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(ca, eva), _mm_mullo_epi16(cb, evb)), lanes16(8));
    return _mm_min_epi16(_mm_srli_epi16(sum, 4), lanes16(most));
  };
  const __m128i r = mix(channel(a, 0), channel(b, 0), 31);
  const __m128i g6 = mix(_mm_slli_epi16(channel(a, 5), 1), _mm_slli_epi16(channel(b, 5), 1), 63);
  const __m128i bl = mix(channel(a, 10), channel(b, 10), 31);
  return join_channels(r, _mm_srli_epi16(g6, 1), bl);
}

// gba::brighten per lane.
inline __m128i brighten_lanes(__m128i c, __m128i evy) {
  const auto up = [&](__m128i v) {
    return _mm_add_epi16(v, _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(lanes16(31), v), evy), lanes16(8)), 4));
  };
  const __m128i g6 = _mm_slli_epi16(channel(c, 5), 1);
  const __m128i g2 = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(g6, 4), _mm_mullo_epi16(_mm_sub_epi16(lanes16(63), g6), evy)),
                    lanes16(8)),
      5);
  return join_channels(up(channel(c, 0)), g2, up(channel(c, 10)));
}

// gba::darken per lane.
inline __m128i darken_lanes(__m128i c, __m128i evy) {
  const auto down = [&](__m128i v) {
    return _mm_sub_epi16(v, _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, evy), lanes16(7)), 4));
  };
  const __m128i g6 = _mm_slli_epi16(channel(c, 5), 1);
  const __m128i g2 =
      _mm_srli_epi16(_mm_sub_epi16(g6, _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(g6, evy), lanes16(6)), 4)), 1);
  return join_channels(down(channel(c, 0)), g2, down(channel(c, 10)));
}

// average_colour per lane.
inline __m128i average_lanes(__m128i a, __m128i b) {
  const auto half = [&](int shift) { return _mm_srli_epi16(_mm_add_epi16(channel(a, shift), channel(b, shift)), 1); };
  return join_channels(half(0), half(5), half(10));
}

template <bool kObjects>
void top_blocks(const FrameLanes& f, const RowLayers& r) {
  for (std::uint64_t x = 0; x < r.end; x += 8) {
    const Candidates c = candidates<kObjects>(f, r, x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + x), colour_of<kObjects>(f, c, c.best));
  }
}

// The effects of blend mode kMode; `window_blend` as in WindowSettings.
template <bool kObjects, unsigned kMode>
void blend_blocks(const FrameLanes& f, const RowLayers& r, bool window_blend) {
  const __m128i none = lanes16(0x7FFF);
  for (std::uint64_t x = 0; x < r.end; x += 8) {
    const Candidates c = candidates<kObjects>(f, r, x);
    __m128i second = f.backdrop_rank;
    for (int i = 0; i < 4; ++i) second = _mm_min_epi16(second, select(_mm_cmpeq_epi16(c.rank[i], c.best), none, c.rank[i]));
    const __m128i a = colour_of<kObjects>(f, c, c.best), b = colour_of<kObjects>(f, c, second);
    __m128i top_first = _mm_and_si128(_mm_cmpeq_epi16(c.best, f.backdrop_rank), f.first_target[4]);
    __m128i second_blends = _mm_and_si128(_mm_cmpeq_epi16(second, f.backdrop_rank), f.second_target[4]);
    for (int i = 0; i < 4; ++i) {
      top_first = _mm_or_si128(top_first, _mm_and_si128(_mm_cmpeq_epi16(c.rank[i], c.best), f.first_target[i]));
      second_blends = _mm_or_si128(second_blends, _mm_and_si128(_mm_cmpeq_epi16(c.rank[i], second), f.second_target[i]));
    }
    const __m128i alpha = alpha_lanes(a, b, f.eva, f.evb);
    __m128i effect = a;
    if constexpr (kMode == 1) effect = select(second_blends, alpha, a);
    if constexpr (kMode == 2) effect = brighten_lanes(a, f.evy);
    if constexpr (kMode == 3) effect = darken_lanes(a, f.evy);
    __m128i colour = select(_mm_and_si128(has_bits(c.control, 0x20), top_first), effect, a);
    if constexpr (kObjects) {
      const __m128i object_top = _mm_cmpeq_epi16(c.rank[3], c.best);
      colour = select(_mm_and_si128(_mm_and_si128(object_top, has_bits(c.flags, ObjectPixel::kSemiTransparent)),
                                    second_blends),
                      alpha, colour);
      if (window_blend) {
        // A high-resolution semi-transparent world object over or under the
        // ground, where window control lets objects through without effects.
        const __m128i mixed = _mm_and_si128(
            has_bits(c.flags, ObjectPixel::kWorld | ObjectPixel::kSemiTransparent),
            _mm_cmpeq_epi16(_mm_and_si128(c.control, lanes16(0x30)), lanes16(0x10)));
        const __m128i pair =
            _mm_or_si128(_mm_and_si128(object_top, _mm_cmpeq_epi16(c.rank[2], second)),
                         _mm_and_si128(_mm_cmpeq_epi16(c.rank[2], c.best), _mm_cmpeq_epi16(c.rank[3], second)));
        colour = select(_mm_and_si128(mixed, pair), average_lanes(a, b), colour);
      }
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out + x), colour);
  }
}

// The first r.end columns of a row, eight at a time.
template <bool kObjects>
void compose_blocks(const FrameLanes& f, const RowLayers& r, bool effects, unsigned mode, bool window_blend) {
  if (!effects) return top_blocks<kObjects>(f, r);
  switch (mode) {
    case 1:
      return blend_blocks<kObjects, 1>(f, r, window_blend);
    case 2:
      return blend_blocks<kObjects, 2>(f, r, window_blend);
    case 3:
      return blend_blocks<kObjects, 3>(f, r, window_blend);
    default:
      return blend_blocks<kObjects, 0>(f, r, window_blend);
  }
}
#endif

}  // namespace

void set_scalar_compose_for_tests(bool scalar) { scalar_compose.store(scalar, std::memory_order_relaxed); }

bool hud_edge_anchored(const SceneObjects& objects) {
  return std::any_of(objects.list.begin(), objects.list.end(), [](const ProjectedObject& o) {
    return o.priority == 0 && is_screen_object(o) && o.x == 200 && o.y == 8 && o.width == 32 && o.height == 32;
  });
}

void compose_rows(const FrameInputs& in, const HudMap* hud_map, std::uint64_t first, std::uint64_t end,
                  std::span<std::uint16_t> rows, ComposeBand& band) {
  const gba::MemMap& scene = *in.scene;
  const PresentationGeometry& g = in.geometry;
  const std::uint64_t w = g.width;
  const bool anchored = hud_edge_anchored(*in.objects);
  const std::uint16_t dispcnt = read_le16(scene.io, 0);

  static const std::optional<CartridgeGroundMap> kNoMap;
  ground_rows_into(band.ground, scene, g, in.shift, in.zoom, in.ground_map ? *in.ground_map : kNoMap, first, end);

  const std::vector<ObjectPixel>& samples = band.samples;
  bool any_semi = false;
  const bool objects_on = dispcnt & 0x1000;
  if (objects_on) {
    // Only the rows objects were drawn into are cleared; a band of other rows
    // or size is cleared whole.
    const std::array<std::uint64_t, 3> rows_key{first, end, w};
    if (band.samples_key != rows_key || band.samples.size() != (end - first) * w) {
      band.samples.assign((end - first) * w, ObjectPixel{});
      band.object_rows.assign(end - first, 0);
      band.samples_key = rows_key;
    }
    for (std::size_t r = 0; r < band.object_rows.size(); ++r) {
      if (!band.object_rows[r]) continue;
      std::fill_n(band.samples.begin() + static_cast<std::ptrdiff_t>(r * w), w, ObjectPixel{});
      band.object_rows[r] = 0;
    }
    object_pass(in, anchored, first, end, band);
    any_semi = std::any_of(in.objects->list.begin(), in.objects->list.end(),
                           [](const ProjectedObject& o) { return o.semi_transparent; });
  }

  WindowSettings windows = window_rects(scene.io);
  const double scale_x = static_cast<std::int32_t>(read_le32(scene.iwram, 0x60)) / 65536.0;
  const double scale_y = static_cast<std::int32_t>(read_le32(scene.iwram, 0x64)) / 65536.0;
  windows.shift_x = in.shift.first / 65536.0 * scale_x;
  windows.shift_y = in.shift.second / 65536.0 * scale_y;
  windows.zoom = in.zoom;
  window_masks_into(band.masks, windows, g);
  const WindowMasks& masks = band.masks;

  std::optional<HudLookup> lookup;
  if (!hud_map) lookup = hud_lookup(in, anchored);

  const BlendRegisters blend = BlendRegisters::from_io(scene.io);
  const bool effects = blend.may_change(any_semi);
  const BlendWeights weights = blend_weights(blend);
  const std::uint8_t bg_key[3] = {static_cast<std::uint8_t>((read_le16(scene.io, 0x08) & 3) * 8 + 1),
                                  static_cast<std::uint8_t>((read_le16(scene.io, 0x0A) & 3) * 8 + 2),
                                  static_cast<std::uint8_t>((read_le16(scene.io, 0x0C) & 3) * 8 + 3)};
  const bool bg_on[3] = {(dispcnt & 0x100) != 0, (dispcnt & 0x200) != 0, (dispcnt & 0x400) != 0};
  const std::uint16_t backdrop = read_le16(in.palette, 0) & 0x7FFF;
  // The material indices' colours, read once rather than per pixel.
  std::array<std::uint16_t, 256> material_colours{};
  for (std::size_t m = 1; m < material_colours.size() && 2 * m + 1 < in.palette.size(); ++m)
    material_colours[m] = read_le16(in.palette, 2 * m);

  // Per row: the window control of each column and, without a cached HUD
  // map, the HUD row from the layout.
  std::vector<std::uint8_t>& controls = band.controls;
  controls.assign(w, kControlAll);
  std::vector<std::uint16_t>& hud_row = band.hud_row;
  hud_row.assign(hud_map ? 0 : w, 0);
  band.no_hud.assign(w, 0);
  // A pixel's candidates packed as key << 20 | rank << 16 | colour, the
  // rank being the order of offer (the backdrop first): the top candidate
  // is the smallest key, the earlier offered on a tie, and one unsigned
  // minimum chooses it without a branch per layer. A key of 40 or more never
  // beats the backdrop. The second candidate (for the effects) is the
  // minimum of the others, the backdrop among them.
  const auto packed_candidate = [](std::uint32_t key, std::uint32_t rank) { return key << 20 | rank << 16; };
  const std::uint32_t backdrop_packed = packed_candidate(kBackdropKey, 0) | backdrop;
  const std::uint32_t bg_packed[3] = {packed_candidate(bg_key[0], 1), packed_candidate(bg_key[1], 2),
                                      packed_candidate(bg_key[2], 3)};
  const std::uint8_t enabled = (bg_on[0] ? 1 : 0) | (bg_on[1] ? 2 : 0) | (bg_on[2] ? 4 : 0) | 0x10;
  constexpr Layer kRankLayers[8] = {Layer::Backdrop, Layer::Bg0, Layer::Bg1, Layer::Bg2,
                                    Layer::Obj,      Layer::Obj, Layer::Obj, Layer::Obj};
  struct Packed {
    std::uint32_t candidates[4];
  };
  const auto pack = [&]<bool kObjects>(std::uint64_t x, const std::uint8_t* material, const std::uint16_t* hud,
                                       const std::uint16_t* ground_row, const ObjectPixel* sample_row) {
    const unsigned control = controls[x] & enabled;
    const std::uint8_t m = material[x];
    Packed p{};
    p.candidates[0] = (control & 1) && m ? bg_packed[0] | material_colours[m] : ~0u;
    p.candidates[1] = (control & 2) && (hud[x] & 0x8000) ? bg_packed[1] | (hud[x] & 0x7FFF) : ~0u;
    p.candidates[2] = (control & 4) && (ground_row[x] & 0x8000) ? bg_packed[2] | (ground_row[x] & 0x7FFF) : ~0u;
    p.candidates[3] = ~0u;
    if constexpr (kObjects) {
      const ObjectPixel sample = sample_row[x];
      if ((control & 0x10) && sample.key != kNoSample) p.candidates[3] = packed_candidate(sample.key, 4) | sample.colour;
    }
    return p;
  };
  const auto top_of = [&](const Packed& p) {
    return std::min(std::min(backdrop_packed, p.candidates[0]),
                    std::min(p.candidates[1], std::min(p.candidates[2], p.candidates[3])));
  };
  const auto top_colours = [&]<bool kObjects>(std::uint64_t x, const std::uint8_t* material, const std::uint16_t* hud,
                                              const std::uint16_t* ground_row, const ObjectPixel* sample_row,
                                              std::uint16_t* out) {
    for (; x < w; ++x) {
      const Packed p = pack.template operator()<kObjects>(x, material, hud, ground_row, sample_row);
      out[x] = static_cast<std::uint16_t>(top_of(p) & 0x7FFF);
    }
  };
  const auto blended_colours = [&]<bool kObjects>(std::uint64_t x, const std::uint8_t* material,
                                                  const std::uint16_t* hud, const std::uint16_t* ground_row,
                                                  const ObjectPixel* sample_row, std::uint16_t* out) {
    for (; x < w; ++x) {
      const Packed p = pack.template operator()<kObjects>(x, material, hud, ground_row, sample_row);
      const std::uint32_t top = top_of(p);
      std::uint32_t second = backdrop_packed;
      for (const std::uint32_t c : p.candidates) second = std::min(second, c == top ? ~0u : c);
      const auto layer_of = [&](std::uint32_t packed) { return kRankLayers[(packed >> 16) & 7]; };
      const Layer top_layer = layer_of(top), second_layer = layer_of(second);
      const ObjectPixel* s = kObjects ? sample_row + x : nullptr;
      const auto semi = [&](Layer layer) {
        return layer == Layer::Obj && (s->flags & ObjectPixel::kSemiTransparent) != 0;
      };
      const std::uint8_t control = controls[x];
      std::uint16_t colour = apply_colour_effect({static_cast<std::uint16_t>(top), top_layer, semi(top_layer)},
                                                 {static_cast<std::uint16_t>(second), second_layer, semi(second_layer)},
                                                 control, blend, weights);
      // The window-blend set-up mixes a high-resolution semi-transparent
      // world object evenly with the ground it overlaps.
      constexpr std::uint8_t kMixed = ObjectPixel::kWorld | ObjectPixel::kSemiTransparent;
      if (s && (s->flags & kMixed) == kMixed && (control & 0x30) == 0x10 && windows.window_blend &&
          ((top_layer == Layer::Obj && second_layer == Layer::Bg2) ||
           (top_layer == Layer::Bg2 && second_layer == Layer::Obj)))
        colour = average_colour(static_cast<std::uint16_t>(top), static_cast<std::uint16_t>(second));
      out[x] = colour & 0x7FFF;
    }
  };
  // Columns [0, vector_end) are composed eight at a time, the rest one by one.
  std::uint64_t vector_end = 0;
#if defined(__SSE2__)
  const FrameLanes lanes = frame_lanes(material_colours, backdrop, bg_key, enabled, blend, weights);
  if (!scalar_compose.load(std::memory_order_relaxed)) vector_end = w & ~std::uint64_t{7};
#endif

  for (std::uint64_t y = first; y < end; ++y) {
    const std::size_t band_row = (y - first) * w;
    std::uint16_t* out = rows.data() + band_row;
    const std::uint8_t* material = in.material.data() + y * w;
    const std::uint16_t* ground_row = band.ground.row(y);
    // Rows no object was drawn into hold no samples.
    const ObjectPixel* sample_row = objects_on && band.object_rows[y - first] ? samples.data() + band_row : nullptr;
    if (!masks.columns.empty()) {
      const std::uint8_t row_mask = masks.rows[y];
      for (std::uint64_t x = 0; x < w; ++x) controls[x] = masks.controls[masks.columns[x] & row_mask];
    }
    // Rows without HUD pixels read a row of none, which stays in the cache.
    const std::uint16_t* hud = band.no_hud.data();
    if (hud_map && hud_map->rows_drawn[y]) {
      hud = hud_map->texels.data() + y * w;
    } else if (!hud_map && bg_on[1]) {
      for (std::uint64_t x = 0; x < w; ++x) hud_row[x] = hud_texel(lookup->at(x, y));
      hud = hud_row.data();
    }
#if defined(__SSE2__)
    if (vector_end) {
      const RowLayers layers{controls.data(), material, hud, ground_row, sample_row, out, vector_end};
      if (sample_row)
        compose_blocks<true>(lanes, layers, effects, blend.mode(), windows.window_blend);
      else
        compose_blocks<false>(lanes, layers, effects, blend.mode(), windows.window_blend);
    }
#endif
    if (effects && sample_row)
      blended_colours.operator()<true>(vector_end, material, hud, ground_row, sample_row, out);
    else if (effects)
      blended_colours.operator()<false>(vector_end, material, hud, ground_row, sample_row, out);
    else if (sample_row)
      top_colours.operator()<true>(vector_end, material, hud, ground_row, sample_row, out);
    else
      top_colours.operator()<false>(vector_end, material, hud, ground_row, sample_row, out);
  }
}

void compose_frame_into(const FrameInputs& in, HudCache* hud_cache, ComposeBuffers& buffers, EnhancedFrame& frame) {
  const PresentationGeometry& g = in.geometry;
  std::shared_ptr<const HudMap> map;
  if (hud_cache) map = cached_hud_map(in, hud_edge_anchored(*in.objects), *hud_cache);
  const HudMap* hud_map = map.get();
  // Every pixel is written below: a frame of the same size keeps its memory.
  frame.resize(g.width * g.height);
  const std::span<std::uint16_t> all(frame);
  (void)draw_rows_split(g.width, g.height, [&](std::uint64_t first, std::uint64_t end) noexcept -> Result<void> {
    // The split's first half starts at row 0, the second after it.
    ComposeBand& band = buffers.bands[first == 0 ? 0 : 1];
    compose_rows(in, hud_map, first, end, all.subspan(first * g.width, (end - first) * g.width), band);
    return {};
  });
}

EnhancedFrame compose_frame(const FrameInputs& in, HudCache* hud_cache) {
  ComposeBuffers buffers;
  EnhancedFrame frame;
  compose_frame_into(in, hud_cache, buffers, frame);
  return frame;
}

}  // namespace corvanta
