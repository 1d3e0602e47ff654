/*
 * Turns ARM and Thumb opcodes into one common DecodedInstruction form, without executing anything
 * or keeping state between calls. Each decoder narrows the opcode by its class bits, then fills
 * the register, immediate and flag fields that the kind needs. Thumb opcodes are mostly expressed
 * as the equivalent ARM operation, so both sets share the same kinds. PC-relative branch targets
 * are worked out here from the instruction's address. Opcodes that are not recognised become
 * Undefined records that carry the raw opcode in imm.
 */
#include "gba-core/src/decode.h"

#include <bit>

#include <fmt/format.h>

namespace gba {

namespace {

constexpr std::uint8_t reg(std::uint32_t opcode, int lsb) { return static_cast<std::uint8_t>((opcode >> lsb) & 0xF); }
constexpr bool bit(std::uint32_t opcode, int n) { return ((opcode >> n) & 1) != 0; }

// Flips the sign bit and subtracts it again, which spreads it upwards. For 0xFFFFFE with 24 bits,
// m is 0x800000, the xor gives 0x7FFFFE and the subtraction 0xFFFFFFFE, or -2. The value must have
// no bits set above the given width.
constexpr std::int32_t sign_extend(std::uint32_t value, int bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return static_cast<std::int32_t>((value ^ m) - m);
}

DecodedInstruction base(Kind kind, std::uint32_t pc, std::uint8_t cond, std::uint8_t thumb) {
  DecodedInstruction d;
  d.kind = kind;
  d.pc = pc;
  d.cond = cond;
  d.thumb = thumb;
  return d;
}

DecodedInstruction undefined_arm(std::uint32_t opcode, std::uint32_t pc) {
  DecodedInstruction d = base(Kind::Undefined, pc, static_cast<std::uint8_t>(opcode >> 28), 0);
  d.imm = opcode;
  return d;
}

// Operand 2 of a data-processing instruction with a register operand.
void set_register_operand(DecodedInstruction& d, std::uint32_t opcode) {
  d.rm = reg(opcode, 0);
  d.shift_type = static_cast<Shift>((opcode >> 5) & 3);
  // Bit 4 chooses between a shift amount in Rs and a 5-bit constant. A constant of 0 is stored as
  // 0; the special meaning ARM gives it for LSR, ASR and ROR is not resolved here.
  if (bit(opcode, 4)) {
    d.flags |= kShiftByReg;
    d.rs = reg(opcode, 8);
  } else {
    d.shift_amount = static_cast<std::uint8_t>((opcode >> 7) & 0x1F);
  }
}

// Both multiply forms: Rd (RdHi) bits 16-19, Rn (RdLo) 12-15, Rs 8-11, Rm 0-3.
DecodedInstruction decode_multiply(Kind kind, std::uint32_t opcode, std::uint32_t pc) {
  DecodedInstruction d = base(kind, pc, static_cast<std::uint8_t>(opcode >> 28), 0);
  d.rd = reg(opcode, 16);
  d.rn = reg(opcode, 12);
  d.rs = reg(opcode, 8);
  d.rm = reg(opcode, 0);
  if (bit(opcode, 21)) d.flags |= kAccumulate;
  if (bit(opcode, 20)) d.flags |= kSetFlags;
  return d;
}

// The 8-bit immediate rotated right by twice the 4-bit rotation field.
std::uint32_t rotated_immediate(std::uint32_t opcode) {
  // With a rotation field of 4 and the byte 0xFF, the rotation is 8 and the result 0xFF000000. A
  // field of 0 leaves the byte as it is.
  return std::rotr(opcode & 0xFFu, static_cast<int>(((opcode >> 8) & 0xF) * 2));
}

std::uint8_t psr_field_mask(std::uint32_t opcode) { return static_cast<std::uint8_t>((opcode >> 16) & 0xF); }

DecodedInstruction decode_halfword_transfer(std::uint32_t opcode, std::uint32_t pc) {
  const std::uint32_t sh = (opcode >> 5) & 3;
  const bool load = bit(opcode, 20);
  // The values of sh are 1 for an unsigned halfword, 2 for a signed byte and 3 for a signed
  // halfword. Sign extension only makes sense for loads, so stores accept sh = 1 alone. Opcodes
  // with sh = 0 reach this point when they matched neither a multiply nor a swap.
  if (sh == 0 || (!load && sh >= 2)) return undefined_arm(opcode, pc);
  DecodedInstruction d = base(Kind::SingleTransfer, pc, static_cast<std::uint8_t>(opcode >> 28), 0);
  d.rd = reg(opcode, 12);
  d.rn = reg(opcode, 16);
  d.size = sh == 2 ? kSizeByte : kSizeHalf;
  if (sh >= 2) d.flags |= kSigned;
  if (load) d.flags |= kLoad;
  if (bit(opcode, 24)) d.flags |= kPreIndex;
  if (bit(opcode, 23)) d.flags |= kUp;
  if (bit(opcode, 21)) d.flags |= kWriteBack;
  if (bit(opcode, 22)) {
    d.flags |= kImmediate;
    // The 8-bit offset is split around the sh bits: bits 8-11 hold its high half and bits 0-3 its
    // low half, so halves of 1 and 2 give 0x12.
    d.imm = ((opcode >> 4) & 0xF0) | (opcode & 0xF);
  } else {
    d.rm = reg(opcode, 0);
  }
  return d;
}

DecodedInstruction decode_single_transfer(std::uint32_t opcode, std::uint32_t pc) {
  DecodedInstruction d = base(Kind::SingleTransfer, pc, static_cast<std::uint8_t>(opcode >> 28), 0);
  d.rd = reg(opcode, 12);
  d.rn = reg(opcode, 16);
  d.size = bit(opcode, 22) ? kSizeByte : kSizeWord;
  if (bit(opcode, 20)) d.flags |= kLoad;
  if (bit(opcode, 24)) d.flags |= kPreIndex;
  if (bit(opcode, 23)) d.flags |= kUp;
  // W with post-indexing selects the user-mode forms (LDRT/STRT), which act
  // as the plain post-indexed forms here; post-indexing always writes back.
  if (bit(opcode, 21) && bit(opcode, 24)) d.flags |= kWriteBack;
  // Bit 25 has the opposite sense to data processing: clear means an immediate offset, set means a
  // register. The register form only has constant shift amounts, since decode_arm rejects opcodes
  // with bit 4 set before calling.
  if (!bit(opcode, 25)) {
    d.flags |= kImmediate;
    d.imm = opcode & 0xFFF;
  } else {
    d.rm = reg(opcode, 0);
    d.shift_type = static_cast<Shift>((opcode >> 5) & 3);
    d.shift_amount = static_cast<std::uint8_t>((opcode >> 7) & 0x1F);
  }
  return d;
}

}  // namespace

// Handles the whole data-processing space, with the status-register transfers carved out of it.
// Callers must remove branch-exchange, multiplies, swaps and halfword transfers first, because
// those overlap this encoding.
DecodedInstruction decode_arm_psr(std::uint32_t opcode, std::uint32_t pc) {
  const auto cond = static_cast<std::uint8_t>(opcode >> 28);
  const auto op = static_cast<std::uint8_t>((opcode >> 21) & 0xF);
  const bool s = bit(opcode, 20);
  const bool immediate = bit(opcode, 25);

  // A compare that sets no flags would have no effect, so ARM reuses these four opcodes. Bit 22
  // picks SPSR over CPSR and bit 21 picks a write over a read: opcode 8 reads CPSR, 9 writes it,
  // 10 reads SPSR and 11 writes it.
  if (op >= kTst && op <= kCmn && !s) {
    // The compare opcodes without S encode the status-register transfers.
    const bool spsr = bit(opcode, 22);
    if (!bit(opcode, 21)) {
      // MRS: Rn field all ones, bits 0-11 zero.
      if (immediate || reg(opcode, 16) != 0xF || (opcode & 0xFFF) != 0) return undefined_arm(opcode, pc);
      DecodedInstruction d = base(Kind::Mrs, pc, cond, 0);
      d.rd = reg(opcode, 12);
      if (spsr) d.flags |= kSpsr;
      return d;
    }
    if (reg(opcode, 12) != 0xF) return undefined_arm(opcode, pc);
    if (immediate) {
      DecodedInstruction d = base(Kind::MsrImmediate, pc, cond, 0);
      d.field_mask = psr_field_mask(opcode);
      d.imm = rotated_immediate(opcode);
      if (spsr) d.flags |= kSpsr;
      return d;
    }
    // Bits 4-11 must be zero in the register form. Branch-exchange has opcode 9 without S too and
    // would fail this test, which is why decode_arm matches it earlier.
    if (((opcode >> 4) & 0xFF) != 0) return undefined_arm(opcode, pc);
    DecodedInstruction d = base(Kind::MsrRegister, pc, cond, 0);
    d.field_mask = psr_field_mask(opcode);
    d.rm = reg(opcode, 0);
    if (spsr) d.flags |= kSpsr;
    return d;
  }

  DecodedInstruction d = base(Kind::DataProcessing, pc, cond, 0);
  d.opcode = op;
  d.rd = reg(opcode, 12);
  d.rn = reg(opcode, 16);
  if (s) d.flags |= kSetFlags;
  if (immediate) {
    d.flags |= kImmediate;
    // The rotation is kept although imm is already rotated. On ARM the shifter carry changes only
    // for a nonzero rotation, and imm alone cannot show whether one took place.
    d.shift_amount = static_cast<std::uint8_t>(((opcode >> 8) & 0xF) * 2);
    d.imm = rotated_immediate(opcode);
  } else {
    set_register_operand(d, opcode);
  }
  return d;
}

DecodedInstruction decode_arm(std::uint32_t opcode, std::uint32_t pc) {
  const auto cond = static_cast<std::uint8_t>(opcode >> 28);
  // This condition value is rejected before any class test, so no other ARM record carries it.
  if (cond == kCondNever) return undefined_arm(opcode, pc);

  switch ((opcode >> 25) & 7) {
    case 0: {
      // The tests in this class run from the most specific pattern to the least. Multiplies and
      // swaps also have bits 7 and 4 set, so they must be matched before the halfword transfers,
      // and whatever is left is data processing or a status-register transfer.
      if ((opcode & 0x0FFFFFF0) == 0x012FFF10) {
        DecodedInstruction d = base(Kind::BranchExchange, pc, cond, 0);
        d.rm = reg(opcode, 0);
        return d;
      }
      if ((opcode & 0x0FC000F0) == 0x00000090) return decode_multiply(Kind::Multiply, opcode, pc);
      // The mask leaves out bit 22, which tells signed from unsigned long multiplies; the shared
      // helper does not read it.
      if ((opcode & 0x0F8000F0) == 0x00800090) {
        DecodedInstruction d = decode_multiply(Kind::LongMultiply, opcode, pc);
        if (bit(opcode, 22)) d.flags |= kSigned;
        return d;
      }
      if ((opcode & 0x0FB00FF0) == 0x01000090) {
        DecodedInstruction d = base(Kind::Swap, pc, cond, 0);
        d.rn = reg(opcode, 16);
        d.rd = reg(opcode, 12);
        d.rm = reg(opcode, 0);
        if (bit(opcode, 22)) d.flags |= kByte;
        return d;
      }
      // A register-shifted operand has bit 4 set but bit 7 clear, so both being set cannot mean
      // data processing.
      if ((opcode & 0x90) == 0x90) return decode_halfword_transfer(opcode, pc);
      return decode_arm_psr(opcode, pc);
    }
    case 1:
      return decode_arm_psr(opcode, pc);
    case 2:
      return decode_single_transfer(opcode, pc);
    case 3:
      if (bit(opcode, 4)) return undefined_arm(opcode, pc);
      return decode_single_transfer(opcode, pc);
    case 4: {
      DecodedInstruction d = base(Kind::BlockTransfer, pc, cond, 0);
      d.rn = reg(opcode, 16);
      d.reg_list = static_cast<std::uint16_t>(opcode & 0xFFFF);
      if (bit(opcode, 24)) d.flags |= kPreIndex;
      if (bit(opcode, 23)) d.flags |= kUp;
      // The S bit shares kSetFlags with data processing, but in a block transfer it concerns
      // user-bank registers or restoring CPSR, not the condition flags.
      if (bit(opcode, 22)) d.flags |= kSetFlags;
      if (bit(opcode, 21)) d.flags |= kWriteBack;
      if (bit(opcode, 20)) d.flags |= kLoad;
      return d;
    }
    case 5: {
      DecodedInstruction d = base(Kind::Branch, pc, cond, 0);
      if (bit(opcode, 24)) d.flags |= kLink;
      // The offset counts words from pc + 8, where r15 points during execution. A field of
      // 0xFFFFFE is -2, so the offset is -8 and the target is the branch itself.
      d.imm = pc + 8 + static_cast<std::uint32_t>(sign_extend(opcode & 0xFFFFFF, 24) * 4);
      return d;
    }
    case 6:
      return undefined_arm(opcode, pc);  // coprocessor data transfers
    default:
      if (bit(opcode, 24)) {
        DecodedInstruction d = base(Kind::SoftwareInterrupt, pc, cond, 0);
        d.imm = opcode & 0xFFFFFF;
        return d;
      }
      return undefined_arm(opcode, pc);  // coprocessor operations and register transfers
  }
}

namespace {

// Most Thumb instructions have no condition field, so they get the always condition; the
// conditional branch overwrites it afterwards.
DecodedInstruction thumb_base(Kind kind, std::uint32_t pc) { return base(kind, pc, kCondAlways, 1); }

std::uint8_t lo(std::uint16_t op, int lsb) { return static_cast<std::uint8_t>((op >> lsb) & 7); }

// Leaves the flags to the caller, because the high-register ADD and MOV must not set the condition
// flags while the other ALU forms do.
DecodedInstruction thumb_alu(std::uint8_t opcode, std::uint8_t rd, std::uint8_t rn, std::uint32_t pc) {
  DecodedInstruction d = thumb_base(Kind::DataProcessing, pc);
  d.opcode = opcode;
  d.rd = rd;
  d.rn = rn;
  return d;
}

// Every Thumb single transfer adds its offset before the access and leaves the base unchanged,
// hence pre-index and up without write-back.
DecodedInstruction thumb_transfer(std::uint8_t size, bool load, std::uint8_t rd, std::uint8_t rn, std::uint32_t pc) {
  DecodedInstruction d = thumb_base(Kind::SingleTransfer, pc);
  d.size = size;
  d.rd = rd;
  d.rn = rn;
  d.flags = kPreIndex | kUp;
  if (load) d.flags |= kLoad;
  return d;
}

DecodedInstruction thumb_undefined(std::uint16_t op, std::uint32_t pc) {
  DecodedInstruction d = thumb_base(Kind::Undefined, pc);
  d.imm = op;
  return d;
}

DecodedInstruction thumb_block(bool load, std::uint8_t rn, std::uint16_t list, bool pre, bool up, std::uint32_t pc) {
  DecodedInstruction d = thumb_base(Kind::BlockTransfer, pc);
  d.rn = rn;
  d.reg_list = list;
  d.flags = kWriteBack;
  if (load) d.flags |= kLoad;
  if (pre) d.flags |= kPreIndex;
  if (up) d.flags |= kUp;
  return d;
}

}  // namespace

// The top three bits choose the group, and within a group the tests go on to lower bits. Results
// use the ARM kinds, except for the two halves of the long branch, which have kinds of their own.
DecodedInstruction decode_thumb(std::uint16_t op, std::uint32_t pc) {
  switch (op >> 13) {
    case 0: {
      // The value 3 in bits 11-12 is not a shift type here; it marks the ADD/SUB group below.
      if (((op >> 11) & 3) != 3) {  // LSL/LSR/ASR Rd, Rs, #imm5
        DecodedInstruction d = thumb_alu(kMov, lo(op, 0), 0, pc);
        d.flags |= kSetFlags;
        d.rm = lo(op, 3);
        d.shift_type = static_cast<Shift>((op >> 11) & 3);
        d.shift_amount = static_cast<std::uint8_t>((op >> 6) & 0x1F);
        return d;
      }
      // ADD/SUB Rd, Rs, Rn|#imm3
      DecodedInstruction d = thumb_alu((op & 0x0200) ? kSub : kAdd, lo(op, 0), lo(op, 3), pc);
      d.flags |= kSetFlags;
      if (op & 0x0400) {
        d.flags |= kImmediate;
        d.imm = lo(op, 6);
      } else {
        d.rm = lo(op, 6);
      }
      return d;
    }
    case 1: {  // MOV/CMP/ADD/SUB Rd, #imm8
      static constexpr std::uint8_t kOps[4] = {kMov, kCmp, kAdd, kSub};
      const std::uint8_t rd = lo(op, 8);
      // Passing rd as both registers fits all four operations. CMP can carry a real Rd here
      // because rd is at most 7, so the r15 case that the high-register compare avoids cannot
      // arise.
      DecodedInstruction d = thumb_alu(kOps[(op >> 11) & 3], rd, rd, pc);
      d.flags |= kSetFlags | kImmediate;
      d.imm = op & 0xFF;
      return d;
    }
    case 2: {
      if ((op & 0xFC00) == 0x4000) {  // ALU operations
        const std::uint8_t rd = lo(op, 0);
        const std::uint8_t rs = lo(op, 3);
        const unsigned alu = (op >> 6) & 0xF;
        switch (alu) {
          case 2: case 3: case 4: case 7: {  // LSL, LSR, ASR, ROR by register
            static constexpr Shift kShift[8] = {Shift::Lsl, Shift::Lsl, Shift::Lsl, Shift::Lsr,
                                                Shift::Asr, Shift::Lsl, Shift::Lsl, Shift::Ror};
            // Expressed as a flag-setting MOV whose operand is Rd shifted by Rs. The table is
            // indexed by the ALU code, and only entries 2, 3, 4 and 7 are reached.
            DecodedInstruction d = thumb_alu(kMov, rd, 0, pc);
            d.flags |= kSetFlags | kShiftByReg;
            d.rm = rd;
            d.rs = rs;
            d.shift_type = kShift[alu];
            return d;
          }
          case 9: {  // NEG = RSB Rd, Rs, #0
            DecodedInstruction d = thumb_alu(kRsb, rd, rs, pc);
            d.flags |= kSetFlags | kImmediate;
            return d;
          }
          case 13: {  // MUL Rd, Rs: Rd = Rd * Rs
            DecodedInstruction d = thumb_base(Kind::Multiply, pc);
            d.rd = rd;
            d.rm = rd;
            d.rs = rs;
            d.flags = kSetFlags;
            return d;
          }
          default: {
            // AND EOR ADC SBC TST CMP CMN ORR BIC MVN map onto the ARM opcode
            // of the same name.
            static constexpr std::uint8_t kArm[16] = {kAnd, kEor, 0, 0, 0, kAdc, kSbc, 0,
                                                      kTst, 0, kCmp, kCmn, kOrr, 0, kBic, kMvn};
            // The zeros in the table belong to codes 2, 3, 4, 7, 9 and 13, which the cases above
            // take, so none of them is ever looked up.
            DecodedInstruction d = thumb_alu(kArm[alu], rd, rd, pc);
            d.flags |= kSetFlags;
            d.rm = rs;
            return d;
          }
        }
      }
      if ((op & 0xFC00) == 0x4400) {  // hi-register operations and BX
        // Bit 7 supplies the top bit of Rd, while Rs is a plain 4-bit field. For 0x4687 the low
        // bits are 7 and bit 7 adds 8, giving Rd = 15 and Rs = 0, a MOV to the PC.
        const auto rd = static_cast<std::uint8_t>(lo(op, 0) | ((op >> 4) & 8));
        const auto rs = static_cast<std::uint8_t>((op >> 3) & 0xF);
        switch ((op >> 8) & 3) {
          case 0: {
            DecodedInstruction d = thumb_alu(kAdd, rd, rd, pc);
            d.rm = rs;
            return d;
          }
          case 1: {
            // Rd stays 0: a compare writes no register, and a record with
            // S and Rd = r15 would mean an SPSR restore.
            DecodedInstruction d = thumb_alu(kCmp, 0, rd, pc);
            d.flags |= kSetFlags;
            d.rm = rs;
            return d;
          }
          case 2: {
            DecodedInstruction d = thumb_alu(kMov, rd, 0, pc);
            d.rm = rs;
            return d;
          }
          default: {
            DecodedInstruction d = thumb_base(Kind::BranchExchange, pc);
            d.rm = rs;
            return d;
          }
        }
      }
      if ((op & 0xF800) == 0x4800) {  // LDR Rd, [PC, #imm8*4]
        DecodedInstruction d = thumb_transfer(kSizeWord, true, lo(op, 8), 15, pc);
        d.flags |= kImmediate;
        d.imm = (op & 0xFFu) * 4;
        return d;
      }
      // Register-offset loads and stores.
      DecodedInstruction d = thumb_transfer(kSizeWord, false, lo(op, 0), lo(op, 3), pc);
      // The record starts out as a word store, and the switch then corrects the size and adds the
      // load and sign flags. Only opcodes 0x5000 to 0x5FFF get this far, as the tests above use up
      // 0x4000 to 0x4FFF.
      d.rm = lo(op, 6);
      const unsigned sub = (op >> 9) & 7;  // bits 11-9
      switch (sub) {
        case 0: d.size = kSizeWord; break;                             // STR
        case 1: d.size = kSizeHalf; break;                             // STRH
        case 2: d.size = kSizeByte; break;                             // STRB
        case 3: d.size = kSizeByte; d.flags |= kLoad | kSigned; break;  // LDSB
        case 4: d.size = kSizeWord; d.flags |= kLoad; break;           // LDR
        case 5: d.size = kSizeHalf; d.flags |= kLoad; break;           // LDRH
        case 6: d.size = kSizeByte; d.flags |= kLoad; break;           // LDRB
        default: d.size = kSizeHalf; d.flags |= kLoad | kSigned; break; // LDSH
      }
      return d;
    }
    case 3: {  // LDR/STR/LDRB/STRB Rd, [Rb, #imm5]
      const bool byte = (op & 0x1000) != 0;
      DecodedInstruction d = thumb_transfer(byte ? kSizeByte : kSizeWord, (op & 0x0800) != 0, lo(op, 0), lo(op, 3), pc);
      d.flags |= kImmediate;
      // The offset is scaled by the access size, so it reaches 31 for bytes and 124 for words.
      d.imm = ((op >> 6) & 0x1Fu) * (byte ? 1 : 4);
      return d;
    }
    case 4: {
      if (!(op & 0x1000)) {  // LDRH/STRH Rd, [Rb, #imm5*2]
        DecodedInstruction d = thumb_transfer(kSizeHalf, (op & 0x0800) != 0, lo(op, 0), lo(op, 3), pc);
        d.flags |= kImmediate;
        d.imm = ((op >> 6) & 0x1Fu) * 2;
        return d;
      }
      // LDR/STR Rd, [SP, #imm8*4]
      DecodedInstruction d = thumb_transfer(kSizeWord, (op & 0x0800) != 0, lo(op, 8), 13, pc);
      d.flags |= kImmediate;
      d.imm = (op & 0xFFu) * 4;
      return d;
    }
    case 5: {
      if (!(op & 0x1000)) {  // ADD Rd, PC|SP, #imm8*4
        const bool sp = (op & 0x0800) != 0;
        // At pc = 0x08000002 with imm8 = 1, imm becomes 4 - 2 = 2 and r15 reads 0x08000006, which
        // add up to 0x08000008, the aligned base plus 4. With imm8 = 0 the subtraction wraps to
        // 0xFFFFFFFE, and the 32-bit addition still gives the right address.
        DecodedInstruction d = thumb_alu(kAdd, lo(op, 8), sp ? 13 : 15, pc);
        d.flags |= kImmediate;
        // r15 reads pc + 4; the PC form needs (pc + 4) with bit 1 clear.
        d.imm = (op & 0xFFu) * 4 - (sp ? 0 : (pc & 2));
        return d;
      }
      if ((op & 0x0F00) == 0x0000) {  // ADD/SUB SP, #imm7*4
        // Bit 7 selects the direction and the low seven bits the size, so SP moves by up to 508
        // bytes either way.
        DecodedInstruction d = thumb_alu((op & 0x80) ? kSub : kAdd, 13, 13, pc);
        d.flags |= kImmediate;
        d.imm = (op & 0x7Fu) * 4;
        return d;
      }
      if ((op & 0x0600) == 0x0400) {  // PUSH / POP
        const bool pop = (op & 0x0800) != 0;
        std::uint16_t list = op & 0xFF;
        // The extra bit stands for a different register in each direction: PUSH stores LR (bit 14)
        // and POP loads PC (bit 15). PUSH then decrements before each store and POP increments
        // after each load, so the two mirror each other.
        if (op & 0x0100) list |= pop ? 0x8000 : 0x4000;
        return pop ? thumb_block(true, 13, list, false, true, pc) : thumb_block(false, 13, list, true, false, pc);
      }
      return thumb_undefined(op, pc);
    }
    case 6: {
      if (!(op & 0x1000))  // STMIA/LDMIA Rb!, {list}
        return thumb_block((op & 0x0800) != 0, lo(op, 8), op & 0xFF, false, true, pc);
      const auto cond = static_cast<std::uint8_t>((op >> 8) & 0xF);
      // Conditions 14 and 15 are not branches: the first is undefined and the second encodes the
      // software interrupt.
      if (cond == 14) return thumb_undefined(op, pc);
      if (cond == 15) {
        DecodedInstruction d = thumb_base(Kind::SoftwareInterrupt, pc);
        d.imm = op & 0xFF;
        return d;
      }
      DecodedInstruction d = thumb_base(Kind::Branch, pc);
      d.cond = cond;
      // The offset counts halfwords from pc + 4. A field of 0xFE is -2, so the offset is -4 and
      // the branch targets itself.
      d.imm = pc + 4 + static_cast<std::uint32_t>(sign_extend(op & 0xFF, 8) * 2);
      return d;
    }
    default: {
      switch ((op >> 11) & 3) {
        case 0: {
          DecodedInstruction d = thumb_base(Kind::Branch, pc);
          d.imm = pc + 4 + static_cast<std::uint32_t>(sign_extend(op & 0x7FF, 11) * 2);
          return d;
        }
        case 1:
          return thumb_undefined(op, pc);
        case 2: {
          DecodedInstruction d = thumb_base(Kind::LongBranchPrefix, pc);
          // The first half supplies the upper part of the target, already combined with pc + 4.
          // The cast comes before the shift so that a negative offset is shifted as an unsigned
          // value.
          d.imm = pc + 4 + (static_cast<std::uint32_t>(sign_extend(op & 0x7FF, 11)) << 12);
          return d;
        }
        default: {
          DecodedInstruction d = thumb_base(Kind::LongBranchSuffix, pc);
          // Stored unscaled, unlike the other branch offsets: it counts halfwords to add to the
          // prefix's result. For 0xF7FF followed by 0xFFFE, the prefix gives pc + 4 - 0x1000 and
          // the suffix adds 0x7FE * 2 = 0xFFC, which leads back to the prefix's own address.
          d.imm = op & 0x7FF;
          return d;
        }
      }
    }
  }
}

// The arguments are matched to the placeholders by position, so a new field must be inserted at
// the same place in both. Enums are cast to int and print as numbers; mask, flags, list, imm and
// pc print in hexadecimal.
std::string describe(const DecodedInstruction& d) {
  return fmt::format(
      "{{kind={} rd={} rn={} rs={} rm={} opcode={} shift={}:{} size={} mask={:x} flags={:03x} list={:04x} "
      "imm={:08x} pc={:08x} cond={} thumb={}}}",
      static_cast<int>(d.kind), d.rd, d.rn, d.rs, d.rm, d.opcode, static_cast<int>(d.shift_type), d.shift_amount,
      d.size, d.field_mask, d.flags, d.reg_list, d.imm, d.pc, d.cond, d.thumb);
}

}  // namespace gba
