/*
 * Writes a diagnostic directory from one finished building capture. export_buildings first refuses
 * a capture that is incomplete or was taken under another camera, then writes objects, materials
 * and check files, and last draws the captured polygons at several camera shifts. For each shift a
 * polygon is moved, cut by clip_outline_polygon, projected by outline_screen and emitted three
 * ways: as SVG, as CSV rows and as lines painted over the ground. Clipping has to come before
 * projection, which divides by depth. The first failure ends the export and leaves the files
 * written so far in place.
 */
#include "src/wideview/building_export.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "src/common/json.h"
#include "src/common/saturate.h"
#include "src/platform/files.h"
#include "src/platform/ppm.h"
#include "src/wideview/building_material.h"
#include "src/wideview/ground_projection.h"
#include "src/wideview/oam_objects.h"
#include "src/wideview/register_bytes.h"

namespace corvanta {

namespace {

constexpr std::uint64_t kOutlineWidth = 720, kOutlineHeight = 480;

// After clipping, x and y lie within -z..z, so both results lie in 2..238 guest pixels, with y
// growing downwards. For x = 16, y = 16, z = 32 the point is (179, 61). Rows from 160 on fall
// below the picture and are dropped when the line is painted.
std::pair<double, double> outline_screen(const OutlineVertex& v) {
  return {120 + 118 * v.x / v.z, 120 - 118 * v.y / v.z};
}

}  // namespace

std::vector<std::uint16_t> ground_samples_3x(const gba::MemMap& bus, std::uint64_t scale, std::int32_t shift_x,
                                             std::int32_t shift_y) {
  return ground_sample_points(bus, scale, shift_x, shift_y, 0, 160 * scale);
}

std::vector<OutlineVertex> clip_outline_polygon(std::vector<OutlineVertex> polygon) {
  using Plane = double (*)(const OutlineVertex&);
  // Each function is zero on its plane and not negative on the kept side. Depth is cut first and
  // later cuts interpolate between kept points, so z stays at about 32 or more and the projection
  // has a divisor well away from zero.
  static constexpr Plane planes[] = {
      [](const OutlineVertex& v) { return v.z - 32; }, [](const OutlineVertex& v) { return v.x + v.z; },
      [](const OutlineVertex& v) { return v.z - v.x; }, [](const OutlineVertex& v) { return v.y + v.z; },
      [](const OutlineVertex& v) { return v.z - v.y; }};
  for (const Plane value : planes) {
    if (polygon.empty()) break;
    std::vector<OutlineVertex> out;
    // Starting at the last vertex makes the closing edge part of the walk. The pointer goes into
    // the input polygon, not into `out`, so growing `out` cannot leave it dangling.
    const OutlineVertex* prev = &polygon.back();
    for (const OutlineVertex& cur : polygon) {
      const double vp = value(*prev), vc = value(cur);
      if ((vp >= 0) != (vc >= 0)) {
        // The signs differ here, so the divisor is not zero. Between z = 16 and z = 48 the depth
        // values are -16 and 16, t is 0.5 and the new vertex has z = 32.
        const double t = vp / (vp - vc);
        out.push_back({prev->x + t * (cur.x - prev->x), prev->y + t * (cur.y - prev->y),
                       prev->z + t * (cur.z - prev->z)});
      }
      if (vc >= 0) out.push_back(cur);
      prev = &cur;
    }
    polygon = std::move(out);
  }
  return polygon;
}

void draw_outline_line_3x(std::span<std::uint16_t> picture, std::pair<double, double> p0,
                          std::pair<double, double> p1) {
  const double x0 = 3 * p0.first, y0 = 3 * p0.second, x1 = 3 * p1.first, y1 = 3 * p1.second;
  // The longer axis sets the step count, so neighbouring samples are at most one pixel apart and
  // the line has no gaps. From (0, 0) to (10, 4) in guest pixels n is 30, which gives 31 samples.
  const std::uint64_t n =
      saturating_cast<std::uint64_t>(std::ceil(std::max(std::abs(x0 - x1), std::abs(y0 - y1))), Rounding::Ceil);
  for (std::uint64_t i = 0; i <= n; ++i) {
    // Equal end points give n = 0; the fixed t avoids 0 / 0 and still paints one pixel.
    const double t = n == 0 ? 0 : static_cast<double>(i) / static_cast<double>(n);
    const std::int64_t x = saturating_cast<std::int64_t>(x0 + (x1 - x0) * t, Rounding::Nearest);
    const std::int64_t y = saturating_cast<std::int64_t>(y0 + (y1 - y0) * t, Rounding::Nearest);
    // Samples are tested one by one, so a line that leaves the picture keeps its inside part.
    if (x >= 0 && x < static_cast<std::int64_t>(kOutlineWidth) && y >= 0 && y < static_cast<std::int64_t>(kOutlineHeight))
      picture[static_cast<std::size_t>(y) * kOutlineWidth + static_cast<std::size_t>(x)] = 0x7FE0;
  }
}

Result<void> export_buildings(const BuildingCapture& capture, const gba::MemMap& bus,
                              const std::filesystem::path& dir) {
  if (capture.transform || capture.projection || capture.transforms_verified == 0 || capture.polygons.empty())
    return fail("Building observation incomplete: pending={} projection={} vertices={} projections={} faces={}",
                capture.transform.has_value(), capture.projection.has_value(), capture.transforms_verified,
                capture.projections_done, capture.polygons.size());
  // The ground is drawn from the bus as it is now, while the polygons come from the capture. The
  // three camera words must be equal, or outlines and ground would show different views.
  std::array<std::int32_t, 3> camera{};
  for (std::size_t i = 0; i < 3; ++i) camera[i] = static_cast<std::int32_t>(read_le32(bus.iwram, 0x14 + 4 * i));
  if (capture.camera != camera) return fail_text("Building export camera differs from upload camera");
  if (auto r = platform::create_directory_new(dir); !r) return r;
  // The material export composes these objects into its scene pictures, so they have to be
  // exported first.
  auto objects = export_objects(capture.objects, bus, dir / "objects");
  if (!objects) return std::unexpected(objects.error());
  if (auto r = export_materials(capture.scene, bus, dir / "materials", *objects); !r) return r;
  if (auto r = platform::write_new_file(dir / "uv64-checks.txt",
                                        fmt::format("mapped_vertex_uv_checks={}\n", capture.uvs_verified));
      !r)
    return r;
  const std::string checks = fmt::format(
      "vertices_checked={}\nprojections_checked={}\nmapped_projections={}\nunmapped_projections={}\n"
      "selected_faces={}\nraw_camera={}\nRead-only; original face selection; outlines only.\n",
      capture.transforms_verified, capture.projections_done, capture.projections_continuous,
      capture.projections_plain, capture.polygons.size(), fmt::format("[{}]", fmt::join(camera, ", ")));
  if (auto r = platform::write_new_file(dir / "checks.txt", checks); !r) return r;
  std::string projections = "vertex,original_x,original_y,continuous_x,continuous_y\n";
  for (const ProjectionRow& row : capture.projection_rows) projections += projection_row_text(row) + '\n';
  if (auto r = platform::write_new_file(dir / "projections.csv", projections); !r) return r;

  auto camera_csv = platform::create_new_file(dir / "camera.csv");
  if (!camera_csv) return std::unexpected(platform::cannot_write(camera_csv.error(), dir / "camera.csv"));
  if (auto r = platform::write_all(*camera_csv, "delta_x_raw,visible_faces,projected_vertices,changed_pixels_3x\n"); !r)
    return r;
  // Keeps the shift-zero picture, outlines included. Shifts handled after zero are counted against
  // it, so zero has to come before them in the list.
  std::vector<std::uint16_t> comparison;
  for (const std::int32_t d : kExportCameraShifts) {
    std::vector<std::uint16_t> ground = ground_samples_3x(bus, 3, d, 0);
    std::string svg =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 240 160\" width=\"720\" height=\"480\">"
        "<rect width=\"240\" height=\"160\" fill=\"#111923\"/><g fill=\"none\" stroke=\"#52ffff\" stroke-width=\"0.25\">";
    std::string vertices = "face,vertex,camera_x,camera_y,depth,screen_x,screen_y\n";
    std::uint64_t visible = 0, projected = 0;
    for (std::size_t f = 0; f < capture.polygons.size(); ++f) {
      std::vector<OutlineVertex> copy;
      // The shift has 16 fraction bits: d = 65536 moves the vertex one unit to the left. Working
      // on a copy keeps the captured polygon unshifted for the next round.
      for (const BuildingVertex& v : capture.polygons[f]) copy.push_back({v.x - d / 65536.0, v.y, v.z});
      const std::vector<OutlineVertex> clipped = clip_outline_polygon(std::move(copy));
      if (clipped.size() < 3) continue;
      ++visible;
      svg += "<polygon points=\"";
      for (const OutlineVertex& v : clipped) {
        const auto [sx, sy] = outline_screen(v);
        svg += fmt::format("{:.9f},{:.9f} ", sx, sy);
      }
      svg += "\"/>";
      // `j` counts vertices after clipping and need not match the captured vertex number. `f`
      // stays the captured face number, with gaps where a face was cut away.
      for (std::size_t j = 0; j < clipped.size(); ++j) {
        ++projected;
        const auto [sx, sy] = outline_screen(clipped[j]);
        vertices += fmt::format("{},{},{},{},{},{},{}\n", f, j, json::diagnostic_f64_text(clipped[j].x),
                                json::diagnostic_f64_text(clipped[j].y), json::diagnostic_f64_text(clipped[j].z),
                                json::diagnostic_f64_text(sx), json::diagnostic_f64_text(sy));
      }
      // The modulo joins the last vertex to the first, which closes the outline.
      for (std::size_t j = 0; j < clipped.size(); ++j)
        draw_outline_line_3x(ground, outline_screen(clipped[j]), outline_screen(clipped[(j + 1) % clipped.size()]));
    }
    svg += "</g></svg>";
    if (auto r = platform::write_new_file(dir / fmt::format("vertices-{}.csv", d), vertices); !r) return r;
    if (auto r = platform::write_new_file(dir / fmt::format("outline-{}.svg", d), svg); !r) return r;
    if (auto r = write_ppm(dir / fmt::format("ground-outline-{}.ppm", d), ground, 720, 480); !r) return r;
    const std::uint64_t changed = d == 0 ? 0 : count_differences<std::uint16_t>(ground, comparison);
    if (auto r = platform::write_all(*camera_csv, fmt::format("{},{},{},{}\n", d, visible, projected, changed)); !r)
      return r;
    if (d == 0) comparison = std::move(ground);
  }
  return platform::close_file(*camera_csv);
}

}  // namespace corvanta
