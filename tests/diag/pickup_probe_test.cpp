/*
 * Drives PickupProbe by hand: a machine is built in memory, the register an event key reads is
 * set, hook is called, and the CSV text is compared. The fixture opens one probe per test in a
 * scratch directory; hook and write_states add rows, and rows() flushes before it reads a file
 * back, since output waits in a buffer. A probe collects the rows of a whole case table in call
 * order, while each case gets a fresh machine, so a changed register or link can't reach the next.
 * The tests without the fixture check the key set, the length of the affine free list and opening.
 */
#include "src/diag/pickup_probe.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <vector>

#include "src/game/guest_ram.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

// Slots are 104 bytes apart, so slot 2 starts 208 bytes after this address.
constexpr std::uint32_t kSlots = 0x02035CF0;
// The head word directly follows the pool: 32 records of 28 bytes take 0x380 bytes, and 0x02022AC0
// + 0x380 is 0x02022E40. The "past the pool" case relies on this.
constexpr std::uint32_t kFreeHead = 0x02022E40;
constexpr std::uint32_t kPool = 0x02022AC0;
constexpr std::uint32_t kEntity = 0x02001000;

// A machine at frame 7 with registers r_i = 0x100 + i and four slots whose
// fields tell them apart: slot k has active k % 2 == 0, stage 10 + k,
// subtick 20 + k, collected k, ticks 1000 + k, flags 0xF0 + k and position
// (-100k, 200k, 300k); active_mask is therefore 5. One world entity at
// 0x02001000; the affine free list is empty.
gba::Machine hand_built() {
  gba::Machine m = gba::Machine::create(std::vector<std::uint8_t>(0x400, 0));
  m.bus.frames = 7;
  // A distinct value per register shows in a row which register was read.
  for (std::uint32_t i = 0; i < 16; ++i) m.cpu.regs[i] = 0x100 + i;
  auto& ewram = m.bus.ewram;
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint32_t s = kSlots + k * 104;
    guest::ewram_write<std::int32_t>(ewram, s + 0x48, -100 * static_cast<std::int32_t>(k));
    guest::ewram_write<std::int32_t>(ewram, s + 0x4C, 200 * static_cast<std::int32_t>(k));
    guest::ewram_write<std::int32_t>(ewram, s + 0x50, 300 * static_cast<std::int32_t>(k));
    guest::ewram_write<std::uint8_t>(ewram, s + 0x58, k % 2 == 0 ? 1 : 0);
    // Subtick lies one byte below stage, but the rows print stage first; the separate bases 20 and
    // 10 would expose a swap.
    guest::ewram_write<std::uint8_t>(ewram, s + 0x59, static_cast<std::uint8_t>(20 + k));
    guest::ewram_write<std::uint8_t>(ewram, s + 0x5A, static_cast<std::uint8_t>(10 + k));
    guest::ewram_write<std::uint8_t>(ewram, s + 0x5B, static_cast<std::uint8_t>(k));
    guest::ewram_write<std::uint32_t>(ewram, s + 0x60, 1000 + k);
    guest::ewram_write<std::uint32_t>(ewram, s + 0x64, 0xF0 + k);
  }
  // Four different values, so exchanged fields can't match. World rows print this byte in decimal
  // (0x33 is 51) and the word at 0x20 before the one at 0x18.
  guest::ewram_write<std::uint8_t>(ewram, kEntity + 0x08, 0x33);
  guest::ewram_write<std::uint32_t>(ewram, kEntity + 0x0C, 0xAABBCCDD);
  guest::ewram_write<std::uint32_t>(ewram, kEntity + 0x18, 0x55667788);
  guest::ewram_write<std::uint32_t>(ewram, kEntity + 0x20, 0x11223344);
  return m;
}

// Gives each test its own probe in a new directory. A fatal failure in SetUp keeps the test body
// from running on a probe that was never opened.
class PickupProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PickupProbe::open(dir_ / "probe");
    ASSERT_TRUE(opened) << opened.error().message;
    probe_ = std::move(*opened);
  }
  // The file's rows after the header, once the probe is flushed.
  std::string rows(std::string_view name) {
    // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
    EXPECT_TRUE(probe_.flush());
    std::string text = testing::read_file(dir_ / "probe" / name);
    return text.substr(text.find('\n') + 1);
  }

  testing::ScratchDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory object still exists.
  PickupProbe probe_;
};

// Registers r0..r10, r12, lr of the hand-built machine, as written.
const std::string kEventRegisters =
    ",00000100,00000101,00000102,00000103,00000104,00000105,00000106,00000107,00000108,00000109,0000010a,0000010c,"
    "0000010e";

TEST_F(PickupProbeTest, EventRowsNameTheirSlot) {
  struct Case {
    std::uint32_t key;
    int reg;
    std::uint32_t value;
    std::string row;  // up to affine_free; empty: no row
  };
  // The register gives the slot in one of three forms: a byte offset in r8 (312 / 104 = 3), an
  // address in r3 or r12 (kSlots + 208 is slot 2), or an index in r7. A value that isn't the exact
  // start of one of the four slots gives -1, as 100 and 416 do, and the row then carries slot 0's
  // fields. For 0x08061BE7, r0 instead picks the event name, and values outside 1 to 3 write
  // nothing.
  const std::vector<Case> cases{
      {0x080605CB, 8, 104, "7,080605cb,collect,1,5,0,11,21,1,1001,241,0"},
      {0x080605CB, 8, 100, "7,080605cb,collect,-1,5,1,10,20,0,1000,240,0"},
      {0x08060665, 8, 416, "7,08060665,collected_animation_end,-1,5,1,10,20,0,1000,240,0"},
      {0x0806069F, 8, 312, "7,0806069f,expire_stage,3,5,0,13,23,3,1003,243,0"},
      {0x080607C9, 3, kSlots + 208, "7,080607c9,allocate_free,2,5,1,12,22,2,1002,242,0"},
      {0x080607C9, 3, kSlots - 1, "7,080607c9,allocate_free,-1,5,1,10,20,0,1000,240,0"},
      {0x080607CD, 7, 3, "7,080607cd,evict_oldest,3,5,0,13,23,3,1003,243,0"},
      {0x080607CD, 7, 4, "7,080607cd,evict_oldest,-1,5,1,10,20,0,1000,240,0"},
      {0x080607CD, 7, 0x80000000, "7,080607cd,evict_oldest,-1,5,1,10,20,0,1000,240,0"},
      {0x08061B15, 0, 0, "7,08061b15,spawn_request,-1,5,1,10,20,0,1000,240,0"},
      {0x08061B5B, 12, kSlots + 104, "7,08061b5b,spawn_stage,1,5,0,11,21,1,1001,241,0"},
      {0x08061B5B, 12, 0x100, "7,08061b5b,spawn_stage,-1,5,1,10,20,0,1000,240,0"},
      {0x08061BE7, 0, 0, ""},
      {0x08061BE7, 0, 1, "7,08061be7,low_palette_reserve,-1,5,1,10,20,0,1000,240,0"},
      {0x08061BE7, 0, 2, "7,08061be7,low_graphics_reserve,-1,5,1,10,20,0,1000,240,0"},
      {0x08061BE7, 0, 3, "7,08061be7,low_heap_reserve,-1,5,1,10,20,0,1000,240,0"},
      {0x08061BE7, 0, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.empty() ? std::to_string(c.key) : c.row);
    gba::Machine m = hand_built();
    m.cpu.regs[static_cast<std::size_t>(c.reg)] = c.value;
    EXPECT_TRUE(is_pickup_probe_pc(c.key));
    // The hook succeeds also for the cases that write no row; only real failures are errors.
    ASSERT_TRUE(probe_.hook(m, c.key));
  }
  std::string expected;
  for (const Case& c : cases) {
    if (c.row.empty()) continue;
    // The changed register shows in its column.
    std::string regs = kEventRegisters;
    // r11 isn't written, so r12 moves up to column 11. A column is a comma and eight hex digits,
    // nine characters: r8's digits start at 8 * 9 + 1 = 73.
    const std::size_t column = c.reg == 12 ? 11 : static_cast<std::size_t>(c.reg);
    regs.replace(column * 9 + 1, 8, fmt::format("{:08x}", c.value));
    expected += c.row + regs + "\n";
  }
  EXPECT_EQ(rows("events.csv"), expected);
  // Slot events must leave the world file with its header alone.
  EXPECT_EQ(rows("world-events.csv"), "");
}

TEST_F(PickupProbeTest, WorldEventsReadTheEntityInsideEwramOnly) {
  struct Case {
    std::uint32_t key;
    int reg;
    std::uint32_t entity;
    std::string row;  // up to timer_address
  };
  // Each key takes the entity address from its own register. Address 0 and 0x0203FFFE give zero
  // fields: the latter is inside EWRAM, but its field at +0x08 would already lie beyond the end at
  // 0x02040000. Only the corpse_timer row has a timer_address, the 0x101 held in r1.
  const std::vector<Case> cases{
      {0x0800D895, 0, kEntity, "7,0800d895,world_remove,02001000,51,aabbccdd,11223344,55667788,00000000"},
      {0x0804976D, 5, kEntity, "7,0804976d,corpse_timer,02001000,51,aabbccdd,11223344,55667788,00000101"},
      {0x080609F1, 4, 0, "7,080609f1,weapon_spawn,00000000,0,00000000,00000000,00000000,00000000"},
      {0x08061DA3, 2, 0x0203FFFE, "7,08061da3,resource_mark,0203fffe,0,00000000,00000000,00000000,00000000"},
  };
  std::string expected;
  for (const Case& c : cases) {
    gba::Machine m = hand_built();
    m.cpu.regs[static_cast<std::size_t>(c.reg)] = c.entity;
    ASSERT_TRUE(probe_.hook(m, c.key));
    std::string regs;
    // Read from the machine after the change, so the entity address also appears in its register's
    // column.
    for (int r : {0, 1, 2, 3, 4, 5, 8, 14}) regs += fmt::format(",{:08x}", m.cpu.regs[static_cast<std::size_t>(r)]);
    expected += c.row + regs + ",0\n";
  }
  EXPECT_EQ(rows("world-events.csv"), expected);
}

// A destroy_done row needs an earlier destroy with the same r8. The probe remembers one value at a
// time, so the steps below depend on their order.
TEST_F(PickupProbeTest, DestroyDoneNeedsTheRememberedR8) {
  gba::Machine m = hand_built();
  const auto at = [&](std::uint32_t key, std::uint32_t r8) {
    m.cpu.regs[8] = r8;
    ASSERT_TRUE(probe_.hook(m, key));
  };
  at(0x08060747, 0);     // nothing remembered: no row
  at(0x08060723, 104);   // destroy, r8 104
  at(0x08060723, 208);   // a second destroy replaces it
  at(0x08060747, 104);   // different r8: no row, still remembered
  at(0x08060747, 208);   // the match: a row, then forgotten
  at(0x08060747, 208);   // no row
  // frame, key, event and slot of each row.
  std::vector<std::string> names;
  std::istringstream events(rows("events.csv"));
  for (std::string line; std::getline(events, line);) {
    std::size_t end = 0;
    // Stops at the fourth comma, which cuts the line after the slot number. Starting at index 1
    // skips nothing, since the frame has at least one digit.
    for (int field = 0; field < 4; ++field) end = line.find(',', end + 1);
    names.push_back(line.substr(0, end));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"7,08060723,destroy,1", "7,08060723,destroy,2",
                                             "7,08060747,destroy_done,2"}));
}

TEST(PickupProbeKeys, ExactlyTheFourteenEventKeys) {
  const std::vector<std::uint32_t> keys{0x0800D895, 0x0804976D, 0x080605CB, 0x08060665, 0x0806069F,
                                        0x08060723, 0x08060747, 0x080607C9, 0x080607CD, 0x080609F1,
                                        0x08061B15, 0x08061B5B, 0x08061BE7, 0x08061DA3};
  for (std::uint32_t key : keys) EXPECT_TRUE(is_pickup_probe_pc(key)) << std::hex << key;
  // The neighbours of 0x0800D895 show that the match is exact, bit 0 included.
  for (std::uint32_t key : {0x08060781u, 0x0800D894u, 0x0800D897u, 0u}) EXPECT_FALSE(is_pickup_probe_pc(key)) << key;
}

// Follows the links from the head word and expects the number of records, or -1 for a list that
// can't be valid.
TEST(PickupProbeAffine, FreeListLength) {
  const auto record = [](std::uint32_t i) { return kPool + i * 28; };
  struct Case {
    std::string name;
    std::vector<std::uint32_t> chain;  // head first; the last record's next is 0 unless `tail` says otherwise
    std::uint32_t tail;
    std::int64_t expected;
  };
  std::vector<std::uint32_t> all;
  for (std::uint32_t i = 0; i < 32; ++i) all.push_back(record(i));
  // A full pool of 32 is the longest valid list; a 33rd step means a loop, which also bounds the
  // walk. Links must hit a record start inside the pool: record(2) + 4 misses one, and kFreeHead
  // is where a record 32 would begin.
  const std::vector<Case> cases{
      {"empty", {}, 0, 0},
      {"three", {record(5), record(0), record(31)}, 0, 3},
      {"whole pool", all, 0, 32},
      {"33 records", all, record(0), -1},
      {"cycle", {record(1), record(2)}, record(1), -1},
      {"mid-record pointer", {record(1)}, record(2) + 4, -1},
      {"past the pool", {record(1)}, kFreeHead, -1},
  };
  for (const Case& c : cases) {
    gba::Machine m = hand_built();
    auto& ewram = m.bus.ewram;
    guest::ewram_write<std::uint32_t>(ewram, kFreeHead, c.chain.empty() ? 0 : c.chain.front());
    for (std::size_t i = 0; i < c.chain.size(); ++i) {
      const std::uint32_t next = i + 1 < c.chain.size() ? c.chain[i + 1] : c.tail;
      // The link to the next record is at offset 0x14; 0 ends the list.
      guest::ewram_write<std::uint32_t>(ewram, c.chain[i] + 0x14, next);
    }
    EXPECT_EQ(affine_free_count(m.bus), c.expected) << c.name;
  }
}

// Inactive slots 1 and 3 get rows too, and positions are printed as signed decimals.
TEST_F(PickupProbeTest, StatesAreFourRowsPerFrame) {
  gba::Machine m = hand_built();
  ASSERT_TRUE(probe_.write_states(m));
  m.bus.frames = 8;
  ASSERT_TRUE(probe_.write_states(m));
  EXPECT_EQ(rows("states.csv"),
            "7,0,1,10,20,0,1000,240,0,0,0\n7,1,0,11,21,1,1001,241,-100,200,300\n"
            "7,2,1,12,22,2,1002,242,-200,400,600\n7,3,0,13,23,3,1003,243,-300,600,900\n"
            "8,0,1,10,20,0,1000,240,0,0,0\n8,1,0,11,21,1,1001,241,-100,200,300\n"
            "8,2,1,12,22,2,1002,242,-200,400,600\n8,3,0,13,23,3,1003,243,-300,600,900\n");
}

TEST(PickupProbeOpen, NewDirectoryOnly) {
  testing::ScratchDir dir;
  auto opened = PickupProbe::open(dir / "probe");
  ASSERT_TRUE(opened);
  EXPECT_EQ(testing::read_file(dir / "probe" / "events.csv"), "");  // the header waits in the buffer
  ASSERT_TRUE(opened->flush());
  EXPECT_EQ(testing::read_file(dir / "probe" / "events.csv"), kPickupEventsHeader);
  EXPECT_EQ(testing::read_file(dir / "probe" / "world-events.csv"), kPickupWorldEventsHeader);
  EXPECT_EQ(testing::read_file(dir / "probe" / "states.csv"), kPickupStatesHeader);
  // An existing directory is refused, and so is one whose parent is missing: open creates just the
  // last level.
  EXPECT_FALSE(PickupProbe::open(dir / "probe"));
  EXPECT_FALSE(PickupProbe::open(dir / "missing" / "probe"));
}

}  // namespace
}  // namespace corvanta
