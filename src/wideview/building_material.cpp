/*
 * Finds the textures of captured building faces and how they are turned or mirrored.
 * build_material_model runs at guest hook points: the table hook stores pointers and flags, the
 * descriptor hook links a descriptor to a face, and the raster hook recomputes the guest's choice
 * from both and fails on a difference. Later passes fill faces left without a texture, from the
 * table, a wider scene, a cache or the previous scene. A face pairs either raw texels with
 * oriented vertex coordinates, or oriented texels with its captured `uvs`; mixing the two would
 * orient twice or not at all.
 */
#include "src/wideview/building_material.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/saturate.h"
#include "src/diag/roof_trace.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/frame_compositor.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

// Side of the large texture in texel coordinates. Turns and mirrors subtract from 128, not 127, so
// a coordinate of 0 maps to the far edge.
constexpr double kTexels = 128.0;

// The rotation alone (no mirrors).
std::pair<double, double> rotate(std::uint8_t rotation, double u, double v) {
  // Cases 1 and 2 are quarter turns that undo each other: 1 takes (10, 20) to (108, 10), and 2
  // takes that back to (10, 20).
  switch (rotation) {
    case 1: return {kTexels - v, u};
    case 2: return {v, kTexels - u};
    default: return {u, v};
  }
}

double clamp_texel(double t) { return std::clamp(t, 0.0, kTexels); }

// Clamping comes before the turn, so both results stay within 0..128 too.
std::pair<double, double> rotated_corner(std::uint8_t rotation, const QuadCorner& c) {
  return rotate(rotation, clamp_texel(c.u), clamp_texel(c.v));
}

// Two 128 x 128 textures agree when their inner 126 x 126 texels do.
bool inner_texels_equal(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Inputs of another size have no known border to leave out, so they must match as a whole.
  if (a.size() != kTexture128Bytes || b.size() != kTexture128Bytes) return a == b;
  for (std::size_t row = 1; row < 127; ++row) {
    // Compares columns 1 to 126. The border is left out because oriented_texture clamps there: a
    // mirror repeats one edge column or row and drops the opposite one, so two correct copies can
    // differ at the edge.
    if (!std::equal(a.begin() + row * 128 + 1, a.begin() + row * 128 + 127, b.begin() + row * 128 + 1)) return false;
  }
  return true;
}

// Keeps one texture for a key as long as the offers agree. The first offer is stored; a later one
// that differs inside the border, or is null, turns the entry into null. Null marks a conflict and
// is final, so a third offer equal to the first does not bring the texture back.
template <class Map>
void merge_into(Map& map, const typename Map::key_type& key, SharedBytes texture) {
  auto [it, inserted] = map.try_emplace(key, texture);
  if (inserted) return;
  SharedBytes& stored = it->second;
  if (!stored || stored == texture) return;
  if (!texture || !inner_texels_equal(*stored, *texture)) stored = nullptr;
}

}  // namespace

// The turn comes first and the mirrors act on its result, so the order matters. With rotation 1
// and mirror_u, (10, 20) turns into (108, 10) and then becomes (20, 10).
std::pair<double, double> orient(const Orientation& o, double u, double v) {
  auto [a, b] = rotate(o.rotation, u, v);
  return {o.mirror_u ? kTexels - a : a, o.mirror_v ? kTexels - b : b};
}

// Bakes an orientation into the texels: output texel (x, y) is the source texel at orient(x, y). A
// face can then use the result with its captured coordinates. Input that is too short gives a
// texture of zeros.
std::vector<std::uint8_t> oriented_texture(std::span<const std::uint8_t> texture, const Orientation& o) {
  std::vector<std::uint8_t> out(kTexture128Bytes, 0);
  if (texture.size() < kTexture128Bytes) return out;
  // orient() of whole texel coordinates is whole: the same turn and mirrors
  // in integers, each coordinate clamped to the texture.
  constexpr int kSide = static_cast<int>(kTexels);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      int column = x, row = y;
      if (o.rotation == 1) {
        column = kSide - y;
        row = x;
      } else if (o.rotation == 2) {
        column = y;
        row = kSide - x;
      }
      if (o.mirror_u) column = kSide - column;
      if (o.mirror_v) row = kSide - row;
      // A mirrored or turned coordinate of 0 becomes 128, one past the last texel. With mirror_u
      // alone, x = 0 and x = 1 both read column 127, and column 0 is not read.
      const auto c = static_cast<std::size_t>(std::clamp(column, 0, kSide - 1));
      const auto r = static_cast<std::size_t>(std::clamp(row, 0, kSide - 1));
      out[static_cast<std::size_t>(y * kSide + x)] = texture[r * 128 + c];
    }
  }
  return out;
}

// Derives the orientation from the way texel coordinates run across the projected face. It solves
// the affine map from screen to texels on three vertices, checks it on the fourth, then looks for
// a turn after which u follows x and v follows y. A negative slope left after that turn means a
// mirror. Faces that are not quads, not at one depth, degenerate or skewed give nothing.
std::optional<Orientation> geometry_orientation(std::span<const FaceVertex> vertices, bool turn_flag) {
  if (vertices.size() != 4) return std::nullopt;
  const double z0 = vertices[0].z;
  // The negated comparison also rejects a NaN depth.
  if (!(z0 > 0)) return std::nullopt;
  for (const auto& p : vertices) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) || !std::isfinite(p.u) ||
        !std::isfinite(p.v) || std::abs(p.z - z0) > 1e-6)
      return std::nullopt;
  }
  // Equal depth makes the projection a plain scaling, so the texel map is exactly affine. The sign
  // of y is flipped to make it grow downwards, as on the screen.
  auto px = [&](std::size_t i) { return vertices[i].x / z0; };
  auto py = [&](std::size_t i) { return -vertices[i].y / z0; };
  const double d1x = px(1) - px(0), d1y = py(1) - py(0);
  const double d2x = px(2) - px(0), d2y = py(2) - py(0);
  const double det = d1x * d2y - d2x * d1y;
  // A determinant near zero means that the first three vertices lie on a line and do not fix a
  // map.
  if (std::abs(det) < 1e-10) return std::nullopt;
  const double du1 = vertices[1].u - vertices[0].u, du2 = vertices[2].u - vertices[0].u;
  const double dv1 = vertices[1].v - vertices[0].v, dv2 = vertices[2].v - vertices[0].v;
  // Cramer's rule for u = a x + b y and v = c x + d y, relative to vertex 0. If u falls from 128
  // to 0 while x grows by 1, a is -128, which ends up as mirror_u.
  const double a = (du1 * d2y - du2 * d1y) / det;
  const double b = (d1x * du2 - d2x * du1) / det;
  const double c = (dv1 * d2y - dv2 * d1y) / det;
  const double d = (d1x * dv2 - d2x * dv1) / det;
  const double d3x = px(3) - px(0), d3y = py(3) - py(0);
  const double u3 = vertices[0].u + a * d3x + b * d3y;
  const double v3 = vertices[0].v + c * d3x + d * d3y;
  // Three vertices fit some affine map in any case; the fourth shows whether the face really has
  // one. The negated form makes NaN fail as well.
  if (!(std::abs(u3 - vertices[3].u) <= 1e-5) || !(std::abs(v3 - vertices[3].v) <= 1e-5)) return std::nullopt;
  Orientation o;
  double diag1 = a, diag2 = d, off1 = b, off2 = c;
  // When v changes more along x than u does, the texture lies on its side. The four slopes are
  // then rewritten as they would be after rotate(): for rotation 1, u' = 128 - v gives the slope
  // -c along x, and v' = u gives b along y. The turn flag decides between the two directions, as
  // it does in raster_quad_hook.
  if (std::abs(c) > std::abs(a)) {
    if (turn_flag) {
      o.rotation = 2;
      diag1 = c, diag2 = -b, off1 = d, off2 = -a;
    } else {
      o.rotation = 1;
      diag1 = -c, diag2 = b, off1 = -d, off2 = a;
    }
  }
  if (!(std::abs(diag1) >= 1e-8) || !(std::abs(diag2) >= 1e-8)) return std::nullopt;
  // What remains across the axes must be negligible, or turns and mirrors alone could not describe
  // the mapping.
  if (!(std::abs(off1) <= 1e-6 * std::abs(diag1)) || !(std::abs(off2) <= 1e-6 * std::abs(diag2))) return std::nullopt;
  o.mirror_u = diag1 < 0;
  o.mirror_v = diag2 < 0;
  return o;
}

// Fills in mirrors that two corners cannot reveal. If the corners share x, or share the turned u,
// their order says nothing about mirror_u and the geometric answer is taken; v works the same way.
// With corners at x = 10 and x = 10, mirror_u comes from the geometry. A geometric result with
// another rotation is ignored as a whole.
Orientation combine_orientation(const Orientation& native, const std::optional<Orientation>& geometric,
                                const QuadCorner& first, const QuadCorner& second) {
  if (!geometric || geometric->rotation != native.rotation) return native;
  auto [a_first, b_first] = rotated_corner(native.rotation, first);
  auto [a_second, b_second] = rotated_corner(native.rotation, second);
  Orientation o = native;
  if (first.x == second.x || a_first == a_second) o.mirror_u = geometric->mirror_u;
  if (first.y == second.y || b_first == b_second) o.mirror_v = geometric->mirror_v;
  return o;
}

void merge_material_texture(MaterialTextureMap& map, const MaterialKey& key, SharedBytes texture) {
  merge_into(map, key, std::move(texture));
}

// This map is also keyed by the face source, so a conflict between two sources spoils the shared
// material entry but not the entries of each source.
void merge_material_texture(SourceMaterialTextureMap& map, const std::pair<MaterialKey, std::uint32_t>& key,
                            SharedBytes texture) {
  merge_into(map, key, std::move(texture));
}

namespace {

constexpr std::uint32_t kRasterQuadKey = 0x0800DFC9;
constexpr std::uint32_t kDescriptorKey = 0x0800E249;
constexpr std::uint32_t kDescriptorWord = 0x03000020;

// Accepts just the addresses whose top byte is 0x08. A null pointer and RAM addresses fail, which
// keeps data that may change out of the caches.
bool in_cartridge(std::uint32_t address) { return (address >> 24) == 0x08; }

RoofOrientation roof(const Orientation& o) { return {o.mirror_u, o.mirror_v, o.rotation}; }
RoofPoint roof(const QuadCorner& c) { return {c.x, c.y, c.u, c.v}; }

// Identifies a material by its first two table pointers and both flags. The table address itself
// is not part of the key, so two tables with equal pointers and flags share one material.
Result<MaterialKey> read_material_key(const gba::Machine& machine, const BuildingScene& scene) {
  auto normal = read_guest_u32(machine, scene.material_table);
  if (!normal) return std::unexpected(normal.error());
  auto alternate = read_guest_u32(machine, scene.material_table + 4);
  if (!alternate) return std::unexpected(alternate.error());
  return MaterialKey{*normal, *alternate, scene.turn_flag, scene.mirror_flag};
}

// Handles the faces added since the last call, from material_cursor to the end. Registers r0 to r3
// give the table, the 64x64 model texture and the low bits used as turn and mirror flags. Faces
// with 64x64 textures get the model at once; in a wide scene, 128x128 faces get a candidate
// texture and a material key for the later passes.
Result<void> material_table_hook(BuildingScene& scene, gba::Machine& machine) {
  const auto& r = machine.cpu.regs;
  scene.material_table = r[0];
  scene.turn_flag = (r[2] & 1) != 0;
  scene.mirror_flag = (r[3] & 1) != 0;
  SharedBytes model;
  // A null model pointer is accepted here and becomes an error below only if a 64x64 face needs
  // it.
  if (r[1] != 0) {
    auto blob = read_cartridge_blob(machine, scene, r[1], kTexture64Bytes);
    if (!blob) return std::unexpected(blob.error());
    model = *blob;
  }
  if (scene.wide) {
    for (std::size_t i = scene.material_cursor; i < scene.faces.size(); ++i) {
      const BuildingFace& face = scene.faces[i];
      if (face.texture_size != 128 || face.uvs.empty()) continue;
      if (scene.mirror_flag || scene.geometry_only) {
        if (auto g = geometry_orientation(face.vertices, scene.turn_flag)) {
          std::uint32_t offset = 0;
          Orientation stored = *g;
          if (!scene.mirror_flag) {
            // Without the mirror flag the table pointer depends on the turn, by the same rule as
            // `alternate` in raster_quad_hook. With turn_flag set, an unturned face reads offset 4
            // and a turned one offset 0. Mirrors are dropped, since the raster hook finds none in
            // this case either.
            offset = (g->rotation != 0) != scene.turn_flag ? 4 : 0;
            stored = Orientation{false, false, g->rotation};
          }
          auto address = read_guest_u32(machine, scene.material_table + offset);
          if (!address) return std::unexpected(address.error());
          if (in_cartridge(*address)) {
            auto blob = read_cartridge_blob(machine, scene, *address, kTexture128Bytes);
            if (!blob) return std::unexpected(blob.error());
            // Kept as a candidate instead of being assigned, because raster_quad_hook rejects a
            // face that already has a texture.
            scene.table_textures[i] = {*blob, stored};
          }
        }
      }
      auto key = read_material_key(machine, scene);
      if (!key) return std::unexpected(key.error());
      scene.face_materials[i] = *key;
    }
  }
  for (std::size_t i = scene.material_cursor; i < scene.faces.size(); ++i) {
    BuildingFace& face = scene.faces[i];
    if (face.uvs.empty() || face.texture_size != 64) continue;
    if (!model || model->empty()) return fail_text("Missing 64x64 model texture");
    assign_face_texture(face, model);
  }
  // Marks the batch as done. A failure above returns before this line, and export_materials
  // refuses a scene whose cursor is not at the end.
  scene.material_cursor = scene.faces.size();
  scene.palette = machine.bus.palette;
  return {};
}

// Links the descriptor address to the newest face, so the face must be appended before this hook
// runs. The empty check also keeps size() - 1 from wrapping. A reused descriptor address points to
// its latest face.
Result<void> descriptor_hook(BuildingScene& scene, const gba::Machine& machine) {
  if (scene.faces.empty()) return fail_text("Descriptor without source face");
  auto word = read_guest_u32(machine, kDescriptorWord);
  if (!word) return std::unexpected(word.error());
  scene.descriptor_faces[*word] = scene.faces.size() - 1;
  return {};
}

// Reads x, y, u and v as four consecutive words. The stored v runs the other way: 28 becomes 100.
// The subtraction is unsigned, so an extreme guest value wraps without signed overflow.
Result<QuadCorner> read_corner(const gba::Machine& machine, std::uint32_t at) {
  std::array<std::int32_t, 4> w{};
  for (std::uint32_t k = 0; k < 4; ++k) {
    auto word = read_guest_u32(machine, at + 4 * k);
    if (!word) return std::unexpected(word.error());
    w[k] = static_cast<std::int32_t>(*word);
  }
  return QuadCorner{w[0], w[1], w[2], static_cast<std::int32_t>(128u - static_cast<std::uint32_t>(w[3]))};
}

std::string material_bracketed(std::int32_t a, std::int32_t b) { return fmt::format("[{}, {}]", a, b); }

// Recomputes which texture and which texel corners the guest should be using, compares both with
// its registers and memory, and then textures the face. It relies on the table and flags from
// material_table_hook and on the link from descriptor_hook. Checks come before the face is
// changed, so a mismatch leaves it untouched.
Result<void> raster_quad_hook(BuildingScene& scene, gba::Machine& machine) {
  const auto& r = machine.cpu.regs;
  if (r[6] == 0) return {};
  const std::uint32_t d = r[4];
  auto found = scene.descriptor_faces.find(d);
  if (found == scene.descriptor_faces.end()) return fail_text("Raster quad without source face");
  const std::uint64_t face_index = found->second;
  auto turn = read_guest_bytes(machine, d + 1, 1);
  if (!turn) return std::unexpected(turn.error());
  auto a = read_corner(machine, d + 8);
  if (!a) return std::unexpected(a.error());
  auto b = read_corner(machine, d + 40);
  if (!b) return std::unexpected(b.error());
  // Orders the corners from top to bottom, which the test for mirror_v needs. With equal y the
  // second corner read becomes `first`.
  const QuadCorner first = a->y < b->y ? *a : *b;
  const QuadCorner second = a->y < b->y ? *b : *a;
  const bool turned = (*turn)[0] != 0;
  Orientation native{false, false, static_cast<std::uint8_t>(!turned ? 0 : scene.turn_flag ? 2 : 1)};
  bool alternate = false;
  if (scene.mirror_flag) {
    auto [af, bf] = rotated_corner(native.rotation, first);
    auto [as, bs] = rotated_corner(native.rotation, second);
    // The texture is mirrored in u when u falls as x grows. For x 10 to 50 with turned u 128 to 0,
    // mirror_u is true. Equal x or equal u leaves it false, and combine_orientation may settle
    // that case later.
    native.mirror_u = (first.x < second.x && af > as) || (first.x > second.x && as > af);
    native.mirror_v = bf > bs;
  } else {
    alternate = scene.turn_flag != turned;
  }
  const std::uint32_t mip = r[7];
  if (mip > 2) return fail("Unsupported material mip {}", mip);
  // The table holds two pointers for each mip level, eight bytes apart. The alternate pointer at
  // mip 1 is therefore at offset 4 + 8 = 12.
  auto selected = read_guest_u32(machine, scene.material_table + 4 * alternate + 8 * mip);
  if (!selected) return std::unexpected(selected.error());
  if (*selected != r[6]) return fail_text("Material texture pointer mismatch");
  std::array<std::int32_t, 4> expected{};
  for (std::uint32_t k = 0; k < 2; ++k) {
    const QuadCorner& c = k == 0 ? first : second;
    auto [u, v] = orient(native, clamp_texel(c.u), clamp_texel(c.v));
    // The fraction is cut before the shift, so u = 101 at mip 1 gives 50. Clamping has kept the
    // value in 0..128, so the shift does not meet a negative number.
    const std::int32_t eu = to_int32_saturating(u, Rounding::TowardZero) >> mip;
    const std::int32_t ev = to_int32_saturating(v, Rounding::TowardZero) >> mip;
    auto gu = read_guest_u32(machine, r[5] + 8 * k);
    if (!gu) return std::unexpected(gu.error());
    auto gv = read_guest_u32(machine, r[5] + 8 * k + 4);
    if (!gv) return std::unexpected(gv.error());
    const auto su = static_cast<std::int32_t>(*gu), sv = static_cast<std::int32_t>(*gv);
    if (su != eu || sv != ev) return fail("Material UV mismatch: {} != {}", material_bracketed(eu, ev), material_bracketed(su, sv));
    expected[2 * k] = eu;
    expected[2 * k + 1] = ev;
  }
  // The face gets the full-size texture whatever mip the guest selected; the selected pointer
  // served for the check.
  auto full = read_guest_u32(machine, scene.material_table + 4 * alternate);
  if (!full) return std::unexpected(full.error());
  BuildingFace& face = scene.faces[face_index];
  // A face is textured here once. A second quad for the same face is an error, since its vertex
  // coordinates have already been oriented.
  if (face.texture_size != 128 || face.uvs.empty() || has_texture(face))
    return fail_text("Inconsistent quad material/source association");
  Orientation applied = native;
  // The geometry must be read while the vertices still hold their captured texel coordinates, that
  // is, before the loop near the end rewrites them.
  if (scene.mirror_flag) {
    auto g = geometry_orientation(face.vertices, scene.turn_flag);
    applied = combine_orientation(native, g, first, second);
    std::optional<RoofOrientation> geometric;
    if (g) geometric = roof(*g);
    auto row = write_roof_trace_row(machine.bus.frames, face.source, scene.geometry_only, roof(native), geometric,
                                    roof(applied), roof(first), roof(second));
    if (!row) return std::unexpected(row.error());
  }
  auto texture = read_cartridge_blob(machine, scene, *full, kTexture128Bytes);
  if (!texture) return std::unexpected(texture.error());
  assign_face_texture(face, *texture);
  // The material maps receive texels with the orientation baked in, so another face of this
  // material can use them with its own captured coordinates. A face without a recorded material
  // skips this.
  if (auto material = scene.face_materials.find(face_index); material != scene.face_materials.end()) {
    SharedBytes oriented = oriented_texture_cached(scene, *full, applied, *texture);
    merge_material_texture(scene.material_textures, material->second, oriented);
    merge_material_texture(scene.source_material_textures, {material->second, face.source}, oriented);
  }
  // The face itself holds the raw texture, so the orientation goes into its vertex coordinates.
  // `uvs` keeps the captured values, which same_uvs compares later.
  for (auto& vertex : face.vertices) std::tie(vertex.u, vertex.v) = orient(applied, vertex.u, vertex.v);
  scene.quad_checks.push_back(
      {face_index, d, *selected, *full, mip, native.rotation, native.mirror_u, native.mirror_v, alternate, expected});
  return {};
}

}  // namespace

// Cartridge bytes do not change, so they are cached by address and length, and repeated reads
// return the same shared block. Other memory is read afresh on each call because the guest can
// rewrite it.
Result<SharedBytes> read_cartridge_blob(const gba::Machine& machine, BuildingScene& scene, std::uint32_t address,
                                        std::uint64_t length) {
  if (!in_cartridge(address)) {
    auto bytes = read_guest_bytes(machine, address, length);
    if (!bytes) return std::unexpected(bytes.error());
    return std::make_shared<const std::vector<std::uint8_t>>(bytes->begin(), bytes->end());
  }
  if (auto cached = scene.blob_cache.find({address, length}); cached != scene.blob_cache.end()) return cached->second;
  auto image = machine.bus.rom.bytes();
  const std::uint64_t offset = address & 0xFFFFFF;
  // The offset is tested first so that the subtraction cannot wrap. With an image of 0x1000 bytes
  // and offset 0xFF0, 0x10 bytes remain and a length of 0x20 fails.
  if (offset > image.size() || image.size() - offset < length) return fail("Building address bounds {:08x}", address);
  auto blob = std::make_shared<const std::vector<std::uint8_t>>(image.begin() + offset, image.begin() + offset + length);
  scene.blob_cache[{address, length}] = blob;
  return blob;
}

// The cache key is the address and the orientation, not the content, so `texture` must be the full
// 128x128 block at that address; on a hit it is not looked at. Textures outside the cartridge are
// rebuilt on each call.
SharedBytes oriented_texture_cached(BuildingScene& scene, std::uint32_t address, const Orientation& o,
                                    const SharedBytes& texture) {
  auto build = [&] {
    return std::make_shared<const std::vector<std::uint8_t>>(
        oriented_texture(texture ? std::span<const std::uint8_t>(*texture) : std::span<const std::uint8_t>{}, o));
  };
  if (!in_cartridge(address)) return build();
  auto [it, inserted] = scene.oriented_textures.try_emplace({address, o});
  if (inserted) it->second = build();
  return it->second;
}

// Runs the hook that belongs to `key`. Other keys succeed without touching the scene, so a caller
// may pass any hook key here.
Result<void> build_material_model(BuildingScene& scene, gba::Machine& machine, std::uint32_t key) {
  switch (key) {
    case kMaterialTableKey: return material_table_hook(scene, machine);
    case kDescriptorKey: return descriptor_hook(scene, machine);
    case kRasterQuadKey: return raster_quad_hook(scene, machine);
    default: return {};
  }
}

// ---- Completion of a scene's materials ----

namespace {

// Sets the first min(vertices, uvs) vertices' texel coordinates.
template <class Uvs>
void copy_uvs(BuildingFace& face, const Uvs& uvs) {
  // With lists of different length the surplus vertices keep their coordinates.
  const std::size_t n = std::min(face.vertices.size(), uvs.size());
  for (std::size_t i = 0; i < n; ++i) std::tie(face.vertices[i].u, face.vertices[i].v) = uvs[i];
}

// Returns the coordinates in use, which may have been oriented, as opposed to the captured
// face.uvs. They must travel together with the texture they were made for.
CornerUvs vertex_uvs(const BuildingFace& face) {
  CornerUvs uvs;
  for (const auto& v : face.vertices) uvs.emplace_back(v.u, v.v);
  return uvs;
}

// Compares the captured coordinates exactly, so a face whose vertices have been oriented still
// matches its untextured twin.
bool same_uvs(const BuildingFace& a, const BuildingFace& b) {
  if (a.uvs.size() != b.uvs.size()) return false;
  for (std::size_t i = 0; i < a.uvs.size(); ++i)
    if (!(a.uvs[i].first == b.uvs[i].first && a.uvs[i].second == b.uvs[i].second)) return false;
  return true;
}

// Vertex positions agree within 1e-7 after moving `a` by (-dx, +dy, +dz).
bool same_position(const BuildingFace& a, const BuildingFace& b, double dx = 0, double dy = 0, double dz = 0) {
  if (a.vertices.size() != b.vertices.size()) return false;
  for (std::size_t i = 0; i < a.vertices.size(); ++i) {
    const FaceVertex &p = a.vertices[i], &q = b.vertices[i];
    if (!(std::abs(p.x - dx - q.x) < 1e-7 && std::abs(p.y + dy - q.y) < 1e-7 && std::abs(p.z + dz - q.z) < 1e-7))
      return false;
  }
  return true;
}

// Cached entries outlive a scene, so both pointers must lead to cartridge data that cannot change.
// An alternate pointer of zero counts as absent.
bool cartridge_material(const MaterialKey& key) {
  return in_cartridge(key.normal) && (key.alternate == 0 || in_cartridge(key.alternate));
}

// Adds to a cache that drops its oldest entry first. A known key is merged and keeps its place in
// the queue, so using an entry does not prolong its life. `order` and `map` must hold the same
// keys, and `limit` must be above zero, because the loop takes from the front of the queue.
template <class Key, class Map>
void cache_insert(std::deque<Key>& order, Map& map, const Key& key, const SharedBytes& value, std::size_t limit) {
  if (map.contains(key)) {
    merge_material_texture(map, key, value);
    return;
  }
  while (order.size() >= limit) {
    map.erase(order.front());
    order.pop_front();
  }
  order.push_back(key);
  map.emplace(key, value);
}

}  // namespace

// Gives textures to wide-scene faces that the raster hook did not reach. The candidate from the
// face's own table is tried first, then the texture another face established for the same
// material. Faces that already have a texture are passed over, so a second run does not orient
// their coordinates again.
std::uint64_t resolve_table_textures(BuildingScene& scene) {
  if (!scene.wide) return 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < scene.faces.size(); ++i) {
    BuildingFace& face = scene.faces[i];
    if (face.texture_size != 128 || face.uvs.empty() || has_texture(face)) continue;
    if (auto table = scene.table_textures.find(i); table != scene.table_textures.end()) {
      if (!assign_face_texture(face, table->second.first)) continue;
      // Marks the texture as derived from the table, which lets update_texture_cache replace it
      // with one confirmed by the raster hook.
      scene.table_textured.insert(i);
      for (auto& v : face.vertices) std::tie(v.u, v.v) = orient(table->second.second, v.u, v.v);
      ++count;
      continue;
    }
    auto material = scene.face_materials.find(i);
    if (material == scene.face_materials.end()) continue;
    auto texture = scene.material_textures.find(material->second);
    // These texels are already oriented, so the vertices keep their captured coordinates. A null
    // entry is a material with conflicting textures and is left alone.
    if (texture != scene.material_textures.end() && texture->second && assign_face_texture(face, texture->second))
      ++count;
  }
  return count;
}

std::uint64_t capture_materials(BuildingScene& scene, const BuildingScene& wide) {
  MaterialMergeScratch scratch;
  return capture_materials(scene, wide, scratch);
}

// Merges the faces of a wide scene into the captured one and returns how many were new. Captured
// faces keep their relative order, and a new face goes in ahead of the next matched one. For
// captured A B C and wide A X C the result is A B X C. Because table_textures is not renumbered
// here, resolve_table_textures has to run before this merge.
std::uint64_t capture_materials(BuildingScene& scene, const BuildingScene& wide, MaterialMergeScratch& scratch) {
  // The captured lists go to the scratch, whose emptied buffers the scene
  // fills again.
  std::vector<BuildingFace>& captured = scratch.faces;
  auto& captured_materials = scratch.materials;
  auto& captured_table = scratch.table;
  // Swapping hands over the lists without copying and lets the buffers serve again in the next
  // call.
  std::swap(captured, scene.faces);
  std::swap(captured_materials, scene.face_materials);
  std::swap(captured_table, scene.table_textured);
  scene.faces.clear();
  scene.face_materials.clear();
  scene.table_textured.clear();

  using Entry = MaterialMergeScratch::Entry;
  std::vector<Entry>& order = scratch.order;
  std::vector<std::size_t>& pending = scratch.pending;
  order.clear();
  pending.clear();
  std::size_t next = 0;
  std::uint64_t added = 0;
  for (std::size_t i = 0; i < wide.faces.size(); ++i) {
    const BuildingFace& w = wide.faces[i];
    std::size_t j = 0;
    while (j < captured.size() && !(captured[j].source == w.source && same_position(w, captured[j]))) ++j;
    if (j == captured.size()) {
      pending.push_back(i);
      ++added;
      continue;
    }
    BuildingFace& c = captured[j];
    auto cm = captured_materials.find(j);
    auto wm = wide.face_materials.find(i);
    // A texture is borrowed only if size, flat index, captured coordinates and material all agree.
    // The vertex coordinates are copied with it, since they may carry the orientation of that
    // texture.
    if (scene.wide && !has_texture(c) && has_texture(w) && c.texture_size == w.texture_size &&
        c.flat_index == w.flat_index && same_uvs(c, w) && cm != captured_materials.end() &&
        wm != wide.face_materials.end() && cm->second == wm->second && assign_face_texture(c, w.texture)) {
      copy_uvs(c, vertex_uvs(w));
      if (wide.table_textured.contains(i)) captured_table.insert(j);
    }
    // A match behind the last placed face is already in the order. Skipping it prevents
    // duplicates, and pending new faces wait for the next match further on.
    if (j < next) continue;
    for (std::size_t k = next; k < j; ++k) order.push_back({false, k});
    for (std::size_t p : pending) order.push_back({true, p});
    pending.clear();
    order.push_back({false, j});
    next = j + 1;
  }
  // Captured faces after the last match come before the wide faces that are still waiting.
  for (std::size_t k = next; k < captured.size(); ++k) order.push_back({false, k});
  for (std::size_t p : pending) order.push_back({true, p});

  // Face indices change here, so the material and table marks are looked up by old index and
  // stored under the new one. Captured faces can be moved out, while wide ones are copied because
  // that scene is const.
  for (const Entry& e : order) {
    const std::uint64_t index = scene.faces.size();
    const auto& materials = e.from_wide ? wide.face_materials : captured_materials;
    const auto& table = e.from_wide ? wide.table_textured : captured_table;
    scene.faces.push_back(e.from_wide ? wide.faces[e.index] : std::move(captured[e.index]));
    if (auto m = materials.find(e.index); m != materials.end()) scene.face_materials[index] = m->second;
    if (table.contains(e.index)) scene.table_textured.insert(index);
  }
  scene.added_faces += added;
  captured.clear();
  captured_materials.clear();
  captured_table.clear();
  return added;
}

// Feeds the scene's oriented textures into the cache, then uses the cache for faces that have no
// texture or one taken from the table. Learning first lets a conflict found in this scene reach
// the cache before anything is read from it. Returns the number of faces changed.
std::uint64_t update_texture_cache(TextureCache& cache, BuildingScene& scene) {
  if (!scene.wide) return 0;
  for (const auto& [key, value] : scene.material_textures)
    if (cartridge_material(key)) cache_insert(cache.material_order, cache.material_textures, key, value, kCachedMaterials);
  for (const auto& [key, value] : scene.source_material_textures)
    if (cartridge_material(key.first))
      cache_insert(cache.source_order, cache.source_textures, key, value, kCachedSourceMaterials);
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < scene.faces.size(); ++i) {
    BuildingFace& face = scene.faces[i];
    if (face.texture_size != 128 || face.uvs.empty()) continue;
    if (has_texture(face) && !scene.table_textured.contains(i)) continue;
    auto material = scene.face_materials.find(i);
    if (material == scene.face_materials.end()) continue;
    const std::pair<MaterialKey, std::uint32_t> source_key{material->second, face.source};
    // A null entry means this scene saw conflicting textures for the same source, so the face is
    // left as it is.
    if (auto own = scene.source_material_textures.find(source_key);
        own != scene.source_material_textures.end() && !own->second)
      continue;
    SharedBytes value;
    // The entry for this exact source wins over the general material. If it exists but is null,
    // the material entry is not tried.
    if (auto s = cache.source_textures.find(source_key); s != cache.source_textures.end()) {
      value = s->second;
    } else if (auto m = cache.material_textures.find(material->second); m != cache.material_textures.end()) {
      value = m->second;
    } else {
      continue;
    }
    if (!value || !assign_face_texture(face, value)) continue;
    // Cached texels have their orientation baked in, so the captured coordinates are put back.
    // This undoes the turn that resolve_table_textures may have applied.
    copy_uvs(face, face.uvs);
    scene.table_textured.erase(i);
    ++count;
  }
  return count;
}

// ---- Reuse of the previous scene's buildings ----

namespace {

// Raw camera offsets have 16 fraction bits, so 32768 stands for half a unit.
std::array<double, 3> delta_units(const CameraOffset& delta) {
  return {delta[0] / 65536.0, delta[1] / 65536.0, delta[2] / 65536.0};
}

}  // namespace

// Moves a copy of the earlier scene to the new camera. The signs, minus for x and plus for y and
// z, must stay the same as in same_position, which restore_edge_faces uses to match the two
// scenes.
BuildingScene shift_cached_building_scene(const BuildingScene& cached, const CameraOffset& delta) {
  BuildingScene scene = cached;
  const auto [dx, dy, dz] = delta_units(delta);
  for (auto& face : scene.faces)
    for (auto& v : face.vertices) {
      v.x -= dx;
      v.y += dy;
      v.z += dz;
    }
  return scene;
}

// Takes missing textures from the previous scene's faces. A match needs the same source, size,
// flat index and captured coordinates, and the same position once the camera movement is applied.
std::uint64_t restore_edge_faces(BuildingScene& scene, const BuildingScene& cached, const CameraOffset& delta) {
  auto needs_texture = [](const BuildingFace& f) { return !f.uvs.empty() && !has_texture(f); };
  // Looks for a face in need first, so the index over the cached scene is not built for nothing.
  auto first = std::find_if(scene.faces.begin(), scene.faces.end(), needs_texture);
  if (first == scene.faces.end()) return 0;
  std::map<std::uint32_t, std::vector<const BuildingFace*>> by_source;
  for (const auto& c : cached.faces)
    if (has_texture(c)) by_source[c.source].push_back(&c);
  const auto [dx, dy, dz] = delta_units(delta);
  std::uint64_t count = 0;
  for (auto it = first; it != scene.faces.end(); ++it) {
    BuildingFace& face = *it;
    if (!needs_texture(face) || !in_cartridge(face.source)) continue;
    auto list = by_source.find(face.source);
    if (list == by_source.end()) continue;
    for (const BuildingFace* c : list->second) {
      if (c->texture_size != face.texture_size || c->flat_index != face.flat_index || !same_uvs(*c, face) ||
          !same_position(*c, face, dx, dy, dz))
        continue;
      if (!assign_face_texture(face, c->texture)) break;
      // The cached vertices may hold oriented coordinates that belong to this texture, so both are
      // taken together.
      copy_uvs(face, vertex_uvs(*c));
      ++count;
      break;
    }
  }
  return count;
}

// ---- Diagnostics: the material export ----

namespace {

constexpr std::uint64_t kExportWidth = 720, kExportHeight = 480, kExportScale = 3;

// A 240 x 160 picture with every pixel repeated 3 x 3.
std::vector<std::uint16_t> upscaled_3x(std::span<const std::uint16_t> picture) {
  // Division by 3 picks the source pixel: output (719, 479) reads (239, 159), the last one of the
  // input.
  std::vector<std::uint16_t> out(kExportWidth * kExportHeight);
  for (std::uint64_t y = 0; y < kExportHeight; ++y)
    for (std::uint64_t x = 0; x < kExportWidth; ++x) out[y * kExportWidth + x] = picture[(y / 3) * gba::kScreenWidth + x / 3];
  return out;
}

bool has_texels(const BuildingFace& face) { return !face.uvs.empty() && !textured_without_texture(face); }

}  // namespace

// Draws ground and buildings for a camera shift `d`. Faces go into a separate index picture first,
// where 0 means nothing was drawn; the palette is applied afterwards, so ground shows through
// where the index is 0.
SceneImages export_material_scenes(const BuildingScene& scene, const gba::MemMap& bus, std::int32_t d) {
  SceneImages out;
  out.textured = ground_sample_points(bus, kExportScale, d, 0, 0, kExportHeight);
  out.indexed.assign(out.textured.size(), 0);
  const std::uint64_t width = out.indexed.size() / kExportHeight;
  for (const BuildingFace& face : scene.faces) {
    if (textured_without_texture(face)) continue;
    const std::vector<FaceVertex> clipped = moved_and_clipped(face, {d, 0, 0}, 1.0);
    if (clipped.size() < 3) continue;
    ++(has_texture(face) ? out.textured_faces : out.flat_faces);
    const std::vector<ScreenVertex> screen = project_vertices(clipped, 120);
    // Splits the polygon into a fan around vertex 0. Five vertices give the triangles 0 1 2, 0 2 3
    // and 0 3 4.
    for (std::size_t i = 1; i + 1 < screen.size(); ++i)
      raster_affine(out.indexed, kExportScale, {screen[0], screen[i], screen[i + 1]}, face, width, 0, kExportHeight);
  }
  for (std::size_t i = 0; i < out.indexed.size(); ++i) {
    const std::uint8_t index = out.indexed[i];
    if (index == 0) continue;
    // A colour takes two bytes, low byte first, so index 5 reads bytes 10 and 11. An index beyond
    // the palette gives black.
    const std::uint64_t at = 2 * std::uint64_t{index};
    out.textured[i] = at + 1 < scene.palette.size()
                          ? static_cast<std::uint16_t>(scene.palette[at] | scene.palette[at + 1] << 8)
                          : std::uint16_t{0};
  }
  return out;
}

std::vector<std::uint16_t> upscaled_source_pixels(const gba::MemMap& bus) { return upscaled_3x(bus.framebuffer); }

std::vector<std::uint16_t> compose_at_original_geometry(const SceneObjects& objects, const gba::MemMap& bus,
                                                       std::span<const std::uint8_t> indexed,
                                                       std::span<const std::uint8_t> palette, std::int32_t shift,
                                                       std::uint64_t scale) {
  FrameInputs in;
  in.objects = &objects;
  in.scene = &bus;
  in.material = indexed;
  in.palette = palette;
  in.shift = {shift, 0};
  // A scale of 3 makes the frame 720 x 480, the size of the index picture from
  // export_material_scenes.
  in.geometry = {240 * scale, 160 * scale, scale, 0};
  return compose_frame(in, nullptr);
}

// Counts 64x64 faces that want a texture but have none. export_materials fails on these, while an
// unresolved 128x128 face is only counted and left out of the pictures.
std::uint64_t unresolved_64_face_count(std::span<const BuildingFace> faces) {
  return static_cast<std::uint64_t>(std::count_if(faces.begin(), faces.end(), [](const BuildingFace& f) {
    return f.texture_size == 64 && textured_without_texture(f);
  }));
}

Result<void> export_materials(const BuildingScene& scene, const gba::MemMap& bus, const std::filesystem::path& dir,
                              const SceneObjects& objects) {
  // Faces beyond the cursor have not been through material_table_hook yet and may still lack their
  // model texture.
  if (scene.material_cursor != scene.faces.size()) return fail_text("Material model batch not finalized");
  // 256 colours of two bytes each make 512 bytes.
  if (scene.palette.size() < 512) return fail_text("No observed material palette");
  if (auto r = platform::create_directory_new(dir); !r) return r;

  const auto reference = upscaled_3x(scratch_render(bus, 0x0501, std::nullopt));
  if (auto r = write_ppm(dir / "reference-bg0-bg2.ppm", reference, 720, 480); !r) return r;
  // Offsets 0x10 and 0x12 are the GBA's horizontal and vertical BG0 scroll, nine bits each. The
  // reference picture is written before this test, so it is there even when the export stops here.
  if (((read_le16(bus.io, 0x10) | read_le16(bus.io, 0x12)) & 0x1FF) != 0)
    return fail_text("Fractional material composition requires zero BG0 scroll");

  std::string quads = "face,descriptor,selected_texture,full_texture,mip,rotation,mirror_u,mirror_v,alternate,u0,v0,u1,v1\n";
  for (const QuadCheck& check : scene.quad_checks) quads += quad_check_text(check) + '\n';
  if (auto r = platform::write_new_file(dir / "quad-checks.csv", quads); !r) return r;

  auto faces = platform::create_new_file(dir / "faces.csv");
  if (!faces) return std::unexpected(platform::cannot_write(faces.error(), dir / "faces.csv"));
  if (auto r = platform::write_all(*faces, "face,vertices,texture_size,textured,texture_resolved,flat_index\n"); !r)
    return r;
  std::uint64_t unresolved = 0;
  for (std::size_t i = 0; i < scene.faces.size(); ++i) {
    const BuildingFace& face = scene.faces[i];
    const bool textured = !face.uvs.empty(), resolved = has_texels(face);
    unresolved += textured && !resolved;
    const std::string row = fmt::format("{},{},{},{},{},{}\n", i, face.vertices.size(), face.texture_size, textured,
                                        resolved, face.flat_index);
    if (auto r = platform::write_all(*faces, row); !r) return r;
    // Files carry the face number, so the numbering has gaps at faces that are flat or unresolved.
    if (resolved)
      if (auto r = platform::write_new_file(dir / fmt::format("texture-{:03}.indexed8", i), *face.texture); !r)
        return r;
  }
  if (auto r = platform::close_file(*faces); !r) return r;
  if (auto r = platform::write_new_file(dir / "palette.bin", scene.palette); !r) return r;
  // Tested after faces.csv and the palette are written, so the list that shows the unresolved face
  // remains on disk.
  if (unresolved_64_face_count(scene.faces) != 0) return fail_text("Unresolved 64x64 material");

  auto camera = platform::create_new_file(dir / "camera.csv");
  if (!camera) return std::unexpected(platform::cannot_write(camera.error(), dir / "camera.csv"));
  if (auto r = platform::write_all(*camera, "delta_x_raw,textured_faces,flat_faces,changed_pixels_3x\n"); !r) return r;
  std::vector<std::uint16_t> comparison;
  for (const std::int32_t d : kExportCameraShifts) {
    SceneImages images = export_material_scenes(scene, bus, d);
    const auto composed = compose_at_original_geometry(objects, bus, images.indexed, scene.palette, d, 3);
    if (auto r = write_ppm(dir / fmt::format("scene-{}.ppm", d), composed, 720, 480); !r) return r;
    if (auto r = platform::write_new_file(dir / fmt::format("building-{}.indexed8", d), images.indexed); !r) return r;
    // Counts changes in ground and buildings without the objects. The shift-zero picture is the
    // reference; until it is stored, the count is 0.
    const std::uint64_t changed =
        comparison.empty() ? 0 : count_differences<std::uint16_t>(images.textured, comparison);
    if (auto r = write_ppm(dir / fmt::format("textured-{}.ppm", d), images.textured, 720, 480); !r) return r;
    const std::string row = fmt::format("{},{},{},{}\n", d, images.textured_faces, images.flat_faces, changed);
    if (auto r = platform::write_all(*camera, row); !r) return r;
    // The picture is moved away, so this has to stay behind its last use in the loop.
    if (d == 0) comparison = std::move(images.textured);
  }
  if (auto r = platform::close_file(*camera); !r) return r;
  const std::string limits = fmt::format(
      "quad_texture_and_uv_checks={}\nsource_faces={}\nskipped_unresolved_128_faces={}\n"
      "interpolation=affine, full-resolution textures, nearest texel\n"
      "order=source face order; original face selection\n"
      "index0=transparent; no OBJ/HUD; pixel coverage not original\n",
      scene.quad_checks.size(), scene.faces.size(), unresolved);
  return platform::write_new_file(dir / "limits.txt", limits);
}

}  // namespace corvanta
