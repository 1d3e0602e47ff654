// The ELF reader of corvanta-native (--symbols). An input that begins as an
// ELF file is read as it is; any other input patches a small linked program
// (ARM and Thumb code with mapping symbols, a hot_ routine and an iwram_
// copy), three bytes a patch: an offset (16 bits) and the new byte. A
// program that is taken adds symbol instructions (a Thumb opcode fits in 16
// bits) and routines with bodies; one that is refused says which file.
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/nativegen/find_code.h"

using namespace corvanta;
using namespace corvanta::nativegen;

namespace {

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

std::vector<std::uint8_t> linked_program() {
  constexpr std::uint32_t kText = 0x080000C0;
  // ARM: mov r0, #0; bl +0; bx lr. Thumb: movs r0, #1; bx lr; movs r1, #2;
  // bx lr. Data after it.
  const std::uint32_t arm[] = {0xE3A00000, 0xEB000000, 0xE12FFF1E};
  const std::uint16_t thumb[] = {0x2001, 0x4770, 0x2102, 0x4770};
  std::vector<std::uint8_t> text(sizeof arm + sizeof thumb + 4, 0xAB);
  std::memcpy(text.data(), arm, sizeof arm);
  std::memcpy(text.data() + sizeof arm, thumb, sizeof thumb);
  const std::uint32_t thumb_at = kText + sizeof arm, data_at = thumb_at + sizeof thumb;

  struct Sym {
    std::string_view name;
    std::uint32_t value;
    std::uint16_t section;
  };
  const Sym symbols[] = {{"", 0, 0},
                         {"$a", kText, 1},
                         {"$t", thumb_at, 1},
                         {"$d", data_at, 1},
                         {"hot_start", kText, 1},
                         {"hot_start_end", thumb_at, 1},
                         {"iwram_copy", thumb_at | 1, 1},
                         {"iwram_copy_end", data_at, 1},
                         {"iwram_copy_dest", 0x03000000, 0xFFF1},
                         {"main", kText, 1}};
  std::string strtab(1, '\0');
  std::vector<std::uint8_t> symtab;
  for (const Sym& s : symbols) {
    std::vector<std::uint8_t> entry(16, 0);
    put32(entry, 0, s.name.empty() ? 0 : static_cast<std::uint32_t>(strtab.size()));
    put32(entry, 4, s.value);
    put16(entry, 14, s.section);
    if (!s.name.empty()) strtab.append(s.name).push_back('\0');
    symtab.insert(symtab.end(), entry.begin(), entry.end());
  }

  std::vector<std::uint8_t> file(52, 0);
  const std::uint8_t ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::memcpy(file.data(), ident, sizeof ident);
  const auto append = [&](const auto& bytes) {
    const auto at = static_cast<std::uint32_t>(file.size());
    file.insert(file.end(), std::begin(bytes), std::end(bytes));
    return at;
  };
  const std::uint32_t text_off = append(text), symtab_off = append(symtab), strtab_off = append(strtab);
  const auto shoff = static_cast<std::uint32_t>(file.size());
  file.resize(file.size() + 4 * 40, 0);
  const auto section = [&](unsigned i, std::uint32_t type, std::uint32_t flags, std::uint32_t addr, std::uint32_t off,
                           std::uint32_t size, std::uint32_t link) {
    const std::size_t at = shoff + i * 40;
    put32(file, at + 4, type);
    put32(file, at + 8, flags);
    put32(file, at + 12, addr);
    put32(file, at + 16, off);
    put32(file, at + 20, size);
    put32(file, at + 24, link);
  };
  section(1, 1, 6, kText, text_off, static_cast<std::uint32_t>(text.size()), 0);
  section(2, 2, 0, 0, symtab_off, static_cast<std::uint32_t>(symtab.size()), 3);
  section(3, 3, 0, 0, strtab_off, static_cast<std::uint32_t>(strtab.size()), 0);
  put32(file, 0x20, shoff);
  put16(file, 0x2E, 40);
  put16(file, 0x30, 4);
  return file;
}

Result<SymbolKeys> read(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, CodeSet& code) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return add_elf_symbols(path, code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  static const std::vector<std::uint8_t> program = linked_program();
  const std::filesystem::path path = scratch.path() / "program.elf";
  static const bool template_taken = [&] {
    CodeSet code;
    auto labels = read(path, program, code);
    return labels && labels->contains("main") && code.routines.size() == 2;
  }();
  FUZZ_CHECK(template_taken);

  std::vector<std::uint8_t> bytes;
  if (size >= 4 && std::memcmp(data, "\x7f" "ELF", 4) == 0) {
    bytes.assign(data, data + size);
  } else {
    bytes = program;
    for (std::size_t i = 0; i + 3 <= size; i += 3)
      bytes[(data[i] | (data[i + 1] << 8)) % bytes.size()] = data[i + 2];
  }
  CodeSet code;
  auto labels = read(path, bytes, code);
  if (!labels) {
    FUZZ_CHECK(labels.error().message.starts_with("Cannot read "));
    return 0;
  }
  for (const auto& [instruction, ways] : code.instructions) {
    FUZZ_CHECK(ways == way_bit(Way::Symbols));
    if (key_is_thumb(instruction.first)) FUZZ_CHECK(instruction.second <= 0xFFFFu);
  }
  for (const Routine& routine : code.routines) FUZZ_CHECK(!routine.body.empty());
  return 0;
}
