// The material rasteriser: a captured building scene drawn again into an
// 8-bit buffer of background palette indices at the output resolution,
// moved by the presentation's camera offset, clipped, projected with the
// guest's own constants and filled affinely or perspective-correct. Later
// faces overwrite earlier ones; index 0 means nothing was drawn.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "src/common/error.h"
#include "src/common/presentation.h"
#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"

namespace corvanta {

// One corner of a projected triangle: screen position in guest pixels,
// texel coordinate and depth.
struct ScreenVertex {
  double x = 0, y = 0, u = 0, v = 0, z = 0;
};

// The side factor k of a geometry: 1 at the handheld's own geometry (margin
// 0), else the centre column over 118.
[[nodiscard]] double material_side_factor(const MaterialGeometry& geometry);

// Keeps the part of a polygon in front of depth 32 and inside the four side
// planes x = -kz, x = kz, y = -z and y = (120 / 118) z.
[[nodiscard]] std::vector<FaceVertex> clip_material_polygon(std::vector<FaceVertex> vertices, double k);
// The same in place, with `spare` as working memory (both keep their memory).
void clip_material_polygon_into(std::vector<FaceVertex>& vertices, std::vector<FaceVertex>& spare, double k);

// The output column of guest x 120.
[[nodiscard]] double centre_column(const MaterialGeometry& geometry);

// Guest-screen positions of camera-space corners, x centred on `cx`.
[[nodiscard]] std::vector<ScreenVertex> project_vertices(const std::vector<FaceVertex>& clipped, double cx);
void project_vertices_into(std::vector<ScreenVertex>& out, const std::vector<FaceVertex>& clipped, double cx);

// The face's corners moved by the camera offset and clipped with side factor k.
[[nodiscard]] std::vector<FaceVertex> moved_and_clipped(const BuildingFace& face, const CameraOffset& offset, double k);
void moved_and_clipped_into(std::vector<FaceVertex>& out, std::vector<FaceVertex>& spare, const BuildingFace& face,
                            const CameraOffset& offset, double k);

// A face with texture coordinates whose texels were never resolved.
[[nodiscard]] bool textured_without_texture(const BuildingFace& face);

// Fills one triangle (z unused) affinely into `part`, which holds rows
// [first_row, end_row) of a buffer `width` bytes wide, at `scale` output
// pixels per guest pixel.
void raster_affine(std::span<std::uint8_t> part, std::uint64_t scale, const std::array<ScreenVertex, 3>& triangle,
                   const BuildingFace& face, std::uint64_t width, std::uint64_t first_row, std::uint64_t end_row);

// Whether the clipped polygon's fan triangles cover some output pixel
// centre of the whole buffer.
[[nodiscard]] bool covers_pixel(const std::vector<FaceVertex>& clipped, const MaterialGeometry& geometry);

// Draws every face into rows [first_row, end_row); `part` holds exactly
// those rows.
[[nodiscard]] Result<void> rasterize_material_rows(const BuildingScene& scene, const CameraOffset& offset,
                                                   const MaterialGeometry& geometry, TextureMode mode,
                                                   std::uint64_t first_row, std::uint64_t end_row,
                                                   std::span<std::uint8_t> part);

// `buffer` cleared to width x height zero bytes (its memory kept) and every
// face drawn into it; on error it holds part of the drawing.
[[nodiscard]] Result<void> rasterize_materials_into(std::vector<std::uint8_t>& buffer, const BuildingScene& scene,
                                                    const CameraOffset& offset, const MaterialGeometry& geometry,
                                                    TextureMode mode);

// A new buffer, width x height bytes, drawn whole (or not at all).
[[nodiscard]] Result<SharedBytes> rasterize_materials(const BuildingScene& scene, const CameraOffset& offset,
                                                      const MaterialGeometry& geometry, TextureMode mode);

// The buffer of a scene from the one-entry cache, drawn only when the
// mode, faces, offset or geometry differ from the cached entry's: a new
// scene of the same buildings seen from the same place reuses the layer. An
// error leaves the entry as it was, except that a buffer drawn over in
// place is no longer an entry (its memory stays for the next drawing).
[[nodiscard]] Result<SharedBytes> material_layer(MaterialLayerCache& cache, const BuildingScene& scene,
                                                 const CameraOffset& offset, const MaterialGeometry& geometry,
                                                 TextureMode mode);

// The coverage image of a scene at the handheld's own geometry.
[[nodiscard]] Result<SharedBytes> draw_coverage(const BuildingScene& scene, std::uint64_t scale);
// draw_coverage's error at scale 1, or none, without drawing.
[[nodiscard]] Result<void> check_coverage(const BuildingScene& scene);

// Whether no face that has texture coordinates but no texture would cover
// an output pixel at this offset.
[[nodiscard]] bool materials_presentable(const BuildingScene& scene, const CameraOffset& offset,
                                         const MaterialGeometry& geometry);

}  // namespace corvanta
