#include "src/nativegen/compiler_flags.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

std::vector<std::string> compile_options(LibraryKind kind, CompilerFamily family, bool large, bool traced) {
  // No debug information, no warnings. The level by kind, measured on the
  // demo's blocks (compiler CPU seconds per 10,000 guest instructions, run
  // time against mode interp on a CPU-bound guest): routines keep registers
  // and clock in locals, which only -O1 and up hold in host registers
  // (-Og 50 s, ratio 0.69; -O1 73 s, 0.47; -O2 120 s, 0.38), so -O2;
  // one-instruction blocks are a small part of a step (-Og 23 s, -O1 35 s,
  // -O2 41 s), so -O1 for its scalar context at a modest cost. A routine
  // of more than a unit's instructions takes -O1 too.
  // Sibling calls at every level: a one-instruction block goes on to the
  // next key's block as a jump, not a call that grows the stack.
  const bool o2 = kind == LibraryKind::Ordinary && !large;
  std::vector<std::string> args = {"-std=c++20", o2 ? "-O2" : "-O1", "-foptimize-sibling-calls", "-g0", "-w",
                                   "-fPIC", "-fvisibility=hidden", "-fno-exceptions", "-fno-rtti",
                                   // Nothing unwinds through a block: the host calls it from noexcept code
                                   // and it calls only noexcept host functions. Unwind tables were 4 % of
                                   // ordinary objects and 6 % of one-instruction objects.
                                   "-fno-asynchronous-unwind-tables"};
  // GCC's own flag at -O2 (another compiler refuses it): routines stay
  // whole. Split, each path to a cold call went apart with a jump there
  // and one back: 6 % of the objects, at the same instructions run.
  // (Figures from ten units of the large test cartridge.) Left out for
  // what they cost at run time on a CPU-bound guest: -fno-align-jumps and
  // -fno-align-loops (2 % smaller, 4 % slower), -fno-thread-jumps (3 %
  // smaller, a tenth of the compile, 5 % more instructions run), and
  // -fcrossjumping at -O1 (identical exit tails shared: 7 % less code, 1 %
  // more instructions).
  if (family == CompilerFamily::Gcc && o2) args.emplace_back("-fno-reorder-blocks-and-partition");
  // One-instruction units the traced run never entered (most of a game's
  // code) skip GCC's jump threading: on units of the large test cartridge
  // 8 % less compile time for 5 % larger objects, where it costs the
  // stepping nothing that was measured.
  if (family == CompilerFamily::Gcc && kind == LibraryKind::OneInstruction && !traced)
    args.insert(args.end(), {"-fno-tree-dominator-opts", "-fno-thread-jumps"});
  return args;
}

std::vector<std::string> compile_arguments(const fs::path& source, const fs::path& object,
                                           const fs::path& include_dir, LibraryKind kind, CompilerFamily family,
                                           bool large, bool traced) {
  auto args = compile_options(kind, family, large, traced);
  args.insert(args.end(), {"-I", include_dir.string(), "-c", source.string(), "-o", object.string()});
  return args;
}

namespace {
// A unit above the largest unit holds one routine of its own, whose compile
// time grows steeply with its size at -O2.
bool large_unit(const SourceUnit& unit) { return unit.instructions > EmitOptions{}.unit_instructions; }
}  // namespace

std::vector<std::string> unit_compile_options(const SourceUnit& unit, LibraryKind kind, CompilerFamily family) {
  return compile_options(kind, family, large_unit(unit), unit.traced);
}

std::vector<std::string> unit_compile_arguments(const SourceUnit& unit, const fs::path& source, const fs::path& object,
                                                const fs::path& include_dir, LibraryKind kind, CompilerFamily family) {
  return compile_arguments(source, object, include_dir, kind, family, large_unit(unit), unit.traced);
}

std::vector<std::string> link_arguments(const std::vector<fs::path>& objects, const fs::path& library) {
  // No symbol table beyond the dynamic one, and the export table's relative
  // relocations packed (GNU ld older than 2.38 warns and ignores the
  // option): unpacked, the two take a quarter of a large library.
  std::vector<std::string> args = {"-shared", "-s", "-Wl,-z,pack-relative-relocs", "-o", library.string()};
  for (const auto& object : objects) args.push_back(object.string());
  return args;
}

}  // namespace corvanta::nativegen
