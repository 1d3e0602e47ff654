// The ground: the guest's affine background 2, checked at capture time
// against a model of how the guest computes it from its camera words, and
// redrawn row by row across the whole wide frame from the cartridge's world
// map (or, without one, from the scene's own background 2).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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

// The ground layer of rows [first, end) kept across frames: each distinct
// map row's texels once (colour | 0x8000 where opaque, 0 where not) and the
// texel row of each output row. With the inputs it was drawn from: it is
// drawn again only when one of them changed.
struct GroundRows {
  std::vector<std::uint16_t> texels;  // distinct rows, width each
  std::vector<std::uint32_t> rows;    // per output row from `first`, its texel row
  std::uint64_t width = 0;
  std::uint64_t hits = 0, draws = 0;
  // The inputs: all but `vram` (kept only without a map) compared every time.
  bool drawn = false;
  std::uint64_t first = 0, end = 0, scale = 0, offset_columns = 0;
  std::pair<std::int32_t, std::int32_t> shift{};
  std::uint64_t zoom_bits = 0;
  std::array<std::uint8_t, 16> plane{};  // IWRAM 0x14-0x1B (camera x, y) and 0x68-0x6F (ground scales)
  std::uint16_t bg2cnt = 0;
  std::optional<CartridgeGroundMap> map;
  std::array<std::uint8_t, 512> palette{};  // the background palette
  std::vector<std::uint8_t> vram;

  const std::uint16_t* row(std::uint64_t output_row) const { return texels.data() + rows[output_row - first] * width; }
};

// Rows [first, end) of the ground layer into `out`, unless its inputs are
// those it holds.
void ground_rows_into(GroundRows& out, const gba::MemMap& scene, const PresentationGeometry& geometry,
                      std::pair<std::int32_t, std::int32_t> offset, double zoom,
                      const std::optional<CartridgeGroundMap>& map, std::uint64_t first, std::uint64_t end);

// Rows [first, end) of the ground layer, width texels each, into `out`
// (resized to fit; its memory is kept).
void ground_layer_rows_into(std::vector<LayerPixel>& out, const gba::MemMap& scene,
                            const PresentationGeometry& geometry, std::pair<std::int32_t, std::int32_t> offset,
                            double zoom, const std::optional<CartridgeGroundMap>& map, std::uint64_t first,
                            std::uint64_t end);

// The same rows as a new buffer.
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

// ---- Diagnostics of the ground model ----

// A ground sampler: the colour at guest screen point (x, y) with plane
// offsets (dx, dy) in 1/256 texel.
using GroundSampler = std::uint16_t (*)(const gba::MemMap& bus, double x, double y, double dx, double dy);

// The anchored sampler: the bus's own BG2 reference point and parameters.
[[nodiscard]] std::uint16_t sample_ground(const gba::MemMap& bus, double x, double y, double dx, double dy);

// The handheld's picture of BG2 alone (mode 1, no effects): 240 x 160.
[[nodiscard]] std::vector<std::uint16_t> ground_reference_render(const gba::MemMap& bus);

// Rows [first, end) of the continuous ground, 240 x scale pixels each,
// sampled at (x / scale, y / scale) with raw camera shifts (rx, ry).
[[nodiscard]] std::vector<std::uint16_t> ground_sample_points(const gba::MemMap& bus, std::uint64_t scale,
                                                              std::int32_t rx, std::int32_t ry, std::uint64_t first,
                                                              std::uint64_t end);

// A 720 x 480 picture of a sampler with plane offsets (dx, dy), created new.
[[nodiscard]] Result<void> write_ground_ppm(const std::filesystem::path& path, const gba::MemMap& bus, double dx,
                                            double dy, GroundSampler sampler);

// Checks the display and the guest's camera bounds, proves the anchored
// sampler against the handheld's picture, then writes into the new directory
// `dir` both models' pictures and shift counts, their parameters and the
// bus memories. `anchored` stands in for sample_ground (a test seam).
[[nodiscard]] Result<void> probe_ground(const gba::MemMap& bus, const std::filesystem::path& dir,
                                        GroundSampler anchored = sample_ground);

inline constexpr std::string_view kGroundModelHeader = "frame,left,right,top,bottom,scale_x,scale_y,bg2x,bg2y,pa,pd\n";

// The observation's rows as a new CSV file; refused while a calculation is
// open or when nothing was observed.
[[nodiscard]] Result<void> write_ground_model_csv(const GroundModel& observation, const std::filesystem::path& path);

}  // namespace corvanta
