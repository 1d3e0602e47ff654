/*
 * Connects the camera preview to the runner's step loop and measures what its captures cost.
 * start_camera_preview fills PreviewRun, preview_step_hook adds to its time and call sums, and
 * capture_profile_row prints them; without a preview the hook does nothing.
 */
#include "src/runner/preview_steps.h"

#include <cstdio>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/platform/clock.h"
#include "src/runner/command_line.h"
#include "src/wideview/row_split.h"

namespace corvanta {

namespace {

// 10 ms; a call of exactly this length is not reported.
constexpr std::uint64_t kSlowCaptureNs = 10'000'000;

}  // namespace

Result<void> start_camera_preview(PreviewRun& run, const RunConfig& config) {
  if (!config.camera_preview) return {};
  auto preview = new_camera_preview(config.preview_output, rendering_processors());
  if (!preview) return std::unexpected(preview.error());
  run.preview = std::move(*preview);
  return {};
}

void preview_step_hook(PreviewRun& run, gba::Machine& machine, std::uint32_t key, bool timed) {
  if (!run.preview || !is_camera_preview_pc(*run.preview, key)) return;
  if (!timed) return capture_hook(*run.preview, machine, key);
  const std::uint64_t start = platform::monotonic_nanos();
  capture_hook(*run.preview, machine, key);
  const std::uint64_t ns = platform::monotonic_nanos() - start;
  // Summed over calls and not cleared here, so the caller must zero both sums for per-frame
  // figures.
  run.capture_ns += ns;
  ++run.capture_calls;
  if (ns > kSlowCaptureNs)
    std::fputs(fmt::format("capture_slow frame={} key={:08x} ns={}\n", machine.bus.frames, key, ns).c_str(), stderr);
}

std::string capture_profile_row(const PreviewRun& run, std::uint64_t frame, std::uint64_t native_ns) {
  // Without a preview the stage columns come from a default StageStats, so the row keeps its
  // eleven columns.
  const StageStats s = run.preview ? stage_stats(*run.preview) : StageStats{};
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", frame, native_ns, run.capture_ns, run.capture_calls,
                     s.validate, s.graphics, s.geometry, s.compose, s.flat_faces, s.textured64_faces,
                     s.textured128_faces);
}

}  // namespace corvanta
