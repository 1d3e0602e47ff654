#include "src/wideview/building_projection.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/json.h"
#include "src/common/saturate.h"
#include "src/game/guest_ram.h"
#include "src/native/native_host.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/platform/threads.h"
#include "src/wideview/building_material.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/register_bytes.h"
#include "src/wideview/scene_replay.h"

namespace corvanta {

std::string quad_check_text(const QuadCheck& q) {
  return fmt::format("{},{:08x},{:08x},{:08x},{},{},{},{},{},{},{},{},{}", q.face, q.descriptor, q.selected, q.full,
                     q.mip, q.rotation, q.mirror_u, q.mirror_v, q.alternate, q.expected[0], q.expected[1],
                     q.expected[2], q.expected[3]);
}

std::string projection_row_text(const ProjectionRow& row) {
  return row.continuous ? fmt::format("{},{},{},{:.9f},{:.9f}", row.index, row.x, row.y, row.continuous->first,
                                      row.continuous->second)
                        : fmt::format("{},{},{},,", row.index, row.x, row.y);
}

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
  to = std::move(from);
  to.clear();
}

}  // namespace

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
  if (old.scene.blob_cache.size() <= kKeptBlobs) capture.scene.blob_cache = std::move(old.scene.blob_cache);
  if (old.scene.oriented_textures.size() <= kKeptBlobs)
    capture.scene.oriented_textures = std::move(old.scene.oriented_textures);
  // The wide scene's buffers go back to the worker's next request, or to the
  // inline pass's record.
  if (old.wide_scene && capture.scratch) {
    if (capture.worker)
      take_scene_buffers(capture.scratch->spare, *old.wide_scene);
    else if (capture.scratch->pass)
      take_scene_buffers(capture.scratch->pass->scene, *old.wide_scene);
  }
  return capture;
}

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
  if (std::uint64_t{address} + length > 0x100000000ull || offset > region.size() || region.size() - offset < length)
    return fail("Building address bounds {:08x}", address);
  return region.subspan(offset, length);
}

Result<std::span<const std::uint8_t>> read_guest_bytes(const gba::Machine& machine, std::uint32_t address,
                                                       std::uint64_t length) {
  return read_guest_bytes(machine.bus, address, length);
}

Result<std::uint32_t> read_guest_u32(const gba::Machine& machine, std::uint32_t address) {
  auto bytes = read_guest_bytes(machine, address, 4);
  if (!bytes) return std::unexpected(bytes.error());
  const auto& b = *bytes;
  return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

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
    const std::uint32_t at = list + 6 * n;
    auto pairs = read_guest_bytes(machine, at, 2 * n);
    if (!pairs) return std::unexpected(pairs.error());
    const double top = result.texture_size == 128 ? 128.0 : 63.0;
    for (std::uint32_t i = 0; i < n; ++i) result.uvs.emplace_back((*pairs)[2 * i], top - (*pairs)[2 * i + 1]);
  }
  return result;
}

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

std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

std::string bracketed(std::initializer_list<std::int32_t> values) {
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

Result<void> origin_hook(BuildingCapture& capture, const gba::Machine& machine, std::size_t axis) {
  if (axis == 0) {
    capture.raw_offsets = {};
    capture.transforms.clear();
  }
  auto camera = read_camera_words(machine);
  if (!camera) return std::unexpected(camera.error());
  if (capture.camera && *capture.camera != *camera) return fail_text("Building capture camera changed within scene");
  capture.camera = *camera;
  const auto& r = machine.cpu.regs;
  if (wrap32(std::int64_t{r[0]} + r[1]) != (*camera)[axis])
    return fail_text("Building origin/camera subtraction mismatch");
  capture.raw_offsets[axis] = static_cast<std::int32_t>(r[0]);
  return {};
}

Result<void> transform_return(BuildingCapture& capture, const gba::Machine& machine) {
  PendingTransform t = std::move(*capture.transform);
  capture.transform.reset();
  for (std::size_t i = 0; i < t.vertices.size(); ++i) {
    const std::uint32_t m = t.output + static_cast<std::uint32_t>(20 * i);
    std::array<std::int32_t, 3> guest{};
    for (std::uint32_t k = 0; k < 3; ++k) {
      auto w = read_guest_u32(machine, m + 4 * k);
      if (!w) return std::unexpected(w.error());
      guest[k] = static_cast<std::int32_t>(*w);
    }
    const auto& vx = t.vertices[i];
    if (guest != std::array{vx.ix, vx.iy, vx.iz})
      return fail("Building transform mismatch at {:08x}: {} != {}", m, bracketed({guest[0], guest[1], guest[2]}),
                  bracketed({vx.ix, vx.iy, vx.iz}));
    if (!capture.transforms.set(m, vx)) return fail_text("Building transform overflow");
    ++capture.transforms_verified;
  }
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
    v.x = vx - ox / 65536.0;
    v.y = vy + oy / 65536.0;
    v.z = oz / 65536.0 - vz;
    v.ix = wrap32(std::int64_t{vx} - (ox >> 16));
    v.iy = wrap32(std::int64_t{vy} + (oy >> 16));
    v.iz = wrap32(std::int64_t{oz >> 16} - vz);
    if (header->texture_size == 64 && i < header->uvs.size()) {
      v.has_uv = true;
      v.u = to_int32_saturating(header->uvs[i].first, Rounding::TowardZero);
      v.v = to_int32_saturating(header->uvs[i].second, Rounding::TowardZero);
    }
    t.vertices.push_back(v);
  }
  t.header = std::move(*header);
  t.return_pc = r[14];
  t.output = r[1];
  capture.transform = std::move(t);
  return {};
}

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
  const BuildingVertex* vertex = known && known->ix == t && known->iy == u && known->iz == v ? known : nullptr;
  if (vertex && vertex->has_uv) {
    auto gu = read_guest_u32(machine, a + 12);
    if (!gu) return std::unexpected(gu.error());
    auto gv = read_guest_u32(machine, a + 16);
    if (!gv) return std::unexpected(gv.error());
    const std::int32_t su = static_cast<std::int32_t>(*gu), sv = static_cast<std::int32_t>(*gv);
    if (su != vertex->u || sv != vertex->v)
      return fail("64x64 UV mismatch at {:08x}: {} != {}", a, bracketed({su, sv}), bracketed({vertex->u, vertex->v}));
    ++capture.uvs_verified;
  }
  if (v < 1) return fail_text("Building projection has nonpositive depth");
  const std::uint64_t reciprocal = std::uint64_t{r[8]} + 2 * std::uint64_t(std::uint32_t(v));
  if (reciprocal > 0xFFFFFFFFull) return fail_text("Reciprocal address overflow");
  auto kb = read_guest_bytes(machine, static_cast<std::uint32_t>(reciprocal), 2);
  if (!kb) return std::unexpected(kb.error());
  const std::uint32_t k = (*kb)[0] | (*kb)[1] << 8;
  const std::uint32_t big_k = k * 118;
  const std::int32_t sx = wrap32(std::int64_t{static_cast<std::int32_t>(static_cast<std::uint32_t>(t) * big_k) >> 16} + 120);
  const std::int32_t sy = wrap32(
      std::int64_t{static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(u) * big_k) >> 16} + 120);
  PendingProjection p;
  p.expected = {sx, sy};
  if (vertex) {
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
  if (*word != kStoreScreenWord) return {};
  PendingProjection p = *capture.projection;
  capture.projection.reset();
  const auto& r = machine.cpu.regs;
  const std::int32_t r5 = static_cast<std::int32_t>(r[5]), r6 = static_cast<std::int32_t>(r[6]);
  if (std::pair{r5, r6} != p.expected)
    return fail("Building screen projection mismatch: {} != {}", bracketed({r5, r6}),
                bracketed({p.expected.first, p.expected.second}));
  ++capture.projections_done;
  capture.projection_rows.push_back({capture.projections_done, r5, r6, p.continuous});
  return {};
}

}  // namespace

Result<void> building_capture_hook(BuildingCapture& capture, gba::Machine& machine, std::uint32_t key) {
  if (key == kWideRequestKey && capture.wide_wanted) {
    auto sent = request_wide_geometry(capture, machine);
    if (!sent) return std::unexpected(sent.error());
    if (*sent) return {};
  }
  if (auto r = record_object_upload(capture.objects, machine, key); !r) return r;
  if (auto r = build_material_model(capture.scene, machine, key); !r) return r;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    if (key != kOriginKeys[axis]) continue;
    if (auto r = origin_hook(capture, machine, axis); !r) return r;
  }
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

}  // namespace corvanta

namespace corvanta {

std::optional<CartridgeGroundMap> find_cartridge_ground_map(
    const gba::MemMap& bus, const std::shared_ptr<const std::vector<std::uint8_t>>& cartridge) {
  if (!cartridge) return std::nullopt;
  std::span<const std::uint8_t> image = *cartridge;
  if (image.size() <= 175 || std::string_view(reinterpret_cast<const char*>(image.data()) + 0xAC, 4) != "KQVE")
    return std::nullopt;
  std::span<const std::uint8_t> ewram = bus.ewram;
  if (ewram.size() <= 118391) return std::nullopt;
  auto ew = [&](std::uint32_t offset) { return *guest::load_le<std::uint32_t>(ewram, offset); };
  const std::uint32_t p0 = ew(0x1CE60), p1 = ew(0x1CE64), p2 = ew(0x1CE68), s = ew(0x1CE74);
  if ((s != 7 && s != 8) || (p0 >> 24) != 0x08 || (p1 >> 24) != 0x08 || (p2 >> 24) != 0x08) return std::nullopt;
  auto word = [&](std::uint64_t offset) { return guest::load_le<std::uint32_t>(image, offset); };
  for (std::uint64_t record : {0xCABE98u, 0xCABED4u, 0xCABF10u}) {
    auto a = word(record + 12), b = word(record + 16), c = word(record + 20);
    if (!a || !b || !c || *a != p0 || *b != p1 || *c != p2) continue;
    auto m = word(record + 4), h = word(record + 8);
    if (!m || !h) return std::nullopt;
    if (*m % 64 != 0 || *h % 64 != 0 || *m / 64 != (1u << s) || *h < 1 || *h > 16447) return std::nullopt;
    const std::uint32_t rows = *h / 64;
    const std::uint64_t map = p0 - 0x08000000u, metatiles = p1 - 0x08000000u, tiles = p2 - 0x08000000u;
    if (image.size() < map + std::uint64_t{rows} * (1u << s) * 2 || image.size() < metatiles + 50 ||
        image.size() < tiles + 64)
      return std::nullopt;
    return CartridgeGroundMap{cartridge, static_cast<std::uint32_t>(map), static_cast<std::uint32_t>(metatiles),
                              static_cast<std::uint32_t>(tiles), s, rows};
  }
  return std::nullopt;
}

}  // namespace corvanta

// ---- Wide geometry ----

namespace corvanta {

namespace {

constexpr std::uint32_t kCullKey = 0x0800D319;
constexpr std::uint32_t kSpanKey = 0x0800E6C1;
constexpr std::uint32_t kMaterialTableKey = 0x0800DB65;
constexpr std::uint32_t kCullLeft = 0x84, kCullRight = 0x88;

// The keys at which the wide run hands the fork to the building capture.
constexpr std::uint32_t kWideRunKeys[] = {
    0x03001720, 0x030017F8, 0x030018A4, 0x03001968, 0x0800D301, 0x0800E045, 0x0800E04F,
    0x0800E059, 0x0800DB65, 0x0800DFC9, 0x0800E249, 0x08012771, 0x08012897, 0x080128A5,
    0x08014001, 0x080140AB, 0x080145C3, 0x08014649, 0x08014A77,
};

// One bit per value of a key's bits 1-8 that some key of kWideRunKeys has:
// most steps' keys are told apart from all of them by one test.
constexpr std::array<std::uint64_t, 4> kWideRunFilter = [] {
  std::array<std::uint64_t, 4> bits{};
  for (const std::uint32_t key : kWideRunKeys) bits[(key >> 7) & 3] |= std::uint64_t{1} << ((key >> 1) & 63);
  return bits;
}();

bool wide_run_key(const BuildingCapture& state, std::uint32_t key) {
  if (((kWideRunFilter[(key >> 7) & 3] >> ((key >> 1) & 63)) & 1) != 0 &&
      std::find(std::begin(kWideRunKeys), std::end(kWideRunKeys), key) != std::end(kWideRunKeys))
    return true;
  return (state.transform && state.transform->return_pc == key) ||
         (state.projection && state.projection->return_pc == key);
}

// A key cleared in a direct table for a while: its block is given back when
// another key takes its place and at the end.
class ClearedKey {
 public:
  ClearedKey() = default;
  ClearedKey(DirectBlocks& direct, std::uint32_t key) { set(direct, key); }
  ~ClearedKey() { give_back(); }
  ClearedKey(const ClearedKey&) = delete;
  ClearedKey& operator=(const ClearedKey&) = delete;

  void set(DirectBlocks& direct, std::optional<std::uint32_t> key) {
    if (direct_ == &direct && key == key_) return;
    give_back();
    if (!key) return;
    direct_ = &direct;
    key_ = *key;
    block_ = direct.find(*key);
    direct.set(*key, nullptr);
  }

 private:
  void give_back() {
    if (direct_ && block_) direct_->set(*key_, block_);
    direct_ = nullptr;
    key_.reset();
    block_ = nullptr;
  }
  DirectBlocks* direct_ = nullptr;
  std::optional<std::uint32_t> key_;
  NativeBlockFn block_ = nullptr;
};

void add_iwram_word(gba::Machine& fork, std::uint32_t offset, std::int32_t delta) {
  auto word = guest::load_le<std::uint32_t>(fork.bus.iwram, offset);
  if (word) guest::store_le<std::uint32_t>(fork.bus.iwram, offset, *word + static_cast<std::uint32_t>(delta));
}

void wide_geometry_worker(platform::Receiver<WideRequest> requests, RescueMap map) {
  platform::set_current_thread_name("wide-geometry");
  WidePassTable table(map);
  BuildingCapture pass;  // renewed for each pass, like the inline pass's record
  while (auto request = requests.receive()) {
    pass = renew_building_capture(std::move(pass), false, nullptr);
    take_scene_buffers(pass.scene, request->spare);
    WideAnswer answer{compute_wide_geometry(request->fork, table, pass), std::move(request->fork)};
    (void)request->reply.send_last(std::move(answer));  // a dropped capture no longer listens
  }
}

}  // namespace

WideGeometryWorker::~WideGeometryWorker() {
  requests.close();
  if (thread.joinable()) thread.join();
}

std::shared_ptr<WideGeometryWorker> spawn_wide_geometry_worker(unsigned processors) {
  if (processors < 2) return nullptr;
  auto [sender, receiver] = platform::make_channel<WideRequest>();
  auto worker = std::make_shared<WideGeometryWorker>();
  try {
    worker->thread = std::thread(wide_geometry_worker, std::move(receiver), thread_rescue_map());
  } catch (const std::system_error&) {
    return nullptr;
  }
  worker->requests = std::move(sender);
  return worker;
}

namespace {

// The wide pass inline on the scratch's fork and table, made or renewed as
// needed (an empty scratch: a fresh fork and table).
WideReply compute_wide_geometry_reusing(WideScratch& scratch, const gba::Machine& machine) {
  const RescueMap& map = thread_rescue_map();
  const BlockMap::View view = map.view();
  if (!scratch.table || scratch.table->map.map != view.map || scratch.table->map.pool != view.pool)
    scratch.table.emplace(map);
  if (auto copied = machine.fork_into(scratch.fork); !copied) return std::unexpected(copied.error());
  if (!scratch.pass) scratch.pass = std::make_unique<BuildingCapture>();
  *scratch.pass = renew_building_capture(std::move(*scratch.pass), false, nullptr);
  return compute_wide_geometry(*scratch.fork, *scratch.table, *scratch.pass);
}

}  // namespace

Result<bool> request_wide_geometry(BuildingCapture& capture, gba::Machine& machine) {
  if (capture.worker) {
    // The kept fork, the spent reply channel and the returned scene buffers
    // go with the request when there are some.
    std::optional<gba::Machine> fork;
    std::shared_ptr<WideReplyReceiver> receiver;
    BuildingScene spare;
    if (capture.scratch) {
      fork = std::move(capture.scratch->fork);
      capture.scratch->fork.reset();
      receiver = std::move(capture.scratch->reply);
      spare = std::move(capture.scratch->spare);
    }
    if (auto copied = machine.fork_into(fork); !copied) return std::unexpected(copied.error());
    const bool reuse = receiver && receiver.use_count() == 1;  // nothing else holds the spent channel
    auto [reply_sender, reply_receiver] =
        reuse ? platform::make_channel(std::move(receiver->reply)) : platform::make_channel<WideAnswer>();
    auto refused =
        capture.worker->requests.send(WideRequest{std::move(*fork), std::move(reply_sender), std::move(spare)});
    if (!refused) {
      if (reuse)
        receiver->reply = std::move(reply_receiver);
      else
        receiver = std::make_shared<WideReplyReceiver>(std::move(reply_receiver));
      capture.wide_reply = std::move(receiver);
      return true;
    }
    if (capture.scratch) {
      capture.scratch->fork.emplace(std::move(refused->fork));
      capture.scratch->spare = std::move(refused->spare);
    }
  }
  WideScratch fresh;
  WideReply wide = compute_wide_geometry_reusing(capture.scratch ? *capture.scratch : fresh, machine);
  if (wide)
    capture.wide_scene = std::move(*wide);
  else
    capture.objects.wide_failures.push_back(fmt::format("buildings: {}", wide.error().message));
  return false;
}

Result<std::int32_t> wide_scale_delta(const gba::Machine& fork) {
  auto word = guest::load_le<std::uint32_t>(fork.bus.iwram, 0x60);
  if (!word) return fail("Building address bounds {:08x}", 0x03000060u);
  const double s = static_cast<std::int32_t>(*word) / 65536.0;
  if (!(s > 0)) return fail_text("Invalid wide building scale");
  return to_int32_saturating(22.333333333333332 / s * 65536, Rounding::Ceil);
}

WidePassTable::WidePassTable(const RescueMap& map) : map(map.view()), direct(map) {
  for (const std::uint32_t key : kWideRunKeys) direct.set(key, nullptr);
  for (const std::uint32_t key : kProjectionReturnKeys) direct.set(key, nullptr);
  direct.set(kCullKey, nullptr);
  direct.set(kSpanKey, nullptr);
}

Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, const RescueMap& map,
                                       std::int32_t d, BuildingCapture& state) {
  WidePassTable table(map);
  return run_presentation_geometry(fork, target, table, d, state);
}

Result<void> run_presentation_geometry(gba::Machine& fork, std::uint32_t target, WidePassTable& table,
                                       std::int32_t d, BuildingCapture& state) {
  fork.cpu.cpsr |= gba::kIrqDisable;
  ForkStepper stepper(fork, fork_callback_table(), table.map);
  const ClearedKey end(table.direct, target);
  ClearedKey transform_return;
  auto& r = fork.cpu.regs;
  for (std::uint64_t passes = 1;; ++passes) {
    const std::uint32_t key = guest_key(fork);
    if (key == target) return {};
    if (fork.bus.halted) return fail_text("Presentation geometry halted");
    if (key == kSpanKey) {
      const auto r4 = static_cast<std::int32_t>(r[4]), r5 = static_cast<std::int32_t>(r[5]);
      if (r4 >= -32 && r4 <= -1) {
        r[4] = 8;
        r[5] = 0;
      } else if (r5 >= 241 && r5 <= 272) {
        r[4] = 240;
        r[5] = 232;
      }
    } else if (key == kCullKey) {
      add_iwram_word(fork, kCullLeft, -d);
      add_iwram_word(fork, kCullRight, d);
    }
    if (wide_run_key(state, key)) {
      if (auto hooked = building_capture_hook(state, fork, key); !hooked) return hooked;
      if (key == kMaterialTableKey) r[15] = r[14] & ~1u;
      stepper.prepare();
      transform_return.set(table.direct, state.transform ? std::optional(state.transform->return_pc) : std::nullopt);
    }
    if (guest_key(fork) == key) {
      auto stepped = stepper.run(table.direct);
      if (!stepped) return std::unexpected(stepped.error());
      passes += *stepped - 1;
    }
    if (passes >= kGeometryPassBudget) return fail_text("Presentation geometry exceeded budget");
  }
}

WideReply compute_wide_geometry(gba::Machine fork, const RescueMap& map) {
  WidePassTable table(map);
  return compute_wide_geometry(fork, table);
}

WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table) {
  BuildingCapture state = new_building_capture(false, nullptr);
  return compute_wide_geometry(fork, table, state);
}

WideReply compute_wide_geometry(gba::Machine& fork, WidePassTable& table, BuildingCapture& state) {
  state.scene.wide = true;
  state.scene.geometry_only = true;
  auto d = wide_scale_delta(fork);
  if (!d) return std::unexpected(d.error());
  if (auto run = run_presentation_geometry(fork, kWidePassEndKey, table, *d, state); !run)
    return std::unexpected(run.error());
  if (state.transform || state.projection) return fail_text("Incomplete geometry capture");
  resolve_table_textures(state.scene);
  WideReply scene = std::move(state.scene);
  // The cartridge's blobs stay with the pass's record.
  state.scene.blob_cache = std::move(scene->blob_cache);
  state.scene.oriented_textures = std::move(scene->oriented_textures);
  scene->blob_cache.clear();
  scene->oriented_textures.clear();
  return scene;
}

WideReply compute_wide_geometry_inline(gba::Machine fork) { return compute_wide_geometry(std::move(fork), thread_rescue_map()); }

void receive_wide_geometry(BuildingCapture& capture) {
  if (!capture.wide_reply) return;
  std::shared_ptr<WideReplyReceiver> receiver = std::move(capture.wide_reply);
  capture.wide_reply.reset();
  auto answer = receiver->reply.receive();
  if (!answer)
    capture.objects.wide_failures.push_back("buildings: Wide geometry worker stopped");
  else if (!answer->scene)
    capture.objects.wide_failures.push_back(fmt::format("buildings: {}", answer->scene.error().message));
  else
    capture.wide_scene = std::move(*answer->scene);
  // The fork and the spent channel stay for the next request.
  if (capture.scratch) {
    if (answer && answer->fork && !capture.scratch->fork) capture.scratch->fork = std::move(answer->fork);
    if (receiver.use_count() == 1) capture.scratch->reply = std::move(receiver);
  }
}

// ---- Diagnostics: the building export ----

namespace {

constexpr std::uint64_t kOutlineWidth = 720, kOutlineHeight = 480;

std::pair<double, double> outline_screen(const OutlineVertex& v) {
  return {120 + 118 * v.x / v.z, 120 - 118 * v.y / v.z};
}

}  // namespace

std::vector<std::uint16_t> ground_samples_3x(const gba::MemMap& bus, std::uint64_t scale, std::int32_t shift_x,
                                             std::int32_t shift_y) {
  return ground_sample_points(bus, scale, shift_x, shift_y, 0, 160 * scale);
}

std::vector<OutlineVertex> clip_outline_polygon(std::vector<OutlineVertex> polygon) {
  using Plane = double (*)(const OutlineVertex&);
  static constexpr Plane planes[] = {
      [](const OutlineVertex& v) { return v.z - 32; }, [](const OutlineVertex& v) { return v.x + v.z; },
      [](const OutlineVertex& v) { return v.z - v.x; }, [](const OutlineVertex& v) { return v.y + v.z; },
      [](const OutlineVertex& v) { return v.z - v.y; }};
  for (const Plane value : planes) {
    if (polygon.empty()) break;
    std::vector<OutlineVertex> out;
    const OutlineVertex* prev = &polygon.back();
    for (const OutlineVertex& cur : polygon) {
      const double vp = value(*prev), vc = value(cur);
      if ((vp >= 0) != (vc >= 0)) {
        const double t = vp / (vp - vc);
        out.push_back({prev->x + t * (cur.x - prev->x), prev->y + t * (cur.y - prev->y),
                       prev->z + t * (cur.z - prev->z)});
      }
      if (vc >= 0) out.push_back(cur);
      prev = &cur;
    }
    polygon = std::move(out);
  }
  return polygon;
}

void draw_outline_line_3x(std::span<std::uint16_t> picture, std::pair<double, double> p0,
                          std::pair<double, double> p1) {
  const double x0 = 3 * p0.first, y0 = 3 * p0.second, x1 = 3 * p1.first, y1 = 3 * p1.second;
  const std::uint64_t n =
      saturating_cast<std::uint64_t>(std::ceil(std::max(std::abs(x0 - x1), std::abs(y0 - y1))), Rounding::Ceil);
  for (std::uint64_t i = 0; i <= n; ++i) {
    const double t = n == 0 ? 0 : static_cast<double>(i) / static_cast<double>(n);
    const std::int64_t x = saturating_cast<std::int64_t>(x0 + (x1 - x0) * t, Rounding::Nearest);
    const std::int64_t y = saturating_cast<std::int64_t>(y0 + (y1 - y0) * t, Rounding::Nearest);
    if (x >= 0 && x < static_cast<std::int64_t>(kOutlineWidth) && y >= 0 && y < static_cast<std::int64_t>(kOutlineHeight))
      picture[static_cast<std::size_t>(y) * kOutlineWidth + static_cast<std::size_t>(x)] = 0x7FE0;
  }
}

Result<void> export_buildings(const BuildingCapture& capture, const gba::MemMap& bus,
                              const std::filesystem::path& dir) {
  if (capture.transform || capture.projection || capture.transforms_verified == 0 || capture.polygons.empty())
    return fail("Building observation incomplete: pending={} projection={} vertices={} projections={} faces={}",
                capture.transform.has_value(), capture.projection.has_value(), capture.transforms_verified,
                capture.projections_done, capture.polygons.size());
  std::array<std::int32_t, 3> camera{};
  for (std::size_t i = 0; i < 3; ++i) camera[i] = static_cast<std::int32_t>(read_le32(bus.iwram, 0x14 + 4 * i));
  if (capture.camera != camera) return fail_text("Building export camera differs from upload camera");
  if (auto r = platform::create_directory_new(dir); !r) return r;
  auto objects = export_objects(capture.objects, bus, dir / "objects");
  if (!objects) return std::unexpected(objects.error());
  if (auto r = export_materials(capture.scene, bus, dir / "materials", *objects); !r) return r;
  if (auto r = platform::write_new_file(dir / "uv64-checks.txt",
                                        fmt::format("mapped_vertex_uv_checks={}\n", capture.uvs_verified));
      !r)
    return r;
  const std::string checks = fmt::format(
      "vertices_checked={}\nprojections_checked={}\nmapped_projections={}\nunmapped_projections={}\n"
      "selected_faces={}\nraw_camera={}\nRead-only; original face selection; outlines only.\n",
      capture.transforms_verified, capture.projections_done, capture.projections_continuous,
      capture.projections_plain, capture.polygons.size(), bracketed({camera[0], camera[1], camera[2]}));
  if (auto r = platform::write_new_file(dir / "checks.txt", checks); !r) return r;
  std::string projections = "vertex,original_x,original_y,continuous_x,continuous_y\n";
  for (const ProjectionRow& row : capture.projection_rows) projections += projection_row_text(row) + '\n';
  if (auto r = platform::write_new_file(dir / "projections.csv", projections); !r) return r;

  auto camera_csv = platform::create_new_file(dir / "camera.csv");
  if (!camera_csv) return std::unexpected(platform::cannot_write(camera_csv.error(), dir / "camera.csv"));
  if (auto r = platform::write_all(*camera_csv, "delta_x_raw,visible_faces,projected_vertices,changed_pixels_3x\n"); !r)
    return r;
  std::vector<std::uint16_t> comparison;
  for (const std::int32_t d : kExportCameraShifts) {
    std::vector<std::uint16_t> ground = ground_samples_3x(bus, 3, d, 0);
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 240 160\" width=\"720\" height=\"480\">"
        "<rect width=\"240\" height=\"160\" fill=\"#111923\"/><g fill=\"none\" stroke=\"#52ffff\" stroke-width=\"0.25\">";
    std::string vertices = "face,vertex,camera_x,camera_y,depth,screen_x,screen_y\n";
    std::uint64_t visible = 0, projected = 0;
    for (std::size_t f = 0; f < capture.polygons.size(); ++f) {
      std::vector<OutlineVertex> copy;
      for (const BuildingVertex& v : capture.polygons[f]) copy.push_back({v.x - d / 65536.0, v.y, v.z});
      const std::vector<OutlineVertex> clipped = clip_outline_polygon(std::move(copy));
      if (clipped.size() < 3) continue;
      ++visible;
      svg += "<polygon points=\"";
      for (const OutlineVertex& v : clipped) {
        const auto [sx, sy] = outline_screen(v);
        svg += fmt::format("{:.9f},{:.9f} ", sx, sy);
      }
      svg += "\"/>";
      for (std::size_t j = 0; j < clipped.size(); ++j) {
        ++projected;
        const auto [sx, sy] = outline_screen(clipped[j]);
        vertices += fmt::format("{},{},{},{},{},{},{}\n", f, j, json::diagnostic_f64_text(clipped[j].x),
                                json::diagnostic_f64_text(clipped[j].y), json::diagnostic_f64_text(clipped[j].z),
                                json::diagnostic_f64_text(sx), json::diagnostic_f64_text(sy));
      }
      for (std::size_t j = 0; j < clipped.size(); ++j)
        draw_outline_line_3x(ground, outline_screen(clipped[j]), outline_screen(clipped[(j + 1) % clipped.size()]));
    }
    svg += "</g></svg>";
    if (auto r = platform::write_new_file(dir / fmt::format("vertices-{}.csv", d), vertices); !r) return r;
    if (auto r = platform::write_new_file(dir / fmt::format("outline-{}.svg", d), svg); !r) return r;
    if (auto r = write_ppm(dir / fmt::format("ground-outline-{}.ppm", d), ground, 720, 480); !r) return r;
    const std::uint64_t changed = d == 0 ? 0 : count_differences<std::uint16_t>(ground, comparison);
    if (auto r = platform::write_all(*camera_csv, fmt::format("{},{},{},{}\n", d, visible, projected, changed)); !r)
      return r;
    if (d == 0) comparison = std::move(ground);
  }
  return platform::close_file(*camera_csv);
}

}  // namespace corvanta
