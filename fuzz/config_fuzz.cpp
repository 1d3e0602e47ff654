// controls.cfg and enhanced.cfg: a file that reads is written by the
// program's own writer and reads back the same. The first byte chooses
// the file.
#include "fuzz/fuzz_support.h"
#include "src/desktop/controls.h"
#include "src/desktop/options.h"

using namespace corvanta;

namespace {

template <class Parse, class Write>
void round_trip(std::string_view text, Parse parse, Write write) {
  auto read = parse(text);
  if (!read) return;
  const std::string written = write(*read);
  auto again = parse(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *read);
  FUZZ_CHECK(write(*again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    round_trip(text, parse_enhanced_options, write_enhanced_options);
  } else {
    round_trip(text, parse_controls, write_controls);
  }
  return 0;
}
