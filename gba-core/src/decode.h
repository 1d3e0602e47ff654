// Decoded form of one ARM or Thumb instruction, and the pure decoders that
// build it. Thumb instructions decode into the ARM kinds so that one executor
// serves both states.
#pragma once

#include <cstdint>
#include <string>

namespace gba {

enum class Kind : std::uint8_t {
  DataProcessing = 0,
  Multiply = 1,
  LongMultiply = 2,
  Swap = 3,
  BranchExchange = 4,
  Branch = 5,
  LongBranchPrefix = 6,  // Thumb BL first half
  LongBranchSuffix = 7,  // Thumb BL second half
  SingleTransfer = 8,
  BlockTransfer = 9,
  Mrs = 10,
  MsrRegister = 11,
  MsrImmediate = 12,
  SoftwareInterrupt = 13,
  Undefined = 14,
};

enum class Shift : std::uint8_t { Lsl = 0, Lsr = 1, Asr = 2, Ror = 3 };

// Data-processing opcodes (bits 21-24 of an ARM instruction).
enum AluOp : std::uint8_t {
  kAnd = 0, kEor, kSub, kRsb, kAdd, kAdc, kSbc, kRsc,
  kTst, kTeq, kCmp, kCmn, kOrr, kMov, kBic, kMvn,
};

// Bits of DecodedInstruction::flags.
enum Flag : std::uint16_t {
  kSetFlags = 1u << 0,     // S: data processing, multiplies; block transfer: user bank / SPSR restore
  kImmediate = 1u << 1,    // operand 2 or the transfer offset is `imm`
  kShiftByReg = 1u << 2,   // operand 2 shifted by the low byte of Rs
  kAccumulate = 1u << 3,
  kSigned = 1u << 4,       // signed long multiply; sign-extending load
  kLoad = 1u << 5,
  kPreIndex = 1u << 6,     // P
  kUp = 1u << 7,           // U
  kWriteBack = 1u << 8,    // W
  kLink = 1u << 9,
  kSpsr = 1u << 10,        // MRS/MSR on the SPSR
  kByte = 1u << 11,        // byte swap
};

// Sizes of a single transfer.
enum TransferSize : std::uint8_t { kSizeByte = 0, kSizeHalf = 1, kSizeWord = 2 };

// 24 bytes, so that a cache entry (tag, opcode, record) is 32 bytes.
// Operand use by kind:
//   DataProcessing: rd, rn, opcode; operand 2 is `imm` (already rotated,
//     rotation in shift_amount, kept for the carry rule) when kImmediate,
//     else rm shifted by shift_type and shift_amount or by rs (kShiftByReg).
//   Multiply: rd, rn (accumulator), rs, rm.  LongMultiply: rd = RdHi,
//     rn = RdLo, rs, rm.  Swap: rd, rm, rn, kByte.  BranchExchange: rm.
//   Branch: imm = target, kLink.  LongBranchPrefix: imm = value for r14.
//   LongBranchSuffix: imm = 11-bit offset.
//   SingleTransfer: rd, rn, size, kLoad, kSigned, kPreIndex, kUp, kWriteBack;
//     offset `imm` when kImmediate, else rm shifted by shift_type/shift_amount.
//   BlockTransfer: rn, reg_list, kLoad, kPreIndex, kUp, kSetFlags, kWriteBack.
//   Mrs: rd, kSpsr.  MsrRegister: field_mask, kSpsr, rm.
//   MsrImmediate: field_mask, kSpsr, imm.  SoftwareInterrupt: imm = comment.
//   Undefined: imm = the raw opcode.
struct DecodedInstruction {
  Kind kind = Kind::DataProcessing;
  std::uint8_t rd = 0;
  std::uint8_t rn = 0;
  std::uint8_t rs = 0;
  std::uint8_t rm = 0;
  std::uint8_t opcode = 0;
  Shift shift_type = Shift::Lsl;
  std::uint8_t shift_amount = 0;
  std::uint16_t flags = 0;
  std::uint16_t reg_list = 0;
  std::uint32_t imm = 0;
  std::uint32_t pc = 0;
  std::uint8_t size = 0;        // placed here to keep the record at 24 bytes
  std::uint8_t field_mask = 0;
  std::uint8_t cond = 14;
  std::uint8_t thumb = 0;  // 0 ARM, 1 Thumb; 2 marks a step that executed nothing

  bool has(Flag f) const { return (flags & f) != 0; }
  bool operator==(const DecodedInstruction&) const = default;
};
static_assert(sizeof(DecodedInstruction) == 24);

// The number of registers in a block-transfer list, by bit arithmetic:
// without a population-count instruction std::popcount is a library call.
constexpr std::uint32_t listed_register_count(std::uint16_t list) {
  std::uint32_t v = list - ((list >> 1) & 0x5555u);
  v = (v & 0x3333u) + ((v >> 2) & 0x3333u);
  v = (v + (v >> 4)) & 0x0F0Fu;
  return (v + (v >> 8)) & 0x1Fu;
}
static_assert(listed_register_count(0xFFFF) == 16 && listed_register_count(0x8001) == 2 &&
              listed_register_count(0) == 0);

inline constexpr std::uint8_t kCondAlways = 14;
inline constexpr std::uint8_t kCondNever = 15;
inline constexpr std::uint8_t kStepNotExecuted = 2;

DecodedInstruction decode_arm(std::uint32_t opcode, std::uint32_t pc);
// PSR transfers and register-operand data processing (ARM bits 25-27 = 000
// once multiplies, swaps, BX and halfword transfers are ruled out).
DecodedInstruction decode_arm_psr(std::uint32_t opcode, std::uint32_t pc);
DecodedInstruction decode_thumb(std::uint16_t opcode, std::uint32_t pc);

// Readable form of a record for test failure messages and traces.
std::string describe(const DecodedInstruction& d);

}  // namespace gba
