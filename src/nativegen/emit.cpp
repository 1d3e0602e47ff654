#include "src/nativegen/emit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "src/native/native_abi.h"
#include "src/nativegen/embedded_headers.h"
#include "src/nativegen/emit_block.h"
#include "src/nativegen/emit_instruction.h"

namespace corvanta::nativegen {

namespace {

using namespace gen;
using gba::Kind;

// Instructions that become one function: a routine, or a group of
// one-instruction blocks.
struct Piece {
  bool routine = false;
  std::vector<Ins> body;
  std::vector<std::uint32_t> keys;  // block records: a routine's entries, a group's keys in body order
};

constexpr std::size_t kGroupSize = 16;

bool runs_natively(const Ins& ins) { return ins.d.kind != Kind::Undefined; }

}  // namespace

bool known_fault_kind(std::string_view kind) { return fault_kind_known(kind); }

std::vector<LibrarySources> emit_libraries(const CodeSet& code, const EmitOptions& options) {
  const std::optional<Fault> fault = make_fault(options.fault);
  const std::size_t unit_limit = std::max<std::size_t>(options.unit_instructions, 1);

  // The pieces in order: routines first, then the lone instructions.
  std::vector<Piece> pieces;
  std::set<std::pair<std::uint32_t, std::uint32_t>> in_routines;
  if (options.kind == LibraryKind::Ordinary) {
    for (const Routine& routine : code.routines) {
      Piece piece;
      piece.routine = true;
      std::set<std::uint32_t> keys;
      for (const auto& [key, opcode] : routine.body) {
        Ins ins = decode(key, opcode);
        in_routines.insert({key, opcode});
        if (!runs_natively(ins)) continue;
        keys.insert(key);
        piece.body.push_back(ins);
      }
      if (keys.contains(routine.entry)) piece.keys.push_back(routine.entry);
      for (const std::uint32_t key : routine.entries)
        if (keys.contains(key) && std::find(piece.keys.begin(), piece.keys.end(), key) == piece.keys.end())
          piece.keys.push_back(key);
      if (!piece.keys.empty()) pieces.push_back(std::move(piece));
    }
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> singles;
  for (const auto& [instruction, ways] : code.instructions) singles.insert(instruction);
  if (options.kind == LibraryKind::OneInstruction)
    for (const Routine& routine : code.routines)
      for (const auto& instruction : routine.body) singles.insert(instruction);
  for (const auto& [key, opcode] : singles) {
    if (in_routines.contains({key, opcode})) continue;
    const Ins ins = decode(key, opcode);
    if (!runs_natively(ins)) continue;
    if (pieces.empty() || pieces.back().routine || pieces.back().body.size() == kGroupSize) pieces.emplace_back();
    pieces.back().body.push_back(ins);
    pieces.back().keys.push_back(key);
  }

  // Libraries of at most kMaxNativeBlocks records, units of at most
  // unit_limit instructions (a larger routine gets a unit of its own).
  std::vector<LibrarySources> libraries;
  struct Record {
    std::uint32_t key;
    std::string function;
  };
  std::vector<std::vector<Record>> records;
  std::size_t next_block = 0;
  std::size_t next_group = 0;
  for (const Piece& piece : pieces) {
    if (libraries.empty() || libraries.back().blocks + piece.keys.size() > kMaxNativeBlocks) {
      LibrarySources library;
      library.library_name = fmt::format("usa_{}.dll", libraries.size());
      libraries.push_back(std::move(library));
      records.emplace_back();
    }
    LibrarySources& library = libraries.back();
    if (library.units.empty() || library.units.back().instructions + piece.body.size() > unit_limit) {
      SourceUnit unit;
      unit.file_name = fmt::format("lib{}_unit{}.cpp", libraries.size() - 1, library.units.size());
      unit.text = unit_prologue();
      library.units.push_back(std::move(unit));
    }
    SourceUnit& unit = library.units.back();
    if (piece.routine) {
      const std::string name = fmt::format("b{}", next_block++);
      unit.text += routine_block(name, piece.body, fault);
      for (const std::uint32_t key : piece.keys) records.back().push_back({key, name});
    } else {
      std::vector<std::string> names;
      for (const std::uint32_t key : piece.keys) {
        names.push_back(fmt::format("b{}", next_block++));
        records.back().push_back({key, names.back()});
      }
      unit.text += group_blocks(fmt::format("g{}", next_group++), names, piece.body, fault);
    }
    unit.instructions += piece.body.size();
    library.blocks += piece.keys.size();
  }

  if (libraries.empty()) {
    LibrarySources library;
    library.library_name = "usa_0.dll";
    libraries.push_back(std::move(library));
    records.emplace_back();
  }
  for (std::size_t l = 0; l < libraries.size(); ++l) {
    LibrarySources& library = libraries[l];
    std::vector<Record>& table = records[l];
    std::stable_sort(table.begin(), table.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    std::string text =
        "// Generated export table; do not edit.\n"
        "#include \"native_abi.h\"\n"
        "#define B(n) extern \"C\" __attribute__((visibility(\"hidden\"))) std::uint32_t n(const "
        "corvanta::NativeCallbackTable*, gba::Machine*);\n";
    std::set<std::string> declared;
    for (const Record& record : table)
      if (declared.insert(record.function).second) text += fmt::format("B({})\n", record.function);
    text += "#define EXPORT __attribute__((visibility(\"default\")))\n";
    text += "extern \"C\" {\n";
    text += "EXPORT extern const std::uint32_t corvanta_native_api_version = 1;\n";
    if (options.kind == LibraryKind::OneInstruction)
      text += "EXPORT extern const std::uint32_t corvanta_native_rescue_v1 = 1;\n";
    text += fmt::format("EXPORT extern const std::uint64_t rcg_block_count = {};\n", table.size());
    text += fmt::format("EXPORT extern const corvanta::BlockRecord rcg_blocks[{}] = {{\n",
                        std::max<std::size_t>(table.size(), 1));
    for (const Record& record : table)
      text += fmt::format("{{0x{:08x}u, 0, {}}},\n", record.key, record.function);
    if (table.empty()) text += "{0, 0, nullptr},\n";
    text += "};\n}\n";
    library.exports.file_name = fmt::format("lib{}_exports.cpp", l);
    library.exports.text = std::move(text);
  }
  return libraries;
}

std::vector<std::pair<std::string, std::string>> support_headers() {
  return {{"native_abi.h", std::string(kNativeAbiHeaderText)}, {"block_runtime.h", std::string(kBlockRuntimeHeaderText)}};
}

}  // namespace corvanta::nativegen
