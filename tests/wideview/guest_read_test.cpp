/*
 * Checks how guest addresses turn into bytes and how a building face takes on a texture. The read
 * test builds a small machine, plants known bytes in both work RAMs and the cartridge, runs a
 * table of addresses and lengths for success or exact error text, and then compares values. The
 * texture test needs no machine: it offers buffers of various lengths to a face and looks at the
 * face afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/wideview/building_material.h"
#include "src/wideview/building_projection.h"
#include "src/wideview/camera_preview.h"
#include "tests/support/cartridge_builder.h"

namespace corvanta {
namespace {

gba::Machine small_machine() {
  testing::CartridgeLayout layout;
  layout.size = 0x1000;
  layout.data = {{0x800, testing::words_le({0x11223344})}};
  return gba::Machine::create(testing::build_cartridge(layout));
}

TEST(GuestRead, RegionsAndBounds) {
  gba::Machine m = small_machine();
  m.bus.ewram[0x10] = 0xAB;
  m.bus.iwram[0x7FFC] = 0xCD;
  struct Case {
    std::uint32_t address;
    std::uint64_t length;
    const char* error;  // nullptr: readable
  };
  // An address is first reduced to an offset in its region, and the whole length must then fit
  // without wrapping. 0x03FFFFFF becomes offset 0x7FFF, so two bytes would pass the 0x8000 end of
  // internal work RAM. The cartridge ends at its own 0x1000 bytes, so four bytes from 0xFFE fail.
  const std::vector<Case> cases = {
      {0x02000010, 1, nullptr},
      {0x0203FFFC, 4, nullptr},
      {0x0203FFFD, 4, "Building address bounds 0203fffd"},
      {0x02040010, 1, nullptr},  // the offset wraps inside the 256 KiB region
      {0x03007FFC, 4, nullptr},
      {0x03007FFE, 4, "Building address bounds 03007ffe"},
      {0x08000800, 4, nullptr},
      {0x08000FFE, 4, "Building address bounds 08000ffe"},
      {0x09000000, 4, "Building address region 09000000"},
      {0x06000000, 4, "Building address region 06000000"},
      {0x03FFFFFF, 2, "Building address bounds 03ffffff"},
      {0x02000000, 0x40001, "Building address bounds 02000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto bytes = read_guest_bytes(m, c.address, c.length);
    if (c.error) {
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().message, c.error);
    } else {
      ASSERT_TRUE(bytes) << bytes.error().message;
      EXPECT_EQ(bytes->size(), c.length);
    }
  }
  EXPECT_EQ(*read_guest_u32(m, 0x08000800), 0x11223344u);
  EXPECT_EQ((*read_guest_bytes(m, 0x02040010, 1))[0], 0xAB);
  // The read is little endian: 0xCD is the lowest byte, and the three bytes above it must still be
  // zero.
  EXPECT_EQ(*read_guest_u32(m, 0x03007FFC), 0xCDu);
}

TEST(BuildingFaceTexture, OnlyAWholeTextureIsAssigned) {
  struct Case {
    std::uint64_t texture_size;
    std::size_t bytes;
    bool textured;
  };
  const std::vector<Case> cases = {{64, 4096, true},   {128, 16384, true}, {128, 4096, false},
                                   {64, 16384, false}, {64, 0, false},     {128, 16383, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    BuildingFace face;
    face.texture_size = c.texture_size;
    // The face starts with a complete texture, so the rejected sizes also prove that a refused
    // buffer leaves the face untextured instead of keeping the old one.
    face.texture = std::make_shared<std::vector<std::uint8_t>>(c.texture_size * c.texture_size, 1);
    EXPECT_EQ(assign_face_texture(face, std::make_shared<std::vector<std::uint8_t>>(c.bytes, 7)), c.textured);
    EXPECT_EQ(has_texture(face), c.textured);
    EXPECT_EQ(texture_ref(face) != 0, c.textured);
  }
}

}  // namespace
}  // namespace corvanta
