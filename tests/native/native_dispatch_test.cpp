// The host side of the callback table with stand-in blocks defined here:
// nested dispatch and its guard flags, rejection, the "internal" fallback,
// should_yield, the status-register and BIOS slots, and the read hooks.
#include <gtest/gtest.h>

#include <vector>

#include "gba-core/src/exec.h"
#include "src/audio/polyphonic_hooks.h"
#include "src/game/mouse_aim.h"
#include "src/native/fallback_recorder.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/runner/callback_table.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/guest_state.h"

namespace corvanta {
namespace {

constexpr std::uint32_t kStart = 0x080000C0;

// A machine at the program's first instruction (ARM), after a clean host state.
gba::Machine program_machine(const std::vector<std::uint32_t>& words) {
  NativeLibraries none;
  release_native_libraries(none);
  testing::CartridgeLayout layout;
  layout.size = 0x10000;
  layout.program = testing::words_le(words);
  auto machine = gba::Machine::create(testing::build_cartridge(layout));
  machine.cpu.regs[15] = kStart;
  return machine;
}

constexpr std::uint32_t kMovR0_5 = 0xE3A00005;  // mov r0, #5

// Calls made by the blocks below, in order.
std::vector<int> calls;

// A one-instruction block for "mov r0, #5" that counts its call.
std::uint32_t mov_block(const NativeCallbackTable* t, gba::Machine* m) {
  calls.push_back(1);
  MachineRecord& r = *machine_record(m);
  r.regs[0] = 5;
  r.regs[15] += 4;
  t->add_cycles(m, 4);
  return record_key(r);
}

// A one-instruction block whose guard fails: gives the instruction back.
std::uint32_t rejecting_block(const NativeCallbackTable* t, gba::Machine* m) {
  calls.push_back(2);
  t->verify_block_hash(m, 0x03000000, 4, 0);
  return record_key(*machine_record(m));
}

// Runs "mov r0, #5", then its guard fails: rejected after moving on.
std::uint32_t moving_rejecting_block(const NativeCallbackTable* t, gba::Machine* m) {
  const std::uint32_t next = mov_block(t, m);
  t->verify_block_hash(m, 0x03000000, 4, 0);
  return next;
}

// A top-level block that checks a failing guard, then asks dispatch to run
// the instruction at r15.
std::uint32_t guard_then_dispatch_block(const NativeCallbackTable* t, gba::Machine* m) {
  calls.push_back(3);
  t->verify_block_hash(m, 0x03000000, 4, 0);
  return t->dispatch(m);
}

// A top-level block that only asks dispatch to run the instruction at r15.
std::uint32_t dispatch_block(const NativeCallbackTable* t, gba::Machine* m) {
  calls.push_back(4);
  return t->dispatch(m);
}

void register_rescue(std::uint32_t key, NativeBlockFn entry) { register_rescue_block(key, entry); }

struct Top {
  bool single;
  NativeBlockFn block;
};

// One top-level call as the frame loop makes it.
bool run_top_level(gba::Machine& m, const Top& top) {
  static const NativeCallbackTable table = runner_callback_table();
  ScopedCallbackTable current(&table);
  begin_native_call(native_stats(), top.single);
  prepare_native_call(m, table);
  top.block(&table, &m);
  return native_stats().rejected;
}

TEST(NativeDispatch, ArmedRejectionStopsDispatchOnlyOutsideSingle) {
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single" : "multi");
    auto m = program_machine({kMovR0_5});
    register_rescue(kStart, mov_block);
    calls.clear();
    const bool rejected = run_top_level(m, {single, guard_then_dispatch_block});
    EXPECT_TRUE(rejected);
    if (single) {
      EXPECT_EQ(calls, (std::vector<int>{3, 1}));
      EXPECT_EQ(m.cpu.regs[15], kStart + 4);
      EXPECT_EQ(native_stats().rescued_native_instructions, 1u);
    } else {
      EXPECT_EQ(calls, (std::vector<int>{3}));  // returned at once, nothing ran
      EXPECT_EQ(m.cpu.regs[15], kStart);
      EXPECT_EQ(native_stats().rescued_native_instructions, 0u);
      EXPECT_EQ(native_stats().internal_interp_steps, 0u);
    }
  }
}

TEST(NativeDispatch, NestedCallsAreGuardedAndKeepTheCallersFlag) {
  // Mode "single" disarms the top-level call; the nested rejecting candidate
  // is still skipped, and the next one runs.
  auto m = program_machine({kMovR0_5});
  register_rescue(kStart, rejecting_block);
  register_rescue(kStart, mov_block);
  calls.clear();
  const bool rejected = run_top_level(m, {true, dispatch_block});
  EXPECT_FALSE(rejected);  // the nested rejection does not leak out
  EXPECT_EQ(calls, (std::vector<int>{4, 2, 1}));
  EXPECT_EQ(m.cpu.regs[0], 5u);
  EXPECT_EQ(native_stats().rescued_native_instructions, 1u);
  EXPECT_EQ(native_stats().guard_failures, 1u);
  EXPECT_FALSE(native_stats().guards_armed);
}

TEST(NativeDispatch, WithoutAcceptedCandidateInterpretsAndRecordsInternal) {
  struct Case {
    const char* name;
    std::vector<NativeBlockFn> rescue;
  };
  for (const Case& c : {Case{"no candidate", {}}, Case{"all reject", {rejecting_block, rejecting_block}}}) {
    SCOPED_TRACE(c.name);
    auto m = program_machine({kMovR0_5});
    for (const NativeBlockFn entry : c.rescue) register_rescue(kStart, entry);
    open_fallback_recorder(std::filesystem::path("audit.csv"));
    const std::uint64_t clock = m.bus.clock;
    calls.clear();
    const bool rejected = run_top_level(m, {false, dispatch_block});
    EXPECT_FALSE(rejected);
    EXPECT_EQ(m.cpu.regs[0], 5u);  // interpreted
    EXPECT_EQ(m.cpu.regs[15], kStart + 4);
    EXPECT_GT(m.bus.clock, clock);
    EXPECT_EQ(native_stats().internal_interp_steps, 1u);
    EXPECT_EQ(native_stats().rescued_native_instructions, 0u);
    ASSERT_EQ(fallback_recorder().entries.size(), 1u);
    const auto& [key, counts] = *fallback_recorder().entries.begin();
    EXPECT_EQ(key.reason, FallbackReason::Internal);
    EXPECT_EQ(key.key, kStart);
    EXPECT_EQ(counts.steps, 1u);
  }
}

TEST(NativeDispatch, DefaultTableWhenNoneIsCurrent) {
  auto m = program_machine({kMovR0_5});
  register_rescue(kStart, mov_block);
  ASSERT_EQ(current_callback_table(), nullptr);
  EXPECT_EQ(native_dispatch_callback(&m), kStart + 4);
  EXPECT_EQ(m.cpu.regs[0], 5u);
}

TEST(NativeCandidates, AcceptanceAndRejection) {
  struct Case {
    const char* name;
    std::vector<NativeBlockFn> candidates;
    bool single;
    bool accepted;
    std::vector<std::uint64_t> selected;
  };
  const Case cases[] = {
      {"a rejection moves on to the next candidate", {rejecting_block, mov_block}, false, true, {0, 1}},
      {"all rejected", {rejecting_block}, false, false, {0, 0}},
      // Mode "single" ignores a rejection only when the call moved on; one
      // that left r15 where it was ran nothing, and the step would repeat.
      {"single moves on past a call that ran nothing", {rejecting_block, mov_block}, true, true, {0, 1}},
      {"single, all rejected without moving on", {rejecting_block, rejecting_block}, true, false, {0, 0}},
      {"single accepts a rejected call that moved on", {moving_rejecting_block, mov_block}, true, true, {1, 0}},
  };
  const NativeCallbackTable table = runner_callback_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = program_machine({kMovR0_5});
    std::vector<std::uint64_t> selected(2, 0);
    const auto accepted = run_native_candidates(m, table, c.candidates, kStart, c.single, selected);
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(*accepted, c.accepted);
    EXPECT_EQ(selected, c.selected);
  }
}

TEST(NativeCandidates, RejectionAfterMovingPcFromALibrary) {
  take_native_stats();
  auto loaded = load_native_libraries([] {
    NativeLoadRequest r;
    r.native_execution = true;
    r.libraries = {std::filesystem::path(CORVANTA_NATIVE_DIR) / "variant_plain.dll"};
    return r;
  }());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  const NativeCallbackTable table = runner_callback_table();
  std::uint64_t counters[1] = {};
  struct Case {
    std::uint32_t key;
    const char* error;  // null: all rejected without error
  };
  for (const Case& c : {Case{0x08000300, nullptr}, Case{0x08000400, "Guard rejection changed guest PC"}}) {
    auto m = gba::Machine::create({});
    m.cpu.regs[15] = c.key;
    const auto result = run_native_candidates(m, table, loaded->block_map.candidates(c.key), c.key, false, counters);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message, c.error);
    } else {
      ASSERT_TRUE(result.has_value());
      EXPECT_FALSE(*result);
      EXPECT_EQ(native_stats().guard_failures_by_address.at(0x03000000), 1u);
    }
  }
  release_native_libraries(*loaded);
}

TEST(NativeSlots, ShouldYield) {
  struct Case {
    const char* name;
    bool frame_ready, halted, ime;
    std::uint16_t ie, iflag;
    bool irq_disabled;
    bool expected;
  };
  const Case cases[] = {
      {"nothing", false, false, true, 1, 0, false, false},
      {"frame ready", true, false, false, 0, 0, false, true},
      {"halted", false, true, false, 0, 0, true, true},
      {"interrupt to take", false, false, true, 1, 1, false, true},
      {"I bit set", false, false, true, 1, 1, true, false},
      {"IME off", false, false, false, 1, 1, false, false},
      {"not enabled", false, false, true, 2, 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = gba::Machine::create({});
    m.bus.frame_ready = c.frame_ready;
    m.bus.halted = c.halted;
    m.bus.ime = c.ime;
    m.bus.reg_ie = c.ie;
    m.bus.reg_if = c.iflag;
    m.cpu.cpsr = gba::kModeSystem | (c.irq_disabled ? gba::kIrqDisable : 0);
    EXPECT_EQ(native_should_yield_callback(&m), c.expected);
  }
}

TEST(NativeSlots, StatusRegisters) {
  auto m = gba::Machine::create({});
  // System mode has no SPSR: both selectors read the CPSR.
  m.cpu.set_cpsr(gba::kModeSystem | gba::kFlagC);
  EXPECT_EQ(native_read_psr_callback(&m, 0), m.cpu.cpsr);
  EXPECT_EQ(native_read_psr_callback(&m, 1), m.cpu.cpsr);
  native_write_psr_callback(&m, 1, 0xF, 0xFFFFFFFF);  // no SPSR: nothing changes
  EXPECT_EQ(m.cpu.cpsr, gba::kModeSystem | gba::kFlagC);

  m.cpu.set_cpsr(gba::kModeIrq);
  m.cpu.spsr[gba::bank_index(gba::kModeIrq)] = 0x6000001F;
  EXPECT_EQ(native_read_psr_callback(&m, 7), 0x6000001Fu);
  native_write_psr_callback(&m, 1, 0x1, 0x30);  // SPSR control byte, T included
  EXPECT_EQ(m.cpu.spsr[gba::bank_index(gba::kModeIrq)], 0x60000030u);

  // User mode: only the flag byte, whatever the mask asks.
  m.cpu.set_cpsr(gba::kModeUser);
  native_write_psr_callback(&m, 0, 0xF, 0xF00000FF);
  EXPECT_EQ(m.cpu.cpsr, 0xF0000000u | gba::kModeUser);

  // Supervisor: every masked bit but T; a mode change banks the registers.
  m.cpu.set_cpsr(gba::kModeSupervisor);
  m.cpu.regs[13] = 0x03007FE0;
  native_write_psr_callback(&m, 0, 0x1, gba::kModeIrq | gba::kThumbBit | gba::kIrqDisable);
  EXPECT_EQ(m.cpu.cpsr, gba::kModeIrq | gba::kIrqDisable);
  EXPECT_EQ(m.cpu.bank_r13[gba::bank_index(gba::kModeSupervisor)], 0x03007FE0u);
}

TEST(NativeSlots, SoftwareInterrupts) {
  const std::uint32_t swi_at = 0x08000100;
  {
    // Div: r15 moves to the return address passed in; cycles are charged.
    auto m = gba::Machine::create({});
    m.cpu.regs[15] = swi_at;
    m.cpu.regs[0] = 100;
    m.cpu.regs[1] = 7;
    const std::uint64_t clock = m.bus.clock;
    EXPECT_EQ(native_swi_callback(&m, 6, swi_at + 4, 3), swi_at + 4);
    EXPECT_EQ(m.cpu.regs[0], 14u);
    EXPECT_EQ(m.cpu.regs[1], 2u);
    EXPECT_EQ(m.bus.clock, clock + 3);
    EXPECT_EQ(m.bus.bios_open, gba::kBiosOpenAfterSwi);
  }
  {
    // VBlankIntrWait with no interrupt yet: the pending branch back to the
    // SWI wins over the return address, in Thumb state with bit 0 set.
    auto m = gba::Machine::create({});
    m.cpu.set_cpsr(gba::kModeSystem | gba::kThumbBit);
    m.cpu.regs[15] = swi_at + 2;
    EXPECT_EQ(native_swi_callback(&m, 5, swi_at + 4, 1), (swi_at + 2) | 1);
    EXPECT_EQ(m.cpu.regs[15], swi_at + 2);
    EXPECT_FALSE(m.cpu.branch.has_value());
    EXPECT_TRUE(m.bus.halted);
  }
  {
    // An unhandled number only sets its bit.
    auto m = gba::Machine::create({});
    m.cpu.regs[15] = swi_at;
    EXPECT_EQ(native_swi_callback(&m, 0x45, swi_at + 4, 1), swi_at + 4);
    EXPECT_EQ(m.bus.unhandled_swis, std::uint64_t{1} << 5);
  }
}

TEST(NativeSlots, ReadHooksEqualPlainBusReads) {
  auto m = program_machine({kMovR0_5, 0x12345678});
  m.bus.ewram[0x10] = 0xAB;
  m.bus.iwram[0x21] = 0xCD;
  const NativeCallbackTable table = runner_callback_table();
  // Work RAM, its ends and mirrors, video memories, the cartridge, I/O.
  for (const std::uint32_t address : {0x02000010u, 0x03000021u, 0x03000020u, 0x080000C4u, 0x04000006u, 0x080000C5u,
                                      0x0203FFFFu, 0x0203FFFDu, 0x02040011u, 0x03007FFEu, 0x05000003u, 0x06017FFFu,
                                      0x07000001u, 0x0E000001u, 0x00000010u}) {
    SCOPED_TRACE(address);
    auto plain = m;
    EXPECT_EQ(table.read8(&m, address), plain.bus.read8(address));
    EXPECT_EQ(table.read16(&m, address), plain.bus.read16(address));
    EXPECT_EQ(table.read32(&m, address), plain.bus.read32(address));
    EXPECT_EQ(polyphonic_read32_hook(&m, address), plain.bus.read32(address));
  }
}

// The write slots take the bus's direct paths first: the machine they leave
// equals the one the bus writes leave, at the ends of each memory too.
TEST(NativeSlots, WriteSlotsEqualPlainBusWrites) {
  const auto base = program_machine({kMovR0_5});
  const NativeCallbackTable table = runner_callback_table();
  for (const std::uint32_t address : {0x02000010u, 0x02000011u, 0x0203FFFFu, 0x0203FFFDu, 0x02040013u, 0x03000021u,
                                      0x03007FFEu, 0x03007FFFu, 0x05000001u, 0x050003FFu, 0x06000003u, 0x06010001u,
                                      0x06017FFFu, 0x07000002u, 0x04000208u, 0x0E000001u, 0x08000001u}) {
    for (const unsigned width : {1u, 2u, 4u}) {
      SCOPED_TRACE(::testing::Message() << std::hex << address << " width " << width);
      auto slot = base;
      auto plain = base;
      const std::uint32_t value = 0x81C3A5E7;
      switch (width) {
        case 1: table.write8(&slot, address, value); plain.bus.write8(address, static_cast<std::uint8_t>(value)); break;
        case 2: table.write16(&slot, address, value); plain.bus.write16(address, static_cast<std::uint16_t>(value)); break;
        default: table.write32(&slot, address, value); plain.bus.write32(address, value); break;
      }
      EXPECT_TRUE(slot.bus.ewram == plain.bus.ewram);
      EXPECT_TRUE(slot.bus.iwram == plain.bus.iwram);
      EXPECT_TRUE(slot.bus.palette == plain.bus.palette);
      EXPECT_TRUE(slot.bus.vram == plain.bus.vram);
      EXPECT_TRUE(slot.bus.oam == plain.bus.oam);
      EXPECT_TRUE(slot.bus.io == plain.bus.io);
      EXPECT_TRUE(slot.bus.sram == plain.bus.sram);
      EXPECT_EQ(slot.bus.ime, plain.bus.ime);
    }
  }
}

constexpr std::uint32_t kP = 0x02001000, kH = 0x02001200, kE = 0x02001300;
constexpr std::uint32_t kAimWord = 0x012C0000, kAngle = 700;

// An on-foot player with the guest's aim-reading instructions in the
// cartridge at their addresses, and a guest aim word of its own.
gba::Machine aim_machine(std::uint16_t halfword_at_0x08025576 = 0x5E80) {
  gba::Machine m = testing::hook_machine(
      "KQVE", {{0x70000, {2, 0, 0, 0}},
               {0x1453E, {0x00, 0x68}},
               {0x25576, {static_cast<std::uint8_t>(halfword_at_0x08025576), static_cast<std::uint8_t>(halfword_at_0x08025576 >> 8)}}});
  m.bus.io[0] = 0x01;
  m.bus.io[1] = 0x14;
  testing::poke32(m, 0x02000F10, kP);
  testing::poke32(m, kP + 8, 2);
  testing::poke32(m, kP + 16, 0x08070000);
  testing::poke32(m, kP + 24, kE);
  testing::poke32(m, kP + 28, kH);
  testing::poke32(m, kH, kE);
  testing::poke32(m, kH + 48, kP);
  testing::poke32(m, kE + 12, kAimWord);
  return m;
}

TEST(AimReadOverride, Table) {
  struct Case {
    const char* name;
    std::uint32_t pc, address;
    unsigned width;
    bool overridden;
    void (*change)(gba::Machine&);
    std::uint16_t halfword = 0x5E80;
  };
  const Case cases[] = {
      {"word read of the aim word", 0x0801453E, kE + 12, 4, true, nullptr},
      {"upper half read", 0x08025576, kE + 14, 2, true, nullptr},
      {"other cartridge halfword", 0x08025576, kE + 14, 2, false, nullptr, 0x5E81},
      {"pc not in the table", 0x08014540, kE + 12, 4, false, nullptr},
      {"width of the other form", 0x0801453E, kE + 12, 2, false, nullptr},
      {"other address", 0x0801453E, kE + 16, 4, false, nullptr},
      {"override off", 0x0801453E, kE + 12, 4, false, [](gba::Machine& m) { set_aim_override(m, false, 0); }},
      {"player changed", 0x0801453E, kE + 12, 4, false, [](gba::Machine& m) { testing::poke32(m, 0x02000F10, kH); }},
      {"position record moved", 0x0801453E, kE + 12, 4, false, [](gba::Machine& m) { testing::poke32(m, kP + 24, kH); }},
      {"player in a vehicle", 0x0801453E, kE + 12, 4, false, [](gba::Machine& m) { testing::poke8(m, kP + 8, 4); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = aim_machine(c.halfword);
    set_aim_override(m, true, kAngle);
    ASSERT_TRUE(aim_override().active);
    if (c.change) c.change(m);
    const std::uint32_t value = c.width == 4 ? kAngle << 16 : kAngle;
    EXPECT_EQ(aim_read_override(m.bus, c.pc, c.address, c.width), c.overridden ? std::optional(value) : std::nullopt);

    // Through the runner's read slots, with r15 at the reading instruction.
    m.cpu.regs[15] = c.pc;
    const NativeCallbackTable table = runner_callback_table();
    const std::uint32_t bus_value = c.width == 4 ? m.bus.read32(c.address) : m.bus.read16(c.address);
    const std::uint32_t read = c.width == 4 ? table.read32(&m, c.address) : table.read16(&m, c.address);
    EXPECT_EQ(read, c.overridden ? value : bus_value);
  }
  reset_aim_records();
}

TEST(NativePredicates, GuestKeys) {
  EXPECT_TRUE(is_drop_lifetime_pc(0x0806069B));
  EXPECT_FALSE(is_drop_lifetime_pc(0x0806069A));  // the ARM key of the same address
  EXPECT_TRUE(is_menu_hook_pc(0x08007CF5));
  EXPECT_FALSE(is_menu_hook_pc(0x0804976D));
}

}  // namespace
}  // namespace corvanta
