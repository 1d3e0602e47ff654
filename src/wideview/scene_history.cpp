// Scene matching and the camera preview's history: whether a new scene
// continues the current one, the held scenes, and the dropped scenes' memory
// kept for later ones.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <utility>

#include "src/game/guest_ram.h"
#include "src/wideview/camera_preview.h"

namespace corvanta {

// Reads four little-endian words at IWRAM 0x60, 0x64, 0x68 and 0x6C. A word out of range reads as
// 0, which scenes_continue refuses when the depth has changed.
std::array<std::int32_t, 4> scene_scale_words(const gba::MemMap& bus) {
  std::array<std::int32_t, 4> words{};
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = static_cast<std::int32_t>(guest::load_le<std::uint32_t>(bus.iwram, 0x60 + 4 * i).value_or(0));
  return words;
}

namespace {

// A new slot of a spare pool, whose room for kSpareGraphics entries is made
// once; none when the pool is full.
template <class T>
T* spare_slot(std::vector<T>& pool) {
  // With a null slot the callers leave the memory in the dropped scene, to be freed along with it.
  if (pool.size() >= kSpareGraphics) return nullptr;
  if (pool.capacity() < kSpareGraphics) pool.reserve(kSpareGraphics);
  return &pool.emplace_back();
}

// Keeps a dropped scene's graphics copy, face and object lists and tables for
// later scenes'.
void keep_graphics(CameraPreview& preview, SceneRecord& dropped) {
  // Moves the buffers out of the scene, so the caller must discard or overwrite the record
  // afterwards. Lists without capacity are passed over, as they would use up a slot for nothing.
  if (dropped.buildings.faces.capacity() != 0)
    if (auto* faces = spare_slot(preview.spare_faces)) {
      *faces = std::move(dropped.buildings.faces);
      faces->clear();  // the textures go now
    }
  if (dropped.objects.list.capacity() != 0)
    if (auto* list = spare_slot(preview.spare_object_lists)) {
      *list = std::move(dropped.objects.list);
      list->clear();  // the pixels are free for later objects
    }
  dropped.objects.hud_layer.reset();
  if (auto* tables = spare_slot(preview.spare_tables)) take_scene_tables(*tables, dropped.buildings);
  if (dropped.graphics && !dropped.graphics->vram.empty())
    if (auto* graphics = spare_slot(preview.spare_graphics)) *graphics = std::move(dropped.graphics);
}

}  // namespace

void reset_presentation(CameraPreview& preview) {
  // The dropped capture's and scenes' memory stays for later ones.
  if (preview.pending && !preview.spare_capture) {
    preview.pending->building.wide_reply.reset();  // a reply on its way is dropped now, as before
    preview.spare_capture = std::move(preview.pending);
  }
  // Also drops a pending capture that found the spare place already taken.
  preview.pending.reset();
  // The memory must be collected before the resets below destroy the records.
  if (preview.current) keep_graphics(preview, *preview.current);
  if (preview.previous) keep_graphics(preview, *preview.previous);
  for (SceneRecord& old : preview.history) keep_graphics(preview, old);
  preview.current.reset();
  preview.previous.reset();
  preview.presented.reset();
  preview.history.clear();
  preview.presentation_time = 0;
}

namespace {

// Whether `next` continues `old`.
bool scenes_continue(const SceneRecord& old, const SceneRecord& next) {
  const auto s_old = scene_scale_words(*old.graphics), s_new = scene_scale_words(*next.graphics);
  const std::int32_t z_old = old.camera[2], z_new = next.camera[2];
  bool ok = true;
  if (z_new == z_old) {
    // At an unchanged depth all four scale words must be identical.
    ok = s_old == s_new;
  } else {
    // Widened to 64 bits so that the difference cannot overflow.
    const std::int64_t dz = std::int64_t{z_old} - z_new;
    ok = z_old > 0 && z_new > 0 && std::abs(dz) <= 0x100000;
    // The first two words must change inversely to the depth and the last two in proportion,
    // within 2 percent. If the depth goes from 100 to 110, a word of 1000 should become about 909
    // or 1100. With an old depth of 0 the ratio is useless, but ok is already false and the loop
    // does not run.
    const double r = static_cast<double>(z_new) / z_old;
    for (std::size_t i = 0; ok && i < 4; ++i) {
      if (s_old[i] <= 0 || s_new[i] <= 0) {
        ok = false;
        break;
      }
      const double q = static_cast<double>(s_new[i]) / s_old[i];
      ok = std::abs((i < 2 ? q * r : q / r) - 1) < 0.02;
    }
  }
  // The same or an earlier frame gives 0, which the final test refuses.
  const std::uint64_t d = next.frame > old.frame ? next.frame - old.frame : 0;
  auto moved = [&](std::size_t axis) {
    // Unsigned subtraction wraps, so a step from 0x7FFFFFFF to 0x80000000 counts as 1 and not as a
    // huge jump.
    const std::uint32_t diff = static_cast<std::uint32_t>(next.camera[axis]) - static_cast<std::uint32_t>(old.camera[axis]);
    const std::uint32_t magnitude = static_cast<std::int32_t>(diff) < 0 ? 0u - diff : diff;
    return std::uint64_t{magnitude};
  };
  // The sideways allowance grows with the gap: two frames apart, each axis may move 0x200000. The
  // depth limit above does not grow.
  return ok && d >= 1 && d <= 8 && moved(0) <= d * 0x100000 && moved(1) <= d * 0x100000;
}

}  // namespace

std::optional<SceneRecord> match_scene_record(std::optional<SceneRecord> old, const SceneRecord& next) {
  if (!old || !scenes_continue(*old, next)) return std::nullopt;
  return old;
}

// On a match the scenes move along one place: previous into the history, current to previous, the
// new one to current. On a break everything older is dropped, so no scene from before the break is
// held.
void accept_scene(CameraPreview& preview, SceneRecord scene) {
  std::optional<SceneRecord> m = std::move(preview.current);
  // A moved-from optional still holds a value, so it is emptied here.
  preview.current.reset();
  if (m && !scenes_continue(*m, scene)) {
    keep_graphics(preview, *m);
    m.reset();
  }
  if (!m) {
    if (preview.previous) keep_graphics(preview, *preview.previous);
    for (SceneRecord& old : preview.history) keep_graphics(preview, old);
    preview.history.clear();
    preview.presentation_time = static_cast<double>(scene.frame);
  } else {
    // One place more than the limit, because the push comes before the trimming.
    if (preview.history.capacity() < kHistoryScenes + 1) preview.history.reserve(kHistoryScenes + 1);
    if (preview.previous) preview.history.push_back(std::move(*preview.previous));
    while (!preview.history.empty()) {
      const std::uint64_t front = preview.history.front().frame;
      // The sum stops at the largest value instead of wrapping, which would make a recent scene
      // look too old.
      const std::uint64_t limit = front > UINT64_MAX - kHistoryFrames ? UINT64_MAX : front + kHistoryFrames;
      // Scenes leave from the oldest end until both the count and the age of the front one are
      // within limits.
      if (preview.history.size() <= kHistoryScenes && limit >= scene.frame) break;
      keep_graphics(preview, preview.history.front());
      preview.history.erase(preview.history.begin());
    }
  }
  // After a break m is empty, so this clears the previous scene too.
  preview.previous = std::move(m);
  preview.last_match_frame = scene.frame;
  preview.current = std::move(scene);
  ++preview.accepted_scenes;
  preview.status = "Camera preview";
}

// Tells whether the scene was captured from the same graphics state; palette and IWRAM are not
// compared.
bool scene_key_equal(const SceneRecord& scene, const gba::MemMap& bus) {
  const auto& a = scene.graphics->io;
  const auto& b = bus.io;
  if (a.size() < 0x50 || b.size() < 0x50) return false;
  const std::uint16_t da = static_cast<std::uint16_t>(a[0] | a[1] << 8), db = static_cast<std::uint16_t>(b[0] | b[1] << 8);
  // Bit 7 of DISPCNT, forced blank, is ignored.
  if ((da & 0xFF7F) != (db & 0xFF7F)) return false;
  // Starts at 0x08 to leave out the display status and line counter, which change during a frame.
  if (!std::equal(a.begin() + 0x08, a.begin() + 0x50, b.begin() + 0x08)) return false;
  return scene.graphics->vram == bus.vram && scene.graphics->oam == bus.oam;
}

StageStats stage_stats(const CameraPreview& preview) {
  StageStats stats{preview.validate, preview.graphics, preview.geometry, preview.compose, 0, 0, 0};
  if (!preview.current) return stats;
  for (const BuildingFace& face : preview.current->buildings.faces) {
    // A textured face of any size other than 64 is counted as 128.
    if (!has_texture(face))
      ++stats.flat_faces;
    else if (face.texture_size == 64)
      ++stats.textured64_faces;
    else
      ++stats.textured128_faces;
  }
  return stats;
}

// The presented scene is remembered by frame number because accept_scene moves records between
// places; the returned pointer must not be kept across that call or a reset.
const SceneRecord* presented_scene(const CameraPreview& preview) {
  if (!preview.presented) return nullptr;
  for (const SceneRecord& s : preview.history)
    if (s.frame == *preview.presented) return &s;
  if (preview.previous && preview.previous->frame == *preview.presented) return &*preview.previous;
  if (preview.current && preview.current->frame == *preview.presented) return &*preview.current;
  return nullptr;
}

}  // namespace corvanta
