// Diagnostics: the building export of a capture (its objects and materials,
// counters, projections and the guest's selected faces drawn as outlines
// over the ground).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/common/error.h"
#include "src/wideview/building_projection.h"

namespace corvanta {

struct OutlineVertex {
  double x = 0, y = 0, z = 0;
};

// The continuous ground at `scale` times the guest resolution, moved by the
// raw camera shifts: (240 scale) x (160 scale) pixels.
[[nodiscard]] std::vector<std::uint16_t> ground_samples_3x(const gba::MemMap& bus, std::uint64_t scale,
                                                           std::int32_t shift_x, std::int32_t shift_y);

// Keeps the part of a polygon in front of depth 32 and inside x = +-z and
// y = +-z.
[[nodiscard]] std::vector<OutlineVertex> clip_outline_polygon(std::vector<OutlineVertex> polygon);

// Paints a line between two guest-pixel points into a 720 x 480 picture.
void draw_outline_line_3x(std::span<std::uint16_t> picture, std::pair<double, double> p0,
                          std::pair<double, double> p1);

// Writes into the new directory `dir` the object and material exports of the
// capture, its counters, projections and the guest's selected faces as
// outlines over the ground at five camera shifts. The capture must be
// complete and belong to the bus's camera.
[[nodiscard]] Result<void> export_buildings(const BuildingCapture& capture, const gba::MemMap& bus,
                                            const std::filesystem::path& dir);

}  // namespace corvanta
