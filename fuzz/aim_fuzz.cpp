// "gba-aim v1": a stream that reads is written again as the session
// recorder writes it and reads back the same.
#include <string>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "src/game/mouse_aim.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rows = parse_aim_stream(fuzz::text_of(data, size));
  if (!rows) return 0;
  FUZZ_CHECK(!rows->empty() && rows->front().frame == 0);
  std::string written = "gba-aim v1\n";
  for (const AimSample& row : *rows) {
    FUZZ_CHECK(!row.angle || *row.angle < 1024);
    written += row.angle ? fmt::format("{} {}\n", row.frame, *row.angle) : fmt::format("{} none\n", row.frame);
  }
  auto again = parse_aim_stream(written);
  FUZZ_CHECK(again && *again == *rows);
  return 0;
}
