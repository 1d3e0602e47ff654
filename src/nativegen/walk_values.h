// The static walk's register-value tracking: a small symbolic evaluation of
// a run's registers, enough to know where indirect jumps go (constants from
// literal pools and pc-relative arithmetic, table bases plus an index, table
// entries) and how many entries a jump table has (the index's bound).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "gba-core/src/decode.h"
#include "src/nativegen/walk_image.h"

namespace corvanta::nativegen::walk {

constexpr std::uint32_t kTableLimit = 1024;  // entries of a table without a bound, and the largest bound kept

// Unknown, a constant, an indexed base (a constant plus an unknown index) or
// a value loaded from an indexed base (a table entry).
enum class ValueKind : std::uint8_t { Unknown, Const, Indexed, Loaded };

// A register's symbolic value. Loaded: the entry of a table at `v` of `size`
// bytes (sign-extended when `is_signed`), shifted left by `shift`. `limit`:
// for an unknown index and what is computed from it, the entries it can
// select (0: no bound known).
struct Value {
  ValueKind kind = ValueKind::Unknown;
  std::uint32_t v = 0;
  std::uint8_t size = 0;
  bool is_signed = false;
  std::int8_t shift = 0;
  std::uint32_t limit = 0;
};

inline Value constant(std::uint32_t v) { return {.kind = ValueKind::Const, .v = v}; }
inline Value indexed(std::uint32_t v, std::uint32_t limit) { return {.kind = ValueKind::Indexed, .v = v, .limit = limit}; }
inline Value unknown_below(std::uint32_t limit) { return {.kind = ValueKind::Unknown, .limit = limit}; }

// What a run knows at an instruction.
struct RegState {
  std::array<Value, 16> r{};
  std::optional<std::uint32_t> pending_call;  // a Thumb BL's first half: the target less its low part
  bool lr_from_pc = false;                    // the previous instruction was MOV lr, pc or ADD lr, pc, #N
  std::optional<std::uint32_t> copy_source;   // the image address the run last loaded from
  // What the run pushed on the stack, the last push at the end (at most
  // four values; a write to sp other than a push or pop forgets it).
  std::array<Value, 4> stack{};
  std::uint8_t depth = 0;

  // A call clobbers the argument and scratch registers.
  void after_call() {
    for (unsigned i : {0u, 1u, 2u, 3u, 12u, 14u}) r[i] = {};
  }
  // A push of the registers in `list` (the lowest ends nearest sp) and a
  // pop of them: the values they had when pushed, or unknown.
  void push(std::uint16_t list);
  void pop(std::uint16_t list);
};

Value add_values(const Value& a, const Value& b);

// A shift by an immediate amount.
Value shift_value(const Value& x, gba::Shift type, unsigned amount);

// Register `r` as the instruction at `key` reads it (pc reads ahead).
Value reg_value(const RegState& s, unsigned r, std::uint32_t key);

// The second operand of a data-processing instruction.
Value operand2(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key);

// The constants walked code loaded from the image.
struct Literals {
  std::unordered_set<std::uint32_t> pointers;  // word values that point into the image
  std::unordered_set<std::uint32_t> pools;     // addresses of the words pc-relative loads read
};

// A load's value: a literal from the image, or a table entry; noted in
// `literals`.
Value load_value(const Image& image, const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key,
                 Literals& literals);

// A data-processing instruction's result (not a compare, not to pc).
Value data_result(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key);

// A compare's effect: `CMP rN, #n` bounds an unknown index (or a loop
// counter known only on its first pass) to n + 1 entries.
void note_compare(const gba::DecodedInstruction& d, RegState& s);

}  // namespace corvanta::nativegen::walk
