// The static walk of a cartridge image.
//
// From the entry point at the start of the cartridge the walk decodes runs
// of instructions, following direct branches and calls (ARM B/BL, Thumb B,
// Bcc and the BL pair), and stops a run at an unconditional transfer, an
// undefined instruction or an address outside the image.
//
// Indirect transfers are followed where a small symbolic evaluation of the
// run's registers knows where they go. A register is unknown, a constant
// (a literal-pool load `LDR rN, [pc, #x]`, `ADR`/`ADD rN, pc, #x`, moves and
// small arithmetic on them), an indexed base (a constant plus an unknown
// index: `ADD rN, rBase, rIndex`, `ADD rN, pc`), or a value loaded from an
// indexed base (a table entry, with its width, sign and later shifts). So:
//   - `BX rN`, `MOV pc, rN` with a constant go to it (BX picks the state by
//     bit 0, `BX pc` in Thumb goes to the ARM code that follows);
//   - ARM `LDR pc, [pc, rN, LSL #2]` reads the word table that follows;
//   - ARM `ADD pc, pc, rN, LSL #2` jumps into the branches that follow;
//   - the Thumb word-table switch gcc emits for the ARM7TDMI
//     (`LSL rI, #2; LDR rT, =table; LDR rX, [rI, rT]; MOV pc, rX`, also with
//     `ADD` then `LDR rX, [rX]`, or `BX rX`);
//   - the Thumb offset-table switch of `ADD rI, pc; LDRH rX, [rI, #n];
//     ADD pc, rX` (entries are byte offsets from the `ADD pc`'s pc, with
//     optional shifts or LSL/ASR #16 sign extension in between).
// A table is bounded by the last `CMP rN, #n` of the run (n + 1 entries);
// without one it ends at the first entry that is not a code address in the
// image, or where the table runs into the code it jumps to. Switches through
// helper routines (a call followed by an inline table) are left to the trace.
//
// Last, every aligned word of the image that holds an address inside it is
// a candidate routine (function-pointer tables): bit 0 set means Thumb, a
// multiple of 4 ARM. A candidate is taken when it decodes as the start of a
// routine: its first instruction saves lr (ARM `STMDB sp!, {..., lr}`, also
// after `MOV ip, sp`; Thumb `PUSH {..., lr}`), or within its first eight
// instructions, none undefined and no unpaired BL half, it reaches a return
// (`BX`, `MOV pc, lr`, a load of pc) or an unconditional branch inside the
// image. Data taken for code is harmless: a block runs only where the CPU
// reaches its key.
//
// Routines: the entry point and every call, known jump, table and pointer
// target. A routine's body is what the walk reaches from it without entering
// calls; the instruction after each call is a further entry.
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "gba-core/src/decode.h"
#include "src/nativegen/find_code.h"

namespace corvanta::nativegen {

namespace {

constexpr std::uint32_t kRomBase = 0x08000000;
constexpr std::uint32_t kTableLimit = 1024;  // entries of a table without a bound

// Copied code: `length` bytes of the image at `source` running at `dest` in RAM.
struct RamCopy {
  std::uint32_t dest = 0;
  std::uint32_t source = 0;
  std::uint32_t length = 0;
  auto operator<=>(const RamCopy&) const = default;
};

// The image, and the code the walk decodes: the image's own, or (walking
// code copied to RAM) the copy's.
struct Image {
  std::span<const std::uint8_t> bytes;
  std::optional<RamCopy> copy;

  bool in_rom(std::uint32_t addr, std::uint32_t size) const {
    return addr >= kRomBase && std::uint64_t{addr - kRomBase} + size <= bytes.size();
  }
  bool in_copy(std::uint32_t addr, std::uint32_t size) const {
    return copy && addr >= copy->dest && std::uint64_t{addr - copy->dest} + size <= copy->length;
  }
  // Code the walk may decode at `addr`.
  bool code(std::uint32_t addr, std::uint32_t size) const { return copy ? in_copy(addr, size) : in_rom(addr, size); }
  // Bytes the walk knows at `addr` (code, literals, tables).
  bool contains(std::uint32_t addr, std::uint32_t size) const { return in_rom(addr, size) || in_copy(addr, size); }
  std::uint32_t read(std::uint32_t addr, std::uint32_t size) const {
    const std::uint32_t at = in_copy(addr, size) ? copy->source + (addr - copy->dest) : addr;
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + (at - kRomBase), size);
    return v;
  }
};

// Code the game may copy to RAM: IWRAM and EWRAM.
constexpr bool ram_address(std::uint32_t addr) {
  return (addr >= 0x02000000 && addr < 0x02040000) || (addr >= 0x03000000 && addr < 0x03008000);
}

enum class ValueKind : std::uint8_t { Unknown, Const, Indexed, Loaded };

// A register's symbolic value. Loaded: the entry of a table at `v` of `size`
// bytes (sign-extended when `is_signed`), shifted left by `shift`.
struct Value {
  ValueKind kind = ValueKind::Unknown;
  std::uint32_t v = 0;
  std::uint8_t size = 0;
  bool is_signed = false;
  std::int8_t shift = 0;
};

Value constant(std::uint32_t v) { return {ValueKind::Const, v}; }

struct RegState {
  std::array<Value, 16> r{};
  std::optional<std::uint32_t> bound;        // entries allowed by the run's last CMP rN, #n
  std::optional<std::uint32_t> pending_call;  // a Thumb BL's first half: the target less its low part
  bool lr_from_pc = false;                    // the previous instruction was MOV lr, pc
  std::optional<std::uint32_t> copy_source;   // the image address the run last loaded from

  // A call clobbers the argument and scratch registers.
  void after_call() {
    for (unsigned i : {0u, 1u, 2u, 3u, 12u, 14u}) r[i] = {};
    bound.reset();
  }
};

enum class EdgeKind : std::uint8_t { Flow, Call, Resume };

struct Edge {
  std::uint32_t target;
  EdgeKind kind;
};

struct Node {
  std::uint32_t key;
  std::uint32_t opcode;
  std::uint32_t first_edge;
  std::uint32_t edge_count;
};

Value add_values(const Value& a, const Value& b) {
  using enum ValueKind;
  if (a.kind == Const && b.kind == Const) return constant(a.v + b.v);
  if (a.kind == Const && b.kind == Unknown) return {Indexed, a.v};
  if (a.kind == Unknown && b.kind == Const) return {Indexed, b.v};
  if (a.kind == Indexed && (b.kind == Const)) return {Indexed, a.v + b.v};
  if (b.kind == Indexed && (a.kind == Const)) return {Indexed, a.v + b.v};
  if (a.kind == Indexed && b.kind == Unknown) return a;
  if (b.kind == Indexed && a.kind == Unknown) return b;
  return {};
}

// A shift by an immediate amount.
Value shift_value(const Value& x, gba::Shift type, unsigned amount) {
  using enum ValueKind;
  if (amount == 0 && type == gba::Shift::Lsl) return x;
  if (x.kind == Const) {
    switch (type) {
      case gba::Shift::Lsl: return constant(amount >= 32 ? 0 : x.v << amount);
      case gba::Shift::Lsr: return constant(amount == 0 || amount >= 32 ? 0 : x.v >> amount);
      default: return {};
    }
  }
  if (x.kind == Loaded) {
    Value y = x;
    if (type == gba::Shift::Lsl) {
      y.shift = static_cast<std::int8_t>(y.shift + amount);
      return y.shift <= 31 ? y : Value{};
    }
    if ((type == gba::Shift::Asr || type == gba::Shift::Lsr) && amount != 0 && y.shift >= static_cast<int>(amount)) {
      // LSL #16 then ASR #16 sign-extends a halfword entry.
      y.shift = static_cast<std::int8_t>(y.shift - amount);
      if (type == gba::Shift::Asr && x.shift >= 16 && y.shift == 0 && y.size == 2) y.is_signed = true;
      return y;
    }
  }
  return {};
}

class Walker {
 public:
  Walker(Image image, CodeSet& code) : image_(image), code_(code) {
    index_.reserve(1 << 16);
  }

  void walk_from(std::uint32_t key, const RegState& state, bool routine) {
    if (routine) routine_keys_.insert(key);
    work_.push_back({key, state});
    drain();
  }

  // Candidate routines of function-pointer tables.
  void scan_pointers() {
    const std::size_t words = image_.bytes.size() / 4;
    for (std::size_t i = 0; i < words; ++i) {
      std::uint32_t w = 0;
      std::memcpy(&w, image_.bytes.data() + 4 * i, 4);
      // A Thumb key has bit 0 set; an ARM one is a multiple of 4.
      if (w < kRomBase || (w & 3) == 2) continue;
      const std::uint32_t key = w;
      if (!image_.contains(key_address(key), key_is_thumb(key) ? 2 : 4)) continue;
      if (routine_keys_.contains(key) || !routine_start(key)) continue;
      routine_keys_.insert(key);
      work_.push_back({key, RegState{}});
    }
    drain();
  }

  const std::set<std::uint32_t>& ram_targets() const { return ram_targets_; }
  const std::set<RamCopy>& copies() const { return copies_; }

  void make_routines() {
    std::vector<std::uint32_t> entries(routine_keys_.begin(), routine_keys_.end());
    std::sort(entries.begin(), entries.end());
    std::vector<std::uint32_t> mark(nodes_.size(), 0);
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> stack;
    for (const std::uint32_t entry : entries) {
      const auto start = index_.find(entry);
      if (start == index_.end()) continue;
      ++stamp;
      Routine routine;
      routine.entry = entry;
      stack.assign(1, start->second);
      mark[start->second] = stamp;
      while (!stack.empty()) {
        const Node& n = nodes_[stack.back()];
        stack.pop_back();
        routine.body.emplace_back(n.key, n.opcode);
        for (std::uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) {
          const Edge& edge = edges_[e];
          if (edge.kind == EdgeKind::Call) continue;
          const auto next = index_.find(edge.target);
          if (next == index_.end()) continue;
          if (edge.kind == EdgeKind::Resume) routine.entries.push_back(edge.target);
          if (mark[next->second] == stamp) continue;
          mark[next->second] = stamp;
          stack.push_back(next->second);
        }
      }
      std::sort(routine.body.begin(), routine.body.end());
      std::sort(routine.entries.begin(), routine.entries.end());
      routine.entries.erase(std::unique(routine.entries.begin(), routine.entries.end()), routine.entries.end());
      std::erase(routine.entries, entry);
      code_.routines.push_back(std::move(routine));
    }
  }

 private:
  struct Work {
    std::uint32_t key;
    RegState state;
  };

  void drain() {
    while (!work_.empty()) {
      Work w = std::move(work_.back());
      work_.pop_back();
      run(w.key, w.state);
    }
  }

  std::optional<std::pair<std::uint32_t, gba::DecodedInstruction>> fetch(std::uint32_t key) const {
    const bool thumb = key_is_thumb(key);
    const std::uint32_t addr = key_address(key);
    if (!thumb && (addr & 3) != 0) return std::nullopt;
    if (!image_.code(addr, thumb ? 2 : 4)) return std::nullopt;
    const std::uint32_t opcode = image_.read(addr, thumb ? 2 : 4);
    const gba::DecodedInstruction d =
        thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), addr) : gba::decode_arm(opcode, addr);
    if (d.kind == gba::Kind::Undefined) return std::nullopt;
    return std::pair{opcode, d};
  }

  // Walks one run from `key`.
  void run(std::uint32_t key, RegState& s) {
    while (!index_.contains(key)) {
      const auto fetched = fetch(key);
      if (!fetched) return;
      const auto& [opcode, d] = *fetched;
      code_.add(key, opcode, Way::Static);
      const std::uint32_t node = static_cast<std::uint32_t>(nodes_.size());
      index_.emplace(key, node);
      nodes_.push_back({key, opcode, static_cast<std::uint32_t>(edges_.size()), 0});
      const std::uint32_t next = key + (key_is_thumb(key) ? 2 : 4);
      const bool falls = step(key, d, s, next);
      // The run goes on to the next instruction (after a call, the Resume edge says so).
      const bool resumes = edges_.size() > nodes_[node].first_edge && edges_.back().kind == EdgeKind::Resume;
      if (falls && !resumes) edges_.push_back({next, EdgeKind::Flow});
      nodes_[node].edge_count = static_cast<std::uint32_t>(edges_.size()) - nodes_[node].first_edge;
      if (!falls) return;
      key = next;
    }
  }

  void edge(std::uint32_t target, EdgeKind kind, const RegState& s) {
    const bool thumb = key_is_thumb(target);
    if (!image_.code(key_address(target), thumb ? 2 : 4)) {
      // A branch out of the image ends there, unless it goes to RAM the
      // image's code may have been copied to.
      if (!image_.copy && ram_address(key_address(target))) ram_targets_.insert(target);
      return;
    }
    edges_.push_back({target, kind});
    if (kind == EdgeKind::Resume) return;  // walked on by the current run
    if (kind == EdgeKind::Call) {
      routine_keys_.insert(target);
      if (!index_.contains(target)) work_.push_back({target, RegState{}});
    } else if (!index_.contains(target)) {
      work_.push_back({target, s});
    }
  }

  void jump(std::uint32_t target, const RegState& s, bool routine) {
    if (routine) routine_keys_.insert(target);
    edge(target, EdgeKind::Flow, s);
  }

  // The key a value written to pc leads to: BX picks the state by bit 0,
  // other writes keep the current one.
  static std::uint32_t target_key(std::uint32_t v, bool exchange, bool thumb) {
    if (exchange) thumb = (v & 1) != 0;
    return thumb ? (v & ~1u) | 1u : v & ~3u;
  }

  // A jump through a table entry: every entry's target (`relative` is added
  // to each entry, for offset tables).
  void table_jump(const Value& entry, std::uint32_t relative, bool exchange, bool thumb, const RegState& s) {
    const std::uint32_t limit = s.bound ? std::min(*s.bound, kTableLimit) : kTableLimit;
    std::uint32_t lowest_target = 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < limit; ++i) {
      const std::uint32_t at = entry.v + i * entry.size;
      if (!image_.contains(at, entry.size)) break;
      if (!s.bound && at >= lowest_target && lowest_target > entry.v) break;  // the table ran into its code
      std::uint32_t e = image_.read(at, entry.size);
      if (entry.is_signed && entry.size < 4) {
        const unsigned bits = 32 - 8 * entry.size;
        e = static_cast<std::uint32_t>(static_cast<std::int32_t>(e << bits) >> bits);
      }
      const std::uint32_t v = (e << entry.shift) + relative;
      if (!s.bound && !exchange && !thumb && (v & 3) != 0) break;
      const std::uint32_t target = target_key(v, exchange, thumb);
      if (!image_.code(key_address(target), thumb ? 2 : 4)) {
        if (s.bound) continue;
        break;
      }
      lowest_target = std::min(lowest_target, key_address(target));
      jump(target, s, true);
    }
  }

  // A write of `value` to pc by an instruction at `key`.
  void pc_write(const Value& value, std::uint32_t relative, bool exchange, bool thumb, bool call, std::uint32_t next,
                RegState& s) {
    if (value.kind == ValueKind::Const) {
      const std::uint32_t target = target_key(value.v + relative, exchange, thumb);
      if (call) {
        edge(target, EdgeKind::Call, s);
      } else {
        jump(target, s, true);
      }
    } else if (value.kind == ValueKind::Loaded) {
      table_jump(value, relative, exchange, thumb, s);
    }
    if (call) {
      s.after_call();
      edge(next, EdgeKind::Resume, s);
    }
  }

  Value reg(const RegState& s, unsigned r, std::uint32_t key) const {
    if (r == 15) return constant(key_address(key) + (key_is_thumb(key) ? 4 : 8));
    return s.r[r];
  }

  // The second operand of a data-processing instruction.
  Value operand2(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key) const {
    if (d.has(gba::kImmediate)) return constant(d.imm);
    if (d.has(gba::kShiftByReg)) return {};
    return shift_value(reg(s, d.rm, key), d.shift_type, d.shift_amount);
  }

  // A load's value: a literal from the image, or a table entry.
  Value load_value(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key) const {
    Value base = reg(s, d.rn, key);
    if (d.rn == 15 && key_is_thumb(key)) base.v &= ~3u;
    Value address = base;
    if (d.has(gba::kPreIndex)) {
      Value offset = d.has(gba::kImmediate) ? constant(d.imm) : shift_value(reg(s, d.rm, key), d.shift_type, d.shift_amount);
      if (!d.has(gba::kUp)) {
        if (offset.kind != ValueKind::Const) return {};
        offset.v = 0u - offset.v;
      }
      address = add_values(base, offset);
    }
    const std::uint8_t size = d.size == gba::kSizeWord ? 4 : d.size == gba::kSizeHalf ? 2 : 1;
    if (address.kind == ValueKind::Const) {
      if ((address.v & (size - 1)) != 0 || !image_.contains(address.v, size)) return {};
      std::uint32_t v = image_.read(address.v, size);
      if (d.has(gba::kSigned) && size < 4) {
        const unsigned bits = 32 - 8 * size;
        v = static_cast<std::uint32_t>(static_cast<std::int32_t>(v << bits) >> bits);
      }
      return constant(v);
    }
    if (address.kind == ValueKind::Indexed) return {ValueKind::Loaded, address.v, size, d.has(gba::kSigned), 0};
    return {};
  }

  // Follows one instruction's effect on the walk; returns whether the run
  // goes on to `next`.
  bool step(std::uint32_t key, const gba::DecodedInstruction& d, RegState& s, std::uint32_t next) {
    using gba::Kind;
    const bool thumb = key_is_thumb(key);
    const bool conditional = d.cond != gba::kCondAlways;
    // MOV lr, pc before an ARM transfer to pc makes it a call.
    const bool linked = s.lr_from_pc && !thumb;
    s.lr_from_pc = false;
    const std::optional<std::uint32_t> pending_call = s.pending_call;
    s.pending_call.reset();
    switch (d.kind) {
      case Kind::Branch: {
        const std::uint32_t target = thumb ? d.imm | 1u : d.imm;
        if (d.has(gba::kLink)) {
          call(target, s);
          s.after_call();
          edge(next, EdgeKind::Resume, s);
          return true;
        }
        edge(target, EdgeKind::Flow, s);
        return conditional;
      }
      case Kind::LongBranchPrefix:
        s.pending_call = d.imm;
        s.r[14] = {};
        return true;
      case Kind::LongBranchSuffix:
        if (pending_call) call((*pending_call + (d.imm << 1)) | 1u, s);
        s.after_call();
        edge(next, EdgeKind::Resume, s);
        return true;
      case Kind::BranchExchange: {
        pc_write(reg(s, d.rm, key), 0, true, thumb, linked, next, s);
        return conditional || linked;
      }
      case Kind::DataProcessing: {
        const bool compare = d.opcode >= gba::kTst && d.opcode <= gba::kCmn;
        if (compare) {
          if (d.opcode == gba::kCmp && d.has(gba::kImmediate)) s.bound = d.imm + 1;
          return true;
        }
        if (d.rd == 15) {
          if (d.has(gba::kSetFlags) && !thumb) return conditional;  // exception return
          // ARM ADD pc, pc, rN, LSL #2: a table of branches after the next word.
          if (!thumb && d.opcode == gba::kAdd && d.rn == 15 && !d.has(gba::kImmediate) && !d.has(gba::kShiftByReg) &&
              d.rm != 15 && d.shift_type == gba::Shift::Lsl && d.shift_amount == 2) {
            branch_table(key_address(key) + 8, s);
            return conditional;
          }
          if (d.opcode == gba::kMov) {
            pc_write(operand2(d, s, key), 0, false, thumb, linked, next, s);
            return conditional || linked;
          } else if (d.opcode == gba::kAdd) {
            const Value a = reg(s, d.rn, key);
            const Value b = operand2(d, s, key);
            // ADD pc, rX with an offset-table entry: relative to pc.
            if (a.kind == ValueKind::Const && b.kind == ValueKind::Loaded) {
              pc_write(b, a.v, false, thumb, false, next, s);
            } else if (b.kind == ValueKind::Const && a.kind == ValueKind::Loaded) {
              pc_write(a, b.v, false, thumb, false, next, s);
            } else {
              pc_write(add_values(a, b), 0, false, thumb, false, next, s);
            }
          }
          return conditional;
        }
        Value result;
        if (!conditional) {
          const Value a = reg(s, d.rn, key);
          const Value b = operand2(d, s, key);
          switch (d.opcode) {
            case gba::kMov: result = b; break;
            case gba::kAdd: result = add_values(a, b); break;
            case gba::kSub:
              if (b.kind == ValueKind::Const && (a.kind == ValueKind::Const || a.kind == ValueKind::Indexed))
                result = {a.kind, a.v - b.v};
              break;
            case gba::kOrr:
              if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) result = constant(a.v | b.v);
              break;
            default: break;
          }
          if (d.opcode == gba::kMov && d.rd == 14 && !d.has(gba::kImmediate) && d.rm == 15) s.lr_from_pc = true;
        }
        s.r[d.rd] = result;
        return true;
      }
      case Kind::SingleTransfer: {
        const bool load = d.has(gba::kLoad);
        if (load && d.rd == 15) {
          pc_write(load_value(d, s, key), 0, false, thumb, linked, next, s);
          return conditional || linked;
        }
        note_copy(s, d.rn, load);
        if (load) s.r[d.rd] = conditional ? Value{} : load_value(d, s, key);
        if (d.has(gba::kWriteBack) || !d.has(gba::kPreIndex)) s.r[d.rn] = {};
        return true;
      }
      case Kind::SoftwareInterrupt: {
        // CpuSet and CpuFastSet: r0 the source, r1 the destination.
        const std::uint32_t call = thumb ? d.imm & 0xFF : (d.imm >> 16) & 0xFF;
        if ((call == 0x0B || call == 0x0C) && s.r[0].kind == ValueKind::Const && s.r[1].kind == ValueKind::Const &&
            image_.in_rom(s.r[0].v, 4) && ram_address(s.r[1].v))
          add_copy(s.r[1].v, s.r[0].v);
        for (unsigned r : {0u, 1u, 2u, 3u}) s.r[r] = {};
        return true;
      }
      case Kind::BlockTransfer:
        note_copy(s, d.rn, d.has(gba::kLoad));
        if (d.has(gba::kLoad)) {
          if (d.reg_list & 0x8000) return conditional;  // a return
          for (unsigned r = 0; r < 15; ++r)
            if (d.reg_list & (1u << r)) s.r[r] = {};
        }
        if (d.has(gba::kWriteBack)) s.r[d.rn] = {};
        return true;
      case Kind::Multiply:
      case Kind::Swap:
      case Kind::Mrs:
        s.r[d.rd] = {};
        return true;
      case Kind::LongMultiply:
        s.r[d.rd] = {};
        s.r[d.rn] = {};
        return true;
      default:
        return true;
    }
  }

  // A call to `target`. A target that is a lone `BX rN` (gcc's call-via-
  // register veneers) calls where rN points at the call site.
  void call(std::uint32_t target, const RegState& s) {
    edge(target, EdgeKind::Call, s);
    const auto fetched = fetch(target);
    if (!fetched) return;
    const gba::DecodedInstruction& d = fetched->second;
    if (d.kind != gba::Kind::BranchExchange || d.cond != gba::kCondAlways || d.rm >= 14) return;
    if (s.r[d.rm].kind == ValueKind::Const) edge(target_key(s.r[d.rm].v, true, false), EdgeKind::Call, s);
  }

  // A load from the image, then a store to RAM, in one run: a copy of
  // the image's bytes to RAM, maybe of code (a copy loop; DMA and CpuSet
  // are seen by their registers and call). A wrong guess costs only blocks
  // whose guard never passes.
  void note_copy(RegState& s, unsigned base, bool load) {
    if (image_.copy || s.r[base].kind != ValueKind::Const) return;
    const std::uint32_t v = s.r[base].v;
    if (load) {
      if (image_.in_rom(v, 4)) s.copy_source = v;
      return;
    }
    if (ram_address(v) && s.copy_source) add_copy(v, *s.copy_source);
    // DMA 0-3 registers written with an image source and a RAM destination.
    if (v >= 0x040000B0 && v < 0x040000E0) {
      for (unsigned r = 0; r < 15; ++r) {
        if (s.r[r].kind != ValueKind::Const || !image_.in_rom(s.r[r].v, 4)) continue;
        for (unsigned t = 0; t < 15; ++t)
          if (s.r[t].kind == ValueKind::Const && ram_address(s.r[t].v)) add_copy(s.r[t].v, s.r[r].v);
      }
    }
  }

  void add_copy(std::uint32_t dest, std::uint32_t source) {
    const std::uint32_t region_end = dest < 0x03000000 ? 0x02040000 : 0x03008000;
    const std::uint64_t image_end = kRomBase + image_.bytes.size();
    copies_.insert({dest, source, static_cast<std::uint32_t>(std::min<std::uint64_t>(region_end - dest, image_end - source))});
  }

  // ARM ADD pc, pc, rN, LSL #2: the branch at `table` + 4 * index.
  void branch_table(std::uint32_t table, const RegState& s) {
    const std::uint32_t limit = s.bound ? std::min(*s.bound, kTableLimit) : kTableLimit;
    for (std::uint32_t i = 0; i < limit; ++i) {
      const std::uint32_t at = table + 4 * i;
      const auto fetched = fetch(at);
      if (!fetched) break;
      if (!s.bound && (fetched->second.kind != gba::Kind::Branch || fetched->second.cond != gba::kCondAlways)) break;
      jump(at, s, true);
    }
  }

 public:
  // Whether the code at `key` decodes as the start of a routine.
  bool routine_start(std::uint32_t key) const {
    const bool thumb = key_is_thumb(key);
    const std::uint32_t addr = key_address(key);
    if (thumb) {
      if ((image_.read(addr, 2) & 0xFF00) == 0xB500) return true;  // PUSH {..., lr}
    } else {
      const std::uint32_t first = image_.read(addr, 4);
      if ((first & 0xFFFF4000) == 0xE92D4000) return true;  // STMDB sp!, {..., lr}
      if (first == 0xE1A0C00D && image_.contains(addr + 4, 4) && (image_.read(addr + 4, 4) & 0xFFFF4000) == 0xE92D4000)
        return true;  // MOV ip, sp; STMDB sp!, {..., lr}
    }
    std::uint32_t k = key;
    bool pending_call = false;
    for (int i = 0; i < 8; ++i, k += thumb ? 2 : 4) {
      const auto fetched = fetch(k);
      if (!fetched) return false;
      const gba::DecodedInstruction& d = fetched->second;
      if (d.kind == gba::Kind::LongBranchSuffix && !pending_call) return false;
      if (pending_call && d.kind != gba::Kind::LongBranchSuffix) return false;
      pending_call = d.kind == gba::Kind::LongBranchPrefix;
      if (d.cond != gba::kCondAlways) continue;
      switch (d.kind) {
        case gba::Kind::BranchExchange: return true;
        case gba::Kind::Branch:
          if (!d.has(gba::kLink)) return image_.code(d.imm, 2);
          break;
        case gba::Kind::DataProcessing:
          if (d.rd == 15 && d.opcode == gba::kMov && !d.has(gba::kImmediate) && d.rm == 14) return true;
          break;
        case gba::Kind::SingleTransfer:
          if (d.has(gba::kLoad) && d.rd == 15) return true;
          break;
        case gba::Kind::BlockTransfer:
          if (d.has(gba::kLoad) && (d.reg_list & 0x8000)) return true;
          break;
        default: break;
      }
    }
    return false;
  }

 private:
  Image image_;
  CodeSet& code_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::unordered_map<std::uint32_t, std::uint32_t> index_;  // key -> node
  std::unordered_set<std::uint32_t> routine_keys_;
  std::vector<Work> work_;
  std::set<std::uint32_t> ram_targets_;  // known jumps and calls into RAM
  std::set<RamCopy> copies_;             // possible copies of image code to RAM
};

}  // namespace

void find_static(std::span<const std::uint8_t> image, CodeSet& code) {
  Walker walker(Image{image}, code);
  walker.walk_from(kRomBase, RegState{}, true);
  walker.scan_pointers();
  walker.make_routines();
  // Code the image copies to RAM, where the walk saw it called or jumped to.
  // Of the copies reaching a target, the ones starting nearest below it.
  for (const std::uint32_t target : walker.ram_targets()) {
    std::vector<RamCopy> candidates;
    for (const RamCopy& copy : walker.copies()) {
      if (key_address(target) < copy.dest || key_address(target) - copy.dest >= copy.length) continue;
      if (!candidates.empty() && candidates.front().dest < copy.dest) candidates.clear();
      if (candidates.empty() || candidates.front().dest == copy.dest) candidates.push_back(copy);
    }
    for (const RamCopy& copy : candidates) {
      Walker ram(Image{image, copy}, code);
      ram.walk_from(target, RegState{}, true);
      ram.make_routines();
    }
  }
}

}  // namespace corvanta::nativegen
