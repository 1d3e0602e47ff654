// A scripted building pass for one textured quad on the wideview guest
// fixture: the hooked keys in the guest's order with the registers each one
// sees, and the memory they read.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "src/wideview/building_projection.h"
#include "tests/support/wideview_guest.h"

namespace corvanta::pass_fixture {

using testing::kMaterialTable;
using testing::kModelTexture;
using testing::kOutputRecords;
using testing::kQuadDescriptor;
using testing::kQuadUvs;
using testing::kReciprocals;
using testing::kTextures;
using testing::kVertexList;
using testing::WideviewGuest;

constexpr std::int32_t kCamX = 0x00100000, kCamY = 0x00080000, kCamZ = 0x00C80000;
constexpr std::int32_t kOffX = 0x00058000, kOffY = 0x00020000, kOffZ = 0x00640000;  // 5.5, 2.0, 100.0
constexpr std::uint32_t kReturnPc = 0x0800E111;
constexpr std::uint32_t kQuadKey = 0x03001968;
constexpr std::uint32_t kDepthReciprocal = 655;  // at r8 + 2 * 100

// One hooked guest key with the registers it sees.
struct Step {
  std::uint32_t key;
  std::map<int, std::uint32_t> regs;
  std::function<void(WideviewGuest&)> before;  // optional memory change
};

// A textured 128-texel quad at depth 100: integer camera-space corners
// (5, 6), (15, 6), (5, -4), (15, -4), continuous x 0.5 lower.
inline void put_quad(WideviewGuest& g, std::uint8_t flags = 0x10) {
  g.put_vertex_list(0x21, flags, {{10, 4, 0}, {20, 4, 0}, {10, -6, 0}, {20, -6, 0}},
                    {{0, 0}, {100, 0}, {0, 90}, {100, 90}});
  const std::int32_t out[4][3] = {{5, 6, 100}, {15, 6, 100}, {5, -4, 100}, {15, -4, 100}};
  for (std::uint32_t i = 0; i < 4; ++i) g.put_words(kOutputRecords + 20 * i, {out[i][0], out[i][1], out[i][2]});
  g.put16(kReciprocals + 200, kDepthReciprocal);
}

inline std::vector<Step> origin_steps() {
  return {{0x0800E045, {{0, kOffX}, {1, kCamX - kOffX}}, {}},
          {0x0800E04F, {{0, kOffY}, {1, kCamY - kOffY}}, {}},
          {0x0800E059, {{0, kOffZ}, {1, kCamZ - kOffZ}}, {}}};
}

inline Step transform_step(std::uint32_t key = kQuadKey) {
  return {key, {{0, kVertexList}, {1, kOutputRecords}, {14, kReturnPc}}, {}};
}

// Projects vertex 0: screen (125, 112).
inline std::vector<Step> projection_steps(std::int32_t x = 125, std::int32_t y = 112) {
  return {{0x03001720, {{2, kOutputRecords}, {8, kReciprocals}}, {}},
          {0x03001754, {{5, static_cast<std::uint32_t>(x)}, {6, static_cast<std::uint32_t>(y)}}, {}}};
}

// The whole pass for one quad, then its material table, descriptor and
// raster quad.
inline std::vector<Step> full_pass() {
  std::vector<Step> steps = origin_steps();
  steps.push_back(transform_step());
  steps.push_back({kReturnPc, {{0, 0}}, {}});
  for (auto& s : projection_steps()) steps.push_back(s);
  steps.push_back({0x0800DB65, {{0, kMaterialTable}, {1, kModelTexture}, {2, 0}, {3, 0}}, {}});
  steps.push_back({0x0800E249, {}, [](WideviewGuest& g) { g.put32(0x03000020, kQuadDescriptor); }});
  steps.push_back({0x0800DFC9, {{4, kQuadDescriptor}, {5, kQuadUvs}, {6, kTextures}, {7, 0}}, {}});
  return steps;
}

// Raster quad corners a (10, 20, u 0, v 0) and b (50, 60, u 100, v 90) and
// the guest's texture coordinates for them.
inline void put_raster_quad(WideviewGuest& g) {
  g.put8(kQuadDescriptor + 1, 0);
  g.put_words(kQuadDescriptor + 8, {10, 20, 0, 128});
  g.put_words(kQuadDescriptor + 40, {50, 60, 100, 38});
  g.put_words(kQuadUvs, {0, 0, 100, 90});
}

struct PassResult {
  BuildingCapture capture;
  std::string error;  // empty when every step succeeded
  std::size_t failed_step = 0;
};

inline PassResult run_steps(WideviewGuest& g, const std::vector<Step>& steps, bool wide = false) {
  PassResult run{new_building_capture(wide, nullptr), "", 0};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].before) steps[i].before(g);
    for (auto [r, v] : steps[i].regs) g.reg(r, v);
    auto r = building_capture_hook(run.capture, g.m, steps[i].key);
    if (!r) {
      run.error = r.error().message;
      run.failed_step = i;
      break;
    }
  }
  return run;
}

inline WideviewGuest prepared_guest() {
  WideviewGuest g = testing::make_wideview_guest();
  g.set_camera(kCamX, kCamY, kCamZ);
  put_quad(g);
  put_raster_quad(g);
  return g;
}

}  // namespace corvanta::pass_fixture
