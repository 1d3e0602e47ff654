// The Enhanced-frame compositor: per output pixel, the layers the handheld
// would stack (the re-rendered ground, the building material layer, the
// scaled HUD, the objects drawn at output resolution and the backdrop), with
// the handheld's priorities, windows and colour effects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "src/wideview/building_projection.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/object_projection.h"
#include "src/wideview/rect_windows.h"

namespace gba {
struct MemMap;
}

namespace corvanta {

// Everything one frame is composed from.
struct FrameInputs {
  const SceneObjects* objects = nullptr;
  const gba::MemMap* scene = nullptr;             // I/O registers, IWRAM, VRAM and palette of the scene
  std::span<const std::uint8_t> material;         // width x height BG palette indices, 0 = nothing
  std::span<const std::uint8_t> palette;          // the scene's palette RAM
  std::pair<std::int32_t, std::int32_t> shift{};  // presented camera offset, 16.16
  PresentationGeometry geometry = kOriginalGeometry;
  double zoom = 1;
  std::array<std::uint8_t, 3> hud_sizes{4, 4, 4};  // radar, status, messages (HudSize indices)
  const std::optional<CartridgeGroundMap>* ground_map = nullptr;
};

// One object pixel of the rows being composed.
struct ObjectPixel {
  static constexpr std::uint8_t kSemiTransparent = 1;
  static constexpr std::uint8_t kWorld = 2;  // drawn from the source of a world object
  static constexpr std::uint8_t kNone = 0xFF;
  std::uint16_t colour = 0;
  std::uint8_t key = kNone;  // priority x 8
  std::uint8_t flags = 0;
};

// The working memory of one band of rows: kept between frames so that a
// frame of the same size allocates nothing.
struct ComposeBand {
  GroundRows ground;  // kept while its inputs stay the same
  std::vector<ObjectPixel> samples;
  // Per row: the columns [first, end) objects drew into, the only samples
  // of the row cleared before the next frame (all others hold none); empty
  // for a row no object drew into.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> object_columns;
  std::array<std::uint64_t, 3> samples_key{};  // first row, end row and width of `samples`
  std::vector<std::uint8_t> controls;
  std::vector<std::uint16_t> hud_row;  // a row of the HUD without a HUD map, as in HudMap
  std::vector<std::uint16_t> no_hud;   // a row without HUD pixels
  WindowMasks masks;
  std::vector<std::size_t> order;  // objects, back to front
  std::vector<double> us, ta, tc;  // per column of an object
  std::vector<std::int32_t> sxs;
  std::vector<std::uint32_t> words, keep;  // an object's row of samples and where it takes none
};

// A frame's working memory: one band per thread of a split frame.
struct ComposeBuffers {
  std::array<ComposeBand, 2> bands;
};

// Whether the HUD anchor object (32 x 32 at (200, 8), priority 0, a screen
// object) is present: then the HUD regions stick to the frame's edges and
// take their sizes; otherwise all sizes act as 100 percent.
[[nodiscard]] bool hud_edge_anchored(const SceneObjects& objects);

// The whole frame into `frame` (resized to width x height), with the
// working memory of `buffers`. With a HUD cache the scaled HUD map is kept
// across frames and rebuilt only when its key or the HUD layer's content
// changes. Frames of 345600 pixels or more are split over two threads when
// possible.
void compose_frame_into(const FrameInputs& in, HudCache* hud_cache, ComposeBuffers& buffers, EnhancedFrame& frame);

// Tests only: with `scalar` set, pixels are composed one at a time and each
// object row gathers its own texels (the reference for the faster paths).
void set_scalar_compose_for_tests(bool scalar);
// Tests only: whether blocks of sixteen pixels may be used where the
// processor can (the reference for them being blocks of eight).
void set_sixteen_blocks_for_tests(bool allowed);

// The same into a new frame with fresh working memory.
[[nodiscard]] EnhancedFrame compose_frame(const FrameInputs& in, HudCache* hud_cache);

// Rows [first, end) into `rows` (exactly those rows). `hud_map` is the
// scaled HUD map of the frame or none to compute the HUD per pixel.
void compose_rows(const FrameInputs& in, const HudMap* hud_map, std::uint64_t first, std::uint64_t end,
                  std::span<std::uint16_t> rows, ComposeBand& band);

}  // namespace corvanta
