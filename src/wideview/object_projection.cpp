#include "src/wideview/object_projection.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <string>
#include <tuple>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "gba-core/src/ppu.h"
#include "src/common/saturate.h"
#include "src/runner/guest_ram.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

constexpr std::uint32_t kObjVramBase = 0x10000;
constexpr std::uint32_t kObjVramEnd = 0x17FFF;
constexpr std::uint32_t kObjPalette = 0x200;

// Sprite sizes by [shape][size].
constexpr std::uint32_t kObjWidth[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
constexpr std::uint32_t kObjHeight[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};

std::int32_t iwram_word(std::span<const std::uint8_t> iwram, std::size_t off) {
  return static_cast<std::int32_t>(read_le32(iwram, off));
}

// The EWRAM word at a guest address, when the address is at or above
// 0x02000000 and its four bytes lie in EWRAM (addresses wrap at 32 bits).
std::optional<std::uint32_t> ewram_word(const gba::MemMap& state, std::uint32_t address) {
  return guest::ewram_word(state.ewram, address);
}

// Shortest decimal text that reads back as the same value, never with an
// exponent.
std::string shortest_fixed(double v) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

std::int32_t floor_int(double v) { return to_int32_saturating(v, Rounding::Floor); }

// Re-projection on forks does not exist yet: no object.
Result<std::optional<ProjectedObject>> no_projection(ObjectUpload&, gba::Machine&, ProjectionKind) {
  return std::nullopt;
}

ProjectObjectFn g_project_object = no_projection;

}  // namespace

void set_project_object(ProjectObjectFn fn) { g_project_object = fn ? fn : no_projection; }

Result<std::optional<ProjectedObject>> decode_oam_object(const gba::MemMap& state, unsigned slot) {
  const std::span<const std::uint8_t> oam = state.oam, vram = state.vram, pal = state.palette;
  const std::uint16_t a0 = read_le16(oam, slot * 8), a1 = read_le16(oam, slot * 8 + 2),
                      a2 = read_le16(oam, slot * 8 + 4);
  if ((a0 & 0x300) == 0x200 || (a0 >> 14) == 3) return std::nullopt;
  if (a0 & 0x1800) return fail("Unsupported OBJ effect/mosaic slot {}", slot);

  const std::uint16_t dispcnt = read_le16(state.io, 0);
  const std::uint32_t w = kObjWidth[a0 >> 14][a1 >> 14], h = kObjHeight[a0 >> 14][a1 >> 14];
  const bool affine = a0 & 0x100;
  const bool doubled = (a0 & 0x300) == 0x300;
  const std::uint32_t sw = doubled ? 2 * w : w, sh = doubled ? 2 * h : h;
  const bool colour256 = a0 & 0x2000;
  const std::uint32_t stride = (dispcnt & 0x40) ? (colour256 ? w / 4 : w / 8) : 32;
  const bool bitmap_mode = (dispcnt & 7) >= 3;
  const std::uint32_t first_tile = a2 & 0x3FF;

  auto source = std::make_shared<SourceBitmap>();
  source->width = w;
  source->height = h;
  source->pixels.resize(static_cast<std::size_t>(w) * h);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint32_t tile = 0, byte = 0, index = 0;
      if (colour256) {
        tile = first_tile + (c / 8) * 2 + (r / 8) * stride;
        byte = kObjVramBase + ((tile * 32) & ~0x3Fu) + (r % 8) * 8 + c % 8;
      } else {
        tile = first_tile + c / 8 + (r / 8) * stride;
        byte = kObjVramBase + tile * 32 + (r % 8) * 4 + (c % 8) / 2;
      }
      if ((bitmap_mode && tile < 512) || byte > kObjVramEnd) continue;
      if (colour256) {
        index = vram[byte];
      } else {
        const std::uint32_t nibble = (c & 1) ? vram[byte] >> 4 : vram[byte] & 0xF;
        index = nibble == 0 ? 0 : nibble | ((a2 >> 8) & 0xF0);
      }
      if (index == 0) continue;
      source->pixels[static_cast<std::size_t>(r) * w + c] = {
          1, static_cast<std::uint16_t>(read_le16(pal, kObjPalette + 2 * index) & 0x7FFF)};
    }
  }

  ProjectedObject o;
  auto bitmap = std::make_shared<std::vector<LayerPixel>>(static_cast<std::size_t>(sw) * sh);
  if (affine) {
    const std::size_t g = ((a1 >> 9) & 0x1F) * 32;
    AffineParams p;
    p.pa = static_cast<std::int16_t>(read_le16(oam, g + 6)) / 256.0;
    p.pb = static_cast<std::int16_t>(read_le16(oam, g + 14)) / 256.0;
    p.pc = static_cast<std::int16_t>(read_le16(oam, g + 22)) / 256.0;
    p.pd = static_cast<std::int16_t>(read_le16(oam, g + 30)) / 256.0;
    for (std::uint32_t y = 0; y < sh; ++y) {
      const double dy = y - sh * 0.5;
      for (std::uint32_t x = 0; x < sw; ++x) {
        const double dx = x - sw * 0.5;
        const std::int32_t sx = floor_int(w * 0.5 + p.pa * dx + p.pb * dy);
        const std::int32_t sy = floor_int(h * 0.5 + p.pc * dx + p.pd * dy);
        if (sx < 0 || sy < 0 || static_cast<std::uint32_t>(sx) >= w || static_cast<std::uint32_t>(sy) >= h) continue;
        (*bitmap)[static_cast<std::size_t>(y) * sw + x] = source->pixels[static_cast<std::size_t>(sy) * w + sx];
      }
    }
    o.affine = p;
  } else {
    o.hflip = a1 & 0x1000;
    o.vflip = a1 & 0x2000;
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint32_t sy = o.vflip ? h - 1 - y : y;
      for (std::uint32_t x = 0; x < w; ++x) {
        const std::uint32_t sx = o.hflip ? w - 1 - x : x;
        (*bitmap)[static_cast<std::size_t>(y) * w + x] = source->pixels[static_cast<std::size_t>(sy) * w + sx];
      }
    }
  }
  o.bitmap = std::move(bitmap);
  o.width = sw;
  o.height = sh;
  o.slot = slot;
  o.order = (slot + 1) * 256ull;
  o.source = std::move(source);
  const std::int32_t x = a1 & 0x1FF, y = a0 & 0xFF;
  o.x = x > 239 ? x - 512 : x;
  o.y = y > 159 ? y - 256 : y;
  o.priority = static_cast<std::uint16_t>((a2 >> 10) & 3);
  o.semi_transparent = a0 & 0x400;
  return o;
}

SharedPixels build_hud_layer(const gba::MemMap& state) {
  // The machine's own text-background rules draw background 1 line by line.
  auto layer = std::make_shared<std::vector<LayerPixel>>(kHudLayerWidth * kHudLayerHeight);
  gba::BgLine line;
  for (unsigned i = 0; i < kHudLayerHeight; ++i) {
    state.render_text_bg(1, i, line);
    for (std::size_t j = 0; j < kHudLayerWidth; ++j) {
      if (line[j] != gba::kTransparent)
        (*layer)[i * kHudLayerWidth + j] = {1, static_cast<std::uint16_t>(line[j] & 0x7FFF)};
    }
  }
  return layer;
}

SceneObjects build_object_list(std::vector<ProjectedObject> list, const gba::MemMap& state) {
  return {std::move(list), build_hud_layer(state)};
}

std::vector<std::uint16_t> reference_render(const gba::MemMap& state, std::uint16_t layer_bits,
                                            std::uint16_t backdrop) {
  gba::MemMap bus = gba::MemMap::create({});
  std::copy(state.io.begin(), state.io.begin() + static_cast<std::ptrdiff_t>(std::min(state.io.size(), bus.io.size())),
            bus.io.begin());
  bus.vram = state.vram;
  bus.palette = state.palette;
  bus.oam = state.oam;
  const std::uint16_t dispcnt = static_cast<std::uint16_t>(layer_bits | (read_le16(state.io, 0) & 0x40) | 1);
  bus.io[0] = static_cast<std::uint8_t>(dispcnt);
  bus.io[1] = static_cast<std::uint8_t>(dispcnt >> 8);
  std::fill(bus.io.begin() + 0x50, bus.io.begin() + 0x56, std::uint8_t{0});
  bus.palette[0] = static_cast<std::uint8_t>(backdrop);
  bus.palette[1] = static_cast<std::uint8_t>(backdrop >> 8);
  bus.aff_dirty = {true, true};
  for (unsigned line = 0; line < gba::kScreenHeight; ++line) bus.render_line(line);
  return std::move(bus.framebuffer);
}

AnchorProjection project_anchor(std::int32_t w, std::int32_t o, std::int32_t b, std::int32_t s, std::int32_t c) {
  const std::uint32_t sum =
      static_cast<std::uint32_t>(w >> 16) + static_cast<std::uint32_t>(o) - static_cast<std::uint32_t>(b);
  const auto product = static_cast<std::int32_t>(sum * static_cast<std::uint32_t>(s));
  const double continuous = s * (o + w / 65536.0 + ((c >> 16) - (b + c / 65536.0))) / 65536.0;
  return {product >> 16, continuous};
}

std::pair<double, double> world_to_screen(std::span<const std::uint8_t> iwram, std::int32_t wx, std::int32_t wy) {
  auto axis = [&](std::int32_t w, std::size_t camera, std::size_t bounds, std::size_t scale) {
    const std::int32_t c = iwram_word(iwram, camera), b = iwram_word(iwram, bounds), s = iwram_word(iwram, scale);
    return s * (w / 65536.0 + ((c >> 16) - (c / 65536.0 + b))) / 65536.0;
  };
  return {axis(wx, 0x14, 0x50, 0x60), axis(wy, 0x18, 0x54, 0x64)};
}

Result<void> record_object_upload(ObjectUpload& upload, gba::Machine& machine, std::uint32_t key) {
  const auto& r = machine.cpu.regs;
  auto sreg = [&](int i) { return static_cast<std::int32_t>(r[i]); };
  switch (key) {
    case 0x08012771:
      upload.extras.clear();
      upload.screen_placements.clear();
      upload.anchors.clear();
      upload.world_placements.clear();
      return {};
    case 0x08012897:
    case 0x080128A5:
      upload.world_placements.erase(r[0]);
      upload.screen_placements.erase(r[0]);
      return {};
    case 0x080140AB: {
      const auto bytes = read_guest_bytes(machine, r[5] + 8, 4);
      if (!bytes) return std::unexpected(bytes.error());
      const auto x = static_cast<std::int16_t>(read_le16(*bytes, 0)),
                 y = static_cast<std::int16_t>(read_le16(*bytes, 2));
      upload.screen_placements[r[2]] = {r[5], x, y};
      return {};
    }
    case 0x080145C3: {
      const std::uint32_t a = r[6];
      const auto p = read_guest_u32(machine, a);
      if (!p) return std::unexpected(p.error());
      const auto wx = read_guest_u32(machine, *p);
      if (!wx) return std::unexpected(wx.error());
      const auto wy = read_guest_u32(machine, *p + 4);
      if (!wy) return std::unexpected(wy.error());
      const auto offsets = read_guest_bytes(machine, a + 34, 2);
      if (!offsets) return std::unexpected(offsets.error());
      std::int32_t words[6];  // bounds x, y, scale x, y, camera x, y
      const std::uint32_t addresses[6] = {0x03000050, 0x03000054, 0x03000060, 0x03000064, 0x03000014, 0x03000018};
      for (int i = 0; i < 6; ++i) {
        const auto word = read_guest_u32(machine, addresses[i]);
        if (!word) return std::unexpected(word.error());
        words[i] = static_cast<std::int32_t>(*word);
      }
      const auto sx = words[2], sy = words[3], cx = words[4], cy = words[5];
      const auto wxs = static_cast<std::int32_t>(*wx), wys = static_cast<std::int32_t>(*wy);
      const AnchorProjection px = project_anchor(wxs, static_cast<std::int8_t>((*offsets)[0]), words[0], sx, cx);
      const AnchorProjection py = project_anchor(wys, static_cast<std::int8_t>((*offsets)[1]), words[1], sy, cy);
      if (px.integer != sreg(9) || py.integer != sreg(8)) return fail("World OBJ projection mismatch for {:08x}", a);
      upload.anchors[a] = {r[10] / 65536.0,
                           {px.continuous - px.integer, py.continuous - py.integer},
                           {sx / 65536.0, sy / 65536.0},
                           world_to_screen(machine.bus.iwram, wxs, wys)};
      upload.anchor_rows.push_back(fmt::format("{},{:08x},{:08x},{},{},{},{},{},{},{},{},{},{}", machine.bus.frames, a,
                                               *p, wxs, wys, cx, cy, sx, sy, px.integer, py.integer,
                                               shortest_fixed(px.continuous), shortest_fixed(py.continuous)));
      return {};
    }
    case 0x08014A77: {
      const auto anchor = upload.anchors.find(r[6]);
      if (anchor == upload.anchors.end()) return fail_text("OBJ placement without checked anchor");
      upload.world_placements[r[7]] = {anchor->second, sreg(9), sreg(8), r[6]};
      return {};
    }
    case 0x08014001:
    case 0x08014649: {
      if (!upload.wide) return {};
      const bool screen = key == 0x08014001;
      const std::int64_t x = screen ? sreg(1) : sreg(9), y = screen ? sreg(2) : sreg(8);
      const std::int64_t hw = screen ? sreg(4) : sreg(1), hh = screen ? sreg(6) : sreg(4) / 2;
      const bool in_wide_view = y - hh <= 160 && y + hh >= 0 && x - hw <= 263 && x + hw >= -23;
      if (!in_wide_view || !(x + hw < 0 || x - hw >= 241)) return {};
      auto made = g_project_object(upload, machine, screen ? ProjectionKind::Screen : ProjectionKind::Anchored);
      if (!made) {
        upload.wide_failures.push_back(screen ? fmt::format("screen owner={:08x}: {}", r[5], made.error().message)
                                              : fmt::format("owner={:08x}: {}", r[6], made.error().message));
      } else if (*made && (!screen || (*made)->priority != 0)) {
        upload.extras.push_back(std::move(**made));
      }
      return {};
    }
    default:
      return {};
  }
}

Result<SceneObjects> walk_object_chain(const ObjectUpload& upload, const gba::MemMap& state) {
  const std::uint16_t dispcnt = read_le16(state.io, 0);
  if ((dispcnt & 0x8007) != 1) return fail("Unsupported display mode/OBJ window {:04x}", dispcnt);

  std::vector<std::uint32_t> nodes;
  std::set<std::uint32_t> seen;
  std::uint32_t node = read_le32(state.ewram, kObjectChainHead - guest::kEwramBase);
  while (node != 0) {
    if (nodes.size() == kMaxObjectNodes || seen.contains(node) || node % 4 != 0 || node < guest::kEwramBase ||
        node > 0x0203FFF0)
      return fail_text("Invalid object chain");
    const std::size_t at = node - guest::kEwramBase;
    const std::size_t slot = nodes.size();
    if (!std::equal(state.ewram.begin() + static_cast<std::ptrdiff_t>(at),
                    state.ewram.begin() + static_cast<std::ptrdiff_t>(at + 6),
                    state.oam.begin() + static_cast<std::ptrdiff_t>(slot * 8)))
      return fail_text("Object upload not finished");
    nodes.push_back(node);
    seen.insert(node);
    node = read_le32(state.ewram, at + 8);
  }

  const double scale_x = iwram_word(state.iwram, 0x60) / 65536.0, scale_y = iwram_word(state.iwram, 0x64) / 65536.0;
  std::vector<ProjectedObject> list;
  for (unsigned slot = 0; slot < 128; ++slot) {
    auto decoded = decode_oam_object(state, slot);
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) continue;
    ProjectedObject o = std::move(**decoded);
    if (slot < nodes.size()) {
      o.node = nodes[slot];
      o.depth = state.ewram[o.node - guest::kEwramBase + 6];
    }
    const std::uint16_t a0 = read_le16(state.oam, slot * 8), a1 = read_le16(state.oam, slot * 8 + 2);
    auto matches = [&](std::int32_t x, std::int32_t y) {
      return (static_cast<std::uint32_t>(x) & 0x1FF) == (a1 & 0x1FFu) &&
             (static_cast<std::uint32_t>(y) & 0xFF) == (a0 & 0xFFu);
    };
    if (const auto world = upload.world_placements.find(o.node); world != upload.world_placements.end()) {
      const WorldPlacement& p = world->second;
      if (!matches(p.x, p.y)) return fail_text("World placement mismatch");
      o.facing = p.anchor.facing;
      o.correction = p.anchor.correction;
      o.scale = p.anchor.scale;
      o.world = p.anchor.world;
      o.x = p.x;
      o.y = p.y;
      o.owner = p.owner;
    } else if (const auto screen = upload.screen_placements.find(o.node); screen != upload.screen_placements.end()) {
      const ScreenPlacement& p = screen->second;
      if (!matches(p.x, p.y)) return fail_text("Screen placement mismatch");
      o.owner = p.owner;
      if (o.priority != 0) {
        o.x = p.x;
        o.y = p.y;
        o.scale = {scale_x, scale_y};
        o.world = std::pair<double, double>(p.x, p.y);
      }
    } else if (o.priority != 0) {
      return fail_text("Unclassified world object");
    }
    o.hires = o.scale != std::pair<double, double>(0, 0);
    list.push_back(std::move(o));
  }

  // Each re-projected object goes just in front of the first object of its
  // priority that the guest would have placed behind it.
  std::uint64_t n = 0;
  for (const ProjectedObject& extra : upload.extras) {
    std::uint64_t k = nodes.size();
    for (const ProjectedObject& o : list) {
      if (!o.reprojected && o.priority == extra.priority && o.depth > extra.depth) {
        k = o.slot;
        break;
      }
    }
    ProjectedObject copy = extra;
    copy.order = k * 256 + ++n;
    list.push_back(std::move(copy));
  }
  return build_object_list(std::move(list), state);
}

void root_hook_vehicle(ObjectRootMap& roots, const gba::Machine& machine) {
  const gba::MemMap& bus = machine.bus;
  const std::uint32_t a = machine.cpu.regs[0];
  const auto p = ewram_word(bus, a + 0x30), k = ewram_word(bus, a + 0x3C);
  if (!p || !k) return;
  roots.erase(*k);
  const auto w = ewram_word(bus, *p + 0x18);
  if (!w || ewram_word(bus, a) != w || ewram_word(bus, *p + 0x1C) != a ||
      ewram_word(bus, a + 0x34) != kVehicleRootKey || ewram_word(bus, *k) != w)
    return;
  roots[*k] = {bus.frames, std::nullopt, *p, *w, *w, true};
}

void root_hook_on_foot(ObjectRootMap& roots, const gba::Machine& machine) {
  const gba::MemMap& bus = machine.bus;
  const auto& r = machine.cpu.regs;
  const std::uint32_t k = r[6] + 4;
  roots.erase(k);
  const auto p = read_guest_u32(machine, r[13] + 0x10);
  if (!p) return;
  const std::uint32_t position = r[0] - 12;
  if (ewram_word(bus, *p + 0x18) != position || ewram_word(bus, k) != r[1] || r[1] != r[6] + 0x4C ||
      ewram_word(bus, position) != r[3] || ewram_word(bus, r[0] - 8) != r[4])
    return;
  roots[k] = {bus.frames, std::pair(static_cast<std::int32_t>(r[3]), static_cast<std::int32_t>(r[4])),
              *p,         position,
              r[1],       false};
}

std::optional<ObjectRoot> resolve_root(std::uint32_t key, const RootEntry& e, const gba::MemMap& state) {
  const std::uint64_t age = state.frames > e.frame ? state.frames - e.frame : 0;
  if (age > kRootMaxAge) return std::nullopt;
  if (ewram_word(state, key) != e.expected) return std::nullopt;
  if (ewram_word(state, e.parent + 0x18) != e.position) return std::nullopt;
  if (e.position > 0xFFFFFFFBu || !guest::ewram_read<std::uint64_t>(state.ewram, e.position)) return std::nullopt;
  std::int32_t wx = 0, wy = 0;
  if (e.world) {
    std::tie(wx, wy) = *e.world;
  } else {
    wx = static_cast<std::int32_t>(*ewram_word(state, e.position));
    wy = static_cast<std::int32_t>(*ewram_word(state, e.position + 4));
  }
  return ObjectRoot{
      e.parent, e.position, {wx / 65536.0, wy / 65536.0}, world_to_screen(state.iwram, wx, wy), e.vehicle};
}

void attach_object_roots(std::vector<ProjectedObject>& list, const ObjectRootMap& roots, const gba::MemMap& state) {
  std::map<std::uint32_t, ObjectRoot> by_key, by_position;
  for (const auto& [key, entry] : roots) {
    if (auto root = resolve_root(key, entry, state)) {
      by_position[root->position] = *root;
      by_key[key] = std::move(*root);
    }
  }
  for (ProjectedObject& o : list) {
    std::optional<ObjectRoot> root;
    if (const auto it = by_key.find(o.owner); it != by_key.end()) {
      root = it->second;
    } else if (const auto word = ewram_word(state, o.owner)) {
      if (const auto at = by_position.find(*word); at != by_position.end()) root = at->second;
    }
    if (root && root->vehicle && o.world) root->motion = *o.world;
    o.root = std::move(root);
  }
}

void assign_object_ids(std::vector<ProjectedObject>& list, const std::map<std::uint32_t, std::uint64_t>& ids) {
  for (ProjectedObject& o : list) {
    if (o.reprojected) continue;
    const auto it = ids.find(o.node);
    o.id = it == ids.end() ? 0 : it->second;
  }
}

}  // namespace corvanta
