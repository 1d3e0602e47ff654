// The instruction emitter: one guest instruction, decoded, as C++
// statements that run it (constants folded, the interpreter's cycle charge
// as a constant), and the planted faults of the tests' stand-ins.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gba-core/src/decode.h"
#include "src/nativegen/emit.h"

namespace corvanta::nativegen::gen {

// One guest instruction as the generator sees it.
struct Ins {
  std::uint32_t key = 0;
  std::uint32_t opcode = 0;
  std::uint32_t pc = 0;
  bool thumb = false;
  std::uint32_t size = 4;
  gba::DecodedInstruction d;
  std::uint32_t cycles = 0;
  // The word a load from a constant cartridge address reads (a PC-relative
  // literal), when the image is known (fold_literal).
  std::optional<std::uint32_t> literal;
};

Ins decode(std::uint32_t key, std::uint32_t opcode);

// Sets ins.literal when `ins` loads a word from a constant, aligned address
// of the cartridge that the blocks' direct reads cover (from offset 0x100,
// past the clock's port, inside the image): the image's word there, which
// the block then uses while direct reads are allowed (kFastReads) instead
// of reading it.
void fold_literal(Ins& ins, std::span<const std::uint8_t> image);

std::uint32_t key_of(std::uint32_t pc, bool thumb);

// FNV-1a of the instruction's `size` code bytes.
std::uint64_t code_hash(std::uint32_t opcode, std::uint32_t size);

std::string hex(std::uint32_t v);

// A planted fault as code around the instruction.
struct Fault {
  std::uint32_t key = 0;
  bool charges_nothing = false;
  std::string kind;
  std::string after;
};

bool fault_kind_known(std::string_view kind);
// Throws std::invalid_argument for an unknown kind.
std::optional<Fault> make_fault(const std::optional<PlantedFault>& planted);

// The code of one instruction: statements that run it, leave r15 at the
// next instruction and charge its cycles. They use the block's locals: `c`
// (rt::Ctx), `g` (the registers) and `cp` (the CPSR).
struct InsCode {
  std::string text;
  bool dynamic = false;                  // the next key is known only at run time
  std::vector<std::uint32_t> targets;    // else the possible next addresses
  bool stores = false;                   // it writes guest memory
  bool memory = false;                   // it may read or write through the table
  bool host = false;                     // it calls the host with the registers or the CPSR
};

// Condition flags as a mask: N 8, Z 4, C 2, V 1 (the CPSR's bits 31-28).
inline constexpr unsigned kAllFlags = 15;

// The flags an instruction reads (its condition, a carry in, the CPSR
// itself) and the ones it sets.
struct FlagUse {
  unsigned reads = 0;
  unsigned sets = 0;    // always
  unsigned writes = 0;  // when it runs: `sets`, or those of a conditional instruction
};
FlagUse flag_use(const Ins& ins);

// How an instruction's cycles are charged: with the deadline test after it
// (events run and `c.poll` set when the clock reaches it), or only added to
// the clock, inside a straight run already known to end before the deadline.
enum class Charge { Checked, Added };

// Where an instruction going on to one constant address leaves it: in r15
// at its end, or, in a one-instruction block, only where the block leaves
// (its way out writes r15 from the next key); r15 then holds the
// instruction's own address during its host calls, as the previous step or
// the host left it.
enum class NextPc { Stored, AtExit };

// The statements of one instruction with the planted fault, if it is here.
// With `locals` the registers and CPSR are the block's own copies, spilled
// to the record around host calls that read or change them; without, `g`
// and `cp` are the record's. `flags` are the ones it must set of those it
// sets; the others keep their values.
InsCode instruction_code(const Ins& ins, const std::optional<Fault>& fault, bool locals, unsigned flags = kAllFlags,
                         Charge charge = Charge::Checked, NextPc pc = NextPc::Stored);

// A block's way out: the locals back to the record, then `return key;`
// (KEY names the current key).
std::string exit_text(bool locals, const std::string& key);

// The host's guard call: whether `length` guest bytes at `address` hash to
// `hash` (counted; a false answer rejects the call).
std::string verify_text(std::uint32_t address, std::uint32_t length, std::uint64_t hash);

}  // namespace corvanta::nativegen::gen
