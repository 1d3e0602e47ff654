// The compiler's flags: which compiler takes GCC's own, and the objects of
// generated units as the builder's flags compile them, read back from their
// ELF headers: what a large library pays for in size beyond its code. No
// unit carries unwind tables (nothing unwinds through a block: the host
// calls it from noexcept code and it calls only noexcept host functions),
// and no routine is split into a hot part and a cold part that jumps back
// to it. The library's layout: the traced run's code first, in units of
// its own.
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/common/error.h"
#include "src/nativegen/compiler_flags.h"
#include "src/nativegen/emit.h"
#include "src/nativegen/find_code.h"
#include "src/nativegen/find_compiler.h"
#include "src/platform/files.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/native_profile.h"
#include "tests/support/scoped_env.h"

namespace corvanta::nativegen {
namespace {

// Compiler files in a folder that is also PATH: regular files, and links
// to them (target first).
struct FamilyCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // (name, target of a link; empty: a file)
  std::string program;
  std::vector<std::string> args;
  CompilerFamily family;
};

const FamilyCase kFamilyCases[] = {
    {"GccByName", {{"g++", ""}}, "g++", {}, CompilerFamily::Gcc},
    {"LinkToGcc", {{"x86_64-linux-gnu-g++-12", ""}, {"c++", "x86_64-linux-gnu-g++-12"}}, "c++", {"-O0"},
     CompilerFamily::Gcc},
    {"LinkToClang", {{"clang", ""}, {"c++", "clang"}}, "c++", {}, CompilerFamily::Other},
    {"Clang", {{"clang++", ""}}, "clang++", {}, CompilerFamily::Other},
    {"LauncherOfGcc", {{"ccache", ""}, {"g++-12", ""}}, "ccache", {"g++-12", "-O0"}, CompilerFamily::Gcc},
    {"LauncherOfClang", {{"ccache", ""}, {"clang++", ""}}, "ccache", {"clang++"}, CompilerFamily::Other},
    {"LauncherOfNothing", {{"ccache", ""}}, "ccache", {"g++"}, CompilerFamily::Other},
    {"WrapperWithFlags", {{"my-cxx", ""}, {"g++", ""}}, "my-cxx", {"-O0"}, CompilerFamily::Other},
};

// Units the traced run never entered skip GCC's jump threading, and only
// one-instruction units built by GCC (other compilers refuse its flags).
TEST(CompileArguments, FewerPassesOnlyForUntracedOneInstructionUnitsOfGcc) {
  struct Case {
    LibraryKind kind;
    CompilerFamily family;
    bool traced;
    bool fewer;
  };
  const Case cases[] = {
      {LibraryKind::OneInstruction, CompilerFamily::Gcc, false, true},
      {LibraryKind::OneInstruction, CompilerFamily::Gcc, true, false},
      {LibraryKind::OneInstruction, CompilerFamily::Other, false, false},
      {LibraryKind::Ordinary, CompilerFamily::Gcc, false, false},
  };
  for (const Case& c : cases) {
    const auto args = compile_arguments("u.cpp", "u.o", ".", c.kind, c.family, false, c.traced);
    const bool fewer = std::find(args.begin(), args.end(), "-fno-thread-jumps") != args.end();
    EXPECT_EQ(fewer, c.fewer) << static_cast<int>(c.kind) << " " << static_cast<int>(c.family) << " " << c.traced;
  }
}

class Family : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Family, OnlyGccTakesItsOwnFlags) {
  const FamilyCase& c = GetParam();
  const testing::ScratchDir dir;
  for (const auto& [name, target] : c.files) {
    if (target.empty())
      dir.write(name, "#!/bin/sh\n");
    else
      std::filesystem::create_symlink(target, dir / name);
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  const testing::ScopedEnv path("PATH", dir.path().c_str());
  EXPECT_EQ(compiler_family(dir / c.program, c.args), c.family);
}

INSTANTIATE_TEST_SUITE_P(Table, Family, ::testing::ValuesIn(kFamilyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A relocatable object's section names and its symbols' names.
struct ObjectNames {
  std::vector<std::string> sections;
  std::vector<std::string> symbols;
};

template <typename T>
bool read_at(std::span<const std::uint8_t> bytes, std::uint64_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

std::string name_at(std::span<const std::uint8_t> bytes, const Elf64_Shdr& table, std::uint32_t offset) {
  if (offset >= table.sh_size || table.sh_offset + table.sh_size > bytes.size()) return {};
  const char* start = reinterpret_cast<const char*>(bytes.data() + table.sh_offset + offset);
  return std::string(start, strnlen(start, table.sh_size - offset));
}

Result<ObjectNames> object_names(const std::filesystem::path& object) {
  const auto file = platform::read_file(object);
  if (!file) return std::unexpected(file.error());
  const std::span<const std::uint8_t> bytes(*file);
  Elf64_Ehdr header;
  if (!read_at(bytes, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64)
    return fail_text(object.string() + " is no 64-bit ELF object");
  std::vector<Elf64_Shdr> sections(header.e_shnum);
  for (std::size_t i = 0; i < sections.size(); ++i)
    if (!read_at(bytes, header.e_shoff + i * sizeof(Elf64_Shdr), sections[i]) || header.e_shstrndx >= sections.size())
      return fail_text(object.string() + " has a cut section table");
  ObjectNames names;
  for (const Elf64_Shdr& section : sections) {
    names.sections.push_back(name_at(bytes, sections[header.e_shstrndx], section.sh_name));
    if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
    for (std::uint64_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      if (!read_at(bytes, section.sh_offset + at, symbol)) return fail_text(object.string() + " is cut");
      names.symbols.push_back(name_at(bytes, sections[section.sh_link], symbol.st_name));
    }
  }
  return names;
}

// The code of `image` as the static walk and a traced run of `frames`
// frames with no key pressed find it.
Result<CodeSet> walked_and_traced(std::span<const std::uint8_t> image, const testing::ScratchDir& dir,
                                  std::uint64_t frames) {
  CodeSet code;
  find_static(image, code);
  TraceOptions trace;
  trace.frames = frames;
  trace.input = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  if (auto ran = trace_run(image, trace, code); !ran) return std::unexpected(ran.error());
  return code;
}

std::string kind_name(const ::testing::TestParamInfo<LibraryKind>& info) {
  return info.param == LibraryKind::Ordinary ? "Ordinary" : "OneInstruction";
}

class UnitObjects : public ::testing::TestWithParam<LibraryKind> {};

TEST_P(UnitObjects, CarryNoUnwindTablesAndNoColdParts) {
  // A program whose routines loop, call and check their cycle deadline on
  // paths marked unlikely: the paths a compiler would move apart.
  const testing::AcceptedCartridge cartridge("ng_straight_run.gba");
  const testing::ScratchDir dir;
  const auto found = walked_and_traced(cartridge.bytes(), dir, 4);
  ASSERT_TRUE(found) << found.error().message;
  const CodeSet& code = *found;
  EmitOptions options;
  options.kind = GetParam();
  const auto library = testing::compile_library(emit_libraries(code, options), dir.path(), GetParam());
  ASSERT_TRUE(library) << library.error().message;

  const auto entries = platform::list_directory(dir.path());
  ASSERT_TRUE(entries);
  std::size_t objects = 0;
  for (const auto& entry : *entries) {
    if (!entry.name.ends_with(".o")) continue;
    ++objects;
    SCOPED_TRACE(entry.name);
    const auto names = object_names(entry.path);
    ASSERT_TRUE(names) << names.error().message;
    for (const std::string& section : names->sections) EXPECT_NE(section, ".eh_frame");
    for (const std::string& symbol : names->symbols)
      EXPECT_FALSE(symbol.ends_with(".cold")) << symbol << " is a routine's part moved apart";
  }
  EXPECT_GE(objects, 2u) << "a unit and the export table";
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnitObjects, ::testing::Values(LibraryKind::OneInstruction, LibraryKind::Ordinary),
                         kind_name);

// The traced run's code sits together at the start of the library, ahead
// of the code it never ran: a run's instructions then span a few pages of
// code instead of the whole library. Each one-instruction block is a stub
// beside its group's function, so the stubs' order is the functions'; a
// routine's keys enter its one function.
class LibraryLayout : public ::testing::TestWithParam<LibraryKind> {};

TEST_P(LibraryLayout, TracedCodeComesFirst) {
  const testing::AcceptedCartridge cartridge("ng_straight_run.gba");
  const testing::ScratchDir dir;
  const auto found = walked_and_traced(cartridge.bytes(), dir, 2);
  ASSERT_TRUE(found) << found.error().message;
  const CodeSet& code = *found;
  std::set<std::uint32_t> traced, untraced;
  for (const auto& [instruction, ways] : code.instructions)
    ((ways & way_bit(Way::Trace)) != 0 ? traced : untraced).insert(instruction.first);
  EmitOptions options;
  options.kind = GetParam();
  const auto sources = emit_libraries(code, options);
  // A one-instruction unit holds the traced run's code or none of it: its
  // flags follow (compile_arguments).
  if (options.kind == LibraryKind::OneInstruction) {
    const std::regex instruction("// ([0-9a-f]{8}): ");
    for (const SourceUnit& unit : sources.at(0).units) {
      std::size_t ran = 0, all = 0;
      for (auto it = std::sregex_iterator(unit.text.begin(), unit.text.end(), instruction); it != std::sregex_iterator();
           ++it, ++all) {
        const std::uint32_t pc = static_cast<std::uint32_t>(std::stoul((*it)[1].str(), nullptr, 16));
        ran += traced.contains(pc) || traced.contains(pc | 1u) ? 1 : 0;
      }
      EXPECT_GT(all, 0u) << unit.file_name;
      EXPECT_EQ(ran, unit.traced ? all : 0) << unit.file_name;
    }
  }
  const auto library = testing::compile_library(sources, dir.path(), options.kind);
  ASSERT_TRUE(library) << library.error().message;

  std::uintptr_t last_traced = 0, first_untraced = UINTPTR_MAX;
  std::size_t seen_traced = 0, seen_untraced = 0;
  for (const auto& [key, entry] : testing::library_entries(library->string())) {
    if (traced.contains(key)) {
      last_traced = std::max(last_traced, entry);
      ++seen_traced;
    } else if (untraced.contains(key)) {
      first_untraced = std::min(first_untraced, entry);
      ++seen_untraced;
    }
  }
  ASSERT_GT(seen_traced, 0u);
  ASSERT_GT(seen_untraced, 0u) << "the run should leave code unrun";
  EXPECT_LT(last_traced, first_untraced);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LibraryLayout, ::testing::Values(LibraryKind::OneInstruction, LibraryKind::Ordinary),
                         kind_name);

}  // namespace
}  // namespace corvanta::nativegen
