#include "src/nativegen/emit_block.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "src/common/hash.h"
#include "src/nativegen/code_set.h"

namespace corvanta::nativegen::gen {

using gba::Kind;

namespace {

constexpr const char* kBlockStart =
    "BLOCK {}(ARGS) {{\n"
    "MachineRecord& r = *corvanta::machine_record(m);\n"
    "[[maybe_unused]] u32* const g = r.regs;\n";

// The statements of a block running one instruction, up to its return.
std::string single_body(const Ins& ins, const std::optional<Fault>& fault) {
  std::string text;
  if (key_in_ram(ins.key)) text += guard_text(ins.pc, ins.size, code_hash(ins.opcode, ins.size));
  const InsCode code = instruction_code(ins, fault, nullptr);
  text += code.text;
  if (!code.dynamic && code.targets.size() == 1)
    text += fmt::format("return {};\n", hex(key_of(code.targets.front(), ins.thumb)));
  else
    text += "return rt::key(r);\n";
  return text;
}

// One-instruction blocks of a group: one function holds the instructions
// as the cases of a switch, each block an entry stub passing its case
// number. Compilers spend most of their time per function, so a group

}  // namespace

// compiles several times faster than a function per block.
std::string group_blocks(const std::string& group, const std::vector<std::string>& names, const std::vector<Ins>& body,
                         const std::optional<Fault>& fault) {
  std::string text = fmt::format(
      "extern \"C\" __attribute__((visibility(\"hidden\"))) u32 {}(ARGS, unsigned n) {{\n"
      "MachineRecord& r = *corvanta::machine_record(m);\n"
      "[[maybe_unused]] u32* const g = r.regs;\n"
      "switch (n) {{\n",
      group);
  for (std::size_t i = 0; i < body.size(); ++i) text += fmt::format("case {}: {{\n{}}}\n", i, single_body(body[i], fault));
  text += "}\nreturn rt::key(r);\n}\n";
  for (std::size_t i = 0; i < body.size(); ++i) text += fmt::format("ENTRY({}, {}, {})\n", names[i], group, i);
  return text;
}

// One block running a routine: its instructions in order, each labelled, a
// direct branch within the routine a goto, any other change of r15 a look
// up in the switch on the key. After every instruction the block returns
// when the host says so, and whenever control leaves the routine.
std::string routine_block(const std::string& name, const std::vector<Ins>& body, const std::optional<Fault>& fault) {
  std::map<std::uint32_t, std::size_t> label;
  for (std::size_t i = 0; i < body.size(); ++i) label.emplace(body[i].key, i);
  std::string text = fmt::format(kBlockStart, name);
  std::optional<RamSpan> ram;
  if (key_in_ram(body.front().key)) {
    // Guards over each run of adjacent instructions.
    const std::uint32_t mirror = (body.front().pc >> 24) == 2 ? 0x3FFFFu : 0x7FFFu;
    std::uint32_t lo = 0xFFFFFFFF, hi = 0;
    std::size_t run_start = 0;
    for (std::size_t i = 0; i <= body.size(); ++i) {
      if (i < body.size()) {
        lo = std::min(lo, body[i].pc & mirror);
        hi = std::max(hi, (body[i].pc & mirror) + body[i].size);
      }
      if (i > run_start && (i == body.size() || body[i].pc != body[i - 1].pc + body[i - 1].size)) {
        std::uint64_t hash = kFnvOffsetBasis;
        for (std::size_t j = run_start; j < i; ++j) {
          std::array<std::uint8_t, 4> bytes{};
          std::memcpy(bytes.data(), &body[j].opcode, 4);
          hash = fnv1a_update(hash, std::span(bytes.data(), body[j].size));
        }
        text += guard_text(body[run_start].pc, body[i - 1].pc + body[i - 1].size - body[run_start].pc, hash);
        run_start = i;
      }
    }
    ram = RamSpan{body.front().pc >> 24, lo, hi - lo};
  }
  text += "dispatch:\nswitch (rt::key(r)) {\n";
  for (const Ins& ins : body) text += fmt::format("case {}: goto L{};\n", hex(ins.key), label[ins.key]);
  text += "default: return rt::key(r);\n}\n";
  for (std::size_t i = 0; i < body.size(); ++i) {
    const Ins& ins = body[i];
    const InsCode code = instruction_code(ins, fault, ram ? &*ram : nullptr);
    text += fmt::format("L{}:\n", i);
    text += code.text;
    const bool swi_in_ram = ram && ins.d.kind == Kind::SoftwareInterrupt;
    if (code.dynamic) {
      // A BIOS call may have copied over code in RAM.
      text += swi_in_ram ? "return rt::key(r);\n" : "if (t->should_yield(m)) return rt::key(r);\ngoto dispatch;\n";
      continue;
    }
    auto go = [&](std::uint32_t target) {
      const std::uint32_t key = key_of(target, ins.thumb);
      const auto at = label.find(key);
      return at == label.end() ? fmt::format("return {};", hex(key)) : fmt::format("goto L{};", at->second);
    };
    if (code.targets.size() == 1) {
      const std::uint32_t key = key_of(code.targets.front(), ins.thumb);
      if (label.contains(key))
        text += fmt::format("if (t->should_yield(m)) return {};\n{}\n", hex(key), go(code.targets.front()));
      else
        text += fmt::format("return {};\n", hex(key));
      continue;
    }
    text += "if (t->should_yield(m)) return rt::key(r);\n";
    text += fmt::format("if (g[15] == {}) {}\n{}\n", hex(code.targets[0]), go(code.targets[0]), go(code.targets[1]));
  }
  text += "}\n";
  return text;
}

// ENTRY(name, group, n): the block `name` runs case n of `group`, as a jump
// with the case number as third argument (an ordinary function elsewhere).
constexpr const char* kUnitPrologue =
    "// Generated native blocks; do not edit.\n"
    "#include \"block_runtime.h\"\n"
    "using rt::u32;\n"
    "using rt::u64;\n"
    "using corvanta::MachineRecord;\n"
    "#define BLOCK extern \"C\" __attribute__((visibility(\"hidden\"))) u32\n"
    "#define ARGS const corvanta::NativeCallbackTable* t, gba::Machine* m\n"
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
