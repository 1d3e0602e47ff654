// Presentation choices shared by the options file, the command line, the
// menus, the renderer and replays.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvanta {

enum class RendererMode { Enhanced, Original };
enum class TextureMode { Perspective, Affine };
enum class AspectMode { Original, Wide };
// Sizes of a HUD region: 50, 65, 75, 85 and 100 percent.
enum class HudSize { Half, Small, Medium, Large, Original };

// Every value of each choice, in declaration order: readers look a text up
// among the written forms below.
inline constexpr RendererMode kRendererModes[] = {RendererMode::Enhanced, RendererMode::Original};
inline constexpr TextureMode kTextureModes[] = {TextureMode::Perspective, TextureMode::Affine};
inline constexpr AspectMode kAspectModes[] = {AspectMode::Original, AspectMode::Wide};
inline constexpr HudSize kHudSizes[] = {HudSize::Half, HudSize::Small, HudSize::Medium, HudSize::Large,
                                        HudSize::Original};

struct HudSettings {
  HudSize radar = HudSize::Original;
  HudSize status = HudSize::Original;
  HudSize messages = HudSize::Original;
  bool operator==(const HudSettings&) const = default;
};

struct PresentationSettings {
  RendererMode renderer = RendererMode::Enhanced;
  TextureMode textures = TextureMode::Perspective;
  HudSettings hud;
  AspectMode aspect = AspectMode::Wide;
  bool operator==(const PresentationSettings&) const = default;
};

constexpr std::string_view renderer_mode_text(RendererMode m) {
  return m == RendererMode::Enhanced ? "Enhanced" : "Original";
}
constexpr std::string_view texture_mode_text(TextureMode m) {
  return m == TextureMode::Perspective ? "Perspective" : "Affine";
}
constexpr std::string_view aspect_mode_text(AspectMode m) { return m == AspectMode::Original ? "Original" : "Wide"; }

// One line for event logs: "Settings { renderer: Enhanced, textures:
// Perspective, hud: Settings { radar: Original, ... }, aspect: Wide }".
std::string debug_text(const PresentationSettings& settings);

constexpr int hud_size_percent(HudSize s) {
  switch (s) {
    case HudSize::Half: return 50;
    case HudSize::Small: return 65;
    case HudSize::Medium: return 75;
    case HudSize::Large: return 85;
    case HudSize::Original: return 100;
  }
  return 100;
}

}  // namespace corvanta
