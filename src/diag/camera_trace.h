// Camera trace: for a range of frames, the guest's camera words and the
// affine background position once per frame (frames.csv), and every write
// native code makes to the camera words (writes.csv). The state lives in a
// slot of the main thread, reached by the write entries of the runner's
// callback table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "gba-core/src/exec.h"
#include "src/common/error.h"

namespace corvanta {

inline constexpr std::string_view kCameraFramesHeader = "frame,clock,x_raw,y_raw,z_raw,bg2_x,bg2_y\n";
inline constexpr std::string_view kCameraWritesHeader = "frame,clock,pc,lr,address,width,value\n";

// Creates the new directory with frames.csv and writes.csv and installs the
// trace in this thread's slot (replacing one already there).
[[nodiscard]] Result<void> start_camera_trace(const std::filesystem::path& directory, std::uint64_t start_frame,
                                              std::uint64_t end_frame);

// Write entries 4 to 6 of the runner's table while the trace is on: a write
// touching the camera words is recorded, then every write is performed.
void camera_trace_write8(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void camera_trace_write16(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;
void camera_trace_write32(gba::Machine* machine, std::uint32_t address, std::uint32_t value) noexcept;

// After every frame: a pending write error, else the frame's row when the
// frame is in range.
[[nodiscard]] Result<void> camera_trace_frame(const gba::Machine& machine);

// At the normal end: a pending error, else both buffers written out. The
// trace stays installed (and writes nothing more).
[[nodiscard]] Result<void> finish_camera_trace();

// Removes the trace from this thread's slot (after an error, and by tests).
void drop_camera_trace();

}  // namespace corvanta
