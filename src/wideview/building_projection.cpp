/*
 * Follows the guest's building pass as it runs and recomputes its vertex transforms and screen
 * projections, once in the guest's 32-bit integers and once in doubles. The hook must see the
 * three camera origins first, then a triangle or quad transform and its return, then the
 * projections that read the transformed vertices. Each return compares the guest's numbers with
 * the recomputed ones, and a mismatch is returned as an error. Faces, polygons and projection rows
 * gather in one BuildingCapture, whose buffers can pass to the next capture. Bounds-checked guest
 * memory reads serve the hooks, and a separate lookup finds the ground map in the cartridge image.
 */
#include "src/wideview/building_projection.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/saturate.h"
#include "src/game/guest_ram.h"
#include "src/wideview/building_material.h"
#include "src/wideview/wide_geometry.h"

namespace corvanta {

std::string quad_check_text(const QuadCheck& q) {
  return fmt::format("{},{:08x},{:08x},{:08x},{},{},{},{},{},{},{},{},{}", q.face, q.descriptor, q.selected, q.full,
                     q.mip, q.rotation, q.mirror_u, q.mirror_v, q.alternate, q.expected[0], q.expected[1],
                     q.expected[2], q.expected[3]);
}

// A row without a continuous position ends in two empty fields, so both forms have five columns.
std::string projection_row_text(const ProjectionRow& row) {
  return row.continuous ? fmt::format("{},{},{},{:.9f},{:.9f}", row.index, row.x, row.y, row.continuous->first,
                                      row.continuous->second)
                        : fmt::format("{},{},{},,", row.index, row.x, row.y);
}

// Takes the texture when it holds exactly texture_size squared bytes, such as 4096 for size 64.
// Otherwise the face's old texture is dropped too, so a refused one never leaves stale texels
// behind.
bool assign_face_texture(BuildingFace& face, SharedBytes texture) {
  if (!texture || texture->size() != face.texture_size * face.texture_size) {
    face.texture = nullptr;
    return false;
  }
  face.texture = std::move(texture);
  return true;
}

BuildingCapture new_building_capture(bool wide, std::shared_ptr<WideGeometryWorker> worker,
                                     std::shared_ptr<WideScratch> scratch) {
  BuildingCapture capture;
  capture.wide_wanted = wide;
  capture.objects.wide = wide;
  capture.scene.wide = wide;
  capture.worker = std::move(worker);
  capture.scratch = std::move(scratch);
  return capture;
}

namespace {

// `to` takes `from`'s buffer, emptied.
template <class T>
void take_emptied(T& to, T& from) {
  // The clear after the move drops the elements but keeps the storage, which is what the next
  // capture reuses.
  to = std::move(from);
  to.clear();
}

}  // namespace

// Hands over a table's storage when the receiver has none of its own. A receiver that already has
// room keeps its buffer and contents, and the donor's table stays where it is.
void take_scene_tables(BuildingScene& to, BuildingScene& from) {
  const auto take = [](auto& a, auto& b, std::size_t room) {
    if (room == 0) take_emptied(a, b);
  };
  take(to.descriptor_faces, from.descriptor_faces, to.descriptor_faces.entries.capacity());
  take(to.table_textured, from.table_textured, to.table_textured.keys.capacity());
  take(to.face_materials, from.face_materials, to.face_materials.entries.capacity());
  take(to.material_textures, from.material_textures, to.material_textures.entries.capacity());
  take(to.source_material_textures, from.source_material_textures, to.source_material_textures.entries.capacity());
  take(to.table_textures, from.table_textures, to.table_textures.entries.capacity());
  take(to.quad_checks, from.quad_checks, to.quad_checks.capacity());
  take(to.palette, from.palette, to.palette.capacity());
}

void take_scene_buffers(BuildingScene& to, BuildingScene& from) {
  if (to.faces.capacity() == 0) take_emptied(to.faces, from.faces);
  take_scene_tables(to, from);
}

// Builds a fresh capture and moves the old one's storage into it, so counters, camera and pending
// work start anew. Most containers arrive emptied; the room, the merge lists and the two caches
// below keep their contents.
BuildingCapture renew_building_capture(BuildingCapture old, bool wide, std::shared_ptr<WideGeometryWorker> worker,
                                       std::shared_ptr<WideScratch> scratch) {
  BuildingCapture capture = new_building_capture(wide, std::move(worker), std::move(scratch));
  take_emptied(capture.polygons, old.polygons);
  take_emptied(capture.projection_rows, old.projection_rows);
  take_scene_buffers(capture.scene, old.scene);
  take_emptied(capture.objects.anchor_rows, old.objects.anchor_rows);
  take_emptied(capture.objects.extras, old.objects.extras);
  take_emptied(capture.objects.wide_failures, old.objects.wide_failures);
  take_emptied(capture.objects.screen_placements, old.objects.screen_placements);
  take_emptied(capture.objects.anchors, old.objects.anchors);
  take_emptied(capture.objects.world_placements, old.objects.world_placements);
  capture.objects.room = std::move(old.objects.room);
  capture.merge = std::move(old.merge);
  // These caches move over whole, entries included, while they hold at most kKeptBlobs. A larger
  // one is left in the old capture and freed with it, which bounds growth from scene to scene.
  if (old.scene.blob_cache.size() <= kKeptBlobs) capture.scene.blob_cache = std::move(old.scene.blob_cache);
  if (old.scene.oriented_textures.size() <= kKeptBlobs)
    capture.scene.oriented_textures = std::move(old.scene.oriented_textures);
  // The wide scene's buffers go back to the worker's next request, or to the
  // inline pass's record.
  if (old.wide_scene && capture.scratch) {
    // The worker has priority: with one present, the buffers go to the spare scene even if an
    // inline pass exists. With neither, they are freed along with the old capture.
    if (capture.worker)
      take_scene_buffers(capture.scratch->spare, *old.wide_scene);
    else if (capture.scratch->pass)
      take_scene_buffers(capture.scratch->pass->scene, *old.wide_scene);
  }
  return capture;
}

// Returns a view into the bus's own memory, not a copy, so it shows later guest writes and must
// not outlive that memory. Work RAM addresses are folded by the mask: 0x02040010 reads the same
// byte as 0x02000010. Top bytes other than 02, 03 and 08 are refused.
Result<std::span<const std::uint8_t>> read_guest_bytes(const gba::MemMap& bus, std::uint32_t address,
                                                       std::uint64_t length) {
  std::span<const std::uint8_t> region;
  std::uint64_t offset = 0;
  switch (address >> 24) {
    case 0x02: region = bus.ewram; offset = address & 0x3FFFF; break;
    case 0x03: region = bus.iwram; offset = address & 0x7FFF; break;
    case 0x08: region = bus.rom.bytes(); offset = address & 0x1FFFFFF; break;
    default: return fail("Building address region {:08x}", address);
  }
  // A read must fit in the region after folding; it does not wrap round to the start. With 32 KiB
  // of IWRAM, four bytes at 0x03007FFE fail since two remain. The offset is compared with the size
  // first so that the unsigned subtraction cannot wrap.
  if (std::uint64_t{address} + length > 0x100000000ull || offset > region.size() || region.size() - offset < length)
    return fail("Building address bounds {:08x}", address);
  return region.subspan(offset, length);
}

Result<std::span<const std::uint8_t>> read_guest_bytes(const gba::Machine& machine, std::uint32_t address,
                                                       std::uint64_t length) {
  return read_guest_bytes(machine.bus, address, length);
}

// Joins the bytes in little-endian order whatever the address's alignment, with no rotation of
// unaligned reads.
Result<std::uint32_t> read_guest_u32(const gba::Machine& machine, std::uint32_t address) {
  auto bytes = read_guest_bytes(machine, address, 4);
  if (!bytes) return std::unexpected(bytes.error());
  const auto& b = *bytes;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

// The header is the four bytes just before the vertex list: byte 2 is the flat index, byte 3 the
// flags. Size 128 needs a quad with flag 0x08 clear, so triangles always get 64. Without flag 0x10
// the result has no texture coordinates, which is not an error.
Result<MaterialHeader> read_material_header(const gba::Machine& machine, std::uint32_t list, std::uint32_t n) {
  if (list < 4) return fail_text("Material header underflow");
  auto header = read_guest_bytes(machine, list - 4, 4);
  if (!header) return std::unexpected(header.error());
  const std::uint8_t flags = (*header)[3];
  MaterialHeader result;
  result.texture_size = (n == 4 && (flags & 0x08) == 0) ? 128 : 64;
  result.source = list;
  result.flat_index = (*header)[2];
  if (flags & 0x10) {
    result.uvs.reserve(n);
    // The coordinate pairs follow the vertices, six bytes each: for a quad they start at list + 24
    // and take 8 bytes.
    const std::uint32_t at = list + 6 * n;
    auto pairs = read_guest_bytes(machine, at, 2 * n);
    if (!pairs) return std::unexpected(pairs.error());
    // The v axis is turned over. A stored v of 10 becomes 118 at size 128 and 53 at size 64.
    const double top = result.texture_size == 128 ? 128.0 : 63.0;
    for (std::uint32_t i = 0; i < n; ++i) result.uvs.emplace_back((*pairs)[2 * i], top - (*pairs)[2 * i + 1]);
  }
  return result;
}

// Corners without texture coordinates get 0, 0, while face.uvs stays empty, so a face with no
// coordinates can still be told from one whose corners really lie at the origin. The texels are
// not set here.
void add_face(BuildingScene& scene, std::span<const BuildingVertex> vertices, const MaterialHeader& header) {
  BuildingFace face;
  face.vertices.reserve(vertices.size());
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    auto [u, v] = i < header.uvs.size() ? header.uvs[i] : std::pair{0.0, 0.0};
    face.vertices.push_back({vertices[i].x, vertices[i].y, vertices[i].z, u, v});
  }
  face.uvs = header.uvs;
  face.texture_size = header.texture_size;
  face.source = header.source;
  face.flat_index = header.flat_index;
  scene.faces.push_back(std::move(face));
}

namespace {

// Keeps the low 32 bits, as a guest register does: 0x80000000 becomes -2147483648. The sums are
// formed in 64 bits first because signed overflow is undefined in C++.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::string projection_bracketed(std::initializer_list<std::int32_t> values) {
  return fmt::format("[{}]", fmt::join(values, ", "));
}

Result<std::array<std::int32_t, 3>> read_camera_words(const gba::Machine& machine) {
  std::array<std::int32_t, 3> camera{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto w = read_guest_u32(machine, 0x03000014 + 4 * i);
    if (!w) return std::unexpected(w.error());
    camera[i] = static_cast<std::int32_t>(*w);
  }
  return camera;
}

// Records one axis of the offset between the building's origin and the camera. Axis 0 opens a new
// origin, so it forgets the other two offsets and the known vertices; it therefore has to come
// before axes 1 and 2.
Result<void> origin_hook(BuildingCapture& capture, const gba::Machine& machine, std::size_t axis) {
  if (axis == 0) {
    capture.raw_offsets = {};
    capture.transforms.clear();
  }
  auto camera = read_camera_words(machine);
  if (!camera) return std::unexpected(camera.error());
  // One capture holds one camera position. Faces taken under different cameras could not share a
  // scene, so a change ends in an error.
  if (capture.camera && *capture.camera != *camera) return fail_text("Building capture camera changed within scene");
  capture.camera = *camera;
  const auto& r = machine.cpu.regs;
  // r0 holds the difference and r1 the value subtracted, so their wrapped sum must give back the
  // camera word.
  if (wrap32(std::int64_t{r[0]} + r[1]) != (*camera)[axis])
    return fail_text("Building origin/camera subtraction mismatch");
  capture.raw_offsets[axis] = static_cast<std::int32_t>(r[0]);
  return {};
}

// Checks the vertices the guest wrote against those transform_start computed, then stores them by
// address for projection_start to find.
Result<void> transform_return(BuildingCapture& capture, const gba::Machine& machine) {
  // The pending transform is taken out before the checks, so an error return leaves none behind.
  PendingTransform t = std::move(*capture.transform);
  capture.transform.reset();
  for (std::size_t i = 0; i < t.vertices.size(); ++i) {
    // Output records are 20 bytes apart: x, y, z, then u and v. The third vertex of a list at
    // 0x03001000 is at 0x03001028.
    const std::uint32_t m = t.output + static_cast<std::uint32_t>(20 * i);
    std::array<std::int32_t, 3> guest{};
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto w = read_guest_u32(machine, m + 4 * k);
      if (!w) return std::unexpected(w.error());
      guest[k] = static_cast<std::int32_t>(*w);
    }
    const auto& vx = t.vertices[i];
    if (guest != std::array{vx.ix, vx.iy, vx.iz})
      return fail("Building transform mismatch at {:08x}: {} != {}", m, projection_bracketed({guest[0], guest[1], guest[2]}),
                  projection_bracketed({vx.ix, vx.iy, vx.iz}));
    if (!capture.transforms.set(m, vx)) return fail_text("Building transform overflow");
    ++capture.transforms_verified;
  }
  // A positive r0 keeps the polygon out of the face list, yet its vertices stay known above, since
  // they may still be projected. Faces and polygons are appended together, so they stay in step.
  if (static_cast<std::int32_t>(machine.cpu.regs[0]) <= 0) {
    add_face(capture.scene, t.vertices, t.header);
    capture.polygons.push_back(std::move(t.vertices));
  }
  return {};
}

Result<void> transform_start(BuildingCapture& capture, const gba::Machine& machine, std::uint32_t key,
                             std::uint32_t n) {
  auto word = read_guest_u32(machine, key + 4);
  if (!word) return std::unexpected(word.error());
  // The key alone does not identify the routine; another instruction word there means different
  // code is running, and the call is ignored.
  if (*word != kLoadVertexWord) return {};
  if (capture.transform) return fail_text("Nested building transform");
  capture.transforms.clear();
  for (const auto& o : capture.raw_offsets)
    if (!o) return fail_text("Missing raw building offset");
  const std::int32_t ox = *capture.raw_offsets[0], oy = *capture.raw_offsets[1], oz = *capture.raw_offsets[2];
  const auto& r = machine.cpu.regs;
  auto header = read_material_header(machine, r[0], n);
  if (!header) return std::unexpected(header.error());
  PendingTransform t;
  t.vertices.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    auto bytes = read_guest_bytes(machine, r[0] + 6 * i, 6);
    if (!bytes) return std::unexpected(bytes.error());
    auto s16 = [&](std::size_t k) {
      return static_cast<std::int16_t>((*bytes)[k] | (*bytes)[k + 1] << 8);
    };
    const std::int32_t vx = s16(0), vy = s16(2), vz = s16(4);
    BuildingVertex v;
    // The doubles keep the 16.16 fraction that the guest's integers drop. With vx = 10 and ox =
    // 0x18000 (1.5), x is 8.5 while ix is 10 - 1 = 9. The shift rounds down, so for ox = -0x8000
    // the results are 10.5 and 11.
    v.x = vx - ox / 65536.0;
    v.y = vy + oy / 65536.0;
    v.z = oz / 65536.0 - vz;
    v.ix = wrap32(std::int64_t{vx} - (ox >> 16));
    v.iy = wrap32(std::int64_t{vy} + (oy >> 16));
    v.iz = wrap32(std::int64_t{oz >> 16} - vz);
    // Whole-number coordinates are kept for 64-texel faces alone, for projection_start to compare
    // with the guest's own u and v.
    if (header->texture_size == 64 && i < header->uvs.size()) {
      v.has_uv = true;
      v.u = to_int32_saturating(header->uvs[i].first, Rounding::TowardZero);
      v.v = to_int32_saturating(header->uvs[i].second, Rounding::TowardZero);
    }
    t.vertices.push_back(v);
  }
  t.header = std::move(*header);
  // The link register tells the hook when the routine is done. The arguments are read now because
  // r0 holds the result by then.
  t.return_pc = r[14];
  t.output = r[1];
  capture.transform = std::move(t);
  return {};
}

// Predicts the screen position of the vertex at r2 and leaves it pending until projection_return
// compares it with the guest's.
Result<void> projection_start(BuildingCapture& capture, const gba::Machine& machine, std::uint32_t key,
                              std::uint32_t return_pc) {
  auto word = read_guest_u32(machine, key);
  if (!word) return std::unexpected(word.error());
  if (*word != kLoadVertexWord) return {};
  if (capture.projection) return fail_text("Nested building projection");
  const auto& r = machine.cpu.regs;
  const std::uint32_t a = r[2];
  std::array<std::int32_t, 3> tuv{};
  for (std::uint32_t k = 0; k < 3; ++k) {
    auto w = read_guest_u32(machine, a + 4 * k);
    if (!w) return std::unexpected(w.error());
    tuv[k] = static_cast<std::int32_t>(*w);
  }
  const auto [t, u, v] = tuv;
  const BuildingVertex* known = capture.transforms.find(a);
  // An address match is not enough: the guest may have written another vertex there since the
  // transform. If a coordinate differs, the vertex counts as unknown and the row gets no
  // continuous position.
  const BuildingVertex* vertex = known && known->ix == t && known->iy == u && known->iz == v ? known : nullptr;
  if (vertex && vertex->has_uv) {
    auto gu = read_guest_u32(machine, a + 12);
    if (!gu) return std::unexpected(gu.error());
    auto gv = read_guest_u32(machine, a + 16);
    if (!gv) return std::unexpected(gv.error());
    const std::int32_t su = static_cast<std::int32_t>(*gu), sv = static_cast<std::int32_t>(*gv);
    if (su != vertex->u || sv != vertex->v)
      return fail("64x64 UV mismatch at {:08x}: {} != {}", a, projection_bracketed({su, sv}), projection_bracketed({vertex->u, vertex->v}));
    ++capture.uvs_verified;
  }
  // The depth indexes the reciprocal table at r8, two bytes per entry, so a zero or negative depth
  // must stop here.
  if (v < 1) return fail_text("Building projection has nonpositive depth");
  const std::uint64_t reciprocal = std::uint64_t{r[8]} + 2 * std::uint64_t(std::uint32_t(v));
  if (reciprocal > 0xFFFFFFFFull) return fail_text("Reciprocal address overflow");
  auto kb = read_guest_bytes(machine, static_cast<std::uint32_t>(reciprocal), 2);
  if (!kb) return std::unexpected(kb.error());
  const std::uint32_t k = (*kb)[0] | (*kb)[1] << 8;
  // Unsigned products wrap as the guest's do, and the signed shift then rounds down. With t = u =
  // 50 and a table value of 655, the product is 3864500: sx is 58 + 120 = 178, and sy is -59 + 120
  // = 61.
  const std::uint32_t big_k = k * 118;
  const std::int32_t sx = wrap32(std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(t) * big_k) >> 16} + 120);
  const std::int32_t sy = wrap32(
      std::int64_t{static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(u) * big_k) >> 16} + 120);
  PendingProjection p;
  p.expected = {sx, sy};
  if (vertex) {
    // The division is sound because iz is z rounded down and equals the depth checked above, so z
    // is at least 1. For x = 50 and z = 100 this gives 179, where the integer path above gives
    // 178.
    p.continuous = std::pair{vertex->x * 118 / vertex->z + 120, 120 - vertex->y * 118 / vertex->z};
    ++capture.projections_continuous;
  } else {
    ++capture.projections_plain;
  }
  p.return_pc = return_pc;
  capture.projection = p;
  return {};
}

Result<void> projection_return(BuildingCapture& capture, const gba::Machine& machine, std::uint32_t key) {
  auto word = read_guest_u32(machine, key);
  if (!word) return std::unexpected(word.error());
  // With another word at the key the projection stays pending.
  if (*word != kStoreScreenWord) return {};
  PendingProjection p = *capture.projection;
  capture.projection.reset();
  const auto& r = machine.cpu.regs;
  const std::int32_t r5 = static_cast<std::int32_t>(r[5]), r6 = static_cast<std::int32_t>(r[6]);
  if (std::pair{r5, r6} != p.expected)
    return fail("Building screen projection mismatch: {} != {}", projection_bracketed({r5, r6}),
                projection_bracketed({p.expected.first, p.expected.second}));
  ++capture.projections_done;
  capture.projection_rows.push_back({capture.projections_done, r5, r6, p.continuous});
  return {};
}

}  // namespace

// Entry point for each hooked guest key; a key that matches none of the steps here passes through
// without error. The first failure stops the rest.
Result<void> building_capture_hook(BuildingCapture& capture, gba::Machine& machine, std::uint32_t key) {
  if (key == kWideRequestKey && capture.wide_wanted) {
    auto sent = request_wide_geometry(capture, machine);
    if (!sent) return std::unexpected(sent.error());
    // Once the wide request has been taken, the other steps are skipped for this key; if it was
    // not, the key is handled like the others.
    if (*sent) return {};
  }
  if (auto r = record_object_upload(capture.objects, machine, key); !r) return r;
  if (auto r = build_material_model(capture.scene, machine, key); !r) return r;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (key != kOriginKeys[axis]) continue;
    if (auto r = origin_hook(capture, machine, axis); !r) return r;
  }
  // The return comes before the start below, so a key that is both closes the old transform first
  // and does not trip the nesting check.
  if (capture.transform && key == capture.transform->return_pc) {
    if (auto r = transform_return(capture, machine); !r) return r;
  }
  if (key == kTriangleTransformKey || key == kQuadTransformKey) {
    if (auto r = transform_start(capture, machine, key, key == kTriangleTransformKey ? 3 : 4); !r) return r;
  }
  for (std::size_t i = 0; i < 2; ++i) {
    if (key != kProjectionKeys[i]) continue;
    if (auto r = projection_start(capture, machine, key, kProjectionReturnKeys[i]); !r) return r;
  }
  if (capture.projection && key == capture.projection->return_pc) {
    if (auto r = projection_return(capture, machine, key); !r) return r;
  }
  return {};
}

// Finds the cartridge's ground map by matching the pointers the guest has in EWRAM against three
// known records. An empty result means the map cannot be used; the result shares ownership of the
// image its offsets refer to.
std::optional<CartridgeGroundMap> find_cartridge_ground_map(
    const gba::MemMap& bus, const std::shared_ptr<const std::vector<std::uint8_t>>& cartridge) {
  if (!cartridge) return std::nullopt;
  std::span<const std::uint8_t> image = *cartridge;
  if (image.size() <= 175 || std::string_view(reinterpret_cast<const char*>(image.data()) + 0xAC, 4) != "KQVE")
    return std::nullopt;
  std::span<const std::uint8_t> ewram = bus.ewram;
  // The last word read is at 0x1CE74, or 118388, so 118392 bytes are needed for the unchecked
  // dereference below.
  if (ewram.size() <= 118391) return std::nullopt;
  auto ew = [&](std::uint32_t offset) { return *guest::load_le<std::uint32_t>(ewram, offset); };
  const std::uint32_t p0 = ew(0x1CE60), p1 = ew(0x1CE64), p2 = ew(0x1CE68), s = ew(0x1CE74);
  // The top byte 08 also keeps the later subtractions of 0x08000000 from wrapping.
  if ((s != 7 && s != 8) || (p0 >> 24) != 0x08 || (p1 >> 24) != 0x08 || (p2 >> 24) != 0x08) return std::nullopt;
  auto word = [&](std::uint64_t offset) { return guest::load_le<std::uint32_t>(image, offset); };
  for (std::uint64_t record : {0xCABE98u, 0xCABED4u, 0xCABF10u}) {
    auto a = word(record + 12), b = word(record + 16), c = word(record + 20);
    if (!a || !b || !c || *a != p0 || *b != p1 || *c != p2) continue;
    auto m = word(record + 4), h = word(record + 8);
    if (!m || !h) return std::nullopt;
    // The first record whose pointers match decides; if its sizes are wrong, the others are not
    // tried. The width must be 64 << s, so 8192 for s = 7. As the height is a multiple of 64, the
    // limit of 16447 allows up to 16384, or 256 rows.
    if (*m % 64 != 0 || *h % 64 != 0 || *m / 64 != (1u << s) || *h < 1 || *h > 16447) return std::nullopt;
    const std::uint32_t rows = *h / 64;
    const std::uint64_t map = p0 - 0x08000000u, metatiles = p1 - 0x08000000u, tiles = p2 - 0x08000000u;
    // Map entries take two bytes: 128 columns by 128 rows need 32768 bytes from the map's offset.
    // For metatiles and tiles just a minimum of 50 and 64 bytes is checked, so readers must check
    // larger indices themselves.
    if (image.size() < map + std::uint64_t{rows} * (1u << s) * 2 || image.size() < metatiles + 50 ||
        image.size() < tiles + 64)
      return std::nullopt;
    return CartridgeGroundMap{cartridge, static_cast<std::uint32_t>(map), static_cast<std::uint32_t>(metatiles),
                              static_cast<std::uint32_t>(tiles), s, rows};
  }
  return std::nullopt;
}

}  // namespace corvanta
