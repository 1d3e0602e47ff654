// The static walk of a cartridge image.
//
// From the entry point at the start of the cartridge the walk decodes runs
// of instructions, following direct branches and calls (ARM B/BL, Thumb B,
// Bcc and the BL pair), and stops a run at an unconditional transfer, an
// undefined instruction or an address outside the image. It also stops
// before what compilers never emit and data holds in plenty: a lone second
// half of a Thumb BL (0xFFFF fill reads as one: the CPU jumps to lr +
// 0xFFE there), a first half not followed by its second, 32 bytes of zeros
// (zero-filled tiles read as `LSLS r0, r0, #0` or `ANDEQ r0, r0, r0`) and
// the word 0xFFFFFFFF in ARM.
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
// A call to a lone `BX rN` (gcc's call-via-register veneers) also calls
// where rN points at the call site; `MOV lr, pc` before an ARM transfer to
// pc makes it a call.
// A table is bounded by the index's bound: a `CMP rN, #n` of the index
// register (n + 1 entries) or an `AND` with a constant mask (mask + 1), kept
// through moves, shifts and the address arithmetic; without one it ends at
// the first entry that is not a code address in the image, or where the
// table runs into the code it jumps to. Switches through
// helper routines (a call followed by an inline table) are left to the trace.
//
// Then every aligned word of the image that holds an address inside it is
// a candidate routine (function-pointer tables): bit 0 set means Thumb, a
// multiple of 4 ARM. Data holds such words by the thousand (pointers to
// texts, scripts, songs, pictures; chance words in compressed data), so a
// candidate needs evidence: everything its body reaches without calls
// decodes as code the walk would accept (no undefined instruction, no
// unpaired BL half, no zero or fill run, branches and calls inside the
// image), and either its first instruction saves lr (ARM `STMDB sp!, {...,
// lr}`, also after `MOV ip, sp`; Thumb `PUSH {..., lr}`), or code the walk
// took loads it as a constant (a callback stored in RAM), or a word next to
// it in its table points at a routine (a leaf in a table of routines); an
// ARM one of these begins with an unconditional instruction. Data taken for
// code costs blocks that never run, never a different run: a block runs
// only where the CPU reaches its key.
//
// Last, code copied to RAM: a run that loads from an image address and
// stores to a RAM address (a copy loop), calls CpuSet or CpuFastSet with
// them (also through a wrapper routine that issues the SWI and returns),
// or writes them to DMA registers, may copy code there. A known jump
// or call into RAM is walked over the bytes of the copy starting nearest
// below it, at its RAM keys: several copies to one place give several
// versions of the code. A wrong guess costs only blocks whose guard on the
// bytes never passes.
//
// Routines: the entry point and every call, known jump and pointer target.
// A routine's body is what the walk reaches from it without entering calls
// or other routines and without taking what an earlier routine took (so
// bodies do not overlap and their sum is the code found), at most
// `kRoutineLimit` instructions: what lies beyond starts routines of its own.
// Further entries: the instruction after each call and each BIOS call (SWI:
// it may halt the CPU, and the block hands back to the host there), table
// targets, and every key another routine's body flows to.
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
constexpr std::uint32_t kTableLimit = 1024;       // entries of a table without a bound
constexpr std::size_t kPlausibleLimit = 4096;     // instructions of a candidate's trial walk
constexpr std::size_t kRoutineLimit = 2000;       // instructions of a routine's body
constexpr std::uint32_t kZeroRun = 32;             // bytes of zeros that end a run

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

Value constant(std::uint32_t v) { return {.kind = ValueKind::Const, .v = v}; }
Value indexed(std::uint32_t v, std::uint32_t limit) { return {.kind = ValueKind::Indexed, .v = v, .limit = limit}; }
Value unknown_below(std::uint32_t limit) { return {.kind = ValueKind::Unknown, .limit = limit}; }

struct RegState {
  std::array<Value, 16> r{};
  std::optional<std::uint32_t> pending_call;  // a Thumb BL's first half: the target less its low part
  bool lr_from_pc = false;                    // the previous instruction was MOV lr, pc
  std::optional<std::uint32_t> copy_source;   // the image address the run last loaded from

  // A call clobbers the argument and scratch registers.
  void after_call() {
    for (unsigned i : {0u, 1u, 2u, 3u, 12u, 14u}) r[i] = {};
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
  if (a.kind == Const && b.kind == Unknown) return indexed(a.v, b.limit);
  if (a.kind == Unknown && b.kind == Const) return indexed(b.v, a.limit);
  if (a.kind == Indexed && (b.kind == Const)) return indexed(a.v + b.v, a.limit);
  if (b.kind == Indexed && (a.kind == Const)) return indexed(a.v + b.v, b.limit);
  if (a.kind == Indexed && b.kind == Unknown) return indexed(a.v, a.limit != 0 ? a.limit : b.limit);
  if (b.kind == Indexed && a.kind == Unknown) return indexed(b.v, b.limit != 0 ? b.limit : a.limit);
  return {};
}

// A shift by an immediate amount.
Value shift_value(const Value& x, gba::Shift type, unsigned amount) {
  using enum ValueKind;
  if (amount == 0 && type == gba::Shift::Lsl) return x;
  if (x.kind == Unknown) return type == gba::Shift::Lsl ? unknown_below(x.limit) : Value{};  // an index scaled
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

constexpr std::uint32_t kNoNode = 0xFFFFFFFF;

// Key -> node of the walk: flat tables over the image (a Thumb and an ARM
// slot per address, 6 bytes per image halfword at most, allocated as the
// walk reaches a 64 KiB page), a hash map for keys elsewhere (RAM copies).
class NodeIndex {
 public:
  std::uint32_t at(std::uint32_t key) const {
    if (const std::uint32_t* slot = rom_slot(key)) return *slot;
    const auto it = other_.find(key);
    return it == other_.end() ? kNoNode : it->second;
  }
  bool contains(std::uint32_t key) const { return at(key) != kNoNode; }
  void set(std::uint32_t key, std::uint32_t node) {
    const std::uint32_t offset = key_address(key) - kRomBase;
    if (key_address(key) >= kRomBase && offset < kRomLimit) {
      std::vector<std::uint32_t>& page = pages_[offset >> kPageBits | (key & 1u) << kPageIndexBits];
      if (page.empty()) page.assign(std::size_t{1} << (kPageBits - 1), kNoNode);
      page[(offset & kPageMask) >> 1] = node;
    } else {
      other_[key] = node;
    }
  }

 private:
  static constexpr unsigned kPageBits = 16;
  static constexpr unsigned kPageIndexBits = 9;  // 32 MiB of pages
  static constexpr std::uint32_t kRomLimit = 1u << (kPageBits + kPageIndexBits);
  static constexpr std::uint32_t kPageMask = (1u << kPageBits) - 1;

  const std::uint32_t* rom_slot(std::uint32_t key) const {
    const std::uint32_t offset = key_address(key) - kRomBase;
    if (key_address(key) < kRomBase || offset >= kRomLimit) return nullptr;
    const std::vector<std::uint32_t>& page = pages_[offset >> kPageBits | (key & 1u) << kPageIndexBits];
    return page.empty() ? &kAbsent : &page[(offset & kPageMask) >> 1];
  }

  static constexpr std::uint32_t kAbsent = kNoNode;
  std::vector<std::vector<std::uint32_t>> pages_ = std::vector<std::vector<std::uint32_t>>(2u << kPageIndexBits);
  std::unordered_map<std::uint32_t, std::uint32_t> other_;
};

class Walker {
 public:
  Walker(Image image, CodeSet& code, const StopFn& stop) : image_(image), code_(code), stop_(stop) {
  }

  // Whether the walk is to stop at once (`stop_` is asked every few
  // thousand runs and instructions; once it said so, always).
  bool cancelled() { return stopped_ || (stop_ && (stopped_ = stop_())); }

  void walk_from(std::uint32_t key, const RegState& state, bool routine) {
    if (routine) routine_keys_.insert(key);
    work_.push_back({key, state});
    drain();
  }

  // Candidate routines of function-pointer tables, taken on evidence (see
  // the top of the file). A candidate that does not save lr is taken once
  // code the walk took loads it from a literal pool, or a word next to it
  // in its table points at a routine: rounds until nothing more is taken.
  void scan_pointers() {
    const std::size_t words = image_.bytes.size() / 4;
    auto candidate = [&](std::size_t i) -> std::optional<std::uint32_t> {
      if (i >= words) return std::nullopt;
      std::uint32_t w = 0;
      std::memcpy(&w, image_.bytes.data() + 4 * i, 4);
      // A Thumb key has bit 0 set; an ARM one is a multiple of 4.
      if (w < kRomBase || (w & 3) == 2) return std::nullopt;
      if (!image_.contains(key_address(w), key_is_thumb(w) ? 2 : 4)) return std::nullopt;
      return w;
    };
    std::vector<std::uint32_t> leaves;  // word indexes of plausible candidates without evidence yet
    for (std::size_t i = 0; i < words; ++i) {
      if ((i & 0xFFFF) == 0 && cancelled()) return;
      const auto key = candidate(i);
      if (!key || routine_keys_.contains(*key) || !plausible_routine(*key)) continue;
      if (saves_lr(*key)) {
        take_pointer(*key);
      } else if (key_is_thumb(*key) || fetch(*key)->second.cond == gba::kCondAlways) {
        // (Compiled ARM routines begin unconditionally; a table of
        // pointers read as ARM begins with EQ.)
        leaves.push_back(static_cast<std::uint32_t>(i));
      }
    }
    drain();
    for (bool taken = true; taken && !cancelled();) {
      taken = false;
      std::erase_if(leaves, [&](std::uint32_t i) {
        const std::uint32_t key = *candidate(i);
        if (routine_keys_.contains(key)) return true;
        const auto neighbour = [&](std::size_t j) {
          const auto other = candidate(j);
          return other && routine_keys_.contains(*other);
        };
        if (!literals_.contains(key) && !neighbour(i - 1) && !neighbour(i + 1)) return false;
        take_pointer(key);
        taken = true;
        return true;
      });
      drain();
    }
  }

  const std::set<std::uint32_t>& ram_targets() const { return ram_targets_; }
  const std::set<RamCopy>& copies() const { return copies_; }

  // The routines (see the top of the file), each entry's in address order,
  // then the parts beyond the limit.
  void make_routines() {
    std::vector<std::uint32_t> entries(routine_keys_.begin(), routine_keys_.end());
    std::sort(entries.begin(), entries.end());
    constexpr std::uint32_t kNone = 0xFFFFFFFF;
    std::vector<std::uint32_t> owner(nodes_.size(), kNone);  // node -> routine
    std::vector<std::uint32_t> is_entry(nodes_.size(), 0);
    for (const std::uint32_t entry : entries)
      if (const std::uint32_t at = index_.at(entry); at != kNoNode) is_entry[at] = 1;
    std::vector<std::uint32_t> stack;
    const std::size_t first = code_.routines.size();
    for (std::size_t e = 0; e < entries.size(); ++e) {
      if ((e & 0x3FFF) == 0 && cancelled()) return;
      const std::uint32_t start = index_.at(entries[e]);
      if (start == kNoNode || owner[start] != kNone) continue;
      const auto routine = static_cast<std::uint32_t>(code_.routines.size() - first);
      Routine r;
      r.entry = entries[e];
      stack.assign(1, start);
      owner[start] = routine;
      while (!stack.empty()) {
        const Node& n = nodes_[stack.back()];
        stack.pop_back();
        r.body.emplace_back(n.key, n.opcode);
        if (table_keys_.contains(n.key) && n.key != r.entry) r.entries.push_back(n.key);
        for (std::uint32_t i = n.first_edge; i < n.first_edge + n.edge_count; ++i) {
          const Edge& edge = edges_[i];
          if (edge.kind == EdgeKind::Call) continue;
          const std::uint32_t next = index_.at(edge.target);
          if (next == kNoNode || owner[next] != kNone || is_entry[next]) continue;
          if (r.body.size() + stack.size() >= kRoutineLimit) {
            // Beyond the limit: a routine of its own.
            is_entry[next] = 1;
            entries.push_back(edge.target);
            continue;
          }
          if (edge.kind == EdgeKind::Resume) r.entries.push_back(edge.target);
          owner[next] = routine;
          stack.push_back(next);
        }
      }
      code_.routines.push_back(std::move(r));
    }
    // Keys a body flows to in another routine are entries of that one.
    for (std::size_t node = 0; node < nodes_.size(); ++node) {
      if (owner[node] == kNone) continue;
      const Node& n = nodes_[node];
      for (std::uint32_t i = n.first_edge; i < n.first_edge + n.edge_count; ++i) {
        if (edges_[i].kind == EdgeKind::Call) continue;
        const std::uint32_t next = index_.at(edges_[i].target);
        if (next == kNoNode || owner[next] == kNone || owner[next] == owner[node]) continue;
        code_.routines[first + owner[next]].entries.push_back(edges_[i].target);
      }
    }
    for (std::size_t i = first; i < code_.routines.size(); ++i) {
      Routine& r = code_.routines[i];
      std::sort(r.body.begin(), r.body.end());
      std::sort(r.entries.begin(), r.entries.end());
      r.entries.erase(std::unique(r.entries.begin(), r.entries.end()), r.entries.end());
      std::erase(r.entries, r.entry);
    }
  }

 private:
  struct Work {
    std::uint32_t key;
    RegState state;
  };

  void drain() {
    for (std::uint32_t runs = 0; !work_.empty() || !fresh_work_.empty(); ++runs) {
      if (stopped_ || ((runs & 0xFFF) == 0 && cancelled())) return;
      if (!work_.empty()) {
        Work w = std::move(work_.back());
        work_.pop_back();
        run(w.key, w.state);
      } else {
        const std::uint32_t key = fresh_work_.back();
        fresh_work_.pop_back();
        RegState state;
        run(key, state);
      }
    }
  }

  // Whether a run must stop before the instruction at `key`: what compilers
  // never emit and data holds in plenty (fill, zero runs, unpaired BL
  // halves). `after_prefix`: the previous instruction was a BL first half.
  bool ends_run(std::uint32_t key, std::uint32_t opcode, const gba::DecodedInstruction& d, bool after_prefix) const {
    if (after_prefix != (d.kind == gba::Kind::LongBranchSuffix)) return true;
    if (!key_is_thumb(key) && opcode == 0xFFFFFFFF) return true;
    if (opcode != 0) return false;
    // Zeros: a run of kZeroRun bytes or more (a few may be code that runs
    // on through a gap).
    for (std::uint32_t at = key_address(key) + 4; at < key_address(key) + kZeroRun; at += 4)
      if (!image_.code(at, 4) || image_.read(at, 4) != 0) return false;
    return true;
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
      if (stopped_ || ((++decoded_ & 0xFFFF) == 0 && cancelled())) return;
      const auto fetched = fetch(key);
      if (!fetched) return;
      const auto& [opcode, d] = *fetched;
      if (ends_run(key, opcode, d, s.pending_call.has_value())) return;
      code_.add(key, opcode, Way::Static);
      const std::uint32_t node = static_cast<std::uint32_t>(nodes_.size());
      index_.set(key, node);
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
      if (!index_.contains(target)) fresh_work_.push_back(target);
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
    const bool bounded = entry.limit != 0;
    const std::uint32_t limit = bounded ? std::min(entry.limit, kTableLimit) : kTableLimit;
    std::uint32_t lowest_target = 0xFFFFFFFF;
    for (std::uint32_t i = 0; i < limit; ++i) {
      const std::uint32_t at = entry.v + i * entry.size;
      if (!image_.contains(at, entry.size)) break;
      if (!bounded && at >= lowest_target && lowest_target > entry.v) break;  // the table ran into its code
      std::uint32_t e = image_.read(at, entry.size);
      if (entry.is_signed && entry.size < 4) {
        const unsigned bits = 32 - 8 * entry.size;
        e = static_cast<std::uint32_t>(static_cast<std::int32_t>(e << bits) >> bits);
      }
      const std::uint32_t v = (e << entry.shift) + relative;
      if (!bounded && !exchange && !thumb && (v & 3) != 0) break;
      const std::uint32_t target = target_key(v, exchange, thumb);
      if (!image_.code(key_address(target), thumb ? 2 : 4)) {
        if (bounded) continue;
        break;
      }
      lowest_target = std::min(lowest_target, key_address(target));
      table_keys_.insert(target);
      jump(target, s, false);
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
  Value load_value(const gba::DecodedInstruction& d, const RegState& s, std::uint32_t key) {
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
      if (size == 4 && image_.in_rom(key_address(v), 2)) literals_.insert(v);
      if (d.has(gba::kSigned) && size < 4) {
        const unsigned bits = 32 - 8 * size;
        v = static_cast<std::uint32_t>(static_cast<std::int32_t>(v << bits) >> bits);
      }
      return constant(v);
    }
    if (address.kind == ValueKind::Indexed)
      return {.kind = ValueKind::Loaded, .v = address.v, .size = size, .is_signed = d.has(gba::kSigned), .shift = 0,
              .limit = address.limit};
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
          if (d.opcode == gba::kCmp && d.has(gba::kImmediate) && s.r[d.rn].kind == ValueKind::Unknown &&
              d.imm < kTableLimit)
            s.r[d.rn].limit = d.imm + 1;
          return true;
        }
        if (d.rd == 15) {
          if (d.has(gba::kSetFlags) && !thumb) return conditional;  // exception return
          // ARM ADD pc, pc, rN, LSL #2: a table of branches after the next word.
          if (!thumb && d.opcode == gba::kAdd && d.rn == 15 && !d.has(gba::kImmediate) && !d.has(gba::kShiftByReg) &&
              d.rm != 15 && d.shift_type == gba::Shift::Lsl && d.shift_amount == 2) {
            branch_table(key_address(key) + 8, reg(s, d.rm, key).limit, s);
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
                result = {.kind = a.kind, .v = a.v - b.v, .limit = a.limit};
              break;
            case gba::kOrr:
              if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) result = constant(a.v | b.v);
              break;
            case gba::kAnd:
              // An index masked to a small range.
              if (a.kind == ValueKind::Const && b.kind == ValueKind::Const) {
                result = constant(a.v & b.v);
              } else if (a.kind == ValueKind::Const || b.kind == ValueKind::Const) {
                const std::uint32_t mask = a.kind == ValueKind::Const ? a.v : b.v;
                if (mask < kTableLimit) result = unknown_below(mask + 1);
              }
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
        bios_copy(thumb ? d.imm & 0xFF : (d.imm >> 16) & 0xFF, s);
        for (unsigned r : {0u, 1u, 2u, 3u}) s.r[r] = {};
        // A BIOS call may wait (a halt): the code resumes after it, like after a call.
        edge(next, EdgeKind::Resume, s);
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
    if (d.kind == gba::Kind::SoftwareInterrupt) {
      // A wrapper of a BIOS copy (`SWI; BX lr`): the copy with the caller's arguments.
      const auto after = fetch(target + (key_is_thumb(target) ? 2 : 4));
      if (after && after->second.kind == gba::Kind::BranchExchange && after->second.rm == 14)
        bios_copy(key_is_thumb(target) ? d.imm & 0xFF : (d.imm >> 16) & 0xFF, s);
      return;
    }
    if (d.kind != gba::Kind::BranchExchange || d.cond != gba::kCondAlways || d.rm >= 14) return;
    if (s.r[d.rm].kind == ValueKind::Const) edge(target_key(s.r[d.rm].v, true, false), EdgeKind::Call, s);
  }

  // A BIOS call: CpuSet or CpuFastSet from the image to RAM may copy code.
  void bios_copy(std::uint32_t call, const RegState& s) {
    if ((call == 0x0B || call == 0x0C) && s.r[0].kind == ValueKind::Const && s.r[1].kind == ValueKind::Const &&
        image_.in_rom(s.r[0].v, 4) && ram_address(s.r[1].v) && !image_.copy)
      add_copy(s.r[1].v, s.r[0].v);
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
  void branch_table(std::uint32_t table, std::uint32_t entries, const RegState& s) {
    const bool bounded = entries != 0;
    const std::uint32_t limit = bounded ? std::min(entries, kTableLimit) : kTableLimit;
    for (std::uint32_t i = 0; i < limit; ++i) {
      const std::uint32_t at = table + 4 * i;
      const auto fetched = fetch(at);
      if (!fetched) break;
      if (!bounded && (fetched->second.kind != gba::Kind::Branch || fetched->second.cond != gba::kCondAlways)) break;
      table_keys_.insert(at);
      jump(at, s, false);
    }
  }

 private:
  void take_pointer(std::uint32_t key) {
    if (!routine_keys_.insert(key).second) return;
    fresh_work_.push_back(key);
  }

  // Whether the first instruction saves lr (ARM `STMDB sp!, {..., lr}`, also
  // after `MOV ip, sp`; Thumb `PUSH {..., lr}`).
  bool saves_lr(std::uint32_t key) const {
    const std::uint32_t addr = key_address(key);
    if (key_is_thumb(key)) return (image_.read(addr, 2) & 0xFF00) == 0xB500;
    const std::uint32_t first = image_.read(addr, 4);
    if ((first & 0xFFFF4000) == 0xE92D4000) return true;
    return first == 0xE1A0C00D && image_.contains(addr + 4, 4) && (image_.read(addr + 4, 4) & 0xFFFF4000) == 0xE92D4000;
  }

  // Whether everything the code at `key` reaches without calls decodes as
  // code a run would take: no undefined instruction, nothing a run stops
  // before (fill, zero runs, unpaired BL halves), branches and calls inside
  // the image, at most kPlausibleLimit instructions. Code the walk already
  // took ends a path.
  bool plausible_routine(std::uint32_t key) {
    std::vector<std::uint32_t> stack{key};
    std::unordered_set<std::uint32_t> seen{key};
    while (!stack.empty()) {
      std::uint32_t k = stack.back();
      stack.pop_back();
      bool after_prefix = false;
      std::uint32_t prefix = 0;  // after a BL first half: its target less the low part
      for (;;) {
        if (!after_prefix && index_.contains(k)) break;
        const auto fetched = fetch(k);
        if (!fetched) return false;
        const auto& [opcode, d] = *fetched;
        if (ends_run(k, opcode, d, after_prefix)) return false;
        const bool thumb = key_is_thumb(k);
        bool falls = true;
        if (d.kind == gba::Kind::Branch) {
          const std::uint32_t target = thumb ? d.imm | 1u : d.imm;
          if (!image_.code(key_address(target), thumb ? 2 : 4)) return false;
          if (!d.has(gba::kLink)) {
            if (seen.insert(target).second) stack.push_back(target);
            falls = d.cond != gba::kCondAlways;
          }
        } else if (d.kind == gba::Kind::LongBranchSuffix) {
          if (!image_.code(prefix + (d.imm << 1), 2)) return false;
        } else if (d.cond == gba::kCondAlways) {
          falls = !ends_routine(d);
        }
        after_prefix = d.kind == gba::Kind::LongBranchPrefix;
        prefix = d.imm;
        if (seen.size() > kPlausibleLimit) return false;
        if (!falls) break;
        k += thumb ? 2 : 4;
        if (!seen.insert(k).second && !after_prefix) break;
      }
    }
    return true;
  }

  // An unconditional transfer the trial walk cannot follow: a write to pc.
  static bool ends_routine(const gba::DecodedInstruction& d) {
    switch (d.kind) {
      case gba::Kind::BranchExchange: return true;
      case gba::Kind::DataProcessing: return d.rd == 15 && !(d.opcode >= gba::kTst && d.opcode <= gba::kCmn);
      case gba::Kind::SingleTransfer: return d.has(gba::kLoad) && d.rd == 15;
      case gba::Kind::BlockTransfer: return d.has(gba::kLoad) && (d.reg_list & 0x8000);
      default: return false;
    }
  }

 private:
  Image image_;
  CodeSet& code_;
  const StopFn& stop_;
  bool stopped_ = false;
  std::uint64_t decoded_ = 0;  // instructions decoded by runs, for asking stop_
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  NodeIndex index_;
  std::unordered_set<std::uint32_t> routine_keys_;  // routine entries: the entry point, calls, known jumps, pointers
  std::unordered_set<std::uint32_t> table_keys_;    // targets of jump tables
  std::unordered_set<std::uint32_t> literals_;      // image addresses walked code loads as constants
  std::vector<Work> work_;
  std::vector<std::uint32_t> fresh_work_;  // runs to walk with nothing known (calls, pointers)
  std::set<std::uint32_t> ram_targets_;  // known jumps and calls into RAM
  std::set<RamCopy> copies_;             // possible copies of image code to RAM
};

}  // namespace

void find_static(std::span<const std::uint8_t> image, CodeSet& code, const StopFn& stop) {
  Walker walker(Image{.bytes = image, .copy = std::nullopt}, code, stop);
  walker.walk_from(kRomBase, RegState{}, true);
  walker.scan_pointers();
  if (walker.cancelled()) return;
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
      Walker ram(Image{.bytes = image, .copy = copy}, code, stop);
      ram.walk_from(target, RegState{}, true);
      if (ram.cancelled()) return;
      ram.make_routines();
    }
  }
}

}  // namespace corvanta::nativegen
