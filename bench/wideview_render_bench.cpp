// Wide-view renderer: the material layer of many perspective faces, on one
// and two cores.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "src/wideview/building_material.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/row_split.h"

namespace {

// Building walls in a grid of 20 columns over the wide view, receding in
// depth (so filled perspective-correct), one in four flat; `faces` of them,
// row by row, covering the frame about once.
corvanta::BuildingScene busy_buildings(int faces) {
  corvanta::BuildingScene scene;
  auto texture = std::make_shared<std::vector<std::uint8_t>>(128 * 128);
  for (std::size_t i = 0; i < texture->size(); ++i) (*texture)[i] = static_cast<std::uint8_t>(1 + i % 97);
  for (int n = 0; n < faces; ++n) {
    const int col = n % 20, row = n / 20;
    const double z0 = 110 + (col % 3) * 6, z1 = z0 + 10;
    const double x0 = -150 + col * 15, x1 = x0 + 17;
    const double y0 = 100 - row * 14, y1 = y0 - 16;
    corvanta::BuildingFace f;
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

constexpr corvanta::MaterialGeometry kWideMaterial{854, 480, 3, 67};

void BM_MaterialLayerWide(benchmark::State& state) {
  corvanta::set_processor_count_for_tests(static_cast<unsigned>(state.range(0)));
  const corvanta::BuildingScene scene = busy_buildings(200);
  for (auto _ : state) {
    auto buffer =
        corvanta::rasterize_materials(scene, {65536, 0, 0}, kWideMaterial, corvanta::TextureMode::Perspective);
    benchmark::DoNotOptimize(buffer->get());
  }
  corvanta::set_processor_count_for_tests(0);
}
BENCHMARK(BM_MaterialLayerWide)->Arg(1)->Arg(2)->ArgName("cores")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
