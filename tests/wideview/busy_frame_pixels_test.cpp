// The benchmarks' busy wide frame keeps its pixels: the material layer, the
// composed frame on one and two processors and the camera preview's
// bracketed presentation, as digests. The guest programs use neither
// blending nor windows nor high-resolution affine objects; this frame
// does, so a faster compositor that changes one of its pixels shows here.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "src/common/sha256.h"
#include "src/wideview/camera_preview.h"
#include "src/wideview/row_split.h"
#include "tests/support/busy_wide_frame.h"

namespace corvanta {
namespace {

// The first 16 hex digits of the SHA-256 of the bytes (pixels little-endian).
std::string digest(std::span<const std::uint8_t> bytes) { return sha256_hex(bytes).substr(0, 16); }
std::string digest(std::span<const std::uint16_t> pixels) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t p : pixels) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)});
  return digest(bytes);
}

struct ProcessorCount {
  explicit ProcessorCount(unsigned n) { set_processor_count_for_tests(n); }
  ~ProcessorCount() { set_processor_count_for_tests(0); }
};

TEST(BusyWideFrame, MaterialLayersKeepTheirPixels) {
  for (const unsigned processors : {1u, 2u}) {
    SCOPED_TRACE(processors);
    const ProcessorCount count(processors);
    const auto moved = rasterize_materials(testing::busy_buildings(200), {65536, 0, 0}, testing::kWideMaterial,
                                           TextureMode::Perspective);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(digest(**moved), "f5edbea2cb3424fb");
    const auto affine = rasterize_materials(testing::busy_buildings(150), {0, 0, 0}, testing::kWideMaterial,
                                          TextureMode::Affine);
    ASSERT_TRUE(affine) << affine.error().message;
    EXPECT_EQ(digest(**affine), "7f3286fb8938f606");
  }
}

TEST(BusyWideFrame, ComposedFrameKeepsItsPixels) {
  for (const unsigned processors : {1u, 2u}) {
    SCOPED_TRACE(processors);
    const ProcessorCount count(processors);
    auto f = testing::busy_frame();
    const FrameInputs in = testing::busy_frame_inputs(*f);
    ComposeBuffers buffers;
    EnhancedFrame frame;
    // Twice into the same buffers: the second frame reuses the HUD map and
    // the working memory.
    for (int round = 0; round < 2; ++round) {
      compose_frame_into(in, &f->cache, buffers, frame);
      EXPECT_EQ(digest(frame), "7ff697c5e36c5786") << round;
    }
    // Without the HUD cache the HUD is looked up per pixel.
    EXPECT_EQ(digest(compose_frame(in, nullptr)), "7ff697c5e36c5786");
  }
}

// Two scenes four frames apart whose cameras differ by four units in x:
// both presentations are bracketed and moved.
TEST(BusyWideFrame, BracketedPresentationKeepsItsPixels) {
  auto f = testing::busy_frame();
  CameraPreview preview;
  const BuildingScene buildings = testing::busy_buildings(150);
  for (std::int32_t k = 0; k < 2; ++k) {
    SceneRecord scene{std::make_unique<gba::MemMap>(f->bus), buildings, f->objects, f->ground, 100 + 4 * static_cast<std::uint64_t>(k),
                      {(4000 + 4 * k) << 16, 800 << 16, 0x00640000}, 0, 0};
    accept_scene(preview, std::move(scene));
  }
  const PresentationSettings settings;
  for (const auto& [frame, expected] : {std::pair<std::uint64_t, const char*>{107, "8d2f22c094887b95"},
                                        std::pair<std::uint64_t, const char*>{108, "258590a4c737f7d9"}}) {
    preview.presentation_time = 0;
    f->bus.frames = frame;
    const auto pixels = render_frame(preview, f->bus, settings);
    ASSERT_TRUE(pixels) << preview.last_fallback;
    EXPECT_EQ(digest(*pixels), expected) << frame;
  }
}

}  // namespace
}  // namespace corvanta
