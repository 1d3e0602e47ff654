// Pinned results: fixed-length runs of the demos and of every guest test
// program must give exactly the pictures, samples, step counts and final
// state recorded before the machine's speed work. A change of any of them
// is a change of behaviour, whatever the reason.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "gba-core/src/exec.h"
#include "src/common/hash.h"
#include "src/runner/session_recorder.h"
#include "tests/support/accepted_cartridge.h"
#include "tests/support/game_run.h"
#include "tests/support/scratch_dir.h"

namespace corvanta {
namespace {

std::uint64_t text_hash(const std::string& text) {
  return fnv1a({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// One line per frame (steps, picture and sound hashes), then the final
// registers, clock, interrupt state and memory hashes.
std::string machine_run_log(const std::string& cartridge, std::uint64_t frames) {
  const std::string text = testing::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/" + cartridge + ".gba");
  gba::Machine m = gba::Machine::create({text.begin(), text.end()});
  std::string log;
  for (std::uint64_t f = 0; f < frames; ++f) {
    const std::uint64_t steps = m.run_until_frame(5'000'000);
    log += fmt::format("{},{},{:016x},{:016x},{}\n", m.bus.frames, steps, hash_halfwords(m.bus.framebuffer),
                       hash_samples(m.bus.audio_buf), m.bus.fifo_underruns[0]);
    m.bus.audio_buf.clear();
  }
  log += fmt::format("{},{:08x},{:04x},{:04x},{},{},{:016x},{:016x},{:016x}\n", m.bus.clock, m.cpu.cpsr,
                     m.bus.reg_ie, m.bus.reg_if, m.bus.ime, m.bus.halted, fnv1a(m.bus.ewram), fnv1a(m.bus.iwram),
                     fnv1a(m.bus.io));
  for (std::uint32_t r : m.cpu.regs) log += fmt::format("{:08x} ", r);
  return log;
}

TEST(GoldenRun, GuestProgramsGiveTheRecordedRuns) {
  struct Case {
    const char* cartridge;
    std::uint64_t frames;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"checkerboard", 600, 0x242d939fc38e2f9},
      {"demo", 600, 0x6a4e884972a12908},
      {"cpu_arm_ops", 20, 0x16f5ab88f72e3451},
      {"cpu_thumb_ops", 20, 0x6aaccd3f48479d38},
      {"cpu_bench", 40, 0xbb93496a0e8d664f},
      {"timing_intrwait", 60, 0x136957012827ed2c},
  };
  for (const Case& c : cases) {
    const std::string log = machine_run_log(c.cartridge, c.frames);
    EXPECT_EQ(text_hash(log), c.expected) << c.cartridge << fmt::format(" {:#x}\n", text_hash(log)) << log;
  }
}

// Every sound channel, then register changes between uneven catch-ups:
// master off and on, channels restarted, Direct Sound levels, silence.
TEST(GoldenRun, SoundUnitGivesTheRecordedSamples) {
  gba::MemMap m = gba::MemMap::create({});
  m.tap_channels = true;
  const std::pair<std::uint32_t, std::uint16_t> setup[] = {
      {0x04000084, 0x0080}, {0x04000080, 0xFF77}, {0x04000082, 0x0B0E}, {0x04000090, 0x9BDF}, {0x04000092, 0x1357},
      {0x04000094, 0x0F1E}, {0x04000096, 0x2D3C}, {0x04000062, 0xF000}, {0x04000064, 0x8700}, {0x04000068, 0xA7C0},
      {0x0400006C, 0x87F0}, {0x04000070, 0x0080}, {0x04000072, 0x2000}, {0x04000074, 0x8600}, {0x04000078, 0xF100},
      {0x0400007C, 0x8011}, {0x04000060, 0x0017}};
  for (const auto& [addr, value] : setup) m.write16(addr, value);
  struct Change {
    std::uint64_t cycles;  // run this long first
    std::uint32_t addr;
    std::uint16_t value;
  };
  const Change changes[] = {
      {100000, 0x04000084, 0x0000}, {3000, 0x04000084, 0x0080}, {257, 0x04000064, 0x8123},
      {65536, 0x04000080, 0x0F07}, {1, 0x0400007C, 0x8088},     {40000, 0x04000070, 0x0000},
      {5000, 0x04000080, 0x0000}, {300000, 0x04000080, 0xFF77}, {12345, 0x04000070, 0x00C0},
      {700, 0x04000075, 0x0086}, {200000, 0x04000062, 0x0000},  {280896, 0x04000084, 0x0000},
  };
  std::string log;
  for (const Change& c : changes) {
    m.clock += c.cycles;
    m.audio_catch_up(m.clock);
    log += fmt::format("{:016x},{:016x},{}\n", hash_samples(m.audio_buf), hash_samples(m.psg_tap), m.audio_cursor);
    m.audio_buf.clear();
    m.psg_tap.clear();
    m.write16(c.addr, c.value);
  }
  EXPECT_EQ(text_hash(log), 0xbefe3d07415bb5bcu) << fmt::format("{:#x}\n", text_hash(log)) << log;
}

// The whole game process on the checkerboard with a key script: the HASHES file with
// sound hashes and the per-frame state trace, interpreted and with native
// blocks (whose fallback steps the interpreter runs).
TEST(GoldenRun, CheckerboardHashesAndStateTraceGiveTheRecordedFiles) {
  const testing::AcceptedCartridge cartridge("checkerboard.gba");
  testing::ScratchDir dir;
  const auto script = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n5 3fe\n17 3bd\n40 2ff\n41 3ff\n90 1f7\n");
  const std::string native = std::string(CORVANTA_BINARY_DIR) + "/native/checkerboard_ordinary.dll";
  struct Case {
    const char* mode;
    std::vector<std::string> tail;
    std::uint64_t expected_hashes;
    std::uint64_t expected_trace;
  };
  const Case cases[] = {
      {"interp", {}, 0xd0295e30a028d32e, 0xe17da96428ebc6d7},
      {"multi", {native}, 0xd0295e30a028d32e, 0xe17da96428ebc6d7},
  };
  for (const Case& c : cases) {
    const auto hashes = dir / (std::string(c.mode) + "-hashes.csv");
    const auto trace = dir / (std::string(c.mode) + "-trace.csv");
    std::vector<std::string> args{std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba", script.string(), "300",
                                  hashes.string(), c.mode};
    args.insert(args.end(), c.tail.begin(), c.tail.end());
    args.insert(args.end(), {"--audio-hashes", "--state-trace", trace.string()});
    ::testing::internal::CaptureStdout();
    auto result = testing::run_game(std::move(args));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << c.mode << ": " << result.error().message;
    const std::string h = testing::read_file(hashes), t = testing::read_file(trace);
    EXPECT_EQ(text_hash(h), c.expected_hashes) << c.mode << fmt::format(" {:#x}", text_hash(h));
    EXPECT_EQ(text_hash(t), c.expected_trace) << c.mode << fmt::format(" {:#x}", text_hash(t));
  }
}

}  // namespace
}  // namespace corvanta
