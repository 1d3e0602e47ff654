// The record of guest steps the interpreter had to run, by reason, guest key
// and code bytes, kept per thread; written as the audit CSV
// "reason,key,steps,first_frame,last_frame,bytes32".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string_view>

#include "src/common/error.h"

namespace gba {
struct Machine;
}

namespace corvanta {

namespace platform {
class OutputFile;
}

// Why a step was interpreted. The enumerators are declared in the byte order
// of their texts, so ordering by the enumerator orders by the text.
enum class FallbackReason : std::uint8_t {
  Dispatch,  // "dispatch": no candidate for the key
  Guard,     // "guard": every candidate rejected the call
  HaltWake,  // "halt_wake": a halted CPU woken by an interrupt it cannot take yet
  Internal,  // "internal": interpreted by dispatch from inside native code
};
std::string_view fallback_reason_text(FallbackReason reason);

inline constexpr std::size_t kFallbackCodeBytes = 32;

// Entry key: reason, guest key, then up to 32 code bytes compared
// lexicographically (a shorter prefix first).
struct FallbackKey {
  FallbackReason reason = FallbackReason::Dispatch;
  std::uint32_t key = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, kFallbackCodeBytes> bytes{};

  std::span<const std::uint8_t> code() const { return {bytes.data(), length}; }
  friend std::strong_ordering operator<=>(const FallbackKey& a, const FallbackKey& b);
  friend bool operator==(const FallbackKey& a, const FallbackKey& b) { return (a <=> b) == 0; }
};

struct FallbackCounts {
  std::uint64_t steps = 0;
  std::uint64_t first_frame = 0;
  std::uint64_t last_frame = 0;
};

struct FallbackRecorder {
  std::map<FallbackKey, FallbackCounts> entries;
  bool enabled = false;
};

// This thread's recorder.
FallbackRecorder& fallback_recorder();

// Clears the recorder and enables it exactly when `audit` is given.
void open_fallback_recorder(const std::optional<std::filesystem::path>& audit);
// Whether this thread's recorder records steps.
[[nodiscard]] bool fallback_recorder_enabled();
// While paused (a replay playing back live) nothing is recorded at all.
void set_fallback_recording_paused(bool paused);
[[nodiscard]] bool fallback_recording_paused();
// Clears the entries, disables the recorder and unpauses it.
void reset_fallback_recorder();

// Records one interpreted step of the machine unless recording is paused.
void record_fallback(FallbackReason reason, const gba::Machine& machine);
// The recording itself (does nothing unless the recorder is enabled): the
// step's key, up to 32 code bytes from EWRAM, IWRAM or the cartridge image,
// steps and the first and last frame.
void fallback_stats_record(FallbackRecorder& recorder, FallbackReason reason, const gba::Machine& machine);

// The audit CSV of the current entries.
std::string fallback_report_text();
// Writes the audit CSV through the 8 KiB buffered writer and flushes it.
Result<> write_fallback_report(platform::OutputFile& writer);
// Creates or truncates `path` and writes the report in one write.
Result<> write_fallback_report_file(const std::filesystem::path& path);
// Creates `path` only when it does not exist yet, then writes the report.
Result<> write_fallback_report_new(const std::filesystem::path& path);
// Rewrites "fallbacks.partial.csv" in the session folder.
Result<> flush_partial_fallbacks(const std::filesystem::path& session_dir);
// Removes "fallbacks.partial.csv" from the session folder, once the session's
// whole report is written; a folder without one is no error.
Result<> drop_partial_fallbacks(const std::filesystem::path& session_dir);
// The end-of-run audit: write_fallback_report_new, then the sum of steps.
Result<std::uint64_t> write_fallback_audit(const std::filesystem::path& path);

}  // namespace corvanta
