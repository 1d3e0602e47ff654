// The demo's 1800-frame tour as an input script: start at the title, walk
// in each direction, drop cash (B), open the pause menu (Start), move its
// cursor, go back (B), walk again. Shared by the benchmarks that play it and
// the test that pins its wide frames.
#pragma once

#include <string_view>

namespace corvanta::testing {

inline constexpr int kDemoTourFrames = 1800;

inline constexpr std::string_view kDemoTourInput =
    "gba-input v1\n0 3ff\n60 3f7\n62 3ff\n120 3ef\n300 3df\n480 3bf\n600 37f\n700 3fd\n"
    "702 3ff\n760 3ee\n900 3ff\n1000 3f7\n1002 3ff\n1060 37f\n1062 3ff\n1120 3bf\n1122 3ff\n"
    "1200 3fd\n1202 3ff\n1260 3df\n1500 3ef\n1700 3ff\n";

}  // namespace corvanta::testing
