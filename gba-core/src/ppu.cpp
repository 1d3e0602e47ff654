// Scanline picture processor: draws one visible line of the 240 x 160 picture
// from the video registers, VRAM, palette RAM and OAM of one MemMap. It reads
// nothing else, so scratch buses can re-render captured scenes.
#include "gba-core/src/ppu.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The line renderer is cloned for AVX2 where the processor has it (the line
// loops widen), with GCC only: clang names the clones so that calls from
// other files miss them. The clone is chosen by a resolver that runs while
// the program is relocated, before the thread sanitizer's runtime is up, so
// sanitized thread builds keep the one plain version too.
#if defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define GBA_LINE_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define GBA_LINE_CLONES
#endif

namespace gba {

namespace {

// Video register offsets inside `io`.
constexpr std::size_t kDispcnt = 0x000;
constexpr std::size_t kBgCnt = 0x008;
constexpr std::size_t kBgHofs = 0x010;
constexpr std::size_t kBgVofs = 0x012;
constexpr std::size_t kBg2Pa = 0x020;
constexpr std::size_t kBg2Pb = 0x022;
constexpr std::size_t kBg2Pc = 0x024;
constexpr std::size_t kBg2Pd = 0x026;
constexpr std::size_t kBg2X = 0x028;
constexpr std::size_t kAffineStride = 0x010;  // BG3's block follows BG2's
constexpr std::size_t kWin0H = 0x040;
constexpr std::size_t kWin0V = 0x044;
constexpr std::size_t kWinIn = 0x048;
constexpr std::size_t kWinOut = 0x04A;
constexpr std::size_t kBldCnt = 0x050;
constexpr std::size_t kBldAlpha = 0x052;
constexpr std::size_t kBldY = 0x054;

constexpr std::size_t kObjTiles = 0x10000;
constexpr std::size_t kObjPalette = 0x200;

constexpr std::uint16_t kWhite = 0x7FFF;
constexpr int kW = static_cast<int>(kScreenWidth);

// Layer bits in the window mask and in BLDCNT (backgrounds 0-3 are bits 0-3).
constexpr std::uint16_t kLayerObj = 0x10;
constexpr std::uint16_t kLayerBackdrop = 0x20;
constexpr std::uint8_t kMaskAll = 0x3F;
constexpr std::uint8_t kMaskEffect = 0x20;

// Little-endian reads, one load each on this little-endian host.
static_assert(std::endian::native == std::endian::little);

std::uint16_t rd16(const std::uint8_t* p, std::size_t off) {
  std::uint16_t v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

std::uint32_t rd32(const std::uint8_t* p, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

std::uint64_t rd64(const std::uint8_t* p, std::size_t off) {
  std::uint64_t v;
  std::memcpy(&v, p + off, sizeof v);
  return v;
}

std::int32_t rds16(const std::uint8_t* p, std::size_t off) {
  return static_cast<std::int16_t>(rd16(p, off));
}

// The 28-bit reference register at `off`, sign-extended from bit 27.
std::int32_t read_ref(const std::uint8_t* io, std::size_t off) {
  return static_cast<std::int32_t>(rd32(io, off) << 4) >> 4;
}

std::uint16_t palette_color(const std::uint8_t* pal, std::size_t index) {
  return rd16(pal, index * 2) & 0x7FFF;
}

// 0x10-0x1F all mean 16.
int coefficient(std::uint16_t bits) {
  bits &= 0x1F;
  return (bits & 0x10) ? 16 : bits;
}

// Whether `v` lies in the window span [lo, hi), which wraps when hi < lo.
bool in_span(int v, int lo, int hi) {
  if (lo <= hi) return lo <= v && v < hi;
  return v >= lo || v < hi;
}

constexpr int kTextWidthTiles[4] = {32, 64, 32, 64};
constexpr int kTextHeightMask[4] = {255, 255, 511, 511};

// Object sizes in pixels by [shape][size]; shape 3 is never drawn.
constexpr int kObjWidth[3][4] = {{8, 16, 32, 64}, {16, 32, 32, 64}, {8, 8, 16, 32}};
constexpr int kObjHeight[3][4] = {{8, 16, 32, 64}, {8, 8, 16, 32}, {16, 32, 32, 64}};

constexpr int kObjects = 128;

// An object's first line (-255 to 159) and height in lines, or a height of
// 0 when it is never drawn (disabled, or shape 3).
std::pair<int, int> object_lines_of(const std::uint8_t* oam, int n) {
  const std::uint16_t a0 = rd16(oam, n * 8);
  const std::uint16_t a1 = rd16(oam, n * 8 + 2);
  const bool affine = a0 & 0x100;
  const bool bit9 = a0 & 0x200;
  const int shape = a0 >> 14;
  if ((!affine && bit9) || shape == 3) return {0, 0};
  const int h = kObjHeight[shape][a1 >> 14];
  int y = a0 & 0xFF;
  if (y >= 160) y -= 256;
  return {y, (affine && bit9) ? h * 2 : h};
}

// A palette (backgrounds' or objects') by index with its transparent
// entries marked (index 0 in 256-colour mode, index 0 of every 16-colour
// bank otherwise), so that pixels need no branch on their colour.
using MarkedPalette = std::array<std::uint16_t, 256>;

}  // namespace

// Both palettes in both kinds, and the palette RAM they were made from.
struct LinePalettes {
  explicit LinePalettes(const std::uint8_t* palette) { make(palette); }

  void make(const std::uint8_t* palette) {
    std::memcpy(source.data(), palette, source.size());
    for (std::size_t half = 0; half < 2; ++half) {
      for (std::size_t kind = 0; kind < 2; ++kind) {
        MarkedPalette& colors = marked[half * 2 + kind];
        for (std::size_t i = 0; i < colors.size(); ++i) colors[i] = rd16(palette, half * kObjPalette + 2 * i) & 0x7FFF;
        for (std::size_t i = 0; i < colors.size(); i += kind == 1 ? colors.size() : 16) colors[i] = kTransparent;
      }
    }
  }

  bool made_from(const std::uint8_t* palette) const { return std::equal(source.begin(), source.end(), palette); }

  const MarkedPalette& backgrounds(bool color256) const { return marked[color256 ? 1 : 0]; }
  const MarkedPalette& objects(bool color256) const { return marked[color256 ? 3 : 2]; }

  std::array<std::uint8_t, kPaletteSize> source;
  std::array<MarkedPalette, 4> marked;  // backgrounds' 16 and 256 colours, then objects'
};

namespace {

// The palettes for the bus's current palette RAM, made again only when it
// changed (in place where no copy of the bus shares them).
const LinePalettes& kept_palettes(MemMap& bus) {
  const std::uint8_t* pal = bus.palette.data();
  if (bus.line_palettes && bus.line_palettes->made_from(pal)) return *bus.line_palettes;
  if (bus.line_palettes && bus.line_palettes.use_count() == 1) {
    bus.line_palettes->make(pal);
  } else {
    bus.line_palettes = std::make_shared<LinePalettes>(pal);
  }
  return *bus.line_palettes;
}

// For drawing from a bus that cannot keep them: its kept palettes where they
// still match its palette RAM, otherwise `local`, made here.
const LinePalettes& palettes_of(const MemMap& bus, std::optional<LinePalettes>& local) {
  if (bus.line_palettes && bus.line_palettes->made_from(bus.palette.data())) return *bus.line_palettes;
  return local.emplace(bus.palette.data());
}

// Decodes one 8-pixel tile row at `src` (nullptr: all transparent) into
// `out`, mirrored when `hflip`. `colors` is the palette with transparent
// entries marked, advanced to the row's bank in 16-colour mode. Returns
// whether some pixel of the row is opaque.
bool decode_tile_row(const std::uint8_t* src, bool color256, bool hflip, const std::uint16_t* colors,
                     std::uint16_t* out) {
  if (color256) {
    std::uint64_t bytes = 0;
    if (src != nullptr) std::memcpy(&bytes, src, sizeof bytes);
    if (bytes == 0) {
      std::fill_n(out, 8, kTransparent);
      return false;
    }
    if (hflip) bytes = std::byteswap(bytes);
    for (int i = 0; i < 8; ++i) out[i] = colors[(bytes >> (i * 8)) & 0xFF];
  } else {
    std::uint32_t bits = src != nullptr ? rd32(src, 0) : 0;
    if (bits == 0) {
      std::fill_n(out, 8, kTransparent);
      return false;
    }
    if (hflip) {
      // Pixel i's nibble moves to 7 - i: bytes reversed, then the two
      // nibbles of each byte exchanged.
      bits = std::byteswap(bits);
      bits = ((bits >> 4) & 0x0F0F0F0Fu) | ((bits & 0x0F0F0F0Fu) << 4);
    }
    for (int i = 0; i < 8; ++i) out[i] = colors[(bits >> (i * 4)) & 0xF];
  }
  return true;
}

}  // namespace

struct ObjectLines {
  std::array<std::uint8_t, kOamSize> oam{};
  std::array<std::uint8_t, kScreenHeight> count{};
  // Line l's objects, in ascending order, at [l * 128, l * 128 + count[l]).
  std::array<std::uint8_t, kScreenHeight * kObjects> objects{};
};

namespace {

// The lists for the bus's current OAM, found again only when it changed (in
// place where no copy of the bus shares them).
const ObjectLines& object_lines(MemMap& bus) {
  if (bus.object_lines && std::equal(bus.oam.begin(), bus.oam.end(), bus.object_lines->oam.begin()))
    return *bus.object_lines;
  if (!bus.object_lines || bus.object_lines.use_count() != 1) bus.object_lines = std::make_shared<ObjectLines>();
  ObjectLines* lists = bus.object_lines.get();
  lists->count.fill(0);
  std::copy(bus.oam.begin(), bus.oam.end(), lists->oam.begin());
  for (int n = 0; n < kObjects; ++n) {
    const auto [y, height] = object_lines_of(lists->oam.data(), n);
    for (int line = std::max(y, 0); line < std::min(y + height, static_cast<int>(kScreenHeight)); ++line)
      lists->objects[static_cast<std::size_t>(line) * kObjects + lists->count[line]++] = static_cast<std::uint8_t>(n);
  }
  return *lists;
}

// Draws every object that covers `line` into `out` with the objects'
// palettes of `colors`; leaves `out` unfilled where no object covers it.
void render_objects(MemMap& bus, int line, ObjLine& out, const LinePalettes& colors) {
  const ObjectLines& lists = object_lines(bus);
  const std::uint8_t* oam = bus.oam.data();
  const std::uint8_t* vram = bus.vram.data();
  const std::uint16_t dispcnt = rd16(bus.io.data(), kDispcnt);
  const bool one_dim = dispcnt & 0x40;
  const bool bitmap_mode = (dispcnt & 7) >= 3 && (dispcnt & 7) <= 5;

  if (lists.count[line] == 0) return;
  out.clear();
  const std::uint8_t* line_objects = lists.objects.data() + static_cast<std::size_t>(line) * kObjects;
  for (int i = 0; i < lists.count[line]; ++i) {
    const int n = line_objects[i];
    const std::uint16_t a0 = rd16(oam, n * 8);
    const std::uint16_t a1 = rd16(oam, n * 8 + 2);
    const std::uint16_t a2 = rd16(oam, n * 8 + 4);
    const bool affine = a0 & 0x100;
    const bool bit9 = a0 & 0x200;
    if (!affine && bit9) continue;  // disabled
    const int shape = a0 >> 14;
    if (shape == 3) continue;
    const int size = a1 >> 14;
    const int w = kObjWidth[shape][size];
    const int h = kObjHeight[shape][size];
    const int bw = (affine && bit9) ? w * 2 : w;
    const int bh = (affine && bit9) ? h * 2 : h;

    int y = a0 & 0xFF;
    if (y >= 160) y -= 256;
    if (line < y || line >= y + bh) continue;
    int x0 = a1 & 0x1FF;
    if (x0 >= 240) x0 -= 512;

    const int mode = (a0 >> 10) & 3;
    const bool semi = mode == 1;
    const bool window = mode == 2;
    const bool color256 = a0 & 0x2000;
    const int tile_base = a2 & 0x3FF;
    const auto prio = static_cast<std::uint8_t>((a2 >> 10) & 3);
    const int bank = a2 >> 12;
    const unsigned tile_step = color256 ? 2 : 1;
    const unsigned stride = one_dim ? static_cast<unsigned>(w / 8) * tile_step : 32;
    const int row = line - y;

    // Affine texture coordinates: u = (pa*k + u0) >> 8, v = (pc*k + v0) >> 8
    // in 8.8 fixed point; a regular object maps k to its column directly.
    std::int32_t pa = 0, pc = 0, u0 = 0, v0 = 0;
    const bool hflip = a1 & 0x1000;
    const int regular_v = (a1 & 0x2000) ? h - 1 - row : row;
    if (affine) {
      const std::size_t g = ((a1 >> 9) & 0x1F) * 32;
      pa = rds16(oam, g + 6);
      const std::int32_t pb = rds16(oam, g + 14);
      pc = rds16(oam, g + 22);
      const std::int32_t pd = rds16(oam, g + 30);
      const std::int32_t iy = row - bh / 2;
      const std::int32_t ix0 = -bw / 2;
      u0 = pa * ix0 + pb * iy + ((w / 2) << 8);
      v0 = pc * ix0 + pd * iy + ((h / 2) << 8);
    }

    const int k_begin = std::max(0, -x0);
    const int k_end = std::min(bw, kW - x0);
    // Where the 8 texels of tile column `tc` in texture row v start in VRAM;
    // 0 where they are all transparent (tiles below 512 in the bitmap modes,
    // rows past the end of VRAM). Rows are aligned, so a row lies wholly
    // inside VRAM or wholly outside.
    auto row_start = [&](unsigned tc, unsigned v) -> std::size_t {
      const auto t = static_cast<std::size_t>(tile_base) + tc * tile_step + (v >> 3) * stride;
      if (bitmap_mode && t < 512) return 0;
      const std::size_t addr = color256 ? kObjTiles + ((t * 32) & ~std::size_t{0x3F}) + (v & 7) * 8
                                        : kObjTiles + t * 32 + (v & 7) * 4;
      return addr < kVramSize ? addr : 0;
    };
    // The palette index (0-255) of texel (u, v); 0 where its row lies
    // outside, and index 0 of a 16-colour bank as it is, since the marked
    // palette makes both transparent.
    auto texel = [&](unsigned u, unsigned v) -> int {
      const std::size_t start = row_start(u >> 3, v);
      const unsigned column = u & 7;
      if (start == 0) return 0;
      if (color256) return vram[start + column];
      const std::uint8_t pair = vram[start + column / 2];
      return bank * 16 + ((column & 1) ? pair >> 4 : pair & 0xF);
    };
    const MarkedPalette& palette = colors.objects(color256);

    // The object's colours by column k of its box, kTransparent where it
    // draws nothing.
    std::array<std::uint16_t, 128> texels;
    if (affine) {
      for (int k = k_begin; k < k_end; ++k) {
        // Exact: |pa * k| stays within 2^15 * 2^7.
        const int su = (u0 + pa * k) >> 8;
        const int sv = (v0 + pc * k) >> 8;
        const bool inside = static_cast<unsigned>(su) < static_cast<unsigned>(w) &&
                            static_cast<unsigned>(sv) < static_cast<unsigned>(h);
        texels[k] = inside ? palette[texel(static_cast<unsigned>(su), static_cast<unsigned>(sv))] : kTransparent;
      }
    } else {
      // The texture row, decoded a tile row at a time, in screen order.
      const auto v = static_cast<unsigned>(regular_v);
      const std::uint16_t* bank_colors = color256 ? palette.data() : palette.data() + bank * 16;
      for (unsigned tc = 0; tc < static_cast<unsigned>(w / 8); ++tc) {
        const std::size_t start = row_start(tc, v);
        const unsigned at = hflip ? static_cast<unsigned>(w) - 8 - tc * 8 : tc * 8;
        decode_tile_row(start != 0 ? vram + start : nullptr, color256, hflip, bank_colors, texels.data() + at);
      }
    }

    // An earlier object of the same or a higher priority keeps the pixel.
    // No branch per pixel: busy lines mix drawn and transparent pixels
    // unpredictably.
    if (window) {
      for (int k = k_begin; k < k_end; ++k) out.window[x0 + k] |= texels[k] != kTransparent;
    } else {
      // Selects by all-ones masks: the compiler would turn ?: back into
      // branches here.
      const std::uint8_t semi_flag = semi ? 1 : 0;
      std::uint8_t drawn = 0;
      for (int k = k_begin; k < k_end; ++k) {
        const int sx = x0 + k;
        const std::uint16_t color = texels[k];
        const std::uint8_t below = out.priority[sx];
        const bool draw = (color != kTransparent) & (prio < below);
        const auto wide = static_cast<std::uint16_t>(0 - static_cast<int>(draw));
        const auto narrow = static_cast<std::uint8_t>(wide);
        out.color[sx] = static_cast<std::uint16_t>((color & wide) | (out.color[sx] & ~wide));
        out.priority[sx] = static_cast<std::uint8_t>((prio & narrow) | (below & ~narrow));
        out.semi[sx] = static_cast<std::uint8_t>((semi_flag & narrow) | (out.semi[sx] & ~narrow));
        drawn |= narrow;
      }
      out.any_semi |= semi && drawn != 0;
      out.any_at[prio] |= drawn != 0;
    }
  }
}

}  // namespace

namespace {

// Draws text background `bg`'s line into `out`; returns false where every
// pixel of it is transparent, and `out` may then hold anything.
bool draw_text_bg(const MemMap& m, unsigned bg, unsigned line, BgLine& out, const LinePalettes& palettes) {
  const std::uint8_t* io_p = m.io.data();
  const std::uint8_t* vram_p = m.vram.data();
  const std::uint16_t cnt = rd16(io_p, kBgCnt + 2 * bg);
  const std::size_t char_base = ((cnt >> 2) & 3) * 0x4000;
  const bool color256 = cnt & 0x80;
  const std::size_t screen_base = ((cnt >> 8) & 0x1F) * 0x800;
  const int size = cnt >> 14;
  const int width_tiles = kTextWidthTiles[size];
  const int y = (line + (rd16(io_p, kBgVofs + 4 * bg) & 0x1FF)) & kTextHeightMask[size];
  const int hofs = rd16(io_p, kBgHofs + 4 * bg) & 0x1FF;

  // The line's row of map entries: one screen block, or two side by side.
  const std::uint8_t* map_row = vram_p + screen_base + ((y / 8) % 32) * 64 +
                                0x800 * static_cast<std::size_t>((y >> 8) * (width_tiles / 32));
  const MarkedPalette& colors = palettes.backgrounds(color256);
  const int tile_y = y & 7;
  // Where the tile row of map entry `entry` starts (nullptr: transparent)
  // and the palette it indexes.
  auto tile_row = [&](std::uint16_t entry) -> std::pair<const std::uint8_t*, const std::uint16_t*> {
    const std::size_t tile = entry & 0x3FF;
    const int ty = (entry & 0x800) ? 7 - tile_y : tile_y;
    // Tile rows are aligned, so a row starting at or below 0xFFFF lies
    // wholly inside the first 64 KiB; one above it is transparent.
    const std::size_t row_addr = color256 ? char_base + tile * 64 + ty * 8 : char_base + tile * 32 + ty * 4;
    return {row_addr <= 0xFFFF ? vram_p + row_addr : nullptr,
            color256 ? colors.data() : colors.data() + (entry >> 12) * 16};
  };
  std::array<std::uint16_t, 8> decoded;
  // An empty layer is a map row of one entry whose tile row is transparent:
  // one test of the whole row (four entries a word) instead of a pass over it.
  const std::uint16_t first_entry = rd16(map_row, 0);
  const std::uint64_t repeated = first_entry * 0x0001000100010001ull;
  std::uint64_t differ = 0;
  for (int block = 0; block < width_tiles / 32; ++block) {
    for (int w = 0; w < 16; ++w) differ |= rd64(map_row, static_cast<std::size_t>(block * 0x800 + w * 8)) ^ repeated;
  }
  if (differ == 0) {
    const auto [src, bank] = tile_row(first_entry);
    if (!decode_tile_row(src, color256, (first_entry & 0x400) != 0, bank, decoded.data())) return false;
  }
  // Whole tile rows from the tile holding the line's first pixel: straight
  // into the line when the scroll is a multiple of 8, otherwise into a line
  // one tile wider whose part on screen is then copied out.
  const int first = hofs & 7;
  const int tiles = first == 0 ? kW / 8 : kW / 8 + 1;
  std::array<std::uint16_t, kScreenWidth + 8> wide;
  std::uint16_t* const line_start = first == 0 ? out.data() : wide.data();
  // Neighbouring map entries often repeat: the last entry's decoded row is
  // kept and stored again.
  std::uint16_t last_entry = 0;
  bool any = false;
  const int first_column = hofs >> 3;
  for (int i = 0; i < tiles; ++i) {
    const int column = (first_column + i) & (width_tiles - 1);
    const std::uint16_t entry = rd16(map_row, static_cast<std::size_t>((column & 31) * 2 + (column >> 5) * 0x800));
    if (i == 0 || entry != last_entry) {
      last_entry = entry;
      const auto [src, bank] = tile_row(entry);
      any |= decode_tile_row(src, color256, (entry & 0x400) != 0, bank, decoded.data());
    }
    std::memcpy(line_start + i * 8, decoded.data(), sizeof decoded);
  }
  if (first != 0) std::memcpy(out.data(), wide.data() + first, sizeof out);
  return any;
}

}  // namespace

void MemMap::render_text_bg(unsigned bg, unsigned line, BgLine& out) const {
  std::optional<LinePalettes> local;
  if (!draw_text_bg(*this, bg, line, out, palettes_of(*this, local))) out.fill(kTransparent);
}

namespace {

// Pixel x of an unrotated affine line: texel (fx + x * pa) >> 8 of the line's
// texture row `row` (wrapped, or transparent outside [0, size)). Kept apart
// and cloned: the AVX2 loop loads 8 texels a step. (The processor's gather
// instruction was slower here than separate loads.)
GBA_LINE_CLONES void pick_from_row(const std::uint32_t* row, int size, bool wrap, std::uint32_t fx, std::uint32_t pa,
                                   std::uint16_t* out) {
  const int size_mask = size - 1;
  if (wrap) {
    for (int x = 0; x < kW; ++x) {
      const auto tx = static_cast<std::int32_t>(fx + static_cast<std::uint32_t>(x) * pa) >> 8;
      out[x] = static_cast<std::uint16_t>(row[tx & size_mask]);
    }
  } else {
    for (int x = 0; x < kW; ++x) {
      const auto tx = static_cast<std::int32_t>(fx + static_cast<std::uint32_t>(x) * pa) >> 8;
      const auto c = static_cast<std::uint16_t>(row[tx & size_mask]);
      out[x] = static_cast<unsigned>(tx) < static_cast<unsigned>(size) ? c : kTransparent;
    }
  }
}

// Draws affine background `bg`'s line from its current reference point.
// Texture coordinates step by (pa, pc) per pixel in 8.8 fixed point; without
// wrap, pixels outside the size x size texture are transparent.
void draw_affine_bg(const MemMap& m, unsigned bg, BgLine& out, const LinePalettes& palettes) {
  const std::uint8_t* io_p = m.io.data();
  const std::size_t regs = (bg - 2) * kAffineStride;
  const std::uint16_t cnt = rd16(io_p, kBgCnt + 2 * bg);
  // Map and tiles stay inside VRAM whatever the bases: at most
  // 0xF800 + 128 * 128 and 0xC000 + 256 * 64.
  const std::uint8_t* map = m.vram.data() + ((cnt >> 8) & 0x1F) * 0x800;
  const std::uint8_t* tiles = m.vram.data() + ((cnt >> 2) & 3) * 0x4000;
  const bool wrap = cnt & 0x2000;
  const int size_bits = cnt >> 14;
  const int size = 128 << size_bits;
  const int size_mask = size - 1;
  const int map_width = 16 << size_bits;
  const std::int32_t pa = rds16(io_p, kBg2Pa + regs);
  const std::int32_t pc = rds16(io_p, kBg2Pc + regs);
  const std::uint16_t* colors = palettes.backgrounds(true).data();
  std::int32_t fx = m.aff_ref[(bg - 2) * 2];
  std::int32_t fy = m.aff_ref[(bg - 2) * 2 + 1];

  if (pc == 0 && size <= 256) {
    // Every pixel reads the same texture row: decode that row once, a map
    // entry (8 texels) at a time, then pick from it.
    const int ty = fy >> 8;
    if (!wrap && static_cast<unsigned>(ty) >= static_cast<unsigned>(size)) {
      out.fill(kTransparent);
      return;
    }
    const std::uint8_t* map_row = map + ((ty & size_mask) >> 3) * map_width;
    const std::uint8_t* tile_row = tiles + (ty & 7) * 8;
    std::array<std::uint32_t, 256> row;
    for (int tc = 0; tc < size / 8; ++tc) {
      const std::uint8_t* src = tile_row + std::size_t{map_row[tc]} * 64;
      for (int i = 0; i < 8; ++i) row[tc * 8 + i] = colors[src[i]];
    }
    pick_from_row(row.data(), size, wrap, static_cast<std::uint32_t>(fx), static_cast<std::uint32_t>(pa), out.data());
    return;
  }

  auto texel = [&](int tx, int ty) {  // both within [0, size)
    const std::size_t tile = map[(ty >> 3) * map_width + (tx >> 3)];
    return colors[tiles[tile * 64 + (ty & 7) * 8 + (tx & 7)]];
  };
  if (wrap) {
    for (int x = 0; x < kW; ++x) {
      out[x] = texel((fx >> 8) & size_mask, (fy >> 8) & size_mask);
      fx = wrapping_add(fx, pa);
      fy = wrapping_add(fy, pc);
    }
  } else {
    // Reads a wrapped texel everywhere and drops the ones outside, with no
    // branch per pixel.
    for (int x = 0; x < kW; ++x) {
      const int tx = fx >> 8, ty = fy >> 8;
      const bool inside = (static_cast<unsigned>(tx) < static_cast<unsigned>(size)) &
                          (static_cast<unsigned>(ty) < static_cast<unsigned>(size));
      const std::uint16_t c = texel(tx & size_mask, ty & size_mask);
      out[x] = inside ? c : kTransparent;
      fx = wrapping_add(fx, pa);
      fy = wrapping_add(fy, pc);
    }
  }
}

}  // namespace

void MemMap::render_affine_bg(unsigned bg, BgLine& out) const {
  std::optional<LinePalettes> local;
  draw_affine_bg(*this, bg, out, palettes_of(*this, local));
}

GBA_LINE_CLONES void MemMap::render_line(unsigned line) {
  if (line >= kScreenHeight) return;
  std::uint16_t* row = framebuffer.data() + static_cast<std::size_t>(line) * kW;
  const std::uint8_t* io_p = io.data();
  const std::uint8_t* pal = palette.data();
  const std::uint16_t dispcnt = rd16(io_p, kDispcnt);
  if (dispcnt & 0x80) {
    std::fill_n(row, kW, kWhite);
    return;
  }

  for (int a = 0; a < 2; ++a) {
    if (line == 0 || aff_dirty[a]) {
      aff_ref[a * 2] = read_ref(io_p, kBg2X + a * kAffineStride);
      aff_ref[a * 2 + 1] = read_ref(io_p, kBg2X + 4 + a * kAffineStride);
      aff_dirty[a] = false;
    }
  }

  // Backgrounds, by display mode.
  BgLine bgs[4];
  bool drawn[4] = {false, false, false, false};
  const int mode = dispcnt & 7;
  auto enabled = [&](int bg) { return (dispcnt >> (8 + bg)) & 1; };
  const LinePalettes& palettes = kept_palettes(*this);
  auto text = [&](int bg) {
    if (enabled(bg)) {
      // A line with nothing opaque takes no part in the composition.
      drawn[bg] = draw_text_bg(*this, bg, line, bgs[bg], palettes);
    }
  };
  auto affine = [&](int bg) {
    if (enabled(bg)) {
      draw_affine_bg(*this, bg, bgs[bg], palettes);
      drawn[bg] = true;
    }
  };
  const std::uint8_t* vram_p = vram.data();
  const std::size_t page = (dispcnt & 0x10) ? 0xA000 : 0;
  switch (mode) {
    case 0:
      for (int bg = 0; bg < 4; ++bg) text(bg);
      break;
    case 1:
      text(0);
      text(1);
      affine(2);
      break;
    case 2:
      affine(2);
      affine(3);
      break;
    case 3:
      if (enabled(2)) {
        for (int x = 0; x < kW; ++x) bgs[2][x] = rd16(vram_p, line * 480 + 2 * x) & 0x7FFF;
        drawn[2] = true;
      }
      break;
    case 4:
      if (enabled(2)) {
        const MarkedPalette& colors = palettes.backgrounds(true);
        for (int x = 0; x < kW; ++x) bgs[2][x] = colors[vram_p[page + line * 240 + x]];
        drawn[2] = true;
      }
      break;
    case 5:
      if (enabled(2)) {
        bgs[2].fill(kTransparent);
        if (line < 128) {
          for (int x = 0; x < 160; ++x) bgs[2][x] = rd16(vram_p, page + line * 320 + 2 * x) & 0x7FFF;
        }
        drawn[2] = true;
      }
      break;
    default:
      break;
  }

  ObjLine objs;
  if (dispcnt & 0x1000) render_objects(*this, static_cast<int>(line), objs, palettes);

  for (int a = 0; a < 2; ++a) {
    const std::size_t regs = a * kAffineStride;
    aff_ref[a * 2] = wrapping_add(aff_ref[a * 2], rds16(io_p, kBg2Pb + regs));
    aff_ref[a * 2 + 1] = wrapping_add(aff_ref[a * 2 + 1], rds16(io_p, kBg2Pd + regs));
  }

  int prio[4];
  for (int bg = 0; bg < 4; ++bg) prio[bg] = rd16(io_p, kBgCnt + 2 * bg) & 3;

  // Window mask per pixel.
  std::uint16_t mask[kW];
  const bool windows = (dispcnt & 0xE000) != 0;
  if (!windows) {
    std::fill_n(mask, kW, kMaskAll);
  } else {
    bool win_on[2];
    int left[2], right[2];
    for (int w = 0; w < 2; ++w) {
      const std::uint16_t wh = rd16(io_p, kWin0H + 2 * w);
      const std::uint16_t wv = rd16(io_p, kWin0V + 2 * w);
      win_on[w] = (dispcnt & (0x2000 << w)) && in_span(static_cast<int>(line), wv >> 8, wv & 0xFF);
      left[w] = wh >> 8;
      right[w] = wh & 0xFF;
    }
    const auto outside = static_cast<std::uint16_t>(io_p[kWinOut] & kMaskAll);
    if ((dispcnt & 0x8000) && objs.filled) {  // the object window
      // Arithmetic select, so the loop widens: busy lines mix both kinds.
      const auto change = static_cast<std::uint16_t>(outside ^ (io_p[kWinOut + 1] & kMaskAll));
      for (int x = 0; x < kW; ++x) mask[x] = static_cast<std::uint16_t>(outside ^ (change & -objs.window[x]));
    } else {
      std::fill_n(mask, kW, outside);
    }
    // Window 1, then window 0 over it: window 0 takes precedence.
    for (int w = 1; w >= 0; --w) {
      if (!win_on[w]) continue;
      const std::uint16_t inside = io_p[kWinIn + w] & kMaskAll;
      const int lo = std::min(left[w], kW), hi = std::min(right[w], kW);
      if (left[w] <= right[w]) {
        std::fill(mask + lo, mask + hi, inside);
      } else {  // wraps: [left, 240) and [0, right)
        std::fill(mask + lo, mask + kW, inside);
        std::fill(mask, mask + hi, inside);
      }
    }
  }

  const std::uint16_t bldcnt = rd16(io_p, kBldCnt);
  const int effect = (bldcnt >> 6) & 3;
  // The layers of every pixel back to front: the backdrop, then per
  // priority 3..0 the backgrounds of that priority (higher numbers first)
  // and the object pixels of that priority, each pixel handed to
  // cover(x, visible, colour, layer). Branch-free so the loops stay cheap on
  // busy lines.
  const std::uint16_t backdrop = palette_color(pal, 0);
  auto compose = [&](auto cover) {
    for (int p = 3; p >= 0; --p) {
      for (int bg = 3; bg >= 0; --bg) {
        if (!drawn[bg] || prio[bg] != p) continue;
        const std::uint16_t* c = bgs[bg].data();
        const auto layer = static_cast<std::uint16_t>(1 << bg);
        if (windows) {
          for (int x = 0; x < kW; ++x) cover(x, (c[x] != kTransparent) & ((mask[x] & layer) != 0), c[x], layer);
        } else {
          for (int x = 0; x < kW; ++x) cover(x, c[x] != kTransparent, c[x], layer);
        }
      }
      if (objs.any_at[p]) {
        const std::uint8_t* op = objs.priority.data();
        const std::uint16_t* oc = objs.color.data();
        for (int x = 0; x < kW; ++x) cover(x, (op[x] == p) & ((mask[x] & kLayerObj) != 0), oc[x], kLayerObj);
      }
    }
  };
  if (effect == 0 && !objs.any_semi) {
    // Only the topmost colour counts: straight into the row, 16 bits a pixel.
    std::fill_n(row, kW, backdrop);
    compose([&](int x, bool visible, std::uint16_t color, std::uint16_t) { row[x] = visible ? color : row[x]; });
    return;
  }
  // The topmost visible layer of every pixel and the one below it, for the
  // colour effects: the colour in bits 0-15 and the layer's bit above it.
  const std::uint32_t backdrop_entry = backdrop | (std::uint32_t{kLayerBackdrop} << 16);
  std::uint32_t top[kW], second[kW];
  std::fill_n(top, kW, backdrop_entry);
  std::fill_n(second, kW, backdrop_entry);
  compose([&](int x, bool visible, std::uint16_t color, std::uint16_t layer) {
    const std::uint32_t t = top[x];
    second[x] = visible ? t : second[x];
    top[x] = visible ? (color | (std::uint32_t{layer} << 16)) : t;
  });

  const std::uint16_t bldalpha = rd16(io_p, kBldAlpha);
  const int eva = coefficient(bldalpha);
  const int evb = coefficient(bldalpha >> 8);
  const int evy = coefficient(rd16(io_p, kBldY));
  // The target layers as they stand in top[] and second[] (bits 16-21).
  const std::uint32_t first_targets = static_cast<std::uint32_t>(bldcnt & kMaskAll) << 16;
  const std::uint32_t second_targets = static_cast<std::uint32_t>((bldcnt >> 8) & kMaskAll) << 16;
  // Every pixel computes its candidates and selects one, without a branch,
  // once per kind of effect, so the loop widens. A semi-transparent object
  // pixel blends with a second target whatever the effect; otherwise the
  // effect applies to first targets where the window allows effects.
  static constexpr std::array<std::uint8_t, kScreenWidth> kNoSemi{};
  const std::uint8_t* semi = objs.filled ? objs.semi.data() : kNoSemi.data();
  auto finish = [&](auto effect_kind) {
    constexpr int kEffect = decltype(effect_kind)::value;
    // Conditions are all-ones or zero masks on 32-bit lanes: the vectoriser
    // does not mix them with bytes or with booleans of other widths.
    auto all_if = [](bool c) { return std::uint32_t{0} - std::uint32_t{c}; };
    for (int x = 0; x < kW; ++x) {
      const std::uint32_t t = top[x], s = second[x];
      const std::uint32_t b_second = all_if((s & second_targets) != 0);
      const std::uint32_t semi_blend =
          all_if((t & 0xFFFF0000u) == std::uint32_t{kLayerObj} << 16) & (0u - std::uint32_t{semi[x]}) & b_second;
      const std::uint32_t first_color = t & 0xFFFF;
      const std::uint32_t blended = blend_alpha(static_cast<std::uint16_t>(t), static_cast<std::uint16_t>(s), eva, evb);
      std::uint32_t out;
      if constexpr (kEffect == 0) {
        out = (blended & semi_blend) | (first_color & ~semi_blend);
      } else {
        const std::uint32_t target = all_if((mask[x] & kMaskEffect) != 0) & all_if((t & first_targets) != 0);
        if constexpr (kEffect == 1) {
          const std::uint32_t use = semi_blend | (target & b_second);
          out = (blended & use) | (first_color & ~use);
        } else {
          const std::uint32_t faded = kEffect == 2 ? brighten(static_cast<std::uint16_t>(t), evy)
                                                   : darken(static_cast<std::uint16_t>(t), evy);
          const std::uint32_t fade = target & ~semi_blend;
          out = (blended & semi_blend) | (faded & fade) | (first_color & ~(semi_blend | fade));
        }
      }
      row[x] = static_cast<std::uint16_t>(out);
    }
  };
  switch (effect) {
    case 0:
      finish(std::integral_constant<int, 0>{});
      break;
    case 1:
      finish(std::integral_constant<int, 1>{});
      break;
    case 2:
      finish(std::integral_constant<int, 2>{});
      break;
    default:
      finish(std::integral_constant<int, 3>{});
      break;
  }
}

}  // namespace gba
