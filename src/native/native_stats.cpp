/*
 * Keeps one statistics record per thread and combines it with counters the caller passes in,
 * giving native and interpreted totals and a text summary. Callers update the record in place
 * through a reference, or swap whole records out and back in. Totals and summary only read it, so
 * they describe whichever record is live at the call.
 */
#include "src/native/native_stats.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace corvanta {

namespace {

thread_local NativeStats stats;

constexpr std::size_t kGuardFailLines = 16;

}  // namespace

NativeStats& native_stats() { return stats; }

// The object stays in place, so a reference from native_stats() remains valid and then sees the
// zeroed record, with rejected and guards_armed false again.
NativeStats take_native_stats() { return std::exchange(stats, NativeStats{}); }

void restore_native_stats(NativeStats previous) { stats = std::move(previous); }

void count_halt_wake() { ++stats.halt_wakes; }

NativeTotals native_dispatch_stats(const RunnerCounters& counters) {
  // The 64-bit initial value sets the type of the sum; a plain 0 would accumulate in int.
  const std::uint64_t selected = std::accumulate(counters.selected.begin(), counters.selected.end(), std::uint64_t{0});
  return NativeTotals{
      selected + stats.rescued_native_instructions,
      counters.dispatch_miss_steps + counters.rejected_fallback_steps + stats.internal_interp_steps + stats.halt_wakes,
  };
}

NativeTotals native_run_counts(const RunnerCounters& counters) { return native_dispatch_stats(counters); }

std::string native_summary_text(std::uint64_t dispatch_miss_steps, std::uint64_t rejected_fallback_steps,
                                std::uint64_t chained_steps) {
  // The selected span stays empty because only totals.interpreted is read below; totals.native
  // lacks the accepted calls here.
  const NativeTotals totals = native_dispatch_stats({{}, dispatch_miss_steps, rejected_fallback_steps});
  // Every block call the host made counts one native call, and so does
  // every step a block chained to by itself.
  const std::uint64_t host_calls = stats.native_calls - std::min(chained_steps, stats.native_calls);
  // With native_calls=100, 30 chained steps print host_calls=70 and 120 print 0, as the min above
  // keeps the unsigned difference from wrapping.
  std::string text = fmt::format(
      "native_calls={} rescued_native_instructions={} internal_interp_steps={} guard_checks={} guard_failures={} "
      "tracked_interpreter_steps={} chained_steps={} host_calls={}\n",
      stats.native_calls, stats.rescued_native_instructions, stats.internal_interp_steps, stats.guard_checks,
      stats.guard_failures, totals.interpreted, chained_steps, host_calls);
  // Highest failure count first; equal counts by ascending address, so the
  // lines do not depend on the hash map's iteration order.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> failures(stats.guard_failures_by_address.begin(),
                                                                stats.guard_failures_by_address.end());
  std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // Cut after sorting: of 20 failing addresses, the 4 ranked last are dropped.
  const std::size_t shown = std::min(failures.size(), kGuardFailLines);
  for (std::size_t i = 0; i < shown; ++i) text += fmt::format("guard_fail {:08x} {}\n", failures[i].first, failures[i].second);
  return text;
}

void print_native_summary(std::uint64_t dispatch_miss_steps, std::uint64_t rejected_fallback_steps,
                          std::uint64_t chained_steps) {
  const std::string text = native_summary_text(dispatch_miss_steps, rejected_fallback_steps, chained_steps);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Without the flush the text could linger in a buffered stdout, for instance when piped.
  std::fflush(stdout);
}

}  // namespace corvanta
