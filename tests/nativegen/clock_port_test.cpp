// Code on the cartridge clock's port: on a cartridge that carries the
// clock's ID text the CPU fetches offsets 0xC4-0xC9 through the port, so
// no native block may run the image's bytes there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/nativegen/code_set.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/native_profile.h"

namespace corvanta::nativegen {
namespace {

TEST(ClockPort, KeysWhoseBytesOverlapThePortInEachWindow) {
  struct Case {
    std::uint32_t key;
    bool on_port;
  };
  const Case cases[] = {
      {0x080000C0, false}, {0x080000C3, false},  // ARM and Thumb just before the port
      {0x080000C4, true},  {0x080000C5, true},   // its first bytes
      {0x080000C8, true},  {0x080000C9, true},   // its last bytes, ARM reaching past them
      {0x080000CB, false}, {0x080000CC, false},  // just after it
      {0x0A0000C4, true},  {0x0C0000C7, true},   // the other two windows
      {0x090000C4, false}, {0x0D0000C8, false},  // the upper halves of the windows
      {0x020000C4, false}, {0x030000C4, false}, {0x000000C4, false},  // work RAMs, BIOS
  };
  for (const Case& c : cases) EXPECT_EQ(key_on_clock_port(c.key), c.on_port) << std::hex << c.key;
}

// The port's code leaves the instructions and the routines, only on a
// cartridge with the clock; a routine with nothing else goes with it.
TEST(ClockPort, ItsCodeIsDroppedOnlyFromACartridgeWithTheClock) {
  const auto code_set = [] {
    CodeSet code;
    for (const std::uint32_t key : {0x080000C0u, 0x080000C4u, 0x080000C8u, 0x080000CCu, 0x0A0000C4u})
      code.add(key, 0xE2800001, Way::Static);
    code.routines.push_back({0x080000C0, {0x080000C4, 0x080000CC},
                             {{0x080000C0, 0xEA000000}, {0x080000C4, 0xE2800001}, {0x080000CC, 0xE12FFF1E}}});
    code.routines.push_back({0x0A0000C4, {}, {{0x0A0000C4, 0xE2800001}}});
    return code;
  };
  std::vector<std::uint8_t> image(0x400, 0);
  CodeSet without_clock = code_set();
  drop_clock_port_code(image, without_clock);
  EXPECT_EQ(without_clock.instructions.size(), 5u);
  EXPECT_EQ(without_clock.routines.size(), 2u);
  EXPECT_TRUE(without_clock.notes.empty());

  const std::string id = "SIIRTC_V";
  std::copy(id.begin(), id.end(), image.begin() + 0x200);
  CodeSet code = code_set();
  drop_clock_port_code(image, code);
  std::vector<std::uint32_t> keys;
  for (const auto& [ins, ways] : code.instructions) keys.push_back(ins.first);
  EXPECT_EQ(keys, (std::vector<std::uint32_t>{0x080000C0, 0x080000CC}));
  ASSERT_EQ(code.routines.size(), 1u);
  EXPECT_EQ(code.routines[0].entries, std::vector<std::uint32_t>{0x080000CC});
  EXPECT_EQ(code.routines[0].body.size(), 2u);
  ASSERT_EQ(code.notes.size(), 1u);
  EXPECT_TRUE(code.notes[0].starts_with("Left to the interpreter: 3 instructions")) << code.notes[0];
}

// The fixture calls a routine on the port through each window and with a
// BL, with the port's reading off and on in turn, and draws the results.
// Profiles found by every way (the walk alone; the walk, a traced run, the
// first run's audit and the program's symbols), in both kinds, give no
// port key a block and draw what the interpreter draws.
TEST(ClockPort, ProfilesDrawWhatTheInterpreterDraws) {
  const testing::AcceptedCartridge cartridge("ng_clock_port.gba");
  const testing::ScratchDir dir;
  const auto input = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  constexpr std::uint64_t kFrames = 20;
  const auto interp = testing::run_hashed(cartridge.path, input, kFrames, dir / "interp.csv", "interp", {});
  ASSERT_EQ(interp.outcome.error, "") << interp.outcome.err;
  EXPECT_GT(testing::distinct_hashes(interp.hashes).size(), kFrames / 2);

  struct Case {
    const char* name;
    LibraryKind kind;
    bool every_way;
  };
  const Case cases[] = {
      {"walk", LibraryKind::OneInstruction, false},
      {"every way", LibraryKind::OneInstruction, true},
      {"every way, ordinary", LibraryKind::Ordinary, true},
  };
  const auto first_audit = dir / "audit0.csv";
  const std::string elf = std::string(CORVANTA_FIXTURE_DIR) + "/ng_clock_port.elf";
  int n = 0;
  for (const Case& c : cases) {
    const auto out = dir / fmt::format("profile{}", n);
    const auto built =
        c.every_way ? testing::build_profile(cartridge.path, out, c.kind, kFrames, input, {first_audit}, elf)
                    : testing::build_profile(cartridge.path, out, c.kind, 0, {}, {});
    ASSERT_EQ(built.error, "") << c.name << "\n" << built.printed;
    EXPECT_NE(built.printed.find("Left to the interpreter: "), std::string::npos) << c.name << "\n" << built.printed;
    for (const std::string& library : built.libraries)
      for (const std::uint32_t key : testing::library_keys(library))
        EXPECT_FALSE(key_on_clock_port(key)) << c.name << ": a block at " << std::hex << key;
    const auto audit = dir / fmt::format("audit{}.csv", n);
    const auto run = testing::run_hashed(cartridge.path, input, kFrames, dir / fmt::format("multi{}.csv", n), "multi",
                                         built.libraries, {"--audit", audit.string()});
    ASSERT_EQ(run.outcome.error, "") << c.name << "\n" << run.outcome.err;
    EXPECT_EQ(testing::first_difference(interp.hashes, run.hashes), "") << c.name;
    ++n;
  }
}

}  // namespace
}  // namespace corvanta::nativegen
