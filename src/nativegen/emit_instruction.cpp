/*
 * Turns single decoded ARM and Thumb instructions into C++ source text. An Ins comes from decode,
 * may gain a constant in fold_literal, and goes through instruction_code, which has an
 * InstructionEmitter write the statements and wraps them in braces, adding a planted fault when
 * its key matches. The text relies on names its surroundings must declare: `c`, the registers `g`,
 * and the CPSR `cp`. With `locals` the four flags live in variables of their own instead of in
 * `cp`, so each piece that touches flags or calls the host has two forms. flag_use describes the
 * same instructions in terms of flags read and written, and has to agree with what the emitter
 * produces.
 */
#include "src/nativegen/emit_instruction.h"

#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/hash.h"

namespace corvanta::nativegen::gen {

using gba::DecodedInstruction;
using gba::Kind;

// The low bit of the key carries the Thumb state, as key_of packs it. An ARM address drops its two
// low bits. The pc has to be set before decoding and before the cycle count, because both take it
// as input.
Ins decode(std::uint32_t key, std::uint32_t opcode) {
  Ins i;
  i.key = key;
  i.opcode = opcode;
  i.thumb = key_is_thumb(key);
  i.pc = i.thumb ? key_address(key) : key & ~3u;
  i.size = i.thumb ? 2 : 4;
  i.d = i.thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), i.pc) : gba::decode_arm(opcode, i.pc);
  i.cycles = gba::instruction_cycles(i.pc, i.d);
  return i;
}

// Inverse of the split in decode: pc 0x08000100 in Thumb state gives key 0x08000101, in ARM state
// the pc itself. The pc must be even for the bit to be free.
std::uint32_t key_of(std::uint32_t pc, bool thumb) { return pc | (thumb ? 1u : 0u); }

// Sets `literal` only for a pc-relative word load with an immediate offset, pre-indexed and
// without write-back, whose word lies in the cartridge image. Anything else returns with the Ins
// unchanged, and single_transfer then emits a plain load.
void fold_literal(Ins& ins, std::span<const std::uint8_t> image) {
  const gba::DecodedInstruction& d = ins.d;
  if (d.kind != Kind::SingleTransfer || d.rn != 15 || !d.has(gba::kLoad) || !d.has(gba::kImmediate) ||
      !d.has(gba::kPreIndex) || d.has(gba::kWriteBack) || std::min<unsigned>(d.size, gba::kSizeWord) != gba::kSizeWord)
    return;
  // Thumb rounds the base down to a word: pc 0x08000102 gives 0x08000106, then 0x08000104. This
  // must match the base single_transfer emits, or the constant would come from another word than
  // the load.
  const std::uint32_t base = ins.thumb ? (ins.pc + 4) & ~3u : ins.pc + 8;
  const std::uint32_t a = d.has(gba::kUp) ? base + d.imm : base - d.imm;
  // The low 25 bits are the offset into a 32 MiB image, so 0x08000200 and its mirror 0x0A000200
  // both give 0x200.
  const std::uint32_t o = a & 0x1FFFFFFu;
  const std::size_t size = std::min<std::size_t>(image.size(), 0x2000000);
  // The unsigned subtraction accepts top bytes 0x08 to 0x0C in one comparison, since smaller ones
  // wrap to huge values. The first 0x100 bytes are left out too. `o + 4` cannot overflow, as `o`
  // stays below 0x2000000.
  if ((a & 3) != 0 || (a >> 24) - 8u >= 5u || o < 0x100u || o + 4 > size) return;
  // Assembled byte by byte, low byte first, so the result does not depend on the host's byte order
  // or the image's alignment.
  ins.literal = static_cast<std::uint32_t>(image[o]) | static_cast<std::uint32_t>(image[o + 1]) << 8 |
                static_cast<std::uint32_t>(image[o + 2]) << 16 | static_cast<std::uint32_t>(image[o + 3]) << 24;
}

// Hashes the first `size` bytes of the opcode: two for Thumb, its low halfword, and four for ARM.
// `size` must not exceed 4, the length of the array the span covers.
std::uint64_t code_hash(std::uint32_t opcode, std::uint32_t size) {
  std::array<std::uint8_t, 4> bytes{};
  std::memcpy(bytes.data(), &opcode, 4);  // little-endian hosts only, as the interface is
  return fnv1a(std::span(bytes.data(), size));
}


// Reads the halfword and writes it back with the low byte inverted, so the value written differs
// from the one read whatever it was: 0x1234 becomes 0x12CB.
std::string changed_halfword(std::uint32_t address) {
  return fmt::format("t->write16(m, 0x{0:08x}u, t->read16(m, 0x{0:08x}u) ^ 0xFFu); ", address);
}

// Statements each fault kind runs after its instruction, written in terms of `t` and `m`, which
// make_fault rewrites for the generated code. An empty text adds no statements: "nocycles" acts
// through `charges_nothing`, "guard" through the check in instruction_code. The table is built on
// the first call and shared from then on.
const std::map<std::string, std::string>& fault_extras() {
  static const std::map<std::string, std::string> extras = {
      {"ewram", "t->write8(m, 0x02000100u, 0xAAu); "},
      {"reg", "g[3] ^= 1u; "},
      {"extra", "t->add_cycles(m, 5); "},
      {"nocycles", ""},
      {"guard", ""},
      {"guard_ignored", ""},
      {"io", "t->write16(m, 0x04000200u, t->read16(m, 0x04000200u) ^ 0x2000u); "},
      {"palette", changed_halfword(0x05000000)},
      {"oam", changed_halfword(0x07000000)},
      {"vram", changed_halfword(0x06000000)},
      {"camera_unaligned", "t->write16(m, 0x03000013u, 0x1111u); t->write32(m, 0x03000011u, 0x22222222u); "},
      {"sound_widths",
       "t->write32(m, 0x0202732Eu, 0x01020304u); t->write8(m, 0x02027EFFu, 0x1234ABCDu); "
       "t->write16(m, 0x02027EFFu, 0xBEEFu); t->write32(m, 0x02027EFFu, 0xCAFEF00Du); "},
  };
  return extras;
}

// No planted fault gives an empty result; a kind missing from the table throws
// std::invalid_argument, which a caller can avoid by asking fault_kind_known first.
std::optional<Fault> make_fault(const std::optional<PlantedFault>& planted) {
  if (!planted) return std::nullopt;
  const auto extra = fault_extras().find(planted->kind);
  if (extra == fault_extras().end()) throw std::invalid_argument("unknown fault kind " + planted->kind);
  std::string after = extra->second;
  // Each replacement is five characters long and still contains the text searched for, so the step
  // of 5 moves past it; a smaller step could find the same place again and loop forever.
  // `t->add_cycles(m, 5);` ends up as `c.t->add_cycles(c.m, 5);`.
  for (std::size_t at = 0; (at = after.find("t->", at)) != std::string::npos; at += 5) after.replace(at, 3, "c.t->");
  for (std::size_t at = 0; (at = after.find("(m,", at)) != std::string::npos; at += 5) after.replace(at, 3, "(c.m,");
  return Fault{planted->key, planted->kind == "nocycles", planted->kind, std::move(after)};
}


// Looks in the same table as make_fault, so a kind accepted here does not throw there.
bool fault_kind_known(std::string_view kind) { return fault_extras().contains(std::string(kind)); }

// The `u` suffix keeps arithmetic in the generated text unsigned, so address sums wrap instead of
// overflowing: 255 becomes `0xffu`.
std::string hex(std::uint32_t v) { return fmt::format("0x{:x}u", v); }

// The test of condition `cond` on the flags: of the CPSR `cp`, or with
// `split` of the routine's four flag locals.
std::string condition(unsigned cond, bool split) {
  // Indexed by the condition code, in the order spelled out beside kTests. Comparing fN with fV
  // needs both to hold exactly 0 or 1, which is why set_flags shifts the sign bit down.
  static constexpr const char* kSplit[] = {
      "fZ", "!fZ", "fC", "!fC", "fN", "!fN", "fV", "!fV",
      "(fC && !fZ)", "(!fC || fZ)", "(fN == fV)", "(fN != fV)", "(!fZ && fN == fV)", "(fZ || fN != fV)",
      "true", "false",
  };
  if (split) return kSplit[cond & 15];
  // The signed tests shift V (bit 28) left by 3 onto N (bit 31), so the XOR leaves bit 31 set
  // exactly when N and V differ. With N = 1 and V = 1 the bit is clear and GE holds.
  static constexpr const char* kTests[] = {
      "(cp & rt::kZ)",                                   // EQ
      "!(cp & rt::kZ)",                                  // NE
      "(cp & rt::kC)",                                   // CS
      "!(cp & rt::kC)",                                  // CC
      "(cp & rt::kN)",                                   // MI
      "!(cp & rt::kN)",                                  // PL
      "(cp & rt::kV)",                                   // VS
      "!(cp & rt::kV)",                                  // VC
      "((cp & (rt::kC | rt::kZ)) == rt::kC)",            // HI
      "((cp & (rt::kC | rt::kZ)) != rt::kC)",            // LS
      "!((cp ^ (cp << 3)) & rt::kN)",                // GE
      "((cp ^ (cp << 3)) & rt::kN)",                 // LT
      "!((cp & rt::kZ) || ((cp ^ (cp << 3)) & rt::kN))",  // GT
      "((cp & rt::kZ) || ((cp ^ (cp << 3)) & rt::kN))",   // LE
      "true",                                                // AL
      "false",                                               // NV
  };
  return kTests[cond & 15];
}

// The flags condition `cond` tests.
unsigned condition_reads(unsigned cond) {
  // Flag masks use 8 for N, 4 for Z, 2 for C and 1 for V. HI and LS need C and Z (6), GE and LT
  // need N and V (9), GT and LE add Z to those (13).
  static constexpr unsigned kReads[] = {4, 4, 2, 2, 8, 8, 1, 1, 6, 6, 9, 9, 13, 13, 0, 0};
  return kReads[cond & 15];
}

// `writes` holds the flags an instruction may set, `sets` those it sets whenever it runs. A
// conditional instruction leaves `sets` empty, since the old flags survive when its condition
// fails and must not be taken for dead.
FlagUse flag_use(const Ins& ins) {
  const DecodedInstruction& d = ins.d;
  FlagUse use;
  const bool conditional = d.cond != gba::kCondAlways;
  if (conditional) use.reads |= condition_reads(d.cond);
  unsigned sets = 0;
  switch (d.kind) {
    case Kind::DataProcessing: {
      const unsigned op = d.opcode;
      const bool s = d.has(gba::kSetFlags);
      // These operations take C from the shifter and leave V alone; the remaining ones compute all
      // four flags. data_processing repeats the same list, and the two must stay equal.
      const bool logical = op == gba::kAnd || op == gba::kEor || op == gba::kTst || op == gba::kTeq ||
                           op == gba::kOrr || op == gba::kMov || op == gba::kBic || op == gba::kMvn;
      // The three operations that use the carry as an operand read it with or without S.
      if (op == gba::kAdc || op == gba::kSbc || op == gba::kRsc) use.reads |= 2;
      // A rotate through the carry, and a shift by a register (whose carry
      // out is the old one when the amount is 0).
      if (!d.has(gba::kImmediate) && !d.has(gba::kShiftByReg) && d.shift_type == gba::Shift::Ror &&
          d.shift_amount == 0)
        use.reads |= 2;
      // Without S, or in an arithmetic operation, the old carry reaches only the `sc` variable,
      // which the result does not use, so no read is recorded.
      if (s && logical && d.has(gba::kShiftByReg)) use.reads |= 2;
      if (s && d.rd == 15) {
        use.reads = kAllFlags;  // the SPSR comes back
      } else if (s && logical) {
        // True exactly where data_processing has a carry expression. MOVS with an unrotated
        // immediate or with LSL #0 keeps C and gives 12 (N, Z); LSR with amount 0 means 32,
        // produces a carry and gives 14.
        const bool shifter_carry = d.has(gba::kImmediate) ? d.shift_amount != 0
                                   : d.has(gba::kShiftByReg) || !(d.shift_type == gba::Shift::Lsl && d.shift_amount == 0);
        sets = shifter_carry ? 14 : 12;
      } else if (s) {
        sets = 15;
      }
      break;
    }
    case Kind::Multiply:
    case Kind::LongMultiply:
      // Only N and Z; set_flags gets an empty carry for multiplies, so C and V stay as they were.
      if (d.has(gba::kSetFlags)) sets = 12;
      break;
    case Kind::Mrs: use.reads = kAllFlags; break;
    case Kind::MsrImmediate:
    case Kind::MsrRegister:
      // Mask 8 on the CPSR is the one form msr handles without the host, replacing all four flags.
      // Every other form hands over the whole CPSR, so all flags must be up to date before it.
      if (!d.has(gba::kSpsr) && d.field_mask == 8) sets = kAllFlags;
      else use.reads = kAllFlags;
      break;
    case Kind::SoftwareInterrupt:
    case Kind::BlockTransfer:
      use.reads = kAllFlags;  // the host may see the CPSR
      break;
    default: break;
  }
  use.writes = sets;
  if (!conditional) use.sets = sets;
  return use;
}

namespace {

// One emitter serves one instruction: the statements pile up in `body_` and the markers below are
// only raised, with no reset. It keeps a reference to the Ins, which must outlive it.
class InstructionEmitter {
 public:
  InstructionEmitter(const Ins& ins, std::uint32_t cycles, bool locals, unsigned flags, Charge charge, NextPc pc)
      : i_(ins), d_(ins.d), cycles_(cycles), locals_(locals), flags_(flags), charge_(charge), pc_(pc) {}

  // A software interrupt takes its own path because the host call charges the cycles and sets r15,
  // both of which instruction() would otherwise append.
  InsCode emit() {
    InsCode out = d_.kind == Kind::SoftwareInterrupt ? software_interrupt() : instruction();
    // The step before may have left r15 alone (NextPc::AtExit): the host
    // calls see the instruction's own address.
    if (pc_ == NextPc::AtExit && (out.memory || out.host)) out.text.insert(0, fmt::format("g[15] = {};", hex(i_.pc)));
    return out;
  }

 private:
  // The body is generated first, since generating it raises the markers that decide how it is
  // wrapped. The text then runs in this order: `nx`, condition, body, r15, cycle charge. Only the
  // body sits inside the condition, so an instruction whose condition fails still moves on and
  // pays its cycles.
  InsCode instruction() {
    InsCode out;
    body();
    std::string& t = out.text;
    const bool conditional = d_.cond != gba::kCondAlways;
    const std::uint32_t next = i_.pc + i_.size;
    // Declared ahead of the condition and preset to the following instruction, so when the
    // condition fails `nx` already holds the right way on.
    if (branches_) t += fmt::format("u32 nx = {};", hex(next));
    if (conditional) t += fmt::format("if ({}) {{", condition(d_.cond, locals_));
    t += body_;
    if (conditional) t += "}";
    // Both ways of a direct branch are known here and become `targets`. An unconditional one has
    // no `nx` at all and, with NextPc::AtExit, leaves r15 to the exit code.
    if (d_.kind == Kind::Branch) {
      const std::uint32_t target = d_.imm & align_mask();
      if (conditional) {
        t += "g[15] = nx;";
        out.targets = {target, next};
      } else {
        if (pc_ == NextPc::Stored) t += fmt::format("g[15] = {};", hex(target));
        out.targets = {target};
      }
    } else if (branches_ || restores_) {
      t += branches_ ? "g[15] = nx;" : fmt::format("g[15] = {};", hex(next));
      out.dynamic = true;
    } else {
      if (pc_ == NextPc::Stored) t += fmt::format("g[15] = {};", hex(next));
      out.targets = {next};
    }
    // The charge comes after r15 is stored, so whatever a checked charge sets off sees the address
    // where execution goes on. The unchecked form only adds to the clock.
    t += charge_ == Charge::Checked ? fmt::format("{}charge(c, {});", mem(), cycles_) : fmt::format("c.clk += {};", cycles_);
    out.stores = stores_;
    out.memory = memory_;
    out.host = host_;
    return out;
  }

  const char* align() const { return i_.thumb ? "~1u" : "~3u"; }
  // Where memory accesses and the cycle charge come from: inline in a
  // routine; out of line in a one-instruction block (rt::step), whose
  // code is then mostly its instruction and its way on.
  const char* mem() const { return locals_ ? "rt::" : "rt::step::"; }
  std::uint32_t align_mask() const { return i_.thumb ? ~1u : ~3u; }
  bool has(gba::Flag f) const { return d_.has(f); }
  // The value r15 has when an instruction reads it: for pc 0x08000100 that is 0x08000108 in ARM
  // state and 0x08000104 in Thumb state.
  std::uint32_t pipeline() const { return i_.pc + (i_.thumb ? 4 : 8); }

  // A read of r15 becomes a constant, since the address is known while generating; `g[15]` may be
  // out of date at this point. `extra` covers the forms that see r15 further ahead.
  std::string reg(unsigned r, std::uint32_t extra = 0) const {
    return r == 15 ? hex(pipeline() + extra) : fmt::format("g[{}]", r);
  }

  // A write to r15 goes to `nx` and not to `g[15]`, so the rest of the instruction still finds its
  // own address there; instruction() stores `nx` at the end.
  void write(unsigned r, const std::string& value) {
    if (r == 15) {
      branches_ = true;
      body_ += fmt::format("nx = ({}) & {};", value, align());
    } else {
      body_ += fmt::format("g[{}] = {};", r, value);
    }
  }

  // The T bit may have changed: r15 aligned to the new state.
  void write_pc_any_state(const std::string& value) {
    // `value` appears twice in the text, so it must be a plain variable and not a load or a call.
    // `cp` must already hold the new T bit when this statement runs.
    branches_ = true;
    body_ += fmt::format("nx = (cp & rt::kT) ? ({0}) & ~1u : ({0}) & ~3u;", value);
  }

  // A store also counts as a memory access, so emit() sets r15 ahead of it where needed.
  void note_store() { stores_ = true; memory_ = true; }
  void note_memory() { memory_ = true; }

  // N and Z of `result`, and C (`carry`, when not empty), for the flags
  // `f` of those: `cp = rt::nz(cp, ...)` or `nzc`, or the routine's flag
  // locals set one by one; nothing when none is wanted.
  std::string set_flags(unsigned f, const std::string& result, const std::string& carry) const {
    // With no carry expression C drops out of the request, so it keeps its old value: `f` = 14
    // becomes 12 and yields `cp = rt::nz(cp, res);`.
    f &= carry.empty() ? 12u : 14u;
    if (f == 0) return "";
    if (locals_) {
      std::string text;
      if (f & 8) text += fmt::format("fN = {} >> 31;", result);
      if (f & 4) text += fmt::format("fZ = {} == 0;", result);
      if (f & 2) text += fmt::format("fC = {};", carry);
      return text;
    }
    const char* helper = carry.empty() ? "nz" : "nzc";
    const unsigned full = carry.empty() ? 12 : 14;
    const std::string args = carry.empty() ? result : fmt::format("{}, {}", result, carry);
    // The mask becomes a template argument only when it is partial: with a carry, 14 gives
    // `rt::nzc(...)` and 6 gives `rt::nzc<6>(...)`.
    return fmt::format("cp = rt::{}{}(cp, {});", helper, f == full ? "" : fmt::format("<{}>", f), args);
  }

  // The whole CPSR, the carry flag, and the statement that takes the flags
  // from `cp` after the whole CPSR was written: a routine keeps its flags
  // apart (see rt::pack).
  std::string cpsr() const { return locals_ ? "CPSR" : "cp"; }
  std::string carry() const { return locals_ ? "fC" : "rt::carry(cp)"; }

  // Statements around a host call that reads or changes the registers or
  // the CPSR: the locals go to the record before it and come back after.
  std::string host_out() {
    // Raises `host_` as well as returning text, which is how emit() learns that r15 must be right.
    // Each use needs host_in after the call, or the locals would keep values from before it.
    host_ = true;
    return locals_ ? "rt::spill(c, g, CPSR);" : "rt::out(c);";
  }
  std::string host_in() const {
    return locals_ ? "rt::fill(c, g, cp); UNPACK; c.poll = true;" : "rt::in(c); c.poll = true;";
  }
  std::string pc() const { return hex(i_.pc); }

  // A register shifted by an immediate; `carry` (may be null) gets the
  // shifter's carry, or "" when the carry flag is kept.
  std::string shift_immediate(const std::string& v, gba::Shift type, unsigned amount, std::string* carry) const {
    // `v` can appear in both value and carry, so it must have no side effects. Amount 0 has a
    // meaning of its own for each shift type: none for LSL, 32 for LSR and ASR, and a one-bit
    // rotate through the carry for ROR.
    std::string c;
    std::string value;
    switch (type) {
      case gba::Shift::Lsl:
        if (amount == 0) {
          value = v;
        } else {
          // The carry is the last bit shifted out: for LSL #4 that is bit 28.
          value = fmt::format("({} << {})", v, amount);
          c = fmt::format("(({} >> {}) & 1u)", v, 32 - amount);
        }
        break;
      case gba::Shift::Lsr:
        if (amount == 0) {
          value = "0u";
          c = fmt::format("({} >> 31)", v);
        } else {
          value = fmt::format("({} >> {})", v, amount);
          c = fmt::format("(({} >> {}) & 1u)", v, amount - 1);
        }
        break;
      case gba::Shift::Asr: {
        // Amount 0 means 32, but C++ does not define a 32-bit shift by 32. Shifting by 31 gives
        // the same word, all copies of the sign bit, and the carry is bit 31.
        const unsigned a = amount == 0 ? 32 : amount;
        value = fmt::format("static_cast<u32>(static_cast<std::int32_t>({}) >> {})", v, a == 32 ? 31 : a);
        c = fmt::format("(({} >> {}) & 1u)", v, a - 1);
        break;
      }
      default:
        if (amount == 0) {
          // The old carry enters at bit 31 and bit 0 leaves as the new carry. `this->` is needed
          // because the parameter `carry` hides the method.
          value = fmt::format("(({} << 31) | ({} >> 1))", this->carry(), v);
          c = fmt::format("({} & 1u)", v);
        } else {
          value = fmt::format("rt::rotr({}, {})", v, amount);
          c = fmt::format("(({} >> {}) & 1u)", v, amount - 1);
        }
        break;
    }
    if (carry) *carry = c;
    return value;
  }

  // Appends the instruction's statements to `body_` without condition, r15 or cycles, which
  // instruction() adds around them. A kind with no case throws while generating, so it cannot turn
  // into code that silently does nothing.
  void body() {
    switch (d_.kind) {
      case Kind::DataProcessing: return data_processing();
      case Kind::Multiply: return multiply();
      case Kind::LongMultiply: return long_multiply();
      case Kind::Swap: return swap();
      case Kind::BranchExchange:
        // The target is copied first, then T is set from its bit 0, then the address is aligned
        // for the new state: 0x08000101 sets T and goes on at 0x08000100.
        body_ += fmt::format("const u32 bt = {};", reg(d_.rm));
        body_ += "cp = (bt & 1u) ? cp | rt::kT : cp & ~rt::kT;";
        write_pc_any_state("bt");
        return;
      case Kind::Branch:
        if (has(gba::kLink)) body_ += fmt::format("g[14] = {};", hex(i_.pc + 4));
        // Only a conditional branch needs `nx`; for an unconditional one instruction() writes the
        // constant target itself.
        if (d_.cond != gba::kCondAlways) {
          branches_ = true;
          body_ += fmt::format("nx = {};", hex(d_.imm & align_mask()));
        }
        return;
      case Kind::LongBranchPrefix: body_ += fmt::format("g[14] = {};", hex(d_.imm)); return;
      case Kind::LongBranchSuffix:
        // The target is taken from r14 before the return address replaces it. That address has bit
        // 0 set to mark Thumb: a suffix at 0x08000102 leaves 0x08000105.
        body_ += fmt::format("const u32 bt = g[14] + {};", hex(d_.imm * 2));
        body_ += fmt::format("g[14] = {};", hex((i_.pc + 2) | 1u));
        write(15u, "bt");
        return;
      case Kind::SingleTransfer: return single_transfer();
      case Kind::BlockTransfer: return block_transfer();
      case Kind::Mrs:
        if (has(gba::kSpsr)) {
          // The destination is written after host_in, because host_in brings all registers back
          // from the record and would overwrite an earlier write.
          body_ += host_out() + "const u32 ps = c.t->read_psr(c.m, 1);" + host_in();
          write(d_.rd, "ps");
        } else {
          write(d_.rd, cpsr());
        }
        return;
      case Kind::MsrRegister: return msr(reg(d_.rm));
      case Kind::MsrImmediate: return msr(hex(d_.imm));
      case Kind::Undefined:
        if (d_.cond == gba::kCondNever) return;  // never runs: the condition test is false
        [[fallthrough]];
      default: throw std::logic_error("no native code for " + gba::describe(d_));
    }
  }

  // The text computes `o2` (and the shifter carry), then `res`, and writes the destination last,
  // so an instruction whose destination is also an operand reads the old value.
  void data_processing() {
    const unsigned op = d_.opcode;
    const bool s = has(gba::kSetFlags);
    // The four compare and test operations lie together from kTst to kCmn and only set flags.
    const bool writes = op < gba::kTst || op > gba::kCmn;
    const bool exception_return = s && d_.rd == 15;
    std::uint32_t extra = 0;
    std::string sc;  // shifter carry expression; "" keeps the carry flag
    if (has(gba::kImmediate)) {
      body_ += fmt::format("const u32 o2 = {};", hex(d_.imm));
      // The immediate arrives already rotated, and its top bit is the shifter's carry: 0xFF
      // rotated right by 8 is 0xFF000000, so C becomes 1. Without a rotation C is kept.
      if (d_.shift_amount != 0) sc = hex(d_.imm >> 31);
    } else if (has(gba::kShiftByReg)) {
      // A shift by register reads r15 four bytes further on, 0x0800010C for an ARM instruction at
      // 0x08000100. This holds for the first operand as well as for `rm` and `rs`.
      extra = 4;
      static constexpr const char* kShift[] = {"lsl_reg", "lsr_reg", "asr_reg", "ror_reg"};
      body_ += fmt::format("u32 sc; const u32 o2 = rt::{}({}, {} & 0xFFu, {}, sc);",
                           kShift[static_cast<unsigned>(d_.shift_type)], reg(d_.rm, 4), reg(d_.rs, 4), carry());
      sc = "sc";
    } else {
      body_ += fmt::format("const u32 o2 = {};", shift_immediate(reg(d_.rm), d_.shift_type, d_.shift_amount, &sc));
    }
    const std::string a = reg(d_.rn, extra);
    const bool flags = s && !exception_return;
    std::string result;
    const bool logical = op == gba::kAnd || op == gba::kEor || op == gba::kTst || op == gba::kTeq ||
                         op == gba::kOrr || op == gba::kMov || op == gba::kBic || op == gba::kMvn;
    if (logical) {
      switch (op) {
        case gba::kAnd: case gba::kTst: result = fmt::format("{} & o2", a); break;
        case gba::kEor: case gba::kTeq: result = fmt::format("{} ^ o2", a); break;
        case gba::kOrr: result = fmt::format("{} | o2", a); break;
        case gba::kMov: result = "o2"; break;
        case gba::kBic: result = fmt::format("{} & ~o2", a); break;
        default: result = "~o2"; break;
      }
      body_ += fmt::format("const u32 res = {};", result);
      if (flags) {
        body_ += set_flags(flags_, "res", sc);
      }
    } else if (flags) {
      // The flags' target: the CPSR, or the routine's flag locals.
      const std::string f = (flags_ & 15) == kAllFlags ? "" : fmt::format("<{}>", flags_ & 15);
      const std::string add = fmt::format("rt::adds{}({}", f, locals_ ? "FLAGS" : "cp");
      const std::string sub = fmt::format("rt::subs{}({}", f, locals_ ? "FLAGS" : "cp");
      // ARM subtracts as a + ~b + carry, where a set carry means no borrow. SUB, CMP and RSB
      // therefore pass 1, while SBC and RSC pass the flag.
      switch (op) {
        case gba::kSub: case gba::kCmp: result = fmt::format("{}, {}, o2, 1u)", sub, a); break;
        case gba::kRsb: result = fmt::format("{}, o2, {}, 1u)", sub, a); break;
        case gba::kAdd: case gba::kCmn: result = fmt::format("{}, {}, o2, 0u)", add, a); break;
        case gba::kAdc: result = fmt::format("{}, {}, o2, {})", add, a, carry()); break;
        case gba::kSbc: result = fmt::format("{}, {}, o2, {})", sub, a, carry()); break;
        default: result = fmt::format("{}, o2, {}, {})", sub, a, carry()); break;  // kRsc
      }
      body_ += fmt::format("const u32 res = {};", result);
    } else {
      // The same sums without flags, for instructions without S and for exception returns. SBC of
      // 5 and 3 gives 1 with the carry clear and 2 with it set.
      switch (op) {
        case gba::kSub: case gba::kCmp: result = fmt::format("{} - o2", a); break;
        case gba::kRsb: result = fmt::format("o2 - {}", a); break;
        case gba::kAdd: case gba::kCmn: result = fmt::format("{} + o2", a); break;
        case gba::kAdc: result = fmt::format("{} + o2 + {}", a, carry()); break;
        case gba::kSbc: result = fmt::format("{} - o2 - 1u + {}", a, carry()); break;
        default: result = fmt::format("o2 - {} - 1u + {}", a, carry()); break;  // kRsc
      }
      body_ += fmt::format("const u32 res = {};", result);
    }
    // `res` is already computed, as it must be: restoring the SPSR can switch the register bank,
    // and host_in then reloads `g`. The target is aligned last, by the T bit that came back.
    if (exception_return) {
      // The SPSR comes back instead of the flags.
      body_ += host_out() + "rt::restore_spsr(c.t, c.m);" + host_in();
      restores_ = true;
      if (writes) write_pc_any_state("res");
      return;
    }
    if (writes) write(d_.rd, "res");
    // Without a destination, and perhaps with no flags wanted, nothing else would use `res`, so
    // this keeps the compiler from warning.
    if (!writes) body_ += "(void)res;";
  }

  void multiply() {
    std::string product = fmt::format("{} * {}", reg(d_.rm), reg(d_.rs));
    if (has(gba::kAccumulate)) product += fmt::format(" + {}", reg(d_.rn));
    body_ += fmt::format("const u32 res = {};", product);
    write(d_.rd, "res");
    if (has(gba::kSetFlags)) body_ += set_flags(flags_, "res", "");
  }

  void long_multiply() {
    // The operands are widened before multiplying so that the high word survives. 0xFFFFFFFF times
    // 2 is 0xFFFFFFFFFFFFFFFE signed and 0x1FFFFFFFE unsigned.
    if (has(gba::kSigned))
      body_ += fmt::format(
          "u64 res = static_cast<u64>(static_cast<std::int64_t>(static_cast<std::int32_t>({})) * "
          "static_cast<std::int32_t>({}));",
          reg(d_.rm), reg(d_.rs));
    else
      body_ += fmt::format("u64 res = static_cast<u64>({}) * {};", reg(d_.rm), reg(d_.rs));
    // `rd` names the high word and `rn` the low one. Both are read here, before the writes below
    // replace them.
    if (has(gba::kAccumulate)) body_ += fmt::format("res += (static_cast<u64>({}) << 32) | {};", reg(d_.rd), reg(d_.rn));
    // RdLo first, then RdHi: RdHi wins when both name one register.
    write(d_.rn, "static_cast<u32>(res)");
    write(d_.rd, "static_cast<u32>(res >> 32)");
    // N is bit 63, and Z needs all 64 bits to be zero, so set_flags, which looks at one word, does
    // not fit.
    if (has(gba::kSetFlags) && (flags_ & 12) != 0) {
      if (locals_)
        body_ += "fN = static_cast<u32>(res >> 63); fZ = res == 0;";
      else
        body_ += "cp = (cp & 0x3FFFFFFFu) | (static_cast<u32>(res >> 32) & rt::kN) | (res == 0 ? rt::kZ : 0u);";
    }
  }

  void swap() {
    // Address and new value are copied before the load, and the destination is written after the
    // store, so the registers may coincide: `swp r0, r0, [r1]` stores the old r0 and then loads
    // it.
    body_ += fmt::format("const u32 a = {}; const u32 v = {};", reg(d_.rn), reg(d_.rm));
    if (has(gba::kByte)) {
      body_ += fmt::format("const u32 ld = {0}rd8(c, a); {0}wr8(c, a, v & 0xFFu);", mem());
      note_store();
    } else {
      body_ += fmt::format("const u32 ld = {0}load32(c, a, {1}); {0}wr32(c, a & ~3u, v);", mem(), pc());
      note_store();
    }
    write(d_.rd, "ld");
  }

  void single_transfer() {
    if (d_.rn == 15)
      body_ += fmt::format("const u32 b = {};", hex(i_.thumb ? (i_.pc + 4) & ~3u : i_.pc + 8));
    else
      body_ += fmt::format("const u32 b = g[{}];", d_.rn);
    const std::string offset =
        has(gba::kImmediate) ? hex(d_.imm) : shift_immediate(reg(d_.rm), d_.shift_type, d_.shift_amount, nullptr);
    body_ += fmt::format("const u32 mv = b {} {};", has(gba::kUp) ? '+' : '-', offset);
    // Pre-indexing accesses the moved address `mv`, post-indexing the old base `b`. Post-indexing
    // writes the base back whether or not the write-back flag is set.
    const char* a = has(gba::kPreIndex) ? "mv" : "b";
    const bool write_back = has(gba::kWriteBack) || !has(gba::kPreIndex);
    const unsigned size = std::min<unsigned>(d_.size, gba::kSizeWord);
    if (has(gba::kLoad)) {
      const bool sign = has(gba::kSigned) && size != gba::kSizeWord;
      std::string load;
      if (size == gba::kSizeByte)
        load = fmt::format("{}{}(c, {})", mem(), sign ? "load8s" : "rd8", a);
      else if (size == gba::kSizeHalf)
        load = fmt::format("{}load16{}(c, {}, {})", mem(), sign ? "s" : "", a, pc());
      else
        load = fmt::format("{}load32(c, {}, {})", mem(), a, pc());
      // The constant stands in for the load only while kFastReads is set at run time; otherwise
      // the real access happens, so both ways must give the same word.
      if (i_.literal) load = fmt::format("(c.v->fast & corvanta::kFastReads) ? {} : {}", hex(*i_.literal), load);
      body_ += fmt::format("const u32 v = {};", load);
      note_memory();
      // When base and destination are the same register the loaded value wins, so the write-back
      // is left out.
      if (write_back && d_.rn != d_.rd) write(d_.rn, "mv");
      write(d_.rd, "v");
      return;
    }
    // A stored r15 is 12 bytes ahead in ARM state, not the 8 that reg() would give.
    body_ += fmt::format("const u32 v = {};", d_.rd == 15 ? hex(i_.pc + (i_.thumb ? 4 : 12)) : reg(d_.rd));
    if (size == gba::kSizeByte) {
      body_ += fmt::format("{}wr8(c, {}, v & 0xFFu);", mem(), a);
      note_store();
    } else if (size == gba::kSizeHalf) {
      body_ += fmt::format("{}wr16(c, {} & ~1u, v & 0xFFFFu);", mem(), a);
      note_store();
    } else {
      body_ += fmt::format("{}wr32(c, {} & ~3u, v);", mem(), a);
      note_store();
    }
    // The write-back follows the store, and `v` was copied earlier, so storing the base register
    // itself stores its old value.
    if (write_back) write(d_.rn, "mv");
  }

  void block_transfer() {
    // An empty list transfers r15 alone and moves the base by 0x40.
    const std::uint16_t list = d_.reg_list ? d_.reg_list : 0x8000;
    const std::uint32_t span = 4u * (d_.reg_list ? gba::listed_register_count(d_.reg_list) : 16u);
    // Offset of the lowest word, which belongs to the lowest listed register in all four
    // addressing modes. With four registers and base 0x03007F00, the transfer starts at 0x03007F00
    // (up, after), 0x03007F04 (up, before), 0x03007EF0 (down, before) or 0x03007EF4 (down, after).
    std::uint32_t start;
    if (has(gba::kUp))
      start = has(gba::kPreIndex) ? 4 : 0;
    else
      start = has(gba::kPreIndex) ? 0u - span : 0u - span + 4;
    const std::string final_base =
        has(gba::kUp) ? fmt::format("b + {}", hex(span)) : fmt::format("b - {}", hex(span));
    const bool base_in_list = (list >> d_.rn) & 1;
    const bool load = has(gba::kLoad);
    // With S, and unless r15 is being loaded, the transfer uses the user-mode registers. The
    // switch is skipped when none of r8 to r14 is listed.
    const bool user_bank = has(gba::kSetFlags) && !(load && (list & 0x8000)) && (list & 0x7F00) != 0;
    const bool write_back = has(gba::kWriteBack);
    note_memory();
    body_ += fmt::format("const u32 b = {}; const u32 a = (b + {}) & ~3u;", reg(d_.rn), hex(start));
    // A load writes the base back first, which is harmless because `a` and `b` are copies. A base
    // that is in the list gets no write-back, so the loaded value stays. Stores write back at the
    // end of whichever path they take.
    if (load && write_back && !base_in_list) write(d_.rn, final_base);
    // An empty list and the S forms stay with the loop below. A routine takes its own path for any
    // length; a one-instruction block needs at least 16 bytes, four words.
    if (!has(gba::kSetFlags) && d_.reg_list != 0) {
      if (locals_) return words_at_once(list, span / 4, final_base);
      if (span >= 16) return words_in_one_call(list, span / 4, final_base);
    }
    if (user_bank) body_ += host_out() + "const u32 ub = rt::enter_user_bank(c.t, c.m);" + host_in();
    // `list` is nonzero here, as an empty one was replaced by r15, so the result is a valid
    // register number.
    const unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
    unsigned k = 0;
    for (unsigned reg_index = 0; reg_index < 16; ++reg_index) {
      if (!((list >> reg_index) & 1)) continue;
      const std::string address = k == 0 ? "a" : fmt::format("a + {}", hex(4 * k));
      ++k;
      if (load) {
        const std::string value = fmt::format("{}rd32(c, {}, {})", mem(), address, pc());
        if (reg_index != 15) {
          body_ += fmt::format("g[{}] = {};", reg_index, value);
        } else if (has(gba::kSetFlags)) {
          // r15 is loaded before the SPSR is restored and aligned afterwards, by the restored T
          // bit. Restoring first could change the mode under the load.
          body_ += fmt::format("const u32 v15 = {}; {}rt::restore_spsr(c.t, c.m);{}", value, host_out(), host_in());
          write_pc_any_state("v15");
        } else {
          write(15u, value);
        }
        continue;
      }
      body_ += fmt::format("{}wr32(c, {}, {});", mem(), address, stored(reg_index, lowest, final_base));
    }
    // Leaves the user bank before a store's write-back, so the new base lands in the current
    // mode's register.
    if (user_bank) body_ += host_out() + "rt::leave_user_bank(c.t, c.m, ub);" + host_in();
    if (!load) {
      note_store();
      if (write_back) write(d_.rn, final_base);
    }
  }

  // The value a block store writes for register r: r15 ahead of the
  // instruction, a written-back base that is not the lowest listed as the
  // final base.
  std::string stored(unsigned r, unsigned lowest, const std::string& final_base) const {
    // Pushing r0 and r13 with r13 as the written-back base stores the final base for r13, since r0
    // is lower. Were r13 the lowest listed, its old value would be stored, still in `g` because
    // the write-back comes later.
    if (r == 15) return hex(i_.pc + (i_.thumb ? 8 : 12));
    if (r == d_.rn && has(gba::kWriteBack) && r != lowest) return final_base;
    return fmt::format("g[{}]", r);
  }

  // A routine's block transfer without the S bit: the words straight from
  // or into work RAM (or from the cartridge) when all lie there, else one
  // by one out of line (rt::words_in).
  void words_at_once(std::uint16_t list, std::uint32_t n, const std::string& final_base) {
    const bool load = has(gba::kLoad);
    const bool write_back = has(gba::kWriteBack);
    const unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
    std::vector<unsigned> regs;
    for (unsigned r = 0; r < 16; ++r)
      if ((list >> r) & 1) regs.push_back(r);
    if (load) {
      // `body_` is borrowed twice as a scratch buffer so that write() can build both branches and
      // treat r15 as usual, through `nx`. What was there already, including `a` and the
      // write-back, is kept in `head` and put back in front.
      std::string head = std::move(body_);
      body_.clear();
      for (std::size_t k = 0; k < regs.size(); ++k) write(regs[k], fmt::format("rt::word(p, {})", 4 * k));
      const std::string direct = std::move(body_);
      body_.clear();
      for (std::size_t k = 0; k < regs.size(); ++k) write(regs[k], fmt::format("w[{}]", k));
      body_ = fmt::format("{}if (const std::uint8_t* p = rt::words_in(c, a, {})) {{ {} }} else {{ u32 w[{}]; "
                          "rt::read_words(c, a, {}, w, {}); {} }}",
                          head, n, direct, n, pc(), n, body_);
      return;
    }
    // Both branches store the same value expressions, so they leave the same memory contents; only
    // the way there differs.
    std::string values, direct;
    for (std::size_t k = 0; k < regs.size(); ++k) {
      const std::string value = stored(regs[k], lowest, final_base);
      values += (k == 0 ? "" : ", ") + value;
      direct += fmt::format("rt::put(p, {}, {});", 4 * k, value);
    }
    body_ += fmt::format("if (std::uint8_t* p = rt::words_out(c, a, {})) {{ {} }} else {{ const u32 w[{}] = {{{}}}; "
                         "rt::write_words(c, a, w, {}); }}",
                         n, direct, n, values, n);
    note_store();
    if (write_back) write(d_.rn, final_base);
  }

  // A one-instruction block's block transfer of four words or more without
  // the S bit: one call out of line for all the words (rt::step::read_words).
  // Shorter ones keep a call per word, which the CPU-bound program's pushes
  // and pops of two and three ran about 1 % faster with.
  void words_in_one_call(std::uint16_t list, std::uint32_t n, const std::string& final_base) {
    const unsigned lowest = static_cast<unsigned>(std::countr_zero(list));
    std::vector<unsigned> regs;
    for (unsigned r = 0; r < 16; ++r)
      if ((list >> r) & 1) regs.push_back(r);
    if (has(gba::kLoad)) {
      // All words arrive in `w` before the first register changes. A listed r15 goes through
      // write() and so ends in `nx`.
      body_ += fmt::format("u32 w[{}]; rt::step::read_words(c, a, {}, w, {});", n, pc(), n);
      for (std::size_t k = 0; k < regs.size(); ++k) write(regs[k], fmt::format("w[{}]", k));
      return;
    }
    std::string values;
    for (std::size_t k = 0; k < regs.size(); ++k) values += (k == 0 ? "" : ", ") + stored(regs[k], lowest, final_base);
    body_ += fmt::format("const u32 w[{}] = {{{}}}; rt::step::write_words(c, a, w, {});", n, values, n);
    note_store();
    if (has(gba::kWriteBack)) write(d_.rn, final_base);
  }

  void msr(const std::string& value) {
    // Mask 8 selects the top byte alone, so mode and T stay and no registers switch bank. In a
    // routine the flag locals must then be reloaded from `cp`.
    if (!has(gba::kSpsr) && d_.field_mask == 8) {
      // The flags alone: the same in every mode.
      body_ += fmt::format("cp = (cp & 0x00FFFFFFu) | ({} & 0xFF000000u);{}", value, locals_ ? "UNPACK;" : "");
      return;
    }
    // The value is copied to `pv` ahead of the spill. The registers are reloaded after the call,
    // because a changed mode brings in other banked registers. The braces keep `pv` local.
    body_ += fmt::format("{{ const u32 pv = {}; {}c.t->write_psr(c.m, {}, {}, pv);{} }}", value, host_out(),
                         has(gba::kSpsr) ? 1 : 0, d_.field_mask, host_in());
  }

  // r15 holds the SWI's own address during the call, which charges the
  // cycles and leaves r15 where execution goes on.
  InsCode software_interrupt() {
    InsCode out;
    out.dynamic = true;
    out.host = true;
    // ARM keeps the number in bits 16 to 23 of the comment field, so 0x060000 is call 6; Thumb has
    // it directly.
    const std::uint32_t number = i_.thumb ? d_.imm : (d_.imm >> 16) & 0xFF;
    const std::string call = fmt::format("{}c.t->swi(c.m, {}, {}, {});{}", host_out(), hex(number),
                                         hex(i_.pc + i_.size), cycles_, host_in());
    if (d_.cond == gba::kCondAlways) {
      out.text = call;
    } else {
      // When the condition fails no host call runs, so this branch has to store r15 and charge the
      // cycles itself.
      out.text = fmt::format("if ({}) {{ {} }} else {{ g[15] = {}; {}charge(c, {}); }}", condition(d_.cond, locals_),
                             call, hex(i_.pc + i_.size), mem(), cycles_);
    }
    return out;
  }

  const Ins& i_;
  const DecodedInstruction& d_;
  // Not necessarily `i_.cycles`: a planted fault that charges nothing passes 0.
  std::uint32_t cycles_;
  // True in a routine, where the flags are local variables and the helpers are inlined; false in a
  // one-instruction block, which works on `cp`.
  bool locals_;
  unsigned flags_;  // the flags to set, of those the instruction sets
  Charge charge_;
  NextPc pc_;
  std::string body_;
  // `nx` is in use: instruction() must declare it and store it to r15.
  bool branches_ = false;
  bool stores_ = false;
  bool restores_ = false;  // the CPSR came back from the SPSR: T may have changed
  bool memory_ = false;
  bool host_ = false;
};


}  // namespace

// Writes the registers and CPSR back to the record before returning, or the host would go on with
// old values. `key` is source text, not a number, and the braces let the result follow an `if`.
std::string exit_text(bool locals, const std::string& key) {
  return fmt::format("{{ {} return {}; }}", locals ? "rt::spill(c, g, CPSR);" : "rt::out(c);", key);
}

// Gives an expression without a semicolon, so a caller can negate it and test it. The hash must
// cover the same `length` bytes from `address`.
std::string verify_text(std::uint32_t address, std::uint32_t length, std::uint64_t hash) {
  return fmt::format("c.t->verify_block_hash(c.m, {}, {}, 0x{:016x}ull)", hex(address), length, hash);
}

// The statements of one instruction with the planted fault, if it is here.
InsCode instruction_code(const Ins& ins, const std::optional<Fault>& fault, bool locals, unsigned flags,
                         Charge charge, NextPc pc) {
  const bool faulty = fault && fault->key == ins.key;
  // A planted fault's host calls see r15 as they always have.
  InstructionEmitter emitter(ins, faulty && fault->charges_nothing ? 0 : ins.cycles, locals, flags, charge,
                             faulty ? NextPc::Stored : pc);
  InsCode code = emitter.emit();
  if (faulty) code.host = true;
  // The first line is a comment in the generated source, so its line break is needed to keep the
  // code out of it. The opcode is padded to two digits per byte: four for Thumb, eight for ARM.
  std::string text = fmt::format("{{ // {:08x}: {:0{}x}\n", ins.key, ins.opcode, ins.size * 2);
  if (faulty && fault->kind == "guard") {
    // A guard that always fails: the instruction goes back to the host.
    text += fmt::format("if (!{}) {}\n", verify_text(ins.pc, ins.size, code_hash(ins.opcode, ins.size) ^ 1u),
                        exit_text(locals, "KEY"));
  }
  // Follows the guard, so a guard that leaves does so before the instruction has any effect.
  text += code.text;
  if (faulty && !fault->after.empty()) {
    // Straight through the table's slots, as the host sees them, after
    // the events the charge made due (a one-instruction block's charge
    // leaves them to its way out).
    text += fmt::format("{}rt::out(c);{}rt::in(c); c.poll = true;", locals ? "" : "rt::step::settle(c);", fault->after);
  }
  text += "}\n";
  code.text = std::move(text);
  return code;
}

}  // namespace corvanta::nativegen::gen
