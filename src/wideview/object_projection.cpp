/*
 * Rebuilds the guest's sprites from OAM, VRAM and palette bytes and joins each with the placement
 * that hooks saw the guest compute for it. While the guest runs, record_object_upload fills an
 * ObjectUpload from the CPU registers: an anchor is checked first, then a placement takes it over
 * under the sprite's descriptor address. walk_object_chain later follows the descriptor chain, and
 * visit_slots pairs OAM slot n with descriptor n to look those placements up; a placement that
 * disagrees with OAM ends the walk. The root hooks keep their own entries, which resolve_root
 * tests again before attach_object_roots uses them. export_objects takes the same path for
 * diagnostics and compares the sampled objects with pictures from the machine's own renderer.
 */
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
#include "gba-core/src/native_side.h"
#include "gba-core/src/ppu.h"
#include "src/common/function_ref.h"
#include "src/common/inline_vector.h"
#include "src/common/json.h"
#include "src/common/saturate.h"
#include "src/game/guest_ram.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

// Byte offsets into the VRAM and palette arrays, not guest addresses; the end is the last byte
// that may be read, not one past it.
constexpr std::uint32_t kObjVramBase = 0x10000;
constexpr std::uint32_t kObjVramEnd = 0x17FFF;
constexpr std::uint32_t kObjPalette = 0x200;

// Sprite sizes by [shape][size].
constexpr std::uint32_t kObjWidth[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
// Shape 2 with size 2, for example, is 16 wide and 32 high. There is no row for shape 3, so
// decode_oam_object must turn that shape away before it indexes either table.
constexpr std::uint32_t kObjHeight[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};

// Signed, because the camera, bounds and scale words enter arithmetic in which they may be
// negative.
std::int32_t projection_iwram_word(std::span<const std::uint8_t> iwram, std::size_t off) {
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
  // The conversion result is not checked, so the buffer must hold the longest case: a double near
  // the ends of its range needs well over 300 characters without an exponent.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Flooring keeps -0.5 at -1, outside a bitmap, where truncation would give column 0. Saturation
// keeps huge values out of range instead of letting them wrap back into it.
std::int32_t floor_int(double v) { return to_int32_saturating(v, Rounding::Floor); }

// Re-projection on forks does not exist yet: no object.
Result<std::optional<ProjectedObject>> no_projection(ObjectUpload&, gba::Machine&, ProjectionKind) {
  return std::nullopt;
}

// Never null, since set_project_object swaps null for no_projection; record_object_upload
// therefore calls it without a test.
ProjectObjectFn g_project_object = no_projection;

// Why a descriptor chain was refused: a bad link, or descriptor `slot`
// disagreeing with its OAM slot.
struct ChainFault {
  // A bad link leaves both fields at their defaults; `slot` has a meaning only when `mismatch` is
  // true.
  bool mismatch = false;
  std::size_t slot = 0;
};

// The guest's OBJ descriptor chain from its head word: at most 128 distinct
// word-aligned EWRAM descriptors, the n-th carrying the first six bytes of
// OAM slot n.
using ChainNodes = InlineVector<std::uint32_t, kMaxObjectNodes>;
// Walks the links and checks every descriptor before it is added, so callers may read the first 16
// bytes of any returned node without another bounds test.
std::expected<ChainNodes, ChainFault> object_chain(const gba::MemMap& state) {
  ChainNodes nodes;
  std::uint32_t node = read_le32(state.ewram, kObjectChainHead - guest::kEwramBase);
  while (node != 0) {
    // The count is tested before the push: 128 descriptors ending in a zero link pass, a 129th is
    // refused. The search for an equal node stops cyclic chains. The subtraction is unsigned, so
    // an address below EWRAM becomes huge and fails the same test as one above it; the limit
    // leaves 16 bytes up to the end of the 256 KiB.
    if (nodes.size() == kMaxObjectNodes || std::ranges::find(nodes, node) != nodes.end() || node % 4 != 0 ||
        node - guest::kEwramBase > 0x3FFF0)
      return std::unexpected(ChainFault{});
    const std::size_t at = node - guest::kEwramBase;
    const std::size_t slot = nodes.size();
    // Only the three attribute halfwords are compared. The last two bytes of an OAM slot belong to
    // the affine parameters, which are shared between slots and need not match the descriptor.
    if (!std::equal(state.ewram.begin() + static_cast<std::ptrdiff_t>(at),
                    state.ewram.begin() + static_cast<std::ptrdiff_t>(at + 6),
                    state.oam.begin() + static_cast<std::ptrdiff_t>(slot * 8)))
      return std::unexpected(ChainFault{true, slot});
    nodes.push_back(node);
    // The link is read only after the checks above have shown that the descriptor lies within
    // EWRAM.
    node = read_le32(state.ewram, at + 8);
  }
  return nodes;
}

// Whether the object's OAM slot shows it at (x, y): the low 9 bits of x and
// the low byte of y.
bool placed_at(const gba::MemMap& bus, std::uint64_t slot, std::int32_t x, std::int32_t y) {
  // Compares modulo the width of the OAM fields: x = -8 matches a stored 504 and y = -4 a stored
  // 252. Positions 512 columns or 256 rows apart are therefore not told apart here.
  const std::uint16_t a0 = read_le16(bus.oam, slot * 8), a1 = read_le16(bus.oam, slot * 8 + 2);
  return (static_cast<std::uint32_t>(x) & 0x1FF) == (a1 & 0x1FFu) &&
         (static_cast<std::uint32_t>(y) & 0xFF) == (a0 & 0xFFu);
}

// One shown OAM slot with what the object upload knows of its descriptor.
struct SlotObject {
  // Refers to the loop's own decoded value, so it is valid only during the visit; a visitor that
  // keeps the object moves it out.
  ProjectedObject& object;  // decoded; node, owner and a world placement's anchor filled in
  const WorldPlacement* world = nullptr;    // the descriptor's world placement, if any
  const ScreenPlacement* screen = nullptr;  // else its cached screen position, if any
  bool placed_as_shown = true;              // the slot shows it where that placement says
};

// Decodes every shown OAM slot in slot order, slot n with descriptor n of
// `chain`, and hands each to `visit`; the first failure of either ends it.
Result<void> visit_slots(const ObjectUpload& upload, const gba::MemMap& bus, std::span<const std::uint32_t> chain,
                         FunctionRef<Result<void>(SlotObject&)> visit, ObjectRoom* room = nullptr) {
  // The slot number indexes the chain, not the count of shown sprites, so a hidden slot still uses
  // up its descriptor.
  for (unsigned slot = 0; slot < 128; ++slot) {
    auto decoded = decode_oam_object(bus, slot, room);
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) continue;
    SlotObject s{**decoded};
    ProjectedObject& o = s.object;
    // Slots past the end of the chain get node 0, which later code reads as having no descriptor.
    o.node = slot < chain.size() ? chain[slot] : 0;
    // A world placement wins over a screen placement for the same descriptor, which is why
    // record_object_upload has to erase outdated entries.
    if (const auto world = upload.world_placements.find(o.node); world != upload.world_placements.end()) {
      s.world = &world->second;
      // A disagreement is only noted here, because each visitor reports it with its own error
      // text.
      s.placed_as_shown = placed_at(bus, slot, s.world->x, s.world->y);
      o.facing = s.world->anchor.facing;
      o.correction = s.world->anchor.correction;
      o.scale = s.world->anchor.scale;
      o.owner = s.world->owner;
    } else if (const auto screen = upload.screen_placements.find(o.node); screen != upload.screen_placements.end()) {
      s.screen = &screen->second;
      s.placed_as_shown = placed_at(bus, slot, s.screen->x, s.screen->y);
      o.owner = s.screen->owner;
    }
    if (auto r = visit(s); !r) return r;
  }
  return {};
}

}  // namespace

// The field order must stay that of the header line export_objects writes to anchors.csv.
// Positions, scales and cameras are raw 16.16 integers, while the last two columns are decimal
// pixels.
std::string anchor_row_text(const AnchorRow& r) {
  return fmt::format("{},{:08x},{:08x},{},{},{},{},{},{},{},{},{},{}", r.frame, r.anchor, r.position, r.world_x,
                     r.world_y, r.camera_x, r.camera_y, r.scale_x, r.scale_y, r.x, r.y, shortest_fixed(r.continuous_x),
                     shortest_fixed(r.continuous_y));
}

void set_project_object(ProjectObjectFn fn) { g_project_object = fn ? fn : no_projection; }

// Works in two stages: the tiles become an unturned source bitmap of w x h texels, then the flips
// or the affine matrix resample it into the bitmap as shown on screen. The object keeps both.
Result<std::optional<ProjectedObject>> decode_oam_object(const gba::MemMap& state, unsigned slot, ObjectRoom* room) {
  const std::span<const std::uint8_t> oam = state.oam, vram = state.vram, pal = state.palette;
  const std::uint16_t a0 = read_le16(oam, slot * 8), a1 = read_le16(oam, slot * 8 + 2),
                      a2 = read_le16(oam, slot * 8 + 4);
  // Hidden slots and shape 3 leave first, so leftover effect bits in an unused slot cause no error
  // and the size tables are indexed only with shapes 0 to 2.
  if ((a0 & 0x300) == 0x200 || (a0 >> 14) == 3) return std::nullopt;
  // Covers the upper bit of the object mode, which includes the OBJ window, and the mosaic bit.
  // Semi-transparent mode has only the lower mode bit set, so it passes and is recorded at the
  // end.
  if (a0 & 0x1800) return fail("Unsupported OBJ effect/mosaic slot {}", slot);

  const std::uint16_t dispcnt = read_le16(state.io, 0);
  const std::uint32_t w = kObjWidth[a0 >> 14][a1 >> 14], h = kObjHeight[a0 >> 14][a1 >> 14];
  const bool affine = a0 & 0x100;
  const bool doubled = (a0 & 0x300) == 0x300;
  // Double size enlarges the area drawn into, not the sprite: a 32 x 32 source gets a 64 x 64
  // bitmap, so that turned corners are not cut off.
  const std::uint32_t sw = doubled ? 2 * w : w, sh = doubled ? 2 * h : h;
  const bool colour256 = a0 & 0x2000;
  // Tile numbers count 32-byte units and a 256-colour tile takes two of them. With one-dimensional
  // mapping a sprite 64 wide thus steps 16 units per tile row in 256 colours and 8 in 16 colours;
  // two-dimensional mapping steps 32 either way.
  const std::uint32_t stride = (dispcnt & 0x40) ? (colour256 ? w / 4 : w / 8) : 32;
  const bool bitmap_mode = (dispcnt & 7) >= 3;
  const std::uint32_t first_tile = a2 & 0x3FF;

  std::shared_ptr<SourceBitmap> source =
      room ? free_shared(room->sources, room->next_source) : std::make_shared<SourceBitmap>();
  source->width = w;
  source->height = h;
  // Clears all texels, which a reused buffer needs because the loop skips the transparent and
  // unreadable ones.
  source->pixels.assign(static_cast<std::size_t>(w) * h, LayerPixel{});
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      std::uint32_t tile = 0, byte = 0, index = 0;
      if (colour256) {
        tile = first_tile + (c / 8) * 2 + (r / 8) * stride;
        // In 256 colours the low bit of the tile number is dropped: tile 5 gives byte 160, rounded
        // down to 128, the same as tile 4.
        byte = kObjVramBase + ((tile * 32) & ~0x3Fu) + (r % 8) * 8 + c % 8;
      } else {
        tile = first_tile + c / 8 + (r / 8) * stride;
        // With first_tile 4 and stride 32, texel c = 13, r = 10 lies in tile 4 + 1 + 32 = 37, at
        // byte 1184 + 8 + 2 = 1194 after the base; c is odd, so its colour is the high nibble.
        byte = kObjVramBase + tile * 32 + (r % 8) * 4 + (c % 8) / 2;
      }
      // In the bitmap modes the frame buffer takes up the first 512 object tiles, so they show
      // nothing. The end test also keeps a sprite whose tiles run past VRAM from reading outside
      // the array.
      if ((bitmap_mode && tile < 512) || byte > kObjVramEnd) continue;
      if (colour256) {
        index = vram[byte];
      } else {
        const std::uint32_t nibble = (c & 1) ? vram[byte] >> 4 : vram[byte] & 0xF;
        // Nibble 0 is transparent in every palette bank, so it has to be tested before the bank is
        // merged in. With bank 3 in a2 (0x3000), nibble 5 becomes index 0x35.
        index = nibble == 0 ? 0 : nibble | ((a2 >> 8) & 0xF0);
      }
      if (index == 0) continue;
      source->pixels[static_cast<std::size_t>(r) * w + c] = {
          1, static_cast<std::uint16_t>(read_le16(pal, kObjPalette + 2 * index) & 0x7FFF)};
    }
  }

  ProjectedObject o;
  std::shared_ptr<std::vector<LayerPixel>> bitmap =
      room ? free_shared(room->bitmaps, room->next_bitmap) : std::make_shared<std::vector<LayerPixel>>();
  bitmap->assign(static_cast<std::size_t>(sw) * sh, LayerPixel{});
  if (affine) {
    // The 32 parameter groups are spread over OAM, each one in the last halfword of four
    // consecutive slots: group 2 is read at bytes 70, 78, 86 and 94. The values are signed 8.8, so
    // 0x0080 is 0.5.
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
        // The matrix maps screen to source, so each output pixel looks up its texel, measured from
        // both centres. For an 8 x 8 sprite in a 16 x 16 area with the identity matrix, x = 4
        // gives 4 + (4 - 8) = 0, the first column, while x = 0 gives -4 and stays transparent.
        const std::int32_t sx = floor_int(w * 0.5 + p.pa * dx + p.pb * dy);
        const std::int32_t sy = floor_int(h * 0.5 + p.pc * dx + p.pd * dy);
        if (sx < 0 || sy < 0 || static_cast<std::uint32_t>(sx) >= w || static_cast<std::uint32_t>(sy) >= h) continue;
        (*bitmap)[static_cast<std::size_t>(y) * sw + x] = source->pixels[static_cast<std::size_t>(sy) * w + sx];
      }
    }
    o.affine = p;
  } else {
    // The flip bits are read only here because in an affine sprite the same bits are part of the
    // group number.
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
  // Steps of 256 leave room between neighbouring slots, which walk_object_chain uses to insert
  // re-projected objects without renumbering the list.
  o.order = (slot + 1) * 256ull;
  o.source = std::move(source);
  const std::int32_t x = a1 & 0x1FF, y = a0 & 0xFF;
  // Stored positions past the screen edge stand for negative ones: x = 504 becomes -8 and y = 252
  // becomes -4, so sprites may enter from the left and the top.
  o.x = x > 239 ? x - 512 : x;
  o.y = y > 159 ? y - 256 : y;
  o.priority = static_cast<std::uint16_t>((a2 >> 10) & 3);
  o.semi_transparent = a0 & 0x400;
  return o;
}

// Copies each rendered line into a row of pixels with their own opacity flag, so an opaque black
// pixel stays distinct from an empty one although both have colour 0.
SharedPixels build_hud_layer(const gba::MemMap& state, ObjectRoom* room) {
  // The machine's own text-background rules draw background 1 line by line.
  std::shared_ptr<std::vector<LayerPixel>> layer =
      room ? free_shared(room->hud_layers, room->next_hud_layer) : std::make_shared<std::vector<LayerPixel>>();
  // Every pixel is written below: a recycled layer is not cleared first.
  layer->resize(kHudLayerWidth * kHudLayerHeight);
  gba::BgLine line;
  for (unsigned i = 0; i < kHudLayerHeight; ++i) {
    state.render_text_bg(1, i, line);
    LayerPixel* row = layer->data() + i * kHudLayerWidth;
    for (std::size_t j = 0; j < kHudLayerWidth; ++j) {
      row[j] = line[j] != gba::kTransparent ? LayerPixel{1, static_cast<std::uint16_t>(line[j] & 0x7FFF)}
                                            : LayerPixel{};
    }
  }
  return layer;
}

// Takes no room, so the HUD layer is a newly allocated one.
SceneObjects build_object_list(std::vector<ProjectedObject> list, const gba::MemMap& state) {
  return {std::move(list), build_hud_layer(state)};
}

// Works on a fresh bus, so the captured state stays untouched and the registers, palette and
// effects can be changed freely before drawing.
std::vector<std::uint16_t> scratch_render(const gba::MemMap& state, std::uint16_t dispcnt,
                                          std::optional<std::uint16_t> backdrop) {
  gba::MemMap bus = gba::MemMap::create({});
  std::copy(state.io.begin(), state.io.begin() + static_cast<std::ptrdiff_t>(std::min(state.io.size(), bus.io.size())),
            bus.io.begin());
  bus.vram = state.vram;
  bus.palette = state.palette;
  bus.oam = state.oam;
  bus.io[0] = static_cast<std::uint8_t>(dispcnt);
  bus.io[1] = static_cast<std::uint8_t>(dispcnt >> 8);
  // Clears the blend control, alpha and brightness registers. The two-backdrop comparisons need
  // this, since a blended pixel would change with the colour behind it.
  std::fill(bus.io.begin() + 0x50, bus.io.begin() + 0x56, std::uint8_t{0});
  if (backdrop) {
    bus.palette[0] = static_cast<std::uint8_t>(*backdrop);
    bus.palette[1] = static_cast<std::uint8_t>(*backdrop >> 8);
  }
  // The registers were copied as plain bytes, so both affine flags are set by hand before the
  // first line is drawn.
  bus.aff_dirty = {true, true};
  for (unsigned line = 0; line < gba::kScreenHeight; ++line) bus.render_line(line);
  return std::move(bus.framebuffer);
}

std::vector<std::uint16_t> reference_render(const gba::MemMap& state, std::uint16_t layer_bits,
                                            std::uint16_t backdrop) {
  // Of the state's own DISPCNT only the object mapping bit is kept, because without it sprite
  // tiles would be fetched in the wrong layout. Window and forced-blank bits are dropped.
  return scratch_render(state, static_cast<std::uint16_t>(layer_bits | (read_le16(state.io, 0) & 0x40) | 1),
                        backdrop);
}

// With w = 100.5, o = -8, b = 20, s = 0.5 and c = 30.25, the integer path gives (100 - 8 - 20) *
// 0.5 = 36. The continuous path keeps both fractions: 0.5 * (92.5 - 20.25) = 36.125.
AnchorProjection project_anchor(std::int32_t w, std::int32_t o, std::int32_t b, std::int32_t s, std::int32_t c) {
  // Unsigned arithmetic wraps at 32 bits, where the same signed sum or product could overflow,
  // which C++ leaves undefined.
  const std::uint32_t sum =
      static_cast<std::uint32_t>(w >> 16) + static_cast<std::uint32_t>(o) - static_cast<std::uint32_t>(b);
  const auto product = static_cast<std::int32_t>(sum * static_cast<std::uint32_t>(s));
  // The whole part of the camera cancels out, so only its fraction moves the result.
  const double continuous = s * (o + w / 65536.0 + ((c >> 16) - (b + c / 65536.0))) / 65536.0;
  return {product >> 16, continuous};
}

// The continuous formula of project_anchor without an object offset, applied to the camera, bounds
// and scale words that record_object_upload reads through their guest addresses.
std::pair<double, double> world_to_screen(std::span<const std::uint8_t> iwram, std::int32_t wx, std::int32_t wy) {
  auto axis = [&](std::int32_t w, std::size_t camera, std::size_t bounds, std::size_t scale) {
    const std::int32_t c = projection_iwram_word(iwram, camera), b = projection_iwram_word(iwram, bounds), s = projection_iwram_word(iwram, scale);
    return s * (w / 65536.0 + ((c >> 16) - (c / 65536.0 + b))) / 65536.0;
  };
  return {axis(wx, 0x14, 0x50, 0x60), axis(wy, 0x18, 0x54, 0x64)};
}

// `key` tells which point the guest has reached, and the registers hold that point's values; keys
// without a case do nothing. For one owner, 0x080145C3 has to come before 0x08014A77, which looks
// up the anchor stored by the former.
Result<void> record_object_upload(ObjectUpload& upload, gba::Machine& machine, std::uint32_t key) {
  const auto& r = machine.cpu.regs;
  auto sreg = [&](int i) { return static_cast<std::int32_t>(r[i]); };
  switch (key) {
    // Starts the objects afresh but leaves anchor_rows and wide_failures alone, so those go on
    // collecting.
    case 0x08012771:
      upload.extras.clear();
      upload.screen_placements.clear();
      upload.anchors.clear();
      upload.world_placements.clear();
      return {};
    case 0x08012897:
    case 0x080128A5:
      // r0 is a descriptor address. Both kinds of placement go, because visit_slots prefers a
      // world entry and an old one would hide a newer screen position.
      upload.world_placements.erase(r[0]);
      upload.screen_placements.erase(r[0]);
      return {};
    // r5 is the owner, with x and y as signed halfwords from offset 8, and r2 is the descriptor
    // that visit_slots later looks up.
    case 0x080140AB: {
      const auto bytes = read_guest_bytes(machine, r[5] + 8, 4);
      if (!bytes) return std::unexpected(bytes.error());
      const auto x = static_cast<std::int16_t>(read_le16(*bytes, 0)),
                 y = static_cast<std::int16_t>(read_le16(*bytes, 2));
      upload.screen_placements[r[2]] = {r[5], x, y};
      return {};
    }
    case 0x080145C3: {
      // r6 is the owner: its first word points to the position record (x, then y), and bytes 34
      // and 35 are the signed offsets. All reads come before the first store, so a failed one
      // leaves the upload unchanged.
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
      // r9 and r8 hold the position the guest itself worked out. Requiring equality means that
      // only anchors whose inputs reproduce the guest's result are stored.
      if (px.integer != sreg(9) || py.integer != sreg(8)) return fail("World OBJ projection mismatch for {:08x}", a);
      // The correction is what the integer placement lost, for example 36.125 - 36 = 0.125; added
      // to the sprite's whole-pixel position it gives the continuous one.
      upload.anchors[a] = {r[10] / 65536.0,
                           {px.continuous - px.integer, py.continuous - py.integer},
                           {sx / 65536.0, sy / 65536.0},
                           world_to_screen(machine.bus.iwram, wxs, wys)};
      upload.anchor_rows.push_back(
          {machine.bus.frames, a, *p, wxs, wys, cx, cy, sx, sy, px.integer, py.integer, px.continuous, py.continuous});
      return {};
    }
    case 0x08014A77: {
      // r6 is the owner, r7 the descriptor. A placement without an anchor is an error, because its
      // scale and world position would be unknown.
      const auto anchor = upload.anchors.find(r[6]);
      if (anchor == upload.anchors.end()) return fail_text("OBJ placement without checked anchor");
      upload.world_placements[r[7]] = {anchor->second, sreg(9), sreg(8), r[6]};
      return {};
    }
    case 0x08014001:
    case 0x08014649: {
      if (!upload.wide) return {};
      const bool screen = key == 0x08014001;
      // The two points hold centre and half extents in different registers, and the anchored one
      // has a full height in r4, hence the halving. 64-bit values keep the sums below from
      // overflowing.
      const std::int64_t x = screen ? sreg(1) : sreg(9), y = screen ? sreg(2) : sreg(8);
      const std::int64_t hw = screen ? sreg(4) : sreg(1), hh = screen ? sreg(6) : sreg(4) / 2;
      // Accepts sprites that reach into the 23 columns added on either side but lie wholly outside
      // the normal screen. With hw = 8, x = 250 spans 242 to 258 and is projected; x = 245 starts
      // at 237 and is left to the guest's own OAM slot.
      const bool in_wide_view = y - hh <= 160 && y + hh >= 0 && x - hw <= 263 && x + hw >= -23;
      if (!in_wide_view || !(x + hw < 0 || x - hw >= 241)) return {};
      auto made = g_project_object(upload, machine, screen ? ProjectionKind::Screen : ProjectionKind::Anchored);
      if (!made) {
        // A failed projection is only noted; the capture goes on without that object.
        upload.wide_failures.push_back(screen ? fmt::format("screen owner={:08x}: {}", r[5], made.error().message)
                                              : fmt::format("owner={:08x}: {}", r[6], made.error().message));
      } else if (*made && (!screen || (*made)->priority != 0)) {
        // Anchored objects arrive here at any priority, screen objects only at priorities other
        // than 0.
        upload.extras.push_back(std::move(**made));
      }
      return {};
    }
    default:
      return {};
  }
}

// Builds the list in slot order first and merges the extras afterwards, since their place depends
// on the depth and priority of the slot objects.
Result<SceneObjects> walk_object_chain(const ObjectUpload& upload, const gba::MemMap& state, ObjectRoom* room) {
  const std::uint16_t dispcnt = read_le16(state.io, 0);
  // Demands mode 1 with the OBJ window switched off; the other DISPCNT bits are not looked at.
  if ((dispcnt & 0x8007) != 1) return fail("Unsupported display mode/OBJ window {:04x}", dispcnt);

  auto chain = object_chain(state);
  // A descriptor that differs from its OAM slot is reported apart from a broken link: in the first
  // case the chain can be sound while OAM does not yet carry it.
  if (!chain) return fail_text(chain.error().mismatch ? "Object upload not finished" : "Invalid object chain");
  const ChainNodes& nodes = *chain;

  const double scale_x = projection_iwram_word(state.iwram, 0x60) / 65536.0, scale_y = projection_iwram_word(state.iwram, 0x64) / 65536.0;
  std::vector<ProjectedObject> list;
  if (room) {
    // Takes over the old list for its memory; its former objects are dropped before new ones are
    // added.
    list = std::move(room->list);
    list.clear();
  }
  auto walked = visit_slots(upload, state, nodes, [&](SlotObject& s) -> Result<void> {
    ProjectedObject& o = s.object;
    // The depth byte follows the six attribute bytes. A node other than 0 came through
    // object_chain, so this index lies within EWRAM.
    if (o.node != 0) o.depth = state.ewram[o.node - guest::kEwramBase + 6];
    // The flag stays true for a slot without any placement, so those pass on to the priority test
    // below.
    if (!s.placed_as_shown) return fail_text(s.world ? "World placement mismatch" : "Screen placement mismatch");
    if (s.world) {
      o.world = s.world->anchor.world;
      // The placement has the full coordinate where OAM has only the low bits: x = 300 is decoded
      // as -212 and becomes 300 again here.
      o.x = s.world->x;
      o.y = s.world->y;
    } else if (s.screen) {
      // A screen object of priority 0 keeps its decoded position and gets no scale, so it does not
      // count as hires. Others take the scene's scale, with their screen position standing in as
      // the world position.
      if (o.priority != 0) {
        o.x = s.screen->x;
        o.y = s.screen->y;
        o.scale = {scale_x, scale_y};
        o.world = std::pair<double, double>(s.screen->x, s.screen->y);
      }
    } else if (o.priority != 0) {
      // Only priority 0 may go without a placement; anything else means the hooks missed an
      // object.
      return fail_text("Unclassified world object");
    }
    o.hires = o.scale != std::pair<double, double>(0, 0);
    list.push_back(std::move(o));
    return {};
  }, room);
  if (!walked) return std::unexpected(walked.error());

  // Each re-projected object goes just in front of the first object of its
  // priority that the guest would have placed behind it.
  std::uint64_t n = 0;
  // The list is in slot order, so the first match is the lowest slot. Extras appended earlier are
  // passed over, and without a match the extra goes behind the whole chain.
  for (const ProjectedObject& extra : upload.extras) {
    std::uint64_t k = nodes.size();
    for (const ProjectedObject& o : list) {
      if (!o.reprojected && o.priority == extra.priority && o.depth > extra.depth) {
        k = o.slot;
        break;
      }
    }
    ProjectedObject copy = extra;
    // In front of slot 3, the first extra gets 3 * 256 + 1 = 769, between slot 2 with 768 and slot
    // 3 with 1024. The running count keeps the extras distinct and in recorded order; it has to
    // stay below 256 to remain inside the gap.
    copy.order = k * 256 + ++n;
    list.push_back(std::move(copy));
  }
  return SceneObjects{std::move(list), build_hud_layer(state, room)};
}

// r0 is the record under test; the parent address is read from its offset 0x30 and the key from
// 0x3C.
void root_hook_vehicle(ObjectRootMap& roots, const gba::Machine& machine) {
  const gba::MemMap& bus = machine.bus;
  const std::uint32_t a = machine.cpu.regs[0];
  const auto p = ewram_word(bus, a + 0x30), k = ewram_word(bus, a + 0x3C);
  if (!p || !k) return;
  // The old entry goes before the checks, so a failed check leaves no root under this key instead
  // of an outdated one.
  roots.erase(*k);
  const auto w = ewram_word(bus, *p + 0x18);
  // The links must agree from all sides: the record, its parent and the key all hold the same
  // position address, and the parent points back to the record. An unreadable word is an empty
  // optional and so counts as a mismatch.
  if (!w || ewram_word(bus, a) != w || ewram_word(bus, *p + 0x1C) != a ||
      ewram_word(bus, a + 0x34) != kVehicleRootKey || ewram_word(bus, *k) != w)
    return;
  // No world position is stored, so resolve_root reads it from the position record at the time of
  // use.
  roots[*k] = {bus.frames, std::nullopt, *p, *w, *w, true};
}

// The key is r6 + 4, the parent comes from the guest stack and the position record starts 12 bytes
// before r0. The record's two words must equal r3 and r4, so r0 - 8 is its y.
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
  // Unlike for a vehicle, the world position is fixed here from the registers, and resolve_root
  // uses it even if the record has changed since.
  roots[k] = {bus.frames, std::pair(static_cast<std::int32_t>(r[3]), static_cast<std::int32_t>(r[4])),
              *p,         position,
              r[1],       false};
}

std::optional<ObjectRoot> resolve_root(std::uint32_t key, const RootEntry& e, const gba::MemMap& state) {
  // A frame counter behind the entry, as after going back to an earlier state, counts as age 0
  // instead of wrapping to a huge one. An age of exactly 120 still passes.
  const std::uint64_t age = state.frames > e.frame ? state.frames - e.frame : 0;
  if (age > kRootMaxAge) return std::nullopt;
  // The key's word and the parent's link must still be what the hook saw; otherwise the guest has
  // put that memory to another use.
  if (ewram_word(state, key) != e.expected) return std::nullopt;
  if (ewram_word(state, e.parent + 0x18) != e.position) return std::nullopt;
  // Both position words must be readable, and position + 4 must not wrap past 32 bits. The
  // unchecked dereferences below rely on this.
  if (e.position > 0xFFFFFFFBu || !guest::ewram_read<std::uint64_t>(state.ewram, e.position)) return std::nullopt;
  std::int32_t wx = 0, wy = 0;
  if (e.world) {
    std::tie(wx, wy) = *e.world;
  } else {
    wx = static_cast<std::int32_t>(*ewram_word(state, e.position));
    wy = static_cast<std::int32_t>(*ewram_word(state, e.position + 4));
  }
  // The screen position uses the camera of `state`, not that of the frame in which the entry was
  // recorded.
  return ObjectRoot{
      e.parent, e.position, {wx / 65536.0, wy / 65536.0}, world_to_screen(state.iwram, wx, wy), e.vehicle};
}

void attach_object_roots(std::vector<ProjectedObject>& list, const ObjectRootMap& roots, const gba::MemMap& state) {
  // An object's root: the one its owner keys, else the last one (in key
  // order) at the position record its owner's word points to; only roots
  // that still check out count.
  for (ProjectedObject& o : list) {
    std::optional<ObjectRoot> root;
    if (const auto it = roots.find(o.owner); it != roots.end()) root = resolve_root(it->first, it->second, state);
    if (!root) {
      if (const auto word = ewram_word(state, o.owner)) {
        // Runs through the whole map without stopping, so a later key that resolves replaces an
        // earlier one.
        for (const auto& [key, entry] : roots)
          if (entry.position == *word)
            if (auto r = resolve_root(key, entry, state)) root = r;
      }
    }
    // Gives a vehicle root the sprite's own world position as its motion; without one the field
    // keeps its default.
    if (root && root->vehicle && o.world) root->motion = *o.world;
    o.root = std::move(root);
  }
}

// Re-projected objects keep the id they came with, and 0 marks a node that has no id in the map.
void assign_object_ids(std::vector<ProjectedObject>& list, const ObjectIdMap& ids) {
  for (ProjectedObject& o : list) {
    if (o.reprojected) continue;
    const auto it = ids.find(o.node);
    o.id = it == ids.end() ? 0 : it->second;
  }
}

// ---- Diagnostics: the pool-write trace and the object export ----

namespace {

// An empty optional means the trace is off, an empty list that it is on without rows. Each thread
// traces only its own writes.
thread_local std::optional<std::vector<std::string>> t_pool_writes;

template <void (*Write)(gba::Machine*, std::uint32_t, std::uint32_t) noexcept>
void pool_write_watch(gba::Machine* machine, std::uint32_t address, std::uint32_t value, std::uint32_t width) noexcept {
  // Only the start address counts. The row is made before the write, so the registers are those
  // the guest had when it asked for it.
  if (address >= kObjectPoolFirst && address <= kObjectPoolLast) record_pool_write(*machine, address, width, value);
  Write(machine, address, value);
}

}  // namespace

// Starting again while a trace is running drops the rows collected so far.
void start_pool_write_trace() { t_pool_writes.emplace(); }
void stop_pool_write_trace() { t_pool_writes.reset(); }

void record_pool_write(const gba::Machine& machine, std::uint32_t address, std::uint32_t width, std::uint32_t value) {
  if (!t_pool_writes) return;
  const auto& r = machine.cpu.regs;
  // The column order must match the pool-writes.csv header in export_objects: frame, r15 as pc,
  // r14 as lr, address, width, value, then r0 to r12 in decimal.
  t_pool_writes->push_back(fmt::format("{},{:08x},{:08x},{:08x},{},{:08x},{:08x}", machine.bus.frames, r[15], r[14],
                                       address, width, value, fmt::join(r.begin(), r.begin() + 13, ",")));
}

std::string pool_write_trace_text() {
  return t_pool_writes ? fmt::format("{}", fmt::join(*t_pool_writes, "\n")) : std::string();
}

void pool_write_watch8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  pool_write_watch<gba::native_write8_callback>(machine, address, value, 1);
}
void pool_write_watch16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  pool_write_watch<gba::native_write16_callback>(machine, address, value, 2);
}
void pool_write_watch32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept {
  pool_write_watch<gba::native_write32_callback>(machine, address, value, 4);
}

LayerPixel sample_object_pixel(const ProjectedObject& object, double x, double y) {
  // Goes back from screen to bitmap coordinates. With object.x = 10 and a zoom of 2, x = 13 gives
  // 1.5 and so column 1, while x = 9 gives -0.5, which floors to -1 and is outside.
  const std::int32_t u = floor_int((x - object.x) / object.zoom), v = floor_int((y - object.y) / object.zoom);
  if (u < 0 || v < 0 || static_cast<std::uint64_t>(u) >= object.width ||
      static_cast<std::uint64_t>(v) >= object.height || !object.bitmap)
    return {};
  const std::uint64_t at = static_cast<std::uint64_t>(v) * object.width + static_cast<std::uint64_t>(u);
  // The bitmap's own length is tested too, so a bitmap smaller than width x height reads as
  // transparent.
  return at < object.bitmap->size() ? (*object.bitmap)[at] : LayerPixel{};
}

ObjectSample sample_objects_at(std::span<const ProjectedObject> objects, double x, double y) {
  const ProjectedObject* best = nullptr;
  LayerPixel texel;
  for (const ProjectedObject& o : objects) {
    const LayerPixel p = sample_object_pixel(o, x, y);
    if (p.opaque == 0) continue;
    // On a full tie the earlier object in the span stays in front.
    if (!best || o.priority < best->priority || (o.priority == best->priority && o.order < best->order)) {
      best = &o;
      texel = p;
    }
  }
  if (!best) return {};
  return {true, texel.colour, best->priority};
}

std::vector<LayerPixel> opacity_from_backdrops(std::vector<std::uint16_t> on_black,
                                               std::vector<std::uint16_t> on_white) {
  // A pixel that looks the same over black and over white hides the backdrop and is opaque; one
  // that differs lets it through. If the pictures differ in length, the result has the shorter
  // one.
  std::vector<LayerPixel> out(std::min(on_black.size(), on_white.size()));
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = {static_cast<std::uint16_t>(on_black[k] == on_white[k]), on_black[k]};
  return out;
}

std::vector<std::vector<LayerPixel>> bg_layer_coverage(const gba::MemMap& bus, unsigned first, unsigned last) {
  std::vector<std::vector<LayerPixel>> out;
  for (unsigned k = first; k < last; ++k) {
    // Bit 8 + k of DISPCNT switches on background k alone, so no other layer can cover it in
    // either picture.
    const auto bits = static_cast<std::uint16_t>(0x100u << (k & 15));
    out.push_back(opacity_from_backdrops(reference_render(bus, bits, 0x0000), reference_render(bus, bits, 0x7FFF)));
  }
  return out;
}

namespace {

// visit_slots fills in the scale only for world placements, so in the export this separates world
// objects from screen candidates.
bool has_slope(const ProjectedObject& o) { return o.scale.first != 0 || o.scale.second != 0; }

// Each slot's row of slots.csv and its object.
Result<std::vector<ProjectedObject>> classify_slots(const ObjectUpload& tracker, const gba::MemMap& bus,
                                                    std::span<const std::uint32_t> chain, std::string& rows) {
  // Applies the same acceptance rules as walk_object_chain but leaves the positions as decoded
  // from OAM. `rows` grows with each accepted slot, so after a failure it still holds the rows
  // before it.
  std::vector<ProjectedObject> list;
  auto visited = visit_slots(tracker, bus, chain, [&](SlotObject& s) -> Result<void> {
    ProjectedObject& o = s.object;
    std::string_view classification;
    if (s.world) {
      if (!s.placed_as_shown) return fail_text("Checked OBJ placement differs from OAM");
      classification = "world_checked";
    } else if (s.screen) {
      if (!s.placed_as_shown) return fail_text("Cached screen position differs from OAM");
      classification = "cached_screen_checked";
    } else {
      if (o.priority != 0) return fail("Unclassified non-interface OBJ slot {}, priority {}", o.slot, o.priority);
      classification = "screen_candidate";
    }
    // The continuous columns add the anchor's correction to the whole-pixel position; for example
    // 36 and 0.125 give 36.125.
    rows += fmt::format("{},{:08x},{:08x},{},{},{},{},{},{},{},{}\n", o.slot, o.node, o.owner, o.priority,
                        classification, o.x, o.y, json::diagnostic_f64_text(o.x + o.correction.first),
                        json::diagnostic_f64_text(o.y + o.correction.second), json::diagnostic_f64_text(o.scale.first),
                        json::diagnostic_f64_text(o.scale.second));
    list.push_back(std::move(o));
    return {};
  });
  if (!visited) return std::unexpected(visited.error());
  return list;
}

// The objects alone over black and white backdrops must show exactly what
// the sampler finds.
Result<void> check_object_sampler(const gba::MemMap& bus, std::span<const ProjectedObject> objects) {
  const std::vector<std::uint16_t> a = reference_render(bus, 0x1000, 0x0000), b = reference_render(bus, 0x1000, 0x7FFF);
  for (std::size_t row = 0; row < gba::kScreenHeight; ++row) {
    for (std::size_t column = 0; column < gba::kScreenWidth; ++column) {
      const std::size_t i = row * gba::kScreenWidth + column;
      const ObjectSample s = sample_objects_at(objects, static_cast<double>(column), static_cast<double>(row));
      // Where the sampler finds an object, both pictures must agree and show its colour; where it
      // finds none, they must differ because the backdrop shows.
      if (s.found ? a[i] != b[i] || s.colour != a[i] : a[i] == b[i])
        return fail("OBJ sampler/PPU mismatch at {},{}", column, row);
    }
  }
  return {};
}

// The backgrounds' coverage and priorities with the sampled objects must
// rebuild the handheld's full picture `full`.
Result<void> check_layer_priorities(const gba::MemMap& bus, std::span<const ProjectedObject> objects,
                                    std::span<const std::uint16_t> full) {
  const auto coverage = bg_layer_coverage(bus, 0, 3);
  const std::uint16_t dispcnt = read_le16(bus.io, 0);
  const std::uint16_t backdrop = read_le16(bus.palette, 0) & 0x7FFF;
  for (std::size_t row = 0; row < gba::kScreenHeight; ++row) {
    for (std::size_t column = 0; column < gba::kScreenWidth; ++column) {
      const std::size_t i = row * gba::kScreenWidth + column;
      // Priority 4 lies behind the real priorities 0 to 3, so any opaque layer beats the backdrop.
      std::uint16_t colour = backdrop, prio = 4;
      for (unsigned k = 0; k < 3; ++k) {
        const std::uint16_t bg_prio = read_le16(bus.io, 0x08 + 2 * k) & 3;
        // The strict comparison lets the lower-numbered background win a tie: with backgrounds 0
        // and 1 both at priority 1, background 0 stays in front.
        if ((dispcnt & (0x100u << k)) && bg_prio < prio && coverage[k][i].opaque) {
          colour = coverage[k][i].colour;
          prio = bg_prio;
        }
      }
      if (dispcnt & 0x1000) {
        const ObjectSample s = sample_objects_at(objects, static_cast<double>(column), static_cast<double>(row));
        // Here equality is enough, because an object is drawn in front of a background of the same
        // priority.
        if (s.found && s.priority <= prio) colour = s.colour;
      }
      if (colour != full[i]) return fail("Original scene priority mismatch at {},{}", column, row);
    }
  }
  return {};
}

}  // namespace

// Writes the raw memories and recorded rows before any check, so the evidence is on disk when a
// later step fails.
Result<SceneObjects> export_objects(const ObjectUpload& tracker, const gba::MemMap& bus,
                                    const std::filesystem::path& dir) {
  if (auto r = platform::create_directory_new(dir); !r) return std::unexpected(r.error());
  const std::pair<const char*, std::span<const std::uint8_t>> dumps[] = {{"source.ewram", bus.ewram},
                                                                         {"source.oam", bus.oam},
                                                                         {"source.io", bus.io},
                                                                         {"source.vram", bus.vram},
                                                                         {"source.palette", bus.palette}};
  for (const auto& [name, bytes] : dumps)
    if (auto r = platform::write_file(dir / name, bytes); !r) return std::unexpected(r.error());
  const std::string pool = "frame,pc,lr,address,width,value,r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11,r12\n" +
                           pool_write_trace_text() + "\n";
  if (auto r = platform::write_file(dir / "pool-writes.csv", pool); !r) return std::unexpected(r.error());
  std::string anchors =
      "frame,owner,position,world_x_raw,world_y_raw,camera_x_raw,camera_y_raw,scale_x_raw,scale_y_raw,integer_x,"
      "integer_y,continuous_x,continuous_y\n";
  for (const AnchorRow& row : tracker.anchor_rows) anchors += anchor_row_text(row) + '\n';
  if (auto r = platform::write_new_file(dir / "anchors.csv", anchors); !r) return std::unexpected(r.error());

  auto chain = object_chain(bus);
  if (!chain) {
    if (chain.error().mismatch) return fail("OBJ descriptor/OAM mismatch slot {}", chain.error().slot);
    return fail_text("Invalid scene OBJ descriptor chain");
  }
  std::string slots = "slot,descriptor,owner,priority,classification,x,y,continuous_x,continuous_y,slope_x,slope_y\n";
  // The error is held back until slots.csv is written, and it is then reported ahead of a failure
  // to write that file.
  auto list = classify_slots(tracker, bus, *chain, slots);
  // The rows written so far stay when a later slot fails.
  auto written = platform::write_new_file(dir / "slots.csv", slots);
  if (!list) return std::unexpected(list.error());
  if (!written) return std::unexpected(written.error());
  SceneObjects objects = build_object_list(std::move(*list), bus);

  const std::uint16_t dispcnt = read_le16(bus.io, 0), bldcnt = read_le16(bus.io, 0x50);
  // Refuses windows and any colour effect that has a first target, since the pictures compared
  // below are drawn without either.
  if ((dispcnt & 0xE007) != 1 || ((bldcnt & 0xC0) != 0 && (bldcnt & 0x3F) != 0))
    return fail_text("OBJ scene composition requires mode 1 without windows or active BG blending");
  if (auto r = check_object_sampler(bus, objects.list); !r) return std::unexpected(r.error());
  // Keeps the state's own switches for backgrounds 0 to 2 and the objects, over its own backdrop
  // colour.
  const std::vector<std::uint16_t> full =
      reference_render(bus, static_cast<std::uint16_t>(dispcnt & 0x1700), read_le16(bus.palette, 0));
  if (auto r = check_layer_priorities(bus, objects.list, full); !r) return std::unexpected(r.error());
  if (auto r = write_ppm(dir / "reference-full.ppm", full, 240, 160); !r) return std::unexpected(r.error());
  std::uint64_t world = 0;
  for (const ProjectedObject& o : objects.list) world += has_slope(o);
  // The two pixel counts are the whole 240 x 160 screen. They may be written as constants because
  // either check returns at its first mismatch, so reaching this line means that every pixel was
  // compared.
  const std::string checks = fmt::format(
      "anchor_checks={}\nactive_objects={}\nworld_objects={}\nscreen_candidates={}\n"
      "original_obj_pixels_checked=38400\noriginal_scene_priority_pixels_checked=38400\n",
      tracker.anchor_rows.size(), objects.list.size(), world, objects.list.size() - world);
  if (auto r = platform::write_new_file(dir / "checks.txt", checks); !r) return std::unexpected(r.error());
  return objects;
}

}  // namespace corvanta
