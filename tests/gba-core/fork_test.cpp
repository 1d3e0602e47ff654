/*
 * Checks two ways of duplicating or accepting emulator state: forking a bus or a whole machine,
 * and validating a bus snapshot before replay. The fork tests change the fork and then reread the
 * source, so state shared by mistake shows up as a changed source; the cartridge image and the
 * decode table are meant to be shared. The snapshot tests are tables of single changes, each
 * applied to a fresh running bus and matched against the field name that the refusal must carry.
 * Accepted and refused values sit side by side to pin down the exact limits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/mem.h"
#include "tests/support/cartridge_builder.h"

namespace gba {
namespace {

// Also the length passed to validate_snapshot, so the built image and the expected cartridge
// length agree unless a case changes one of them.
constexpr std::uint64_t kImageLen = 4096;
// Compared as a whole string, so rewording the library's message breaks the refusal tests.
constexpr char kForkRefused[] = "Research fork does not support RTC or enhanced audio mixers";

// Fills the image with i * 7 truncated to a byte, so neighbouring bytes differ and the pattern
// repeats every 256 bytes. The result depends only on the flag, which lets tests rebuild the same
// cartridge.
std::vector<std::uint8_t> small_image(bool with_clock) {
  std::vector<std::uint8_t> image(kImageLen, 0);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
  if (with_clock) {
    // Eight marker bytes replace offsets 0x200 to 0x207. With them present, MemMap::create sets up
    // rtc unless RECOMP_RTC_OFF is set, and that is the state the refusal tests need.
    const std::string id = "SIIRTC_V";
    std::copy(id.begin(), id.end(), image.begin() + 0x200);
  }
  return image;
}

TEST(BusFork, ForkAndSourceAreIndependent) {
  MemMap src = MemMap::create(small_image(false));
  // The overlay value and the elapsed cycles give the source state of its own, so equality after
  // the fork cannot come from two freshly created buses.
  src.pcm_overlay.emplace();
  src.pcm_overlay->memory[0x03000010] = 0.5f;
  src.add_cycles(5000);
  // A plain copy kept as the reference, since the source has to be compared with its own state
  // from before the fork was changed.
  const MemMap before = src;

  auto forked = src.fork();
  ASSERT_TRUE(forked.has_value());
  MemMap& f = *forked;
  EXPECT_EQ(f.clock, src.clock);
  EXPECT_EQ(f.pcm_overlay->memory, src.pcm_overlay->memory);

  // Touches a different kind of state on each line: work RAM, a FIFO, the overlay's map and queue,
  // a sound channel and the clock. A shallow copy of one of them would leak into the source checks
  // below.
  f.write8(0x02000123, 0xAB);
  f.write32(0x040000A0, 0x01020304);  // four bytes into FIFO A
  f.pcm_overlay->memory[0x03000010] = -1.0f;
  f.pcm_overlay->pending[0].push_back(2.0f);
  f.apu.sq[0].on = true;
  f.add_cycles(100000);

  EXPECT_EQ(src.read8(0x02000123), 0);
  EXPECT_TRUE(src.fifo[0].empty());
  EXPECT_EQ(src.pcm_overlay->memory.at(0x03000010), 0.5f);
  EXPECT_EQ(src.pcm_overlay->pending[0].size(), before.pcm_overlay->pending[0].size());
  EXPECT_EQ(src.clock, before.clock);
  EXPECT_EQ(src.audio_buf, before.audio_buf);
  EXPECT_FALSE(src.apu.sq[0].on);
  // The single 32-bit write counts as four pushes, one per byte, and the count must have been zero
  // at the fork. It is a push count, so it does not depend on what is still queued after the
  // 100000 cycles.
  EXPECT_EQ(f.fifo_pushes[0], 4u);
}

TEST(BusFork, CartridgeImageSharedUntilOneSideWrites) {
  MemMap src = MemMap::create(small_image(false));
  auto forked = src.fork();
  ASSERT_TRUE(forked.has_value());
  MemMap& f = *forked;
  EXPECT_TRUE(f.rom.shares_with(src.rom));
  EXPECT_EQ(f.read32(0x08000100), src.read32(0x08000100));

  const std::uint8_t old = src.read8(0x08000100);
  // make_mut separates the fork's image from the source before the write lands. Byte 0x100 starts
  // as 256 * 7 = 1792, which truncates to 0, so the fork reads 1 while the source still reads 0;
  // the cast keeps the sum within a byte.
  f.rom.make_mut()[0x100] = static_cast<std::uint8_t>(old + 1);
  EXPECT_FALSE(f.rom.shares_with(src.rom));
  EXPECT_EQ(f.read8(0x08000100), static_cast<std::uint8_t>(old + 1));
  EXPECT_EQ(src.read8(0x08000100), old);
}

TEST(BusFork, RefusedWithCartridgeClock) {
  // With the variable set, the same image yields no clock, so there would be nothing to refuse.
  if (std::getenv("RECOMP_RTC_OFF") != nullptr) GTEST_SKIP() << "the clock is switched off";
  MemMap src = MemMap::create(small_image(true));
  ASSERT_TRUE(src.rtc.has_value());
  // A marker written before the attempt, read back afterwards to show that a refused fork leaves
  // the source's memory and clock in place.
  src.write8(0x02000000, 9);
  const auto forked = src.fork();
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().message, kForkRefused);
  EXPECT_EQ(src.read8(0x02000000), 9);
  EXPECT_TRUE(src.rtc.has_value());
}

// Runs in a CTest entry of its own with RECOMP_RTC_OFF set.
TEST(BusForkRtcOff, SameImageForks) {
  // The reverse of the skip above: this image forks only when the variable kept the clock from
  // being created.
  if (std::getenv("RECOMP_RTC_OFF") == nullptr) GTEST_SKIP() << "needs RECOMP_RTC_OFF";
  MemMap src = MemMap::create(small_image(true));
  EXPECT_FALSE(src.rtc.has_value());
  const auto forked = src.fork();
  ASSERT_TRUE(forked.has_value());
  EXPECT_FALSE(forked->rtc.has_value());
}

TEST(MachineFork, CopiesRegistersAndSharesTheDecodeCache) {
  Machine src = Machine::create(small_image(false));
  src.run_until_frame(1000);
  auto forked = src.fork();
  ASSERT_TRUE(forked.has_value());
  Machine& f = *forked;
  EXPECT_EQ(f.cpu.regs, src.cpu.regs);
  EXPECT_EQ(f.cpu.cpsr, src.cpu.cpsr);
  EXPECT_TRUE(f.decode_cache.shares_table_with(src.decode_cache));
  EXPECT_TRUE(f.bus.rom.shares_with(src.bus.rom));

  // Saved before the fork runs on, because the source is compared with its own earlier values.
  const auto regs = src.cpu.regs;
  const std::uint64_t clock = src.bus.clock;
  f.cpu.regs[3] = 0xDEADBEEF;
  f.run_until_frame(100000);
  EXPECT_EQ(src.cpu.regs, regs);
  EXPECT_EQ(src.bus.clock, clock);
  // Proves that the fork really advanced; otherwise an unchanged source would say little about
  // independence.
  EXPECT_GT(f.bus.clock, clock);
}

TEST(MachineFork, RefusedWithCartridgeClock) {
  if (std::getenv("RECOMP_RTC_OFF") != nullptr) GTEST_SKIP() << "the clock is switched off";
  const Machine src = Machine::create(small_image(true));
  const auto forked = src.fork();
  ASSERT_FALSE(forked.has_value());
  EXPECT_EQ(forked.error().message, kForkRefused);
}

// A bus as a running machine leaves it: several frames in, timer 0 running.
MemMap running_bus() {
  MemMap m = MemMap::create(small_image(false));
  // The reload value goes in before the enable bit, since a GBA timer loads its counter when it is
  // switched on. From 0xFF00 it overflows after 0x10000 - 0xFF00 = 256 counts.
  m.write16(0x04000100, 0xFF00);
  m.write16(0x04000102, 0x0080);
  // More than two frames must have passed so that cases such as clock - frame - 1 do not wrap
  // below zero. The extra 777 cycles are less than a 1232-cycle line.
  m.add_cycles(2 * kCyclesPerFrame + 777);
  return m;
}

// One table row. The change is a std::function so that capturing lambdas and the functions
// returned by the helpers below fit the same field.
struct SnapshotCase {
  const char* name;
  std::function<void(MemMap&)> change;
  const char* fault;  // the field the refusal names; null when the snapshot passes
};

// A null pointer, so expect_cases tells passing rows from failing ones by comparing pointers, not
// text.
constexpr const char* kPasses = nullptr;

// Runs each row and checks the outcome. A wrongly refused row is reported and the loop goes on,
// but a wrongly accepted one ends the table there, because ASSERT_FALSE returns from this
// function; error() could not be read in that case.
void expect_cases(const std::vector<SnapshotCase>& cases) {
  for (const auto& c : cases) {
    // Built anew for each row, so changes never add up and a refusal can only come from that row's
    // change.
    MemMap m = running_bus();
    c.change(m);
    const auto result = m.validate_snapshot(kImageLen);
    if (c.fault == kPasses) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when an
      // error exists to read.
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, std::string("Invalid replay machine state: ") + c.fault) << c.name;
    }
  }
}

// The unchanged row is the control: it shows that running_bus passes by itself. Buffers are one
// element too short or too long. The image may be longer than the cartridge, up to and including
// 0x8000000 bytes, but not shorter, while cartridge_rom_len has to equal the length passed in.
TEST(SnapshotCheck, BuffersImageAndBios) {
  expect_cases({
      {"unchanged", [](MemMap&) {}, kPasses},
      {"bios one byte short", [](MemMap& m) { m.bios.pop_back(); }, "bios"},
      {"ewram one byte long", [](MemMap& m) { m.ewram.push_back(0); }, "ewram"},
      {"iwram short", [](MemMap& m) { m.iwram.pop_back(); }, "iwram"},
      {"io long", [](MemMap& m) { m.io.push_back(0); }, "io"},
      {"palette short", [](MemMap& m) { m.palette.pop_back(); }, "palette"},
      {"vram short", [](MemMap& m) { m.vram.pop_back(); }, "vram"},
      {"oam long", [](MemMap& m) { m.oam.push_back(0); }, "oam"},
      {"sram short", [](MemMap& m) { m.sram.pop_back(); }, "sram"},
      {"framebuffer long", [](MemMap& m) { m.framebuffer.push_back(0); }, "framebuffer"},
      {"other cartridge length", [](MemMap& m) { m.cartridge_rom_len = kImageLen + 1; }, "cartridge_rom_len"},
      {"real bios", [](MemMap& m) { m.real_bios = true; }, "real_bios"},
      {"image shorter than the cartridge", [](MemMap& m) { m.rom = SharedRom::from_bytes(std::vector<std::uint8_t>(kImageLen - 1)); }, "runtime ROM"},
      {"patched image grown to 128 MiB", [](MemMap& m) { m.rom.make_mut().resize(0x8000000); }, kPasses},
      {"image over 128 MiB", [](MemMap& m) { m.rom.make_mut().resize(0x8000001); }, "runtime ROM"},
  });
}

// Pins the windows around clock: next_event from clock to one frame ahead, vline_start at most
// 1231 cycles back, audio_cursor from one frame behind to 256 ahead. No timer may be synced after
// clock, and the one-frame age limit applies only to a running timer that counts cycles.
TEST(SnapshotCheck, Clocks) {
  const std::uint64_t frame = kCyclesPerFrame;
  expect_cases({
      {"next_event at clock", [](MemMap& m) { m.next_event = m.clock; }, kPasses},
      {"next_event before clock", [](MemMap& m) { m.next_event = m.clock - 1; }, "next_event"},
      {"next_event one frame ahead", [=](MemMap& m) { m.next_event = m.clock + frame; }, kPasses},
      {"next_event further", [=](MemMap& m) { m.next_event = m.clock + frame + 1; }, "next_event"},
      {"line began 1231 cycles ago", [](MemMap& m) { m.vline_start = m.clock - 1231; }, kPasses},
      {"line began 1232 cycles ago", [](MemMap& m) { m.vline_start = m.clock - 1232; }, "vline_start"},
      {"line begins after clock", [](MemMap& m) { m.vline_start = m.clock + 1; }, "vline_start"},
      {"audio_cursor clock + 256", [](MemMap& m) { m.audio_cursor = m.clock + 256; }, kPasses},
      {"audio_cursor clock + 257", [](MemMap& m) { m.audio_cursor = m.clock + 257; }, "audio_cursor"},
      {"audio_cursor one frame behind", [=](MemMap& m) { m.audio_cursor = m.clock - frame; }, kPasses},
      {"audio_cursor further behind", [=](MemMap& m) { m.audio_cursor = m.clock - frame - 1; }, "audio_cursor"},
      {"clock at the top, cursor + 256 saturates",
       [](MemMap& m) {
         // Here clock + 256 would wrap round to 255 and put the cursor above its own limit, so the
         // row passes only if the addition saturates.
         m.clock = m.next_event = m.audio_cursor = std::numeric_limits<std::uint64_t>::max();
         m.vline_start = m.clock - 5;
         // Timer 0 is running, and its old sync point would be far more than a frame behind the
         // new clock, which would refuse the row for another reason.
         for (auto& t : m.timers) t.last_sync = m.clock;
       },
       kPasses},
      {"timer synced after clock", [](MemMap& m) { m.timers[3].last_sync = m.clock + 1; }, "timers"},
      {"running timer one frame behind", [=](MemMap& m) { m.timers[0].last_sync = m.clock - frame; }, kPasses},
      {"running timer further behind", [=](MemMap& m) { m.timers[0].last_sync = m.clock - frame - 1; }, "timers"},
      {"stopped timer far behind",
       [](MemMap& m) {
         // Bit 7, the enable bit, is clear, so a sync point more than two frames old is accepted.
         m.timers[1].control = 0x03;
         m.timers[1].last_sync = 0;
       },
       kPasses},
      {"cascade timer far behind",
       [](MemMap& m) {
         // 0x80 enables the timer and 0x04 makes it count the overflows of timer 0 instead of
         // cycles, so its age is not limited either.
         m.timers[1].control = 0x84;
         m.timers[1].last_sync = 0;
       },
       kPasses},
  });
}

// The save kind and the chip present must agree, in both directions. A flash chip needs 65536
// bytes per bank and a bank number below its bank count, yet Flash128 also accepts a one-bank
// chip. An EEPROM holds 8192 bytes, so 8191 is the last address it can be reading.
TEST(SnapshotCheck, SaveChips) {
  auto flash = [](bool two_banks, std::size_t bytes, std::uint64_t bank) {
    Flash f = Flash::create(two_banks);
    // Resizing after creation lets a row give the chip a length that does not match its bank
    // count.
    f.data.resize(bytes, 0xFF);
    f.bank = bank;
    return f;
  };
  auto eeprom = [](std::size_t bits, EepromMode mode, std::size_t bytes = 8192) {
    Eeprom e = Eeprom::create();
    e.in_bits.assign(bits, true);
    e.mode = mode;
    e.data.resize(bytes, 0xFF);
    // Captures the chip by value, because the row runs after this helper has returned. It sets
    // kind and chip together, so only the bits, mode or length can cause a refusal.
    return [e](MemMap& m) {
      m.backup = BackupKind::Eeprom;
      m.eeprom = e;
    };
  };
  expect_cases({
      {"Flash128 without chip", [](MemMap& m) { m.backup = BackupKind::Flash128; }, "flash"},
      {"Flash128 two banks", [&](MemMap& m) { m.backup = BackupKind::Flash128; m.flash = flash(true, 131072, 1); }, kPasses},
      {"Flash128 with a one-bank chip", [&](MemMap& m) { m.backup = BackupKind::Flash128; m.flash = flash(false, 65536, 0); }, kPasses},
      {"two banks of 65536 bytes", [&](MemMap& m) { m.backup = BackupKind::Flash128; m.flash = flash(true, 65536, 0); }, "flash"},
      {"bank 1 on one bank", [&](MemMap& m) { m.backup = BackupKind::Flash64; m.flash = flash(false, 65536, 1); }, "flash"},
      {"bank 2 on two banks", [&](MemMap& m) { m.backup = BackupKind::Flash128; m.flash = flash(true, 131072, 2); }, "flash"},
      {"flash chip with SRAM kind", [&](MemMap& m) { m.backup = BackupKind::Sram; m.flash = flash(false, 65536, 0); }, "flash"},
      {"eeprom kind without chip", [](MemMap& m) { m.backup = BackupKind::Eeprom; }, "eeprom"},
      {"eeprom chip with no save kind", [](MemMap& m) { m.eeprom = Eeprom::create(); }, "eeprom"},
      {"eeprom 81 bits", eeprom(81, EepromIdle{}), kPasses},
      {"eeprom 82 bits", eeprom(82, EepromIdle{}), "eeprom"},
      {"eeprom 8191 bytes", eeprom(0, EepromIdle{}, 8191), "eeprom"},
      {"eeprom reading addr 8191 bit 68", eeprom(0, EepromReading{8191, 68}), kPasses},
      {"eeprom reading addr 8192", eeprom(0, EepromReading{8192, 0}), "eeprom"},
      {"eeprom reading bit 69", eeprom(0, EepromReading{0, 69}), "eeprom"},
  });
}

TEST(SnapshotCheck, SoundState) {
  // Wraps a change to the overlay as a change to the bus. Both pending queues are first sized to
  // match their FIFOs, a rule the validator enforces, so the overlay is valid until the given
  // change is applied.
  auto overlay = [](std::function<void(PcmOverlay&)> change) {
    return [change](MemMap& m) {
      m.pcm_overlay.emplace();
      m.pcm_overlay->pending[0].assign(m.fifo[0].size(), 0.0f);
      m.pcm_overlay->pending[1].assign(m.fifo[1].size(), 0.0f);
      change(*m.pcm_overlay);
    };
  };
  // The four values are sample address, position, length and volume. A sample must lie between
  // 0x08000010 and 0x09000000: 0x08F00000 + 0x100000 ends exactly at the limit and passes, and one
  // byte further is refused. The window does not depend on the 4096-byte image.
  auto voice = [](PcmVoice v) { return [v](PcmOverlay& o) { o.voices.push_back(v); }; };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Caps are inclusive, so each passing row sits on the limit and its partner one above. Samples
  // must also be finite: NaN and infinity are refused.
  expect_cases({
      {"square 2 duty 4", [](MemMap& m) { m.apu.sq[1].duty = 4; }, "apu"},
      {"square 1 phase 8", [](MemMap& m) { m.apu.sq[0].phase = 8; }, "apu"},
      {"square 1 sweep shift 8", [](MemMap& m) { m.apu.sq[0].sweep_shift = 8; }, "apu"},
      {"FIFO of 32 bytes", [](MemMap& m) { m.fifo[0].assign(32, 1); }, kPasses},
      {"FIFO of 33 bytes", [](MemMap& m) { m.fifo[1].assign(33, 1); }, "fifo"},
      {"audio_buf at its cap", [](MemMap& m) { m.audio_buf.assign(0x20000, 0); }, kPasses},
      {"audio_buf over its cap", [](MemMap& m) { m.audio_buf.assign(0x20001, 0); }, "audio_buf"},
      {"psg_tap over its cap", [](MemMap& m) { m.psg_tap.assign(0x20001, 0); }, "psg_tap"},
      {"hle_tap at its cap", [](MemMap& m) { m.hle_tap.assign(0x20000, 0.0f); }, kPasses},
      {"hle_tap over its cap", [](MemMap& m) { m.hle_tap.assign(0x20001, 0.0f); }, "hle_tap"},
      {"hle_tap NaN", [=](MemMap& m) { m.hle_tap.assign(4, 0.0f); m.hle_tap[2] = nan; }, "hle_tap"},
      {"fifo_tap at its cap", [](MemMap& m) { m.fifo_tap[1].assign(0x10000, {0, 1}); }, kPasses},
      {"fifo_tap over its cap", [](MemMap& m) { m.fifo_tap[0].assign(0x10001, {0, 1}); }, "fifo_tap"},
      {"empty overlay", overlay([](PcmOverlay&) {}), kPasses},
      {"pending A one longer than FIFO A", overlay([](PcmOverlay& o) { o.pending[0].push_back(0.0f); }), "pcm_overlay"},
      {"pending B one shorter than FIFO B",
       [&](MemMap& m) {
         // The FIFO is filled before the overlay is built, so pending B gets three entries and
         // pop_back leaves two. With an empty FIFO there would be nothing to remove.
         m.fifo[1].assign(3, 0);
         overlay([](PcmOverlay& o) { o.pending[1].pop_back(); })(m);
       },
       "pcm_overlay"},
      {"source present", overlay([](PcmOverlay& o) { o.source = 0x03000000; }), "pcm_overlay"},
      {"16 voices", overlay([](PcmOverlay& o) { o.voices.assign(16, PcmVoice{0x08000010, 0, 1, 256}); }), kPasses},
      {"17 voices", overlay([](PcmOverlay& o) { o.voices.assign(17, PcmVoice{0x08000010, 0, 1, 256}); }), "pcm_overlay"},
      {"voice volume 257", overlay(voice({0x08000010, 0, 1, 257})), "pcm_overlay"},
      {"voice sample below the window", overlay(voice({0x0800000F, 0, 1, 0})), "pcm_overlay"},
      {"voice ending at the window end", overlay(voice({0x08F00000, 0, 0x100000, 0})), kPasses},
      {"voice past the window end", overlay(voice({0x08F00001, 0, 0x100000, 0})), "pcm_overlay"},
      {"voice length 0", overlay(voice({0x08000010, 0, 0, 0})), "pcm_overlay"},
      {"voice length over 0x100000", overlay(voice({0x08000010, 0, 0x100001, 0})), "pcm_overlay"},
      {"voice position at length", overlay(voice({0x08000010, 5, 5, 0})), kPasses},
      {"voice position past length", overlay(voice({0x08000010, 6, 5, 0})), "pcm_overlay"},
      {"memory at the last IWRAM byte", overlay([](PcmOverlay& o) { o.memory[0x03007FFF] = 1.0f; }), kPasses},
      {"memory past IWRAM", overlay([](PcmOverlay& o) { o.memory[0x03008000] = 1.0f; }), "pcm_overlay"},
      {"memory in EWRAM", overlay([](PcmOverlay& o) { o.memory[0x02000000] = 1.0f; }), "pcm_overlay"},
      {"memory NaN", overlay([=](PcmOverlay& o) { o.memory[0x03000000] = nan; }), "pcm_overlay"},
      {"1024 memory entries",
       overlay([](PcmOverlay& o) {
         for (std::uint32_t i = 0; i < 1024; ++i) o.memory[0x03000000 + i] = 0.0f;
       }),
       kPasses},
      {"1025 memory entries",
       overlay([](PcmOverlay& o) {
         // The last address is 0x03000400, still inside IWRAM, so it is the number of entries that
         // gets this row refused, not an address.
         for (std::uint32_t i = 0; i < 1025; ++i) o.memory[0x03000000 + i] = 0.0f;
       }),
       "pcm_overlay"},
      {"held infinite", overlay([=](PcmOverlay& o) { o.held[1] = -inf; }), "pcm_overlay"},
      {"pending NaN",
       [&](MemMap& m) {
         // Two queued bytes give pending A an index 1 to overwrite and keep the lengths equal,
         // leaving NaN as the only fault.
         m.fifo[0].assign(2, 0);
         overlay([=](PcmOverlay& o) { o.pending[0][1] = nan; })(m);
       },
       "pcm_overlay"},
      {"tap period 0", overlay([](PcmOverlay& o) { o.tap[0].emplace_back(0.5f, 0); }), "pcm_overlay"},
      {"tap value infinite", overlay([=](PcmOverlay& o) { o.tap[1].emplace_back(inf, 512); }), "pcm_overlay"},
      {"tap at its cap", overlay([](PcmOverlay& o) { o.tap[1].assign(0x10000, {0.0f, 512}); }), kPasses},
      {"tap over its cap", overlay([](PcmOverlay& o) { o.tap[0].assign(0x10001, {0.0f, 512}); }), "pcm_overlay"},
  });
}

}  // namespace
}  // namespace gba
