// A miniature sound driver's cartridge from the fixtures, run in mode interp
// whole frames at a time while the re-mixers attached to it fill hle_tap.
#pragma once

#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/platform/files.h"

namespace corvanta::testing {

struct InterpretedDriver {
  gba::Machine machine;
  std::vector<float> tap;  // the re-mixers' output of the frames kept

  // `cartridge` names a fixture image, e.g. "mp2k_driver.gba".
  explicit InterpretedDriver(const std::string& cartridge)
      : machine(gba::Machine::create(
            corvanta::platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/" + cartridge).value())) {}

  // Runs `count` frames; hle_tap of the last `keep` of them stays in `tap`.
  // The machine's own sound buffers are emptied after every frame.
  void frames(int count, int keep = 0) {
    tap.clear();
    for (int f = 0; f < count; ++f) {
      machine.run_until_frame(5'000'000);
      if (f >= count - keep) tap.insert(tap.end(), machine.bus.hle_tap.begin(), machine.bus.hle_tap.end());
      machine.bus.hle_tap.clear();
      machine.bus.audio_buf.clear();
      machine.bus.psg_tap.clear();
      for (auto& t : machine.bus.fifo_tap) t.clear();
    }
  }
};

}  // namespace corvanta::testing
