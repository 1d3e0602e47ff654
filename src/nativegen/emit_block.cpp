#include "src/nativegen/emit_block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/native/native_abi.h"
#include "src/nativegen/code_set.h"

namespace corvanta::nativegen::gen {

using gba::Kind;

namespace {

bool guards_ignored(const std::optional<Fault>& fault) { return fault && fault->kind == "guard_ignored"; }

// The work RAM pages a range of guest code lies in: the index of the first
// in the view's generations, and their number.
struct Pages {
  std::uint32_t region = 0;  // 2 or 3
  std::uint32_t first = 0;
  std::uint32_t count = 0;
};

std::uint32_t ram_mask(std::uint32_t region) { return region == 2 ? 0x3FFFFu : 0x7FFFu; }

Pages pages_of(std::uint32_t region, std::uint32_t lo, std::uint32_t hi) {
  const std::uint32_t base = region == 2 ? 0 : kEwramPages;
  const std::uint32_t first = lo >> kRamPageShift;
  return Pages{region, base + first, ((hi - 1) >> kRamPageShift) - first + 1};
}

// A run of adjacent instructions and the hash of their bytes.
struct Run {
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::uint64_t hash = 0;
};

std::vector<Run> runs_of(const std::vector<Ins>& body) {
  std::vector<Run> runs;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= body.size(); ++i) {
    if (i < body.size() && body[i].pc == body[i - 1].pc + body[i - 1].size) continue;
    std::uint64_t hash = kFnvOffsetBasis;
    for (std::size_t j = start; j < i; ++j) {
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &body[j].opcode, 4);
      hash = fnv1a_update(hash, std::span(bytes.data(), body[j].size));
    }
    runs.push_back({body[start].pc, body[i - 1].pc + body[i - 1].size - body[start].pc, hash});
    start = i;
  }
  return runs;
}

// The entry guard of code in work RAM: nothing to do while its pages keep
// the generations seen at the last check; else the host hashes the bytes
// (counted, and a mismatch rejects the call) and the generations read
// before the check become the seen ones.
std::string entry_guard(const std::string& seen, const Pages& pages, const std::vector<Run>& runs) {
  std::string text = fmt::format(
      "{{ const u64* now = c.v->page_generation + {};\n"
      "if (!rt::pages_seen(now, {}, {})) [[unlikely]] {{\n"
      "u64 was[{}]; for (u32 i = 0; i < {}; ++i) was[i] = now[i];\n",
      pages.first, seen, pages.count, pages.count, pages.count);
  for (const Run& run : runs)
    text += fmt::format("if (!{}) return rt::key(r);\n", verify_text(run.address, run.length, run.hash));
  text += fmt::format("rt::see_pages(was, {}, {});\n}} }}\n", seen, pages.count);
  return text;
}

// The entry guard of a one-instruction block on one page: as entry_guard,
// and a generation whose bytes failed the check is kept in `refused`, so
// the block rejects the call at once, without the host's hash, until the
// page is written again. A rejection stores the clock: the block may have
// been chained to after steps of the same call.
std::string single_guard(const std::string& seen, const std::string& refused, std::uint32_t page, const Run& run) {
  return fmt::format(
      "{{ const u64* now = c.v->page_generation + {};\n"
      "if (!rt::pages_seen(now, {}, 1)) [[unlikely]] {{\n"
      "if (rt::pages_seen(now, {}, 1)) return rt::refuse(c);\n"
      "const u64 was = *now;\n"
      "if (!{}) {{ rt::see_pages(&was, {}, 1); rt::out(c); return rt::key(r); }}\n"
      "rt::see_pages(&was, {}, 1);\n}} }}\n",
      page, seen, refused, verify_text(run.address, run.length, run.hash), refused, seen);
}

// The BL at body[i], when it is one: the key it calls and the key it
// returns to. An ARM BL's target is its own; a Thumb BL's second half
// takes it from the first half just before it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> bl_call(const std::vector<Ins>& body, std::size_t i) {
  const Ins& ins = body[i];
  if (!ins.thumb) {
    if (ins.d.kind != Kind::Branch || !ins.d.has(gba::kLink) || ins.d.cond != gba::kCondAlways) return std::nullopt;
    return std::pair{ins.d.imm & ~3u, ins.pc + 4};
  }
  if (ins.d.kind != Kind::LongBranchSuffix || i == 0) return std::nullopt;
  const Ins& first = body[i - 1];
  if (first.d.kind != Kind::LongBranchPrefix || first.pc + 2 != ins.pc) return std::nullopt;
  return std::pair{((first.d.imm + ins.d.imm * 2) & ~1u) | 1u, (ins.pc + 2) | 1u};
}

// The blocks of a group by key: the case number.
using GroupCases = std::map<std::uint32_t, std::size_t>;

// Where a group's blocks may go on to without the lookup: the group's own
// cases, and the library's other one-instruction blocks, whose names the
// group's text declares (`declared`). A group of work RAM code (`by_key`)
// asks for each case it goes to whether the direct table holds that very
// block (its entry stub of `names`), so that one key of the RAM named
// twice, or cleared for a hook, sends only itself through the lookup.
struct ChainTargets {
  const GroupCases& cases;
  const LibraryBlocks& library;
  std::set<std::size_t>& declared;
  const std::vector<std::string>& names;
  bool by_key = false;
};

// The test that lets a block go on to the library's own block of `key`
// without the lookup (see rt::own_chain).
std::string own_chain_test(std::uint32_t key) {
  return fmt::format("rt::own_chain(c, {})", hex(kFastChain | fast_chain_bit(key)));
}

// A one-instruction block's way out at `key` (a constant, or the run-time
// KEY when `key` is empty), with the key in `k`: back to the host when the
// step called it or reached the deadline; else on to the next key's block,
// to its case by goto when it is a block of this group (while the group
// may go on by itself: rt::own_group), through the group's one lookup and
// exit otherwise. A key of another group of the library (or the run-time
// key when it equals `likely`, a BL's target) goes on to that block by a
// direct jump while rt::own_chain allows. A step's code is then its
// instruction and the clock's test, the next case following it and the
// rest shared at the group's end.
std::string chain_exit(const std::optional<std::uint32_t>& key, const ChainTargets& to,
                       std::optional<std::uint32_t> likely = std::nullopt) {
  const std::string k = key ? hex(*key) : "KEY";
  const auto own = key ? to.cases.find(*key) : to.cases.end();
  // The clock's test first: past the deadline, or always where the group
  // may not go on by itself (c.dl 0), the step leaves through `away`.
  const std::string tests =
      fmt::format("{{ k = {}; if (c.clk >= c.dl) [[unlikely]] goto away; if (c.poll) goto stop;\n", k);
  if (own != to.cases.end() && to.by_key)
    return fmt::format("{}if (rt::own_key(c, {}, {})) {{ rt::chained(c); goto C{}; }}\ngoto look; }}\n", tests, k,
                       to.names[own->second], own->second);
  if (own != to.cases.end()) return fmt::format("{}rt::chained(c); goto C{}; }}\n", tests, own->second);
  const std::optional<std::uint32_t> known = key ? key : likely;
  const std::optional<std::size_t> block = known ? to.library.find(*known) : std::nullopt;
  if (!block) return fmt::format("{{ k = {}; goto away; }}\n", k);
  to.declared.insert(*block);
  return fmt::format("{}if ({}{}) {{ rt::chained(c); rt::out(c); return {}(t, m); }}\ngoto look; }}\n", tests,
                     key ? "" : fmt::format("k == {} && ", hex(*known)), own_chain_test(*known), block_name(*block));
}

// The statements of a one-instruction block of a group, up to its return;
// `call`, when the block is a BL's second half, its target's key.
std::string single_body(const Ins& ins, const std::optional<Fault>& fault, const std::string& seen,
                        const std::string& refused, const ChainTargets& to, std::optional<std::uint32_t> call) {
  std::string text;
  if (key_in_ram(ins.key) && !guards_ignored(fault)) {
    const std::uint32_t region = ins.pc >> 24;
    const std::uint32_t lo = ins.pc & ram_mask(region);
    const Pages pages = pages_of(region, lo, lo + ins.size);
    const Run run{ins.pc, ins.size, code_hash(ins.opcode, ins.size)};
    // A refused or failed check leaves r15 at the block's key.
    text += fmt::format("g[15] = {};", hex(ins.pc));
    text += pages.count == 1 ? single_guard(seen, refused, pages.first, run) : entry_guard(seen, pages, {run});
  }
  const InsCode code = instruction_code(ins, fault, false, kAllFlags, Charge::Added, NextPc::AtExit);
  text += code.text;
  if (!code.dynamic && code.targets.size() == 1) {
    text += chain_exit(key_of(code.targets.front(), ins.thumb), to);
  } else if (!code.dynamic && code.targets.size() == 2) {
    text += fmt::format("if (g[15] == {}) {}else {}", hex(code.targets[0]),
                        chain_exit(key_of(code.targets[0], ins.thumb), to),
                        chain_exit(key_of(code.targets[1], ins.thumb), to));
  } else {
    text += chain_exit(std::nullopt, to, call);
  }
  return text;
}

// A straight run of a routine: body[first..last], entered only at its
// first instruction (any other key of it only through the dispatch), each
// instruction but the last going on to the next and calling no host slot
// but reads and writes.
struct Stretch {
  std::size_t first = 0;
  std::size_t last = 0;
};

// The instructions of a body by key: their index (the first, where a key
// repeats).
std::map<std::uint32_t, std::size_t> labels_of(const std::vector<Ins>& body) {
  std::map<std::uint32_t, std::size_t> label;
  for (std::size_t i = 0; i < body.size(); ++i) label.emplace(body[i].key, i);
  return label;
}

// A direct call of a routine at a BL: the callee's key and function, the
// label of the return key, and the leaf's instructions when it runs inline.
struct DirectCall {
  std::uint32_t key;
  const std::string* callee;
  std::size_t back;
  const std::vector<Ins>* leaf = nullptr;
};
// The direct calls of a routine by the index of their BL.
using DirectCalls = std::map<std::size_t, DirectCall>;

std::vector<Stretch> straight_runs(const std::vector<Ins>& body, const std::optional<Fault>& fault, bool guarded,
                                   const DirectCalls& direct_calls) {
  const std::map<std::uint32_t, std::size_t> label = labels_of(body);
  std::vector<bool> starts(body.size() + 1, false);
  std::vector<bool> ends(body.size(), false);
  starts[0] = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const Ins& ins = body[i];
    const InsCode code = instruction_code(ins, fault, true);
    for (const std::uint32_t target : code.targets)
      if (const auto at = label.find(key_of(target, ins.thumb)); at != label.end() && target != ins.pc + ins.size)
        starts[at->second] = true;
    if (const auto call = direct_calls.find(i); call != direct_calls.end()) {
      starts[call->second.back] = true;
      ends[i] = true;
    }
    const std::uint32_t next = key_of(ins.pc + ins.size, ins.thumb);
    const bool falls_through = !code.dynamic && code.targets.size() == 1 && code.targets.front() == ins.pc + ins.size;
    if (!falls_through || code.host || (code.stores && guarded) || i + 1 == body.size() || body[i + 1].key != next)
      ends[i] = true;
    if (fault && fault->key == ins.key) starts[i] = ends[i] = true;
  }
  std::vector<Stretch> runs;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // Two instructions save no test: each runs on its own.
    if (i == 0 || starts[i] || ends[i - 1] || (i == runs.back().first + 1 && ends[i])) runs.push_back({i, i});
    runs.back().last = i;
  }
  return runs;
}

// One way out for the whole routine: r15 already holds the next key.
constexpr const char* kRoutineExit = "goto leave;";
// The test after an instruction whose cycles were added: when events are
// due or a host call happened, the one check of the routine runs them,
// checks the code after any host call, asks should_yield and goes on
// through the dispatch at the key r15 now holds (a key outside the
// routine, such as a callee's, leaves it).
constexpr const char* kRoutineStepCheck = "if (c.clk >= c.dl || c.poll) [[unlikely]] goto check;\n";

// What the parts of a routine's block share while it is written: the
// routine, its labels and direct calls, the tests it repeats after
// instructions, and the text that goes after its instructions (the inline
// leaves and the one-by-one forms of straight runs, see routine_sequence).
struct RoutineText {
  const std::string& name;
  const std::vector<Ins>& body;
  const std::optional<Fault>& fault;
  std::map<std::uint32_t, std::size_t> label;
  bool guarded = false;
  std::uint32_t region = 0;
  DirectCalls direct_calls{};
  // The code's check where a host call or a store may have changed it.
  std::string code_check{};
  // The clock's test in place, where the routine goes on by other means
  // than the dispatch: at a BL with a direct call or an inline leaf, and
  // inside an inline leaf, whose keys are not the routine's.
  std::string step_check_here{};
  // After a planted fault's instruction, charged in full: the code's check
  // and should_yield when a host call happened.
  std::string poll_check{};
  std::string inline_leaves{};
  std::string slow{};
};

// The direct calls at BLs of the routine. A leaf in work RAM runs inline
// only in a routine of the same RAM, whose guard then covers its bytes too
// (added to `guarded_code`); a callee called as a function is declared in
// `declarations`.
DirectCalls routine_calls(const RoutineText& r, const DirectCallees& callees, const Leaves& leaves,
                          std::vector<Ins>& guarded_code, std::string& declarations) {
  DirectCalls direct_calls;
  std::set<std::string> declared;
  std::set<std::uint32_t> inlined;
  for (std::size_t i = 0; i < r.body.size(); ++i) {
    const auto call = bl_call(r.body, i);
    if (!call || r.label.contains(call->first)) continue;
    const auto callee = callees.find(call->first);
    const auto back = r.label.find(call->second);
    if (callee == callees.end() || back == r.label.end()) continue;
    DirectCall direct{call->first, &callee->second, back->second};
    if (const auto leaf = leaves.find(call->first); leaf != leaves.end()) {
      const bool leaf_in_ram = key_in_ram(leaf->first);
      if (!leaf_in_ram || (r.guarded && (leaf->first >> 24) == r.region)) {
        direct.leaf = leaf->second;
        if (leaf_in_ram && inlined.insert(leaf->first).second)
          guarded_code.insert(guarded_code.end(), leaf->second->begin(), leaf->second->end());
      }
    }
    direct_calls.emplace(i, direct);
    if (!direct.leaf && declared.insert(callee->second).second)
      declarations += fmt::format("BLOCK {}(ARGS);\n", callee->second);
  }
  return direct_calls;
}

// The guard of a routine in work RAM over `guarded_code`: the function
// checking its bytes (code_NAME), added to `text`, and the guard at the
// block's entry, returned. The check inside the routine hashes the bytes
// without the host, since a mismatch is no rejection but the end of the
// routine's run. It records no generation: only the host's check renews
// the write stamp, so a page written after this check could keep the
// generation seen here.
std::string routine_guard(const RoutineText& r, std::vector<Ins> guarded_code, std::string& text) {
  std::sort(guarded_code.begin(), guarded_code.end(), [](const Ins& a, const Ins& b) { return a.pc < b.pc; });
  std::uint32_t lo = 0xFFFFFFFF, hi = 0;
  for (const Ins& ins : guarded_code) {
    lo = std::min(lo, ins.pc & ram_mask(r.region));
    hi = std::max(hi, (ins.pc & ram_mask(r.region)) + ins.size);
  }
  const Pages pages = pages_of(r.region, lo, hi);
  const std::vector<Run> runs = runs_of(guarded_code);
  const std::string seen = fmt::format("seen_{}", r.name);
  text += fmt::format("static u64 {}[{}];\n", seen, pages.count);
  text += fmt::format(
      "[[gnu::noinline]] static bool code_{}(const corvanta::NativeView* v) {{\n"
      "if (rt::pages_seen(v->page_generation + {}, {}, {})) return true;\n",
      r.name, pages.first, seen, pages.count);
  for (const Run& run : runs) {
    const std::uint32_t o = run.address & ram_mask(r.region);
    if ((run.address >> 24) != r.region || std::uint64_t{o} + run.length > ram_mask(r.region) + 1ull)
      text += "return false;\n";
    else
      text += fmt::format("if (rt::ram_hash(v, {}, {}, {}) != 0x{:016x}ull) return false;\n", r.region, hex(o),
                          run.length, run.hash);
  }
  text += "return true;\n}\n";
  return entry_guard(seen, pages, runs);
}

// An instruction with the clock's test after it (in place when `calls`).
// A planted fault's extra host calls come after the checked charge.
InsCode routine_tested(const RoutineText& r, const Ins& ins, unsigned flags, bool calls) {
  if (r.fault && r.fault->key == ins.key) {
    InsCode code = instruction_code(ins, r.fault, true, flags);
    code.text += r.poll_check;
    return code;
  }
  InsCode code = instruction_code(ins, r.fault, true, flags, Charge::Added);
  code.text += calls ? r.step_check_here : kRoutineStepCheck;
  return code;
}

// The instructions of `seq` in straight runs, labelled PREFIX L, S and K
// with their index. When all but a run's last instruction end before the
// deadline, they run without a test and with only the flags the run itself
// or its end can see; else (and when entered in its middle) one by one with
// the test after each, in `r.slow` at the end of the function. The last
// instruction, tested as always, is shared. `after(i, code)` gives what
// follows instruction i when it ends a run, else the way to the next run.
template <class After>
std::string routine_sequence(RoutineText& r, const std::vector<Ins>& seq, const std::vector<Stretch>& runs,
                             const std::string& prefix, const After& after) {
  std::string out;
  for (const Stretch& run : runs) {
    if (run.last > run.first) {
      std::uint32_t before_last = 0;
      for (std::size_t q = run.first; q < run.last; ++q) before_last += seq[q].cycles;
      out += fmt::format("{0}L{1}:\nif (c.clk + {2} >= c.dl) [[unlikely]] goto {0}S{1};\n", prefix, run.first,
                         before_last);
      // Flags live before each instruction, from the run's end backwards:
      // after an access through the table the one-by-one form may go on.
      const FlagUse end = flag_use(seq[run.last]);
      unsigned live = (kAllFlags & ~end.sets) | end.reads;
      std::vector<unsigned> wanted(run.last - run.first);
      for (std::size_t q = run.last; q-- > run.first;) {
        if (instruction_code(seq[q], r.fault, true).memory) live = kAllFlags;
        const FlagUse use = flag_use(seq[q]);
        wanted[q - run.first] = live & use.writes;
        live = (live & ~use.sets) | use.reads;
      }
      for (std::size_t q = run.first; q < run.last; ++q) {
        const InsCode code = instruction_code(seq[q], r.fault, true, wanted[q - run.first], Charge::Added);
        out += code.text;
        if (code.memory) out += fmt::format("if (c.poll) [[unlikely]] goto {}K{};\n", prefix, q);
        const InsCode full = instruction_code(seq[q], r.fault, true, kAllFlags, Charge::Added);
        r.slow += fmt::format("{0}S{1}:\n{2}{0}K{1}: {3}goto {0}{4}{5};\n", prefix, q, full.text,
                              prefix.empty() ? std::string(kRoutineStepCheck) : r.step_check_here,
                              q + 1 == run.last ? "L" : "S", q + 1);
      }
    }
    const std::size_t i = run.last;
    const InsCode code = routine_tested(r, seq[i], kAllFlags, !prefix.empty() || r.direct_calls.contains(i));
    out += fmt::format("{}L{}:\n", prefix, i);
    out += code.text;
    if (code.stores && r.guarded) out += r.code_check + "\n";
    out += after(i, code);
  }
  return out;
}

// At the BL of `call` (body[i]): the leaf's instructions, written to
// `r.inline_leaves`, then back to the return label when the leaf returns to
// the return address; the jump to them here.
std::string routine_inline_leaf(RoutineText& r, std::size_t i, const DirectCall& call) {
  const std::vector<Ins>& leaf = *call.leaf;
  const std::string prefix = fmt::format("I{}", i);
  const std::string back = hex(r.body[call.back].key);
  r.inline_leaves += routine_sequence(r, leaf, straight_runs(leaf, r.fault, r.guarded, DirectCalls{}), prefix,
                                      [&](std::size_t j, const InsCode&) {
                                        if (j + 1 < leaf.size()) return fmt::format("goto {}L{};\n", prefix, j + 1);
                                        return fmt::format("if (KEY == {}) goto L{};\ngoto dispatch;\n", back,
                                                           call.back);
                                      });
  return fmt::format("if (KEY == {} && rt::may_inline(c)) goto {}L0;\n", hex(call.key), prefix);
}

// At the BL of `call`: the callee run as a function. Its rejection ends
// this call at the callee's key, which the host then runs as its next step.
std::string routine_direct_call(const RoutineText& r, const DirectCall& call) {
  return fmt::format(
      "if (KEY == {} && rt::may_call(c)) {{\n"
      "rt::spill(c, g, CPSR);\n"
      "const u32 k = rt::call(c, {});\n"
      "if (rt::callee_rejected(c)) return rt::key(r);\n"
      "rt::fill(c, g, cp);\nUNPACK;\n"
      "if (rt::callee_yielded(c)) goto yielded;\n"
      "if (k != {}) {}\n"
      "{}\n"
      "goto L{};\n}}\n",
      hex(call.key), *call.callee, hex(r.body[call.back].key), kRoutineExit, r.code_check, call.back);
}

// The way to `target`: its label when it is the routine's, else out.
std::string routine_go(const RoutineText& r, std::uint32_t target, bool thumb) {
  const auto at = r.label.find(key_of(target, thumb));
  return at == r.label.end() ? std::string(kRoutineExit) : fmt::format("goto L{};", at->second);
}

// What follows body[i] when it ends a straight run: its direct call or
// inline leaf, then the way to its target(s), the dispatch when it is
// computed.
std::string routine_after(RoutineText& r, std::size_t i, const InsCode& code) {
  const Ins& ins = r.body[i];
  std::string out;
  if (const auto call = r.direct_calls.find(i); call != r.direct_calls.end() && call->second.leaf)
    out += routine_inline_leaf(r, i, call->second);
  else if (call != r.direct_calls.end())
    out += routine_direct_call(r, call->second);
  if (code.dynamic) return out + "goto dispatch;\n";
  if (code.targets.size() == 1) return out + routine_go(r, code.targets.front(), ins.thumb) + "\n";
  return out + fmt::format("if (g[15] == {}) {}\n{}\n", hex(code.targets[0]), routine_go(r, code.targets[0], ins.thumb),
                           routine_go(r, code.targets[1], ins.thumb));
}

}  // namespace

std::string block_name(std::size_t number) { return fmt::format("b{}", number); }

std::optional<std::size_t> LibraryBlocks::find(std::uint32_t key) const {
  const auto at = std::lower_bound(by_key.begin(), by_key.end(), std::pair{key, std::size_t{0}});
  if (at == by_key.end() || at->first != key) return std::nullopt;
  return at->second;
}

// One-instruction blocks of a group: one function holds the instructions
// as the cases of a switch, each block an entry stub passing its case
// number (the lookup's way back into the group too). Compilers spend most
// of their time per function, so a group compiles several times faster
// than a function per block. The registers stay in the record. A block
// that may go on to the next key's block (see chain_exit) jumps to its case
// when it is one of the group's, else leaves through the group's one exit,
// to that block's entry as a sibling call.
// Every case starts with `c.poll` clear (a step goes on only with it
// clear), which the case says, so that the compiler drops the test after
// a step that calls no host slot. A step going on by a constant key leaves
// r15 alone: the ways out through the lookup (to any block, a routine's
// too, which enters at r15's key) and to the host write it from the key,
// and a step that calls the host or checks its bytes first writes its own
// address, as the step before it would have left it.
std::string group_blocks(const std::string& group, const std::vector<std::string>& names, const std::vector<Ins>& body,
                         const std::optional<Fault>& fault, const LibraryBlocks& library, bool hot) {
  // The slots of the group's keys (see rt::own_group); none when a key lies
  // outside them, which then asks kFastChain alone. A group all of work RAM
  // asks by key instead (see ChainTargets).
  GroupCases cases;
  std::uint32_t slots = 0;
  bool outside = false, in_ram = true;
  for (std::size_t i = 0; i < body.size(); ++i) {
    cases.emplace(body[i].key, i);
    slots |= fast_chain_bit(body[i].key);
    outside = outside || fast_chain_bit(body[i].key) == 0;
    in_ram = in_ram && key_in_ram(body[i].key);
  }
  if (outside) slots = 0;
  std::set<std::size_t> declared;
  const ChainTargets to{cases, library, declared, names, in_ram};
  std::string function = fmt::format(
      "extern \"C\" __attribute__((visibility(\"hidden\"))) {}u32 {}(ARGS, unsigned n) {{\n"
      "MachineRecord& r = *corvanta::machine_record(m);\n"
      "[[maybe_unused]] u32* const g = r.regs;\n"
      "[[maybe_unused]] u32& cp = r.cpsr;\n"
      "rt::Ctx c = rt::enter(t, m);\n"
      "{}"
      "corvanta::NativeBlockFn f;\n"
      "u32 k;\n"
      "top:\n"
      "switch (n) {{\n",
      hot ? "HOT " : "", group,
      in_ram ? "" : fmt::format("if (!rt::own_group(c, {})) [[unlikely]] c.dl = 0;\n", hex(slots)));
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto call = bl_call(body, i);
    function += fmt::format("case {0}: C{0}: {{\nc.poll = false;\n{1}}}\n", i,
                            single_body(body[i], fault, fmt::format("(seen_{} + {})", group, i),
                                        fmt::format("(refused_{} + {})", group, i), to,
                                        call ? std::optional{call->first} : std::nullopt));
  }
  function += fmt::format(
      "}}\nreturn rt::key(r);\n"
      "away:\nif (c.poll || c.clk >= rt::deadline(c.v)) goto stop;\n"
      "look:\ng[15] = k & ~1u;\nif ((f = rt::chain_to(c.v, k))) {{\nrt::chained(c);\n"
      "if (rt::own_stub(f, {}, {}, STUB_BYTES, n)) goto top;\nrt::out(c);\nreturn f(t, m);\n}}\n"
      "stop:\ng[15] = k & ~1u;\nrt::step::settle(c);\nrt::out(c);\nreturn k;\n}}\n",
      names.front(), names.size());
  std::string text = fmt::format("[[maybe_unused]] static u64 seen_{0}[{1}];\n[[maybe_unused]] static u64 refused_{0}[{1}];\n",
                                 group, body.size());
  for (const std::string& name : names) text += fmt::format("BLOCK {}(ARGS);\n", name);
  for (const std::size_t block : declared) text += fmt::format("BLOCK {}(ARGS);\n", block_name(block));
  text += function;
  text += hot ? "HOT_ENTRIES(" : "ENTRIES(";
  for (std::size_t i = 0; i < body.size(); ++i) text += fmt::format("ENTRY({}, {}, {})\n", names[i], group, i);
  text += ")\n";
  return text;
}

bool inlinable_leaf(const std::vector<Ins>& body) {
  if (body.empty() || body.size() > kLeafInstructions) return false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const Ins& ins = body[i];
    if (ins.d.cond != gba::kCondAlways && i + 1 == body.size()) return false;
    if (i + 1 == body.size()) return ins.d.kind == Kind::BranchExchange && ins.d.rm == 14;
    const InsCode code = instruction_code(ins, std::nullopt, true);
    if (code.dynamic || code.host || code.targets.size() != 1 || code.targets.front() != ins.pc + ins.size ||
        body[i + 1].key != key_of(ins.pc + ins.size, ins.thumb))
      return false;
  }
  return false;
}

// One block running a routine: its instructions in order, each labelled, a
// direct branch within the routine a goto, any other change of r15 a look
// up in the switch on the key. Registers and CPSR live in locals, the clock
// in the block's context. After a host call that may have written memory
// or changed the answer of should_yield (events, reads and writes through
// the table, status registers, BIOS calls) the block checks its code in RAM
// and asks should_yield; it returns when either says so, and whenever
// control leaves the routine. A straight run whose instructions but the
// last all end before the deadline runs them without the test (see
// routine_sequence). At a BL to a leaf of `leaves` the leaf's instructions
// run here, as part of the routine (its bytes in the routine's guard).
std::string routine_block(const std::string& name, const std::vector<Ins>& body, const std::optional<Fault>& fault,
                          const DirectCallees& callees, const Leaves& leaves, bool hot) {
  RoutineText r{.name = name,
                .body = body,
                .fault = fault,
                .label = labels_of(body),
                .guarded = key_in_ram(body.front().key) && !guards_ignored(fault),
                .region = body.front().pc >> 24};
  std::string text, declarations;
  std::vector<Ins> guarded_code = body;
  r.direct_calls = routine_calls(r, callees, leaves, guarded_code, declarations);
  const std::string guard = r.guarded ? routine_guard(r, std::move(guarded_code), text) : "";
  text += declarations;
  text += fmt::format(
      "BLOCK {}{}(ARGS) {{\n"
      "MachineRecord& r = *corvanta::machine_record(m);\n"
      "rt::Ctx c = rt::enter(t, m);\n",
      hot ? "HOT " : "", name);
  text += guard;
  text += "u32 g[16];\nrt::copy_regs(g, r.regs);\nu32 cp = r.cpsr;\nu32 fN, fZ, fC, fV;\nUNPACK;\n";
  r.code_check = r.guarded ? fmt::format("if (!code_{}(c.v)) {}", name, kRoutineExit) : "";
  r.poll_check = fmt::format(
      "if (c.poll) [[unlikely]] {{ c.poll = false; {} if (rt::yield(c, g, CPSR)) goto yielded; }}\n", r.code_check);
  r.step_check_here = fmt::format(
      "if (c.clk >= c.dl || c.poll) [[unlikely]] {{ c.poll = false; "
      "const bool y = rt::step_events(c.t, c.m, c.clk, c.dl, g[15], CPSR); rt::in(c); {} if (y) goto yielded; }}\n",
      r.code_check);

  const std::vector<Stretch> stretches = straight_runs(body, fault, r.guarded, r.direct_calls);
  std::vector<bool> slow_only(body.size(), false);  // reached only in the per-instruction form
  for (const Stretch& run : stretches)
    for (std::size_t q = run.first + 1; q < run.last; ++q) slow_only[q] = true;
  text += "dispatch:\nswitch (KEY) {\n";
  for (std::size_t i = 0; i < body.size(); ++i)
    text += fmt::format("case {}: goto {}{};\n", hex(body[i].key), slow_only[i] ? "S" : "L", i);
  text += fmt::format("default: {}\n}}\n", kRoutineExit);

  text += routine_sequence(r, body, stretches, "",
                           [&](std::size_t i, const InsCode& code) { return routine_after(r, i, code); });
  text += r.inline_leaves;
  text += r.slow;
  text += fmt::format(
      "check:\nc.poll = false;\n"
      "{{ const bool y = rt::step_events(c.t, c.m, c.clk, c.dl, g[15], CPSR); rt::in(c); {} if (y) goto yielded; }}\n"
      "goto dispatch;\n",
      r.code_check);
  text += fmt::format("yielded:\nrt::mark_yield(c);\nleave:\n{}\n}}\n", exit_text(true, "KEY"));
  return text;
}

// ENTRY(name, group, n): the block `name` runs case n of `group`, as a jump
// with the case number as third argument (an ordinary function elsewhere).
// ENTRIES holds a group's: on the ELF targets one assembler statement, the
// stubs STUB_BYTES apart in order, so that a group knows its own blocks by
// address (rt::own_stub); STUB_BYTES is 0 elsewhere. HOT and HOT_ENTRIES
// put the code the traced run ran in .text.hot.blocks, which the linker
// places ahead of the rest of .text.
// KEY: the guest key of the block's current state. In a routine, CPSR: the
// whole CPSR from `cp` and the flag locals; FLAGS: those locals as
// arguments; UNPACK: the locals from `cp` after it was written whole.
constexpr const char* kUnitPrologue =
    "// Generated native blocks; do not edit.\n"
    "#include \"block_runtime.h\"\n"
    "using rt::u32;\n"
    "using rt::u64;\n"
    "using corvanta::MachineRecord;\n"
    "#define BLOCK extern \"C\" __attribute__((visibility(\"hidden\"))) u32\n"
    "#define ARGS const corvanta::NativeCallbackTable* t, gba::Machine* m\n"
    "#define KEY (g[15] | ((cp >> 5) & 1u))\n"
    "#define CPSR rt::pack(cp, fN, fZ, fC, fV)\n"
    "#define FLAGS fN, fZ, fC, fV\n"
    "#define UNPACK rt::unpack(cp, fN, fZ, fC, fV)\n"
    "#if defined(__x86_64__) && defined(__ELF__)\n"
    "#define STUB_BYTES 16\n"
    "#define ENTRY(name, group, n) \".p2align 4\\n.globl \" #name \"\\n.hidden \" #name "
    "\"\\n.type \" #name \", @function\\n\" #name \":\\nendbr64\\nmovl $\" #n \", %edx\\njmp \" #group "
    "\"\\n.size \" #name \", .-\" #name \"\\n\"\n"
    "#elif defined(__aarch64__) && defined(__ELF__)\n"
    "#define STUB_BYTES 16\n"
    "#define ENTRY(name, group, n) \".p2align 4\\n.globl \" #name \"\\n.hidden \" #name "
    "\"\\n.type \" #name \", %function\\n\" #name \":\\nhint #34\\nmov w2, #\" #n \"\\nb \" #group "
    "\"\\n.size \" #name \", .-\" #name \"\\n\"\n"
    "#else\n"
    "#define STUB_BYTES 0\n"
    "#define ENTRY(name, group, n) BLOCK name(ARGS) { return group(t, m, n); }\n"
    "#endif\n"
    "#if STUB_BYTES\n"
    "#define ENTRIES(...) asm(\".pushsection .text\\n\" __VA_ARGS__ \".popsection\");\n"
    "#define HOT_SECTION \".text.hot.blocks\"\n"
    "#define HOT_ENTRIES(...) asm(\".pushsection \" HOT_SECTION \",\\\"ax\\\",@progbits\\n\" __VA_ARGS__ \".popsection\");\n"
    "#define HOT __attribute__((section(HOT_SECTION)))\n"
    "#else\n"
    "#define ENTRIES(...) __VA_ARGS__\n"
    "#define HOT_ENTRIES(...) __VA_ARGS__\n"
    "#define HOT\n"
    "#endif\n"
    "#pragma GCC diagnostic ignored \"-Wunused-label\"\n\n";

const char* unit_prologue() { return kUnitPrologue; }

}  // namespace corvanta::nativegen::gen
