// Records of the scene's objects: the guest's sprites as captured, decoded
// and placed for the wide frame, the object records gathered while a scene
// is uploaded, and the presentation geometry of the Enhanced frame.
#pragma once

#include <cstdint>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/common/flat_map.h"

namespace gba {
struct Machine;
}

namespace corvanta {

// One pixel of a layer or object bitmap; a transparent pixel is all zero.
struct LayerPixel {
  std::uint16_t opaque = 0;  // 1 opaque, 0 transparent
  std::uint16_t colour = 0;  // 15-bit colour, red in bits 0-4, bit 15 clear
  bool operator==(const LayerPixel&) const = default;
};

using SharedPixels = std::shared_ptr<const std::vector<LayerPixel>>;

// A sprite's own pixels before flips and the affine transform.
struct SourceBitmap {
  std::vector<LayerPixel> pixels;  // row by row
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

// The person or vehicle an object belongs to.
struct ObjectRoot {
  std::uint32_t parent = 0;
  std::uint32_t position = 0;  // guest address of the world position record
  std::pair<double, double> world{};   // world units
  std::pair<double, double> motion{};  // screen position, guest pixels (the root anchor)
  bool vehicle = false;
};

// Set by the presentation on the player sprite only.
struct ObjectRotation {
  std::pair<double, double> centre{};  // guest pixels
  std::pair<double, double> axes{};    // the object's scale pair
  double sin = 0;
  double cos = 1;
};

struct AffineParams {
  double pa = 1, pb = 0, pc = 0, pd = 1;  // OAM parameters / 256
};

// One object of a scene.
struct ProjectedObject {
  std::optional<double> facing;  // 1/1024 of a turn, world objects only
  std::optional<ObjectRotation> rotation;
  std::optional<std::pair<double, double>> world;  // screen position of the world anchor
  std::optional<AffineParams> affine;
  std::optional<ObjectRoot> root;
  SharedPixels bitmap;  // width x height, row by row
  std::uint64_t id = 0;
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t slot = 0;   // OAM slot 0..127
  std::uint64_t order = 0;  // among equal priorities, lower is in front
  std::pair<double, double> correction{};
  std::pair<double, double> scale{};  // (0, 0) for a screen object
  double zoom = 1;
  std::shared_ptr<const SourceBitmap> source;
  std::uint32_t node = 0;
  std::uint32_t owner = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool hflip = false;
  bool vflip = false;
  std::uint16_t priority = 0;
  bool reprojected = false;
  bool semi_transparent = false;
  bool hires = false;
  std::uint8_t depth = 0;
};

inline constexpr std::uint64_t kHudLayerWidth = 240;
inline constexpr std::uint64_t kHudLayerHeight = 160;

// A scene's objects with its shared 240 x 160 HUD layer.
struct SceneObjects {
  std::vector<ProjectedObject> list;
  SharedPixels hud_layer;
};

// A checked world anchor of an object owner.
struct ObjectAnchor {
  double facing = 0;
  std::pair<double, double> correction{};
  std::pair<double, double> scale{};
  std::pair<double, double> world{};
};

struct ScreenPlacement {
  std::uint32_t owner = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct WorldPlacement {
  ObjectAnchor anchor;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t owner = 0;
};

// Memory the objects of later captures take: shared pixel buffers that
// nothing else holds any more are filled again instead of allocated, and an
// emptied object list is filled by the next walk.
struct ObjectRoom {
  std::vector<std::shared_ptr<SourceBitmap>> sources;
  std::vector<std::shared_ptr<std::vector<LayerPixel>>> bitmaps;  // the objects'
  // The HUD layers', apart: all of one size, larger than any object's, so
  // that neither kind grows the other's buffers.
  std::vector<std::shared_ptr<std::vector<LayerPixel>>> hud_layers;
  std::vector<ProjectedObject> list;
  std::size_t next_source = 0;  // where the search for a free buffer starts
  std::size_t next_bitmap = 0;
  std::size_t next_hud_layer = 0;
};

// A buffer of `pool` that nothing else holds (a new one when all are held).
template <class T>
std::shared_ptr<T>& free_shared(std::vector<std::shared_ptr<T>>& pool, std::size_t& next) {
  const std::size_t n = pool.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (next + k) % n;
    if (pool[i].use_count() == 1) {
      next = i + 1;
      return pool[i];
    }
  }
  pool.push_back(std::make_shared<T>());
  next = 0;
  return pool.back();
}

// One checked world anchor as the object export writes it: frame, anchor
// and position record addresses, world x and y, camera x and y, scale x and
// y (the words), the guest's placement and the continuous one.
struct AnchorRow {
  std::uint64_t frame = 0;
  std::uint32_t anchor = 0;
  std::uint32_t position = 0;
  std::int32_t world_x = 0, world_y = 0;
  std::int32_t camera_x = 0, camera_y = 0;
  std::int32_t scale_x = 0, scale_y = 0;
  std::int32_t x = 0, y = 0;
  double continuous_x = 0, continuous_y = 0;
};

// The row as a line of the export's anchors.csv.
[[nodiscard]] std::string anchor_row_text(const AnchorRow& row);

// The object records of a pending capture.
struct ObjectUpload {
  std::vector<AnchorRow> anchor_rows;
  std::vector<ProjectedObject> extras;       // re-projected objects, in the order made
  std::vector<std::string> wide_failures;    // also the building pass's "buildings: {}" texts
  FlatMap<std::uint32_t, ScreenPlacement> screen_placements;  // by node
  FlatMap<std::uint32_t, ObjectAnchor> anchors;                // by owner
  FlatMap<std::uint32_t, WorldPlacement> world_placements;     // by node
  ObjectRoom room;
  bool wide = false;
};

// An object root recorded at a guest root hook, kept for the whole run.
struct RootEntry {
  std::uint64_t frame = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> world;  // 16.16
  std::uint32_t parent = 0;
  std::uint32_t position = 0;
  std::uint32_t expected = 0;
  bool vehicle = false;
};

using ObjectRootMap = FlatMap<std::uint32_t, RootEntry>;

// The run's object ids by descriptor node.
using ObjectIdMap = FlatMap<std::uint32_t, std::uint64_t>;

// The Enhanced frame's geometry: (720, 480, 3, 0) or (854, 480, 3, 67).
struct PresentationGeometry {
  std::uint64_t width = 720;
  std::uint64_t height = 480;
  std::uint64_t scale = 3;   // output pixels per guest pixel
  std::uint64_t offset = 0;  // output column of guest x 0
  bool operator==(const PresentationGeometry&) const = default;
};

inline constexpr PresentationGeometry kOriginalGeometry{720, 480, 3, 0};
inline constexpr PresentationGeometry kWideGeometry{854, 480, 3, 67};

// width x height 15-bit pixels, row by row.
using EnhancedFrame = std::vector<std::uint16_t>;

// The compositor's cache of the scaled HUD map: its key holds every input
// of the map but the HUD layer, which the cache compares by content.
struct HudCacheKey {
  PresentationGeometry geometry;  // size, scale and the offset the regions shift by
  std::uint8_t radar = 0, status = 0, messages = 0;  // HudSize indices
  bool edge_anchored = false;
  bool operator==(const HudCacheKey&) const = default;
};

// The scaled HUD of a whole frame: per pixel its colour | 0x8000 where
// opaque, 0 where not; per row whether any pixel is opaque.
struct HudMap {
  std::vector<std::uint16_t> texels;  // width x height
  std::vector<std::uint8_t> rows_drawn;
};

// A source column or row, when the output column or row shows one.
struct HudMapEntry {
  bool present = false;
  std::uint32_t index = 0;
};

struct HudRegionMap {
  std::vector<HudMapEntry> columns;  // one per output column
  std::vector<HudMapEntry> rows;     // one per output row
};

// Radar, status and messages, in this order.
struct HudLayout {
  std::array<HudRegionMap, 3> regions;
};

struct HudCache {
  std::uint64_t hits = 0;
  std::uint64_t rebuilds = 0;
  std::optional<HudCacheKey> key;
  SharedPixels layer;  // the HUD layer the map was built from
  std::shared_ptr<HudMap> map;  // rebuilt in place when no frame holds it
  HudLayout layout;             // the scaled layout's room
};

// The object step of the building pass at every hooked key of a pending
// capture. Acts at the object upload keys; every other key is ok.
[[nodiscard]] Result<void> record_object_upload(ObjectUpload& upload, gba::Machine& machine, std::uint32_t key);

}  // namespace corvanta
