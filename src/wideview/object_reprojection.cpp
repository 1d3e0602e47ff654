/*
 * Makes extra objects by running the guest's own placement and sprite code in a fork of the
 * machine, and blends the objects of two captured scenes. A projected object goes through a spare
 * OAM slot of the fork, so it is decoded the same way as a captured sprite. Blending starts from a
 * copy of scene B, looks up each object's partner in scene A and moves it toward that partner.
 * Both blending and zooming put their movement into the fractional correction and leave the
 * integer x and y alone, so an object's place is the sum of the two.
 */
#include "src/wideview/object_reprojection.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "src/game/guest_ram.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/scene_replay.h"

namespace corvanta {

namespace {

struct AxisWords {
  std::int32_t scale, camera, bounds;
};

// The size check covers the last word read, at 0x64 to 0x67, which is why the loads below are
// dereferenced without a test. Index 0 is the x axis and index 1 the y axis.
std::optional<std::array<AxisWords, 2>> axis_words(std::span<const std::uint8_t> iwram) {
  if (iwram.size() < 0x68) return std::nullopt;
  auto w = [&](std::uint32_t off) { return static_cast<std::int32_t>(*guest::load_le<std::uint32_t>(iwram, off)); };
  return std::array<AxisWords, 2>{AxisWords{w(0x60), w(0x14), w(0x50)}, AxisWords{w(0x64), w(0x18), w(0x54)}};
}

// Takes out a's camera term, rescales the rest and adds b's camera term. With bounds 0, both
// cameras at 10 << 16, a.scale 65536 and b.scale 131072, p = 110 gives 2 * (110 - 10) + 20 = 220.
// The shift drops the camera's fraction, so only whole camera units count.
double reproject_axis(double p, const AxisWords& a, const AxisWords& b) {
  return static_cast<double>(b.scale) / a.scale * (p - a.scale * static_cast<double>((a.camera >> 16) - a.bounds) / 65536) +
         b.scale * static_cast<double>((b.camera >> 16) - b.bounds) / 65536;
}

bool scaled(const ProjectedObject& o) { return o.scale != std::pair{0.0, 0.0}; }

// Colour counts only where a pixel is opaque. Two null bitmaps are equal here, whereas same_source
// refuses a missing source.
bool same_pixels(const SharedPixels& a, const SharedPixels& b) {
  if (a == b) return true;
  if (!a || !b || a->size() != b->size()) return false;
  for (std::size_t i = 0; i < a->size(); ++i) {
    const LayerPixel &p = (*a)[i], &q = (*b)[i];
    if (p.opaque != q.opaque || (p.opaque && p.colour != q.colour)) return false;
  }
  return true;
}

bool same_source(const ProjectedObject& c, const ProjectedObject& o) {
  if (!c.source || !o.source) return false;
  if (c.source == o.source) return true;
  const SourceBitmap &s = *c.source, &t = *o.source;
  // Width and height are compared as well as the count, since 8 x 16 and 16 x 8 hold equally many
  // pixels.
  if (s.width != t.width || s.height != t.height || s.pixels.size() != t.pixels.size()) return false;
  for (std::size_t i = 0; i < s.pixels.size(); ++i) {
    const LayerPixel &p = s.pixels[i], &q = t.pixels[i];
    if (p.opaque != q.opaque || (p.opaque && p.colour != q.colour)) return false;
  }
  return true;
}

bool same_parent(const ProjectedObject& c, const ProjectedObject& o) {
  return c.root && o.root && c.root->parent == o.root->parent;
}

// The pair's reference points (c's, o's), or none when c stays where B has it.
std::optional<std::pair<std::pair<double, double>, std::pair<double, double>>> partner_references(
    const ProjectedObject& c, const std::vector<ProjectedObject>& a_list, const ProjectedObject*& partner) {
  // The first candidate that decides ends the search, so the order of a_list matters when an owner
  // has several objects.
  for (const ProjectedObject& o : a_list) {
    if (o.owner != c.owner || !scaled(o)) continue;
    if (o.node == c.node && o.id == c.id) {
      if (!o.root) {
        // Without a root there is no parent to confirm the match, so size, pixels and the distance
        // from sprite to anchor must all agree.
        if (c.root || !c.world || !o.world || c.width != o.width || c.height != o.height ||
            !same_pixels(c.bitmap, o.bitmap))
          return std::nullopt;
        const double cx = c.world->first - (c.x + c.correction.first), cy = c.world->second - (c.y + c.correction.second);
        const double ox = o.world->first - (o.x + o.correction.first), oy = o.world->second - (o.y + o.correction.second);
        // Written as a negated comparison so that a NaN distance is refused too.
        if (!(std::abs(cx - ox) <= 1e-6) || !(std::abs(cy - oy) <= 1e-6)) return std::nullopt;
        partner = &o;
        return std::pair{*c.world, *o.world};
      }
      if (!same_parent(c, o)) return std::nullopt;
      partner = &o;
      return std::pair{c.root->motion, o.root->motion};
    }
    // A captured and a projected object of one owner can differ in node or id, so here the owner
    // and a common parent are enough.
    if ((o.reprojected || c.reprojected) && same_parent(c, o)) {
      partner = &o;
      return std::pair{c.root->motion, o.root->motion};
    }
  }
  return std::nullopt;
}

// True for a rotation with one scale on both axes, without mirroring or shear. turn_vehicle
// depends on this, because it rebuilds all four parameters from one length and one angle.
bool uniform_rotation(const AffineParams& m) { return std::abs(m.pa - m.pd) < 1e-9 && std::abs(m.pb + m.pc) < 1e-9; }

// The vehicle's matrix turned the short way from o's toward c's.
void turn_vehicle(ProjectedObject& c, const ProjectedObject& o, double alpha) {
  if (!c.root || !o.root || !c.root->vehicle || !o.root->vehicle || c.root->parent != o.root->parent) return;
  if (c.width != o.width || c.height != o.height || !same_source(c, o) || !c.affine || !o.affine) return;
  const AffineParams &m = *c.affine, &p = *o.affine;
  // The cosine of the angle between the two first rows. Above 0.5 means less than 60 degrees
  // apart; a larger turn keeps c's matrix, and so does a zero row, whose NaN fails the test.
  const double agreement = (p.pa * m.pa + p.pb * m.pb) / (std::hypot(m.pa, m.pb) * std::hypot(p.pa, p.pb));
  if (!(agreement > 0.5) || !uniform_rotation(m) || !uniform_rotation(p)) return;
  if (alpha >= 1) return;
  if (alpha <= 0) {
    c.affine = p;
    return;
  }
  const double a_old = std::atan2(p.pb, p.pa), a_new = std::atan2(m.pb, m.pa);
  constexpr double kPi = std::numbers::pi;
  // Wraps the difference into -pi to pi. From 170 to -170 degrees it is -340; adding 180 gives
  // -160, the negative remainder becomes 200, and taking 180 off leaves a turn of +20.
  double delta = std::fmod(a_new - a_old + kPi, 2 * kPi);
  if (delta < 0) delta += 2 * kPi;
  delta -= kPi;
  const double r = std::hypot(p.pa, p.pb) + alpha * (std::hypot(m.pa, m.pb) - std::hypot(p.pa, p.pb));
  const double theta = a_old + alpha * delta;
  c.affine = AffineParams{r * std::cos(theta), r * std::sin(theta), -r * std::sin(theta), r * std::cos(theta)};
}

// Guest code of the re-projection: placement spans and sprite routines,
// which return to the stop key.
constexpr std::uint32_t kAnchoredPlacement = 0x08014684, kAnchoredPlacementEnd = 0x08014A79;
constexpr std::uint32_t kScreenPlacement = 0x0801401A, kScreenPlacementEnd = 0x08014105;
constexpr std::uint32_t kRoutineStopKey = 0x08000001;
constexpr std::uint32_t kObjTilesRoutine = 0x08012D44, kPaletteBankRoutine = 0x08013550,
                        kAffineGroupRoutine = 0x08012FF8;
constexpr unsigned kSpareSlot = 127;

// Only the link register and the program counter are set. The routine finds its other registers as
// the preceding span or routine left them, so the order of calls matters.
Result<void> run_routine(gba::Machine& fork, std::uint32_t routine) {
  fork.cpu.regs[14] = kRoutineStopKey;
  fork.cpu.regs[15] = routine;
  return run_presentation_span(fork, kRoutineStopKey);
}

// The six attribute bytes of an object node in EWRAM, IWRAM or the cartridge.
Result<std::array<std::uint8_t, 6>> node_attributes(const gba::Machine& fork, std::uint32_t node) {
  std::span<const std::uint8_t> region;
  std::uint32_t offset = 0;
  // Addresses are not mirrored: an offset beyond the region's size fails, and so does a cartridge
  // address from 0x09000000 up.
  switch (node >> 24) {
    case 0x02: region = fork.bus.ewram, offset = node & 0x00FFFFFF; break;
    case 0x03: region = fork.bus.iwram, offset = node & 0x00FFFFFF; break;
    case 0x08: region = fork.bus.rom.bytes(), offset = node & 0x00FFFFFF; break;
    default: return fail("Building address region {:08x}", node);
  }
  if (std::uint64_t{offset} + 6 > region.size()) return fail("Building address bounds {:08x}", node);
  std::array<std::uint8_t, 6> bytes{};
  std::copy_n(region.begin() + offset, 6, bytes.begin());
  return bytes;
}

}  // namespace

// Gives no object when the owner has no checked anchor, its node is null or the slot decodes to
// nothing; a failed guest run or read is an error. The placement and the routines run on the fork,
// while r keeps referring to the registers of `machine`.
Result<std::optional<ProjectedObject>> project_object(ObjectUpload& upload, gba::Machine& machine,
                                                      ProjectionKind kind) {
  const bool anchored = kind == ProjectionKind::Anchored;
  const auto& r = machine.cpu.regs;
  const std::uint32_t owner = anchored ? r[6] : r[5];
  ObjectAnchor placement;
  if (anchored) {
    const auto it = upload.anchors.find(owner);
    if (it == upload.anchors.end()) return std::nullopt;
    placement = it->second;
  } else {
    auto word = [&](std::uint32_t off) {
      return static_cast<std::int32_t>(guest::load_le<std::uint32_t>(machine.bus.iwram, off).value_or(0));
    };
    // The scale words are 16.16, so 0x18000 becomes 1.5.
    placement.scale = {word(0x60) / 65536.0, word(0x64) / 65536.0};
    placement.world = {static_cast<std::int32_t>(r[1]), static_cast<std::int32_t>(r[2])};
  }
  // The thread's placement fork: its buffers are reused from call to call.
  thread_local std::optional<gba::Machine> placement_fork;
  if (auto copied = machine.fork_into(placement_fork); !copied) return std::unexpected(copied.error());
  gba::Machine& fork = *placement_fork;
  fork.cpu.regs[15] = anchored ? kAnchoredPlacement : kScreenPlacement;
  if (!anchored) fork.cpu.regs[3] = 0;
  if (auto span = run_presentation_span(fork, anchored ? kAnchoredPlacementEnd : kScreenPlacementEnd); !span)
    return std::unexpected(span.error());
  // Read from the fork, and so after the placement code has run.
  auto node = read_guest_u32(fork, owner + 0x18);
  if (!node) return std::unexpected(node.error());
  if (*node == 0) return std::nullopt;
  auto attributes = node_attributes(fork, *node);
  if (!attributes) return std::unexpected(attributes.error());
  auto depth = read_guest_bytes(fork, *node + 6, 1);
  if (!depth) return std::unexpected(depth.error());
  const std::uint8_t depth_byte = (*depth)[0];
  // Taken before the sprite routines run, as they may overwrite these registers. A screen
  // placement uses the registers of `machine` from before the span.
  const std::int32_t x = static_cast<std::int32_t>(anchored ? fork.cpu.regs[9] : r[1]);
  const std::int32_t y = static_cast<std::int32_t>(anchored ? fork.cpu.regs[8] : r[2]);
  for (std::uint32_t routine : {kObjTilesRoutine, kPaletteBankRoutine, kAffineGroupRoutine}) {
    // Bit 0 of the second byte is the OAM rotation/scaling flag. The affine routine is last in the
    // list, so the break skips nothing else.
    if (routine == kAffineGroupRoutine && !((*attributes)[1] & 0x01)) break;
    if (auto ran = run_routine(fork, routine); !ran) return std::unexpected(ran.error());
  }
  // Copies six of the slot's eight bytes. The last two belong to an affine group's parameters and
  // must stay as they are.
  std::copy(attributes->begin(), attributes->end(), fork.bus.oam.begin() + kSpareSlot * 8);
  auto decoded = decode_oam_object(fork.bus, kSpareSlot, &upload.room);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return std::nullopt;
  ProjectedObject o = std::move(**decoded);
  if (anchored) o.facing = placement.facing;
  o.world = placement.world;
  // Interpolation passes over objects with id 0. With the node set to the owner below, projected
  // objects of one owner match each other by node and id.
  o.id = 1;
  o.correction = placement.correction;
  o.scale = placement.scale;
  o.node = o.owner = owner;
  o.x = x;
  o.y = y;
  o.reprojected = true;
  o.hires = true;
  o.depth = depth_byte;
  return o;
}

// Decodes everything before replacing anything, so an error leaves the scene as it was. Only
// pixels change; positions and order stay. Projected objects are passed over because the slot they
// were decoded from was the fork's.
Result<void> refresh_objects(SceneObjects& objects, const gba::MemMap& state) {
  std::vector<std::pair<SharedPixels, std::shared_ptr<const SourceBitmap>>> fresh(objects.list.size());
  for (std::size_t i = 0; i < objects.list.size(); ++i) {
    const ProjectedObject& o = objects.list[i];
    if (o.reprojected) continue;
    auto decoded = decode_oam_object(state, static_cast<unsigned>(o.slot));
    if (!decoded) return std::unexpected(decoded.error());
    if (!*decoded) return fail("Palette refresh lost an existing OBJ");
    fresh[i] = {std::move((*decoded)->bitmap), std::move((*decoded)->source)};
  }
  for (std::size_t i = 0; i < objects.list.size(); ++i) {
    if (objects.list[i].reprojected) continue;
    objects.list[i].bitmap = std::move(fresh[i].first);
    objects.list[i].source = std::move(fresh[i].second);
  }
  objects.hud_layer = build_hud_layer(state);
  return {};
}

// Returns the point unchanged when either memory is too short to hold the scale and camera words.
std::pair<double, double> reproject_point(std::pair<double, double> point, std::span<const std::uint8_t> from_iwram,
                                          std::span<const std::uint8_t> to_iwram) {
  auto a = axis_words(from_iwram), b = axis_words(to_iwram);
  if (!a || !b) return point;
  return {reproject_axis(point.first, (*a)[0], (*b)[0]), reproject_axis(point.second, (*a)[1], (*b)[1])};
}

// An alpha of 1 gives B's places and 0 gives A's, each moved by shift, a 16.16 world offset.
// a_list is the caller's working copy of A's objects and is overwritten, so `a` itself stays
// unchanged.
void interpolate_objects_into(SceneObjects& out, std::vector<ProjectedObject>& a_list, const SceneObjects& b,
                              const SceneObjects& a, const gba::MemMap& a_state, const gba::MemMap& b_state,
                              double alpha, std::pair<std::int32_t, std::int32_t> shift) {
  a_list = a.list;
  auto a_words = axis_words(a_state.iwram), b_words = axis_words(b_state.iwram);
  if (a_words && b_words && ((*a_words)[0].scale != (*b_words)[0].scale || (*a_words)[1].scale != (*b_words)[1].scale)) {
    const double sx = static_cast<double>((*a_words)[0].scale) / (*b_words)[0].scale;
    const double sy = static_cast<double>((*a_words)[1].scale) / (*b_words)[1].scale;
    for (ProjectedObject& o : a_list) {
      if (o.world) o.world = reproject_point(*o.world, a_state.iwram, b_state.iwram);
      if (o.root) o.root->motion = reproject_point(o.root->motion, a_state.iwram, b_state.iwram);
      if (o.affine) {
        // OAM parameters map screen offsets to sprite pixels, so a larger picture needs smaller
        // values. If the scale doubles from A to B, sx is 0.5 and pa goes from 1 to 0.5. pa and pc
        // multiply the horizontal offset, pb and pd the vertical one.
        o.affine->pa *= sx;
        o.affine->pc *= sx;
        o.affine->pb *= sy;
        o.affine->pd *= sy;
      }
    }
  }
  out.list = b.list;
  out.hud_layer = b.hud_layer;
  for (ProjectedObject& c : out.list) {
    if (!scaled(c) || c.node == 0 || c.id == 0) continue;
    const ProjectedObject* o = nullptr;
    auto refs = partner_references(c, a_list, o);
    if (!refs) continue;
    const double dx = refs->second.first - refs->first.first, dy = refs->second.second - refs->first.second;
    // A partner more than 32 pixels away on either axis counts as a jump: the object keeps B's
    // place and angle and gets no shift.
    if (std::abs(dx) > 32 || std::abs(dy) > 32) continue;
    turn_vehicle(c, *o, alpha);
    // With dx = -8, alpha 0.25, scale 1 and a shift of 32768, mx is -6 + 0.5 = -5.5.
    const double mx = dx * (1 - alpha) + c.scale.first * shift.first / 65536;
    const double my = dy * (1 - alpha) + c.scale.second * shift.second / 65536;
    if (c.root && o->root) {
      c.root->motion.first += mx;
      c.root->motion.second += my;
      c.root->world.first = o->root->world.first + (c.root->world.first - o->root->world.first) * alpha;
      c.root->world.second = o->root->world.second + (c.root->world.second - o->root->world.second) * alpha;
    }
    c.correction.first += mx;
    c.correction.second += my;
  }
}

SceneObjects interpolate_objects(const SceneObjects& b, const SceneObjects& a, const gba::MemMap& a_state,
                                 const gba::MemMap& b_state, double alpha, std::pair<std::int32_t, std::int32_t> shift) {
  SceneObjects out;
  std::vector<ProjectedObject> partners;
  interpolate_objects_into(out, partners, b, a, a_state, b_state, alpha, shift);
  return out;
}

// Scales about the point (120, 120) and leaves screen objects alone. Repeated calls multiply their
// zooms.
void zoom_objects(SceneObjects& objects, double zoom) {
  if (zoom == 1.0) return;
  for (ProjectedObject& o : objects.list) {
    if (!scaled(o)) continue;
    // Zooms the full place, then takes x off again. With x = 100, no correction and zoom 2, the
    // correction becomes -20 and the object lands at 80.
    o.correction.first = (o.correction.first + o.x - 120) * zoom + 120 - o.x;
    o.correction.second = (o.correction.second + o.y - 120) * zoom + 120 - o.y;
    if (o.root) {
      o.root->motion.first = (o.root->motion.first - 120) * zoom + 120;
      o.root->motion.second = (o.root->motion.second - 120) * zoom + 120;
    }
    o.scale.first *= zoom;
    o.scale.second *= zoom;
  }
}

}  // namespace corvanta
