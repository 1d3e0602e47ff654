// A linked guest program's symbols as a way of finding code (32-bit
// little-endian ELF):
//   - the assembler's mapping symbols ($a, $t, $d) mark ARM code, Thumb code
//     and data: every instruction of the code regions is found;
//   - a program placed after the cartridge header is entered through the
//     header's branch at the start of the cartridge, which is found too;
//   - iwram_NAME .. iwram_NAME_end with the absolute symbol iwram_NAME_dest
//     mark code the program copies to that IWRAM address: its instructions
//     are found at their running address with the image's bytes;
//   - hot_NAME .. hot_NAME_end mark routines, as do the IWRAM copies: each
//     is one routine of every instruction in its range, entered at its start
//     and after each call it makes.
#include <algorithm>
#include <cstring>
#include <optional>

#include "gba-core/src/decode.h"
#include "src/nativegen/find_code.h"
#include "src/common/text.h"
#include "src/platform/files.h"

namespace corvanta::nativegen {

namespace {

constexpr std::uint32_t kCartridgeStart = 0x08000000;
constexpr std::uint32_t kCartridgeEnd = 0x0E000000;  // the image and its mirrors

struct Symbol {
  std::string name;
  std::uint32_t value;
  bool absolute;
};

struct Program {
  std::map<std::uint32_t, std::vector<std::uint8_t>> sections;  // address -> bytes
  std::vector<Symbol> symbols;
  std::map<std::uint32_t, char> marks;  // address -> 'a', 't' or 'd'
};

struct Reader {
  const std::vector<std::uint8_t>& file;
  std::optional<std::string> error;

  template <class T>
  T load(std::size_t at) {
    T v{};
    if (at + sizeof(T) > file.size()) {
      if (!error) error = "truncated ELF file";
      return v;
    }
    std::memcpy(&v, file.data() + at, sizeof v);
    return v;
  }
};

Result<Program> parse_elf(const std::vector<std::uint8_t>& file) {
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF\x01\x01", 6) != 0)
    return fail("not a 32-bit little-endian ELF file");
  Reader in{file, {}};
  const auto shoff = in.load<std::uint32_t>(0x20);
  const auto shentsize = in.load<std::uint16_t>(0x2E);
  const auto shnum = in.load<std::uint16_t>(0x30);
  struct Section {
    std::uint32_t type, flags, addr, offset, size, link;
  };
  std::vector<Section> sections;
  for (unsigned i = 0; i < shnum && !in.error; ++i) {
    const std::size_t at = shoff + std::size_t{i} * shentsize;
    sections.push_back({in.load<std::uint32_t>(at + 4), in.load<std::uint32_t>(at + 8), in.load<std::uint32_t>(at + 12),
                        in.load<std::uint32_t>(at + 16), in.load<std::uint32_t>(at + 20), in.load<std::uint32_t>(at + 24)});
  }
  if (in.error) return fail_text(*in.error);
  Program program;
  constexpr std::uint32_t kProgBits = 1, kSymTab = 2, kAlloc = 2;
  for (const Section& s : sections) {
    if (s.type == kProgBits && (s.flags & kAlloc) && s.size > 0) {
      if (std::size_t{s.offset} + s.size > file.size()) return fail("section outside the file");
      program.sections[s.addr].assign(file.begin() + s.offset, file.begin() + s.offset + s.size);
    }
    if (s.type != kSymTab) continue;
    if (s.link >= sections.size()) return fail("symbol table without its string table");
    const Section& strtab = sections[s.link];
    if (std::size_t{s.offset} + s.size > file.size() || std::size_t{strtab.offset} + strtab.size > file.size())
      return fail("section outside the file");
    for (std::uint32_t at = s.offset; at + 16 <= s.offset + s.size; at += 16) {
      const std::uint32_t name_offset = in.load<std::uint32_t>(at);
      if (name_offset >= strtab.size) return fail("symbol name outside its string table");
      const char* name = reinterpret_cast<const char*>(file.data() + strtab.offset + name_offset);
      program.symbols.push_back({std::string(name, strnlen(name, strtab.size - name_offset)),
                                 in.load<std::uint32_t>(at + 4), in.load<std::uint16_t>(at + 14) == 0xFFF1});
    }
  }
  for (const Symbol& s : program.symbols) {
    if (s.name.size() >= 2 && s.name[0] == '$' && (s.name[1] == 'a' || s.name[1] == 't' || s.name[1] == 'd') &&
        (s.name.size() == 2 || s.name[2] == '.'))
      program.marks[s.value & ~1u] = s.name[1];
  }
  return program;
}

// The program's bytes at [address, address + length).
const std::uint8_t* bytes_at(const Program& p, std::uint32_t address, std::uint32_t length) {
  for (const auto& [start, bytes] : p.sections) {
    if (address >= start && std::uint64_t{address} + length <= std::uint64_t{start} + bytes.size())
      return bytes.data() + (address - start);
  }
  return nullptr;
}

std::optional<std::uint32_t> symbol(const Program& p, const std::string& name) {
  for (const Symbol& s : p.symbols)
    if (s.name == name) return s.value;
  return std::nullopt;
}

std::optional<bool> thumb_at(const Program& p, std::uint32_t address) {
  auto it = p.marks.upper_bound(address);
  if (it == p.marks.begin()) return std::nullopt;
  return std::prev(it)->second == 't';
}

struct Instruction {
  std::uint32_t key;
  std::uint32_t opcode;
  bool call;  // a BL, or the second half of a Thumb BL pair
};

// Decodes [start, end) of the program's image as code that runs at `run_at`
// + (address - start).
std::vector<Instruction> decode_range(const Program& p, std::uint32_t start, std::uint32_t end, bool thumb,
                                      std::uint32_t run_at) {
  std::vector<Instruction> out;
  const std::uint32_t size = thumb ? 2 : 4;
  // Code the CPU cannot fetch there (a mapping symbol or a copy's
  // destination off its state's alignment) holds no instructions: an odd
  // ARM address would read as a Thumb key.
  if (((start | run_at) & (size - 1)) != 0) return out;
  for (std::uint32_t a = start; a + size <= end; a += size) {
    const std::uint8_t* bytes = bytes_at(p, a, size);
    if (!bytes) break;
    const std::uint32_t pc = run_at + (a - start);
    std::uint32_t opcode = 0;
    std::memcpy(&opcode, bytes, size);
    const gba::DecodedInstruction d =
        thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), pc) : gba::decode_arm(opcode, pc);
    const bool call = d.kind == gba::Kind::LongBranchSuffix || (d.kind == gba::Kind::Branch && d.has(gba::kLink));
    out.push_back({pc | (thumb ? 1u : 0u), opcode, call});
  }
  return out;
}

// One routine of every instruction in `code`, entered at its start and
// after each call.
Routine make_routine(const std::vector<Instruction>& code) {
  Routine r;
  r.entry = code.front().key;
  for (std::size_t i = 0; i < code.size(); ++i) {
    r.body.emplace_back(code[i].key, code[i].opcode);
    if (code[i].call && i + 1 < code.size()) r.entries.push_back(code[i + 1].key);
  }
  std::sort(r.body.begin(), r.body.end());
  return r;
}

// Drops the sections placed in the cartridge whose bytes differ from the
// image's, noting each; returns their ranges.
std::vector<std::pair<std::uint32_t, std::uint32_t>> drop_foreign_sections(Program& p, std::span<const std::uint8_t> image,
                                                                           const std::filesystem::path& elf,
                                                                           CodeSet& code) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
  if (image.empty()) return dropped;
  for (auto it = p.sections.begin(); it != p.sections.end();) {
    const std::uint32_t start = it->first;
    const std::vector<std::uint8_t>& bytes = it->second;
    if (start < kCartridgeStart || start >= kCartridgeEnd) {
      ++it;
      continue;
    }
    const std::uint64_t offset = start & 0x01FFFFFFu;
    const bool same = offset + bytes.size() <= image.size() &&
                      std::equal(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
    if (same) {
      ++it;
      continue;
    }
    code.notes.push_back(fmt::format("Skipped {} at {:08x}: its bytes differ from the cartridge's",
                                     utf8_lossy(elf.native()), start));
    dropped.emplace_back(start, static_cast<std::uint32_t>(start + bytes.size()));
    it = p.sections.erase(it);
  }
  return dropped;
}

Result<void> add_program(const Program& p, CodeSet& code, SymbolKeys& labels,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& dropped) {
  // Every instruction of the code regions.
  for (auto it = p.marks.begin(); it != p.marks.end(); ++it) {
    if (it->second == 'd') continue;
    const auto next = std::next(it);
    std::uint32_t end = next != p.marks.end() ? next->first : 0xFFFFFFFF;
    for (const auto& [start, bytes] : p.sections)
      if (it->first >= start && it->first < start + bytes.size()) end = std::min<std::uint32_t>(end, start + bytes.size());
    for (const Instruction& ins : decode_range(p, it->first, end, it->second == 't', it->first))
      code.add(ins.key, ins.opcode, Way::Symbols);
  }
  // Routines, and the IWRAM copies' instructions.
  for (const Symbol& s : p.symbols) {
    const bool hot = s.name.starts_with("hot_");
    const bool iwram = s.name.starts_with("iwram_");
    if ((!hot && !iwram) || s.name.ends_with("_end") || s.name.ends_with("_dest")) continue;
    const auto end = symbol(p, s.name + "_end");
    const auto dest = iwram ? symbol(p, s.name + "_dest") : std::optional<std::uint32_t>(s.value & ~1u);
    if (!end || !dest) {
      return iwram ? fail("{0} needs {0}_end and {0}_dest", s.name) : fail("{0} needs {0}_end", s.name);
    }
    const std::uint32_t start = s.value & ~1u;
    if (std::any_of(dropped.begin(), dropped.end(), [&](const auto& d) { return start >= d.first && start < d.second; }))
      continue;  // in a skipped section
    const auto thumb = thumb_at(p, start);
    if (!thumb) return fail("no mapping symbol before {:08x}", start);
    const auto body = decode_range(p, start, *end & ~1u, *thumb, *dest);
    if (*end <= start || !bytes_at(p, start, (*end & ~1u) - start)) return fail("{} lies outside the program image", s.name);
    if (body.empty()) return fail("{} holds no instructions", s.name);
    if (iwram) {
      for (const Instruction& ins : body) code.add(ins.key, ins.opcode, Way::Symbols);
    }
    code.routines.push_back(make_routine(body));
  }
  // The labels.
  for (const Symbol& s : p.symbols) {
    if (s.name.empty() || s.name[0] == '$') continue;
    const auto thumb = s.absolute ? std::nullopt : thumb_at(p, s.value & ~1u);
    labels[s.name] = thumb ? (s.value & ~1u) | (*thumb ? 1u : 0u) : s.value;
  }
  return {};
}

}  // namespace

Result<SymbolKeys> add_elf_symbols(const std::filesystem::path& elf, std::span<const std::uint8_t> image, CodeSet& code) {
  auto file = platform::read_file(elf);
  if (!file) return std::unexpected(platform::cannot_read(file.error(), elf));
  auto program = parse_elf(*file);
  if (!program) return std::unexpected(platform::cannot_read(program.error(), elf));
  CodeSet found;
  SymbolKeys labels;
  const auto dropped = drop_foreign_sections(*program, image, elf, found);
  if (auto w = add_program(*program, found, labels, dropped); !w) return std::unexpected(platform::cannot_read(w.error(), elf));
  for (const auto& [ins, ways] : found.instructions) code.instructions[ins] |= ways;
  code.routines.insert(code.routines.end(), found.routines.begin(), found.routines.end());
  code.notes.insert(code.notes.end(), found.notes.begin(), found.notes.end());
  return labels;
}

}  // namespace corvanta::nativegen
