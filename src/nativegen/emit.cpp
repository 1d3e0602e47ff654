#include "src/nativegen/emit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>
#include <tuple>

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
  // Code the traced run ran: its functions sit together in the library, so
  // that a run's code spans fewer pages and cache lines.
  bool hot = false;
};

// One-instruction blocks per group function. A step within its group goes
// on by a jump; to another group's block it leaves through a lookup, an
// entry stub and the other group's prologue. On the large test cartridge 64
// to a group stepped 8 % cheaper than 16 at the same compile time and
// library size; 256, with the code in key order, gained nothing and cost 39 %
// more compile time. Groups of an ordinary library hold only the
// instructions outside routines. The traced run's code (`hot`), laid out in
// the order it ran (see layout_pieces), takes 256 to a one-instruction
// group: a larger group keeps more calls and returns inside it. On the
// large test cartridge 256 stepped 7 % cheaper than 64 at the same build
// time; 1,024 gained 3 % more and made the build 25 % longer, its hot groups
// compiling last. A profile without a traced run (the static walk alone)
// takes 256 for all its code too: on the game-shaped program (8 code
// files) its run stepped 3 to 4 % cheaper than with 64 (two runs of pinned
// pairs against each other), the groups compiled without jump threading
// (see compiler_flags.cpp); its build's compiler CPU, measured on a loaded
// machine, was 11 % less in one pair of builds and 10 % more in another
// (384 s against 432 s; 422 s against 384 s, the two built side by side).
constexpr std::size_t group_size(LibraryKind kind, bool hot, bool untraced) {
  if (kind != LibraryKind::OneInstruction) return 16;
  return hot || untraced ? 256 : 64;
}

// An undefined instruction goes to the interpreter; one of condition NV
// never runs on this CPU, so its block only moves on.
bool runs_natively(const Ins& ins) { return ins.d.kind != Kind::Undefined || ins.d.cond == gba::kCondNever; }

// Keys that get blocks: the cartridge ROM (whose code changes only with the
// image) and the work RAMs (whose blocks guard their bytes). Code in video,
// palette or object memory, save memory, the BIOS or the open bus is left
// to the interpreter.
bool key_gets_block(std::uint32_t key) {
  const std::uint32_t region = key >> 24;
  return region == 0x02 || region == 0x03 || (region >= 0x08 && region <= 0x0D);
}

// The pieces in order: routines first, then the lone instructions. Every
// key of a routine's body is an entry, so a routine that stopped anywhere
// (a yield, a guard) resumes natively there. Asks `options.stop` every few
// thousand instructions: nothing when it says stop.
std::optional<std::vector<Piece>> layout_pieces(const CodeSet& code, const EmitOptions& options) {
  std::size_t asked = 0;
  const auto stopping = [&] { return (++asked & 0xFFF) == 0 && options.stop && options.stop(); };
  // Code the traced run ran is hot (see Piece::hot).
  const auto traced = [&](const std::pair<std::uint32_t, std::uint32_t>& instruction) {
    const auto found = code.instructions.find(instruction);
    return found != code.instructions.end() && (found->second & way_bit(Way::Trace)) != 0;
  };
  std::vector<Piece> pieces;
  std::set<std::pair<std::uint32_t, std::uint32_t>> in_routines;
  if (options.kind == LibraryKind::Ordinary) {
    for (const Routine& routine : code.routines) {
      Piece piece;
      piece.routine = true;
      std::set<std::uint32_t> keys;
      for (const auto& [key, opcode] : routine.body) {
        if (stopping()) return std::nullopt;
        if (!key_gets_block(key)) continue;
        Ins ins = decode(key, opcode);
        gen::fold_literal(ins, code.image);
        in_routines.insert({key, opcode});
        piece.hot = piece.hot || traced({key, opcode});
        if (!runs_natively(ins)) continue;
        keys.insert(key);
        piece.body.push_back(ins);
      }
      if (keys.contains(routine.entry)) piece.keys.push_back(routine.entry);
      for (const std::uint32_t key : routine.entries)
        if (keys.contains(key) && std::find(piece.keys.begin(), piece.keys.end(), key) == piece.keys.end())
          piece.keys.push_back(key);
      std::set<std::uint32_t> listed(piece.keys.begin(), piece.keys.end());
      for (const Ins& ins : piece.body)
        if (listed.insert(ins.key).second) piece.keys.push_back(ins.key);
      if (!piece.keys.empty()) pieces.push_back(std::move(piece));
    }
  }
  // The lone instructions in key order, once each (the code set's are in
  // order already).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> singles;
  singles.reserve(code.instructions.size());
  for (const auto& [instruction, ways] : code.instructions) singles.push_back(instruction);
  if (options.kind == LibraryKind::OneInstruction && !code.routines.empty()) {
    for (const Routine& routine : code.routines)
      singles.insert(singles.end(), routine.body.begin(), routine.body.end());
    std::sort(singles.begin(), singles.end());
    singles.erase(std::unique(singles.begin(), singles.end()), singles.end());
  }
  // Instructions the traced run ran go first, in groups of their own, in
  // the order the run first executed them (code.trace_order): a caller and
  // the callees it ran share groups, so that calls and returns mostly stay
  // within one group and the run's code is fetched more in sequence. The
  // cartridge's come before the work RAMs', never in one group with them (a
  // group holding a RAM key may not go on by itself while any RAM key's
  // block is cleared or named twice: see rt::own_group); traced ones
  // missing from the order follow each part's ordered ones in key order.
  // The rest follow in key order, the work RAMs' groups apart too.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> first_step;
  for (std::size_t i = 0; i < code.trace_order.size(); ++i) first_step.emplace(code.trace_order[i], i);
  const auto first_cold = std::stable_partition(singles.begin(), singles.end(), traced);
  const bool untraced = first_cold == singles.begin();
  // (in RAM, first step's place, instruction): distinct, the unordered
  // ones sharing the place past the last.
  std::vector<std::tuple<bool, std::size_t, std::pair<std::uint32_t, std::uint32_t>>> ranked;
  for (auto at = singles.begin(); at != first_cold; ++at) {
    const auto step = first_step.find(*at);
    ranked.emplace_back(key_in_ram(at->first), step != first_step.end() ? step->second : first_step.size(), *at);
  }
  std::sort(ranked.begin(), ranked.end());
  for (std::size_t i = 0; i < ranked.size(); ++i) singles[i] = std::get<2>(ranked[i]);
  for (auto at = singles.begin(); at != singles.end(); ++at) {
    if (stopping()) return std::nullopt;
    const auto [key, opcode] = *at;
    if (in_routines.contains({key, opcode}) || !key_gets_block(key)) continue;
    Ins ins = decode(key, opcode);
    gen::fold_literal(ins, code.image);
    if (!runs_natively(ins)) continue;
    const bool hot = at < first_cold;
    if (pieces.empty() || pieces.back().routine || pieces.back().hot != hot ||
        key_in_ram(pieces.back().keys.back()) != key_in_ram(key) ||
        pieces.back().body.size() == group_size(options.kind, hot, untraced)) {
      pieces.emplace_back();
      pieces.back().hot = hot;
    }
    pieces.back().body.push_back(ins);
    pieces.back().keys.push_back(key);
  }
  return pieces;
}

// The export unit up to the fallback's declarations: the library's
// constants, then the table's two forms. Each row holds its entry point as
// the distance from the table's start (kNativeTableForm). On the ELF targets
// the entry stubs know, the table is assembler data in a top-level asm
// statement, constant data the linker resolves: a C++ initializer of half a
// million addresses costs the compiler gigabytes of memory, and could not
// hold distances between symbols. Elsewhere a constructor fills the table
// from a C++ initializer of the block functions, whose declarations (B
// lines) follow.
std::string export_table_prologue(LibraryKind kind, std::size_t records) {
  std::string text =
      "// Generated export table; do not edit.\n"
      "#include \"native_abi.h\"\n"
      "#define EXPORT __attribute__((visibility(\"default\")))\n"
      "extern \"C\" {\n"
      "EXPORT extern const std::uint32_t corvanta_native_api_version = 1;\n";
  text += fmt::format("EXPORT extern const std::uint32_t corvanta_native_layout = 0x{:08x}u;\n", kNativeLayout);
  text += fmt::format("EXPORT extern const std::uint32_t corvanta_native_table_form = {};\n", kNativeTableForm);
  if (kind == LibraryKind::OneInstruction) text += "EXPORT extern const std::uint32_t corvanta_native_rescue_v1 = 1;\n";
  text += fmt::format("EXPORT extern const std::uint64_t rcg_block_count = {};\n}}\n", records);
  const std::size_t rows = std::max<std::size_t>(records, 1);
  text += "#if defined(__ELF__) && (defined(__x86_64__) || defined(__aarch64__))\n"
          "#define R(k, f) \".long \" #k \", 0\\n.quad \" #f \" - rcg_blocks\\n\"\n"
          "#define TABLE_BEGIN asm(\".pushsection .rodata,\\\"a\\\"\\n.balign 8\\n.globl rcg_blocks\\n"
          ".type rcg_blocks, %object\\nrcg_blocks:\\n\"\n";
  text += fmt::format("#define TABLE_END \".size rcg_blocks, {}\\n.popsection\\n\");\n", rows * sizeof(BlockRecord));
  text += "#else\n"
          "#define B(n) extern \"C\" __attribute__((visibility(\"hidden\"))) std::uint32_t n(const "
          "corvanta::NativeCallbackTable*, gba::Machine*);\n";
  return text;
}

// After the declarations: the fallback's table, then the rows of both.
std::string export_table_middle(std::size_t records) {
  return fmt::format(
      "extern \"C\" {{\nEXPORT corvanta::BlockRecord rcg_blocks[{0}];\n}}\n"
      "#define R(k, f) {{k, reinterpret_cast<const void*>(f)}},\n"
      "#define TABLE_BEGIN static const struct {{ std::uint32_t key; const void* entry; }} rcg_rows[{0}] = {{\n"
      "#define TABLE_END }}; \\\n"
      "  __attribute__((constructor)) static void rcg_fill() {{ \\\n"
      "    for (std::size_t i = 0; i < {0}; ++i) \\\n"
      "      rcg_blocks[i] = {{rcg_rows[i].key, 0, reinterpret_cast<const char*>(rcg_rows[i].entry) - \\\n"
      "                                            reinterpret_cast<const char*>(rcg_blocks)}}; \\\n"
      "  }}\n"
      "#endif\n"
      "TABLE_BEGIN\n",
      std::max<std::size_t>(records, 1));
}

// Where each piece goes: its library (at most kMaxNativeBlocks records
// each) and the number of its first block function (b{N}: a routine takes
// one name, a group one per key).
struct Placement {
  std::size_t library = 0;
  std::size_t first_block = 0;
};

std::vector<Placement> place_pieces(const std::vector<Piece>& pieces) {
  std::vector<Placement> places;
  places.reserve(pieces.size());
  std::size_t library = 0, in_library = 0, next_block = 0;
  for (const Piece& piece : pieces) {
    if (!places.empty() && in_library + piece.keys.size() > kMaxNativeBlocks) {
      ++library;
      in_library = 0;
    }
    in_library += piece.keys.size();
    places.push_back({library, next_block});
    next_block += piece.routine ? 1 : piece.keys.size();
  }
  return places;
}


// Per library, the blocks other blocks may enter without the lookup, each
// key with exactly one block among all pieces: the routine blocks its
// routines may call directly, with their names, and the one-instruction
// blocks of its groups, by number.
struct OwnBlocks {
  std::vector<gen::DirectCallees> callees;
  std::vector<gen::LibraryBlocks> singles;
};

OwnBlocks own_blocks(const std::vector<Piece>& pieces, const std::vector<Placement>& places) {
  std::vector<std::uint32_t> keys;  // every block's key, sorted
  for (const Piece& piece : pieces) keys.insert(keys.end(), piece.keys.begin(), piece.keys.end());
  std::sort(keys.begin(), keys.end());
  const auto one_block = [&](std::uint32_t key) {
    const auto [from, to] = std::equal_range(keys.begin(), keys.end(), key);
    return to - from == 1;
  };
  const std::size_t libraries = places.empty() ? 0 : places.back().library + 1;
  OwnBlocks own{std::vector<gen::DirectCallees>(libraries), std::vector<gen::LibraryBlocks>(libraries)};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t library = places[i].library;
    if (pieces[i].routine) {
      const std::string name = block_name(places[i].first_block);
      for (const std::uint32_t key : pieces[i].keys)
        if (one_block(key)) own.callees[library].emplace(key, name);
      continue;
    }
    for (std::size_t k = 0; k < pieces[i].keys.size(); ++k)
      if (one_block(pieces[i].keys[k])) own.singles[library].by_key.emplace_back(pieces[i].keys[k], places[i].first_block + k);
  }
  for (gen::LibraryBlocks& singles : own.singles) std::sort(singles.by_key.begin(), singles.by_key.end());
  return own;
}

// The streaming emission, with a fault planted or none.
Result<EmitSummary> emit_sources(const CodeSet& code, const EmitOptions& options, const std::optional<Fault>& fault,
                                 const SourceSink& sink) {
  const std::size_t unit_limit = std::max<std::size_t>(options.unit_instructions, 1);
  const auto laid_out = layout_pieces(code, options);
  if (!laid_out) return fail("Stopped");
  const std::vector<Piece>& pieces = *laid_out;
  if (options.stop && options.stop()) return fail("Stopped");
  const std::vector<Placement> places = place_pieces(pieces);
  const OwnBlocks own = own_blocks(pieces, places);
  gen::Leaves leaves;
  for (const Piece& piece : pieces)
    if (piece.routine && piece.keys.front() == piece.body.front().key && gen::inlinable_leaf(piece.body))
      leaves.emplace(piece.keys.front(), &piece.body);

  // Units of at most unit_limit instructions (a larger routine gets a unit
  // of its own).
  struct Record {
    std::uint32_t key;
    std::string function;
  };
  EmitSummary summary;
  std::vector<std::uint32_t> block_keys;
  std::vector<Record> records;  // of the library being filled
  std::optional<SourceUnit> unit;
  std::size_t units_in_library = 0;
  std::size_t next_group = 0;

  auto flush_unit = [&]() -> Result<void> {
    if (!unit) return {};
    const std::size_t library = summary.library_names.size() - 1;
    EmittedSource source{library, summary.library_names.back(), false, std::move(*unit), 0};
    unit.reset();
    ++summary.units;
    return sink(std::move(source));
  };
  auto finish_library = [&]() -> Result<void> {
    if (auto r = flush_unit(); !r) return r;
    const std::size_t library = summary.library_names.size() - 1;
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) { return a.key < b.key; });
    std::string text = export_table_prologue(options.kind, records.size());
    std::set<std::string> declared;
    for (const Record& record : records)
      if (declared.insert(record.function).second) text += fmt::format("B({})\n", record.function);
    text += export_table_middle(records.size());
    for (const Record& record : records) text += fmt::format("R(0x{:08x}, {})\n", record.key, record.function);
    if (records.empty()) text += "R(0, rcg_blocks)\n";
    text += "TABLE_END\n";
    EmittedSource exports{library, summary.library_names.back(), true,
                          SourceUnit{fmt::format("lib{}_exports.cpp", library), std::move(text), 0},
                          summary.library_blocks.back()};
    records.clear();
    return sink(std::move(exports));
  };
  auto start_library = [&] {
    summary.library_names.push_back(fmt::format("usa_{}.dll", summary.library_names.size()));
    summary.library_blocks.push_back(0);
    units_in_library = 0;
  };

  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece& piece = pieces[i];
    if (summary.library_names.size() != places[i].library + 1) {
      if (!summary.library_names.empty())
        if (auto r = finish_library(); !r) return std::unexpected(r.error());
      start_library();
    }
    const bool other_groups = unit && !piece.routine && unit->traced != piece.hot;
    if (unit && (unit->instructions + piece.body.size() > unit_limit || other_groups))
      if (auto r = flush_unit(); !r) return std::unexpected(r.error());
    if (!unit) {
      unit.emplace();
      unit->file_name = fmt::format("lib{}_unit{}.cpp", summary.library_names.size() - 1, units_in_library++);
      unit->text = unit_prologue();
    }
    if (piece.routine) {
      const std::string name = block_name(places[i].first_block);
      unit->text += routine_block(name, piece.body, fault, own.callees.at(places[i].library), leaves, piece.hot);
      for (const std::uint32_t key : piece.keys) records.push_back({key, name});
    } else {
      std::vector<std::string> names;
      for (std::size_t k = 0; k < piece.keys.size(); ++k) {
        names.push_back(block_name(places[i].first_block + k));
        records.push_back({piece.keys[k], names.back()});
      }
      unit->text += group_blocks(fmt::format("g{}", next_group++), names, piece.body, fault, own.singles.at(places[i].library),
                                 piece.hot);
    }
    block_keys.insert(block_keys.end(), piece.keys.begin(), piece.keys.end());
    unit->instructions += piece.body.size();
    unit->traced = unit->traced || piece.hot;
    summary.library_blocks.back() += piece.keys.size();
  }
  if (summary.library_names.empty()) start_library();
  if (auto r = finish_library(); !r) return std::unexpected(r.error());
  std::sort(block_keys.begin(), block_keys.end());
  block_keys.erase(std::unique(block_keys.begin(), block_keys.end()), block_keys.end());
  summary.block_keys = std::move(block_keys);
  return summary;
}

// Every library's sources, kept.
std::vector<LibrarySources> collect_sources(const CodeSet& code, const EmitOptions& options,
                                            const std::optional<Fault>& fault) {
  std::vector<LibrarySources> libraries;
  // The sink keeps every source and never fails.
  (void)emit_sources(code, options, fault, [&](EmittedSource&& source) -> Result<void> {
    if (source.library == libraries.size()) libraries.push_back(LibrarySources{source.library_name, {}, {}, 0});
    LibrarySources& library = libraries[source.library];
    if (source.exports) {
      library.exports = std::move(source.unit);
      library.blocks = source.blocks;
    } else {
      library.units.push_back(std::move(source.unit));
    }
    return {};
  });
  return libraries;
}

}  // namespace

Result<EmitSummary> emit_libraries(const CodeSet& code, const EmitOptions& options, const SourceSink& sink) {
  return emit_sources(code, options, std::nullopt, sink);
}

std::vector<LibrarySources> emit_libraries(const CodeSet& code, const EmitOptions& options) {
  return collect_sources(code, options, std::nullopt);
}

bool known_fault_kind(std::string_view kind) { return fault_kind_known(kind); }

Result<std::vector<LibrarySources>> emit_libraries_with_fault(const CodeSet& code, const EmitOptions& options,
                                                              const PlantedFault& fault) {
  if (!known_fault_kind(fault.kind)) return fail("Unknown fault kind: {}", fault.kind);
  return collect_sources(code, options, make_fault(fault));
}

std::vector<std::pair<std::string, std::string>> support_headers() {
  std::vector<std::pair<std::string, std::string>> headers;
  for (const EmbeddedHeader& header : embedded_headers()) headers.emplace_back(header.name, header.text);
  return headers;
}

}  // namespace corvanta::nativegen
