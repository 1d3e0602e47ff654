// Audit CSVs as corvanta-native reads them (--profile): a file given by
// name, and the same file found in a folder search. A CSV that is taken adds
// only profile instructions, each with its code bytes (a Thumb opcode fits in
// 16 bits; a cartridge key's are the image's); one that is refused says
// which file, and nothing is added.
#include <array>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/nativegen/find_code.h"

using namespace corvanta;
using namespace corvanta::nativegen;

namespace {

// A small cartridge image: rows for its keys must carry its bytes.
const std::array<std::uint8_t, 0x400>& image() {
  static const std::array<std::uint8_t, 0x400> bytes = [] {
    std::array<std::uint8_t, 0x400> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return b;
  }();
  return bytes;
}

void check(const std::vector<std::filesystem::path>& paths) {
  CodeSet code;
  auto added = add_profiles(paths, image(), code);
  if (!added) {
    FUZZ_CHECK(added.error().message.starts_with("Cannot read "));
    return;
  }
  FUZZ_CHECK(code.routines.empty());
  for (const auto& [instruction, ways] : code.instructions) {
    FUZZ_CHECK(ways == way_bit(Way::Profile));
    if (key_is_thumb(instruction.first)) FUZZ_CHECK(instruction.second <= 0xFFFFu);
    const std::uint32_t offset = key_address(instruction.first) - 0x08000000u;
    const std::uint32_t size = key_is_thumb(instruction.first) ? 2 : 4;
    if ((instruction.first >> 24) == 0x08 && offset + size <= image().size()) {
      std::uint32_t bytes = 0;
      std::memcpy(&bytes, image().data() + offset, size);
      FUZZ_CHECK(instruction.second == bytes);
    }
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
