/*
 * Logs reads of text slots and custom-glyph calls to two CSV files while a trace is open. Starting
 * it scans the image into a map from guest address to text ID and language, and the memory-read
 * hook looks each cartridge read up there. Hooks have no way to return a write error, so the first
 * one is stored, stops further rows and comes back from finish_text_trace. All state belongs to
 * the calling thread, so start, hooks and finish must run on the same one.
 */
#include "src/menus/text_trace.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "src/audio/polyphonic_hooks.h"
#include "src/common/sha256.h"
#include "src/menus/localization.h"
#include "src/platform/output_file.h"
#include "src/session/rom_identity.h"

namespace corvanta {

namespace {

struct SlotName {
  std::string id;
  std::uint32_t language;
};

struct TextTrace {
  platform::OutputFile texts;
  platform::OutputFile glyphs;
  std::unordered_map<std::uint32_t, SlotName> slots;      // guest address -> text ID and language
  std::unordered_map<std::uint32_t, std::uint64_t> last;  // guest address -> frame of its last row
  std::optional<Error> error;
};

thread_local std::optional<TextTrace> current;

void remember(TextTrace& trace, Result<void> written) {
  if (!written && !trace.error) trace.error = written.error();
}

}  // namespace

std::filesystem::path glyph_trace_path(const std::filesystem::path& text_csv) {
  std::filesystem::path out = text_csv;
  return out.replace_extension("glyphs.csv");
}

Result<> start_text_trace(const std::filesystem::path& text_csv, std::span<const std::uint8_t> image) {
  // Checked before any file is created, so a wrong image leaves nothing on disk.
  if (sha256_hex(image) != expected_rom_sha256()) return fail("Text trace requires the verified USA ROM");
  auto texts = platform::OutputFile::create_new(text_csv, "frame,pc,text_id,slot,pointer\n");
  if (!texts) return std::unexpected(texts.error());
  auto glyphs = platform::OutputFile::create_new(glyph_trace_path(text_csv), "frame,pc,r0,r1,r2,r4,lr\n");
  if (!glyphs) return std::unexpected(glyphs.error());
  if (auto w = glyphs->flush(); !w) return w;
  TextTrace trace{std::move(*texts), std::move(*glyphs), {}, {}, {}};
  for (const auto& [id, slots] : scan_text_table(image)) {
    // The scan gives offsets in the image; adding the base makes them the addresses the guest
    // reads. The position k in the slots is the language number.
    for (std::uint32_t k = 0; k < slots.size(); ++k) trace.slots.emplace(kCartridgeBase + slots[k], SlotName{id, k});
  }
  // Installed last, so a failed start leaves an earlier trace in place.
  current = std::move(trace);
  return {};
}

bool text_trace_active() { return current.has_value(); }

std::uint32_t text_trace_read32(gba::Machine* machine, std::uint32_t address) noexcept {
  // The real read comes first, and its value is returned whether or not a row is written.
  const std::uint32_t value = polyphonic_read32_hook(machine, address);
  if (address >= 0x08000000u && address <= 0x0DFFFFFFu) {
    try {
      // The mask drops the bits that tell the cartridge mirrors apart: 0x0A000100 and 0x0C000100
      // both become 0x08000100, the form used as key in the slot map.
      trace_text_read(address & 0x09FFFFFFu, *machine, value);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Text trace: %s\n", e.what());
      std::abort();
    }
  }
  return value;
}

void trace_text_read(std::uint32_t address, const gba::Machine& machine, std::uint32_t value) {
  if (!current) return;
  TextTrace& trace = *current;
  const auto slot = trace.slots.find(address);
  if (slot == trace.slots.end()) return;
  const std::uint64_t frame = machine.bus.frames;
  // A first read inserts the current frame and goes on to write its row. A later read in the same
  // frame stops here, however often the guest polls the slot.
  auto [last, inserted] = trace.last.try_emplace(address, frame);
  if (!inserted && last->second == frame) return;
  last->second = frame;
  if (trace.error) return;
  remember(trace, trace.texts.write(fmt::format("{},{:08x},{},{},{:08x}\n", frame, machine.cpu.regs[15],
                                                slot->second.id, slot->second.language, value)));
}

void trace_glyph_call(const gba::Machine& machine, std::uint32_t key) {
  if (!current || current->error) return;
  const auto& r = machine.cpu.regs;
  remember(*current, current->glyphs.write(fmt::format("{},{:08x},{:08x},{:08x},{:08x},{:08x},{:08x}\n",
                                                       machine.bus.frames, key, r[0], r[1], r[2], r[4], r[14])));
}

Result<> finish_text_trace() {
  if (!current) return {};
  // The state is taken out first, so tracing is off afterwards even when an error is returned.
  TextTrace trace = std::move(*current);
  current.reset();
  if (trace.error) return std::unexpected(*trace.error);
  if (auto w = trace.texts.flush(); !w) return w;
  return trace.glyphs.flush();
}

}  // namespace corvanta
