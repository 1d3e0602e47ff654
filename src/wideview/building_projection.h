// Building capture: the guest's software 3D building pass is watched at its
// hooked routines, every transform and projection is recomputed in double
// precision and checked against the guest's integer results, and every
// accepted polygon becomes a face of a BuildingScene. Also the guest memory
// readers the renderer shares, and the cartridge ground-map lookup. The wide
// pass is in wide_geometry.h, the building export in building_export.h.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/error.h"
#include "src/common/flat_map.h"
#include "src/common/inline_vector.h"
#include "src/wideview/object_projection.h"

namespace corvanta {

using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

// Camera-space position (x right, y up, z depth ahead) and texel coordinate.
struct FaceVertex {
  double x = 0, y = 0, z = 0;
  double u = 0, v = 0;
};

// A face's corners (3 or 4) and their texture coordinates, held in place.
inline constexpr std::size_t kFaceCorners = 4;
using FaceCorners = InlineVector<FaceVertex, kFaceCorners>;
using CornerUvs = InlineVector<std::pair<double, double>, kFaceCorners>;

struct BuildingFace {
  FaceCorners vertices;                         // 3 or 4 corners, guest order
  CornerUvs uvs;                                // as read, before orientation; empty when flat
  std::uint64_t texture_size = 64;              // 64 or 128
  std::uint32_t source = 0;                     // vertex list address
  std::uint8_t flat_index = 0;
  SharedBytes texture;  // null, or exactly texture_size^2 palette indices
};

// Whether the face holds texels.
[[nodiscard]] inline bool has_texture(const BuildingFace& face) { return face.texture && !face.texture->empty(); }

// The shared texture's identity; 0 when the face has none.
[[nodiscard]] inline std::uint64_t texture_ref(const BuildingFace& face) {
  return has_texture(face) ? reinterpret_cast<std::uintptr_t>(face.texture.get()) : 0;
}

// Gives the face `texture` when it holds exactly texture_size^2 bytes; any
// other texture leaves the face untextured. Returns whether it is textured.
bool assign_face_texture(BuildingFace& face, SharedBytes texture);

struct Orientation {
  bool mirror_u = false;
  bool mirror_v = false;
  std::uint8_t rotation = 0;  // quarter turns 0, 1 or 2
  auto operator<=>(const Orientation&) const = default;
};

// mirror_u | mirror_v << 8 | rotation << 16.
[[nodiscard]] constexpr std::uint32_t pack_orientation(const Orientation& o) {
  return std::uint32_t{o.mirror_u} | std::uint32_t{o.mirror_v} << 8 | std::uint32_t{o.rotation} << 16;
}
// The packed form of "no orientation found": low byte 2.
inline constexpr std::uint32_t kNoOrientation = 2;

// The material a face was drawn with.
struct MaterialKey {
  std::uint32_t normal = 0;     // mip 0 texture address
  std::uint32_t alternate = 0;  // mip 0 alternate texture address
  bool turn_flag = false;
  bool mirror_flag = false;
  auto operator<=>(const MaterialKey&) const = default;
};

// A null value marks a material whose textures disagreed.
using MaterialTextureMap = FlatMap<MaterialKey, SharedBytes>;
using SourceMaterialTextureMap = FlatMap<std::pair<MaterialKey, std::uint32_t>, SharedBytes>;

// One raster quad checked against its material: face, descriptor, selected
// and full texture addresses, mip, the native orientation, whether the
// alternate texture was drawn and the expected texel corners.
struct QuadCheck {
  std::uint64_t face = 0;
  std::uint32_t descriptor = 0;
  std::uint32_t selected = 0;
  std::uint32_t full = 0;
  std::uint32_t mip = 0;
  std::uint8_t rotation = 0;
  bool mirror_u = false;
  bool mirror_v = false;
  bool alternate = false;
  std::array<std::int32_t, 4> expected{};
  bool operator==(const QuadCheck&) const = default;
};

// The check as a row of the material export's quads.csv.
[[nodiscard]] std::string quad_check_text(const QuadCheck& check);

// The buildings of one capture.
struct BuildingScene {
  std::vector<BuildingFace> faces;
  std::vector<QuadCheck> quad_checks;
  std::vector<std::uint8_t> palette;  // palette RAM at the material-table hook
  std::map<std::pair<std::uint32_t, std::uint64_t>, SharedBytes> blob_cache;
  std::map<std::pair<std::uint32_t, Orientation>, SharedBytes> oriented_textures;
  // Per-scene tables (sorted vectors, their room handed on to the next capture).
  FlatMap<std::uint32_t, std::uint64_t> descriptor_faces;
  FlatSet<std::uint64_t> table_textured;
  FlatMap<std::uint64_t, MaterialKey> face_materials;
  MaterialTextureMap material_textures;
  SourceMaterialTextureMap source_material_textures;
  FlatMap<std::uint64_t, std::pair<SharedBytes, Orientation>> table_textures;
  std::uint64_t material_cursor = 0;
  std::uint64_t added_faces = 0;
  std::uint32_t material_table = 0;
  bool turn_flag = false;
  bool mirror_flag = false;
  bool wide = false;
  bool geometry_only = false;
};

// Working lists of the merge of a capture's faces with the wide pass's, kept
// from capture to capture.
struct MaterialMergeScratch {
  struct Entry {
    bool from_wide = false;
    std::size_t index = 0;
  };
  std::vector<BuildingFace> faces;  // the captured faces while the scene's list is rebuilt
  FlatMap<std::uint64_t, MaterialKey> materials;
  FlatSet<std::uint64_t> table;
  std::vector<Entry> order;
  std::vector<std::size_t> pending;
};

// A verified vertex of the current polygon.
struct BuildingVertex {
  double x = 0, y = 0, z = 0;
  std::int32_t ix = 0, iy = 0, iz = 0;
  bool has_uv = false;
  std::int32_t u = 0, v = 0;
};

struct MaterialHeader {
  CornerUvs uvs;
  std::uint64_t texture_size = 64;
  std::uint32_t source = 0;
  std::uint8_t flat_index = 0;
};

using PolygonCorners = InlineVector<BuildingVertex, kFaceCorners>;

struct PendingTransform {
  PolygonCorners vertices;
  MaterialHeader header;
  std::uint32_t return_pc = 0;
  std::uint32_t output = 0;  // base of the guest's 20-byte output records
};

// The guest's transformed vertices of the current polygon by output record
// address: at most four, kept in place (the pass clears them at every
// transform and at the first origin).
struct TransformedVertices {
  InlineVector<std::pair<std::uint32_t, BuildingVertex>, kFaceCorners> items;
  void clear() { items.clear(); }
  // The vertex stored for `address`, or null.
  [[nodiscard]] const BuildingVertex* find(std::uint32_t address) const {
    for (const auto& [at, v] : items)
      if (at == address) return &v;
    return nullptr;
  }
  // Stores `v` for `address`, over an earlier one; false when full.
  bool set(std::uint32_t address, const BuildingVertex& v) {
    for (auto& [at, stored] : items)
      if (at == address) {
        stored = v;
        return true;
      }
    if (items.size() == items.capacity()) return false;
    items.push_back({address, v});
    return true;
  }
};

// One checked projection of the pass: its number, the guest's screen point
// and the continuous one when the vertex was a verified transform.
struct ProjectionRow {
  std::uint64_t index = 0;
  std::int32_t x = 0, y = 0;
  std::optional<std::pair<double, double>> continuous;
};

// The row's text in projections.csv (without the line end).
[[nodiscard]] std::string projection_row_text(const ProjectionRow& row);

struct PendingProjection {
  std::optional<std::pair<double, double>> continuous;
  std::pair<std::int32_t, std::int32_t> expected{};
  std::uint32_t return_pc = 0;
};

// The wide pass's worker, reply and kept state (wide_geometry.h).
struct WideGeometryWorker;
struct WideReplyReceiver;
struct WideScratch;

// The building part of a pending capture.
struct BuildingCapture {
  std::optional<PendingProjection> projection;
  std::shared_ptr<WideReplyReceiver> wide_reply;
  ObjectUpload objects;
  BuildingScene scene;
  std::vector<PolygonCorners> polygons;
  std::vector<ProjectionRow> projection_rows;
  std::optional<PendingTransform> transform;
  std::optional<BuildingScene> wide_scene;
  MaterialMergeScratch merge;
  std::array<std::optional<std::int32_t>, 3> raw_offsets{};  // x, y, z, 16.16
  std::optional<std::array<std::int32_t, 3>> camera;
  TransformedVertices transforms;
  std::uint64_t transforms_verified = 0;
  std::uint64_t projections_done = 0;
  std::uint64_t projections_continuous = 0;
  std::uint64_t projections_plain = 0;
  std::uint64_t uvs_verified = 0;
  std::shared_ptr<WideGeometryWorker> worker;
  std::shared_ptr<WideScratch> scratch;  // for the inline pass; none: a fresh fork and table each time
  bool wide_wanted = false;
};

// A capture wanting the wide view (or not), sharing the worker when there is
// one and the inline pass's scratch when given.
[[nodiscard]] BuildingCapture new_building_capture(bool wide, std::shared_ptr<WideGeometryWorker> worker,
                                                   std::shared_ptr<WideScratch> scratch = nullptr);

// A capture like new_building_capture's that keeps the buffers of `old`, an
// earlier capture's record (its polygons, projection rows, faces and object
// lists, emptied), so that steady captures do not grow them again; and its
// cartridge blobs and oriented textures, which depend only on the cartridge
// (up to kKeptBlobs of each; past that they start anew).
inline constexpr std::size_t kKeptBlobs = 512;
// `to` takes the per-scene tables, quad checks and palette of `from`,
// emptied, where it has no room of its own.
void take_scene_tables(BuildingScene& to, BuildingScene& from);
// The same with the faces too.
void take_scene_buffers(BuildingScene& to, BuildingScene& from);

[[nodiscard]] BuildingCapture renew_building_capture(BuildingCapture old, bool wide,
                                                     std::shared_ptr<WideGeometryWorker> worker,
                                                     std::shared_ptr<WideScratch> scratch = nullptr);

// Guest keys of the building pass.
inline constexpr std::uint32_t kWideRequestKey = 0x0800D301;
inline constexpr std::uint32_t kOriginKeys[3] = {0x0800E045, 0x0800E04F, 0x0800E059};
inline constexpr std::uint32_t kTriangleTransformKey = 0x030018A4;
inline constexpr std::uint32_t kQuadTransformKey = 0x03001968;
inline constexpr std::uint32_t kProjectionKeys[2] = {0x03001720, 0x030017F8};
inline constexpr std::uint32_t kProjectionReturnKeys[2] = {0x03001754, 0x03001828};
// Instruction words the hooks expect at their keys.
inline constexpr std::uint32_t kLoadVertexWord = 0xE8B20038;
inline constexpr std::uint32_t kStoreScreenWord = 0xE8A90060;

// Guest memory without device side effects: EWRAM (0x02), IWRAM (0x03) or
// the cartridge (0x08) by the address's top byte.
[[nodiscard]] Result<std::uint32_t> read_guest_u32(const gba::Machine& machine, std::uint32_t address);
[[nodiscard]] Result<std::span<const std::uint8_t>> read_guest_bytes(const gba::Machine& machine,
                                                                     std::uint32_t address, std::uint64_t length);
[[nodiscard]] Result<std::span<const std::uint8_t>> read_guest_bytes(const gba::MemMap& bus, std::uint32_t address,
                                                                     std::uint64_t length);

[[nodiscard]] Result<MaterialHeader> read_material_header(const gba::Machine& machine, std::uint32_t list,
                                                          std::uint32_t n);
void add_face(BuildingScene& scene, std::span<const BuildingVertex> vertices, const MaterialHeader& header);

// The building step of the capture hook at one guest key.
[[nodiscard]] Result<void> building_capture_hook(BuildingCapture& capture, gba::Machine& machine, std::uint32_t key);

// Where the cartridge holds the ground map of the current area.
struct CartridgeGroundMap {
  std::shared_ptr<const std::vector<std::uint8_t>> image;
  std::uint32_t map = 0;       // offset of the metatile map (16-bit ids, row-major)
  std::uint32_t metatiles = 0; // offset of the metatile table (25 tile numbers each)
  std::uint32_t tiles = 0;     // offset of the tile graphics (64 bytes each)
  std::uint32_t width_shift = 7;
  std::uint32_t rows = 0;      // metatile rows
  bool operator==(const CartridgeGroundMap&) const = default;  // the same image by identity
};

[[nodiscard]] std::optional<CartridgeGroundMap> find_cartridge_ground_map(
    const gba::MemMap& bus, const std::shared_ptr<const std::vector<std::uint8_t>>& cartridge);

}  // namespace corvanta
