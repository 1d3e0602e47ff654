// Objects between captures: culled objects made on a fork by the guest's own
// placement code, objects moved from one scene's projection into another's,
// interpolated between two bracketing scenes and zoomed for presentation.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/object_projection.h"

namespace gba {
struct Machine;
struct MemMap;
}  // namespace gba

namespace corvanta {

// A culled object made on a fork by the guest's own placement code and
// decoded from the spare OAM slot 127: nothing when the owner has no anchor
// (anchored) or no object node; errors are the upload's failure texts.
[[nodiscard]] Result<std::optional<ProjectedObject>> project_object(ObjectUpload& upload, gba::Machine& machine,
                                                                    ProjectionKind kind);

// The bitmaps of every object that is not re-projected decoded again from
// its OAM slot of `state`, and the HUD layer rebuilt; unchanged on error.
[[nodiscard]] Result<void> refresh_objects(SceneObjects& objects, const gba::MemMap& state);

// A screen position (guest pixels) of scene A moved into scene B's
// projection; unchanged when either IWRAM is shorter than 0x68 bytes.
[[nodiscard]] std::pair<double, double> reproject_point(std::pair<double, double> point,
                                                        std::span<const std::uint8_t> from_iwram,
                                                        std::span<const std::uint8_t> to_iwram);

// B's objects moved toward their partners in the older scene A, into `out`;
// alpha is B's weight, shift the presentation's camera shift (16.16).
// `partners` receives A's objects in B's projection. Both lists keep their
// memory from call to call.
void interpolate_objects_into(SceneObjects& out, std::vector<ProjectedObject>& partners, const SceneObjects& b,
                              const SceneObjects& a, const gba::MemMap& a_state, const gba::MemMap& b_state,
                              double alpha, std::pair<std::int32_t, std::int32_t> shift);

// The same as a new list.
[[nodiscard]] SceneObjects interpolate_objects(const SceneObjects& b, const SceneObjects& a, const gba::MemMap& a_state,
                                               const gba::MemMap& b_state, double alpha,
                                               std::pair<std::int32_t, std::int32_t> shift);

// World objects scaled about the guest point (120, 120), in place.
void zoom_objects(SceneObjects& objects, double zoom);

}  // namespace corvanta
