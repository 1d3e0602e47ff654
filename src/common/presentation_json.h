// JSON form of the presentation settings in replay records. Both records
// are named "Settings" in error texts; the enumerations are their variant
// names ("Enhanced", "Wide", "Half", ...).
#pragma once

#include "src/common/json_record.h"
#include "src/common/presentation.h"

namespace corvanta {

constexpr auto json_enum(const RendererMode*) { return json::enum_names("Enhanced", "Original"); }
constexpr auto json_enum(const TextureMode*) { return json::enum_names("Perspective", "Affine"); }
constexpr auto json_enum(const AspectMode*) { return json::enum_names("Original", "Wide"); }
constexpr auto json_enum(const HudSize*) { return json::enum_names("Half", "Small", "Medium", "Large", "Original"); }

constexpr auto json_record(const HudSettings*) {
  using namespace json;
  return record<HudSettings>("Settings", field("radar", &HudSettings::radar), field("status", &HudSettings::status),
                             field("messages", &HudSettings::messages));
}

constexpr auto json_record(const PresentationSettings*) {
  using namespace json;
  return record<PresentationSettings>("Settings", field("renderer", &PresentationSettings::renderer),
                                      field("textures", &PresentationSettings::textures),
                                      field("hud", &PresentationSettings::hud),
                                      field("aspect", &PresentationSettings::aspect));
}

}  // namespace corvanta
