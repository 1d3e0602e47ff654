// Cartridge save memory: kind detection, Flash commands, EEPROM protocol,
// loading a save file.
#include "gba-core/src/backup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"

namespace gba {
namespace {

// Writes the texts one after another from 0x100 into a zero-filled image, leaving 5 zero bytes
// between neighbours. "SRAM_V113" takes 9 bytes, so a second text starts at 0x100 + 9 + 5 = 0x10E.
// There is no bounds check: the texts have to fit in the bytes from 0x100 to the end of the image.
std::vector<std::uint8_t> image_with(std::initializer_list<std::string> ids, std::size_t size = 0x400) {
  std::vector<std::uint8_t> image(size, 0);
  std::size_t at = 0x100;
  for (const std::string& id : ids) {
    std::copy(id.begin(), id.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    at += id.size() + 5;  // unaligned on purpose
  }
  return image;
}

// In the rows with two texts the one that decides stands second, so a search that stopped at the
// first text in the image would fail here. "FLASH1M" without "_V" must not count as a match.
TEST(BackupKindDetection, SearchOrder) {
  struct Case {
    std::initializer_list<std::string> ids;
    BackupKind kind;
  };
  const Case cases[] = {
      {{"SRAM_V113", "FLASH1M_V103"}, BackupKind::Flash128},
      {{"FLASH512_V130"}, BackupKind::Flash64},
      {{"EEPROM_V124", "FLASH_V126"}, BackupKind::Flash64},
      {{"SRAM_V110", "EEPROM_V124"}, BackupKind::Eeprom},
      {{"SRAM_F_V100"}, BackupKind::Sram},
      {{"SRAM_V113"}, BackupKind::Sram},
      {{"FLASH1M"}, BackupKind::None},  // incomplete text
      {{}, BackupKind::None},
  };
  for (const Case& c : cases) {
    // The size test guards the label: begin() of an empty list must not be dereferenced, and one
    // row has no texts at all.
    EXPECT_EQ(detect_backup_kind(image_with(c.ids)), c.kind) << (c.ids.size() ? *c.ids.begin() : "none");
  }
  // A zero-length image, unlike the row without texts, which still scans 0x400 zero bytes.
  EXPECT_EQ(detect_backup_kind({}), BackupKind::None);
}

// Texts touching either end of the image, cut by its end, or sharing their
// underscore with a neighbour, and the clock's text beside a save kind's.
TEST(BackupKindDetection, TextsAtTheImageEdgesAndTheClock) {
  // The text is the whole image here, with no padding, so a match can begin at byte 0 and end on
  // the last byte. In "FLASH1M_FLASH512_V" the first name lacks its "V", so the second one
  // decides.
  struct Case {
    std::string image;
    BackupKind kind;
    bool rtc;
  };
  const Case cases[] = {
      {"EEPROM_V", BackupKind::Eeprom, false},
      {"SIIRTC_V", BackupKind::None, true},
      {"xxSRAM_F_V", BackupKind::Sram, false},
      {"EEPROM_", BackupKind::None, false},
      {"_V_V__SIIRTC_VFLASH_V", BackupKind::Flash64, true},
      {"SRAM_V" + std::string(50, '_') + "SIIRTC_", BackupKind::Sram, false},
      {"FLASH1M_FLASH512_V", BackupKind::Flash64, false},
      {"_", BackupKind::None, false},
      {"", BackupKind::None, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> image(c.image.begin(), c.image.end());
    // One scan yields both answers, and neither may hide the other: "_V_V__SIIRTC_VFLASH_V" has to
    // report the clock and Flash64 together.
    const CartridgeIds ids = scan_cartridge_ids(image);
    EXPECT_EQ(ids.backup, c.kind) << c.image;
    EXPECT_EQ(ids.rtc, c.rtc) << c.image;
  }
}

TEST(BackupKindDetection, BusBuildsTheMatchingChip) {
  struct Case {
    std::string id;
    bool flash;
    std::size_t flash_size;
    bool eeprom;
  };
  const Case cases[] = {
      {"FLASH1M_V103", true, 0x20000, false},
      {"FLASH_V126", true, 0x10000, false},
      {"EEPROM_V124", false, 0, true},
      {"SRAM_V113", false, 0, false},
  };
  for (const Case& c : cases) {
    MemMap m = MemMap::create(image_with({c.id}));
    // ASSERT rather than EXPECT, because the checks below dereference these optionals. An SRAM
    // cartridge has neither chip.
    ASSERT_EQ(m.flash.has_value(), c.flash) << c.id;
    ASSERT_EQ(m.eeprom.has_value(), c.eeprom) << c.id;
    if (c.flash) {
      EXPECT_EQ(m.flash->data.size(), c.flash_size);
      EXPECT_EQ(m.flash->two_banks, c.flash_size == 0x20000);
      EXPECT_EQ(m.flash->data[0x1234], 0xFF);
    }
    if (c.eeprom) {
      // The EEPROM starts at 0x2000 erased bytes before any command has shown which address width
      // the software uses.
      EXPECT_EQ(m.eeprom->data, std::vector<std::uint8_t>(0x2000, 0xFF));
    }
  }
}

// ---- Flash ----

constexpr std::uint32_t kSave = 0x0E000000;

// The chip takes a command only after these two writes, in this order and at these offsets;
// OutOfSequenceWritesReturnToReady breaks them one at a time.
void unlock(MemMap& m) {
  m.write8(kSave + 0x5555, 0xAA);
  m.write8(kSave + 0x2AAA, 0x55);
}
void command(MemMap& m, std::uint8_t cmd) {
  unlock(m);
  m.write8(kSave + 0x5555, cmd);
}
// After 0xA0 the next write is taken as data for the addressed byte, whatever its value. The
// offset counts within the selected bank, so reaching the second 64 KiB takes switch_bank first.
void program(MemMap& m, std::uint32_t offset, std::uint8_t value) {
  command(m, 0xA0);
  m.write8(kSave + offset, value);
}
// Erasing needs two unlocks: 0x80 only arms it, and a second unlock must come before the final
// byte. That byte goes to an address in the sector itself, not to 0x5555 like the other commands.
void erase_sector(MemMap& m, std::uint32_t offset) {
  command(m, 0x80);
  unlock(m);
  m.write8(kSave + offset, 0x30);
}
void switch_bank(MemMap& m, std::uint8_t bank) {
  command(m, 0xB0);
  m.write8(kSave, bank);
}

TEST(FlashChip, IdentificationMode) {
  struct Case {
    const char* id;
    std::uint8_t device;
  };
  for (const Case& c : {Case{"FLASH_V126", 0x1C}, Case{"FLASH1M_V103", 0x09}}) {
    MemMap m = MemMap::create(image_with({c.id}));
    // Values unlike the identification bytes, so the reads below show which source answered. After
    // 0xF0 the halfword read joins them with offset 1 in the high half: 0x12 and 0x34 give 0x3412.
    m.flash->data[0] = 0x12;
    m.flash->data[1] = 0x34;
    command(m, 0x90);
    EXPECT_EQ(m.read8(kSave + 0), 0xC2) << c.id;
    EXPECT_EQ(m.read8(kSave + 1), c.device) << c.id;
    EXPECT_EQ(m.read8(kSave + 2), 0xFF) << c.id;
    EXPECT_EQ(m.read8(0x0F010001), c.device) << c.id;  // mirrored
    command(m, 0xF0);
    EXPECT_EQ(m.read16(kSave), 0x3412) << c.id;
  }
}

TEST(FlashChip, ProgramOnlyClearsBitsAndSectorEraseRestoresOneSector) {
  MemMap m = MemMap::create(image_with({"FLASH512_V130"}));
  program(m, 0x1005, 0xF0);
  // Programming ANDs into the stored byte: 0xFF & 0xF0 = 0xF0, then 0xF0 & 0x0F = 0x00. Only an
  // erase can set bits again.
  program(m, 0x1005, 0x0F);
  EXPECT_EQ(m.read8(kSave + 0x1005), 0x00);
  program(m, 0x2000, 0x5A);
  program(m, 0x0FFF, 0x5A);
  // 0x1ABC lies in the sector 0x1000 to 0x1FFF. The bytes at 0x0FFF and 0x2000 are its nearest
  // neighbours, so an erase one byte too wide on either side shows up.
  erase_sector(m, 0x1ABC);  // any address inside the sector
  EXPECT_EQ(m.read8(kSave + 0x1005), 0xFF);
  EXPECT_EQ(m.read8(kSave + 0x2000), 0x5A);
  EXPECT_EQ(m.read8(kSave + 0x0FFF), 0x5A);
  // Chip erase clears everything.
  command(m, 0x80);
  unlock(m);
  m.write8(kSave + 0x5555, 0x10);
  EXPECT_EQ(m.flash->data, std::vector<std::uint8_t>(0x10000, 0xFF));
}

TEST(FlashChip, BankSwitch) {
  MemMap two = MemMap::create(image_with({"FLASH1M_V103"}));
  program(two, 0x10, 0x11);
  switch_bank(two, 1);
  EXPECT_EQ(two.flash->bank, 1u);
  EXPECT_EQ(two.read8(kSave + 0x10), 0xFF);
  program(two, 0x10, 0x22);
  // Offset 0x10 in bank 1 is data[0x10010]. The 0x22 just programmed there must go back to 0xFF
  // while the 0x11 at the same offset in bank 0 stays.
  erase_sector(two, 0x0000);  // erases bank 1's first sector only
  EXPECT_EQ(two.flash->data[0x10010], 0xFF);
  EXPECT_EQ(two.flash->data[0x10], 0x11);
  switch_bank(two, 0);
  EXPECT_EQ(two.read8(kSave + 0x10), 0x11);

  // A 64 KiB chip has no second bank, so the same sequence must leave its bank number at 0.
  MemMap one = MemMap::create(image_with({"FLASH_V126"}));
  switch_bank(one, 1);
  EXPECT_EQ(one.flash->bank, 0u);
}

TEST(FlashChip, OutOfSequenceWritesReturnToReady) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
  };
  const Case cases[] = {
      {"wrong first address", {{0x5554, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0xA0}, {0x10, 0x00}}},
      {"wrong second value", {{0x5555, 0xAA}, {0x2AAA, 0x54}, {0x5555, 0xA0}, {0x10, 0x00}}},
      {"unknown command", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x77}, {0x10, 0x00}}},
      {"command at wrong address", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5556, 0xA0}, {0x10, 0x00}}},
      {"broken erase unlock", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAB, 0x55},
                               {0x0010, 0x30}}},
  };
  for (const Case& c : cases) {
    MemMap m = MemMap::create(image_with({"FLASH_V126"}));
    // Each row ends with a write to 0x10 that would alter this byte if the broken sequence were
    // accepted: programming 0x00 gives 0x00 and a sector erase gives 0xFF. 0xA5 differs from both.
    m.flash->data[0x10] = 0xA5;
    for (auto [a, v] : c.writes) m.write8(kSave + a, v);
    EXPECT_EQ(m.flash->data[0x10], 0xA5) << c.what;
    EXPECT_EQ(m.flash->state, FlashState::Ready) << c.what;
  }
}

TEST(FlashChip, HalfwordWritesArriveAsBytes) {
  MemMap m = MemMap::create(image_with({"FLASH_V126"}));
  // 0xA0 covers a single byte. The low half of the halfword uses it up and returns the chip to
  // Ready, so the high half finds no command waiting for it.
  command(m, 0xA0);
  m.write16(kSave + 0x40, 0x0F0F);  // low byte programs, high byte is a stray write
  EXPECT_EQ(m.flash->data[0x40], 0x0F);
  EXPECT_EQ(m.flash->data[0x41], 0xFF);
  EXPECT_EQ(m.flash->state, FlashState::Ready);
}

// ---- EEPROM ----

void send_bits(MemMap& m, std::uint32_t base, const std::vector<int>& bits) {
  // Each halfword carries one bit, and the address does not advance, since the chip tells bits
  // apart by their order and not by where they are written.
  for (int b : bits) m.write16(base, static_cast<std::uint16_t>(b));
}
// Highest bit first: value 2 with a count of 6 appends 0, 0, 0, 0, 1, 0.
void append_value(std::vector<int>& bits, std::uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) bits.push_back(static_cast<int>((value >> i) & 1));
}

// Two start bits, the block number and a closing 0 make 9 bits with a 6-bit address and 17 with a
// 14-bit one. The chip is never told the width, so it has to work it out from the length.
std::vector<int> read_request(std::uint32_t block, int addr_bits) {
  std::vector<int> bits{1, 1};
  append_value(bits, block, addr_bits);
  bits.push_back(0);
  return bits;
}
// With 64 data bits the request is 2 + 6 + 64 + 1 = 73 bits long, or 81 with a 14-bit address.
std::vector<int> write_request(std::uint32_t block, int addr_bits, std::uint64_t data) {
  std::vector<int> bits{1, 0};
  append_value(bits, block, addr_bits);
  append_value(bits, data, 64);
  bits.push_back(0);
  return bits;
}

struct EepromWidth {
  const char* what;
  std::size_t image_size;
  std::uint32_t base;  // an address inside the EEPROM window
  int addr_bits;
};

class EepromProtocol : public ::testing::TestWithParam<EepromWidth> {};

TEST_P(EepromProtocol, WriteThenReadBack) {
  const EepromWidth w = GetParam();
  MemMap m = MemMap::create(image_with({"EEPROM_V124"}, w.image_size));
  const std::uint32_t block = 2;
  send_bits(m, w.base, write_request(block, w.addr_bits, 0x0123456789ABCDEFull));
  // The next read processes the pending command; the chip is ready.
  EXPECT_EQ(m.read16(w.base), 1);
  // A block is 8 bytes with the highest byte first, so block 2 fills bytes 16 to 23, from 0x01 up
  // to 0xEF.
  EXPECT_EQ(m.eeprom->wide, w.addr_bits == 14);
  EXPECT_EQ(m.eeprom->data[16], 0x01);
  EXPECT_EQ(m.eeprom->data[23], 0xEF);

  send_bits(m, w.base, read_request(block, w.addr_bits));
  std::vector<int> got;
  // A reply is 68 reads long: 4 zero bits, then the 64 data bits.
  for (int i = 0; i < 68; ++i) got.push_back(m.read16(w.base));
  std::vector<int> want{0, 0, 0, 0};
  append_value(want, 0x0123456789ABCDEFull, 64);
  EXPECT_EQ(got, want);
  EXPECT_EQ(m.read16(w.base), 1);  // back to idle
  EXPECT_TRUE(std::holds_alternative<EepromIdle>(m.eeprom->mode));
}

INSTANTIATE_TEST_SUITE_P(
    Widths, EepromProtocol,
    ::testing::Values(EepromWidth{"narrow, small cartridge", 0x400, 0x0D000000, 6},
                      EepromWidth{"wide, small cartridge", 0x400, 0x0D123456, 14},
                      EepromWidth{"wide, 32 MiB cartridge window", 0x1000001, 0x0DFFFF00, 14}),
    [](const auto& info) { return std::to_string(info.index); });

// The way software drives the chip: DMA 3 moves one halfword per bit.
TEST(EepromChip, ThroughDmaTransfers) {
  MemMap m = MemMap::create(image_with({"EEPROM_V124"}));
  auto dma3 = [&](std::uint32_t src, std::uint32_t dst, std::uint16_t count) {
    m.write32(0x040000D4, src);
    m.write32(0x040000D8, dst);
    m.write16(0x040000DC, count);
    // The control register comes last because setting its enable bit starts the transfer at once,
    // with the addresses and count already in place.
    m.write16(0x040000DE, 0x8000);  // enable, immediate, halfwords, both incrementing
  };
  auto put_bits = [&](const std::vector<int>& bits) {
    for (std::size_t i = 0; i < bits.size(); ++i) m.write16(0x02000000 + 2 * static_cast<std::uint32_t>(i), static_cast<std::uint16_t>(bits[i]));
    dma3(0x02000000, 0x0D000000, static_cast<std::uint16_t>(bits.size()));
  };
  put_bits(write_request(7, 6, 0xFEDCBA9876543210ull));
  // Nothing has read the chip since the transfer, so the end of the DMA must itself carry out the
  // command. Block 7 starts at byte 7 * 8 = 56.
  EXPECT_EQ(m.eeprom->data[56], 0xFE);
  EXPECT_EQ(m.eeprom->data[63], 0x10);
  put_bits(read_request(7, 6));
  dma3(0x0D000000, 0x02001000, 68);
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < 68; ++i) {
    const std::uint16_t bit = m.read16(0x02001000 + 2 * i);
    if (i < 4) {
      EXPECT_EQ(bit, 0) << i;
    } else {
      value = (value << 1) | (bit & 1);
    }
  }
  EXPECT_EQ(value, 0xFEDCBA9876543210ull);
}

// One byte over 16 MiB is enough to shrink the chip's window to the last 256 bytes. The value
// expected at 0x0D000000 works out to 0, whereas an idle chip would answer 1.
TEST(EepromChip, WindowOfALargeCartridge) {
  std::vector<std::uint8_t> image = image_with({"EEPROM_V124"}, 0x1000001);
  MemMap m = MemMap::create(std::move(image));
  // Below the last 256 bytes region 0x0D is plain cartridge space.
  EXPECT_EQ(m.read16(0x0D000000), (0x0D000000u >> 1) & 0xFFFF);
  m.write16(0x0D000000, 1);
  EXPECT_TRUE(m.eeprom->in_bits.empty());
  m.write16(0x0DFFFFFE, 1);
  EXPECT_EQ(m.eeprom->in_bits.size(), 1u);
}

TEST(EepromChip, WriteKeepsAPendingRead) {
  Eeprom chip = Eeprom::create();
  // A read already under way. Block 5 is bytes 40 to 47, apart from the read at byte 8, and the
  // write must leave the read's position alone.
  chip.mode = EepromReading{8, 3};
  std::vector<int> bits;
  bits = write_request(5, 6, 0xFFFFFFFF00000000ull);
  for (int b : bits) chip.push_bit(static_cast<std::uint8_t>(b));
  chip.finish_command();
  EXPECT_EQ(chip.mode, (EepromMode{EepromReading{8, 3}}));
  EXPECT_EQ(chip.data[40], 0xFF);
  EXPECT_EQ(chip.data[44], 0x00);
  EXPECT_FALSE(chip.wide);
}

// 10 bits match neither read length, and the second row has the right 9 bits but a wrong start
// bit. Such input is dropped from the buffer without touching the data or the mode.
TEST(EepromChip, MalformedCommandsAreDiscarded) {
  struct Case {
    const char* what;
    std::vector<int> bits;
  };
  const Case cases[] = {
      {"read request of 10 bits", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0}},
      {"starts with 0", {0, 1, 0, 0, 0, 0, 1, 0, 0}},
      {"single bit", {1}},
  };
  for (const Case& c : cases) {
    Eeprom chip = Eeprom::create();
    for (int b : c.bits) chip.push_bit(static_cast<std::uint8_t>(b));
    chip.finish_command();
    EXPECT_TRUE(chip.in_bits.empty()) << c.what;
    EXPECT_TRUE(std::holds_alternative<EepromIdle>(chip.mode)) << c.what;
    EXPECT_EQ(chip.data, std::vector<std::uint8_t>(0x2000, 0xFF)) << c.what;
  }
}

TEST(EepromChip, BitBufferOverflowDropsEverything) {
  Eeprom chip = Eeprom::create();
  // 81 bits is the longest valid command, a write with a 14-bit address. One bit more empties the
  // buffer, and that bit is not kept either.
  for (int i = 0; i < 81; ++i) chip.push_bit(1);
  EXPECT_EQ(chip.in_bits.size(), 81u);
  chip.push_bit(1);
  EXPECT_TRUE(chip.in_bits.empty());
}

TEST(EepromChip, BlockNumbersUseTheLowTenBits) {
  Eeprom chip = Eeprom::create();
  // 0x3FF + 0x400 = 0x7FF; its low ten bits are 0x3FF, and 0x3FF * 8 = 0x1FF8 is the last block of
  // the 0x2000 bytes.
  for (int b : read_request(0x3FF + 0x400, 14)) chip.push_bit(static_cast<std::uint8_t>(b));
  chip.finish_command();
  EXPECT_EQ(chip.mode, (EepromMode{EepromReading{0x1FF8, 0}}));
  EXPECT_TRUE(chip.wide);
}

// ---- Loading a save file ----

TEST(LoadSave, CopiesIntoTheActiveMemory) {
  // The memory function picks the buffer to inspect, as each kind keeps its data elsewhere. The
  // rows cover files shorter than the memory and one that is longer: 0x30000 bytes into 0x20000.
  struct Case {
    const char* id;
    std::size_t file_size;
    std::vector<std::uint8_t>& (*memory)(MemMap&);
    std::size_t memory_size;
  };
  const Case cases[] = {
      {"EEPROM_V124", 512, [](MemMap& m) -> std::vector<std::uint8_t>& { return m.eeprom->data; }, 0x2000},
      {"SRAM_V113", 8192, [](MemMap& m) -> std::vector<std::uint8_t>& { return m.sram; }, 0x10000},
      {"FLASH1M_V103", 0x30000, [](MemMap& m) -> std::vector<std::uint8_t>& { return m.flash->data; }, 0x20000},
  };
  for (const Case& c : cases) {
    MemMap m = MemMap::create(image_with({c.id}));
    std::vector<std::uint8_t> file(c.file_size, 0x3C);
    m.load_save(file);
    const std::vector<std::uint8_t>& mem = c.memory(m);
    ASSERT_EQ(mem.size(), c.memory_size) << c.id;
    // A long file is cut to the memory's size, and after a short one the rest stays 0xFF. The
    // filler 0x3C differs from 0xFF, so the two counts together account for the whole buffer.
    const std::size_t copied = std::min(c.file_size, c.memory_size);
    EXPECT_EQ(std::count(mem.begin(), mem.begin() + copied, 0x3C), static_cast<std::ptrdiff_t>(copied)) << c.id;
    EXPECT_EQ(std::count(mem.begin() + copied, mem.end(), 0xFF), static_cast<std::ptrdiff_t>(c.memory_size - copied))
        << c.id;
  }

  MemMap none = MemMap::create(image_with({}));
  none.load_save(std::vector<std::uint8_t>(16, 0x00));
  EXPECT_EQ(none.sram[0], 0xFF);  // no save memory: nothing changes

  MemMap flash = MemMap::create(image_with({"FLASH_V126"}));
  // Puts the chip in identification mode first, so that a load which rebuilt or reset the chip
  // would be noticed.
  command(flash, 0x90);
  flash.load_save(std::vector<std::uint8_t>(16, 0x00));
  EXPECT_TRUE(flash.flash->id_mode);  // chip state untouched
}

}  // namespace
}  // namespace gba
