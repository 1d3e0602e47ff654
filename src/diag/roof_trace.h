// Roof trace: one CSV row per texture orientation decision of the building
// material step, for an inclusive range of frames. The open trace lives in a
// slot of the thread that opened it (the main thread); a material step on
// any other thread finds its own slot empty and writes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "src/common/error.h"

namespace corvanta {

inline constexpr std::string_view kRoofTraceHeader =
    "frame,source,geometry_only,native_rotation,native_u,native_v,geometry_rotation,geometry_u,geometry_v,"
    "final_u,final_v,ax,ay,au,av,bx,by,bu,bv\n";

// A texture orientation as the material step passes it.
struct RoofOrientation {
  bool u = false;
  bool v = false;
  std::uint8_t rotation = 0;
};

struct RoofPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t u = 0;
  std::int32_t v = 0;
};

// Creates `path` exclusively with the header in its buffer and installs the
// trace in this thread's slot, replacing any trace already there. The caller
// has checked start_frame <= end_frame.
[[nodiscard]] Result<void> open_roof_trace(const std::filesystem::path& path, std::uint64_t start_frame,
                                           std::uint64_t end_frame);

// Appends one row when a trace is installed and `frame` is in its range;
// otherwise does nothing. A write error is returned and the trace stays.
[[nodiscard]] Result<void> write_roof_trace_row(std::uint64_t frame, std::uint32_t source, bool geometry_only,
                                                const RoofOrientation& native,
                                                const std::optional<RoofOrientation>& geometry,
                                                const RoofOrientation& final_orientation, const RoofPoint& a,
                                                const RoofPoint& b);

// Removes the trace from this thread's slot, writes out its buffer and closes
// the file. Succeeds when no trace was open.
[[nodiscard]] Result<void> take_roof_trace();

// Whether this thread's slot holds a trace.
[[nodiscard]] bool roof_trace_installed();

}  // namespace corvanta
