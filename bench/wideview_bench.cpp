// Wide view: the ground layer of a whole 854 x 480 frame drawn from a
// cartridge ground map (target: under 0.8 ms on one core).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/wideview/ground_projection.h"

namespace {

using namespace corvanta;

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
      for (int i = 0; i < 4; ++i) bus.iwram[off + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i));
    };
    put(0x14, 4000 << 16);
    put(0x18, 800 << 16);
    put(0x68, 0x10000);
    put(0x6C, 0x10000);
  }
};

void BM_GroundLayerRows(benchmark::State& state) {
  GroundFixture f;
  const double zoom = state.range(0) == 0 ? 1.0 : 1.25;
  for (auto _ : state) {
    auto rows = ground_layer_rows(f.bus, kWideGeometry, {12345, -6789}, zoom, f.map, 0, 480);
    benchmark::DoNotOptimize(rows.data());
  }
}
BENCHMARK(BM_GroundLayerRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
