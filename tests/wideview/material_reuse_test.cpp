/*
 * Covers the ways a scene's building faces gain textures they were not captured with: from a
 * second, wide scene, from table and material textures stored in the scene, from a cache of
 * earlier materials, and from the previous scene shifted by the camera's movement. Side tables
 * refer to faces by index, so inserting faces means renumbering them. The face helper starts with
 * vertex coordinates equal to the uvs, so a vertex u that differs marks coordinates which belong
 * to a particular texture.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/wideview/building_material.h"

namespace corvanta {
namespace {

SharedBytes texture(std::uint8_t fill, std::size_t size = 128) {
  return std::make_shared<const std::vector<std::uint8_t>>(size * size, fill);
}

// A 128-texel quad at x offset `at`, listed from `source`, with uvs.
BuildingFace face(std::uint32_t source, double at, SharedBytes tex = nullptr) {
  BuildingFace f;
  f.source = source;
  f.texture_size = 128;
  f.flat_index = 3;
  f.uvs = {{0, 0}, {128, 0}, {0, 128}, {128, 128}};
  for (auto [u, v] : f.uvs) f.vertices.push_back({at + u / 128, v / 128, 50, u, v});
  f.texture = std::move(tex);
  return f;
}

const MaterialKey kKey{0x08200000, 0x08204000, false, false};

std::string sources(const BuildingScene& s) {
  std::string out;
  // Only the low source byte is printed, in hex without padding, and each entry ends in a blank
  // that the expected strings must include.
  for (const auto& f : s.faces) out += fmt::format("{:x} ", f.source & 0xFF);
  return out;
}

TEST(CaptureMaterials, MergesWideFacesInOrder) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> captured;  // low source bytes; position = source
    std::vector<std::uint32_t> wide;
    std::string order;
    std::uint64_t added;
  };
  // Wide faces without a match wait for the next match and go in directly before it, so in the
  // interleaved case b lands before 4 and not right after 2. Those still waiting at the end are
  // appended. With 3, 1, d the match on 3 moves the position past 1, so 1 is neither inserted
  // again nor counted.
  const std::vector<Case> cases = {
      {"no wide faces", {1, 2}, {}, "1 2 ", 0},
      {"unmatched before the first match", {1, 2, 3}, {0xA, 0xB, 2}, "1 a b 2 3 ", 2},
      {"unmatched after the last match", {1, 2}, {1, 0xC}, "1 2 c ", 1},
      {"match behind the merge position is dropped", {1, 2, 3}, {3, 1, 0xD}, "1 2 3 d ", 1},
      {"all new", {}, {0xA, 0xB}, "a b ", 2},
      {"interleaved", {1, 2, 3, 4}, {0xA, 2, 0xB, 4, 0xC}, "1 a 2 3 b 4 c ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildingScene scene, wide;
    scene.wide = true;
    for (auto s : c.captured) scene.faces.push_back(face(0x08100000 + s, s));
    for (auto s : c.wide) wide.faces.push_back(face(0x08100000 + s, s));
    // Starting from 5 shows that the total is added to and not overwritten.
    scene.added_faces = 5;
    EXPECT_EQ(capture_materials(scene, wide), c.added);
    EXPECT_EQ(sources(scene), c.order);
    EXPECT_EQ(scene.added_faces, 5 + c.added);
  }
}

TEST(CaptureMaterials, CarriesTexturesMaterialsAndTableMarks) {
  BuildingScene scene, wide;
  scene.wide = true;
  scene.faces = {face(0x08100001, 1), face(0x08100002, 2)};
  scene.face_materials[1] = kKey;
  wide.faces = {face(0x08100009, 9), face(0x08100002, 2, texture(7))};
  wide.faces[1].vertices[0].u = 11;  // oriented coordinates travel with the texture
  wide.face_materials = {{0, kKey}, {1, kKey}};
  wide.table_textured = {1};
  ASSERT_EQ(capture_materials(scene, wide), 1u);
  ASSERT_EQ(sources(scene), "1 9 2 ");
  EXPECT_EQ(scene.faces[2].texture, wide.faces[1].texture);
  EXPECT_EQ(scene.faces[2].vertices[0].u, 11);
  // Inserting 9 pushes source 2 from index 1 to index 2, and its material and table mark have to
  // follow. The material of 9 moves from index 0 in the wide scene to index 1 here.
  EXPECT_EQ(scene.face_materials, (FlatMap<std::uint64_t, MaterialKey>{{1, kKey}, {2, kKey}}));
  EXPECT_EQ(scene.table_textured, (FlatSet<std::uint64_t>{2}));

  // A different material key, or a narrow scene, transfers nothing.
  for (bool narrow : {false, true}) {
    BuildingScene s, w = wide;
    s.wide = !narrow;
    s.faces = {face(0x08100002, 2)};
    s.face_materials[0] = narrow ? kKey : MaterialKey{0x08200000, 0, true, false};
    capture_materials(s, w);
    // The last face is source 2 in both rounds, since an inserted 9 goes ahead of its match.
    EXPECT_FALSE(has_texture(s.faces.back()));
  }
}

TEST(ResolveTableTextures, TableTextureBeforeMaterialTexture) {
  BuildingScene scene;
  scene.wide = true;
  // One face for each state: table and material texture, material only, neither, and already
  // textured. The last is not counted, which leaves 2.
  scene.faces = {face(0x08100001, 1), face(0x08100002, 2), face(0x08100003, 3), face(0x08100004, 4, texture(9))};
  const Orientation turned{false, false, 1};
  scene.table_textures[0] = {texture(1), turned};
  scene.face_materials = {{0, kKey}, {1, kKey}, {3, kKey}};
  scene.material_textures[kKey] = texture(2);
  BuildingScene narrow = scene;
  narrow.wide = false;
  EXPECT_EQ(resolve_table_textures(narrow), 0u);
  EXPECT_FALSE(has_texture(narrow.faces[0]));

  EXPECT_EQ(resolve_table_textures(scene), 2u);
  EXPECT_EQ(scene.faces[0].texture, scene.table_textures[0].first);
  EXPECT_EQ(scene.faces[0].vertices[1].u, 128);  // (128, 0) turned a quarter
  EXPECT_EQ(scene.faces[0].vertices[1].v, 128);
  EXPECT_EQ(scene.faces[1].texture, scene.material_textures[kKey]);
  // A material texture brings no orientation, so this corner keeps its own (128, 0).
  EXPECT_EQ(scene.faces[1].vertices[1].u, 128);
  EXPECT_EQ(scene.faces[1].vertices[1].v, 0);
  EXPECT_FALSE(has_texture(scene.faces[2]));
  EXPECT_EQ(scene.table_textured, (FlatSet<std::uint64_t>{0}));
}

TEST(TextureCache, ForgetsTheOldestMaterialsFirst) {
  struct Case {
    bool by_source;
    std::size_t limit;
  };
  for (const Case c : {Case{false, 128}, Case{true, 512}}) {
    SCOPED_TRACE(c.limit);
    TextureCache cache;
    // The loop adds one material more than the limit, each from a scene of its own. The last one
    // pushes out n = 0 and leaves n = 1 as the oldest.
    for (std::size_t n = 0; n <= c.limit; ++n) {
      BuildingScene scene;
      scene.wide = true;
      const MaterialKey key{0x08200000 + static_cast<std::uint32_t>(n) * 4, 0, false, false};
      if (c.by_source)
        scene.source_material_textures[{key, 0x08100000}] = texture(1);
      else
        scene.material_textures[key] = texture(1);
      update_texture_cache(cache, scene);
    }
    const MaterialKey first{0x08200000, 0, false, false}, second{0x08200004, 0, false, false};
    if (c.by_source) {
      EXPECT_EQ(cache.source_textures.size(), c.limit);
      EXPECT_FALSE(cache.source_textures.contains({first, 0x08100000}));
      EXPECT_TRUE(cache.source_textures.contains({second, 0x08100000}));
      EXPECT_EQ(cache.source_order.front().first, second);
    } else {
      EXPECT_EQ(cache.material_textures.size(), c.limit);
      EXPECT_FALSE(cache.material_textures.contains(first));
      EXPECT_EQ(cache.material_order.front(), second);
    }
  }
}

TEST(TextureCache, TexturesFacesFromCachedMaterials) {
  TextureCache cache;
  const SharedBytes verified = texture(5);
  {
    // This scene is gone before the cache is used, so the cache has to keep the texture alive
    // itself.
    BuildingScene earlier;
    earlier.wide = true;
    earlier.material_textures[kKey] = verified;
    earlier.material_textures[MaterialKey{0x02000000, 0, false, false}] = texture(6);  // not a cartridge material
    // Both addresses of the key count: the first is acceptable here, the second is not.
    earlier.material_textures[MaterialKey{0x08200000, 0x03000000, false, false}] = texture(6);
    update_texture_cache(cache, earlier);
  }
  EXPECT_EQ(cache.material_textures.size(), 1u);

  BuildingScene scene;
  scene.wide = true;
  scene.faces = {face(0x08100001, 1), face(0x08100002, 2, texture(1)), face(0x08100003, 3), face(0x08100004, 4)};
  scene.faces[1].vertices[0].u = 77;  // oriented by the table: goes back to the guest's own
  scene.table_textured = {1};
  scene.face_materials = {{0, kKey}, {1, kKey}, {2, kKey}};
  // A null entry for the exact source outranks the texture cached for the material, so face 2
  // stays bare although faces 0 and 1 have the same key.
  scene.source_material_textures[{kKey, 0x08100003}] = nullptr;  // ambiguous for that source
  BuildingScene narrow = scene;
  narrow.wide = false;
  EXPECT_EQ(update_texture_cache(cache, narrow), 0u);

  EXPECT_EQ(update_texture_cache(cache, scene), 2u);
  EXPECT_EQ(scene.faces[0].texture, verified);
  EXPECT_EQ(scene.faces[1].texture, verified);
  // The corner returns to its value in uvs, because the 77 belonged to the table texture that was
  // replaced.
  EXPECT_EQ(scene.faces[1].vertices[0].u, 0);
  EXPECT_TRUE(scene.table_textured.empty());
  EXPECT_FALSE(has_texture(scene.faces[2]));
  EXPECT_FALSE(has_texture(scene.faces[3]));  // no material
}

TEST(BuildingReuse, ShiftMovesEveryVertex) {
  BuildingScene cached;
  cached.faces = {face(0x08100001, 1, texture(4))};
  cached.material_cursor = 9;
  struct Case {
    CameraOffset delta;
    double dx, dy, dz;
  };
  // x moves against the offset while y and z move with it, at 65536 to a unit, so 32768 adds 0.5
  // to the depth.
  for (const auto& c : {Case{{65536, 0, 0}, -1, 0, 0}, Case{{0, -131072, 0}, 0, -2, 0}, Case{{0, 0, 32768}, 0, 0, 0.5}}) {
    BuildingScene s = shift_cached_building_scene(cached, c.delta);
    EXPECT_EQ(s.faces[0].vertices[1].x, cached.faces[0].vertices[1].x + c.dx);
    EXPECT_EQ(s.faces[0].vertices[1].y, cached.faces[0].vertices[1].y + c.dy);
    EXPECT_EQ(s.faces[0].vertices[1].z, cached.faces[0].vertices[1].z + c.dz);
    EXPECT_EQ(s.faces[0].vertices[1].u, cached.faces[0].vertices[1].u);
    EXPECT_EQ(s.faces[0].texture, cached.faces[0].texture);
    EXPECT_EQ(s.material_cursor, 9u);
  }
}

TEST(BuildingReuse, RestoresVerifiedEdgeFaces) {
  const CameraOffset delta{65536, 0, 0};  // the camera moved one unit right
  struct Case {
    const char* name;
    std::uint32_t source;
    double position_error;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"exact", 0x08100001, 0, true},
      {"just inside the limit", 0x08100001, 0.9e-7, true},
      {"past the limit", 0x08100001, 1.1e-7, false},
      {"EWRAM source", 0x02001000, 0, false},
      {"IWRAM source", 0x03001000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildingScene cached;
    // Shifted by the delta, these faces move from x = 6 to x = 5, where the new scene has its own.
    // Both match, so the order decides between them.
    cached.faces = {face(c.source, 6, texture(1)), face(c.source, 6, texture(2))};
    cached.faces[0].vertices[0].u = 5;
    BuildingScene scene;
    // The first face already has a texture, so a count of 1 shows that it was passed over.
    scene.faces = {face(c.source, 5, texture(3)), face(c.source, 5)};
    // An error in one coordinate of one corner is enough to refuse the match; the limit lies
    // between 0.9e-7 and 1.1e-7.
    scene.faces[1].vertices[2].z += c.position_error;
    EXPECT_EQ(restore_edge_faces(scene, cached, delta), c.restored ? 1u : 0u);
    EXPECT_EQ(has_texture(scene.faces[1]), c.restored);
    if (c.restored) {
      EXPECT_EQ(scene.faces[1].texture, cached.faces[0].texture);  // the first match wins
      EXPECT_EQ(scene.faces[1].vertices[0].u, 5);
    }
  }
  // Every face already textured: nothing to do.
  BuildingScene full;
  full.faces = {face(0x08100001, 5, texture(3))};
  BuildingScene cached;
  cached.faces = {face(0x08100001, 6, texture(1))};
  EXPECT_EQ(restore_edge_faces(full, cached, delta), 0u);
}

}  // namespace
}  // namespace corvanta
