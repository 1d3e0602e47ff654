/*
 * Feeds single opcodes to the Thumb and ARM decoders and compares the whole resulting record with
 * one written out by hand. Nothing is executed and no memory is read: a record depends on the
 * opcode and the address passed in. Both decoders fill the same record type, so a Thumb row states
 * the ARM operation that has the same effect, plus the thumb mark. Tables hold the cases and a
 * short loop runs them, printing both records when they differ. Opcodes outside the supported set
 * must come back as Undefined with the opcode kept in the immediate.
 */
#include "gba-core/src/decode.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace gba {
namespace {

using D = DecodedInstruction;
// Branch rows hold the finished target, not the offset, so they are written relative to this
// address. Thumb adds 4 for the pipeline: 0xd002 has offset 2, and 2 * 2 + 4 gives P + 8; 0xd1fc
// has offset -4, and -8 + 4 gives P - 4. ARM adds 8 and counts in words: 0x1afffffc gives -4 * 4 +
// 8, so P - 8. With bit 1 clear, the word alignment of Thumb's pc-relative forms changes nothing
// here; AddPcUsesTheWordAlignedPipelineAddress covers the other case.
constexpr std::uint32_t P = 0x08000100;  // address of every decoded instruction (bit 1 clear)
constexpr std::uint16_t S = kSetFlags, I = kImmediate, L = kLoad, PRE = kPreIndex, U = kUp, W = kWriteBack;

// A row names only the fields that differ from the record's defaults, yet the comparison covers
// the whole record. A decoder that fills in an extra field therefore fails its row, even if that
// field would not affect execution. That is why "movs r3, #200" has to list rn = 3, though a move
// does not use it.
struct ThumbCase {
  const char* name;
  // Offsets are scaled while decoding, so the record holds bytes. The same five-bit field means
  // different distances by size: 31 stays 31 for strb, becomes 62 for ldrh, and 1 becomes 4 for
  // ldr. Stack adjustments count in words: the low seven bits of 0xb0ff are 127, and 127 * 4 =
  // 508, with bit 7 choosing the subtraction.
  std::uint16_t opcode;
  // Designated initializers must follow the order in which the record declares its fields, so a
  // new row has to keep the order seen in the others or it will not compile.
  D expected;
};

// One row per Thumb form (and the undefined set): opcode -> ARM-kind record.
TEST(DecodeThumb, EveryFormMapsOntoItsArmRecord) {
  // Several forms have no direct ARM twin. Shifts become kMov with a shifted operand, and a shift
  // by register puts the amount in rs. "lsrs #32" is encoded as amount 0 and stays 0 in the
  // record, so Lsr or Asr with 0 and no kShiftByReg stands for 32. "negs" becomes kRsb with
  // immediate 0, which is 0 - r1. Push adds lr as bit 14, 0x40F0, and pop adds pc as bit 15,
  // 0x8001. The bl prefix holds a full address, but the suffix keeps its raw 11 bits, 0x7fe,
  // unscaled.
  const std::vector<ThumbCase> cases = {
      {"lsls r1, r2, #3", 0x00d1,
       D{.kind = Kind::DataProcessing, .rd = 1, .rm = 2, .opcode = kMov, .shift_amount = 3, .flags = S, .pc = P, .thumb = 1}},
      {"lsrs r0, r1, #32", 0x0808,
       D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kMov, .shift_type = Shift::Lsr, .flags = S, .pc = P, .thumb = 1}},
      {"asrs r0, r1, #32", 0x1008,
       D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kMov, .shift_type = Shift::Asr, .flags = S, .pc = P, .thumb = 1}},
      {"adds r0, r1, r2", 0x1888, D{.kind = Kind::DataProcessing, .rn = 1, .rm = 2, .opcode = kAdd, .flags = S, .pc = P, .thumb = 1}},
      {"subs r0, r1, #3", 0x1ec8,
       D{.kind = Kind::DataProcessing, .rn = 1, .opcode = kSub, .flags = S | I, .imm = 3, .pc = P, .thumb = 1}},
      {"movs r3, #200", 0x23c8,
       D{.kind = Kind::DataProcessing, .rd = 3, .rn = 3, .opcode = kMov, .flags = S | I, .imm = 200, .pc = P, .thumb = 1}},
      {"cmp r3, #1", 0x2b01,
       D{.kind = Kind::DataProcessing, .rd = 3, .rn = 3, .opcode = kCmp, .flags = S | I, .imm = 1, .pc = P, .thumb = 1}},
      {"adds r3, #7", 0x3307,
       D{.kind = Kind::DataProcessing, .rd = 3, .rn = 3, .opcode = kAdd, .flags = S | I, .imm = 7, .pc = P, .thumb = 1}},
      {"subs r3, #1", 0x3b01,
       D{.kind = Kind::DataProcessing, .rd = 3, .rn = 3, .opcode = kSub, .flags = S | I, .imm = 1, .pc = P, .thumb = 1}},
      {"ands r0, r1", 0x4008, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kAnd, .flags = S, .pc = P, .thumb = 1}},
      {"eors r0, r1", 0x4048, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kEor, .flags = S, .pc = P, .thumb = 1}},
      {"lsls r0, r1", 0x4088,
       D{.kind = Kind::DataProcessing, .rs = 1, .opcode = kMov, .flags = S | kShiftByReg, .pc = P, .thumb = 1}},
      {"lsrs r0, r1", 0x40c8,
       D{.kind = Kind::DataProcessing, .rs = 1, .opcode = kMov, .shift_type = Shift::Lsr, .flags = S | kShiftByReg, .pc = P,
         .thumb = 1}},
      {"asrs r0, r1", 0x4108,
       D{.kind = Kind::DataProcessing, .rs = 1, .opcode = kMov, .shift_type = Shift::Asr, .flags = S | kShiftByReg, .pc = P,
         .thumb = 1}},
      {"adcs r0, r1", 0x4148, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kAdc, .flags = S, .pc = P, .thumb = 1}},
      {"sbcs r0, r1", 0x4188, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kSbc, .flags = S, .pc = P, .thumb = 1}},
      {"rors r0, r1", 0x41c8,
       D{.kind = Kind::DataProcessing, .rs = 1, .opcode = kMov, .shift_type = Shift::Ror, .flags = S | kShiftByReg, .pc = P,
         .thumb = 1}},
      {"tst r0, r1", 0x4208, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kTst, .flags = S, .pc = P, .thumb = 1}},
      {"negs r0, r1", 0x4248, D{.kind = Kind::DataProcessing, .rn = 1, .opcode = kRsb, .flags = S | I, .pc = P, .thumb = 1}},
      {"cmp r0, r1", 0x4288, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kCmp, .flags = S, .pc = P, .thumb = 1}},
      {"cmn r0, r1", 0x42c8, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kCmn, .flags = S, .pc = P, .thumb = 1}},
      {"orrs r0, r1", 0x4308, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kOrr, .flags = S, .pc = P, .thumb = 1}},
      {"muls r0, r1", 0x4348, D{.kind = Kind::Multiply, .rs = 1, .flags = S, .pc = P, .thumb = 1}},
      {"bics r0, r1", 0x4388, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kBic, .flags = S, .pc = P, .thumb = 1}},
      {"mvns r0, r1", 0x43c8, D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kMvn, .flags = S, .pc = P, .thumb = 1}},
      {"add r8, r1", 0x4488, D{.kind = Kind::DataProcessing, .rd = 8, .rn = 8, .rm = 1, .opcode = kAdd, .pc = P, .thumb = 1}},
      {"cmp r8, r1", 0x4588, D{.kind = Kind::DataProcessing, .rn = 8, .rm = 1, .opcode = kCmp, .flags = S, .pc = P, .thumb = 1}},
      {"mov pc, lr", 0x46f7, D{.kind = Kind::DataProcessing, .rd = 15, .rm = 14, .opcode = kMov, .pc = P, .thumb = 1}},
      {"bx lr", 0x4770, D{.kind = Kind::BranchExchange, .rm = 14, .pc = P, .thumb = 1}},
      {"bx r8 (H1 set too)", 0x47c0, D{.kind = Kind::BranchExchange, .rm = 8, .pc = P, .thumb = 1}},
      {"ldr r2, [pc, #16]", 0x4a04,
       D{.kind = Kind::SingleTransfer, .rd = 2, .rn = 15, .flags = L | PRE | U | I, .imm = 16, .pc = P, .size = kSizeWord,
         .thumb = 1}},
      {"str r0, [r1, r2]", 0x5088,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = PRE | U, .pc = P, .size = kSizeWord, .thumb = 1}},
      {"strh r0, [r1, r2]", 0x5288,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = PRE | U, .pc = P, .size = kSizeHalf, .thumb = 1}},
      {"strb r0, [r1, r2]", 0x5488,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = PRE | U, .pc = P, .size = kSizeByte, .thumb = 1}},
      {"ldrsb r0, [r1, r2]", 0x5688,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = L | kSigned | PRE | U, .pc = P, .size = kSizeByte,
         .thumb = 1}},
      {"ldr r0, [r1, r2]", 0x5888,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = L | PRE | U, .pc = P, .size = kSizeWord, .thumb = 1}},
      {"ldrh r0, [r1, r2]", 0x5a88,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = L | PRE | U, .pc = P, .size = kSizeHalf, .thumb = 1}},
      {"ldrb r0, [r1, r2]", 0x5c88,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = L | PRE | U, .pc = P, .size = kSizeByte, .thumb = 1}},
      {"ldrsh r0, [r1, r2]", 0x5e88,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = L | kSigned | PRE | U, .pc = P, .size = kSizeHalf,
         .thumb = 1}},
      {"ldr r0, [r1, #4]", 0x6848,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = L | PRE | U | I, .imm = 4, .pc = P, .size = kSizeWord, .thumb = 1}},
      {"strb r0, [r1, #31]", 0x77c8,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = PRE | U | I, .imm = 31, .pc = P, .size = kSizeByte, .thumb = 1}},
      {"ldrh r0, [r1, #62]", 0x8fc8,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = L | PRE | U | I, .imm = 62, .pc = P, .size = kSizeHalf, .thumb = 1}},
      {"str r0, [sp, #4]", 0x9001,
       D{.kind = Kind::SingleTransfer, .rn = 13, .flags = PRE | U | I, .imm = 4, .pc = P, .size = kSizeWord, .thumb = 1}},
      {"ldr r0, [sp, #1020]", 0x98ff,
       D{.kind = Kind::SingleTransfer, .rn = 13, .flags = L | PRE | U | I, .imm = 1020, .pc = P, .size = kSizeWord, .thumb = 1}},
      {"add r0, pc, #8", 0xa002, D{.kind = Kind::DataProcessing, .rn = 15, .opcode = kAdd, .flags = I, .imm = 8, .pc = P, .thumb = 1}},
      {"add r0, sp, #8", 0xa802, D{.kind = Kind::DataProcessing, .rn = 13, .opcode = kAdd, .flags = I, .imm = 8, .pc = P, .thumb = 1}},
      {"add sp, #8", 0xb002,
       D{.kind = Kind::DataProcessing, .rd = 13, .rn = 13, .opcode = kAdd, .flags = I, .imm = 8, .pc = P, .thumb = 1}},
      {"sub sp, #508", 0xb0ff,
       D{.kind = Kind::DataProcessing, .rd = 13, .rn = 13, .opcode = kSub, .flags = I, .imm = 508, .pc = P, .thumb = 1}},
      {"push {r4-r7, lr}", 0xb5f0,
       D{.kind = Kind::BlockTransfer, .rn = 13, .flags = PRE | W, .reg_list = 0x40F0, .pc = P, .thumb = 1}},
      {"pop {r0, pc}", 0xbd01, D{.kind = Kind::BlockTransfer, .rn = 13, .flags = L | U | W, .reg_list = 0x8001, .pc = P, .thumb = 1}},
      {"stmia r1!, {r0, r2}", 0xc105,
       D{.kind = Kind::BlockTransfer, .rn = 1, .flags = U | W, .reg_list = 0x0005, .pc = P, .thumb = 1}},
      {"ldmia r1!, {r1, r2}", 0xc906,
       D{.kind = Kind::BlockTransfer, .rn = 1, .flags = L | U | W, .reg_list = 0x0006, .pc = P, .thumb = 1}},
      {"beq .+8", 0xd002, D{.kind = Kind::Branch, .imm = P + 8, .pc = P, .cond = 0, .thumb = 1}},
      {"bne .-4", 0xd1fc, D{.kind = Kind::Branch, .imm = P - 4, .pc = P, .cond = 1, .thumb = 1}},
      {"swi 0x0b", 0xdf0b, D{.kind = Kind::SoftwareInterrupt, .imm = 0x0b, .pc = P, .thumb = 1}},
      {"b .+0x100", 0xe07e, D{.kind = Kind::Branch, .imm = P + 0x100, .pc = P, .thumb = 1}},
      {"bl prefix +0x1000", 0xf001, D{.kind = Kind::LongBranchPrefix, .imm = P + 4 + 0x1000, .pc = P, .thumb = 1}},
      {"bl prefix backwards", 0xf7ff, D{.kind = Kind::LongBranchPrefix, .imm = P + 4 - 0x1000, .pc = P, .thumb = 1}},
      {"bl suffix", 0xfffe, D{.kind = Kind::LongBranchSuffix, .imm = 0x7fe, .pc = P, .thumb = 1}},
      // The undefined set.
      {"conditional branch with condition 14", 0xde05, D{.kind = Kind::Undefined, .imm = 0xde05, .pc = P, .thumb = 1}},
      {"0xE800 block", 0xe800, D{.kind = Kind::Undefined, .imm = 0xe800, .pc = P, .thumb = 1}},
      {"0xEFFF", 0xefff, D{.kind = Kind::Undefined, .imm = 0xefff, .pc = P, .thumb = 1}},
      {"0xB100", 0xb100, D{.kind = Kind::Undefined, .imm = 0xb100, .pc = P, .thumb = 1}},
      {"0xB200", 0xb200, D{.kind = Kind::Undefined, .imm = 0xb200, .pc = P, .thumb = 1}},
      {"0xB800", 0xb800, D{.kind = Kind::Undefined, .imm = 0xb800, .pc = P, .thumb = 1}},
      {"0xBE00 (breakpoint)", 0xbe00, D{.kind = Kind::Undefined, .imm = 0xbe00, .pc = P, .thumb = 1}},
  };
  // The undefined rows go through the same loop as the valid ones. Their expected immediate is the
  // whole opcode, so losing it on the way to Undefined is a failure too.
  for (const auto& c : cases) {
    const D got = decode_thumb(c.opcode, P);
    // EXPECT lets the remaining rows run after a mismatch, so one run lists all the forms a
    // decoder change has broken.
    EXPECT_EQ(got, c.expected) << c.name << "\n got " << describe(got) << "\n want " << describe(c.expected);
  }
}

TEST(DecodeThumb, AddPcUsesTheWordAlignedPipelineAddress) {
  // At an address with bit 1 set, (pc + 4) & ~2 is pc + 2: the immediate
  // absorbs the difference so that r15 (pc + 4) + imm gives the right value.
  const D got = decode_thumb(0xa002, P + 2);
  // Worked through: P + 2 + 4 = 0x08000106, and the aligned base is 0x08000104. The opcode asks
  // for base + 8 = 0x0800010C, and r15 reads as 0x08000106, so the immediate has to be 6. Without
  // this correction the result would be 2 too high at half of all Thumb addresses.
  EXPECT_EQ(got.imm, 8u - 2u);
}

// The top four bits of an ARM opcode are its condition. Rows whose opcode starts with 0xe leave
// the condition at the record's default, so that default has to stand for "always"; the bne row
// starts with 1 and names it.
struct ArmCase {
  const char* name;
  std::uint32_t opcode;
  // Leaves the thumb mark at its default, which is what tells these records from Thumb ones with
  // the same operation. An offset's sign lives in the flags, not in the immediate: "ldrsh r0, [r1,
  // #-0x12]" expects 0x12 without U.
  D expected;
};

// Multiplies are where register roles are easily swapped. For mlas, rd is the result and rn the
// value added. For the long forms rd is the high half and rn the low half, so "smlals r0, r1, r2,
// r3" gives rd = 1 and rn = 0. The ldrt row has the write-back bit set in its opcode but expects
// no W, since a post-indexed access updates its base anyway.
TEST(DecodeArm, InstructionClasses) {
  // Rotated immediates are worked out during decoding. 0xe29104ff has rotate field 4, which
  // doubles to 8, and 0xff rotated right by 8 is 0xff000000. The 8 stays in the shift amount,
  // because a nonzero rotation affects the carry flag of logical operations. 0xe368f20f turns 0x0f
  // by 4 into 0xf0000000 in the same way, but its record has no shift amount. The msr field mask
  // is copied from bits 16 to 19: 9 selects the control and flags fields, 8 the flags alone.
  const std::vector<ArmCase> cases = {
      {"movs r0, r1, lsl #3", 0xe1b00181,
       D{.kind = Kind::DataProcessing, .rm = 1, .opcode = kMov, .shift_amount = 3, .flags = S, .pc = P}},
      {"add r0, pc, r1, lsl r2", 0xe08f0211,
       D{.kind = Kind::DataProcessing, .rn = 15, .rs = 2, .rm = 1, .opcode = kAdd, .flags = kShiftByReg, .pc = P}},
      {"adds r0, r1, #0xff000000 (rotated)", 0xe29104ff,
       D{.kind = Kind::DataProcessing, .rn = 1, .opcode = kAdd, .shift_amount = 8, .flags = S | I, .imm = 0xff000000, .pc = P}},
      {"mlas r1, r2, r3, r4", 0xe0314392, D{.kind = Kind::Multiply, .rd = 1, .rn = 4, .rs = 3, .rm = 2, .flags = S | kAccumulate, .pc = P}},
      {"smlals r0, r1, r2, r3", 0xe0f10392,
       D{.kind = Kind::LongMultiply, .rd = 1, .rn = 0, .rs = 3, .rm = 2, .flags = S | kAccumulate | kSigned, .pc = P}},
      {"umull r0, r1, r2, r3", 0xe0810392, D{.kind = Kind::LongMultiply, .rd = 1, .rs = 3, .rm = 2, .pc = P}},
      {"swpb r0, r1, [r2]", 0xe1420091, D{.kind = Kind::Swap, .rn = 2, .rm = 1, .flags = kByte, .pc = P}},
      {"bx r3", 0xe12fff13, D{.kind = Kind::BranchExchange, .rm = 3, .pc = P}},
      {"bl .+8", 0xeb000000, D{.kind = Kind::Branch, .flags = kLink, .imm = P + 8, .pc = P}},
      {"bne .-8", 0x1afffffc, D{.kind = Kind::Branch, .imm = P - 8, .pc = P, .cond = 1}},
      {"ldr r0, [r1, #-4]!", 0xe5310004,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = L | PRE | W | I, .imm = 4, .pc = P, .size = kSizeWord}},
      {"strb r0, [r1], r2, lsl #2", 0xe6c10102,
       D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .shift_amount = 2, .flags = U, .pc = P, .size = kSizeByte}},
      {"ldrt r0, [r1], #4 (acts as ldr post-indexed)", 0xe4b10004,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = L | U | I, .imm = 4, .pc = P, .size = kSizeWord}},
      {"ldrsh r0, [r1, #-0x12]", 0xe15101f2,
       D{.kind = Kind::SingleTransfer, .rn = 1, .flags = L | kSigned | PRE | I, .imm = 0x12, .pc = P, .size = kSizeHalf}},
      {"strh r0, [r1], r2", 0xe08100b2, D{.kind = Kind::SingleTransfer, .rn = 1, .rm = 2, .flags = U, .pc = P, .size = kSizeHalf}},
      {"ldmdb r0!, {r1, r2}^", 0xe9700006,
       D{.kind = Kind::BlockTransfer, .flags = L | PRE | W | S, .reg_list = 0x0006, .pc = P}},
      {"mrs r0, spsr", 0xe14f0000, D{.kind = Kind::Mrs, .flags = kSpsr, .pc = P}},
      {"msr cpsr_fc, r1", 0xe129f001, D{.kind = Kind::MsrRegister, .rm = 1, .pc = P, .field_mask = 9}},
      {"msr spsr_f, #0xf0000000", 0xe368f20f,
       D{.kind = Kind::MsrImmediate, .flags = kSpsr, .imm = 0xf0000000, .pc = P, .field_mask = 8}},
      {"swi 0x0b0000", 0xef0b0000, D{.kind = Kind::SoftwareInterrupt, .imm = 0x0b0000, .pc = P}},
  };
  for (const auto& c : cases) {
    // The address matters for the branch rows, whose targets are built from it; the other rows
    // only carry it along in the record.
    const D got = decode_arm(c.opcode, P);
    EXPECT_EQ(got, c.expected) << c.name << "\n got " << describe(got) << "\n want " << describe(c.expected);
  }
}

// These opcodes lie close to valid ones, so a test on too few bits would accept them. 0xe0400090
// has the multiply and swap pattern in its low bits but belongs to neither. 0xe1000001 is a
// comparison without S, the space that mrs and msr share. 0xe3200001 misses the msr form only
// because bits 12 to 15 are not 15.
TEST(DecodeArm, UndefinedSet) {
  // No full record is listed here: the kind, the opcode and the condition are checked one by one,
  // and the other fields are left open.
  const std::vector<std::pair<const char*, std::uint32_t>> cases = {
      {"condition NV", 0xf1a00001},
      {"coprocessor data transfer (ldc)", 0xed910100},
      {"coprocessor data operation (cdp)", 0xee000000},
      {"coprocessor register transfer (mcr)", 0xee000010},
      {"media space: bits 25-27 = 011 with bit 4", 0xe7f000f0},
      {"halfword form with SH = 00 (not multiply or swap)", 0xe0400090},
      {"signed store (strd form, SH = 10)", 0xe1c000d0},
      {"signed store (SH = 11)", 0xe1c000f0},
      {"tst without S, not a status transfer", 0xe1000001},
      {"cmn without S, not a status transfer", 0xe1600001},
      {"teq immediate without S but Rd != 15", 0xe3200001},
  };
  for (const auto& [name, opcode] : cases) {
    const D got = decode_arm(opcode, P);
    EXPECT_EQ(got.kind, Kind::Undefined) << name << " " << describe(got);
    EXPECT_EQ(got.imm, opcode) << name;
    // The condition is filled in even for an undefined opcode. 0xf1a00001 must report 15 and the
    // rest 14, so a decoder that returned early with a default condition would fail on the first
    // row.
    EXPECT_EQ(got.cond, opcode >> 28) << name;
  }
}

}  // namespace
}  // namespace gba
