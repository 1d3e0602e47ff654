// Captured scenes for the export tests: a small building material scene and
// the object tracker of the mode-1 video scene.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/scene_replay.h"
#include "tests/support/object_chain.h"
#include "tests/support/video_scene.h"

namespace corvanta::testing {

inline std::uint8_t quad_texel(std::uint32_t x, std::uint32_t y) {
  return static_cast<std::uint8_t>(1 + (x * 3 + y * 7) % 200);
}

// A 64 x 64 textured quad facing the camera at depth 100 (guest pixels 96.4
// to 143.6 both ways), a flat triangle of index 9 to its right and, when
// asked, an unresolved 128 face over the quad's left half, nearer; one quad
// check; palette entry i = 37 i.
inline BuildingScene material_scene(bool unresolved_face = true) {
  BuildingScene scene;
  BuildingFace quad;
  quad.vertices = {{-20, 20, 100, 0, 0}, {20, 20, 100, 64, 0}, {20, -20, 100, 64, 64}, {-20, -20, 100, 0, 64}};
  quad.uvs = {{0, 0}, {64, 0}, {64, 64}, {0, 64}};
  auto texels = std::make_shared<std::vector<std::uint8_t>>(64 * 64);
  for (std::uint32_t y = 0; y < 64; ++y)
    for (std::uint32_t x = 0; x < 64; ++x) (*texels)[y * 64 + x] = quad_texel(x, y);
  assign_face_texture(quad, texels);
  BuildingFace flat;
  flat.vertices = {{30, 10, 100, 0, 0}, {60, 10, 100, 0, 0}, {30, -20, 100, 0, 0}};
  flat.flat_index = 9;
  scene.faces = {quad, flat};
  if (unresolved_face) {
    BuildingFace unresolved;
    unresolved.vertices = {{-20, 20, 90, 0, 0}, {0, 20, 90, 64, 0}, {0, -20, 90, 64, 64}};
    unresolved.uvs = {{0, 0}, {64, 0}, {64, 64}};
    unresolved.texture_size = 128;
    scene.faces.push_back(unresolved);
  }
  scene.material_cursor = scene.faces.size();
  scene.quad_checks = {{0, 0x08310000, 0x08200000, 0x08200000, 0, 0, false, false, false, {0, 0, 63, 63}}};
  scene.palette.resize(512);
  for (std::size_t i = 0; i < 256; ++i) {
    scene.palette[2 * i] = static_cast<std::uint8_t>(i * 37);
    scene.palette[2 * i + 1] = static_cast<std::uint8_t>((i * 37) >> 8 & 0x7F);
  }
  return scene;
}

// Screen placements for every sprite of the mode-1 scene, owner 0x02007000 +
// slot, keyed by the descriptors of mirror_object_chain.
inline ObjectUpload mode1_scene_tracker() {
  ObjectUpload upload;
  for (int n = 0; n < kSceneSprites; ++n) {
    const SceneSprite& s = kSceneSpriteTable[n];
    upload.screen_placements[kNodes + 16 * static_cast<std::uint32_t>(n)] = {0x02007000u + n, s.x, s.y};
  }
  return upload;
}

inline void put_iwram_word(gba::MemMap& bus, std::size_t offset, std::int32_t value) {
  for (int i = 0; i < 4; ++i)
    bus.iwram[offset + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
}

// The mode-1 scene with the guest's camera at (100, 80) and symmetric
// ground bounds 40..160, top 20: the ground probe's model conditions hold.
inline gba::MemMap probe_ground_bus() {
  gba::MemMap bus = mode1_scene_bus();
  put_iwram_word(bus, 0x14, 0x640000);
  put_iwram_word(bus, 0x18, 80 << 16);
  put_iwram_word(bus, 0x50, 40);
  put_iwram_word(bus, 0x54, 20);
  put_iwram_word(bus, 0x58, 160);
  put_iwram_word(bus, 0x5C, 140);
  return bus;
}

// The guest camera's x, y and z words.
inline std::array<std::int32_t, 3> camera_words_of(const gba::MemMap& bus) {
  std::array<std::int32_t, 3> camera{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t b = 0; b < 4; ++b)
      camera[i] |= static_cast<std::int32_t>(std::uint32_t{bus.iwram[0x14 + 4 * i + b]} << (8 * b));
  return camera;
}

}  // namespace corvanta::testing
