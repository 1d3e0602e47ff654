// The ground: the guest's affine background 2, checked at capture time
// against a model of how the guest computes it from its camera words, and
// redrawn row by row across the whole wide frame from the cartridge's world
// map (or, without one, from the scene's own background 2).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/object_projection.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

// The ground observation of one capture.
struct GroundModel {
  std::vector<std::string> rows;  // one ground-model row per matched observation
  bool pending = false;           // inside the guest's ground calculation
  std::int32_t left = 0, right = 0, top = 0, bottom = 0;
  std::int32_t scale_x = 0, scale_y = 0;
  std::int32_t bg2x = 0, bg2y = 0;  // predicted
  std::uint16_t pa = 0, pd = 0;     // predicted
};

inline constexpr std::uint32_t kGroundStartKey = 0x080105C5;
inline constexpr std::uint32_t kGroundWrittenKey = 0x08010681;

// Converts 16.16 camera units to plane units (map pixels x 256).
inline constexpr double kPlaneUnit = 160.0 / 65536.0;

// The ground plane of a scene: plane point = origin + (u, v) x step.
struct GroundPlane {
  double ox = 0, oy = 0;
  double sx = 0, sy = 0;
};

[[nodiscard]] Result<void> observe_ground(GroundModel& model, const gba::Machine& machine, std::uint32_t key);

// From IWRAM bytes; words too short to read count as 0.
[[nodiscard]] GroundPlane ground_plane_basis(std::span<const std::uint8_t> iwram);

// The colour of the bus's affine BG2 at map pixel (x, y), or none.
[[nodiscard]] std::optional<std::uint16_t> ground_bg2_pixel(const gba::MemMap& bus, std::int32_t x, std::int32_t y);

// The ground colour at guest screen point (x, y) with plane offsets (dx, dy),
// or the backdrop.
[[nodiscard]] std::uint16_t sample_continuous_ground(const gba::MemMap& bus, double x, double y, double dx, double dy);

// Rows [first, end) of the ground layer, width texels each.
[[nodiscard]] std::vector<LayerPixel> ground_layer_rows(const gba::MemMap& scene, const PresentationGeometry& geometry,
                                                        std::pair<std::int32_t, std::int32_t> offset, double zoom,
                                                        const std::optional<CartridgeGroundMap>& map,
                                                        std::uint64_t first, std::uint64_t end);

// The presentation offset limited so that the frame never shows ground
// beyond the world map.
[[nodiscard]] std::pair<std::int32_t, std::int32_t> view_limits(const CartridgeGroundMap& map,
                                                                 const gba::MemMap& scene,
                                                                 const PresentationGeometry& geometry,
                                                                 std::pair<std::int32_t, std::int32_t> offset,
                                                                 double zoom);

}  // namespace corvanta
