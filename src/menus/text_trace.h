// The text trace: which text slots the guest reads, once per frame and slot,
// and the registers at each call of the custom-glyph hook, as two CSV files.
// The state is thread-local to the main thread; the runner's read32 slot
// reaches it from inside native blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

#include "gba-core/src/exec.h"
#include "src/common/error.h"

namespace corvanta {

// The glyph CSV beside the text CSV: its extension replaced by "glyphs.csv".
std::filesystem::path glyph_trace_path(const std::filesystem::path& text_csv);

// Creates both files (neither may exist) and the slot map of the verified
// image; replaces a trace already open.
[[nodiscard]] Result<> start_text_trace(const std::filesystem::path& text_csv, std::span<const std::uint8_t> image);
bool text_trace_active();
// The runner's read32 slot while tracing: the ordinary read, then a row for a
// text slot (cartridge mirrors folded).
std::uint32_t text_trace_read32(gba::Machine* machine, std::uint32_t address) noexcept;
void trace_text_read(std::uint32_t address, const gba::Machine& machine, std::uint32_t value);
void trace_glyph_call(const gba::Machine& machine, std::uint32_t key);
// Closes the trace and flushes both files; a remembered write error wins.
[[nodiscard]] Result<> finish_text_trace();

}  // namespace corvanta
