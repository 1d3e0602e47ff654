// The static walk of a cartridge image.
//
// From the entry point at the start of the cartridge the walk decodes runs
// of instructions, following direct branches and calls (ARM B/BL, Thumb B,
// Bcc and the BL pair), and stops a run at an unconditional transfer, an
// undefined instruction, an address outside the image or before what data
// holds and compilers never emit (walk_evidence.h).
//
// Indirect transfers are followed where the run's register values
// (walk_values.h) tell where they go:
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
// where rN points at the call site; `MOV lr, pc` or `ADD lr, pc, #N` (an
// interrupt dispatcher's) before an ARM transfer to pc makes it a call,
// which returns where lr points.
// A table is bounded by the index's bound: a `CMP rN, #n` of the index
// register (n + 1 entries; also of a small constant, a loop counter on its
// first pass) or an `AND` with a constant mask (mask + 1), kept
// through moves, shifts and the address arithmetic; without one it ends at
// the first entry that is not a code address in the image, or where the
// table runs into the code it jumps to. Switches through
// helper routines (a call followed by an inline table) are left to the trace.
//
// Then the candidate routines of function-pointer tables, taken on evidence
// (walk_evidence.h).
//
// Last, code copied to RAM: a run that loads from an image address and
// stores to a RAM address (a copy loop), calls a copy routine with them
// (a loop over its arguments, walk_copies.h), calls CpuSet or CpuFastSet
// with them (also through a wrapper routine that issues the SWI and
// returns), or writes them to DMA registers, may copy code there; a copy
// loop's end or count, or CpuSet's control word, bounds it. A known jump
// or call into RAM is walked over the bytes of the copy starting nearest
// below it, at its RAM keys: several copies to one place give several
// versions of the code. A wrong guess costs only blocks whose guard on the
// bytes never passes.
//
// The walk's graph is then cut into routines (walk_routines.h).
#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_set>

#include "gba-core/src/decode.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/walk_copies.h"
#include "src/nativegen/walk_evidence.h"
#include "src/nativegen/walk_graph.h"
#include "src/nativegen/walk_image.h"
#include "src/nativegen/walk_routines.h"
#include "src/nativegen/walk_values.h"

namespace corvanta::nativegen {

namespace {

using namespace walk;

class Walker {
 public:
  Walker(Image image, CodeSet& code, const StopFn& stop, std::size_t max_instructions)
      : image_(image), code_(code), stop_(stop), max_instructions_(max_instructions) {}

  // Whether the walk is to stop at once: `stop_` said so, or the code found
  // is past `max_instructions_`. Once stopped, always.
  bool cancelled() {
    if (!stopped_) stopped_ = code_.instructions.size() > max_instructions_ || (stop_ && stop_());
    return stopped_;
  }

  // Counts `units` of work (an instruction decoded, a table entry read, a
  // run begun: each well under a microsecond) and says whether the walk is
  // to stop, asking once every kAskEvery units: whatever the image's shape,
  // an interrupt or the cap ends the walk within a millisecond or so.
  bool due(std::uint32_t units = 1) {
    if (stopped_) return true;
    work_done_ += units;
    if (work_done_ < next_ask_) return false;
    next_ask_ = work_done_ + kAskEvery;
    return cancelled();
  }

  void walk_from(std::uint32_t key, const RegState& state, bool routine) {
    if (routine) graph_.routine_keys.insert(key);
    queue(key, state);
    drain();
  }

  // Candidate routines of function-pointer tables, taken on evidence (see
  // walk_evidence.h). A candidate that does not save lr is taken once
  // code the walk took loads it from a literal pool, a word next to it in
  // its table points at a routine, or it sits in a column of routines in a
  // table of records (`in_routine_column`): rounds until nothing more is
  // taken.
  void scan_pointers() {
    const std::size_t size = image_.bytes.size();
    std::vector<std::uint32_t> leaves;  // image offsets of plausible candidates without evidence yet
    for (std::size_t at = 0; at + 4 <= size; ++at) {
      const auto key = pointer_candidate(image_, at);
      if (!key) continue;
      // Asked often: a candidate's check may decode a long way.
      if (due(kCandidateWork)) return;
      if (graph_.routine_keys.contains(*key) || !plausible_routine(image_, graph_.index, *key)) continue;
      if (saves_lr(image_, *key)) {
        take_pointer(*key);
      } else if (may_be_leaf(image_, *key)) {
        leaves.push_back(static_cast<std::uint32_t>(at));
      }
    }
    drain();
    for (bool taken = true; taken && !cancelled();) {
      taken = false;
      std::erase_if(leaves, [&](std::uint32_t at) {
        if (due(kCandidateWork)) return false;
        const std::uint32_t key = *pointer_candidate(image_, at);
        if (graph_.routine_keys.contains(key)) return true;
        const auto neighbour = [&](std::size_t other_at) {
          const auto other = pointer_candidate(image_, other_at);
          return other && graph_.routine_keys.contains(*other);
        };
        if (!literals_.pointers.contains(key) && !neighbour(at - 4) && !neighbour(at + 4) && !in_routine_column(at))
          return false;
        take_pointer(key);
        taken = true;
        return true;
      });
      drain();
    }
  }

  // Whether the aligned candidate at image offset `at` is the callback field
  // of a table of records (object templates): the same field of other records,
  // at one distance of 8 to 32 bytes, points at routines at least twice,
  // on either side, within kColumnReach records and across records whose
  // field is empty (zero); any other word there ends the table.
  bool in_routine_column(std::size_t at) const {
    constexpr std::size_t kColumnReach = 8;
    const std::size_t size = image_.bytes.size();
    if (at % 4 != 0) return false;  // records are aligned; unaligned candidates are script pointers
    for (std::size_t stride = 8; stride <= 32; stride += 4) {
      unsigned routines = 0;
      for (const bool before : {true, false}) {
        for (std::size_t k = 1; k <= kColumnReach; ++k) {
          const std::size_t step = k * stride;
          if (before ? at < step : at + step + 4 > size) break;
          const std::size_t other_at = before ? at - step : at + step;
          std::uint32_t word = 0;
          std::memcpy(&word, image_.bytes.data() + other_at, 4);
          if (word == 0) continue;
          const auto other = pointer_candidate(image_, other_at);
          if (!other) break;
          if (graph_.routine_keys.contains(*other) && ++routines == 2) return true;
        }
      }
    }
    return false;
  }

  const std::set<std::uint32_t>& ram_targets() const { return ram_targets_; }
  const std::set<RamCopy>& copies() const { return copies_; }

  void make_routines() {
    build_routines(graph_, code_, [this] { return cancelled(); });
  }

 private:
  struct Work {
    std::uint32_t key;
    RegState state;
  };

  static constexpr std::uint64_t kAskEvery = 1024;
  // A pointer candidate's checks decode up to a few dozen instructions.
  static constexpr std::uint32_t kCandidateWork = 16;
  // A copy loop's search follows up to a few dozen instructions.
  static constexpr std::uint32_t kCopyLoopWork = 16;

  void drain() {
    while (!work_.empty() || !fresh_work_.empty()) {
      if (due()) return;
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

  // Walks one run from `key`.
  void run(std::uint32_t key, RegState& s) {
    std::vector<Node>& nodes = graph_.nodes;
    std::vector<Edge>& edges = graph_.edges;
    while (!graph_.index.contains(key)) {
      if (due()) return;
      const auto fetched = fetch(image_, key, true);
      if (!fetched) return;
      const auto& [opcode, d] = *fetched;
      if (ends_run(image_, key, opcode, d, s.pending_call.has_value())) return;
      code_.add(key, opcode, Way::Static);
      const std::uint32_t node = static_cast<std::uint32_t>(nodes.size());
      graph_.index.set(key, node);
      nodes.push_back({key, opcode, static_cast<std::uint32_t>(edges.size()), 0});
      const std::uint32_t next = key + (key_is_thumb(key) ? 2 : 4);
      const bool falls = step(key, d, s, next);
      // The run goes on to the next instruction (after a call, the Resume edge says so).
      const bool resumes = edges.size() > nodes[node].first_edge && edges.back().kind == EdgeKind::Resume;
      if (falls && !resumes) edges.push_back({next, EdgeKind::Flow});
      nodes[node].edge_count = static_cast<std::uint32_t>(edges.size()) - nodes[node].first_edge;
      if (!falls) return;
      key = next;
    }
  }

  // Follows one instruction's effect on the walk; returns whether the run
  // goes on to `next`.
  bool step(std::uint32_t key, const gba::DecodedInstruction& d, RegState& s, std::uint32_t next) {
    using gba::Kind;
    const bool thumb = key_is_thumb(key);
    const bool conditional = d.cond != gba::kCondAlways;
    // MOV lr, pc or ADD lr, pc, #N before an ARM transfer to pc makes it a
    // call, which returns where lr points.
    std::optional<std::uint32_t> link;
    if (s.lr_from_pc && !thumb && s.r[14].kind == ValueKind::Const) link = target_key(s.r[14].v, true, false);
    const bool linked = link == next;  // the code goes on after the transfer
    s.lr_from_pc = false;
    const std::optional<std::uint32_t> pending_call = s.pending_call;
    s.pending_call.reset();
    switch (d.kind) {
      case Kind::Branch: {
        const std::uint32_t target = thumb ? d.imm | 1u : d.imm;
        if (d.has(gba::kLink)) {
          call(target, s);
          s.after_call();
          if (pool_follows(next)) return false;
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
        if (pool_follows(next)) return false;
        edge(next, EdgeKind::Resume, s);
        return true;
      case Kind::BranchExchange: {
        pc_write(reg_value(s, d.rm, key), 0, true, thumb, link, next, s);
        return conditional || linked;
      }
      case Kind::DataProcessing: {
        const bool compare = d.opcode >= gba::kTst && d.opcode <= gba::kCmn;
        if (compare) {
          note_compare(d, s);
          return true;
        }
        if (d.rd == 15) {
          if (d.has(gba::kSetFlags) && !thumb) {
            // An exception return (SUBS pc, lr, #4), or, from a constant
            // (SUBS pc, pc, #4), a jump: outside an exception the CPU keeps its
            // state.
            const Value value = data_result(d, s, key);
            if (value.kind == ValueKind::Const) edge(target_key(value.v, false, false), EdgeKind::Flow, s);
            return conditional;
          }
          // ARM ADD pc, pc, rN, LSL #2: a table of branches after the next word.
          if (!thumb && d.opcode == gba::kAdd && d.rn == 15 && !d.has(gba::kImmediate) && !d.has(gba::kShiftByReg) &&
              d.rm != 15 && d.shift_type == gba::Shift::Lsl && d.shift_amount == 2) {
            branch_table(key_address(key) + 8, reg_value(s, d.rm, key).limit, s);
            return conditional;
          }
          if (d.opcode == gba::kMov) {
            pc_write(operand2(d, s, key), 0, false, thumb, link, next, s);
            return conditional || linked;
          } else if (d.opcode == gba::kAdd) {
            const Value a = reg_value(s, d.rn, key);
            const Value b = operand2(d, s, key);
            // ADD pc, rX with an offset-table entry: relative to pc.
            if (a.kind == ValueKind::Const && b.kind == ValueKind::Loaded) {
              pc_write(b, a.v, false, thumb, std::nullopt, next, s);
            } else if (b.kind == ValueKind::Const && a.kind == ValueKind::Loaded) {
              pc_write(a, b.v, false, thumb, std::nullopt, next, s);
            } else {
              pc_write(add_values(a, b), 0, false, thumb, std::nullopt, next, s);
            }
          }
          return conditional;
        }
        Value result;
        if (!conditional) {
          result = data_result(d, s, key);
          if (d.rd == 14 && ((d.opcode == gba::kMov && !d.has(gba::kImmediate) && d.rm == 15) ||
                             (d.opcode == gba::kAdd && d.rn == 15 && d.has(gba::kImmediate))))
            s.lr_from_pc = true;
        }
        s.r[d.rd] = result;
        if (d.rd == 13) s.depth = 0;
        return true;
      }
      case Kind::SingleTransfer: {
        const bool load = d.has(gba::kLoad);
        if (load && d.rd == 15) {
          pc_write(load_value(image_, d, s, key, literals_), 0, false, thumb, link, next, s);
          return conditional || linked;
        }
        note_copy(s, d.rn, load, key);
        if (!load) note_code_pointer(s, d);
        if (load) s.r[d.rd] = conditional ? Value{} : load_value(image_, d, s, key, literals_);
        if (d.has(gba::kWriteBack) || !d.has(gba::kPreIndex)) {
          s.r[d.rn] = {};
          if (d.rn == 13) s.depth = 0;
        }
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
      case Kind::BlockTransfer: {
        note_copy(s, d.rn, d.has(gba::kLoad), key);
        // PUSH and POP (STMDB sp! and LDMIA sp!): the run keeps what it pushed.
        const bool stack = d.rn == 13 && d.has(gba::kWriteBack) && !conditional;
        if (d.has(gba::kLoad)) {
          if (stack) {
            s.pop(d.reg_list);
          } else {
            for (unsigned r = 0; r < 15; ++r)
              if (d.reg_list & (1u << r)) s.r[r] = {};
          }
          if (d.reg_list & 0x8000) {
            // A return, or a jump to a constant the run pushed (PUSH {lr};
            // POP {pc} with lr set): a POP keeps the state.
            if (stack && s.r[15].kind == ValueKind::Const) jump(target_key(s.r[15].v, false, thumb), s, true);
            s.r[15] = {};
            return conditional;
          }
        } else if (stack) {
          s.push(d.reg_list);
        }
        if (d.has(gba::kWriteBack)) {
          s.r[d.rn] = {};
          if (d.rn == 13 && !stack) s.depth = 0;
        }
        return true;
      }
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

  // Whether a literal pool the walk read follows at `at` (after a halfword
  // of padding): a BL before it was a jump (compilers use BL to jump far
  // within a function), whose code does not come back there.
  bool pool_follows(std::uint32_t at) const {
    const std::uint32_t addr = key_address(at);
    if (literals_.pools.contains(addr)) return true;
    if ((addr & 3) != 2 || !image_.contains(addr, 2)) return false;
    const std::uint32_t pad = image_.read(addr, 2);
    return (pad == 0 || pad == 0x46C0) && literals_.pools.contains(addr + 2);
  }

  // A call to `target`. A target that is a lone `BX rN` (gcc's call-via-
  // register veneers) calls where rN points at the call site.
  void call(std::uint32_t target, const RegState& s) {
    edge(target, EdgeKind::Call, s);
    copy_call(target, s);
    const auto fetched = fetch(image_, target);
    if (!fetched) return;
    const gba::DecodedInstruction& d = fetched->second;
    if (d.kind == gba::Kind::SoftwareInterrupt) {
      // A wrapper of a BIOS copy (`SWI; BX lr`): the copy with the caller's arguments.
      const auto after = fetch(image_, target + (key_is_thumb(target) ? 2 : 4));
      if (after && after->second.kind == gba::Kind::BranchExchange && after->second.rm == 14)
        bios_copy(key_is_thumb(target) ? d.imm & 0xFF : (d.imm >> 16) & 0xFF, s);
      return;
    }
    if (d.kind != gba::Kind::BranchExchange || d.cond != gba::kCondAlways || d.rm >= 14) return;
    if (s.r[d.rm].kind == ValueKind::Const) edge(target_key(s.r[d.rm].v, true, false), EdgeKind::Call, s);
  }

  // A BIOS call: CpuSet or CpuFastSet from the image to RAM may copy code.
  // A known control word (r2) gives its length, and a fill copies nothing.
  void bios_copy(std::uint32_t call, const RegState& s) {
    if ((call != 0x0B && call != 0x0C) || s.r[0].kind != ValueKind::Const || s.r[1].kind != ValueKind::Const ||
        !image_.in_rom(s.r[0].v, 4) || !ram_address(s.r[1].v) || image_.copy)
      return;
    std::uint32_t length = kUnknownLength;
    if (s.r[2].kind == ValueKind::Const) {
      const std::uint32_t control = s.r[2].v;
      if (control & (1u << 24)) return;  // a fill
      const std::uint32_t units = control & 0x1FFFFF;
      length = call == 0x0C ? (units + 7) / 8 * 32 : units * ((control & (1u << 26)) ? 4 : 2);
    }
    add_copy(s.r[1].v, s.r[0].v, length);
  }

  // A store of a code address in RAM: a Thumb one (bit 0 set) anywhere, or
  // an ARM one to the interrupt vector (or a mirror), where the BIOS enters
  // it. Where the image's code was copied there, the walk goes on there.
  void note_code_pointer(const RegState& s, const gba::DecodedInstruction& d) {
    const Value value = s.r[d.rd];
    if (image_.copy || d.rd == 15 || value.kind != ValueKind::Const || !ram_address(key_address(value.v))) return;
    if (value.v & 1) {
      ram_targets_.insert(value.v);
      return;
    }
    const Value base = s.r[d.rn];
    if (base.kind != ValueKind::Const || (value.v & 3) != 0) return;
    std::uint32_t at = base.v;
    if (d.has(gba::kPreIndex)) {
      if (!d.has(gba::kImmediate)) return;
      at += d.has(gba::kUp) ? d.imm : 0u - d.imm;
    }
    if ((at & 0xFF007FFF) == 0x03007FFC) ram_targets_.insert(value.v);
  }

  // A call with an image address and a RAM address among its arguments,
  // to a routine that copies with them (a start code's copy routine).
  void copy_call(std::uint32_t target, const RegState& s) {
    if (image_.copy || !holds(s, 4, [this](std::uint32_t v) { return image_.in_rom(v, 2); }) ||
        !holds(s, 4, ram_address) || due(kCopyLoopWork))
      return;
    if (const auto copy = copy_loop(image_, target, s)) add_copy(copy->dest, copy->source, copy->length);
  }

  // Whether one of the registers below `end` holds a constant `wanted` takes.
  static bool holds(const RegState& s, unsigned end, const auto& wanted) {
    for (unsigned r = 0; r < end; ++r)
      if (s.r[r].kind == ValueKind::Const && wanted(s.r[r].v)) return true;
    return false;
  }

  // A load from the image, then a store to RAM, in one run: a copy of
  // the image's bytes to RAM, maybe of code (a copy loop; DMA and CpuSet
  // are seen by their registers and call). A copy loop that begins at the
  // load (`key`) and whose end or count is known gives the copy's length;
  // otherwise it runs to the end of the RAM region. A wrong guess costs
  // only blocks whose guard never passes.
  void note_copy(RegState& s, unsigned base, bool load, std::uint32_t key) {
    if (image_.copy || s.r[base].kind != ValueKind::Const) return;
    const std::uint32_t v = s.r[base].v;
    if (load) {
      if (!image_.in_rom(v, 4)) return;
      s.copy_source = v;
      if (!holds(s, 15, ram_address) || due(kCopyLoopWork)) return;
      if (const auto copy = copy_loop(image_, key, s)) {
        add_copy(copy->dest, copy->source, copy->length);
        s.copy_source.reset();  // the loop's store adds nothing more
      }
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

  void add_copy(std::uint32_t dest, std::uint32_t source, std::uint32_t length = kUnknownLength) {
    const std::uint32_t region_end = dest < 0x03000000 ? 0x02040000 : 0x03008000;
    const std::uint64_t image_end = kRomBase + image_.bytes.size();
    copies_.insert({dest, source,
                    static_cast<std::uint32_t>(std::min<std::uint64_t>({region_end - dest, image_end - source, length}))});
  }

  // ARM ADD pc, pc, rN, LSL #2: the branch at `table` + 4 * index.
  void branch_table(std::uint32_t table, std::uint32_t entries, const RegState& s) {
    const bool bounded = entries != 0;
    const std::uint32_t limit = bounded ? std::min(entries, kTableLimit) : kTableLimit;
    for (std::uint32_t i = 0; i < limit && !due(); ++i) {
      const std::uint32_t at = table + 4 * i;
      const auto fetched = fetch(image_, at);
      if (!fetched) break;
      if (!bounded && (fetched->second.kind != gba::Kind::Branch || fetched->second.cond != gba::kCondAlways)) break;
      graph_.table_keys.insert(at);
      jump(at, s, false);
    }
  }

  void take_pointer(std::uint32_t key) {
    if (graph_.routine_keys.insert(key).second) queue_fresh(key);
  }

  // Queues a run from `target` unless one was queued or walked there
  // before: the work pending stays within the keys found, however many
  // edges (table entries of many switches) lead to them. The first state
  // queued at a key is the one walked.
  void queue(std::uint32_t target, const RegState& s) {
    if (!graph_.index.contains(target) && queued_.insert(target).second) work_.push_back({target, s});
  }
  void queue_fresh(std::uint32_t target) {
    if (!graph_.index.contains(target) && queued_.insert(target).second) fresh_work_.push_back(target);
  }

  void edge(std::uint32_t target, EdgeKind kind, const RegState& s) {
    const bool thumb = key_is_thumb(target);
    if (!image_.code(key_address(target), thumb ? 2 : 4)) {
      // A branch out of the image ends there, unless it goes to RAM the
      // image's code may have been copied to.
      if (!image_.copy && ram_address(key_address(target))) ram_targets_.insert(target);
      return;
    }
    graph_.edges.push_back({target, kind});
    if (kind == EdgeKind::Resume) return;  // walked on by the current run
    if (kind == EdgeKind::Call) {
      graph_.routine_keys.insert(target);
      queue_fresh(target);
    } else {
      queue(target, s);
    }
  }

  void jump(std::uint32_t target, const RegState& s, bool routine) {
    if (routine) graph_.routine_keys.insert(target);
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
    for (std::uint32_t i = 0; i < limit && !due(); ++i) {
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
      graph_.table_keys.insert(target);
      jump(target, s, false);
    }
  }

  // A write of `value` to pc by the instruction before `next`; a call when
  // it has a return key `link` (lr set from pc just before).
  void pc_write(const Value& value, std::uint32_t relative, bool exchange, bool thumb,
                std::optional<std::uint32_t> link, std::uint32_t next, RegState& s) {
    const bool call = link.has_value();
    if (value.kind == ValueKind::Const) {
      const std::uint32_t target = target_key(value.v + relative, exchange, thumb);
      if (call) {
        edge(target, EdgeKind::Call, s);
        copy_call(target, s);
      } else {
        jump(target, s, true);
      }
    } else if (value.kind == ValueKind::Loaded) {
      table_jump(value, relative, exchange, thumb, s);
    }
    if (call) {
      s.after_call();
      if (*link == next) {
        edge(next, EdgeKind::Resume, s);
      } else {
        jump(*link, s, false);  // returns past words between the transfer and the return (`ADD lr, pc, #N`)
      }
    }
  }

  Image image_;
  CodeSet& code_;
  const StopFn& stop_;
  std::size_t max_instructions_;
  bool stopped_ = false;
  std::uint64_t work_done_ = 0;  // units of work, for asking stop_ (see due())
  std::uint64_t next_ask_ = 0;
  WalkGraph graph_;
  Literals literals_;  // constants walked code loads
  std::vector<Work> work_;
  std::vector<std::uint32_t> fresh_work_;  // runs to walk with nothing known (calls, pointers)
  std::unordered_set<std::uint32_t> queued_;  // keys ever queued, in either list
  std::set<std::uint32_t> ram_targets_;    // known jumps and calls into RAM
  std::set<RamCopy> copies_;               // possible copies of image code to RAM
};

}  // namespace

void find_static(std::span<const std::uint8_t> image, CodeSet& code, const StopFn& stop,
                 std::size_t max_instructions) {
  Walker walker(Image{.bytes = image, .copy = std::nullopt}, code, stop, max_instructions);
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
      Walker ram(Image{.bytes = image, .copy = copy}, code, stop, max_instructions);
      ram.walk_from(target, RegState{}, true);
      if (ram.cancelled()) return;
      ram.make_routines();
    }
  }
}

}  // namespace corvanta::nativegen
