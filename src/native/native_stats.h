// Statistics of the native host: how much of the guest ran as native code
// and how much the interpreter had to run. Thread-local to the game
// process's main thread; the callback slots and the frame loop update it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

namespace corvanta {

struct NativeStats {
  std::unordered_map<std::uint32_t, std::uint64_t> guard_failures_by_address;
  std::uint64_t native_calls = 0;                 // top-level block calls (begin_native_call)
  std::uint64_t internal_interp_steps = 0;        // instructions dispatch had to interpret
  std::uint64_t rescued_native_instructions = 0;  // dispatch calls a one-instruction block answered
  std::uint64_t halt_wakes = 0;
  std::uint64_t guard_checks = 0;                 // verify_block_hash calls
  std::uint64_t guard_failures = 0;               // ... that answered false
  bool rejected = false;      // a guard failed during the current native call
  bool guards_armed = false;  // dispatch must run nothing more once the call is rejected
};

// This thread's statistics (created on first use, all zero).
NativeStats& native_stats();

// Sets the live statistics aside and starts a fresh record; the previous one
// is returned (replay playback keeps the live counts apart this way).
NativeStats take_native_stats();
// Puts a record back, discarding the current one.
void restore_native_stats(NativeStats stats);

void count_halt_wake();

// The runner's own counters beside the statistics.
struct RunnerCounters {
  std::span<const std::uint64_t> selected;  // accepted calls per candidate position
  std::uint64_t dispatch_miss_steps = 0;    // interpreted: no candidate for the key
  std::uint64_t rejected_fallback_steps = 0;  // interpreted: every candidate rejected
};

struct NativeTotals {
  std::uint64_t native = 0;       // sum of selected + rescued instructions
  std::uint64_t interpreted = 0;  // misses + rejected fallbacks + internal steps + halt wakes
  friend bool operator==(const NativeTotals&, const NativeTotals&) = default;
};

// The totals for the window title, each frame and once more at the end.
NativeTotals native_dispatch_stats(const RunnerCounters& counters);
// The same pair for the recorded session's summary.
NativeTotals native_run_counts(const RunnerCounters& counters);

// The end-of-run summary: the counters line, then at most 16 "guard_fail"
// lines, highest failure count first. The line ends with the steps blocks
// chained to by themselves and the block calls the host made (native_calls
// less those steps).
std::string native_summary_text(std::uint64_t dispatch_miss_steps, std::uint64_t rejected_fallback_steps,
                                std::uint64_t chained_steps);
// native_summary_text on standard output.
void print_native_summary(std::uint64_t dispatch_miss_steps, std::uint64_t rejected_fallback_steps,
                          std::uint64_t chained_steps);

}  // namespace corvanta
