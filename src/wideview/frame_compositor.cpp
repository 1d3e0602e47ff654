#include "src/wideview/frame_compositor.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numeric>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/common/saturate.h"
#include "src/wideview/compose_blocks.h"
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

// Whether every pixel is composed one at a time, and whether blocks of
// sixteen may be used (set by tests to check the faster paths against them).
std::atomic<bool> scalar_compose{false};
std::atomic<bool> sixteen_blocks{true};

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
  const HudLayout* layout = nullptr;  // none: unscaled

  LayerPixel at(std::uint64_t x, std::uint64_t y) const {
    if (layer.empty()) return {};
    if (!layout) return layer[(y / geometry->scale) * kHudLayerWidth + x / geometry->scale];
    const auto colour = hud_source_pixel(*layout, layer, x, y);
    return colour ? LayerPixel{1, *colour} : LayerPixel{};
  }
};

// The lookup of the frame, a scaled layout built into `room`.
HudLookup hud_lookup(const FrameInputs& in, bool anchored, HudLayout& room) {
  HudLookup lookup{{}, &in.geometry, nullptr};
  if (in.objects->hud_layer) lookup.layer = *in.objects->hud_layer;
  const auto sizes = effective_sizes(in, anchored);
  if (!identity_hud(sizes, in.geometry)) {
    build_hud_layout_into(room, packed(sizes), in.geometry, anchored);
    lookup.layout = &room;
  }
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
  const HudCacheKey key{in.geometry, sizes[0], sizes[1], sizes[2], anchored};
  const SharedPixels& layer = in.objects->hud_layer;
  const bool same_layer = cache.layer == layer || (cache.layer && layer && same_layer_content(*cache.layer, *layer));
  if (cache.key == key && same_layer && cache.map) {
    ++cache.hits;
    return cache.map;
  }
  const HudLookup lookup = hud_lookup(in, anchored, cache.layout);
  const std::uint64_t w = in.geometry.width, h = in.geometry.height;
  // Every texel and row flag is written below.
  if (!cache.map || cache.map.use_count() != 1) cache.map = std::make_shared<HudMap>();
  HudMap* map = cache.map.get();
  map->texels.resize(w * h);
  map->rows_drawn.resize(h);
  for (std::uint64_t y = 0; y < h; ++y) {
    std::uint16_t* row = map->texels.data() + y * w;
    for (std::uint64_t x = 0; x < w; ++x) row[x] = hud_texel(lookup.at(x, y));
    map->rows_drawn[y] = std::any_of(row, row + w, [](std::uint16_t t) { return t != 0; });
  }
  cache.key = key;
  cache.layer = layer;
  ++cache.rebuilds;
  return cache.map;
}

// Sets n samples to ObjectPixel{} as whole words (a store per field otherwise).
void clear_samples(ObjectPixel* samples, std::size_t n) {
  constexpr std::uint32_t kEmpty = std::uint32_t{kNoSample} << 16;
  for (std::size_t i = 0; i < n; ++i) std::memcpy(static_cast<void*>(samples + i), &kEmpty, sizeof kEmpty);
}

// Each sample of `row` becomes words[i] where keep[i] is clear, in one
// pass the compiler widens.
void take_words(ObjectPixel* row, const std::uint32_t* words, const std::uint32_t* keep, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, row + i, sizeof word);
    word = words[i] | (word & keep[i]);
    std::memcpy(static_cast<void*>(row + i), &word, sizeof word);
  }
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
    // Columns [x0, x1) of rows [y0, y1) may get samples: they are cleared
    // for the next frame.
    for (auto r = static_cast<std::size_t>(y0 - static_cast<std::int64_t>(r0));
         r < static_cast<std::size_t>(y1 - static_cast<std::int64_t>(r0)); ++r) {
      auto& [from, to] = band.object_columns[r];
      const auto left = static_cast<std::uint32_t>(x0), right = static_cast<std::uint32_t>(x1);
      if (from < to) {
        from = std::min(from, left);
        to = std::max(to, right);
      } else {
        from = left;
        to = right;
      }
    }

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
    // The output rows of one source row (a scaled object has several) take
    // the same texels: they are gathered once into words, masked where
    // nothing is taken, and each row takes them without a gather.
    std::vector<std::uint32_t>& words = band.words;
    std::vector<std::uint32_t>& keep = band.keep;
    words.resize(columns);
    keep.resize(columns);
    const bool regather = scalar_compose.load(std::memory_order_relaxed);
    std::int32_t gathered = -1;
    for (std::int64_t y = y0; y < y1; ++y) {
      const double v = (static_cast<double>(y) / scale - py) / z;
      if (from_source && !(v >= 0 && v < oh)) continue;
      std::int32_t sy = floor_i32(v);
      if (from_source && o.vflip) sy = static_cast<std::int32_t>(ph - 1 - sy);
      if (sy < 0 || sy >= ph) continue;
      if (sy != gathered || regather) {
        const LayerPixel* source_row = pixels->data() + static_cast<std::size_t>(sy * pw);
        for (std::size_t i = 0; i < columns; ++i) {
          const LayerPixel& p = source_row[sxs[i] >= 0 ? sxs[i] : 0];
          const std::uint32_t mask = 0u - static_cast<std::uint32_t>(sxs[i] >= 0 && p.opaque != 0);
          words[i] = (p.colour | tag) & mask;
          keep[i] = ~mask;
        }
        gathered = sy;
      }
      take_words(row_of(y), words.data(), keep.data(), columns);
    }
  }
}

// The frame's constants for the blocks of compose_blocks.h.
[[maybe_unused]] BlockConstants block_constants(const std::array<std::uint16_t, 256>& material_colours, std::uint16_t backdrop,
                               const std::uint8_t (&bg_key)[3], std::uint8_t enabled, const BlendRegisters& blend,
                               const BlendWeights& weights) {
  BlockConstants k;
  for (std::size_t m = 0; m < material_colours.size(); ++m) k.material_colours[m] = material_colours[m] & 0x7FFF;
  k.backdrop_rank = kBackdropKey * 8;
  k.backdrop_colour = static_cast<std::int16_t>(backdrop & 0x7FFF);
  for (int i = 0; i < 3; ++i) k.bg_rank[i] = static_cast<std::int16_t>(bg_key[i] * 8 + i + 1);
  k.enabled = enabled;
  constexpr Layer kLayers[5] = {Layer::Bg0, Layer::Bg1, Layer::Bg2, Layer::Obj, Layer::Backdrop};
  for (int i = 0; i < 5; ++i) {
    k.first_target[i] = blend.first_target(kLayers[i]) ? -1 : 0;
    k.second_target[i] = blend.second_target(kLayers[i]) ? -1 : 0;
  }
  k.eva = static_cast<std::int16_t>(weights.eva);
  k.evb = static_cast<std::int16_t>(weights.evb);
  k.evy = static_cast<std::int16_t>(weights.evy);
  return k;
}

}  // namespace

void set_scalar_compose_for_tests(bool scalar) { scalar_compose.store(scalar, std::memory_order_relaxed); }
void set_sixteen_blocks_for_tests(bool allowed) { sixteen_blocks.store(allowed, std::memory_order_relaxed); }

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
      band.object_columns.assign(end - first, {0, 0});
      band.samples_key = rows_key;
    }
    for (std::size_t r = 0; r < band.object_columns.size(); ++r) {
      auto& [from, to] = band.object_columns[r];
      if (from >= to) continue;
      clear_samples(band.samples.data() + r * w + from, to - from);
      from = to = 0;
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

  HudLayout layout_room;
  std::optional<HudLookup> lookup;
  if (!hud_map) lookup = hud_lookup(in, anchored, layout_room);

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
  // Columns [0, wide_end) are composed sixteen at a time, [wide_end,
  // vector_end) eight at a time, the rest one by one.
  std::uint64_t wide_end = 0, vector_end = 0;
#if defined(__SSE2__)
  const BlockConstants constants = block_constants(material_colours, backdrop, bg_key, enabled, blend, weights);
  const BlockMode block_mode{effects, blend.mode(), windows.window_blend};
  if (!scalar_compose.load(std::memory_order_relaxed)) {
    vector_end = w & ~std::uint64_t{7};
    if (sixteen_blocks.load(std::memory_order_relaxed) && avx2_blocks_supported()) wide_end = w & ~std::uint64_t{15};
  }
#endif

  for (std::uint64_t y = first; y < end; ++y) {
    const std::size_t band_row = (y - first) * w;
    std::uint16_t* out = rows.data() + band_row;
    const std::uint8_t* material = in.material.data() + y * w;
    const std::uint16_t* ground_row = band.ground.row(y);
    // Rows no object was drawn into hold no samples.
    const ObjectPixel* sample_row =
        objects_on && band.object_columns[y - first].first < band.object_columns[y - first].second
            ? samples.data() + band_row
            : nullptr;
    // A row with the previous row's mask has its controls.
    if (!masks.columns.empty() && (y == first || masks.rows[y] != masks.rows[y - 1])) {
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
    const RowLayers layers{controls.data(), material, hud, ground_row, sample_row, out, 0, wide_end};
    if (wide_end) compose_blocks_16(constants, layers, block_mode);
    if (vector_end > wide_end) {
      RowLayers rest = layers;
      rest.begin = wide_end;
      rest.end = vector_end;
      compose_blocks_8(constants, rest, block_mode);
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
