// Temporary stand-ins for the code finders and the emitter until their
// implementations land; removed then.
#include <fmt/format.h>

#include "src/nativegen/emit.h"
#include "src/nativegen/find_code.h"

namespace corvanta::nativegen {

// Takes at most the first 64 bytes, 16 words, and leaves out an incomplete word at the end of a
// short image.
void find_static(std::span<const std::uint8_t> image, CodeSet& code) {
  for (std::uint32_t offset = 0; offset + 4 <= 64 && offset + 4 <= image.size(); offset += 4) {
    // Little-endian: the bytes 01 00 A0 E3 give 0xE3A00001. The top byte is widened to unsigned
    // first, so its high bit does not land in an int's sign.
    std::uint32_t word = image[offset] | image[offset + 1] << 8 | image[offset + 2] << 16 |
                         static_cast<std::uint32_t>(image[offset + 3]) << 24;
    code.add(0x08000000 + offset, word, Way::Static);
  }
}

Result<TraceRun> trace_run(std::span<const std::uint8_t>, const TraceOptions& options, CodeSet& code) {
  TraceRun run;
  // Reports 0 up to frames - 1, and the call after the loop reports the full count. With no
  // frames, that last call is the only one.
  for (std::uint64_t frame = 0; frame < options.frames; ++frame) {
    if (options.progress) options.progress(frame, options.frames);
  }
  if (options.progress) options.progress(options.frames, options.frames);
  code.add(0x03000000, 0xE1A00000, Way::Trace);
  // Two keys are counted as executed, but only the first was added to `code` here.
  run.executed[{0x03000000, 0xE1A00000}] = 10;
  run.executed[{0x08000000, 0}] = 10;
  run.steps = 30;
  return run;
}

Result<void> add_profiles(std::span<const std::filesystem::path>, CodeSet&) { return {}; }

Result<SymbolKeys> add_elf_symbols(const std::filesystem::path&, CodeSet&) { return SymbolKeys{}; }

std::vector<LibrarySources> emit_libraries(const CodeSet& code, const EmitOptions& options) {
  LibrarySources lib;
  lib.library_name = "usa_0.dll";
  std::size_t n = 0;
  SourceUnit unit;
  for (const auto& [key, ways] : code.instructions) {
    // A full unit is stored when the next instruction arrives, so 5 instructions at 2 per unit
    // give units of 2, 2 and 1.
    if (unit.instructions == options.unit_instructions) {
      lib.units.push_back(unit);
      unit = {};
    }
    if (unit.instructions == 0) {
      // Numbered by the units already stored, so names run from 0 without gaps.
      unit.file_name = fmt::format("usa_0_unit{}.cpp", lib.units.size());
      unit.text = "#include \"block_runtime.h\"\n";
    }
    // The running number keeps function names distinct when two keys share an address but differ
    // in their word.
    unit.text += fmt::format("extern \"C\" unsigned block_{:08x}_{}() {{ return {}u; }}\n", key.first, n, key.second);
    ++unit.instructions;
    ++n;
  }
  // Stores the last, partly or just filled unit; empty code yields a library with no units and a
  // count of 0.
  if (unit.instructions) lib.units.push_back(unit);
  lib.blocks = n;
  lib.exports.file_name = "usa_0_exports.cpp";
  lib.exports.text = fmt::format(
      "#include \"block_runtime.h\"\nextern \"C\" EXPORT const unsigned long rcg_block_count = {};\n", n);
  return {lib};
}

std::vector<std::pair<std::string, std::string>> support_headers() {
  // Defines the EXPORT that the exports source uses.
  return {{"block_runtime.h", "#pragma once\n#define EXPORT __attribute__((visibility(\"default\")))\n"}};
}

}  // namespace corvanta::nativegen
