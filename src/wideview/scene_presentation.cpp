// The presentation step of the camera preview: the held scenes six frames
// behind the guest, interpolated, moved to the nearest presentable time,
// composed into the Enhanced frame, with the player sprite's aim published.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/common/hash.h"
#include "src/common/json.h"
#include "src/game/control_context.h"
#include "src/game/guest_ram.h"
#include "src/platform/clock.h"
#include "src/wideview/camera_preview.h"
#include "src/wideview/frame_compositor.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/material_raster.h"
#include "src/wideview/object_reprojection.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

constexpr std::uint64_t kPresentationDelay = 6;
// With a last match at frame 100, the scene counts as stale from frame 113 on, unless a capture
// that started by frame 112 is still pending.
constexpr std::uint64_t kStaleFrames = 13;
// Sixteen halvings cut an interval of at most 1 down to 1/65536 or less.
constexpr int kClampHalvings = 16;

// The test compares a with max - b before adding, so the sum cannot wrap. A wrapped deadline would
// be a small number, and a pending capture would look as if it had started too late.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Compares the half-open range [first, end). A buffer shorter than end counts as different, which
// keeps the iterators within both buffers.
bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t first, std::size_t end) {
  return a.size() >= end && b.size() >= end && std::equal(a.begin() + first, a.begin() + end, b.begin() + first);
}

// Converting NaN or an out-of-range double to an integer is undefined in C++, so those cases are
// settled before the cast. NaN gives 0, 2.5 gives 3 and -2.5 gives -3.
std::int32_t round_saturated(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// The scenes held for presentation, oldest first, into `scenes`.
void held_scenes(CameraPreview& p, std::vector<SceneRecord*>& scenes) {
  // The pointers lead into p.history, p.previous and p.current, so they hold only until one of
  // those changes. A caller that changes them has to fill the list again.
  scenes.clear();
  for (SceneRecord& s : p.history) scenes.push_back(&s);
  if (p.previous) scenes.push_back(&*p.previous);
  if (p.current) scenes.push_back(&*p.current);
}

// The camera offset and the view-limited shift of a presentation alpha.
struct Placement {
  CameraOffset offset{};           // dx, dy, dz before the view limits
  // The x and y of the offset after view_limits, or unchanged when the scene has no ground map.
  std::pair<std::int32_t, std::int32_t> shift{};
  // 1 stands for the later scene's own camera, 0 for the earlier one's.
  double alpha = 1;

  CameraOffset material_offset() const { return {shift.first, shift.second, offset[2]}; }
};

// The offset leads from b's camera back toward a's. With a at 1000, b at 1400 and alpha 0.25 it is
// -400 * 0.75 = -300. Without an earlier scene it stays zero.
Placement place(const SceneRecord* a, const SceneRecord& b, double alpha, const PresentationGeometry& geometry) {
  Placement p;
  p.alpha = alpha;
  if (a)
    for (std::size_t i = 0; i < 3; ++i)
      p.offset[i] = round_saturated((static_cast<double>(a->camera[i]) - b.camera[i]) * (1 - alpha));
  p.shift = {p.offset[0], p.offset[1]};
  if (b.ground_map) {
    // The ratio of b's camera[2] to its interpolated value: 1000 with an offset of 250 gives 1000
    // / 1250 = 0.8. render_frame computes the zoom for the objects with the same formula, and the
    // two have to agree or ground and sprites would drift apart.
    const double zoom = static_cast<double>(b.camera[2]) / (static_cast<double>(b.camera[2]) + p.offset[2]);
    p.shift = view_limits(*b.ground_map, *b.graphics, geometry, p.shift, zoom);
  }
  return p;
}

// Halves [good, bad] 16 times toward the presentable edge.
double clamp_search(double good, double bad, const std::function<bool(double)>& presentable) {
  for (int i = 0; i < kClampHalvings; ++i) {
    const double m = (good + bad) / 2;
    (presentable(m) ? good : bad) = m;
  }
  // This is a point that passed the test, or the caller's own starting point if none did. The
  // midpoint is not returned because it may lie on the wrong side of the edge.
  return good;
}

// The live state against the newest scene, for the stale_state event.
std::string stale_reason(const CameraPreview& p, const gba::MemMap& bus) {
  const gba::MemMap& g = *p.current->graphics;
  // In each field but the last, true means that the scene's copy still equals the live bytes, so
  // the false ones show what went stale. The last field tells whether a capture is under way.
  return fmt::format("camera={} bounds={} controls={} vram={} oam={} palette={} pending={}",
                     same_bytes(g.iwram, bus.iwram, 0x14, 0x20), same_bytes(g.iwram, bus.iwram, 0x50, 0x70),
                     same_bytes(g.io, bus.io, 0x08, 0x50), g.vram == bus.vram, g.oam == bus.oam,
                     g.palette == bus.palette, p.pending.has_value());
}

// Turns the player's on-foot sprite toward the mouse-aim direction.
void turn_player(SceneObjects& objects, const gba::MemMap& bus) {
  const PresentedAim aim = presented_aim();
  // An aim that was published for another player record is ignored, so a stale direction cannot
  // turn a new player sprite.
  if (!aim.valid || guest::ewram_word(bus.ewram, kPlayerRecordPointer) != aim.player_record) return;
  for (ProjectedObject& o : objects.list) {
    if (!o.root || o.root->parent != aim.player_record || o.root->vehicle || !o.facing) continue;
    if (!(o.scale.first > 0 && o.scale.second > 0)) continue;
    // Angles count 1024 steps to a full turn. An aim of 256 against a facing of 0 gives a quarter
    // turn, so s is 1 and c is 0.
    const double theta = (static_cast<double>(aim.angle) - *o.facing) * 2 * std::numbers::pi / 1024;
    const double s = std::sin(theta), c = std::cos(theta);
    // Both tests are needed to spot a turn of nothing: at half a turn the sine is also 0, but the
    // cosine is -1.
    if (std::abs(s) < 1e-9 && std::abs(c - 1) < 1e-9) continue;
    o.rotation = ObjectRotation{o.root->motion, o.scale, s, c};
  }
}

// Where the on-foot player sprite was drawn, when it was.
AimPresentation aim_presentation(const SceneObjects& objects, const gba::MemMap& bus,
                                 const PresentationGeometry& geometry, std::pair<std::int32_t, std::int32_t> shift) {
  AimPresentation aim;
  aim.frame_width = static_cast<std::uint32_t>(geometry.width);
  aim.frame_height = static_cast<std::uint32_t>(geometry.height);
  if (classify_control_context(bus) != ControlContext::OnFoot) return aim;
  const auto player = guest::ewram_word(bus.ewram, kPlayerRecordPointer);
  if (!player) return aim;
  const auto position = guest::ewram_word(bus.ewram, *player + 0x18);
  // The pointer must reach at least the start of EWRAM, and both words behind it must be readable.
  // They serve only as a test here: the world position comes from the sprite's root below.
  if (!position || *position < 0x02000000 || !guest::ewram_word(bus.ewram, *position) ||
      !guest::ewram_word(bus.ewram, *position + 4)) {
    return aim;
  }
  for (const ProjectedObject& o : objects.list) {
    if (!o.root || o.root->parent != *player || o.root->vehicle) continue;
    const auto [sx, sy] = o.scale;
    if (!(sx > 0 && sy > 0)) continue;
    const double scale = static_cast<double>(geometry.scale);
    aim.found = true;
    // The shift is in 1/65536 units. With scale 4, offset 0, motion 120, sx 1 and a shift of
    // 65536, x is 4 * (120 - 1) = 476. Only x adds the geometry's offset.
    aim.presented_x = static_cast<double>(geometry.offset) + scale * (o.root->motion.first - shift.first * sx / 65536);
    aim.presented_y = scale * (o.root->motion.second - shift.second * sy / 65536);
    aim.world_x = o.root->world.first;
    aim.world_y = o.root->world.second;
    aim.scale_x = scale * sx;
    aim.scale_y = scale * sy;
    aim.player_record = *player;
    // The first matching sprite decides, whereas turn_player goes on to turn each match.
    break;
  }
  return aim;
}

// Steps 9: the live blend registers into the newest scene, and into older
// scenes while a brightness effect is on; palette refreshes follow the
// newest scene. False after a fallback.
bool follow_live_registers(CameraPreview& p, const gba::MemMap& bus, bool palette_refreshed, std::uint64_t frame) {
  if (!p.current || bus.io.size() < 0x56) return true;
  SceneRecord& current = *p.current;
  // These six bytes are the GBA registers BLDCNT, BLDALPHA and BLDY.
  std::copy(bus.io.begin() + 0x50, bus.io.begin() + 0x56, current.graphics->io.begin() + 0x50);
  // The top two bits of BLDCNT's low byte select the effect; 2 is brighten and 3 is darken, so bit
  // 7 is set for both.
  const bool brightness = bus.io[0x50] & 0x80;
  // The scenes older than the newest: every held scene but the last.
  std::vector<SceneRecord*>& older = p.buffers.scenes;
  // p.current is set here and held_scenes puts it last, so pop_back removes exactly the newest
  // scene. The list is shared scratch space, which is why render_frame fills it again afterwards.
  held_scenes(p, older);
  older.pop_back();
  for (SceneRecord* s : older) {
    if (brightness) {
      std::copy(bus.io.begin() + 0x50, bus.io.begin() + 0x56, s->graphics->io.begin() + 0x50);
    } else {
      // An earlier brightness effect may have overwritten these registers with live values, so the
      // scene's own are put back, low byte first: 0x12345678 becomes 78, 56, 34, 12.
      for (int i = 0; i < 4; ++i) s->graphics->io[0x50 + i] = static_cast<std::uint8_t>(s->blend >> (8 * i));
      s->graphics->io[0x54] = static_cast<std::uint8_t>(s->bldy);
      s->graphics->io[0x55] = static_cast<std::uint8_t>(s->bldy >> 8);
    }
    if (palette_refreshed && s->graphics->palette != current.graphics->palette) {
      s->graphics->palette = current.graphics->palette;
      // The objects are refreshed after the palette copy, so they are worked out from the new
      // colours. A failure ends the loop at once, and render_frame then returns no picture.
      if (auto r = refresh_objects(s->objects, *s->graphics); !r) {
        fall_back(p, frame, r.error().message);
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// Returns a view of p.buffers.frame, which the next composed frame overwrites, or nothing when the
// original output is to be shown. Each call raises either original_frames or preview_frames. The
// menu, palette and staleness checks come before the renderer choice, so scenes are also kept up
// to date while the original output is selected.
std::optional<std::span<const std::uint16_t>> render_frame(CameraPreview& p, const gba::MemMap& bus,
                                                          const PresentationSettings& settings) {
  const std::uint64_t frame = bus.frames;
  p.aim.found = false;
  p.wide = settings.aspect == AspectMode::Wide;
  if (!p.last_settings || *p.last_settings != settings) {
    log_event(p, frame, "settings", debug_text(settings));
    p.last_settings = settings;
  }
  const std::uint16_t dispcnt = read_le16(bus.io, 0);
  // In DISPCNT this asks for mode 1 with BG0 on, and BG2, sprites, the OBJ window and forced blank
  // off. BG1 and BG3 are not looked at: 0x0301 passes, while 0x1101, with sprites on, does not.
  if ((dispcnt & 0x9587) == 0x0101) {
    // The status is compared before it is set, so a stay in the menu is logged once and not on
    // each frame.
    if (p.status != "Original menu") log_event(p, frame, "menu", "guest menu display");
    reset_presentation(p);
    p.status = "Original menu";
    ++p.original_frames;
    return std::nullopt;
  }
  bool palette_refreshed = false;
  // When only the colours changed, the scene takes them over in place. Otherwise a long palette
  // fade would count as unmatched frames below and end in a timeout.
  if (p.current && p.current->graphics->palette != bus.palette && scene_key_equal(*p.current, bus)) {
    p.current->graphics->palette = bus.palette;
    if (auto r = refresh_objects(p.current->objects, *p.current->graphics); !r)
      fall_back(p, frame, r.error().message);
    else
      palette_refreshed = true;
  }
  if (p.pending && frame > p.pending->start_frame + kCaptureTimeoutFrames) fall_back(p, frame, "Capture timeout");
  if (p.current) {
    const bool matched = scene_key_equal(*p.current, bus) && p.current->graphics->palette == bus.palette;
    if (matched) p.last_match_frame = frame;
    // If the frame counter stands before the last match, the unsigned difference would wrap to a
    // huge number and force a timeout, so it becomes 0.
    const std::uint64_t unmatched = frame > p.last_match_frame ? frame - p.last_match_frame : 0;
    const bool capture_expected =
        p.pending && p.pending->start_frame <= saturating_add(p.last_match_frame, kStaleFrames - 1);
    if (!matched && unmatched >= kStaleFrames && !capture_expected) {
      log_event(p, frame, "stale_state", stale_reason(p, bus));
      // Bits 0 to 2 must select mode 1 and bit 15, the OBJ window, must be off.
      fall_back(p, frame, "Scene refresh timeout");
    } else if ((dispcnt & 0x8007) != 1) {
      fall_back(p, frame, "Display mode/OBJ-window transition");
    }
  }
  if (settings.renderer != RendererMode::Enhanced) {
    ++p.original_frames;
    p.status = "Original output selected";
    return std::nullopt;
  }
  if (p.status == "Original output selected") p.status = "Camera preview: waiting";
  const std::uint64_t render_start = platform::monotonic_nanos();
  if (!follow_live_registers(p, bus, palette_refreshed, frame)) {
    ++p.original_frames;
    return std::nullopt;
  }

  // Scene choice.
  std::vector<SceneRecord*>& scenes = p.buffers.scenes;
  held_scenes(p, scenes);
  if (scenes.empty()) {
    ++p.original_frames;
    return std::nullopt;
  }
  // The target does not go back behind the time already shown. At frame 100 it is 94, but after a
  // picture for time 95.5 it stays at 95.5.
  const double target =
      std::max(p.presentation_time, static_cast<double>(frame > kPresentationDelay ? frame - kPresentationDelay : 0));
  std::size_t b_index = scenes.size() - 1;
  bool alone = true;
  // Picks the first scene at or after the target and pairs it with the one before. With scenes 90,
  // 96 and 102, target 94 gives a = 90, b = 96 and alpha 4/6. A target past 102 shows 102 alone,
  // and one at or before 90 shows 90 alone.
  for (std::size_t i = 0; i < scenes.size(); ++i) {
    if (static_cast<double>(scenes[i]->frame) >= target) {
      b_index = i;
      alone = i == 0;
      break;
    }
  }
  const SceneRecord& b = *scenes[b_index];
  const SceneRecord* a = alone ? nullptr : scenes[b_index - 1];
  // The lower bound of 1 avoids a division by zero if both scenes carry the same frame number.
  const double span = a ? std::max(1.0, static_cast<double>(b.frame) - static_cast<double>(a->frame)) : 1;
  double alpha = 1;
  if (a) alpha = std::min(1.0, std::max(0.0, target - static_cast<double>(a->frame)) / span);
  const PresentationGeometry geometry = p.wide ? kWideGeometry : kOriginalGeometry;
  const MaterialGeometry material_geometry{geometry.width, geometry.height, geometry.scale, geometry.offset};

  const std::uint64_t geometry_start = platform::monotonic_nanos();
  Placement placed = place(a, b, alpha, geometry);
  auto layer = material_layer(p.material_cache, b.buildings, placed.material_offset(), material_geometry,
                              settings.textures);
  bool clamped = false;
  const bool moved = placed.shift != std::pair<std::int32_t, std::int32_t>{0, 0} || placed.offset[2] != 0;
  if (!layer && a && moved) {
    const auto presentable = [&](double at) {
      return materials_presentable(b.buildings, place(a, b, at, geometry).material_offset(), material_geometry);
    };
    const double wanted = alpha;
    // The wanted alpha has just failed, so it is the bad end. The search from 1 finds the nearest
    // usable time after it.
    const double up = clamp_search(1, wanted, presentable);
    double chosen = up;
    // The alpha of the time already shown. The downward search starts here, so a clamp cannot make
    // the picture run backwards.
    const double lo = std::clamp((p.presentation_time - static_cast<double>(a->frame)) / span, 0.0, 1.0);
    if (lo <= wanted && presentable(lo)) {
      const double down = clamp_search(lo, wanted, presentable);
      // The closer candidate wins, and a tie goes to the earlier time.
      if (wanted - down <= up - wanted) chosen = down;
    }
    placed = place(a, b, chosen, geometry);
    // The scene time, the object interpolation and the blend count below read alpha, so they
    // follow the clamped time.
    alpha = chosen;
    layer = material_layer(p.material_cache, b.buildings, placed.material_offset(), material_geometry,
                           settings.textures);
    clamped = layer.has_value();
  }

  std::optional<std::span<const std::uint16_t>> pixels;
  double scene_time = static_cast<double>(b.frame);
  if (layer) {
    p.geometry += platform::monotonic_nanos() - geometry_start;
    if (a) scene_time = static_cast<double>(a->frame) + (static_cast<double>(b.frame) - a->frame) * alpha;
    const std::int32_t dz = placed.offset[2];
    const double zoom = dz == 0 ? 1 : static_cast<double>(b.camera[2]) / (static_cast<double>(b.camera[2]) + dz);
    if (p.files.camera_frames.is_open()) {
      const auto f = [](double v) { return json::diagnostic_f64_text(v); };
      write_row(p.files.camera_frames, "{},{},{},{},{},{},{},{},{},{}\n", frame, b.frame, f(alpha), b.camera[2],
                std::int64_t{b.camera[2]} + dz, f(zoom), placed.shift.first, placed.shift.second, b.camera[0],
                b.camera[1]);
    }
    SceneObjects& objects = p.buffers.objects;
    if (a) {
      interpolate_objects_into(objects, p.buffers.partners, b.objects, a->objects, *a->graphics, *b.graphics, alpha,
                               placed.shift);
    } else {
      objects.list = b.objects.list;
    }
    zoom_objects(objects, zoom);
    // The HUD comes from the newest scene and so does not share the delay of the world behind it.
    objects.hud_layer = p.current->objects.hud_layer;
    turn_player(objects, bus);
    p.aim = aim_presentation(objects, bus, geometry, placed.shift);
    write_sprite_rows(objects, frame, placed.shift, p.files.sprite_presented);
    const std::uint64_t compose_start = platform::monotonic_nanos();
    FrameInputs in;
    in.objects = &objects;
    in.scene = b.graphics.get();
    in.material = **layer;
    in.palette = b.graphics->palette;
    in.shift = placed.shift;
    in.geometry = geometry;
    in.zoom = zoom;
    in.hud_sizes = {static_cast<std::uint8_t>(settings.hud.radar), static_cast<std::uint8_t>(settings.hud.status),
                    static_cast<std::uint8_t>(settings.hud.messages)};
    in.ground_map = &b.ground_map;
    compose_frame_into(in, &p.hud_cache, p.buffers.compose, p.buffers.frame);
    pixels = std::span<const std::uint16_t>(p.buffers.frame);
    p.compose += platform::monotonic_nanos() - compose_start;
  }
  const std::uint64_t render_ns = platform::monotonic_nanos() - render_start;
  p.render += render_ns;
  // The row's picture hash reads the whole frame: only when the file is written.
  if (p.files.timings.is_open())
    write_row(p.files.timings, "{},{},{},{},{:016x}\n", frame, render_ns, b.frame, frame > b.frame ? frame - b.frame : 0,
              pixels ? hash_halfwords(*pixels) : 0);
  // Handled only after the timing row is written, so a frame without a material layer is timed
  // too, with a picture hash of 0.
  if (!layer) {
    p.aim.found = false;
    fall_back(p, frame, layer.error().message);
    ++p.original_frames;
    return std::nullopt;
  }
  if (clamped) {
    ++p.material_clamps;
    log_event(p, frame, "material_clamp", "nearest valid presentation time={:.6f}", scene_time);
  }
  ++p.preview_frames;
  if (!std::isnan(scene_time)) p.presentation_time = std::max(p.presentation_time, scene_time);
  p.presented = b.frame;
  if (alpha < 1) ++p.blended_frames;
  p.status = "Camera preview";
  if (p.output_dir) {
    // A copy is kept because p.buffers.frame is reused for the next picture.
    if (!p.last_preview) p.last_preview.emplace();
    p.last_preview->assign(pixels->begin(), pixels->end());
  }
  return pixels;
}

}  // namespace corvanta
