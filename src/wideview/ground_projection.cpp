/*
 * Turns the camera words in IWRAM into the ground texels behind output pixels, at output
 * resolution and with an optional camera offset and zoom. Drawing goes from ground_plane_basis
 * through draw_ground_rows to a sampler that reads a cartridge map or BG2's VRAM, and
 * ground_rows_into keeps the result until an input changes. Apart from that, observe_ground
 * recomputes the BG2 registers with integer arithmetic and demands an exact match with what the
 * machine wrote. The probe functions compare samplers with a reference picture and write pictures,
 * tables and memory dumps. Plane coordinates are in 1/256 texel until they are divided by 256.
 */
#include "src/wideview/ground_projection.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/json.h"
#include "src/common/saturate.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/oam_objects.h"

namespace corvanta {

namespace {

using guest::load_le;

// A word that cannot be read counts as 0, so callers get a value for short memory instead of an
// error.
std::int32_t word_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::int32_t>(load_le<std::uint32_t>(bytes, offset).value_or(0));
}

// Wrapping signed 32-bit arithmetic, done on the bit patterns.
std::int32_t mul32(std::int32_t a, std::int32_t b) {
  // The unsigned detour is needed because signed overflow is undefined in C++, while the values
  // read from the machine can be large enough to wrap.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t shl32(std::int32_t a, int n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << n); }

// Byte offsets into IWRAM. The scale words at 0x68 and 0x6C are the same ones ground_plane_basis
// reads by number.
constexpr std::uint32_t kBoundsLeft = 0x50, kBoundsTop = 0x54, kBoundsRight = 0x58, kBoundsBottom = 0x5C;
constexpr std::uint32_t kGroundScaleX = 0x68, kGroundScaleY = 0x6C;

// Computes the registers in the integer steps that observe_ground checks for equality, so the
// place of each shift matters: moving one changes the truncated bits. Example: left 0, right 64
// and scale_x 65536 give l = 0 and r = 40, so half is 28.0 in 16.16. The step fx >> 6 is 40960,
// and 120 of them are 75.0. Then bg2x is (28 - 75 - 8) x 256 = -14080 and pa is 160.
void predict(GroundModel& g) {
  const std::int32_t l = mul32(g.left, 40) >> 6;
  const std::int32_t r = mul32(g.right, 40) >> 6;
  // The added 0x100000 is 16.0 in 16.16, which the halving turns into 8.0. The 0x80000 subtracted
  // below takes it away again, leaving the middle of the bounds.
  const std::int32_t half = add32(shl32(sub32(r, l), 16), 0x100000) >> 1;
  const std::int32_t fx = mul32(g.scale_x, 40);
  const std::int32_t fy = mul32(g.scale_y, 40);
  const std::int32_t top = shl32(mul32(g.top, 40) >> 6, 16);
  g.bg2x = sub32(sub32(add32(half, shl32(l, 16)), mul32(fx >> 6, 120)), 0x80000) >> 8;
  // The vertical centre is top plus half of the horizontal extent, and the step back is 120 lines
  // as for the columns. The bottom bound takes no part; it is just recorded.
  g.bg2y = sub32(sub32(add32(half, top), mul32(fy >> 6, 120)), 0x80000) >> 8;
  g.pa = static_cast<std::uint16_t>(fx >> 14);
  g.pd = static_cast<std::uint16_t>(fy >> 14);
}

// Clearing bit 15 leaves that bit free for draw_ground_rows, which uses it to mark opaque texels.
// An entry that cannot be read gives colour 0.
std::uint16_t palette_colour(std::span<const std::uint8_t> palette, std::uint32_t index) {
  return load_le<std::uint16_t>(palette, 2 * std::uint64_t{index}).value_or(0) & 0x7FFF;
}

// The ground texels of one map row. Within a row the texel's tile depends
// only on x / 8 (map blocks are 40 pixels, tiles 8), so each tile is looked
// up once per run of columns inside it; the colours of the 256 palette
// indices are read once per row.
struct GroundRowSampler {
  static constexpr std::uint64_t kNoTile = ~std::uint64_t{0};
  const gba::MemMap& scene;
  const std::optional<CartridgeGroundMap>& map;
  std::int32_t y = 0;
  std::uint16_t bg2cnt = 0;
  std::int32_t size = 0;  // BG2's size in pixels
  std::array<LayerPixel, 256> colours{};
  // The starting value cannot equal x >> 3 for a 32-bit x, so the first texel of a row is certain
  // to look up its tile.
  std::int32_t block = std::numeric_limits<std::int32_t>::min();  // x / 8 of the cached tile
  std::uint64_t tile_row = kNoTile;  // offset of the cached tile's row of 8 texels, or none

  // Keeps references to the scene and the map, which must outlive the sampler. Colour 0 is skipped
  // so that palette index 0 stays a default, transparent LayerPixel. The top two bits of BG2CNT
  // give a size of 128, 256, 512 or 1024.
  GroundRowSampler(const gba::MemMap& s, const std::optional<CartridgeGroundMap>& m) : scene(s), map(m) {
    bg2cnt = load_le<std::uint16_t>(scene.io, 0x0C).value_or(0);
    size = 128 << (bg2cnt >> 14);
    for (std::uint32_t i = 1; i < colours.size(); ++i) colours[i] = {1, palette_colour(scene.palette, i)};
  }

  // Must run before the texels of a new row, because the cached offset includes the line within
  // the tile. The mask wraps negative rows too: with size 128, row -1 becomes 127. Cartridge maps
  // do not wrap, whatever BG2CNT says.
  void start_row(std::int32_t row) {
    y = map || !(bg2cnt & 0x2000) ? row : row & (size - 1);
    block = std::numeric_limits<std::int32_t>::min();
  }

  // The offset of the row of 8 texels that holds (x, y), or none.
  std::uint64_t map_tile_row(std::int32_t x) const {
    // Coordinates outside the map give no tile and so transparent texels. The sign test comes
    // first because the casts to unsigned below would turn negative values into huge ones.
    if (x < 0 || y < 0 || !map->image) return kNoTile;
    const std::uint64_t mx = static_cast<std::uint64_t>(x) / 40, my = static_cast<std::uint64_t>(y) / 40;
    if (my >= map->rows || mx >= (std::uint64_t{1} << map->width_shift)) return kNoTile;
    std::span<const std::uint8_t> image = *map->image;
    auto id = load_le<std::uint16_t>(image, map->map + 2 * ((my << map->width_shift) + mx));
    if (!id) return kNoTile;
    const std::uint64_t position =
        (static_cast<std::uint64_t>(y) / 8 % 5) * 5 + static_cast<std::uint64_t>(x) / 8 % 5;
    auto tile = load_le<std::uint16_t>(image, map->metatiles + std::uint64_t{*id} * 50 + 2 * position);
    if (!tile) return kNoTile;
    return map->tiles + std::uint64_t{*tile} * 64 + static_cast<std::uint64_t>(y % 8) * 8;
  }
  // The map holds one byte per tile. With size 256, (20, 10) uses entry 1 x 32 + 2 = 34. When the
  // wrap bit is set, start_row and texel have already masked the coordinates, so the range test
  // rejects points for a background that does not wrap.
  std::uint64_t bg2_tile_row(std::int32_t x) const {
    if (x < 0 || y < 0 || x >= size || y >= size) return kNoTile;
    const std::uint64_t at = std::uint64_t{(bg2cnt >> 8) & 0x1Fu} * 2048 + std::uint64_t(y / 8) * (size / 8) + x / 8;
    auto tile = load_le<std::uint8_t>(scene.vram, at);
    if (!tile) return kNoTile;
    return std::uint64_t{(bg2cnt >> 2) & 3u} * 16384 + std::uint64_t{*tile} * 64 + static_cast<std::uint64_t>(y % 8) * 8;
  }

  LayerPixel texel(std::int32_t x) {
    if (!map && (bg2cnt & 0x2000)) x &= size - 1;
    // The arithmetic shift keeps negative columns apart from positive ones: -3 >> 3 is -1, whereas
    // -3 / 8 would be 0 and share a cached tile with column 3.
    if ((x >> 3) != block) {
      block = x >> 3;
      tile_row = map ? map_tile_row(x) : bg2_tile_row(x);
    }
    // Past this test x is not negative, since both lookups reject negative columns, so x % 8 below
    // is a valid offset of 0 to 7.
    if (tile_row == kNoTile) return {};
    const std::span<const std::uint8_t> texels = map ? std::span<const std::uint8_t>(*map->image) : scene.vram;
    return colours[load_le<std::uint8_t>(texels, tile_row + static_cast<std::uint64_t>(x % 8)).value_or(0)];
  }
};

// Scales about coordinate 120, which stays fixed on both axes, matching the 120 steps in
// ground_plane_basis. At zoom 2, 0 becomes 60 and 240 becomes 180. Zoom 1 returns t itself, so no
// rounding creeps in.
double zoomed(double t, double zoom) { return zoom == 1.0 ? t : (t - 120) / zoom + 120; }

}  // namespace

// Expects the start key and the written key in alternation. The first latches the inputs from
// IWRAM and predicts the registers; the second compares the prediction with the I/O registers and
// records a row. Other keys are ignored, and a key out of turn is an error.
Result<void> observe_ground(GroundModel& model, const gba::Machine& machine, std::uint32_t key) {
  std::span<const std::uint8_t> iwram = machine.bus.iwram;
  if (key == kGroundStartKey) {
    if (model.pending) return fail_text("Nested ground calculation");
    model.pending = true;
    model.left = word_at(iwram, kBoundsLeft);
    model.top = word_at(iwram, kBoundsTop);
    model.right = word_at(iwram, kBoundsRight);
    model.bottom = word_at(iwram, kBoundsBottom);
    model.scale_x = word_at(iwram, kGroundScaleX);
    model.scale_y = word_at(iwram, kGroundScaleY);
    predict(model);
    return {};
  }
  if (key != kGroundWrittenKey) return {};
  if (!model.pending) return fail_text("Missing ground inputs");
  // Cleared before the comparison, so a mismatch does not make the next start key fail as nested.
  model.pending = false;
  std::span<const std::uint8_t> io = machine.bus.io;
  std::array<std::uint16_t, 4> params{};
  for (std::size_t i = 0; i < 4; ++i) params[i] = load_le<std::uint16_t>(io, 0x20 + 2 * i).value_or(0);
  const std::int32_t x = word_at(io, 0x28), y = word_at(io, 0x2C);
  // The off-diagonal parameters must be zero, and the reference points are compared as whole
  // 32-bit words, without the 28-bit sign extension that reference_point applies.
  if (params != std::array<std::uint16_t, 4>{model.pa, 0, 0, model.pd} || x != model.bg2x || y != model.bg2y)
    return fail("Ground model mismatch: actual=[{}] x={} y={} expected=[{}, 0, 0, {}] x={} y={}",
                fmt::join(params, ", "), x, y, model.pa, model.pd, model.bg2x, model.bg2y);
  model.rows.push_back(fmt::format("{},{},{},{},{},{},{},{},{},{},{}", machine.bus.frames, model.left, model.right,
                                   model.top, model.bottom, model.scale_x, model.scale_y, model.bg2x, model.bg2y,
                                   static_cast<std::int16_t>(model.pa), static_cast<std::int16_t>(model.pd)));
  return {};
}

// The words at 0x14 and 0x18 are the plane position seen at output point (120, 120). Going back
// 120 steps gives the origin, so a point x maps to x * sx + ox. Doubles keep the fractions that
// the integer registers drop.
GroundPlane ground_plane_basis(std::span<const std::uint8_t> iwram) {
  GroundPlane p;
  p.sx = word_at(iwram, 0x68) * kPlaneUnit;
  p.sy = word_at(iwram, 0x6C) * kPlaneUnit;
  p.ox = word_at(iwram, 0x14) * kPlaneUnit - 120 * p.sx;
  p.oy = word_at(iwram, 0x18) * kPlaneUnit - 120 * p.sy;
  return p;
}

// Gives none for a point outside a background that does not wrap, for palette index 0 and for
// unreadable VRAM; callers then choose the backdrop.
std::optional<std::uint16_t> ground_bg2_pixel(const gba::MemMap& bus, std::int32_t x, std::int32_t y) {
  const std::uint16_t cnt = load_le<std::uint16_t>(bus.io, 0x0C).value_or(0);
  const std::int32_t size = 128 << (cnt >> 14);
  if (cnt & 0x2000) {
    x &= size - 1;
    y &= size - 1;
  } else if (x < 0 || y < 0 || x >= size || y >= size) {
    return std::nullopt;
  }
  // Both coordinates now lie in [0, size), so the divisions and remainders are not negative. With
  // size 256, (20, 10) reads map entry 34 and then texel 2 x 8 + 4 = 20 of that tile.
  const std::uint64_t map = std::uint64_t{(cnt >> 8) & 0x1Fu} * 2048 + std::uint64_t(y / 8) * (size / 8) + x / 8;
  auto tile = load_le<std::uint8_t>(bus.vram, map);
  if (!tile) return std::nullopt;
  const std::uint64_t texel = std::uint64_t{(cnt >> 2) & 3u} * 16384 + std::uint64_t{*tile} * 64 + (y % 8) * 8 + x % 8;
  auto index = load_le<std::uint8_t>(bus.vram, texel);
  if (!index || *index == 0) return std::nullopt;
  return palette_colour(bus.palette, *index);
}

// Here dx and dy are in 1/256 texel, like the origin they are added to. The floor sends positions
// just left of zero to texel -1 instead of 0, and palette entry 0 stands in where BG2 is
// transparent.
std::uint16_t sample_continuous_ground(const gba::MemMap& bus, double x, double y, double dx, double dy) {
  const GroundPlane p = ground_plane_basis(bus.iwram);
  const std::int32_t u = to_int32_saturating(std::floor((x * p.sx + (dx + p.ox)) / 256), Rounding::Floor);
  const std::int32_t v = to_int32_saturating(std::floor((y * p.sy + (dy + p.oy)) / 256), Rounding::Floor);
  if (auto colour = ground_bg2_pixel(bus, u, v)) return *colour;
  return palette_colour(bus.palette, 0);
}

namespace {

// The bytes [at, at + n) of `bytes` into `out`, zeros past its end.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::size_t at_out, std::span<const std::uint8_t> bytes,
                std::size_t at, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out[at_out + i] = at + i < bytes.size() ? bytes[at + i] : 0;
}

// The ground layer's inputs from a scene, compared with or stored into `rows`.
struct GroundInputs {
  // Bytes 0-7 are the camera position and bytes 8-15 the scales, exactly the words
  // ground_plane_basis reads. Anything further that drawing comes to depend on must join the
  // comparison in ground_rows_into, or stale rows are kept.
  std::array<std::uint8_t, 16> plane{};
  std::array<std::uint8_t, 512> palette{};
  std::uint16_t bg2cnt = 0;

  explicit GroundInputs(const gba::MemMap& scene) {
    copy_bytes(plane, 0, scene.iwram, 0x14, 8);
    copy_bytes(plane, 8, scene.iwram, 0x68, 8);
    copy_bytes(palette, 0, scene.palette, 0, palette.size());
    bg2cnt = load_le<std::uint16_t>(scene.io, 0x0C).value_or(0);
  }
};

// The VRAM the ground layer reads without a map: BG2's map, a byte per
// tile of its size (screen base block from BGCNT bits 8-12), and the 256
// tiles of 64 bytes at its character base (bits 2-3), each cut at the end
// of VRAM. Other VRAM does not change the layer.
std::array<std::span<const std::uint8_t>, 2> ground_vram(std::span<const std::uint8_t> vram, std::uint16_t bg2cnt) {
  const std::uint64_t size = std::uint64_t{128} << (bg2cnt >> 14);
  const auto part = [&](std::uint64_t at, std::uint64_t n) {
    // The start is clamped first because subspan with an offset past the end is undefined; the
    // length is then cut to what remains.
    at = std::min<std::uint64_t>(at, vram.size());
    return vram.subspan(at, std::min<std::uint64_t>(n, vram.size() - at));
  };
  // For size 256 the first part is 32 x 32 = 1024 bytes. The second is 16384 bytes, because a
  // one-byte map entry can name any of 256 tiles.
  return {part(std::uint64_t{(bg2cnt >> 8) & 0x1Fu} * 2048, (size / 8) * (size / 8)),
          part(std::uint64_t{(bg2cnt >> 2) & 3u} * 16384, 256 * 64)};
}

// Whether `kept` holds the parts of ground_vram one after the other.
bool same_ground_vram(const std::vector<std::uint8_t>& kept, const std::array<std::span<const std::uint8_t>, 2>& parts) {
  // The length test keeps both comparisons below within their ranges.
  if (kept.size() != parts[0].size() + parts[1].size()) return false;
  const auto middle = kept.begin() + static_cast<std::ptrdiff_t>(parts[0].size());
  return std::equal(kept.begin(), middle, parts[0].begin()) && std::equal(middle, kept.end(), parts[1].begin());
}

// Stores one row of texels per run of output rows that fall on the same map row, and in `rows` the
// index of the stored row for each output row. It sets the size and range but not the other
// remembered inputs, which ground_rows_into fills in.
void draw_ground_rows(GroundRows& out, const gba::MemMap& scene, const PresentationGeometry& geometry,
                      std::pair<std::int32_t, std::int32_t> offset, double zoom,
                      const std::optional<CartridgeGroundMap>& map, std::uint64_t first, std::uint64_t end) {
  const std::uint64_t width = geometry.width;
  out.width = width;
  out.first = first;
  out.end = end;
  out.texels.clear();
  out.rows.clear();
  if (end <= first) return;
  const GroundPlane p = ground_plane_basis(scene.iwram);
  const double ex = offset.first * kPlaneUnit, ey = offset.second * kPlaneUnit;
  const double scale = static_cast<double>(geometry.scale);
  // The map column of each output column; the frame's widest geometry fits.
  constexpr std::size_t kMaxColumns = 1024;
  std::array<std::int32_t, kMaxColumns> column_store{};
  std::vector<std::int32_t> wide_columns;
  std::int32_t* columns = column_store.data();
  // Wider frames get their columns from the heap; up to 1024 the array on the stack avoids an
  // allocation.
  if (width > kMaxColumns) {
    wide_columns.resize(width);
    columns = wide_columns.data();
  }
  for (std::uint64_t c = 0; c < width; ++c) {
    // Column geometry.offset is the handheld's column 0. With offset 120 and scale 4, output
    // column 0 is at -30, thirty handheld pixels to the left of the screen. Rows have no such
    // margin.
    const double u = zoomed((static_cast<double>(c) - static_cast<double>(geometry.offset)) / scale, zoom);
    columns[c] = to_int32_saturating((u * p.sx + p.ox + ex) / 256, Rounding::Floor);
  }
  // Empty at first, and an empty optional differs from any row number, so the first output row is
  // drawn.
  std::optional<std::int32_t> previous_row;
  GroundRowSampler sampler(scene, map);
  for (std::uint64_t r = first; r < end; ++r) {
    const double v = zoomed(static_cast<double>(r) / scale, zoom);
    const std::int32_t y = to_int32_saturating((v * p.sy + p.oy + ey) / 256, Rounding::Floor);
    if (previous_row != y) {
      previous_row = y;
      sampler.start_row(y);
      const std::size_t at = out.texels.size();
      // The resize can move the storage, so the row pointer is taken after it. Earlier rows are
      // referred to by index for the same reason.
      out.texels.resize(at + width);
      std::uint16_t* row = out.texels.data() + at;
      for (std::uint64_t c = 0; c < width; ++c) {
        // Neighbouring output columns often hit the same map column when the picture is enlarged,
        // and a copy then replaces a lookup.
        if (c > 0 && columns[c] == columns[c - 1]) {
          row[c] = row[c - 1];
        } else {
          const LayerPixel t = sampler.texel(columns[c]);
          // Bit 15 tells opaque black (0x8000) from a transparent texel (0).
          row[c] = t.opaque ? static_cast<std::uint16_t>(t.colour | 0x8000) : std::uint16_t{0};
        }
      }
    }
    // The last stored row serves this output row, whether it was just drawn or is being reused.
    // With width 720 and 2160 texels stored, the index is 2160 / 720 - 1 = 2.
    out.rows.push_back(static_cast<std::uint32_t>(out.texels.size() / width - 1));
  }
}

}  // namespace

// Redraws when an input differs from those remembered in `out`. VRAM is compared, and later
// copied, for BG2 alone, since the sampler takes its tiles from the cartridge image when there is
// a map.
void ground_rows_into(GroundRows& out, const gba::MemMap& scene, const PresentationGeometry& geometry,
                      std::pair<std::int32_t, std::int32_t> offset, double zoom,
                      const std::optional<CartridgeGroundMap>& map, std::uint64_t first, std::uint64_t end) {
  const GroundInputs in(scene);
  // Comparing bit patterns makes the test exact and lets a NaN match itself, which it would not do
  // as a double.
  const std::uint64_t zoom_bits = std::bit_cast<std::uint64_t>(zoom);
  const bool same = out.drawn && out.first == first && out.end == end && out.width == geometry.width &&
                    out.scale == geometry.scale && out.offset_columns == geometry.offset && out.shift == offset &&
                    out.zoom_bits == zoom_bits && out.plane == in.plane && out.bg2cnt == in.bg2cnt &&
                    out.palette == in.palette && out.map == map &&
                    (map || same_ground_vram(out.vram, ground_vram(scene.vram, in.bg2cnt)));
  if (same) {
    ++out.hits;
    return;
  }
  draw_ground_rows(out, scene, geometry, offset, zoom, map, first, end);
  ++out.draws;
  out.drawn = true;
  out.first = first;
  out.end = end;
  out.scale = geometry.scale;
  out.offset_columns = geometry.offset;
  out.shift = offset;
  out.zoom_bits = zoom_bits;
  out.plane = in.plane;
  out.bg2cnt = in.bg2cnt;
  out.palette = in.palette;
  out.map = map;
  // Stored in the order same_ground_vram expects, the tile map before the tiles. With a cartridge
  // map the copy stays empty.
  out.vram.clear();
  if (!map) {
    for (const std::span<const std::uint8_t> part : ground_vram(scene.vram, in.bg2cnt))
      out.vram.insert(out.vram.end(), part.begin(), part.end());
  }
}

// Uses fresh GroundRows, so nothing is kept between calls, and unpacks bit 15 into the opaque
// flag. An empty or reversed range empties `out`.
void ground_layer_rows_into(std::vector<LayerPixel>& out, const gba::MemMap& scene,
                            const PresentationGeometry& geometry, std::pair<std::int32_t, std::int32_t> offset,
                            double zoom, const std::optional<CartridgeGroundMap>& map, std::uint64_t first,
                            std::uint64_t end) {
  GroundRows rows;
  draw_ground_rows(rows, scene, geometry, offset, zoom, map, first, end);
  out.resize(end > first ? (end - first) * geometry.width : 0);
  for (std::uint64_t r = first; r < end; ++r) {
    const std::uint16_t* texels = rows.row(r);
    LayerPixel* row = out.data() + (r - first) * geometry.width;
    for (std::uint64_t c = 0; c < geometry.width; ++c)
      row[c] = texels[c] & 0x8000 ? LayerPixel{1, static_cast<std::uint16_t>(texels[c] & 0x7FFF)} : LayerPixel{};
  }
}

std::vector<LayerPixel> ground_layer_rows(const gba::MemMap& scene, const PresentationGeometry& geometry,
                                          std::pair<std::int32_t, std::int32_t> offset, double zoom,
                                          const std::optional<CartridgeGroundMap>& map, std::uint64_t first,
                                          std::uint64_t end) {
  std::vector<LayerPixel> out;
  ground_layer_rows_into(out, scene, geometry, offset, zoom, map, first, end);
  return out;
}

// Limits the camera offset so that the first and last drawn column and row stay on the cartridge
// map. The two axes are limited independently.
std::pair<std::int32_t, std::int32_t> view_limits(const CartridgeGroundMap& map, const gba::MemMap& scene,
                                                   const PresentationGeometry& geometry,
                                                   std::pair<std::int32_t, std::int32_t> offset, double zoom) {
  // Written as a negation so that a NaN zoom is caught as well; the offset then comes back
  // unchanged.
  if (!(zoom > 0) || !std::isfinite(zoom)) return offset;
  const GroundPlane p = ground_plane_basis(scene.iwram);
  const double scale = static_cast<double>(geometry.scale);
  const double shift = static_cast<double>(geometry.offset);
  // Keeps the plane coordinates [min, max] of the drawn edge inside
  // [1, extent - 1] by limiting the offset d.
  auto limit = [](std::int32_t d, double a, double b, double extent) {
    // A negative scale swaps the two edges, so they are sorted first.
    const double lo_plane = std::min(a, b), hi_plane = std::max(a, b);
    // Rounding inwards keeps both edges within bounds for a whole-number offset. If the low edge
    // is at -299, the shift must cover 300 plane units, so lo is 300 / kPlaneUnit rounded up.
    const double lo = std::ceil((1 - lo_plane) / kPlaneUnit);
    const double hi = std::floor((extent - 1 - hi_plane) / kPlaneUnit);
    // When the view is larger than the map no offset satisfies both edges, and the given one is
    // kept.
    if (!(lo <= hi)) return d;
    return to_int32_saturating(std::min(std::max(static_cast<double>(d), lo), hi), Rounding::Floor);
  };
  const double u_left = ((0 - shift) / scale - 120) / zoom + 120;
  const double u_right = ((static_cast<double>(geometry.width) - 1 - shift) / scale - 120) / zoom + 120;
  // Blocks are 40 pixels wide and the plane counts 1/256 pixel: a width_shift of 5 gives 32
  // blocks, 1280 pixels and 327680 units.
  const double map_width = 40.0 * static_cast<double>(std::uint64_t{1} << map.width_shift) * 256;
  offset.first = limit(offset.first, u_left * p.sx + p.ox, u_right * p.sx + p.ox, map_width);
  const double v_top = (0 - 120) / zoom + 120;
  const double v_bottom = ((static_cast<double>(geometry.height) - 1) / scale - 120) / zoom + 120;
  const double map_height = static_cast<double>(map.rows) * 40 * 256;
  offset.second = limit(offset.second, v_top * p.sy + p.oy, v_bottom * p.sy + p.oy, map_height);
  return offset;
}

// ---- Diagnostics of the ground model ----

namespace {

// The low 28 bits of a BG2 reference-point register as a signed value.
std::int32_t reference_point(std::span<const std::uint8_t> io, std::uint64_t offset) {
  // Shifting up while unsigned drops the top four bits, and the signed shift back copies bit 27
  // into them: 0x0FFFFFFF becomes -1.
  return static_cast<std::int32_t>(load_le<std::uint32_t>(io, offset).value_or(0) << 4) >> 4;
}

std::int16_t io_s16(std::span<const std::uint8_t> io, std::uint64_t offset) {
  return static_cast<std::int16_t>(load_le<std::uint16_t>(io, offset).value_or(0));
}

// Three times the handheld's 240 x 160, hence the division by 3 when sampling.
constexpr std::uint64_t kProbeWidth = 720, kProbeHeight = 480;

// The sampler over the 720 x 480 probe grid, point (x / 3, y / 3).
std::vector<std::uint16_t> probe_picture(const gba::MemMap& bus, double dx, double dy, GroundSampler sampler) {
  std::vector<std::uint16_t> out(kProbeWidth * kProbeHeight);
  for (std::uint64_t y = 0; y < kProbeHeight; ++y)
    for (std::uint64_t x = 0; x < kProbeWidth; ++x)
      out[y * kProbeWidth + x] = sampler(bus, static_cast<double>(x) / 3, static_cast<double>(y) / 3, dx, dy);
  return out;
}

// Guards the probe: the scene must fit the continuous model, and the anchored sampler must
// reproduce the reference at every handheld pixel when unshifted.
Result<void> check_ground_display(const gba::MemMap& bus, GroundSampler anchored) {
  const std::uint16_t dispcnt = load_le<std::uint16_t>(bus.io, 0).value_or(0);
  const std::uint16_t bg2cnt = load_le<std::uint16_t>(bus.io, 0x0C).value_or(0);
  // The mask picks the mode (bits 0-2), forced blank (bit 7) and BG2 enable (bit 10). Other layers
  // may be on, since they are not tested.
  if ((dispcnt & 0x0487) != 0x0401 || (bg2cnt & 0x40) != 0)
    return fail_text("Ground probe requires enabled affine BG2 mode 1 without forced blank or mosaic");
  // Signed 64-bit arithmetic: the bounds are guest words and may be anything.
  const std::int64_t cx = word_at(bus.iwram, 0x14) >> 16, cy = word_at(bus.iwram, 0x18) >> 16;
  const std::int64_t left = word_at(bus.iwram, kBoundsLeft), right = word_at(bus.iwram, kBoundsRight);
  const std::int64_t top = word_at(bus.iwram, kBoundsTop);
  // The bounds must be centred on the camera, and top must lie half the width above it. With left
  // 100 and right 340, cx must be 220 and top must be cy - 120.
  if (left + right != 2 * cx || top != cy - (right - left) / 2 || io_s16(bus.io, 0x22) != 0 ||
      io_s16(bus.io, 0x24) != 0)
    return fail_text("Ground continuous model requires symmetric USA camera bounds and axis-aligned BG2");
  const std::vector<std::uint16_t> reference = ground_reference_render(bus);
  for (std::uint64_t y = 0; y < gba::kScreenHeight; ++y)
    for (std::uint64_t x = 0; x < gba::kScreenWidth; ++x)
      if (anchored(bus, static_cast<double>(x), static_cast<double>(y), 0, 0) !=
          reference[y * gba::kScreenWidth + x])
        return fail("Ground sampler mismatch at {},{}", x, y);
  return {};
}

}  // namespace

// Works from the BG2 registers, whose steps and origin are whole 1/256 texels, whereas
// sample_continuous_ground takes the unrounded camera words.
std::uint16_t sample_ground(const gba::MemMap& bus, double x, double y, double dx, double dy) {
  const double x0 = reference_point(bus.io, 0x28), y0 = reference_point(bus.io, 0x2C);
  const double pa = io_s16(bus.io, 0x20), pb = io_s16(bus.io, 0x22);
  const double pc = io_s16(bus.io, 0x24), pd = io_s16(bus.io, 0x26);
  const std::int32_t u = to_int32_saturating(std::floor((x0 + dx + pa * x + pb * y) / 256), Rounding::Floor);
  const std::int32_t v = to_int32_saturating(std::floor((y0 + dy + pc * x + pd * y) / 256), Rounding::Floor);
  if (auto colour = ground_bg2_pixel(bus, u, v)) return *colour;
  return palette_colour(bus.palette, 0);
}

std::vector<std::uint16_t> ground_reference_render(const gba::MemMap& bus) {
  return scratch_render(bus, 0x0401, std::nullopt);
}

// An offset of 65536 in rx or ry is 160 plane units, or 0.625 texel, the same 40 / 64 ratio that
// predict uses. The result starts at row `first`, not at row 0.
std::vector<std::uint16_t> ground_sample_points(const gba::MemMap& bus, std::uint64_t scale, std::int32_t rx,
                                                std::int32_t ry, std::uint64_t first, std::uint64_t end) {
  const std::uint64_t width = 240 * scale;
  std::vector<std::uint16_t> out(end > first ? (end - first) * width : 0);
  const double dx = rx * 160.0 / 65536, dy = ry * 160.0 / 65536, s = static_cast<double>(scale);
  for (std::uint64_t y = first; y < end; ++y)
    for (std::uint64_t x = 0; x < width; ++x)
      out[(y - first) * width + x] =
          sample_continuous_ground(bus, static_cast<double>(x) / s, static_cast<double>(y) / s, dx, dy);
  return out;
}

Result<void> write_ground_ppm(const std::filesystem::path& path, const gba::MemMap& bus, double dx, double dy,
                              GroundSampler sampler) {
  return write_ppm(path, probe_picture(bus, dx, dy, sampler), kProbeWidth, kProbeHeight);
}

// Checks the scene before creating anything on disk. A later failure returns at once and leaves
// the files written so far.
Result<void> probe_ground(const gba::MemMap& bus, const std::filesystem::path& dir, GroundSampler anchored) {
  if (auto r = check_ground_display(bus, anchored); !r) return r;
  if (auto r = platform::create_directory_new(dir); !r) return r;
  auto file = platform::create_new_file(dir / "samples.csv");
  if (!file) return std::unexpected(platform::cannot_write(file.error(), dir / "samples.csv"));
  if (auto r = platform::write_all(*file, "model,axis,delta_raw,delta_reference_8,changed_pixels_3x\n"); !r) return r;
  const std::pair<const char*, GroundSampler> models[] = {{"anchored", anchored},
                                                          {"continuous", sample_continuous_ground}};
  for (const auto& [name, sampler] : models) {
    // The unshifted picture is the same for every comparison of the model.
    const std::vector<std::uint16_t> zero = probe_picture(bus, 0, 0, sampler);
    if (auto r = write_ppm(dir / fmt::format("{}-zero.ppm", name), zero, kProbeWidth, kProbeHeight); !r) return r;
    for (const char axis : {'x', 'y'}) {
      for (const std::int32_t delta : {16384, 32768, 49152, 65536}) {
        // The four shifts are 40, 80, 120 and 160 plane units, so the table shows how finely a
        // model follows movements smaller than a texel.
        const double ref = delta * 160.0 / 65536;
        const double dx = axis == 'x' ? ref : 0, dy = axis == 'x' ? 0 : ref;
        const std::vector<std::uint16_t> shifted = probe_picture(bus, dx, dy, sampler);
        std::uint64_t changed = 0;
        for (std::size_t i = 0; i < shifted.size(); ++i) changed += shifted[i] != zero[i];
        if (auto r = write_ppm(dir / fmt::format("{}-{}-{}.ppm", name, axis, delta), shifted, kProbeWidth,
                               kProbeHeight);
            !r)
          return r;
        const std::string row = fmt::format("{},{},{},{},{}\n", name, axis, delta, json::diagnostic_f64_text(ref), changed);
        if (auto r = platform::write_all(*file, row); !r) return r;
      }
    }
  }
  // Closing is checked too, because a write error may surface only then.
  if (auto r = platform::close_file(*file); !r) return r;
  const GroundPlane p = ground_plane_basis(bus.iwram);
  // Both lines hold the same four quantities in 1/256 texel: integers from the registers, then the
  // unrounded values of the plane.
  const std::string parameters =
      fmt::format("model,bg2x_8,bg2y_8,pa_8,pd_8\nhardware,{},{},{},{}\ncontinuous,{},{},{},{}\n",
                  word_at(bus.io, 0x28), word_at(bus.io, 0x2C), io_s16(bus.io, 0x20), io_s16(bus.io, 0x26),
                  json::diagnostic_f64_text(p.ox), json::diagnostic_f64_text(p.oy), json::diagnostic_f64_text(p.sx),
                  json::diagnostic_f64_text(p.sy));
  if (auto r = platform::write_new_file(dir / "parameters.csv", parameters); !r) return r;
  const std::pair<const char*, std::span<const std::uint8_t>> dumps[] = {
      {"source.io", bus.io}, {"source.vram", bus.vram}, {"source.palette", bus.palette}, {"source.iwram", bus.iwram}};
  for (const auto& [name, bytes] : dumps)
    if (auto r = platform::write_file(dir / name, bytes); !r) return r;
  return {};
}

Result<void> write_ground_model_csv(const GroundModel& observation, const std::filesystem::path& path) {
  // A start key without its written key, or no recorded row at all, counts as incomplete, and no
  // file is written.
  if (observation.pending || observation.rows.empty()) return fail_text("Ground model observation incomplete");
  std::string text(kGroundModelHeader);
  for (const std::string& row : observation.rows) text += row + '\n';
  return platform::write_new_file(path, text);
}

}  // namespace corvanta
