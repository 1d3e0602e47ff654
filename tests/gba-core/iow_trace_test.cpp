// The register-write trace. Runs as its own CTest entry with RECOMP_TRACE_IOW
// set (tests/gba-core/tests.cmake); skipped elsewhere.
#include <gtest/gtest.h>

#include <string>

#include "gba-core/src/mem.h"
#include "src/platform/host_env.h"

namespace gba {
namespace {

TEST(IowTrace, LineFormat) {
  if (!corvanta::platform::env_present("RECOMP_TRACE_IOW")) GTEST_SKIP() << "RECOMP_TRACE_IOW not set";
  ASSERT_TRUE(trace_iow_enabled());
  MemMap m = MemMap::create({});
  m.frames = 17;
  m.vline_start = 1232 * 230;  // line 2 of the next frame
  m.clock = m.vline_start + 1010;

  testing::internal::CaptureStderr();
  m.write16(0x04000012, 0x013C);  // BG0VOFS: two traced bytes
  m.write8(0x04000028, 0x01);     // BG2X: not traced
  m.write8(0x04000004, 0x08);     // DISPSTAT: not traced
  m.write8(0x04000055, 0xAB);     // BLDY high byte: traced
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out,
            "IOW f=17 line=2 lcyc=1010 off=12 val=3c\n"
            "IOW f=17 line=2 lcyc=1010 off=13 val=01\n"
            "IOW f=17 line=2 lcyc=1010 off=55 val=ab\n");
  EXPECT_EQ(m.io[0x12], 0x3C);  // the write still takes effect
}

}  // namespace
}  // namespace gba
