// Emission answers a stop while it lays the libraries out, before the first
// unit (the long part for a large code set), and a sink's failure ends it.
#include <gtest/gtest.h>

#include "src/nativegen/emit.h"

namespace corvanta::nativegen {
namespace {

CodeSet straight_arm_code(std::uint32_t instructions) {
  CodeSet code;
  for (std::uint32_t i = 0; i < instructions; ++i) code.add(0x08000000 + 4 * i, 0xE1A00000, Way::Static);  // mov r0, r0
  return code;
}

TEST(EmitStop, AStopOrASinkFailureEndsEmission) {
  const CodeSet code = straight_arm_code(10'000);
  struct Case {
    const char* name;
    bool stop;
    bool sink_fails;
    std::size_t sources;  // reaching the sink
  };
  const Case cases[] = {
      {"RunsToTheEnd", false, false, 7},  // five units of 1,792 (7 groups of 256), one of 1,040, the exports
      {"StoppedWhileLaidOut", true, false, 0},
      {"SinkFails", false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t sources = 0;
    EmitOptions options;
    options.stop = [&] { return c.stop; };
    const auto emitted = emit_libraries(code, options, [&](EmittedSource&&) -> Result<void> {
      ++sources;
      if (c.sink_fails) return fail("no space");
      return {};
    });
    EXPECT_EQ(sources, c.sources);
    EXPECT_EQ(emitted.has_value(), !c.stop && !c.sink_fails);
    if (c.sink_fails) {
      EXPECT_EQ(emitted.error().message, "no space");
    }
  }
}

}  // namespace
}  // namespace corvanta::nativegen
