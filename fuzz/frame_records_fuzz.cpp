// A replay's frame records (input.json): a list that reads is written and
// read back equal, and written again to the same text.
#include <string>

#include "fuzz/fuzz_support.h"
#include "src/replay/frame.h"

using namespace corvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frames = frames_from_json(fuzz::text_of(data, size));
  if (!frames) return 0;
  const std::string written = frames_to_json(*frames);
  auto again = frames_from_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *frames);
  FUZZ_CHECK(frames_to_json(*again) == written);
  return 0;
}
