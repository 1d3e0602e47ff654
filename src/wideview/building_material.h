// Building materials: the material hook of the guest's building pass
// (model textures, mip table, raster quads and their orientation), the
// completion of a scene's materials with the wide re-run's faces, the
// texture cache kept across scenes, reuse of the previous scene's buildings,
// and the records of the material rasteriser.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/wideview/building_projection.h"

namespace corvanta {

// Material textures kept for the whole run, oldest forgotten first.
struct TextureCache {
  std::deque<std::pair<MaterialKey, std::uint32_t>> source_order;  // at most 512
  std::deque<MaterialKey> material_order;                          // at most 128
  SourceMaterialTextureMap source_textures;
  MaterialTextureMap material_textures;
};

inline constexpr std::size_t kCachedMaterials = 128;
inline constexpr std::size_t kCachedSourceMaterials = 512;

// The material buffer's size; margin is the output pixels added on each side
// of the guest's 240-pixel view.
struct MaterialGeometry {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t scale = 3;
  std::uint64_t margin = 0;
  bool operator==(const MaterialGeometry&) const = default;
};

// Camera offset (x, y, z), 16.16, between capture and presentation.
using CameraOffset = std::array<std::int32_t, 3>;

// The one-entry cache of the material layer. Its key is everything the
// drawing reads: the mode, the faces (corners and texture coordinates bit for
// bit, texels, texture size, flat index), the offset and the geometry. The
// copied faces hold their textures (faces past the count may hold old ones
// until drawn over). Its buffer is drawn over again for the next entry when nobody else
// holds it.
struct MaterialLayerCache {
  std::optional<TextureMode> mode;  // none: no valid entry
  std::vector<BuildingFace> faces;  // the first face_count are the key's
  std::size_t face_count = 0;
  CameraOffset offset{};
  MaterialGeometry geometry{};
  std::shared_ptr<std::vector<std::uint8_t>> buffer;
  std::uint64_t hits = 0, draws = 0;
};

inline constexpr std::uint64_t kTexture128Bytes = 128 * 128;
inline constexpr std::uint64_t kTexture64Bytes = 64 * 64;

// ---- Orientation arithmetic (texel units 0..128) ----

[[nodiscard]] std::pair<double, double> orient(const Orientation& o, double u, double v);
// A 128 x 128 copy of `texture` indexed by oriented coordinates.
[[nodiscard]] std::vector<std::uint8_t> oriented_texture(std::span<const std::uint8_t> texture, const Orientation& o);
// The orientation a flat quad's texture coordinates show, or none.
[[nodiscard]] std::optional<Orientation> geometry_orientation(std::span<const FaceVertex> vertices, bool turn_flag);

// One corner of a raster quad: screen x, y and texture u, v.
struct QuadCorner {
  std::int32_t x = 0, y = 0, u = 0, v = 0;
};
[[nodiscard]] Orientation combine_orientation(const Orientation& native, const std::optional<Orientation>& geometric,
                                              const QuadCorner& first, const QuadCorner& second);

// Inserts into a material map; disagreeing textures empty the entry.
void merge_material_texture(MaterialTextureMap& map, const MaterialKey& key, SharedBytes texture);
void merge_material_texture(SourceMaterialTextureMap& map, const std::pair<MaterialKey, std::uint32_t>& key,
                            SharedBytes texture);

// ---- The material hook ----

// The guest key at which the pass reads its material table.
inline constexpr std::uint32_t kMaterialTableKey = 0x0800DB65;

[[nodiscard]] Result<void> build_material_model(BuildingScene& scene, gba::Machine& machine, std::uint32_t key);
[[nodiscard]] Result<SharedBytes> read_cartridge_blob(const gba::Machine& machine, BuildingScene& scene,
                                                      std::uint32_t address, std::uint64_t length);
[[nodiscard]] SharedBytes oriented_texture_cached(BuildingScene& scene, std::uint32_t address, const Orientation& o,
                                                  const SharedBytes& texture);

// ---- Completion of a scene's materials ----

std::uint64_t resolve_table_textures(BuildingScene& scene);
std::uint64_t capture_materials(BuildingScene& scene, const BuildingScene& wide);
// The same with kept working lists.
std::uint64_t capture_materials(BuildingScene& scene, const BuildingScene& wide, MaterialMergeScratch& scratch);
std::uint64_t update_texture_cache(TextureCache& cache, BuildingScene& scene);

// ---- Reuse of the previous scene's buildings ----

[[nodiscard]] BuildingScene shift_cached_building_scene(const BuildingScene& cached, const CameraOffset& delta);
std::uint64_t restore_edge_faces(BuildingScene& scene, const BuildingScene& cached, const CameraOffset& delta);

// ---- Diagnostics: the material export ----

// The raw camera x shifts the exports draw: 0 to one unit in quarters.
inline constexpr std::int32_t kExportCameraShifts[] = {0, 16384, 32768, 49152, 65536};

// Positions, over the shorter of the two, where the pictures differ.
template <class T>
[[nodiscard]] std::uint64_t count_differences(std::span<const T> a, std::span<const T> b) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += a[i] != b[i];
  return n;
}

// One camera shift of the material export: the continuous ground at 720 x
// 480 with the faces' palette indices painted on it.
struct SceneImages {
  std::vector<std::uint16_t> textured;
  std::uint64_t textured_faces = 0;
  std::uint64_t flat_faces = 0;
  std::vector<std::uint8_t> indexed;  // 0 where nothing was drawn
};

// The scene's faces drawn affinely at three times the guest resolution with
// the camera moved right by d / 65536; unresolved textures are left out.
[[nodiscard]] SceneImages export_material_scenes(const BuildingScene& scene, const gba::MemMap& bus, std::int32_t d);

// The bus's framebuffer with every pixel repeated 3 x 3: 720 x 480.
[[nodiscard]] std::vector<std::uint16_t> upscaled_source_pixels(const gba::MemMap& bus);

// The Enhanced-frame compositor at the handheld's own 3:2 geometry.
[[nodiscard]] std::vector<std::uint16_t> compose_at_original_geometry(const SceneObjects& objects,
                                                                     const gba::MemMap& bus,
                                                                     std::span<const std::uint8_t> indexed,
                                                                     std::span<const std::uint8_t> palette,
                                                                     std::int32_t shift, std::uint64_t scale);

// Faces of texture size 64 with texture coordinates but no texels.
[[nodiscard]] std::uint64_t unresolved_64_face_count(std::span<const BuildingFace> faces);

// Writes the scene's material model into the new directory `dir`: the
// handheld's BG0/BG2 reference, quad checks, faces and textures, the palette,
// and the material layer at five camera shifts next to the composed frame.
[[nodiscard]] Result<void> export_materials(const BuildingScene& scene, const gba::MemMap& bus,
                                            const std::filesystem::path& dir, const SceneObjects& objects);

}  // namespace corvanta
