// The guest's sprites as scene objects: one OAM slot decoded into the
// sprite's own pixels and the pixels the handheld shows, the guest's object
// chain walked at capture completion and classified into world and screen
// objects, roots and ids across captures, and the HUD layer and reference
// picture of a captured graphics state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/common/error.h"
#include "src/wideview/object_projection.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

// Guest data of the object chain and the camera words.
inline constexpr std::uint32_t kObjectChainHead = 0x0201D6C4;
inline constexpr std::size_t kMaxObjectNodes = 128;
inline constexpr std::uint32_t kVehicleRootKey = 0x08016EF1;
inline constexpr std::uint32_t kOnFootRootKey = 0x080270B7;
inline constexpr std::uint64_t kRootMaxAge = 120;

// One OAM slot of a graphics state: an object, nothing (the slot shows no
// sprite) or "Unsupported OBJ effect/mosaic slot {}". With `room` its pixels
// go into free buffers of the room.
[[nodiscard]] Result<std::optional<ProjectedObject>> decode_oam_object(const gba::MemMap& state, unsigned slot,
                                                                     ObjectRoom* room = nullptr);

// Background 1 of a graphics state as a 240 x 160 layer (a new shared value,
// or a free buffer of `room`).
[[nodiscard]] SharedPixels build_hud_layer(const gba::MemMap& state, ObjectRoom* room = nullptr);

// The objects with the state's HUD layer.
[[nodiscard]] SceneObjects build_object_list(std::vector<ProjectedObject> list, const gba::MemMap& state);

// The state's I/O registers, VRAM, palette and OAM drawn by the machine's
// own scanline renderer on a fresh bus with DISPCNT `dispcnt`, no colour
// effects and, when given, palette entry 0 replaced: 240 x 160 pixels.
[[nodiscard]] std::vector<std::uint16_t> scratch_render(const gba::MemMap& state, std::uint16_t dispcnt,
                                                        std::optional<std::uint16_t> backdrop);

// The state drawn by the machine's own scanline renderer in mode 1 with only
// the given layers (DISPCNT bits 8-12), no colour effects and the given
// backdrop colour: 240 x 160 pixels.
[[nodiscard]] std::vector<std::uint16_t> reference_render(const gba::MemMap& state, std::uint16_t layer_bits,
                                                          std::uint16_t backdrop);

// Guest placement arithmetic of one axis (w world 16.16, o offset byte,
// b bounds, s scale 16.16, c camera 16.16).
struct AnchorProjection {
  std::int32_t integer = 0;  // the guest's own placement
  double continuous = 0;     // with the camera's fraction
};
[[nodiscard]] AnchorProjection project_anchor(std::int32_t w, std::int32_t o, std::int32_t b, std::int32_t s,
                                              std::int32_t c);
// Screen position of world point (wx, wy) with the camera, bounds and scale
// words of `iwram` (at least 0x68 bytes).
[[nodiscard]] std::pair<double, double> world_to_screen(std::span<const std::uint8_t> iwram, std::int32_t wx,
                                                        std::int32_t wy);

// The capture's objects at completion: the chain checked against OAM, every
// slot decoded and classified, re-projected extras merged, the HUD layer.
// With `room` the list and the pixels take the room's memory.
[[nodiscard]] Result<SceneObjects> walk_object_chain(const ObjectUpload& upload, const gba::MemMap& state,
                                                     ObjectRoom* room = nullptr);

// Root hooks, with or without a pending capture; they never fail.
void root_hook_vehicle(ObjectRootMap& roots, const gba::Machine& machine);
void root_hook_on_foot(ObjectRootMap& roots, const gba::Machine& machine);

// The root an entry describes, when it still checks out in `state`.
[[nodiscard]] std::optional<ObjectRoot> resolve_root(std::uint32_t key, const RootEntry& entry,
                                                     const gba::MemMap& state);
void attach_object_roots(std::vector<ProjectedObject>& list, const ObjectRootMap& roots, const gba::MemMap& state);
void assign_object_ids(std::vector<ProjectedObject>& list, const ObjectIdMap& ids);

// Which culled objects the hooks re-project.
enum class ProjectionKind { Screen, Anchored };

// Re-projection of a culled object on a machine fork. Until it exists the
// seam gives no object; null restores that.
using ProjectObjectFn = Result<std::optional<ProjectedObject>> (*)(ObjectUpload& upload, gba::Machine& machine,
                                                                   ProjectionKind kind);
void set_project_object(ProjectObjectFn fn);

// ---- Diagnostics: the pool-write trace and the object export ----

// The guest's object pool in EWRAM.
inline constexpr std::uint32_t kObjectPoolFirst = 0x0201CEC0;
inline constexpr std::uint32_t kObjectPoolLast = 0x0201D6BF;

// The pool-write trace lives in a slot of this thread: off, or a list of
// rows (frame, pc, lr, address, width, value, r0..r12).
void start_pool_write_trace();
void stop_pool_write_trace();
void record_pool_write(const gba::Machine& machine, std::uint32_t address, std::uint32_t width, std::uint32_t value);
// The rows joined by line feeds; empty when off or empty.
[[nodiscard]] std::string pool_write_trace_text();

// Write entries of the scene-replay fork table: a write starting inside the
// pool is recorded, then every write is made.
void pool_write_watch8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void pool_write_watch16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void pool_write_watch32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;

struct ObjectSample {
  bool found = false;
  std::uint16_t colour = 0;
  std::uint16_t priority = 0;
};

// The object's texel at screen point (x, y); transparent outside it.
[[nodiscard]] LayerPixel sample_object_pixel(const ProjectedObject& object, double x, double y);
// The front opaque object at (x, y): lowest priority, then lowest draw order.
[[nodiscard]] ObjectSample sample_objects_at(std::span<const ProjectedObject> objects, double x, double y);

// A layer's coverage from its pictures over a black and a white backdrop.
[[nodiscard]] std::vector<LayerPixel> opacity_from_backdrops(std::vector<std::uint16_t> on_black,
                                                             std::vector<std::uint16_t> on_white);
// The coverage of backgrounds first .. last - 1.
[[nodiscard]] std::vector<std::vector<LayerPixel>> bg_layer_coverage(const gba::MemMap& bus, unsigned first,
                                                                     unsigned last);

// Writes the object export of a captured scene into the new directory `dir`
// (memories, pool writes, anchors, slot classification, reference picture,
// checks) after proving the object sampler and the layer priorities against
// the handheld's own pictures; returns the slot objects.
[[nodiscard]] Result<SceneObjects> export_objects(const ObjectUpload& tracker, const gba::MemMap& bus,
                                                  const std::filesystem::path& dir);

}  // namespace corvanta
