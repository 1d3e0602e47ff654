#include "src/wideview/material_raster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/common/saturate.h"
#include "src/wideview/row_split.h"

namespace corvanta {

namespace {

constexpr double kFocal = 118;
constexpr double kNearDepth = 32;
constexpr double kTopSlope = 120.0 / 118.0;
constexpr double kInside = -1e-10;  // weights this close below 0 still count as inside
constexpr double kDegenerateArea = 1e-12;

// The face's texels: empty unless the texture holds exactly
// texture_size x texture_size bytes, so reads never pass its end.
std::span<const std::uint8_t> face_texels(const BuildingFace& face) {
  if (!face.texture || face.texture->empty() || face.texture->size() != face.texture_size * face.texture_size)
    return {};
  return *face.texture;
}

std::int64_t floor64(double v) { return to_int32_saturating(v, Rounding::Floor); }
std::int64_t ceil64(double v) { return to_int32_saturating(v, Rounding::Ceil); }

// Walks the rows of a triangle in rows [row_lo, row_hi) and columns
// [0, col_hi): per row the columns [j0, j1) that may hold centres inside it,
// with the barycentric weights w at centre j0 and their step per column.
// `span(i, j0, j1, w, step)` tests each column's weights itself (w[k] >=
// kInside, stepping by adding `step` column by column) and returns true to
// stop; the walk returns whether it was stopped.
template <class Span>
bool walk_spans(const std::array<ScreenVertex, 3>& t, double s, std::int64_t row_lo, std::int64_t row_hi,
                std::int64_t col_hi, Span&& span) {
  const ScreenVertex &a = t[0], &b = t[1], &c = t[2];
  const double area = (c.y - a.y) * (b.x - a.x) - (c.x - a.x) * (b.y - a.y);
  if (!(std::abs(area) >= kDegenerateArea)) return false;
  const double inv = 1.0 / area;
  const double min_y = std::min({a.y, b.y, c.y}), max_y = std::max({a.y, b.y, c.y});
  const double min_x = std::min({a.x, b.x, c.x}), max_x = std::max({a.x, b.x, c.x});
  const std::int64_t r0 = std::max({floor64(s * min_y), std::int64_t{0}, row_lo});
  const std::int64_t r1 = std::min(ceil64(s * max_y), row_hi);
  const std::int64_t c0 = std::max(floor64(s * min_x), std::int64_t{0});
  const std::int64_t c1 = std::min(ceil64(s * max_x), col_hi);
  if (r0 >= r1 || c0 >= c1) return false;

  // Weight k at centre X of a row: (e[k] - (X - ox[k]) * dy[k]) / area.
  const double ox[3] = {b.x, c.x, a.x}, oy[3] = {b.y, c.y, a.y};
  const double dx[3] = {c.x - b.x, a.x - c.x, b.x - a.x}, dy[3] = {c.y - b.y, a.y - c.y, b.y - a.y};
  for (std::int64_t i = r0; i < r1; ++i) {
    const double y = (static_cast<double>(i) + 0.5) / s;
    double e[3];
    for (int k = 0; k < 3; ++k) e[k] = (y - oy[k]) * dx[k];
    // Narrow the row to the span where every weight can reach kInside,
    // widened by one column left and two right.
    double x_lo = -INFINITY, x_hi = INFINITY;
    bool empty = false;
    for (int k = 0; k < 3; ++k) {
      const double q = dy[k] * inv;                   // weight falls by q per guest pixel
      const double p = (e[k] + ox[k] * dy[k]) * inv;  // weight at X = 0
      if (q > 0) {
        x_hi = std::min(x_hi, (p - kInside) / q);
      } else if (q < 0) {
        x_lo = std::max(x_lo, (p - kInside) / q);
      } else if (!(p >= kInside)) {
        empty = true;
      }
    }
    if (empty) continue;
    std::int64_t j0 = c0, j1 = c1;
    if (std::isfinite(x_lo)) j0 = std::max(j0, ceil64(x_lo * s - 0.5) - 1);
    if (std::isfinite(x_hi)) j1 = std::min(j1, floor64(x_hi * s - 0.5) + 3);
    if (j0 >= j1) continue;
    // The weights at the span's first centre, then stepped column by column.
    const double x = (static_cast<double>(j0) + 0.5) / s;
    double w[3], step[3];
    for (int k = 0; k < 3; ++k) {
      w[k] = (e[k] - (x - ox[k]) * dy[k]) * inv;
      step[k] = -dy[k] * inv / s;
    }
    if (span(i, j0, j1, w, step)) return true;
  }
  return false;
}

// Visits the output pixels whose centres lie inside a triangle, in rows
// [row_lo, row_hi) and columns [0, col_hi), with the barycentric weights of
// the centre. `visit` returns true to stop; the walk returns whether it was
// stopped.
template <class Visit>
bool walk_triangle(const std::array<ScreenVertex, 3>& t, double s, std::int64_t row_lo, std::int64_t row_hi,
                   std::int64_t col_hi, Visit&& visit) {
  return walk_spans(t, s, row_lo, row_hi, col_hi,
                    [&](std::int64_t i, std::int64_t j0, std::int64_t j1, double (&w)[3], const double (&step)[3]) {
                      for (std::int64_t j = j0; j < j1; ++j) {
                        if (w[0] >= kInside && w[1] >= kInside && w[2] >= kInside && visit(i, j, w[0], w[1], w[2]))
                          return true;
                        for (int k = 0; k < 3; ++k) w[k] += step[k];
                      }
                      return false;
                    });
}

// floor(t) clamped to 0 .. size - 1; NaN gives 0.
[[maybe_unused]] std::uint32_t texel_coordinate(double t, std::uint64_t size) {
  if (!(t >= 0)) return 0;
  if (t >= static_cast<double>(size)) return static_cast<std::uint32_t>(size - 1);
  return static_cast<std::uint32_t>(t);
}

// The per-corner terms of a face's texel coordinates.
struct TexelTerms {
  bool perspective = false;
  double iz[3] = {}, u[3] = {}, v[3] = {};
  double top = 0;  // texture size - 1
};

constexpr std::int64_t kSpanChunk = 64;

// A chunk of a span: each column's weights, stepped exactly as the walk
// steps them, whether its centre is inside, and its texel coordinates,
// computed two columns at a time without branches.
struct SpanTexels {
  // Written before read; one more column: the partner of an odd last one.
  double w[3][kSpanChunk + 1];
  std::uint8_t inside[kSpanChunk];
  std::int32_t tu[kSpanChunk + 1], tv[kSpanChunk + 1];

  void step(std::int64_t n, double (&weights)[3], const double (&steps)[3]) {
    for (std::int64_t k = 0; k < n; ++k) {
      for (int m = 0; m < 3; ++m) w[m][k] = weights[m];
      inside[k] = weights[0] >= kInside && weights[1] >= kInside && weights[2] >= kInside;
      for (int m = 0; m < 3; ++m) weights[m] += steps[m];
    }
    for (int m = 0; m < 3; ++m) w[m][n] = 0;
  }

  // floor(t) clamped to 0 .. size - 1, NaN giving 0, for the first n columns.
  void coordinates(std::int64_t n, const TexelTerms& terms) {
#if defined(__SSE2__)
    const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), top = _mm_set1_pd(terms.top);
    const auto sum = [&](__m128d a, __m128d b, __m128d c, const double (&k)[3]) {
      return _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, _mm_set1_pd(k[0])), _mm_mul_pd(b, _mm_set1_pd(k[1]))),
                        _mm_mul_pd(c, _mm_set1_pd(k[2])));
    };
    // max(t, 0) gives 0 for NaN; truncation is the floor of what is left.
    const auto clamp = [&](__m128d t) { return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(t, zero), top)); };
    for (std::int64_t k = 0; k < n; k += 2) {
      const __m128d a = _mm_loadu_pd(&w[0][k]), b = _mm_loadu_pd(&w[1][k]), c = _mm_loadu_pd(&w[2][k]);
      __m128d u = sum(a, b, c, terms.u), v = sum(a, b, c, terms.v);
      if (terms.perspective) {
        const __m128d r = _mm_div_pd(one, sum(a, b, c, terms.iz));
        u = _mm_mul_pd(u, r);
        v = _mm_mul_pd(v, r);
      }
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&tu[k]), clamp(u));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(&tv[k]), clamp(v));
    }
#else
    const auto size = static_cast<std::uint64_t>(terms.top) + 1;
    for (std::int64_t k = 0; k < n; ++k) {
      const double a = w[0][k], b = w[1][k], c = w[2][k];
      double u = a * terms.u[0] + b * terms.u[1] + c * terms.u[2];
      double v = a * terms.v[0] + b * terms.v[1] + c * terms.v[2];
      if (terms.perspective) {
        const double r = 1.0 / (a * terms.iz[0] + b * terms.iz[1] + c * terms.iz[2]);
        u *= r;
        v *= r;
      }
      tu[k] = static_cast<std::int32_t>(texel_coordinate(u, size));
      tv[k] = static_cast<std::int32_t>(texel_coordinate(v, size));
    }
#endif
  }
};

// Fills one projected triangle of a face into rows [first, end).
void fill_triangle(std::span<std::uint8_t> part, std::uint64_t scale, const std::array<ScreenVertex, 3>& t,
                   const BuildingFace& face, std::uint64_t width, std::uint64_t first, std::uint64_t end,
                   bool perspective) {
  const auto texels = face_texels(face);
  const auto s = static_cast<double>(scale);
  const auto row_hi = static_cast<std::int64_t>(std::min<std::uint64_t>(end, 160 * scale));
  std::uint8_t* out = part.data();
  auto at = [&](std::int64_t i, std::int64_t j) -> std::uint8_t& {
    return out[(static_cast<std::uint64_t>(i) - first) * width + static_cast<std::uint64_t>(j)];
  };
  const auto lo = static_cast<std::int64_t>(first), cols = static_cast<std::int64_t>(width);
  if (texels.empty()) {
    walk_triangle(t, s, lo, row_hi, cols, [&](std::int64_t i, std::int64_t j, double, double, double) {
      at(i, j) = face.flat_index;
      return false;
    });
    return;
  }
  // Texel coordinates as sums of the weights times per-corner terms: u and v
  // themselves when affine; u / z, v / z and 1 / z when perspective-correct.
  TexelTerms terms;
  terms.perspective = perspective;
  terms.top = static_cast<double>(face.texture_size - 1);
  for (int k = 0; k < 3; ++k) {
    terms.iz[k] = perspective ? 1.0 / t[k].z : 1.0;
    terms.u[k] = perspective ? t[k].u / t[k].z : t[k].u;
    terms.v[k] = perspective ? t[k].v / t[k].z : t[k].v;
  }
  const std::uint64_t size = face.texture_size;
  SpanTexels span_texels;
  walk_spans(t, s, lo, row_hi, cols,
             [&](std::int64_t i, std::int64_t j0, std::int64_t j1, double (&w)[3], const double (&step)[3]) {
               std::uint8_t* row = &at(i, 0);
               for (std::int64_t j = j0; j < j1; j += kSpanChunk) {
                 const std::int64_t n = std::min(kSpanChunk, j1 - j);
                 span_texels.step(n, w, step);
                 span_texels.coordinates(n, terms);
                 for (std::int64_t k = 0; k < n; ++k) {
                   if (span_texels.inside[k])
                     row[j + k] = texels[span_texels.tu[k] + size * span_texels.tv[k]];
                 }
               }
               return false;
             });
}

// Keeps the part of the polygon `in` where d >= 0, into `out`.
template <class Distance>
void clip_pass(const std::vector<FaceVertex>& in, std::vector<FaceVertex>& out, Distance d) {
  out.clear();
  const FaceVertex* p = &in.back();
  for (const FaceVertex& c : in) {
    const double dp = d(*p), dc = d(c);
    if ((dp >= 0) != (dc >= 0)) {
      const double t = dp / (dp - dc);
      out.push_back({p->x + (c.x - p->x) * t, p->y + (c.y - p->y) * t, p->z + (c.z - p->z) * t, p->u + (c.u - p->u) * t,
                     p->v + (c.v - p->v) * t});
    }
    if (dc >= 0) out.push_back(c);
    p = &c;
  }
}

}  // namespace

double centre_column(const MaterialGeometry& g) {
  return static_cast<double>(g.margin) / static_cast<double>(g.scale) + 120;
}

void project_vertices_into(std::vector<ScreenVertex>& out, const std::vector<FaceVertex>& clipped, double cx) {
  out.clear();
  for (const FaceVertex& v : clipped) out.push_back({cx + v.x * kFocal / v.z, 120 - v.y * kFocal / v.z, v.u, v.v, v.z});
}

std::vector<ScreenVertex> project_vertices(const std::vector<FaceVertex>& clipped, double cx) {
  std::vector<ScreenVertex> out;
  project_vertices_into(out, clipped, cx);
  return out;
}

void moved_and_clipped_into(std::vector<FaceVertex>& out, std::vector<FaceVertex>& spare, const BuildingFace& face,
                            const CameraOffset& offset, double k) {
  const double dx = offset[0] / 65536.0, dy = offset[1] / 65536.0, dz = offset[2] / 65536.0;
  out.assign(face.vertices.begin(), face.vertices.end());
  for (FaceVertex& v : out) {
    v.x -= dx;
    v.y += dy;
    v.z += dz;
  }
  clip_material_polygon_into(out, spare, k);
}

std::vector<FaceVertex> moved_and_clipped(const BuildingFace& face, const CameraOffset& offset, double k) {
  std::vector<FaceVertex> out, spare;
  moved_and_clipped_into(out, spare, face, offset, k);
  return out;
}

bool textured_without_texture(const BuildingFace& face) { return !face.uvs.empty() && face_texels(face).empty(); }

namespace {

std::string missing_material_text(const BuildingScene& scene, std::size_t index) {
  const BuildingFace& face = scene.faces[index];
  std::string key = "None", canonical = "None";
  if (const auto m = scene.face_materials.find(index); m != scene.face_materials.end()) {
    const MaterialKey& k = m->second;
    key = fmt::format("Some(({}, {}, {}, {}))", k.normal, k.alternate, k.turn_flag, k.mirror_flag);
    if (const auto t = scene.material_textures.find(k); t != scene.material_textures.end())
      canonical = t->second ? "Some(true)" : "Some(false)";
  }
  return fmt::format("Visible face has no captured material: source={:08x} size={} key={} canonical={}", face.source,
                     face.texture_size, key, canonical);
}

}  // namespace

double material_side_factor(const MaterialGeometry& g) { return g.margin == 0 ? 1.0 : centre_column(g) / kFocal; }

void clip_material_polygon_into(std::vector<FaceVertex>& vertices, std::vector<FaceVertex>& spare, double k) {
  const auto near = [](const FaceVertex& v) { return v.z - kNearDepth; };
  const auto left = [k](const FaceVertex& v) { return v.x + k * v.z; };
  const auto right = [k](const FaceVertex& v) { return k * v.z - v.x; };
  const auto bottom = [](const FaceVertex& v) { return v.y + v.z; };
  const auto top = [](const FaceVertex& v) { return kTopSlope * v.z - v.y; };
  // Each pass clips into the spare list, which then becomes the polygon.
  auto pass = [&](auto distance) {
    if (vertices.empty()) return;
    clip_pass(vertices, spare, distance);
    vertices.swap(spare);
  };
  pass(near);
  pass(left);
  pass(right);
  pass(bottom);
  pass(top);
}

std::vector<FaceVertex> clip_material_polygon(std::vector<FaceVertex> vertices, double k) {
  std::vector<FaceVertex> spare;
  clip_material_polygon_into(vertices, spare, k);
  return vertices;
}

void raster_affine(std::span<std::uint8_t> part, std::uint64_t scale, const std::array<ScreenVertex, 3>& triangle,
                   const BuildingFace& face, std::uint64_t width, std::uint64_t first_row, std::uint64_t end_row) {
  fill_triangle(part, scale, triangle, face, width, first_row, end_row, false);
}

bool covers_pixel(const std::vector<FaceVertex>& clipped, const MaterialGeometry& g) {
  const auto screen = project_vertices(clipped, centre_column(g));
  const auto s = static_cast<double>(g.scale);
  for (std::size_t i = 1; i + 1 < screen.size(); ++i) {
    const std::array<ScreenVertex, 3> t{screen[0], screen[i], screen[i + 1]};
    if (walk_triangle(t, s, 0, static_cast<std::int64_t>(160 * g.scale), static_cast<std::int64_t>(g.width),
                      [](std::int64_t, std::int64_t, double, double, double) { return true; }))
      return true;
  }
  return false;
}

Result<void> rasterize_material_rows(const BuildingScene& scene, const CameraOffset& offset, const MaterialGeometry& g,
                                     TextureMode mode, std::uint64_t first_row, std::uint64_t end_row,
                                     std::span<std::uint8_t> part) {
  const double k = material_side_factor(g), cx = centre_column(g);
  // This thread's working polygons, kept from call to call: a frame's faces
  // allocate nothing once they have grown.
  thread_local std::vector<FaceVertex> clipped, spare;
  thread_local std::vector<ScreenVertex> screen;
  for (std::size_t index = 0; index < scene.faces.size(); ++index) {
    const BuildingFace& face = scene.faces[index];
    moved_and_clipped_into(clipped, spare, face, offset, k);
    if (clipped.size() < 3) continue;
    if (textured_without_texture(face)) {
      if (covers_pixel(clipped, g)) return fail_text(missing_material_text(scene, index));
      continue;
    }
    project_vertices_into(screen, clipped, cx);
    for (std::size_t i = 1; i + 1 < screen.size(); ++i) {
      const std::array<ScreenVertex, 3> t{screen[0], screen[i], screen[i + 1]};
      const bool flat = t[0].z == t[1].z && t[1].z == t[2].z;
      fill_triangle(part, g.scale, t, face, g.width, first_row, end_row, mode == TextureMode::Perspective && !flat);
    }
  }
  return {};
}

Result<void> rasterize_materials_into(std::vector<std::uint8_t>& buffer, const BuildingScene& scene,
                                      const CameraOffset& offset, const MaterialGeometry& g, TextureMode mode) {
  buffer.assign(g.width * g.height, 0);
  const std::span<std::uint8_t> all(buffer);
  return draw_rows_split(g.width, g.height, [&](std::uint64_t first, std::uint64_t end) noexcept {
    return rasterize_material_rows(scene, offset, g, mode, first, end,
                                   all.subspan(first * g.width, (end - first) * g.width));
  });
}

Result<SharedBytes> rasterize_materials(const BuildingScene& scene, const CameraOffset& offset,
                                        const MaterialGeometry& g, TextureMode mode) {
  auto buffer = std::make_shared<std::vector<std::uint8_t>>();
  if (auto drawn = rasterize_materials_into(*buffer, scene, offset, g, mode); !drawn)
    return std::unexpected(drawn.error());
  return SharedBytes(std::move(buffer));
}

namespace {

// Whether two lists hold the same bits (NaN and signed zeros included);
// their elements are doubles without padding.
template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  static_assert(std::is_standard_layout_v<T> && sizeof(T) % sizeof(double) == 0);
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Whether two textures hold the same texels (none and empty alike): each
// capture orients its textures anew, so equal ones are seldom shared.
bool same_texels(const SharedBytes& a, const SharedBytes& b) {
  if (a == b) return true;
  const bool a_empty = !a || a->empty(), b_empty = !b || b->empty();
  if (a_empty || b_empty) return a_empty == b_empty;
  return *a == *b;
}

// Whether a face reads as the cached one: what the drawing uses, bit for bit.
bool same_face(const BuildingFace& f, const BuildingFace& g) {
  return f.texture_size == g.texture_size && f.flat_index == g.flat_index && same_bits<FaceVertex>(f.vertices, g.vertices) &&
         same_bits<std::pair<double, double>>(f.uvs, g.uvs) && same_texels(f.texture, g.texture);
}

}  // namespace

Result<SharedBytes> material_layer(MaterialLayerCache& cache, const BuildingScene& scene, const CameraOffset& offset,
                                   const MaterialGeometry& g, TextureMode mode) {
  if (cache.mode == mode && cache.offset == offset && cache.geometry == g && cache.buffer &&
      std::equal(scene.faces.begin(), scene.faces.end(), cache.faces.begin(), cache.faces.begin() + cache.face_count,
                 same_face)) {
    ++cache.hits;
    return cache.buffer;
  }
  // The cached buffer is drawn over when only the cache holds it; a buffer
  // still held elsewhere (a caller's earlier layer) stays as it is.
  const bool in_place = cache.buffer && cache.buffer.use_count() == 1;
  auto buffer = in_place ? cache.buffer : std::make_shared<std::vector<std::uint8_t>>();
  if (in_place) cache.mode.reset();
  if (auto drawn = rasterize_materials_into(*buffer, scene, offset, g, mode); !drawn)
    return std::unexpected(drawn.error());
  ++cache.draws;
  cache.mode = mode;
  // Copied element by element into kept faces, whose lists keep their memory.
  if (cache.faces.size() < scene.faces.size()) cache.faces.resize(scene.faces.size());
  std::copy(scene.faces.begin(), scene.faces.end(), cache.faces.begin());
  cache.face_count = scene.faces.size();
  cache.offset = offset;
  cache.geometry = g;
  cache.buffer = buffer;
  return SharedBytes(std::move(buffer));
}

Result<SharedBytes> draw_coverage(const BuildingScene& scene, std::uint64_t scale) {
  return rasterize_materials(scene, {0, 0, 0}, {240 * scale, 160 * scale, scale, 0}, TextureMode::Affine);
}

namespace {

// The first face with texture coordinates but no texture that would cover an
// output pixel, the one whose error drawing stops at.
std::optional<std::size_t> first_face_without_material(const BuildingScene& scene, const CameraOffset& offset,
                                                       const MaterialGeometry& g) {
  const double k = material_side_factor(g);
  for (std::size_t index = 0; index < scene.faces.size(); ++index) {
    const BuildingFace& face = scene.faces[index];
    if (!textured_without_texture(face)) continue;
    const auto clipped = moved_and_clipped(face, offset, k);
    if (clipped.size() >= 3 && covers_pixel(clipped, g)) return index;
  }
  return std::nullopt;
}

}  // namespace

Result<void> check_coverage(const BuildingScene& scene) {
  const auto face = first_face_without_material(scene, {0, 0, 0}, {240, 160, 1, 0});
  if (face) return fail_text(missing_material_text(scene, *face));
  return {};
}

bool materials_presentable(const BuildingScene& scene, const CameraOffset& offset, const MaterialGeometry& g) {
  return !first_face_without_material(scene, offset, g);
}

}  // namespace corvanta
