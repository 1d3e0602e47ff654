/*
 * Runs single ARM and Thumb instructions on an emulated machine and compares registers, status
 * bits, memory and the bus clock with fixed expectations. A typical case creates a fresh Machine,
 * selects a mode, places opcodes through the bus, loads the operand registers and then calls step.
 * Mode changes come before writes to r13 and r14, because set_cpsr exchanges the banked registers.
 * Later tests follow interrupts from entry to return, and the last group copies machines and
 * rewrites code to check that cached decodes never outlive the code they came from.
 */
#include "gba-core/src/exec.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/platform/host_env.h"

namespace gba {
namespace {

constexpr std::uint32_t kCode = 0x03000000;  // test code runs from IWRAM
constexpr std::uint32_t kEwramData = 0x02000000;  // and works on EWRAM

// An empty cartridge image is enough, since most code here runs from RAM. Tests rely on the state
// this leaves: System mode with no condition flags and no interrupt mask set.
Machine blank_machine() { return Machine::create({}); }

// Points r15 at the first word and clears only the T bit, so a mode or flags set beforehand
// survive. Calling it again on the same machine rewrites the code in place and restarts there.
void put_arm(Machine& m, std::uint32_t at, const std::vector<std::uint32_t>& code) {
  for (std::size_t i = 0; i < code.size(); ++i) m.bus.write32(at + 4 * static_cast<std::uint32_t>(i), code[i]);
  m.cpu.regs[15] = at;
  m.cpu.cpsr &= ~kThumbBit;
}

// The halfword counterpart: setting T makes the next step fetch 16 bits at a time.
void put_thumb(Machine& m, std::uint32_t at, const std::vector<std::uint16_t>& code) {
  for (std::size_t i = 0; i < code.size(); ++i) m.bus.write16(at + 2 * static_cast<std::uint32_t>(i), code[i]);
  m.cpu.regs[15] = at;
  m.cpu.cpsr |= kThumbBit;
}

// ---- r15 as an operand ----

struct R15Case {
  const char* name;
  bool thumb;
  std::uint32_t at;
  std::vector<std::uint32_t> code;  // ARM words or Thumb halfwords
  std::uint32_t expected_r0;        // or the stored word at kEwramData when `stores`
  bool stores = false;
};

// In ARM state r15 reads 8 ahead, or 12 ahead when a register gives the shift amount or r15 is
// stored. Thumb reads 4 ahead, and PC-relative forms first round down to a word: at kCode + 2 that
// is (kCode + 6) & ~3 = kCode + 4, the same base as at kCode.
TEST(ExecOperands, R15ReadsCarryThePipelineOffset) {
  const std::vector<R15Case> cases = {
      {"mov r0, pc", false, kCode, {0xe1a0000f}, kCode + 8},
      {"mov r0, pc, lsl r2 (register shift)", false, kCode, {0xe1a0021f}, kCode + 12},
      {"add r0, pc, r1, lsl r2 (register shift, Rn)", false, kCode, {0xe08f0211}, kCode + 12 + kEwramData},
      {"str pc, [r1]", false, kCode, {0xe581f000}, kCode + 12, true},
      {"stmia r1, {pc}", false, kCode, {0xe8818000}, kCode + 12, true},
      {"ldr r0, [pc, #-8] loads itself", false, kCode, {0xe51f0008}, 0xe51f0008},
      {"thumb mov r0, pc", true, kCode, {0x4678}, kCode + 4},
      {"thumb add r0, pc, #4 at pc with bit 1 set", true, kCode + 2, {0xa001}, kCode + 4 + 4},
      {"thumb add r0, pc, #4 at aligned pc", true, kCode, {0xa001}, kCode + 4 + 4},
      {"thumb ldr r0, [pc, #0] at pc with bit 1 set", true, kCode + 2, {0x4800, 0xBEEF, 0xCAFE}, 0xCAFEBEEF},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    if (c.thumb) {
      // The table keeps all code as 32-bit values; Thumb cases are narrowed here. In the literal
      // load at kCode + 2 the halfwords 0xBEEF and 0xCAFE fall at kCode + 4 and kCode + 6, so they
      // read back as the word 0xCAFEBEEF.
      std::vector<std::uint16_t> halves(c.code.begin(), c.code.end());
      put_thumb(m, c.at, halves);
    } else {
      put_arm(m, c.at, c.code);
    }
    // r1 serves as the store address and as the addend of the Rn case. With r2 zero the register
    // shift changes nothing, so only the longer r15 offset shows in the result.
    m.cpu.regs[1] = kEwramData;
    m.cpu.regs[2] = 0;
    m.step();
    const std::uint32_t got = c.stores ? m.bus.read32(kEwramData) : m.cpu.regs[0];
    EXPECT_EQ(got, c.expected_r0) << c.name;
  }
}

// ---- Loads: rotation and sign extension at unaligned addresses ----

TEST(ExecLoads, UnalignedLoadsRotateOrSignExtend) {
  struct Case {
    const char* name;
    std::uint32_t opcode;
    std::uint32_t addr;
    std::uint32_t expected;
  };
  // A word load reads the aligned word and rotates it: at +1, 0xC433A211 becomes 0x11C433A2. An
  // odd ldrh does the same with its halfword, 0xA211 turning into 0x110000A2, whereas an odd ldrsh
  // falls back to sign-extending the single byte A2.
  const std::vector<Case> cases = {
      {"ldr at +1 rotates right by 8", 0xe5910000, kEwramData + 1, 0x11C433A2},
      {"ldr at +2 rotates right by 16", 0xe5910000, kEwramData + 2, 0xA211C433},
      {"ldrh at odd address rotates the halfword", 0xe1d100b0, kEwramData + 1, 0x110000A2},
      {"ldrsh at odd address sign-extends the byte", 0xe1d100f0, kEwramData + 1, 0xFFFFFFA2},
      {"ldrsh at even address sign-extends the halfword", 0xe1d100f0, kEwramData + 2, 0xFFFFC433},
      {"ldrsb", 0xe1d100d0, kEwramData + 3, 0xFFFFFFC4},
      {"ldrb", 0xe5d10000, kEwramData + 1, 0xA2},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    // A2 and C4 both have bit 7 set, so a missing sign extension would show as zeros in the upper
    // bits.
    m.bus.write32(kEwramData, 0xC433A211);  // bytes 11 A2 33 C4
    put_arm(m, kCode, {c.opcode});
    m.cpu.regs[1] = c.addr;
    m.step();
    EXPECT_EQ(m.cpu.regs[0], c.expected) << c.name;
  }
}

// ---- Block transfers ----

struct BlockCase {
  const char* name;
  std::uint32_t opcode;
  std::uint32_t r0, r1;
  std::uint32_t expect_r0, expect_r1;
  std::vector<std::uint32_t> expect_memory;  // words from kEwramData + 0x100, empty: not checked
};

// A load into the base overrides the write-back. A store with write-back saves the old base only
// if the base is the lowest register in the list; as the second register, r1 is stored as B + 8.
TEST(ExecBlockTransfer, BaseInListAndWriteBack) {
  constexpr std::uint32_t B = kEwramData + 0x100;
  const std::vector<BlockCase> cases = {
      {"ldmia r0!, {r0, r1}: loaded value wins", 0xe8b00003, B, 0, 0x11111111, 0x22222222, {}},
      {"stmia r1!, {r0, r1}: r1 stores the final base", 0xe8a10003, 0xAAAA, B, 0xAAAA, B + 8, {0xAAAA, B + 8}},
      {"stmia r0!, {r0, r1}: lowest register stores its old value", 0xe8a00003, B, 0xBBBB, B + 8, 0xBBBB, {B, 0xBBBB}},
      {"stmia r1, {r0, r1}: no write back stores the old value", 0xe8810003, 0xAAAA, B, 0xAAAA, B, {0xAAAA, B}},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    // Only the load case reads these words; the store cases overwrite them, so a store that did
    // nothing would leave them to be found.
    m.bus.write32(B, 0x11111111);
    m.bus.write32(B + 4, 0x22222222);
    put_arm(m, kCode, {c.opcode});
    m.cpu.regs[0] = c.r0;
    m.cpu.regs[1] = c.r1;
    m.step();
    EXPECT_EQ(m.cpu.regs[0], c.expect_r0) << c.name;
    EXPECT_EQ(m.cpu.regs[1], c.expect_r1) << c.name;
    for (std::size_t i = 0; i < c.expect_memory.size(); ++i)
      EXPECT_EQ(m.bus.read32(B + 4 * static_cast<std::uint32_t>(i)), c.expect_memory[i]) << c.name << " word " << i;
  }
}

// With no register listed, r15 alone is transferred, yet the base moves by 0x40, as if all sixteen
// registers had been.
TEST(ExecBlockTransfer, EmptyListMovesR15AndTheBaseBy64) {
  constexpr std::uint32_t B = kEwramData + 0x100;
  struct Case {
    const char* name;
    std::uint32_t opcode;
    std::uint32_t load_from;  // address whose word lands in r15
    std::uint32_t final_base;
  };
  // The word used is the lowest address of an imagined sixteen-word block: decrement-after covers
  // B - 0x3C to B, decrement-before B - 0x40 to B - 4.
  const std::vector<Case> cases = {
      {"ldmia r0!, {}", 0xe8b00000, B, B + 0x40},
      {"ldmib r0!, {}", 0xe9b00000, B + 4, B + 0x40},
      {"ldmda r0!, {}", 0xe8300000, B - 0x3C, B - 0x40},
      {"ldmdb r0!, {}", 0xe9300000, B - 0x40, B - 0x40},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    m.bus.write32(c.load_from, 0x03000400);
    put_arm(m, kCode, {c.opcode});
    m.cpu.regs[0] = B;
    m.step();
    EXPECT_EQ(m.cpu.regs[15], 0x03000400u) << c.name;
    EXPECT_EQ(m.cpu.regs[0], c.final_base) << c.name;
  }

  Machine m = blank_machine();
  put_arm(m, kCode, {0xe8a00000});  // stmia r0!, {}
  m.cpu.regs[0] = B;
  m.step();
  // The stored r15 is 12 past the instruction, as for any other store of r15.
  EXPECT_EQ(m.bus.read32(B), kCode + 12);
  EXPECT_EQ(m.cpu.regs[0], B + 0x40);
}

TEST(ExecBlockTransfer, SBitTransfersTheUserBank) {
  constexpr std::uint32_t B = kEwramData + 0x100;
  {
    // IRQ mode: r13/r14 come from the User/System slots.
    Machine m = blank_machine();
    // Going through set_cpsr swaps the banks, so from here regs[13] and regs[14] are the IRQ
    // registers and slot 0 holds the User pair.
    m.cpu.set_cpsr(kModeIrq);
    m.cpu.bank_r13[0] = 0x1313;
    m.cpu.bank_r14[0] = 0x1414;
    // A decoy: if the live IRQ register were stored instead of the User one, this value would
    // reach memory.
    m.cpu.regs[13] = 0xDEAD;
    put_arm(m, kCode, {0xe8c06000});  // stmia r0, {r13, r14}^
    m.cpu.regs[0] = B;
    m.step();
    EXPECT_EQ(m.bus.read32(B), 0x1313u);
    EXPECT_EQ(m.bus.read32(B + 4), 0x1414u);
  }
  {
    // FIQ mode: r8-r12 come from usr_r8_12 as well; stores and loads both.
    Machine m = blank_machine();
    // Written before the switch to FIQ so that it is saved as the User r8; the loop below then
    // fills only FIQ's own registers.
    m.cpu.regs[8] = 0x800;
    m.cpu.set_cpsr(kModeFiq);
    for (unsigned r = 8; r <= 14; ++r) m.cpu.regs[r] = 0xF00 + r;
    put_arm(m, kCode, {0xe8c07f00, 0xe8d07f00});  // stmia r0, {r8-r14}^ ; ldmia r0, {r8-r14}^
    // Neither instruction writes the base back, so one setting of r0 serves both steps.
    m.cpu.regs[0] = B;
    m.step();
    EXPECT_EQ(m.bus.read32(B), 0x800u);      // user r8
    // r13 is the sixth of the seven registers, hence offset 5 * 4 = 20. It was never changed, so
    // the reset stack pointer is expected.
    EXPECT_EQ(m.bus.read32(B + 20), kResetStack);  // user r13
    // Replaces the stored block before the load, so slot values such as 0x5005 for r13 can only
    // have come from memory.
    for (std::uint32_t i = 0; i < 7; ++i) m.bus.write32(B + 4 * i, 0x5000 + i);
    m.step();
    for (unsigned r = 8; r <= 14; ++r) EXPECT_EQ(m.cpu.regs[r], 0xF00 + r) << "FIQ r" << r << " untouched";
    EXPECT_EQ(m.cpu.usr_r8_12[0], 0x5000u);
    EXPECT_EQ(m.cpu.bank_r13[0], 0x5005u);
    EXPECT_EQ(m.cpu.bank_r14[0], 0x5006u);
  }
  {
    // With r15 in the list the SPSR comes back and the branch is aligned for
    // the restored (Thumb) state.
    Machine m = blank_machine();
    m.cpu.set_cpsr(kModeIrq);
    // Slot 2 is the saved status register of IRQ mode, the current mode here.
    m.cpu.spsr[2] = kModeSystem | kThumbBit | kFlagC;
    put_arm(m, kCode, {0xe8d08002});  // ldmia r0, {r1, pc}^
    m.bus.write32(B, 0x1234);
    // The low bits tell the two alignments apart: Thumb clears bit 0 only and gives 0x03000202,
    // while ARM alignment would give 0x03000200.
    m.bus.write32(B + 4, 0x03000203);
    m.cpu.regs[0] = B;
    m.step();
    EXPECT_EQ(m.cpu.regs[1], 0x1234u);
    EXPECT_EQ(m.cpu.cpsr, kModeSystem | kThumbBit | kFlagC);
    EXPECT_EQ(m.cpu.regs[15], 0x03000202u);
  }
}

// ---- Status registers ----

TEST(ExecPsr, MsrMasksAndSpsrReads) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    std::uint32_t opcode;
    std::uint32_t expected_cpsr;
    std::uint32_t expected_r0 = 0;
  };
  // User mode may change only the flags. The value 0x33 is Supervisor mode (0x13) plus the T bit
  // (0x20), and T is discarded. User and System have no SPSR: reading it returns the CPSR and
  // writing it has no effect.
  const std::vector<Case> cases = {
      {"user: msr cpsr_c, #0x1f changes nothing", kModeUser, 0xe321f01f, kModeUser},
      {"user: msr cpsr_f, #0xf0000000 changes the flags", kModeUser, 0xe328f20f, kModeUser | 0xF0000000},
      {"supervisor: msr cpsr_c, #0x1f switches to System", kModeSupervisor, 0xe321f01f, kModeSystem},
      {"supervisor: msr cpsr_c, #0x33 never sets T", kModeSupervisor, 0xe321f033, kModeSupervisor},
      {"user: mrs r0, spsr reads the cpsr", kModeUser, 0xe14f0000, kModeUser, kModeUser},
      {"system: mrs r0, spsr reads the cpsr", kModeSystem, 0xe14f0000, kModeSystem, kModeSystem},
      {"irq: mrs r0, spsr reads the IRQ spsr", kModeIrq, 0xe14f0000, kModeIrq, 0x6000001F},
      {"system: msr spsr is ignored", kModeSystem, 0xe16ff001, kModeSystem},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    m.cpu.set_cpsr(c.mode);
    // Filled in for every mode, though only the IRQ case may see it; elsewhere it would expose a
    // read from the wrong slot.
    m.cpu.spsr[2] = 0x6000001F;
    put_arm(m, kCode, {c.opcode});
    // The source operand of the ignored SPSR write; all ones would visibly disturb the CPSR if it
    // were written there instead.
    m.cpu.regs[1] = 0xFFFFFFFF;
    m.step();
    EXPECT_EQ(m.cpu.cpsr, c.expected_cpsr) << c.name;
    EXPECT_EQ(m.cpu.regs[0], c.expected_r0) << c.name;
  }
}

TEST(ExecPsr, MovsPcLrRestoresOnlyWhereAnSpsrExists) {
  Machine m = blank_machine();
  m.cpu.set_cpsr(kModeIrq);
  m.cpu.spsr[2] = kModeUser | kThumbBit | kFlagZ;
  put_arm(m, kCode, {0xe1b0f00e});  // movs pc, lr
  // Has to follow set_cpsr, since r14 is banked and a value set earlier would belong to the
  // previous mode.
  m.cpu.regs[14] = 0x03000101;
  m.step();
  EXPECT_EQ(m.cpu.cpsr, kModeUser | kThumbBit | kFlagZ);
  EXPECT_EQ(m.cpu.regs[15], 0x03000100u);

  Machine s = blank_machine();
  put_arm(s, kCode, {0xe1b0f00e});
  // System mode has no SPSR, so the state stays ARM and both low bits are dropped, 0x03000103
  // becoming 0x03000100; the first half, returning to Thumb, drops bit 0 only.
  s.cpu.regs[14] = 0x03000103;
  s.step();
  EXPECT_EQ(s.cpu.cpsr, kModeSystem);
  EXPECT_EQ(s.cpu.regs[15], 0x03000100u);
}

// ---- Multiplies ----

TEST(ExecMultiply, FlagsAndRegisterOrder) {
  struct Case {
    const char* name;
    std::uint32_t opcode;
    std::uint32_t r1, r2, r3;
    std::uint32_t expect_r0, expect_r1;
    std::uint32_t expect_flags;  // NZCV in bits 28-31; C and V start set
  };
  constexpr std::uint32_t CV = kFlagC | kFlagV;
  // The long forms put the low word in r0 and the high word in r1: 0xFFFFFFFF squared is
  // 0xFFFFFFFE00000001. 0x10000 squared leaves the low word zero and the high word 1, so Z must
  // stay clear. The accumulating case adds 2 * 3 to the starting 1 and gets 7.
  const std::vector<Case> cases = {
      {"muls zero keeps C and V", 0xe0100291, 0x10000, 0x10000, 0, 0, 0x10000, kFlagZ | CV},
      {"mlas negative", 0xe0303291, 3, 0xFFFFFFFF, 1, 0xFFFFFFFE, 3, kFlagN | CV},
      {"umulls: N from bit 63", 0xe0910392, 0, 0xFFFFFFFF, 0xFFFFFFFF, 1, 0xFFFFFFFE, kFlagN | CV},
      {"umulls: Z tests all 64 bits", 0xe0910392, 0, 0x10000, 0x10000, 0, 1, CV},
      {"smulls -1 * 1", 0xe0d10392, 0, 0xFFFFFFFF, 1, 0xFFFFFFFF, 0xFFFFFFFF, kFlagN | CV},
      {"umlals accumulates into r1:r0", 0xe0b10392, 0, 2, 3, 7, 0, CV},
      {"umull r0, r0: RdHi written last wins", 0xe0800392, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE, 0, CV},
  };
  for (const auto& c : cases) {
    Machine m = blank_machine();
    put_arm(m, kCode, {c.opcode});
    // C and V are set in advance so that a multiply that clears them is noticed.
    m.cpu.cpsr |= CV;
    m.cpu.regs[0] = 1;
    m.cpu.regs[1] = c.r1;
    m.cpu.regs[2] = c.r2;
    m.cpu.regs[3] = c.r3;
    m.step();
    EXPECT_EQ(m.cpu.regs[0], c.expect_r0) << c.name;
    EXPECT_EQ(m.cpu.regs[1], c.expect_r1) << c.name;
    EXPECT_EQ(m.cpu.cpsr & 0xF0000000, c.expect_flags) << c.name;
  }
}

// ---- Cycle costs ----

TEST(ExecCycles, FetchRegionPlusKind) {
  struct Case {
    const char* name;
    std::uint32_t at;
    bool thumb;
    std::uint32_t opcode;
    std::uint64_t cycles;
  };
  // Each cost is the fetch for the region and width plus an amount for the kind. A load in IWRAM
  // is 1 + 2 = 3, even when its condition fails. Block transfers add one cycle and one more per
  // register: three registers make 1 + 1 + 3 = 5, the push of five 1 + 1 + 5 = 7, and an empty
  // list 2.
  const std::vector<Case> cases = {
      {"arm mov in EWRAM", 0x02000000, false, 0xe3a00001, 6},
      {"arm mov in IWRAM", 0x03000000, false, 0xe3a00001, 1},
      {"arm mov in VRAM", 0x06000000, false, 0xe3a00001, 2},
      {"arm mov in ROM", 0x08000100, false, 0xe3a00001, 4},
      {"arm ldr in IWRAM", 0x03000000, false, 0xe5910000, 3},
      {"arm ldrne with a failed condition", 0x03000000, false, 0x15910000, 3},
      {"arm mul", 0x03000000, false, 0xe0100291, 3},
      {"arm ldm empty list", 0x03000000, false, 0xe8900000, 2},
      {"arm stmia r1, {r0, r1, r2}", 0x03000000, false, 0xe8810007, 5},
      {"arm swi (high-level call)", 0x03000000, false, 0xef400000, 1},
      {"thumb ldr from ROM", 0x08000100, true, 0x6848, 4},
      {"thumb mov in EWRAM", 0x02000000, true, 0x2001, 3},
      {"thumb push {r4-r7, lr} in IWRAM", 0x03000000, true, 0xb5f0, 7},
      {"thumb bl prefix", 0x03000000, true, 0xf000, 1},
  };
  std::vector<std::uint8_t> rom(0x200, 0);
  for (const auto& c : cases) {
    if (c.at >= 0x08000000) {
      // Cartridge code must be in the image before the machine is created, unlike RAM code, which
      // goes through the bus afterwards. Masking turns 0x08000100 into offset 0x100, inside the
      // 0x200-byte image.
      for (int i = 0; i < 4; ++i) rom[(c.at & 0xFFFF) + i] = static_cast<std::uint8_t>(c.opcode >> (8 * i));
    }
    Machine m = Machine::create(rom);
    if (c.at < 0x08000000) {
      if (c.thumb)
        m.bus.write16(c.at, static_cast<std::uint16_t>(c.opcode));
      else
        m.bus.write32(c.at, c.opcode);
    }
    m.cpu.regs[15] = c.at;
    if (c.thumb) m.cpu.cpsr |= kThumbBit;
    m.cpu.regs[1] = kEwramData;
    m.cpu.regs[13] = 0x03007F00;
    // Read after all setup, so the difference covers the step alone.
    const std::uint64_t before = m.bus.clock;
    m.step();
    EXPECT_EQ(m.bus.clock - before, c.cycles) << c.name;
  }
}

// ---- Mode banking ----

TEST(ExecBanking, EveryModeKeepsItsOwnRegisters) {
  // System is left out because it has no bank of its own: it would overwrite the User values,
  // which are checked at the end instead.
  const std::uint32_t modes[] = {kModeUser, kModeFiq, kModeIrq, kModeSupervisor, kModeAbort, kModeUndefined};
  Cpu cpu;
  for (std::uint32_t mode : modes) {
    cpu.set_cpsr(mode);
    // The value encodes mode and register, so a mismatch shows whose bank was read.
    for (unsigned r = 8; r <= 14; ++r) cpu.regs[r] = (mode << 8) | r;
  }
  for (std::uint32_t mode : modes) {
    cpu.set_cpsr(mode);
    EXPECT_EQ(cpu.regs[13], (mode << 8) | 13) << "mode " << mode;
    EXPECT_EQ(cpu.regs[14], (mode << 8) | 14) << "mode " << mode;
    // r8-r12 are FIQ's own in FIQ, and shared by every other mode (the last
    // non-FIQ mode written was Undefined).
    const std::uint32_t owner = mode == kModeFiq ? kModeFiq : kModeUndefined;
    for (unsigned r = 8; r <= 12; ++r) EXPECT_EQ(cpu.regs[r], (owner << 8) | r) << "mode " << mode << " r" << r;
  }
  // System shares the User bank.
  cpu.set_cpsr(kModeSystem);
  EXPECT_EQ(cpu.regs[13], (kModeUser << 8) | 13);
  // An invalid mode acts as System for banking and reads back as written.
  cpu.set_cpsr(kModeIrq);
  // Entered from IRQ mode on purpose: r13 then has to change back to the User value, which would
  // not happen if an unknown mode left the bank alone.
  cpu.set_cpsr(0x15);
  EXPECT_EQ(cpu.regs[13], (kModeUser << 8) | 13);
  EXPECT_EQ(cpu.cpsr & kModeMask, 0x15u);
  EXPECT_EQ(cpu.current_spsr(), nullptr);
}

// ---- Exceptions, software interrupts and NV ----

TEST(ExecExceptions, UndefinedEntryAndNeverCondition) {
  Machine m = blank_machine();
  put_thumb(m, kCode + 2, {0xde05});  // conditional branch with condition 14
  m.cpu.cpsr |= kFiqDisable | kFlagN;
  const std::uint32_t old = m.cpu.cpsr;
  m.step();
  EXPECT_EQ(m.cpu.cpsr, kModeUndefined | kIrqDisable | kFiqDisable | kFlagN);
  EXPECT_EQ(m.cpu.spsr[5], old);
  // The link register holds the address of the instruction after the undefined one, here 2 bytes
  // on in Thumb.
  EXPECT_EQ(m.cpu.regs[14], kCode + 4);
  EXPECT_EQ(m.cpu.regs[15], 0x04u);

  Machine n = blank_machine();
  put_arm(n, kCode, {0xf3a00001});  // mov r0, #1 with condition NV
  n.step();
  // The instruction is skipped, not treated as undefined: r0 keeps its zero and r15 simply moves
  // on.
  EXPECT_EQ(n.cpu.regs[0], 0u);
  EXPECT_EQ(n.cpu.regs[15], kCode + 4);
}

TEST(ExecExceptions, SoftwareInterruptNumbers) {
  // Unhandled numbers are recorded modulo 64 and the guest continues.
  Machine m = blank_machine();
  put_arm(m, kCode, {0xef400000});  // swi 0x400000: call 0x40
  m.step();
  // The number is 0x40, and 0x40 modulo 64 is 0, so bit 0 is set. The mask accumulates: the later
  // call 3 adds bit 3 without clearing this one.
  EXPECT_EQ(m.bus.unhandled_swis, 1u);
  EXPECT_EQ(m.bus.bios_open, kBiosOpenAfterSwi);
  EXPECT_EQ(m.cpu.regs[15], kCode + 4);
  EXPECT_EQ(m.cpu.mode(), kModeSystem);

  put_thumb(m, kCode + 0x10, {0xdf03});  // swi 3 (Stop, not handled)
  m.step();
  EXPECT_EQ(m.bus.unhandled_swis, 1u | (1u << 3));
  EXPECT_EQ(m.cpu.regs[15], kCode + 0x12);

  // Without high-level calls a SWI enters Supervisor mode at 0x08.
  put_thumb(m, kCode + 0x20, {0xdf03});
  // The false argument switches the high-level calls off, so the same opcode now takes the
  // exception path.
  m.execute(false);
  EXPECT_EQ(m.cpu.mode(), kModeSupervisor);
  EXPECT_EQ(m.cpu.regs[14], kCode + 0x22);
  EXPECT_EQ(m.cpu.regs[15], 0x08u);
  EXPECT_FALSE(m.cpu.thumb());
}

// ---- Interrupt entry and return ----

TEST(ExecInterrupts, HighLevelEntryAndReturnAt0x138) {
  Machine m = blank_machine();
  // Interrupted code: Thumb, at an odd halfword.
  put_thumb(m, kCode + 0x102, {0x2001});  // movs r0, #1
  m.bus.write32(kIrqHandlerPointer, 0x03000201);  // bit 0 set: still ARM
  // Handler: mov r0, #7 ; mov r12, #9 ; bx lr
  m.bus.write32(0x03000200, 0xe3a00007);
  m.bus.write32(0x03000204, 0xe3a0c009);
  m.bus.write32(0x03000208, 0xe12fff1e);
  // Distinct values make both the order on the stack and the later restore checkable; the handler
  // overwrites r0 and r12.
  for (unsigned r = 0; r < 4; ++r) m.cpu.regs[r] = 0x10 + r;
  m.cpu.regs[12] = 0x1C;
  m.cpu.cpsr |= kFlagC;
  const std::uint32_t interrupted = m.cpu.cpsr;
  m.bus.ime = true;
  m.bus.reg_ie = kIrqVblank;
  m.bus.reg_if = kIrqVblank;

  std::uint64_t clock = m.bus.clock;
  // Entry uses up a whole step: the marker reports that no guest instruction ran.
  EXPECT_EQ(m.step().thumb, kStepNotExecuted);
  EXPECT_EQ(m.bus.clock - clock, 24u);
  EXPECT_EQ(m.cpu.cpsr, kModeIrq | kIrqDisable | kFlagC);  // flags kept, T cleared
  EXPECT_EQ(m.cpu.spsr[2], interrupted);
  EXPECT_EQ(m.cpu.regs[13], kResetIrqStack - 24);
  // Lowest address first: r0 to r3, r12, then the link value. That is the interrupted address plus
  // 4, the usual IRQ convention, and the return takes the 4 off again to land on kCode + 0x102.
  const std::uint32_t pushed[] = {0x10, 0x11, 0x12, 0x13, 0x1C, kCode + 0x102 + 4};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(m.bus.read32(kResetIrqStack - 24 + 4 * i), pushed[i]) << i;
  EXPECT_EQ(m.cpu.regs[0], 0x04000000u);
  // The handler's bx lr leads to this special address, which the machine recognises as the end of
  // the interrupt.
  EXPECT_EQ(m.cpu.regs[14], kIrqReturnAddress);
  EXPECT_EQ(m.cpu.regs[15], 0x03000200u);
  EXPECT_EQ(m.bus.bios_open, kBiosOpenAfterIrqEntry);

  m.bus.reg_if = 0;  // the handler acknowledges
  for (int i = 0; i < 3; ++i) m.step();
  EXPECT_EQ(m.cpu.regs[15], kIrqReturnAddress);

  clock = m.bus.clock;
  // The return is a step of its own too: it pops the six words, restores the saved CPSR and costs
  // 16 cycles.
  EXPECT_EQ(m.step().thumb, kStepNotExecuted);
  EXPECT_EQ(m.bus.clock - clock, 16u);
  EXPECT_EQ(m.cpu.cpsr, interrupted);
  EXPECT_EQ(m.cpu.regs[15], kCode + 0x102);
  EXPECT_EQ(m.cpu.regs[13], kResetStack);
  for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(m.cpu.regs[r], 0x10 + r);
  EXPECT_EQ(m.cpu.regs[12], 0x1Cu);
  // Back in System mode the IRQ stack pointer sits in its bank slot, and it must be at its
  // starting value or each interrupt would use up stack.
  EXPECT_EQ(m.cpu.bank_r13[2], kResetIrqStack);
  EXPECT_EQ(m.bus.bios_open, kBiosOpenAfterIrqReturn);
  m.step();
  EXPECT_EQ(m.cpu.regs[0], 1u);
}

TEST(ExecInterrupts, MaskedAndHalted) {
  {
    // I set: the instruction runs instead.
    Machine m = blank_machine();
    put_arm(m, kCode, {0xe3a00001});
    // The CPSR mask alone holds the interrupt back, although the enable, the flag and IME are all
    // set.
    m.cpu.cpsr |= kIrqDisable;
    m.bus.ime = true;
    m.bus.reg_ie = m.bus.reg_if = kIrqVblank;
    EXPECT_EQ(m.step().kind, Kind::DataProcessing);
    EXPECT_EQ(m.cpu.regs[0], 1u);
  }
  {
    // Halted without a pending enabled flag: the clock jumps to the next event.
    Machine m = blank_machine();
    put_arm(m, kCode, {0xe3a00001});
    m.bus.halted = true;
    m.bus.reg_if = kIrqVblank;  // pending but not enabled
    // Taken before the step, because the jump of the clock may move the next event.
    const std::uint64_t target = m.bus.next_event;
    EXPECT_EQ(m.step().thumb, kStepNotExecuted);
    EXPECT_GE(m.bus.clock, target);
    EXPECT_EQ(m.cpu.regs[0], 0u);
    // Enabled flag with IME clear: wakes and executes in the same step.
    m.bus.reg_ie = kIrqVblank;
    EXPECT_EQ(m.step().kind, Kind::DataProcessing);
    EXPECT_FALSE(m.bus.halted);
    EXPECT_EQ(m.cpu.regs[0], 1u);
  }
}

// With a real BIOS the machine only performs the hardware exception: it saves the CPSR, sets r14
// to the interrupted address plus 4 (kCode + 8 + 4) and goes to 0x18. Saving registers is left to
// the BIOS code there.
TEST(ExecInterrupts, RealBiosEntryJumpsToTheVector) {
  Machine m = blank_machine();
  put_arm(m, kCode + 8, {0xe3a00001});
  m.bus.real_bios = true;
  m.bus.ime = true;
  m.bus.reg_ie = m.bus.reg_if = kIrqVblank;
  const std::uint64_t clock = m.bus.clock;
  EXPECT_EQ(m.step().thumb, kStepNotExecuted);
  EXPECT_EQ(m.bus.clock - clock, 3u);
  EXPECT_EQ(m.cpu.mode(), kModeIrq);
  EXPECT_EQ(m.cpu.spsr[2], kModeSystem);
  EXPECT_EQ(m.cpu.regs[14], kCode + 12);
  EXPECT_EQ(m.cpu.regs[15], 0x18u);
}

// Runs in a process of its own with RECOMP_TRACE_IOW set (tests.cmake).
TEST(IrqDispatchTrace, EntryPrintsFrameLineAndFlags) {
  if (!corvanta::platform::env_present("RECOMP_TRACE_IOW")) GTEST_SKIP() << "RECOMP_TRACE_IOW not set";
  Machine m = blank_machine();
  m.bus.add_cycles(kCyclesPerFrame + 3 * kCyclesPerLine + 20);
  put_arm(m, kCode, {0xe3a00001});
  m.bus.ime = true;
  m.bus.reg_ie = 0xFFFF;
  // Assigned after the clock has advanced, so flags raised on the way are replaced and the printed
  // value is exactly bit 2 plus bit 0, 0005.
  m.bus.reg_if = kIrqVcount | kIrqVblank;
  testing::internal::CaptureStderr();
  m.step();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "IRQDISPATCH f=1 line=3 if=0005\n");

  Machine r = blank_machine();
  put_arm(r, kCode, {0xe3a00001});
  r.bus.real_bios = true;
  r.bus.ime = true;
  r.bus.reg_ie = r.bus.reg_if = kIrqVblank;
  testing::internal::CaptureStderr();
  r.step();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "IRQDISPATCH f=0 line=0 if=0001 (real bios)\n");
}

TEST(ExecRun, RunUntilFrameWithZeroLimitOnlyClearsTheFlag) {
  Machine m = blank_machine();
  m.bus.frame_ready = true;
  // A copy of the whole processor state, so that any register changed by a run with no budget is
  // caught.
  const Cpu before = m.cpu;
  EXPECT_EQ(m.run_until_frame(0), 0u);
  EXPECT_FALSE(m.bus.frame_ready);
  EXPECT_EQ(m.cpu, before);
}

TEST(ExecRun, InterpretOneReturnsTheNextKey) {
  Machine m = blank_machine();
  put_arm(m, kCode, {0xe28f0001, 0xe12fff10});  // add r0, pc, #1 ; bx r0
  m.bus.ime = true;
  m.bus.reg_ie = m.bus.reg_if = kIrqVblank;  // ignored by interpret_one
  // The key is the next address with bit 0 marking Thumb. The add yields (kCode + 8) + 1, so bx
  // goes to kCode + 8 in Thumb state and the second key has bit 0 set.
  EXPECT_EQ(m.interpret_one(), kCode + 4);
  EXPECT_EQ(m.interpret_one(), (kCode + 8) | 1);
  EXPECT_TRUE(m.cpu.thumb());
}

// ---- Decoded-instruction cache ----

TEST(DecodeCache, SelfModifyingCodeIsSeenAtOnce) {
  Machine m = blank_machine();
  put_arm(m, kCode, {0xe3a00001});  // mov r0, #1
  m.step();
  EXPECT_EQ(m.cpu.regs[0], 1u);
  // The address, and so the cache tag, stays the same; only a comparison with the opcode in memory
  // can reveal the change.
  m.bus.write32(kCode, 0xe3a00002);  // mov r0, #2
  m.cpu.regs[15] = kCode;
  m.step();
  EXPECT_EQ(m.cpu.regs[0], 2u);
}

// A new table is zeros, and an all-zero entry reads as ARM code at address
// 0 whose opcode is 0 (the BIOS area reads 0 here): the first step there and
// at its neighbours must decode, not run the empty entry.
TEST(DecodeCache, EmptyEntriesAreNeverRun) {
  struct Case {
    std::uint32_t pc;
    bool thumb;
    std::uint32_t tag;
    std::uint32_t next;
  };
  for (const Case& c : {Case{0, false, 0, 4}, Case{0, true, 1, 2}, Case{kCode, false, kCode, kCode + 4}}) {
    SCOPED_TRACE(c.pc);
    Machine m = blank_machine();
    // Makes the BIOS area read as zero, so the fetched opcode also equals that of an empty entry
    // and nothing but the missing handler tells them apart.
    m.bus.bios_open = 0;
    m.cpu.regs[15] = c.pc;
    if (c.thumb) m.cpu.cpsr |= kThumbBit;
    m.step();
    // The index is the instruction number, the address divided by 2 or 4, cut to 15 bits.
    // Addresses further apart therefore share entries, and the tag tells them apart.
    const DecodeEntry& e = m.decode_cache.entry(0x7FFF & (c.thumb ? c.pc >> 1 : c.pc >> 2));
    EXPECT_NE(e.handler, nullptr);
    EXPECT_EQ(e.tag, c.tag);
    EXPECT_EQ(m.cpu.regs[15], c.next);
  }
}

TEST(DecodeCache, ArmAndThumbShareAnEntry) {
  Machine m = blank_machine();
  m.bus.write16(kCode + 2, 0x3001);      // adds r0, #1 (Thumb, index 1)
  m.bus.write32(kCode + 4, 0xe2811001);  // add r1, r1, #1 (ARM, index 1)
  // Both addresses map to index 1 ((kCode + 2) >> 1 and (kCode + 4) >> 2, masked), so each step
  // evicts the other's entry. The counts reach 3 only if every step runs its own instruction.
  for (int i = 0; i < 3; ++i) {
    m.cpu.cpsr |= kThumbBit;
    m.cpu.regs[15] = kCode + 2;
    m.step();
    EXPECT_EQ(m.decode_cache.entry(1).tag, (kCode + 2) | 1);
    m.cpu.cpsr &= ~kThumbBit;
    m.cpu.regs[15] = kCode + 4;
    m.step();
    EXPECT_EQ(m.decode_cache.entry(1).tag, kCode + 4);
  }
  EXPECT_EQ(m.cpu.regs[0], 3u);
  EXPECT_EQ(m.cpu.regs[1], 3u);
}

TEST(DecodeCache, CopiesShareUntilOneStores) {
  Machine a = blank_machine();
  put_arm(a, kCode, {0xe3a00001, 0xe3a01002});
  a.step();  // caches index 0
  Machine b = a;
  EXPECT_TRUE(a.decode_cache.shares_table_with(b.decode_cache));
  // Kept by value, to show below that the store made by b did not reach the table of a.
  const DecodeEntry before = a.decode_cache.entry(1);

  b.step();  // stores index 1: b takes a private table
  EXPECT_FALSE(a.decode_cache.shares_table_with(b.decode_cache));
  EXPECT_EQ(b.decode_cache.entry(1).tag, kCode + 4);
  EXPECT_EQ(a.decode_cache.entry(1).tag, before.tag);
  EXPECT_EQ(b.decode_cache.entry(0).tag, kCode);  // the copy kept what was there

  // A hit stores nothing, so a machine that only re-executes keeps sharing.
  Machine c = a;
  c.cpu.regs[15] = kCode;
  c.step();
  EXPECT_TRUE(a.decode_cache.shares_table_with(c.decode_cache));
}

// Cartridge code is decoded once and then trusted, until the image changes:
// a patch through make_mut, a whole new image, or (for a copy sharing the
// decoded entries) a patch of its own image only.
TEST(DecodeCache, CartridgeCodeFollowsImageChanges) {
  constexpr std::uint32_t kMovR0_1 = 0xe3a00001, kMovR0_2 = 0xe3a00002;  // mov r0, #1 / #2
  auto image_with = [](std::uint32_t opcode) {
    std::vector<std::uint8_t> image(0x400, 0);
    // The opcode goes in little-endian at offset 0x200, which the bus shows at 0x08000200.
    for (int i = 0; i < 4; ++i) image[0x200 + i] = static_cast<std::uint8_t>(opcode >> (8 * i));
    return image;
  };
  auto run_at_0x200 = [](Machine& m) {
    m.cpu.regs[15] = 0x08000200;
    m.step();
    return m.cpu.regs[0];
  };
  struct Case {
    const char* name;
    void (*change)(Machine&, std::vector<std::uint8_t> patched);
  };
  const Case cases[] = {
      {"make_mut", [](Machine& m, std::vector<std::uint8_t> patched) { m.bus.rom.make_mut() = std::move(patched); }},
      {"swap_rom", [](Machine& m, std::vector<std::uint8_t> patched) {
         m.bus.swap_rom(SharedRom::from_bytes(std::move(patched)));
       }},
  };
  for (const Case& c : cases) {
    Machine m = Machine::create(image_with(kMovR0_1));
    EXPECT_EQ(run_at_0x200(m), 1u) << c.name;
    EXPECT_EQ(run_at_0x200(m), 1u) << c.name;  // from the trusted entry
    Machine copy = m;                           // shares entries and image
    // Changes m after the copy was taken, so the copy must keep both the old image and decodes
    // that match it.
    c.change(m, image_with(kMovR0_2));
    EXPECT_EQ(run_at_0x200(m), 2u) << c.name;
    EXPECT_EQ(run_at_0x200(copy), 1u) << c.name;
    // Runs m once more after the copy, in case the copy's run had put the old instruction back
    // into entries both could see.
    EXPECT_EQ(run_at_0x200(m), 2u) << c.name;
  }
}

// RAM code is compared on every fetch: an instruction rewritten in place
// runs as written, also through the shared entries of a copy.
TEST(DecodeCache, RewrittenRamCodeRunsAsWritten) {
  Machine m = blank_machine();
  put_arm(m, kCode, {0xe3a00001});
  m.step();
  Machine copy = m;
  // Only the RAM of m is rewritten. The copy has its own RAM with the old opcode and must still
  // give 1, whatever m has decoded since.
  put_arm(m, kCode, {0xe3a00007});
  m.step();
  EXPECT_EQ(m.cpu.regs[0], 7u);
  copy.cpu.regs[15] = kCode;
  copy.step();
  EXPECT_EQ(copy.cpu.regs[0], 1u);
}

}  // namespace
}  // namespace gba
