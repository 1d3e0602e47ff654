// The camera preview: its scene records, a capture in progress and an
// accepted scene with everything the presentation redraws it from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "gba-core/src/mem.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/object_projection.h"

namespace corvanta {

using CameraWords = std::array<std::int32_t, 3>;  // x, y, z, 16.16

// The capture in progress.
struct PendingCapture {
  BuildingCapture building;
  GroundModel ground;
  std::uint64_t start_frame = 0;
  std::array<std::int32_t, 4> stages{};  // 0x0800D2B1, 0x08010545, 0x080127ED, 0x0800FE29
  CameraWords camera{};
  bool rebuilding = false;
};

// One accepted scene.
struct SceneRecord {
  gba::MemMap graphics;  // copies of I/O, IWRAM, VRAM, palette and OAM; empty cartridge
  BuildingScene buildings;
  SceneObjects objects;
  std::optional<CartridgeGroundMap> ground_map;
  std::uint64_t frame = 0;
  CameraWords camera{};
  std::uint32_t blend = 0;  // BLDCNT, BLDALPHA
  std::uint16_t bldy = 0;
};

}  // namespace corvanta
