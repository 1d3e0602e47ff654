/*
 * Turns a code set into source files on disk plus the compile and link jobs that a later step
 * runs; nothing is compiled here. The unit limit is fixed first and routines are split to it, then
 * the support headers are written, then emit_libraries hands each unit to a sink. The sink writes
 * the unit, queues its compile and gathers its object until a unit with exports closes the library
 * and queues its link.
 */
#include "src/nativegen/generate_sources.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/nativegen/compiler_flags.h"
#include "src/nativegen/profile_manifest.h"
#include "src/nativegen/progress.h"
#include "src/platform/files.h"
#include "src/platform/signals.h"

namespace corvanta::nativegen {

namespace fs = std::filesystem;

std::size_t unit_size(std::size_t instructions, unsigned jobs) {
  constexpr std::size_t kMin = 200;
  // Rounds up, and needs jobs to be at least 1: 1,000 instructions on 8 jobs give 1015 / 16 = 63,
  // which the clamp raises to 200.
  const std::size_t even = (instructions + 2 * jobs - 1) / (2 * jobs);
  return std::clamp(even, kMin, EmitOptions{}.unit_instructions);
}

Result<Generated> generate_sources(CodeSet& code, LibraryKind kind, CompilerFamily family, unsigned jobs,
                                   const GenerateFolders& folders) {
  const std::size_t unit_limit = unit_size(code.instructions.size(), std::max(jobs, 1u));
  std::size_t total = code.instructions.size();
  // Ordinary libraries also emit the routine bodies, so these count towards the progress total.
  if (kind == LibraryKind::Ordinary)
    for (const Routine& routine : code.routines) total += routine.body.size();
  Progress progress("Generating", "instructions", total);
  progress.update(0);
  // No routine becomes a unit larger than the limit.
  split_routines(code, unit_limit);
  for (const auto& [name, text] : support_headers())
    if (auto r = platform::write_new_file(folders.src / name, text); !r) return std::unexpected(r.error());
  Generated out;
  std::vector<fs::path> objects;
  std::size_t done = 0;
  auto sink = [&](EmittedSource&& source) -> Result<void> {
    if (platform::interrupt_signal() != 0) return fail_text(std::string(kInterrupted));
    // Checked before anything is written, because the name becomes a path under folders.fresh
    // below.
    if (!plain_library_name(source.library_name))
      return fail("Invalid native library name from the generator: {}", source.library_name);
    const SourceUnit& unit = source.unit;
    const fs::path file = folders.src / unit.file_name;
    // The writer's error names the file.
    if (auto r = platform::write_new_file(file, unit.text); !r) return r;
    const fs::path object = folders.obj / fs::path(unit.file_name).replace_extension(".o");
    objects.push_back(object);
    out.compiles.push_back({file, unit_compile_arguments(unit, file, object, folders.src, kind, family),
                            folders.logs / fs::path(unit.file_name).replace_extension(".log")});
    // Capped, so units adding up to more than the total cannot push progress past its end.
    done = std::min(total, done + unit.instructions);
    progress.update(done);
    if (!source.exports) return {};
    const fs::path output = folders.fresh / source.library_name;
    out.links.push_back({output, link_arguments(objects, output),
                         folders.logs / fs::path(source.library_name).replace_extension(".link.log")});
    out.libraries.push_back(source.library_name);
    out.blocks += source.blocks;
    // The next unit starts another library, whose link must not take these objects.
    objects.clear();
    return {};
  };
  const auto interrupted = [] { return platform::interrupt_signal() != 0; };
  auto summary =
      emit_libraries(code, EmitOptions{.kind = kind, .unit_instructions = unit_limit, .stop = interrupted}, sink);
  if (!summary) {
    progress.abandon();
    // Tested before the summary's own error, so an interrupt gives the same line whether the sink
    // or the stop callback noticed it.
    if (interrupted()) return fail_text(std::string(kInterrupted));
    return std::unexpected(summary.error());
  }
  // Not sorted here: native_share searches these keys by bisection, so they must arrive in
  // ascending order.
  out.record_keys = std::move(summary->block_keys);
  progress.finish();
  return out;
}

}  // namespace corvanta::nativegen
