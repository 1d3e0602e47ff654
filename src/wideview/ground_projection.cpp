#include "src/wideview/ground_projection.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/saturate.h"
#include "src/runner/guest_ram.h"

namespace corvanta {

namespace {

using guest::load_le;

std::int32_t word_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return static_cast<std::int32_t>(load_le<std::uint32_t>(bytes, offset).value_or(0));
}

// Wrapping signed 32-bit arithmetic, done on the bit patterns.
std::int32_t mul32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
std::int32_t shl32(std::int32_t a, int n) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) << n); }

constexpr std::uint32_t kBoundsLeft = 0x50, kBoundsTop = 0x54, kBoundsRight = 0x58, kBoundsBottom = 0x5C;
constexpr std::uint32_t kGroundScaleX = 0x68, kGroundScaleY = 0x6C;

void predict(GroundModel& g) {
  const std::int32_t l = mul32(g.left, 40) >> 6;
  const std::int32_t r = mul32(g.right, 40) >> 6;
  const std::int32_t half = add32(shl32(sub32(r, l), 16), 0x100000) >> 1;
  const std::int32_t fx = mul32(g.scale_x, 40);
  const std::int32_t fy = mul32(g.scale_y, 40);
  const std::int32_t top = shl32(mul32(g.top, 40) >> 6, 16);
  g.bg2x = sub32(sub32(add32(half, shl32(l, 16)), mul32(fx >> 6, 120)), 0x80000) >> 8;
  g.bg2y = sub32(sub32(add32(half, top), mul32(fy >> 6, 120)), 0x80000) >> 8;
  g.pa = static_cast<std::uint16_t>(fx >> 14);
  g.pd = static_cast<std::uint16_t>(fy >> 14);
}

std::uint16_t palette_colour(std::span<const std::uint8_t> palette, std::uint32_t index) {
  return load_le<std::uint16_t>(palette, 2 * std::uint64_t{index}).value_or(0) & 0x7FFF;
}

// The ground map's colour index at map pixel (x, y); 0 outside or past the image.
std::uint8_t map_index(const CartridgeGroundMap& map, std::int32_t x, std::int32_t y) {
  if (x < 0 || y < 0 || !map.image) return 0;
  const std::uint64_t mx = static_cast<std::uint64_t>(x) / 40, my = static_cast<std::uint64_t>(y) / 40;
  if (my >= map.rows || mx >= (std::uint64_t{1} << map.width_shift)) return 0;
  std::span<const std::uint8_t> image = *map.image;
  auto id = load_le<std::uint16_t>(image, map.map + 2 * ((my << map.width_shift) + mx));
  if (!id) return 0;
  const std::uint64_t position = (static_cast<std::uint64_t>(y) / 8 % 5) * 5 + static_cast<std::uint64_t>(x) / 8 % 5;
  auto tile = load_le<std::uint16_t>(image, map.metatiles + std::uint64_t{*id} * 50 + 2 * position);
  if (!tile) return 0;
  return load_le<std::uint8_t>(image, map.tiles + std::uint64_t{*tile} * 64 + (y % 8) * 8 + x % 8).value_or(0);
}

LayerPixel ground_texel(const gba::MemMap& scene, const std::optional<CartridgeGroundMap>& map, std::int32_t x,
                        std::int32_t y) {
  if (map) {
    const std::uint8_t index = map_index(*map, x, y);
    if (index == 0) return {};
    return {1, palette_colour(scene.palette, index)};
  }
  auto colour = ground_bg2_pixel(scene, x, y);
  return colour ? LayerPixel{1, *colour} : LayerPixel{};
}

double zoomed(double t, double zoom) { return zoom == 1.0 ? t : (t - 120) / zoom + 120; }

}  // namespace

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
  model.pending = false;
  std::span<const std::uint8_t> io = machine.bus.io;
  std::array<std::uint16_t, 4> params{};
  for (std::size_t i = 0; i < 4; ++i) params[i] = load_le<std::uint16_t>(io, 0x20 + 2 * i).value_or(0);
  const std::int32_t x = word_at(io, 0x28), y = word_at(io, 0x2C);
  if (params != std::array<std::uint16_t, 4>{model.pa, 0, 0, model.pd} || x != model.bg2x || y != model.bg2y)
    return fail("Ground model mismatch: actual=[{}] x={} y={} expected=[{}, 0, 0, {}] x={} y={}",
                fmt::join(params, ", "), x, y, model.pa, model.pd, model.bg2x, model.bg2y);
  model.rows.push_back(fmt::format("{},{},{},{},{},{},{},{},{},{},{}", machine.bus.frames, model.left, model.right,
                                   model.top, model.bottom, model.scale_x, model.scale_y, model.bg2x, model.bg2y,
                                   static_cast<std::int16_t>(model.pa), static_cast<std::int16_t>(model.pd)));
  return {};
}

GroundPlane ground_plane_basis(std::span<const std::uint8_t> iwram) {
  GroundPlane p;
  p.sx = word_at(iwram, 0x68) * kPlaneUnit;
  p.sy = word_at(iwram, 0x6C) * kPlaneUnit;
  p.ox = word_at(iwram, 0x14) * kPlaneUnit - 120 * p.sx;
  p.oy = word_at(iwram, 0x18) * kPlaneUnit - 120 * p.sy;
  return p;
}

std::optional<std::uint16_t> ground_bg2_pixel(const gba::MemMap& bus, std::int32_t x, std::int32_t y) {
  const std::uint16_t cnt = load_le<std::uint16_t>(bus.io, 0x0C).value_or(0);
  const std::int32_t size = 128 << (cnt >> 14);
  if (cnt & 0x2000) {
    x &= size - 1;
    y &= size - 1;
  } else if (x < 0 || y < 0 || x >= size || y >= size) {
    return std::nullopt;
  }
  const std::uint64_t map = std::uint64_t{(cnt >> 8) & 0x1Fu} * 2048 + std::uint64_t(y / 8) * (size / 8) + x / 8;
  auto tile = load_le<std::uint8_t>(bus.vram, map);
  if (!tile) return std::nullopt;
  const std::uint64_t texel = std::uint64_t{(cnt >> 2) & 3u} * 16384 + std::uint64_t{*tile} * 64 + (y % 8) * 8 + x % 8;
  auto index = load_le<std::uint8_t>(bus.vram, texel);
  if (!index || *index == 0) return std::nullopt;
  return palette_colour(bus.palette, *index);
}

std::uint16_t sample_continuous_ground(const gba::MemMap& bus, double x, double y, double dx, double dy) {
  const GroundPlane p = ground_plane_basis(bus.iwram);
  const std::int32_t u = to_int32_saturating(std::floor((x * p.sx + (dx + p.ox)) / 256), Rounding::Floor);
  const std::int32_t v = to_int32_saturating(std::floor((y * p.sy + (dy + p.oy)) / 256), Rounding::Floor);
  if (auto colour = ground_bg2_pixel(bus, u, v)) return *colour;
  return palette_colour(bus.palette, 0);
}

std::vector<LayerPixel> ground_layer_rows(const gba::MemMap& scene, const PresentationGeometry& geometry,
                                          std::pair<std::int32_t, std::int32_t> offset, double zoom,
                                          const std::optional<CartridgeGroundMap>& map, std::uint64_t first,
                                          std::uint64_t end) {
  const std::uint64_t width = geometry.width;
  std::vector<LayerPixel> out(end > first ? (end - first) * width : 0);
  if (out.empty()) return out;
  const GroundPlane p = ground_plane_basis(scene.iwram);
  const double ex = offset.first * kPlaneUnit, ey = offset.second * kPlaneUnit;
  const double scale = static_cast<double>(geometry.scale);
  std::vector<std::int32_t> columns(width);
  for (std::uint64_t c = 0; c < width; ++c) {
    const double u = zoomed((static_cast<double>(c) - static_cast<double>(geometry.offset)) / scale, zoom);
    columns[c] = to_int32_saturating((u * p.sx + p.ox + ex) / 256, Rounding::Floor);
  }
  std::optional<std::int32_t> previous_row;
  for (std::uint64_t r = first; r < end; ++r) {
    LayerPixel* row = out.data() + (r - first) * width;
    const double v = zoomed(static_cast<double>(r) / scale, zoom);
    const std::int32_t y = to_int32_saturating((v * p.sy + p.oy + ey) / 256, Rounding::Floor);
    if (previous_row == y) {
      std::copy_n(row - width, width, row);
      continue;
    }
    previous_row = y;
    for (std::uint64_t c = 0; c < width; ++c) {
      row[c] = c > 0 && columns[c] == columns[c - 1] ? row[c - 1] : ground_texel(scene, map, columns[c], y);
    }
  }
  return out;
}

std::pair<std::int32_t, std::int32_t> view_limits(const CartridgeGroundMap& map, const gba::MemMap& scene,
                                                   const PresentationGeometry& geometry,
                                                   std::pair<std::int32_t, std::int32_t> offset, double zoom) {
  if (!(zoom > 0) || !std::isfinite(zoom)) return offset;
  const GroundPlane p = ground_plane_basis(scene.iwram);
  const double scale = static_cast<double>(geometry.scale);
  const double shift = static_cast<double>(geometry.offset);
  // Keeps the plane coordinates [min, max] of the drawn edge inside
  // [1, extent - 1] by limiting the offset d.
  auto limit = [](std::int32_t d, double a, double b, double extent) {
    const double lo_plane = std::min(a, b), hi_plane = std::max(a, b);
    const double lo = std::ceil((1 - lo_plane) / kPlaneUnit);
    const double hi = std::floor((extent - 1 - hi_plane) / kPlaneUnit);
    if (!(lo <= hi)) return d;
    return to_int32_saturating(std::min(std::max(static_cast<double>(d), lo), hi), Rounding::Floor);
  };
  const double u_left = ((0 - shift) / scale - 120) / zoom + 120;
  const double u_right = ((static_cast<double>(geometry.width) - 1 - shift) / scale - 120) / zoom + 120;
  const double map_width = 40.0 * static_cast<double>(std::uint64_t{1} << map.width_shift) * 256;
  offset.first = limit(offset.first, u_left * p.sx + p.ox, u_right * p.sx + p.ox, map_width);
  const double v_top = (0 - 120) / zoom + 120;
  const double v_bottom = ((static_cast<double>(geometry.height) - 1) / scale - 120) / zoom + 120;
  const double map_height = static_cast<double>(map.rows) * 40 * 256;
  offset.second = limit(offset.second, v_top * p.sy + p.oy, v_bottom * p.sy + p.oy, map_height);
  return offset;
}

}  // namespace corvanta
