// The runner's side of the camera preview: the preview built at set-up, its
// capture hook in the guest step loop (timed for the capture profile), the
// presentation after each frame and the capture-profile row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/common/error.h"
#include "src/wideview/camera_preview.h"

namespace corvanta {

struct RunConfig;

struct PreviewRun {
  std::optional<CameraPreview> preview;
  unsigned __int128 capture_ns = 0;  // this frame's time in the capture hook
  std::uint64_t capture_calls = 0;
};

// With --camera-preview: the preview with the --preview-output directory.
[[nodiscard]] Result<void> start_camera_preview(PreviewRun& run, const RunConfig& config);

// Hook 7 of the step loop: the capture hook at the preview's keys; timed
// when `timed`, with a line on standard error for a call over 10 ms.
void preview_step_hook(PreviewRun& run, gba::Machine& machine, std::uint32_t key, bool timed);

// The capture-profile row of a frame.
[[nodiscard]] std::string capture_profile_row(const PreviewRun& run, std::uint64_t frame, std::uint64_t native_ns);

}  // namespace corvanta
