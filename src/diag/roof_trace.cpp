/*
 * Keeps at most one open CSV trace per thread and appends orientation rows to it while the frame
 * lies in the chosen range. Opening fills the thread's slot, writing looks there and does nothing
 * if it is empty, and taking empties it and closes the file, so all three must run on the same
 * thread.
 */
#include "src/diag/roof_trace.h"

#include <fmt/format.h>

#include <utility>

#include "src/platform/output_file.h"

namespace corvanta {

namespace {

struct RoofTrace {
  platform::OutputFile csv;
  std::uint64_t start_frame = 0;
  std::uint64_t end_frame = 0;
};

thread_local std::optional<RoofTrace> current_roof_trace;

}  // namespace

Result<void> open_roof_trace(const std::filesystem::path& path, std::uint64_t start_frame, std::uint64_t end_frame) {
  // The old trace goes first, so a failed open leaves the slot empty.
  current_roof_trace.reset();
  auto csv = platform::OutputFile::create_new(path, kRoofTraceHeader);
  if (!csv) return std::unexpected(csv.error());
  current_roof_trace.emplace(RoofTrace{std::move(*csv), start_frame, end_frame});
  return {};
}

Result<void> write_roof_trace_row(std::uint64_t frame, std::uint32_t source, bool geometry_only,
                                  const RoofOrientation& native, const std::optional<RoofOrientation>& geometry,
                                  const RoofOrientation& final_orientation, const RoofPoint& a, const RoofPoint& b) {
  if (!current_roof_trace) return {};
  RoofTrace& trace = *current_roof_trace;
  if (frame < trace.start_frame || frame > trace.end_frame) return {};
  // Rotation 255 marks a row without a geometry orientation; the two false flags beside it carry
  // no information then.
  const RoofOrientation geo = geometry.value_or(RoofOrientation{false, false, 255});
  const std::string row =
      fmt::format("{},{:08x},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{},{}\n", frame, source, geometry_only,
                  native.rotation, native.u, native.v, geo.rotation, geo.u, geo.v, final_orientation.u,
                  final_orientation.v, a.x, a.y, a.u, a.v, b.x, b.y, b.u, b.v);
  return trace.csv.write(row);
}

Result<void> take_roof_trace() {
  // The slot is emptied before closing, so no trace stays installed even if the close fails.
  std::optional<RoofTrace> trace = std::exchange(current_roof_trace, std::nullopt);
  if (!trace) return {};
  return trace->csv.close();
}

bool roof_trace_installed() { return current_roof_trace.has_value(); }

}  // namespace corvanta
