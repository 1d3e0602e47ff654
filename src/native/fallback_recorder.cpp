/*
 * Counts the interpreted guest steps and writes the counts as CSV. Each step is reduced to a key
 * of reason, guest key and the code bytes at the program counter, and steps with equal keys share
 * one map entry. The report functions all format that same map, either as a partial file rewritten
 * during a session or as a final file that must be new. Recorder and pause flag are thread-local,
 * so reports have to be written on the thread that recorded.
 */
#include "src/native/fallback_recorder.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/platform/files.h"
#include "src/platform/output_file.h"

namespace corvanta {

namespace {

thread_local FallbackRecorder recorder;
// Kept apart from the recorder: opening the recorder leaves the pause as it was, and only a reset
// clears both.
thread_local bool recording_paused = false;

constexpr std::string_view kReportHeader = "reason,key,steps,first_frame,last_frame,bytes32\n";

// The memory holding the code at pc and the offset of pc in it; empty
// outside EWRAM, IWRAM and the cartridge window.
std::pair<std::span<const std::uint8_t>, std::size_t> code_memory(const gba::MemMap& bus, std::uint32_t pc) {
  // The masks fold the mirrors of each memory onto its real size, 256 KiB and 32 KiB: pc
  // 0x02040010 gives offset 0x10. A cartridge offset can still lie past the end of the image, so
  // callers must compare it with the span's size.
  switch (pc >> 24) {
    case 0x02: return {bus.ewram, pc & 0x3FFFF};
    case 0x03: return {bus.iwram, pc & 0x7FFF};
    default: break;
  }
  if (pc >= 0x08000000 && pc <= 0x0DFFFFFF) return {bus.rom.bytes(), pc & 0x1FFFFFF};
  return {{}, 0};
}

void append_row(std::string& out, const FallbackKey& key, const FallbackCounts& counts) {
  fmt::format_to(std::back_inserter(out), "{},{:08x},{},{},{},", fallback_reason_text(key.reason), key.key, counts.steps,
                 counts.first_frame, counts.last_frame);
  // Two hex digits per byte without separators; the field is shorter than 64 digits near the end
  // of a memory and empty when no code was found.
  for (const std::uint8_t b : key.code()) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  out += '\n';
}

}  // namespace

std::string_view fallback_reason_text(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::Dispatch: return "dispatch";
    case FallbackReason::Guard: return "guard";
    case FallbackReason::HaltWake: return "halt_wake";
    case FallbackReason::Internal: return "internal";
  }
  // Reached only by a value outside the enumerators.
  return "internal";
}

// This order sorts the map and thereby the report rows, and the key's equality is derived from it
// as well. A field added to the key must be compared here, or steps that differ only in it would
// be merged.
std::strong_ordering operator<=>(const FallbackKey& a, const FallbackKey& b) {
  if (a.reason != b.reason) return a.reason <=> b.reason;
  if (a.key != b.key) return a.key <=> b.key;
  const auto ca = a.code();
  const auto cb = b.code();
  // Byte order, a prefix first (spelled out for standard libraries without
  // the three-way algorithm).
  if (std::equal(ca.begin(), ca.end(), cb.begin(), cb.end())) return std::strong_ordering::equal;
  // The codes differ at this point, so "less" is the only question left: 01 02 comes before 01 02
  // 03 and before 01 03.
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end()) ? std::strong_ordering::less
                                                                                  : std::strong_ordering::greater;
}

FallbackRecorder& fallback_recorder() { return recorder; }

// Entries of an earlier run are dropped even when no audit is wanted.
void open_fallback_recorder(const std::optional<std::filesystem::path>& audit) {
  recorder.entries.clear();
  recorder.enabled = audit.has_value();
}

bool fallback_recorder_enabled() { return recorder.enabled; }

void set_fallback_recording_paused(bool paused) { recording_paused = paused; }

bool fallback_recording_paused() { return recording_paused; }

void reset_fallback_recorder() {
  recorder = FallbackRecorder{};
  recording_paused = false;
}

void record_fallback(FallbackReason reason, const gba::Machine& machine) {
  if (recording_paused) return;
  fallback_stats_record(recorder, reason, machine);
}

// Looks only at the given recorder's own switch; the pause is tested by record_fallback, so a
// direct call records during a pause too.
void fallback_stats_record(FallbackRecorder& into, FallbackReason reason, const gba::Machine& machine) {
  if (!into.enabled) return;
  const std::uint32_t pc = machine.cpu.regs[15];
  FallbackKey key;
  key.reason = reason;
  key.key = guest_key(machine);
  const auto [memory, offset] = code_memory(machine.bus, pc);
  // For a pc outside the known memories the span is empty, the test fails and the step is still
  // counted, with no code bytes.
  if (offset < memory.size()) {
    // Near the end of a memory fewer bytes remain: 10 bytes before it the length is 10. It is at
    // most 32, so the narrowing cast loses nothing.
    key.length = static_cast<std::uint8_t>(std::min(kFallbackCodeBytes, memory.size() - offset));
    std::memcpy(key.bytes.data(), memory.data() + offset, key.length);
  }
  const std::uint64_t frame = machine.bus.frames;
  // A new entry starts at zero steps because the increment below also counts the first one. Steps
  // in frames 5, 5 and 9 give 3 steps, first frame 5 and last frame 9.
  auto [it, created] = into.entries.try_emplace(key, FallbackCounts{0, frame, frame});
  ++it->second.steps;
  it->second.last_frame = frame;
}

std::string fallback_report_text() {
  std::string out(kReportHeader);
  for (const auto& [key, counts] : recorder.entries) append_row(out, key, counts);
  return out;
}

Result<> write_fallback_report(platform::OutputFile& writer) {
  if (auto written = writer.write(fallback_report_text()); !written) return written;
  return writer.flush();
}

Result<> write_fallback_report_file(const std::filesystem::path& path) {
  return platform::write_file(path.string(), fallback_report_text());
}

Result<> write_fallback_report_new(const std::filesystem::path& path) {
  auto writer = platform::OutputFile::create_new(path);
  if (!writer) return std::unexpected(writer.error());
  if (auto written = write_fallback_report(*writer); !written) return written;
  // Closing is part of the result, so an error that shows up only then still reaches the caller.
  return writer->close();
}

// The file holds all entries so far, not just those added since the last flush.
Result<> flush_partial_fallbacks(const std::filesystem::path& session_dir) {
  return write_fallback_report_file(session_dir / "fallbacks.partial.csv");
}

Result<> drop_partial_fallbacks(const std::filesystem::path& session_dir) {
  const auto path = session_dir / "fallbacks.partial.csv";
  auto removed = platform::remove_file(path);
  if (!removed && removed.error().kind != ErrorKind::NotFound)
    return std::unexpected(with_context(removed.error(), "Cannot remove {}: {}", path.string()));
  return {};
}

// The recorder is left as it is, and since the path must be new, a second call with the same path
// fails. The sum is returned only after the report has been written.
Result<std::uint64_t> write_fallback_audit(const std::filesystem::path& path) {
  if (auto written = write_fallback_report_new(path); !written) return std::unexpected(written.error());
  std::uint64_t steps = 0;
  for (const auto& entry : recorder.entries) steps += entry.second.steps;
  return steps;
}

}  // namespace corvanta
