// A fixture cartridge of the build whose digest the test process accepts
// (CORVANTA_TEST_ROM_SHA256) while the holder lives.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "src/common/sha256.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::testing {

struct AcceptedCartridge {
  std::string path;
  std::string image;

  explicit AcceptedCartridge(const std::string& fixture)
      : path(std::string(CORVANTA_FIXTURE_DIR) + "/" + fixture), image(read_file(path)) {
    ::setenv("CORVANTA_TEST_ROM_SHA256", sha256_hex(bytes()).c_str(), 1);
  }
  ~AcceptedCartridge() { ::unsetenv("CORVANTA_TEST_ROM_SHA256"); }
  AcceptedCartridge(const AcceptedCartridge&) = delete;
  AcceptedCartridge& operator=(const AcceptedCartridge&) = delete;

  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(image.data()), image.size()};
  }
};

}  // namespace corvanta::testing
