// Audit CSVs as corvanta-native reads them (--profile): a file given by
// name, and the same file found in a folder search. A CSV that is taken adds
// only profile instructions, each with its code bytes (a Thumb opcode fits in
// 16 bits); one that is refused says which file, and nothing is added.
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/nativegen/find_code.h"

using namespace corvanta;
using namespace corvanta::nativegen;

namespace {

void check(const std::vector<std::filesystem::path>& paths) {
  CodeSet code;
  auto added = add_profiles(paths, code);
  if (!added) {
    FUZZ_CHECK(added.error().message.starts_with("Cannot read "));
    return;
  }
  FUZZ_CHECK(code.routines.empty());
  for (const auto& [instruction, ways] : code.instructions) {
    FUZZ_CHECK(ways == way_bit(Way::Profile));
    if (key_is_thumb(instruction.first)) FUZZ_CHECK(instruction.second <= 0xFFFFu);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  scratch.clear();
  std::filesystem::create_directories(scratch.path() / "session");
  const std::filesystem::path file = scratch.path() / "session" / "fallbacks.csv";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  check({file});
  check({scratch.path()});
  return 0;
}
