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

// The statements of a one-instruction block, up to its return.
std::string single_body(const Ins& ins, const std::optional<Fault>& fault, const std::string& seen) {
  std::string text;
  if (key_in_ram(ins.key) && !guards_ignored(fault)) {
    const std::uint32_t region = ins.pc >> 24;
    const std::uint32_t lo = ins.pc & ram_mask(region);
    text += entry_guard(seen, pages_of(region, lo, lo + ins.size), {{ins.pc, ins.size, code_hash(ins.opcode, ins.size)}});
  }
  const InsCode code = instruction_code(ins, fault, false);
  text += code.text;
  if (!code.dynamic && code.targets.size() == 1)
    text += exit_text(false, hex(key_of(code.targets.front(), ins.thumb))) + "\n";
  else
    text += exit_text(false, "KEY") + "\n";
  return text;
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

// A straight run of a routine: body[first..last], entered only at its
// first instruction (any other key of it only through the dispatch), each
// instruction but the last going on to the next and calling no host slot
// but reads and writes.
struct Stretch {
  std::size_t first = 0;
  std::size_t last = 0;
};

template <class Calls>
std::vector<Stretch> straight_runs(const std::vector<Ins>& body, const std::optional<Fault>& fault, bool guarded,
                                   const Calls& direct_calls) {
  std::map<std::uint32_t, std::size_t> label;
  for (std::size_t i = 0; i < body.size(); ++i) label.emplace(body[i].key, i);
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
    if (i == 0 || starts[i] || ends[i - 1]) runs.push_back({i, i});
    runs.back().last = i;
  }
  return runs;
}

}  // namespace

// One-instruction blocks of a group: one function holds the instructions
// as the cases of a switch, each block an entry stub passing its case
// number. Compilers spend most of their time per function, so a group
// compiles several times faster than a function per block. The registers
// stay in the record.
std::string group_blocks(const std::string& group, const std::vector<std::string>& names, const std::vector<Ins>& body,
                         const std::optional<Fault>& fault) {
  std::string text = fmt::format("[[maybe_unused]] static u64 seen_{}[{}];\n", group, body.size());
  text += fmt::format(
      "extern \"C\" __attribute__((visibility(\"hidden\"))) u32 {}(ARGS, unsigned n) {{\n"
      "MachineRecord& r = *corvanta::machine_record(m);\n"
      "[[maybe_unused]] u32* const g = r.regs;\n"
      "[[maybe_unused]] u32& cp = r.cpsr;\n"
      "rt::Ctx c = rt::enter(t, m);\n"
      "switch (n) {{\n",
      group);
  for (std::size_t i = 0; i < body.size(); ++i)
    text += fmt::format("case {}: {{\n{}}}\n", i, single_body(body[i], fault, fmt::format("(seen_{} + {})", group, i)));
  text += "}\nreturn rt::key(r);\n}\n";
  for (std::size_t i = 0; i < body.size(); ++i) text += fmt::format("ENTRY({}, {}, {})\n", names[i], group, i);
  return text;
}

// One block running a routine: its instructions in order, each labelled, a
// direct branch within the routine a goto, any other change of r15 a look
// up in the switch on the key. Registers and CPSR live in locals, the clock
// in the block's context. After a host call that may have written memory
// or changed the answer of should_yield (events, writes through the table,
// status registers, BIOS calls) the block checks its code in RAM and asks
// should_yield; it returns when either says so, and whenever control leaves
// the routine.
std::string routine_block(const std::string& name, const std::vector<Ins>& body, const std::optional<Fault>& fault,
                          const DirectCallees& callees) {
  std::map<std::uint32_t, std::size_t> label;
  for (std::size_t i = 0; i < body.size(); ++i) label.emplace(body[i].key, i);
  std::string text;
  const bool guarded = key_in_ram(body.front().key) && !guards_ignored(fault);
  std::string guard;
  if (guarded) {
    const std::uint32_t region = body.front().pc >> 24;
    std::uint32_t lo = 0xFFFFFFFF, hi = 0;
    for (const Ins& ins : body) {
      lo = std::min(lo, ins.pc & ram_mask(region));
      hi = std::max(hi, (ins.pc & ram_mask(region)) + ins.size);
    }
    const Pages pages = pages_of(region, lo, hi);
    const std::vector<Run> runs = runs_of(body);
    const std::string seen = fmt::format("seen_{}", name);
    // The check inside the routine: the bytes hashed here, without the host,
    // since a mismatch is no rejection but the end of the routine's run. It
    // records no generation: only the host's check renews the write stamp,
    // so a page written after this check could keep the generation seen
    // here.
    text += fmt::format("static u64 {}[{}];\n", seen, pages.count);
    text += fmt::format(
        "[[gnu::noinline]] static bool code_{}(const corvanta::NativeView* v) {{\n"
        "if (rt::pages_seen(v->page_generation + {}, {}, {})) return true;\n",
        name, pages.first, seen, pages.count);
    for (const Run& run : runs) {
      const std::uint32_t o = run.address & ram_mask(region);
      if ((run.address >> 24) != region || std::uint64_t{o} + run.length > ram_mask(region) + 1ull)
        text += "return false;\n";
      else
        text += fmt::format("if (rt::ram_hash(v, {}, {}, {}) != 0x{:016x}ull) return false;\n", region, hex(o),
                            run.length, run.hash);
    }
    text += "return true;\n}\n";
    guard = entry_guard(seen, pages, runs);
  }
  // The direct calls at BLs: the callee's key and function, and the label of
  // the return key.
  struct DirectCall {
    std::uint32_t key;
    const std::string* callee;
    std::size_t back;
  };
  std::map<std::size_t, DirectCall> direct_calls;
  std::set<std::string> declared;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto call = bl_call(body, i);
    if (!call || label.contains(call->first)) continue;
    const auto callee = callees.find(call->first);
    const auto back = label.find(call->second);
    if (callee == callees.end() || back == label.end()) continue;
    direct_calls.emplace(i, DirectCall{call->first, &callee->second, back->second});
    if (declared.insert(callee->second).second) text += fmt::format("BLOCK {}(ARGS);\n", callee->second);
  }
  text += fmt::format(
      "BLOCK {}(ARGS) {{\n"
      "MachineRecord& r = *corvanta::machine_record(m);\n"
      "rt::Ctx c = rt::enter(t, m);\n",
      name);
  text += guard;
  text += "u32 g[16];\nrt::copy_regs(g, r.regs);\nu32 cp = r.cpsr;\n";
  // One way out for the whole routine: r15 already holds the next key.
  const std::string exit_here = "goto leave;";
  const std::string code_check = guarded ? fmt::format("if (!code_{}(c.v)) {}", name, exit_here) : "";
  const std::string poll_check = fmt::format(
      "if (c.poll) [[unlikely]] {{ c.poll = false; {} if (rt::yield(c, g, cp)) goto yielded; }}\n", code_check);

  const std::vector<Stretch> stretches = straight_runs(body, fault, guarded, direct_calls);
  std::vector<bool> slow_only(body.size(), false);  // reached only in the per-instruction form
  for (const Stretch& run : stretches)
    for (std::size_t q = run.first + 1; q < run.last; ++q) slow_only[q] = true;
  text += "dispatch:\nswitch (KEY) {\n";
  for (std::size_t i = 0; i < body.size(); ++i)
    text += fmt::format("case {}: goto {}{};\n", hex(body[i].key), slow_only[i] ? "S" : "L", i);
  text += fmt::format("default: {}\n}}\n", exit_here);

  // Each straight run: when all but its last instruction end before the
  // deadline, they run without a test and with only the flags the run
  // itself or its end can see; else (and when entered in its middle) one
  // by one with the test after each, at the end of the function. The last
  // instruction, tested as always, is shared.
  std::string slow;
  for (const Stretch& run : stretches) {
    if (run.last > run.first) {
      std::uint32_t before_last = 0;
      for (std::size_t q = run.first; q < run.last; ++q) before_last += body[q].cycles;
      text += fmt::format("L{}:\nif (c.clk + {} >= c.dl) [[unlikely]] goto S{};\n", run.first, before_last, run.first);
      // Flags live before each instruction, from the run's end backwards:
      // after an access through the table the one-by-one form may go on.
      const FlagUse end = flag_use(body[run.last]);
      unsigned live = (kAllFlags & ~end.sets) | end.reads;
      std::vector<unsigned> wanted(run.last - run.first);
      for (std::size_t q = run.last; q-- > run.first;) {
        const InsCode plain = instruction_code(body[q], fault, true, 0, Charge::Added);
        if (plain.memory) live = kAllFlags;
        const FlagUse use = flag_use(body[q]);
        wanted[q - run.first] = live & use.writes;
        live = (live & ~use.sets) | use.reads;
      }
      for (std::size_t q = run.first; q < run.last; ++q) {
        const InsCode code = instruction_code(body[q], fault, true, wanted[q - run.first], Charge::Added);
        text += code.text;
        if (code.memory) text += fmt::format("if (c.poll) [[unlikely]] goto K{};\n", q);
        const InsCode full = instruction_code(body[q], fault, true, kAllFlags, Charge::Added);
        slow += fmt::format("S{}:\n{}K{}: rt::check(c);\n{}goto {}{};\n", q, full.text, q, poll_check,
                            q + 1 == run.last ? "L" : "S", q + 1);
      }
    }
    const std::size_t i = run.last;
    const Ins& ins = body[i];
    const InsCode code = instruction_code(ins, fault, true);
    text += fmt::format("L{}:\n", i);
    text += code.text;
    if (code.stores && guarded) text += code_check + "\n";
    text += poll_check;
    if (const auto call = direct_calls.find(i); call != direct_calls.end()) {
      // The callee's rejection ends this call at the callee's key, which
      // the host then runs as its next step.
      text += fmt::format(
          "if (KEY == {} && rt::may_call(c)) {{\n"
          "rt::spill(c, g, cp);\n"
          "const u32 k = rt::call(c, {});\n"
          "if (rt::callee_rejected(c)) return rt::key(r);\n"
          "rt::fill(c, g, cp);\n"
          "if (rt::callee_yielded(c)) goto yielded;\n"
          "if (k != {}) {}\n"
          "{}\n"
          "goto L{};\n}}\n",
          hex(call->second.key), *call->second.callee, hex(body[call->second.back].key), exit_here, code_check,
          call->second.back);
    }
    if (code.dynamic) {
      text += "goto dispatch;\n";
      continue;
    }
    auto go = [&](std::uint32_t target) {
      const std::uint32_t key = key_of(target, ins.thumb);
      const auto at = label.find(key);
      return at == label.end() ? exit_here : fmt::format("goto L{};", at->second);
    };
    if (code.targets.size() == 1) {
      text += go(code.targets.front()) + "\n";
      continue;
    }
    text += fmt::format("if (g[15] == {}) {}\n{}\n", hex(code.targets[0]), go(code.targets[0]), go(code.targets[1]));
  }
  text += slow;
  text += fmt::format("yielded:\nrt::mark_yield(c);\nleave:\n{}\n}}\n", exit_text(true, "KEY"));
  return text;
}

// ENTRY(name, group, n): the block `name` runs case n of `group`, as a jump
// with the case number as third argument (an ordinary function elsewhere).
// KEY: the guest key of the block's current state.
constexpr const char* kUnitPrologue =
    "// Generated native blocks; do not edit.\n"
    "#include \"block_runtime.h\"\n"
    "using rt::u32;\n"
    "using rt::u64;\n"
    "using corvanta::MachineRecord;\n"
    "#define BLOCK extern \"C\" __attribute__((visibility(\"hidden\"))) u32\n"
    "#define ARGS const corvanta::NativeCallbackTable* t, gba::Machine* m\n"
    "#define KEY (g[15] | ((cp >> 5) & 1u))\n"
    "#if defined(__x86_64__) && defined(__ELF__)\n"
    "#define ENTRY(name, group, n) asm(\".pushsection .text\\n.p2align 4\\n.globl \" #name \"\\n.hidden \" #name "
    "\"\\n.type \" #name \", @function\\n\" #name \":\\nendbr64\\nmovl $\" #n \", %edx\\njmp \" #group "
    "\"\\n.size \" #name \", .-\" #name \"\\n.popsection\");\n"
    "#elif defined(__aarch64__) && defined(__ELF__)\n"
    "#define ENTRY(name, group, n) asm(\".pushsection .text\\n.p2align 2\\n.globl \" #name \"\\n.hidden \" #name "
    "\"\\n.type \" #name \", %function\\n\" #name \":\\nhint #34\\nmov w2, #\" #n \"\\nb \" #group "
    "\"\\n.size \" #name \", .-\" #name \"\\n.popsection\");\n"
    "#else\n"
    "#define ENTRY(name, group, n) BLOCK name(ARGS) { return group(t, m, n); }\n"
    "#endif\n"
    "#pragma GCC diagnostic ignored \"-Wunused-label\"\n\n";

const char* unit_prologue() { return kUnitPrologue; }

}  // namespace corvanta::nativegen::gen
