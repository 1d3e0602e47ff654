// Bus decoding, mirrors, open bus and I/O registers.
#include "gba-core/src/mem.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace gba {
namespace {

MemMap blank_bus() { return MemMap::create({}); }

TEST(MemMapCreate, PowerOnState) {
  MemMap m = blank_bus();
  EXPECT_EQ(m.bios.size(), kBiosSize);
  EXPECT_EQ(m.ewram.size(), kEwramSize);
  EXPECT_EQ(m.iwram.size(), kIwramSize);
  EXPECT_EQ(m.vram.size(), kVramSize);
  EXPECT_EQ(m.sram.size(), kSramSize);
  EXPECT_EQ(m.sram[0x1234], 0xFF);
  EXPECT_EQ(m.framebuffer.size(), kFramebufferPixels);
  EXPECT_EQ(m.keys, 0x3FF);
  EXPECT_EQ(m.bios_open, 0xE129F000u);
  EXPECT_EQ(m.next_event, 1006u);
  EXPECT_TRUE(m.aff_dirty[0] && m.aff_dirty[1]);
  EXPECT_EQ(m.backup, BackupKind::None);
  EXPECT_FALSE(m.flash || m.eeprom || m.rtc || m.pcm_overlay);
  EXPECT_EQ(m.cartridge_rom_len, 0u);
}

}  // namespace
}  // namespace gba
