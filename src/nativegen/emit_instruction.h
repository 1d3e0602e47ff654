// The instruction emitter: one guest instruction, decoded, as C++
// statements that run it (constants folded, the interpreter's cycle charge
// as a constant), and the planted faults of the tests' stand-ins.
#pragma once

#include <cstdint>
#include <optional>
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
};

Ins decode(std::uint32_t key, std::uint32_t opcode);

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

// Where a routine in RAM lies, for the check after its stores.
struct RamSpan {
  std::uint32_t region = 0;
  std::uint32_t lo = 0;
  std::uint32_t span = 0;
};

// The code of one instruction: statements that run it, leave r15 at the
// next instruction and charge its cycles.
struct InsCode {
  std::string text;
  bool dynamic = false;                  // the next key is known only at run time
  std::vector<std::uint32_t> targets;    // else the possible next addresses
};

// A guard: the block returns untouched unless the guest bytes at
// [address, address + length) still hash to `hash`.
std::string guard_text(std::uint32_t address, std::uint32_t length, std::uint64_t hash);

// The statements of one instruction with the planted fault, if it is here;
// `ram` (may be null) is the routine's RAM span for the check after stores.
InsCode instruction_code(const Ins& ins, const std::optional<Fault>& fault, const RamSpan* ram);

}  // namespace corvanta::nativegen::gen
