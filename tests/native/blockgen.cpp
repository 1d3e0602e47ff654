// Generates the source of a stand-in native library from a linked guest
// program (32-bit little-endian ELF):
//
//   blockgen one-instruction PROGRAM.elf OUT.cpp [--fault KIND@KEY]
//     one block per guest instruction of the program's code, marked as a
//     one-instruction library;
//   blockgen ordinary PROGRAM.elf OUT.cpp [--fault KIND@KEY]
//     one multi-instruction block per routine (entered at its start and at
//     the return point of each call it makes) the program marks with the
//     labels hot_NAME .. hot_NAME_end (cartridge code) or iwram_NAME ..
//     iwram_NAME_end plus the absolute symbol iwram_NAME_dest (code the
//     program copies to that IWRAM address; the block checks the copy's
//     FNV-1a hash before it runs).
//
// With --fault, the instruction at KEY (a hexadecimal guest key, or a label
// of the program) also does what KIND names. Stand-ins for a faulty native
// block: ewram (write8 0x02000100 := 0xAA), reg (r3 ^= 1), extra (5 more
// cycles), nocycles (its cycles not charged), io (IE written), palette, oam,
// vram (one byte of the first halfword changed); guard (a guard that always
// fails: the block gives the instruction back to the host). Writes only a
// native block can make, the interpreter aligning its addresses:
// camera_unaligned (write16 0x03000013, write32 0x03000011), sound_widths
// (write32 0x0202732E, then widths 1, 2 and 4 at 0x02027EFF, the byte write
// passed the value 0x1234ABCD).
//
// ARM and Thumb code and data are told apart by the assembler's mapping
// symbols ($a, $t, $d). Instructions the stand-in runtime cannot run
// natively get no block; the host interprets them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/decode.h"
#include "gba-core/src/exec.h"
#include "src/common/hash.h"
#include "tests/native/standin_runtime.h"

namespace {

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "blockgen: %s\n", text.c_str());
  std::exit(1);
}

struct Symbol {
  std::string name;
  std::uint32_t value;
  bool absolute;
};

struct Program {
  std::map<std::uint32_t, std::vector<std::uint8_t>> sections;  // address -> bytes
  std::vector<Symbol> symbols;
};

template <class T>
T load(const std::vector<std::uint8_t>& file, std::size_t at) {
  if (at + sizeof(T) > file.size()) die("truncated ELF file");
  T v;
  std::memcpy(&v, file.data() + at, sizeof v);
  return v;
}

Program read_elf(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(fmt::format("cannot open {}", path));
  const std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(in), {}};
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF\x01\x01", 6) != 0) die("not a 32-bit little-endian ELF");
  const auto shoff = load<std::uint32_t>(file, 0x20);
  const auto shentsize = load<std::uint16_t>(file, 0x2E);
  const auto shnum = load<std::uint16_t>(file, 0x30);
  struct Section {
    std::uint32_t type, flags, addr, offset, size, link;
  };
  std::vector<Section> sections;
  for (unsigned i = 0; i < shnum; ++i) {
    const std::size_t at = shoff + std::size_t{i} * shentsize;
    sections.push_back({load<std::uint32_t>(file, at + 4), load<std::uint32_t>(file, at + 8),
                        load<std::uint32_t>(file, at + 12), load<std::uint32_t>(file, at + 16),
                        load<std::uint32_t>(file, at + 20), load<std::uint32_t>(file, at + 24)});
  }
  Program program;
  constexpr std::uint32_t kProgBits = 1, kSymTab = 2, kAlloc = 2;
  for (const Section& s : sections) {
    if (s.type == kProgBits && (s.flags & kAlloc) && s.size > 0) {
      if (std::size_t{s.offset} + s.size > file.size()) die("section outside the file");
      program.sections[s.addr].assign(file.begin() + s.offset, file.begin() + s.offset + s.size);
    }
    if (s.type != kSymTab) continue;
    const Section& strtab = sections.at(s.link);
    for (std::uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
      const auto name_at = strtab.offset + load<std::uint32_t>(file, at);
      if (name_at >= file.size()) die("symbol name outside the file");
      const char* name = reinterpret_cast<const char*>(file.data() + name_at);
      program.symbols.push_back({std::string(name, strnlen(name, file.size() - name_at)), load<std::uint32_t>(file, at + 4),
                                 load<std::uint16_t>(file, at + 14) == 0xFFF1});
    }
  }
  return program;
}

// The program's bytes at [address, address + length).
std::optional<std::vector<std::uint8_t>> bytes_at(const Program& p, std::uint32_t address, std::uint32_t length) {
  for (const auto& [start, bytes] : p.sections) {
    if (address >= start && std::uint64_t{address} + length <= std::uint64_t{start} + bytes.size())
      return std::vector<std::uint8_t>(bytes.begin() + (address - start), bytes.begin() + (address - start + length));
  }
  return std::nullopt;
}

std::optional<std::uint32_t> symbol(const Program& p, const std::string& name) {
  for (const Symbol& s : p.symbols)
    if (s.name == name) return s.value;
  return std::nullopt;
}

// State of the code at each address: 'a', 't' or 'd', from the mapping symbols.
std::map<std::uint32_t, char> mapping(const Program& p) {
  std::map<std::uint32_t, char> marks;
  for (const Symbol& s : p.symbols) {
    if (s.name.size() >= 2 && s.name[0] == '$' && (s.name[1] == 'a' || s.name[1] == 't' || s.name[1] == 'd') &&
        (s.name.size() == 2 || s.name[2] == '.'))
      marks[s.value & ~1u] = s.name[1];
  }
  return marks;
}

struct Instruction {
  std::uint32_t pc;  // where it runs
  bool thumb;
  std::uint32_t size;
  gba::DecodedInstruction decoded;
  std::uint32_t cycles;
};

// Decodes [start, end) of the program's image as `thumb` code that runs at
// `run_at` + (address - start).
std::vector<Instruction> decode_range(const Program& p, std::uint32_t start, std::uint32_t end, bool thumb,
                                      std::uint32_t run_at) {
  std::vector<Instruction> out;
  const std::uint32_t size = thumb ? 2 : 4;
  for (std::uint32_t a = start; a + size <= end; a += size) {
    const auto bytes = bytes_at(p, a, size);
    if (!bytes) break;
    const std::uint32_t pc = run_at + (a - start);
    std::uint32_t opcode = 0;
    std::memcpy(&opcode, bytes->data(), size);
    const gba::DecodedInstruction d =
        thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), pc) : gba::decode_arm(opcode, pc);
    out.push_back({pc, thumb, size, d, gba::instruction_cycles(pc, d)});
  }
  return out;
}

// Every instruction of the program's code regions.
std::vector<Instruction> all_code(const Program& p) {
  std::vector<Instruction> out;
  const auto marks = mapping(p);
  for (auto it = marks.begin(); it != marks.end(); ++it) {
    if (it->second == 'd') continue;
    const auto next = std::next(it);
    std::uint32_t end = next != marks.end() ? next->first : 0xFFFFFFFF;
    for (const auto& [start, bytes] : p.sections)
      if (it->first >= start && it->first < start + bytes.size()) end = std::min<std::uint32_t>(end, start + bytes.size());
    const auto part = decode_range(p, it->first, end, it->second == 't', it->first);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

bool thumb_at(const Program& p, std::uint32_t address) {
  const auto marks = mapping(p);
  auto it = marks.upper_bound(address);
  if (it == marks.begin()) die(fmt::format("no mapping symbol before {:08x}", address));
  return std::prev(it)->second == 't';
}

std::string decoded_literal(const gba::DecodedInstruction& d) {
  return fmt::format(
      "gba::DecodedInstruction{{static_cast<gba::Kind>({}), {}, {}, {}, {}, {}, static_cast<gba::Shift>({}), {}, {}, "
      "{}, 0x{:x}u, 0x{:x}u, {}, {}, {}, {}}}",
      static_cast<int>(d.kind), d.rd, d.rn, d.rs, d.rm, d.opcode, static_cast<int>(d.shift_type), d.shift_amount,
      d.flags, d.reg_list, d.imm, d.pc, d.size, d.field_mask, d.cond, d.thumb);
}

std::string run_call(const Instruction& ins, std::uint32_t cycles) {
  return fmt::format("standin::run_one<{}, {}>(t, m)", decoded_literal(ins.decoded), cycles);
}
std::string run_call(const Instruction& ins) { return run_call(ins, ins.cycles); }

std::uint32_t key_of(const Instruction& ins) { return ins.pc | (ins.thumb ? 1u : 0u); }

constexpr std::uint32_t kCartridgeStart = 0x08000000;
constexpr std::uint32_t kProgramStart = 0x080000C0;

struct Block {
  std::uint32_t key;
  std::string function;
};

const char* kPrologue =
    "// Generated by blockgen; do not edit.\n"
    "#include \"tests/native/standin_runtime.h\"\n\n"
    "using corvanta::NativeCallbackTable;\n"
    "#define EXPORT __attribute__((visibility(\"default\")))\n\n"
    "namespace {\n";

void write_library(const char* out_path, const std::string& functions, const std::vector<Block>& blocks,
                   bool one_instruction) {
  std::string text = kPrologue + functions + "}  // namespace\n\nextern \"C\" {\n";
  text += "EXPORT extern const std::uint32_t corvanta_native_api_version = 1;\n";
  if (one_instruction) text += "EXPORT extern const std::uint32_t corvanta_native_rescue_v1 = 1;\n";
  text += fmt::format("EXPORT extern const std::uint64_t rcg_block_count = {};\n", blocks.size());
  text += fmt::format("EXPORT extern const corvanta::BlockRecord rcg_blocks[{}] = {{\n", std::max<std::size_t>(blocks.size(), 1));
  for (const Block& b : blocks) text += fmt::format("    {{0x{:08x}u, 0, {}}},\n", b.key, b.function);
  if (blocks.empty()) text += "    {0, 0, nullptr},\n";
  text += "};\n}\n";
  std::ofstream out(out_path, std::ios::binary);
  out << text;
  if (!out) die(fmt::format("cannot write {}", out_path));
}

// A copy of the program's code in IWRAM: where it lies in the image, where
// it runs, and its state.
struct IwramRoutine {
  std::string name;
  std::uint32_t start, end, dest;
  bool thumb;
};

std::vector<IwramRoutine> iwram_routines(const Program& p) {
  std::vector<IwramRoutine> out;
  for (const Symbol& s : p.symbols) {
    if (!s.name.starts_with("iwram_") || s.name.ends_with("_end") || s.name.ends_with("_dest")) continue;
    const auto end = symbol(p, s.name + "_end");
    const auto dest = symbol(p, s.name + "_dest");
    if (!end || !dest) die(fmt::format("{} needs {}_end and {}_dest", s.name, s.name, s.name));
    out.push_back({s.name, s.value & ~1u, *end & ~1u, *dest, thumb_at(p, s.value & ~1u)});
  }
  return out;
}

std::uint64_t image_hash(const Program& p, std::uint32_t start, std::uint32_t end) {
  const auto bytes = bytes_at(p, start, end - start);
  if (!bytes) die("routine outside the program image");
  return corvanta::fnv1a(*bytes);
}

// A planted fault: the instruction at `key` is preceded by `before` and
// followed by `after` (code of the block function, with t and m), and charges
// no cycles when `charges_nothing`.
struct Fault {
  std::uint32_t key = 0;
  bool charges_nothing = false;
  std::string before;
  std::string after;
};

std::string changed_halfword(std::uint32_t address) {
  return fmt::format("t->write16(m, 0x{0:08x}u, t->read16(m, 0x{0:08x}u) ^ 0xFFu); ", address);
}

Fault parse_fault(const Program& p, const std::string& option) {
  const std::size_t at = option.find('@');
  if (at == std::string::npos) die("--fault needs KIND@KEY");
  const std::string kind = option.substr(0, at);
  const std::string key_text = option.substr(at + 1);
  Fault fault;
  if (const auto label = symbol(p, key_text)) {
    fault.key = (*label & ~1u) | (thumb_at(p, *label & ~1u) ? 1u : 0u);
  } else {
    char* end = nullptr;
    fault.key = static_cast<std::uint32_t>(std::strtoul(key_text.c_str(), &end, 16));
    if (key_text.empty() || *end != '\0') die("unknown fault key " + key_text);
  }
  const std::map<std::string, std::string> extras = {
      {"ewram", "t->write8(m, 0x02000100u, 0xAAu); "},
      {"reg", "corvanta::machine_record(m)->regs[3] ^= 1u; "},
      {"extra", "t->add_cycles(m, 5); "},
      {"nocycles", ""},
      {"guard", ""},
      {"io", "t->write16(m, 0x04000200u, t->read16(m, 0x04000200u) ^ 0x2000u); "},
      {"palette", changed_halfword(0x05000000)},
      {"oam", changed_halfword(0x07000000)},
      {"vram", changed_halfword(0x06000000)},
      {"camera_unaligned", "t->write16(m, 0x03000013u, 0x1111u); t->write32(m, 0x03000011u, 0x22222222u); "},
      {"sound_widths",
       "t->write32(m, 0x0202732Eu, 0x01020304u); t->write8(m, 0x02027EFFu, 0x1234ABCDu); "
       "t->write16(m, 0x02027EFFu, 0xBEEFu); t->write32(m, 0x02027EFFu, 0xCAFEF00Du); "},
  };
  const auto extra = extras.find(kind);
  if (extra == extras.end()) die("unknown fault kind " + kind);
  fault.after = extra->second;
  fault.charges_nothing = kind == "nocycles";
  if (kind == "guard") {
    // Checks the instruction's bytes against a hash they cannot have.
    const std::uint32_t address = fault.key & ~1u;
    const std::uint32_t size = fault.key & 1u ? 2 : 4;
    fault.before = fmt::format(
        "if (!t->verify_block_hash(m, 0x{:08x}u, {}, 0x{:016x}ull)) return corvanta::record_key(*corvanta::machine_record(m)); ",
        address, size, image_hash(p, address, address + size) ^ 1u);
  }
  return fault;
}

// The statements running `ins` inside a block function, with the fault
// planted at its key; `keep_key` (a declaration, or nothing) takes the key
// the instruction leaves.
std::string instruction_code(const Instruction& ins, const std::optional<Fault>& fault, std::string_view keep_key) {
  if (!fault || fault->key != key_of(ins)) return fmt::format("{}{}; ", keep_key, run_call(ins));
  return fmt::format("{}{}{}; {}", fault->before, keep_key, run_call(ins, fault->charges_nothing ? 0 : ins.cycles),
                     fault->after);
}

void one_instruction_library(const Program& p, const char* out_path, const std::optional<Fault>& fault) {
  std::string functions;
  std::vector<Block> blocks;
  auto add = [&](const Instruction& ins, const std::string& guard) {
    if (!standin::supported(ins.decoded)) return;
    const std::string name = fmt::format("b_{:08x}", key_of(ins));
    functions += fmt::format(
        "extern \"C\" std::uint32_t {}(const NativeCallbackTable* t, gba::Machine* m) {{\n{}  {}\n  return key;\n}}\n",
        name, guard, instruction_code(ins, fault, "const std::uint32_t key = "));
    blocks.push_back({key_of(ins), name});
  };
  for (const Instruction& ins : all_code(p)) add(ins, "");
  // A program placed after the cartridge header is entered through the
  // header's branch at the start of the cartridge.
  if (bytes_at(p, kProgramStart, 4)) {
    constexpr std::uint32_t kHeaderBranch = 0xEA000000u | ((kProgramStart - kCartridgeStart - 8) >> 2);
    const gba::DecodedInstruction d = gba::decode_arm(kHeaderBranch, kCartridgeStart);
    add({kCartridgeStart, false, 4, d, gba::instruction_cycles(kCartridgeStart, d)}, "");
  }
  for (const IwramRoutine& r : iwram_routines(p)) {
    for (const Instruction& ins : decode_range(p, r.start, r.end, r.thumb, r.dest)) {
      const std::uint64_t hash = image_hash(p, r.start + (ins.pc - r.dest), r.start + (ins.pc - r.dest) + ins.size);
      add(ins, fmt::format("  if (!t->verify_block_hash(m, 0x{:08x}u, {}, 0x{:016x}ull)) return "
                           "corvanta::record_key(*corvanta::machine_record(m));\n",
                           ins.pc, ins.size, hash));
    }
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.key < b.key; });
  write_library(out_path, functions, blocks, true);
}

// One block running a whole routine: each instruction is one case of a
// switch on the current key, so branches inside the routine stay native.
// After every instruction the block returns when the host asks it to
// (frame end, halt, an interrupt to take), exactly where the interpreter
// would stop stepping; it also returns on reaching code outside the routine.
std::string routine_function(const std::string& name, const std::vector<Instruction>& code, const std::string& guard,
                             const std::optional<Fault>& fault) {
  std::string text = fmt::format(
      "extern \"C\" std::uint32_t {}(const NativeCallbackTable* t, gba::Machine* m) {{\n"
      "  corvanta::MachineRecord& r = *corvanta::machine_record(m);\n{}"
      "  for (;;) {{\n    switch (corvanta::record_key(r)) {{\n",
      name, guard);
  for (const Instruction& ins : code) {
    if (!standin::supported(ins.decoded)) continue;
    text += fmt::format("      case 0x{:08x}u: {}break;\n", key_of(ins), instruction_code(ins, fault, ""));
  }
  text += "      default: return corvanta::record_key(r);\n    }\n"
          "    if (t->should_yield(m)) return corvanta::record_key(r);\n  }\n}\n";
  return text;
}

bool is_call(const gba::DecodedInstruction& d) {
  return d.kind == gba::Kind::LongBranchSuffix || (d.kind == gba::Kind::Branch && (d.flags & gba::kLink));
}

// The routine's block records: its start, and the return point after each
// call it makes, so the routine goes on natively when the callee returns.
void add_routine_blocks(std::vector<Block>& blocks, const std::vector<Instruction>& code, const std::string& fn) {
  blocks.push_back({key_of(code.front()), fn});
  for (std::size_t i = 0; i + 1 < code.size(); ++i) {
    if (is_call(code[i].decoded) && standin::supported(code[i + 1].decoded)) blocks.push_back({key_of(code[i + 1]), fn});
  }
}

void ordinary_library(const Program& p, const char* out_path, const std::optional<Fault>& fault) {
  std::string functions;
  std::vector<Block> blocks;
  for (const Symbol& s : p.symbols) {
    if (!s.name.starts_with("hot_") || s.name.ends_with("_end")) continue;
    const auto end = symbol(p, s.name + "_end");
    if (!end) die(fmt::format("{} needs {}_end", s.name, s.name));
    const std::uint32_t start = s.value & ~1u;
    const bool thumb = thumb_at(p, start);
    const auto code = decode_range(p, start, *end & ~1u, thumb, start);
    if (code.empty() || !standin::supported(code.front().decoded)) die(fmt::format("{} does not start natively", s.name));
    const std::string fn = "r_" + s.name;
    functions += routine_function(fn, code, "", fault);
    add_routine_blocks(blocks, code, fn);
  }
  for (const IwramRoutine& r : iwram_routines(p)) {
    const auto code = decode_range(p, r.start, r.end, r.thumb, r.dest);
    if (code.empty() || !standin::supported(code.front().decoded)) die(fmt::format("{} does not start natively", r.name));
    const std::string guard =
        fmt::format("  if (!t->verify_block_hash(m, 0x{:08x}u, {}, 0x{:016x}ull)) return corvanta::record_key(r);\n",
                    r.dest, r.end - r.start, image_hash(p, r.start, r.end));
    const std::string fn = "r_" + r.name;
    functions += routine_function(fn, code, guard, fault);
    add_routine_blocks(blocks, code, fn);
  }
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.key < b.key; });
  write_library(out_path, functions, blocks, false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  const bool with_fault = argc == 6 && std::string(argv[4]) == "--fault";
  if (argc != 4 && !with_fault) die("usage: blockgen one-instruction|ordinary PROGRAM.elf OUT.cpp [--fault KIND@KEY]");
  const Program program = read_elf(argv[2]);
  const std::optional<Fault> fault = with_fault ? std::optional(parse_fault(program, argv[5])) : std::nullopt;
  if (kind == "one-instruction")
    one_instruction_library(program, argv[3], fault);
  else if (kind == "ordinary")
    ordinary_library(program, argv[3], fault);
  else
    die("unknown library kind " + kind);
  return 0;
}
