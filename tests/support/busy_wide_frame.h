// The wide view's busy scenes, shared by the benchmarks and the tests that
// pin their pixels: a cartridge ground map, a grid of perspective building
// faces and a busy composed frame (ground map, 150 faces, 64 objects of
// which 8 high-resolution affine, alpha blending and window 0).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/frame_compositor.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/oam_objects.h"
#include "tests/support/video_scene.h"

namespace corvanta::testing {

// A 2^8 x 64 metatile map with distinct metatiles and tiles, and a bus whose
// camera sits in its middle at ground scale 1.
struct GroundFixture {
  gba::MemMap bus = gba::MemMap::create({});
  CartridgeGroundMap map;

  GroundFixture() {
    constexpr std::uint32_t kMetatiles = 1024, kTiles = kMetatiles * 25;
    auto image = std::make_shared<std::vector<std::uint8_t>>(0x200000 + kTiles * 64, 0);
    map = {image, 0x0, 0x100000, 0x200000, 8, 64};
    auto& b = *image;
    for (std::uint32_t i = 0; i < 256 * 64; ++i) {
      b[2 * i] = static_cast<std::uint8_t>(i % kMetatiles);
      b[2 * i + 1] = static_cast<std::uint8_t>((i % kMetatiles) >> 8);
    }
    for (std::uint32_t m = 0; m < kMetatiles; ++m)
      for (std::uint32_t k = 0; k < 25; ++k) {
        const std::uint32_t t = m * 25 + k;
        b[0x100000 + m * 50 + 2 * k] = static_cast<std::uint8_t>(t);
        b[0x100000 + m * 50 + 2 * k + 1] = static_cast<std::uint8_t>(t >> 8);
      }
    for (std::uint32_t t = 0; t < kTiles; ++t)
      for (std::uint32_t p = 0; p < 64; ++p) b[0x200000 + t * 64 + p] = static_cast<std::uint8_t>((t + p) % 255 + 1);
    auto put = [&](std::uint32_t off, std::int32_t v) {
      for (int i = 0; i < 4; ++i)
        bus.iwram[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    put(0x14, 4000 << 16);
    put(0x18, 800 << 16);
    put(0x68, 0x10000);
    put(0x6C, 0x10000);
  }
};

// Building walls in a grid of 20 columns over the wide view, receding in
// depth (so filled perspective-correct), one in four flat; `faces` of them,
// row by row, covering the frame about once.
inline BuildingScene busy_buildings(int faces) {
  BuildingScene scene;
  auto texture = std::make_shared<std::vector<std::uint8_t>>(128 * 128);
  for (std::size_t i = 0; i < texture->size(); ++i) (*texture)[i] = static_cast<std::uint8_t>(1 + i % 97);
  for (int n = 0; n < faces; ++n) {
    const int col = n % 20, row = n / 20;
    const double z0 = 110 + (col % 3) * 6, z1 = z0 + 10;
    const double x0 = -150 + col * 15, x1 = x0 + 17;
    const double y0 = 100 - row * 14, y1 = y0 - 16;
    BuildingFace f;
    f.vertices = {{x0, y0, z0, 0, 0}, {x1, y0, z1, 128, 0}, {x1, y1, z1, 128, 128}, {x0, y1, z0, 0, 128}};
    f.texture_size = 128;
    f.flat_index = static_cast<std::uint8_t>(n);
    if (n % 4 != 3) {
      for (const auto& v : f.vertices) f.uvs.emplace_back(v.u, v.v);
      f.texture = texture;
    }
    scene.faces.push_back(std::move(f));
  }
  return scene;
}

inline constexpr MaterialGeometry kWideMaterial{854, 480, 3, 67};

struct BusyFrame {
  gba::MemMap bus = gba::MemMap::create({});
  SceneObjects objects;
  SharedBytes material;
  std::optional<CartridgeGroundMap> ground;
  HudCache cache;
};

// The compositor's busy frame: ground map, 150 perspective faces, 64 objects
// of which 8 hires affine, HUD at 65 %, alpha blending and window 0.
inline std::unique_ptr<BusyFrame> busy_frame() {
  auto f = std::make_unique<BusyFrame>();
  build_mode1_scene(f->bus, {.bldcnt = 0x3441, .bldalpha = 0x0A06, .windows = true});
  f->bus.io[1] &= 0xBF;  // window 0 only
  // The ground fixture's camera and ground scale, inside its map.
  const GroundFixture ground;
  std::copy(ground.bus.iwram.begin() + 0x14, ground.bus.iwram.begin() + 0x1C, f->bus.iwram.begin() + 0x14);
  std::copy(ground.bus.iwram.begin() + 0x68, ground.bus.iwram.begin() + 0x70, f->bus.iwram.begin() + 0x68);
  f->ground = ground.map;
  std::vector<ProjectedObject> list;
  for (unsigned slot = 0; slot < 128; ++slot) {
    if (auto o = decode_oam_object(f->bus, slot); o && *o) list.push_back(std::move(**o));
  }
  const std::size_t decoded = list.size();
  for (std::size_t i = 0; list.size() < 64; ++i) {
    ProjectedObject o = list[i % decoded];
    o.x = static_cast<std::int32_t>((i * 41) % 300) - 30;
    o.y = static_cast<std::int32_t>((i * 29) % 170) - 5;
    o.order = (list.size() + 1) * 256;
    if (i < 8) {
      o.hires = true;
      o.scale = {1.25, 1.25};
      const double r = 0.3 * static_cast<double>(i);
      o.affine = AffineParams{std::cos(r), std::sin(r), -std::sin(r), std::cos(r)};
      o.priority = 1;
    }
    list.push_back(std::move(o));
  }
  f->objects = build_object_list(std::move(list), f->bus);
  f->material = *rasterize_materials(busy_buildings(150), {0, 0, 0}, kWideMaterial, TextureMode::Perspective);
  return f;
}

// The inputs of the busy frame as the compositor benchmark composes it: HUD
// at 65 %, the camera shifted by a fraction of a pixel.
inline FrameInputs busy_frame_inputs(BusyFrame& f) {
  FrameInputs in;
  in.objects = &f.objects;
  in.scene = &f.bus;
  in.material = *f.material;
  in.palette = f.bus.palette;
  in.geometry = kWideGeometry;
  in.shift = {3 * 65536 + 4321, 65536};
  in.hud_sizes = {1, 1, 1};
  in.ground_map = &f.ground;
  return in;
}

}  // namespace corvanta::testing
