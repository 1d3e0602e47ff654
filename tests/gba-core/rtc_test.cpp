// Cartridge clock: port registers, serial protocol, BCD registers, date
// arithmetic and the environment switches.
#include "gba-core/src/rtc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "gba-core/src/mem.h"
#include "tests/support/clock_guest.h"
#include "tests/support/scoped_env.h"

namespace gba {
namespace {

// The id sits at odd offset 0x101, so a search in halfword or word steps would miss it. It is also
// clear of the port bytes at 0xC4, which keep the 0x5A filler.
std::vector<std::uint8_t> clock_image() {
  std::vector<std::uint8_t> image(0x200, 0x5A);
  const std::string id = "SIIRTC_V001";
  std::copy(id.begin(), id.end(), image.begin() + 0x101);
  return image;
}

using corvanta::testing::ScopedEnv;

using testing::ClockGuest;
using testing::kControl;
using testing::kData;
using testing::kDirection;

// Setting the epoch replaces whatever the environment supplied and holds the clock still, so exact
// bytes can be expected.
MemMap clock_bus(std::int64_t epoch) {
  MemMap m = MemMap::create(clock_image());
  m.rtc->epoch = epoch;
  return m;
}

TEST(RtcPresence, BuiltOnlyForClockCartridges) {
  ScopedEnv off("RECOMP_RTC_OFF", nullptr);
  EXPECT_TRUE(MemMap::create(clock_image()).rtc.has_value());
  EXPECT_FALSE(MemMap::create(std::vector<std::uint8_t>(0x200, 0x5A)).rtc.has_value());
  EXPECT_FALSE(MemMap::create({}).rtc.has_value());
}

TEST(RtcPresence, OffSwitchLeavesPlainCartridgeBytes) {
  // Presence of the variable counts, not its value: an empty string also turns the clock off.
  for (const char* value : {"1", ""}) {
    ScopedEnv off("RECOMP_RTC_OFF", value);
    MemMap m = MemMap::create(clock_image());
    EXPECT_FALSE(m.rtc.has_value());
    m.write8(kControl, 1);
    m.write8(kDirection, 7);
    EXPECT_EQ(m.read8(kControl), 0x5A);
    EXPECT_EQ(m.read16(kData), 0x5A5A);
    EXPECT_EQ(m.rom.bytes()[0xC4], 0x5A);
  }
}

TEST(RtcPort, RegisterReads) {
  MemMap m = clock_bus(0);
  m.write8(kDirection, 0x07);
  // Bit 3 of 0x0D is not an output under direction 0x07, so 0x0D & 0x07 = 0x05 reads back.
  m.write8(kData, 0x0D);
  // Reads disabled: the whole port reads 0.
  for (std::uint32_t a = kData; a <= kControl + 1; ++a) EXPECT_EQ(m.read8(a), 0) << std::hex << a;
  m.write8(kControl, 1);
  EXPECT_EQ(m.read8(kData), 0x05);  // SIO comes from the latch while driven
  EXPECT_EQ(m.read8(kDirection), 0x07);
  EXPECT_EQ(m.read8(kControl), 0x01);
  EXPECT_EQ(m.read8(kData + 1), 0);
  EXPECT_EQ(m.read8(kControl + 1), 0);
  EXPECT_EQ(m.read16(0x0A0000C6), 0x0007);  // every cartridge mirror reaches the port
  // The bytes around the port still read the image.
  EXPECT_EQ(m.read8(0x080000C3), 0x5A);
  EXPECT_EQ(m.read8(0x080000CA), 0x5A);
  EXPECT_EQ(m.read32(0x080000C0), 0x5A5A5A5Au);
  EXPECT_EQ(m.read32(0x080000C2), 0x00055A5Au);  // the high half reaches the port
}

TEST(RtcPort, HalfwordWriteActsOnceOnTheDataRegister) {
  MemMap m = clock_bus(0);
  m.write8(kControl, 1);
  m.write8(kDirection, 7);
  // 0x05 raises CS (bit 2) and the clock line (bit 0). The high byte must be dropped: taken as a
  // second data write, it would leave 0x04 in the latch.
  m.write16(kData, 0x0405);
  EXPECT_EQ(m.rtc->data_latch, 0x05);
  EXPECT_EQ(m.rtc->direction, 0x07);
  EXPECT_EQ(m.rtc->phase, RtcPhase::Command);
}

// Bytes are BCD: year, month, day, weekday, hour, minute, second. The year keeps two digits,
// weekday 4 is Thursday, and midnight is 0x00 in 24-hour mode but 0x12 in 12-hour mode.
TEST(RtcClock, EpochZeroDateBytes) {
  MemMap m = clock_bus(0);
  ClockGuest g{m};
  g.set_24_hour(true);
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x70, 0x01, 0x01, 0x04, 0x00, 0x00, 0x00}));
  g.set_24_hour(false);
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x00}));
  EXPECT_EQ(g.read_register(0x63, 1), (std::vector<std::uint8_t>{0x00}));
}

TEST(RtcClock, HourBytes) {
  struct Case {
    std::int64_t seconds_of_day;
    std::uint8_t h12;
    std::uint8_t h24;
  };
  // Bit 7 marks PM in both modes: 23:00 is 0x11 | 0x80 = 0x91 in 12-hour form and 0x23 | 0x80 =
  // 0xA3 in 24-hour form.
  const Case cases[] = {
      {0, 0x12, 0x00},
      {11 * 3600 + 59 * 60, 0x11, 0x11},
      {12 * 3600, 0x92, 0x92},
      {13 * 3600 + 5 * 60, 0x81, 0x93},
      {23 * 3600, 0x91, 0xA3},
  };
  for (const Case& c : cases) {
    MemMap m = clock_bus(c.seconds_of_day);
    ClockGuest g{m};
    // A fresh clock starts in 12-hour mode, so this read must precede set_24_hour.
    EXPECT_EQ(g.read_register(0x67, 3)[0], c.h12) << c.seconds_of_day;
    g.set_24_hour(true);
    EXPECT_EQ(g.read_register(0x67, 3)[0], c.h24) << c.seconds_of_day;
  }
}

TEST(RtcClock, GuestSetsTheDate) {
  MemMap m = clock_bus(0);
  ClockGuest g{m};
  g.set_24_hour(true);
  g.write_register(0x64, {0x30, 0x06, 0x15, 0x06, 0x12, 0x00, 0x00});
  // The clock keeps written time minus epoch; with epoch 0 that is the Unix time itself.
  EXPECT_EQ(m.rtc->offset, 1907755200);
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x30, 0x06, 0x15, 0x06, 0x92, 0x00, 0x00}));
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x30, 0x06, 0x15, 0x06, 0x92, 0x00, 0x00}));

  // The time register replaces only the time of day; out-of-range values clamp.
  g.write_register(0x66, {0x08, 0x75, 0x99});
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x30, 0x06, 0x15, 0x06, 0x08, 0x59, 0x59}));

  // 12-hour writes take the PM bit.
  g.set_24_hour(false);
  g.write_register(0x66, {0x87, 0x00, 0x00});
  EXPECT_EQ(m.rtc->clock_time().hour, 19);
  g.write_register(0x66, {0x12, 0x00, 0x00});  // 12 AM is midnight
  EXPECT_EQ(m.rtc->clock_time().hour, 0);
}

TEST(RtcClock, ClampedDateFields) {
  MemMap m = clock_bus(0);
  ClockGuest g{m};
  g.set_24_hour(true);
  // Written years count from 2000. Bad fields move to the nearest limit instead of voiding the
  // write: month 0 becomes 1, day 45 becomes 31, hour 37 becomes 23.
  g.write_register(0x64, {0x99, 0x00, 0x45, 0x07, 0x37, 0x00, 0x00});
  const CivilTime t = m.rtc->clock_time();
  EXPECT_EQ(t.year, 2099);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 31);
  EXPECT_EQ(t.hour, 23);
}

TEST(RtcClock, ResetClearsStatusAndOffset) {
  // The two commands differ in the read/write bit, which a reset ignores; it also takes no data
  // bytes.
  for (std::uint8_t reset : {0x60, 0x61}) {
    MemMap m = clock_bus(0);
    ClockGuest g{m};
    g.set_24_hour(true);
    g.write_register(0x66, {0x10, 0x00, 0x00});
    ASSERT_NE(m.rtc->offset, 0);
    g.begin(reset);
    g.end();
    EXPECT_EQ(m.rtc->status, 0) << int{reset};
    EXPECT_EQ(m.rtc->offset, 0) << int{reset};
  }
}

TEST(RtcProtocol, LeastSignificantBitFirstCommand) {
  MemMap m = clock_bus(0);
  ClockGuest g{m};
  g.set_24_hour(true);
  // The chip infers bit order from the command: 0x65 sent low bit first looks like 0xA6 read the
  // other way.
  g.begin(0x65, /*lsb_first=*/true);
  EXPECT_TRUE(m.rtc->lsb_first);
  EXPECT_EQ(m.rtc->phase, RtcPhase::Read);
  // Bits come back least significant first.
  EXPECT_EQ(ClockGuest::reverse(g.receive()), 0x70);
  EXPECT_EQ(ClockGuest::reverse(g.receive()), 0x01);
  g.end();

  // The read above stopped after two of seven bytes; a new command picks its bit order afresh and
  // restarts at the year.
  g.begin(0x65);
  EXPECT_FALSE(m.rtc->lsb_first);
  EXPECT_EQ(g.receive(), 0x70);
  g.end();
}

TEST(RtcProtocol, ChipSelectLowReturnsToIdle) {
  MemMap m = clock_bus(0);
  ClockGuest g{m};
  g.begin(0x65);
  g.end();
  EXPECT_EQ(m.rtc->phase, RtcPhase::Idle);
  // Clocking while CS is low does nothing.
  m.write8(kData, 0);
  m.write8(kData, 1);
  EXPECT_EQ(m.rtc->phase, RtcPhase::Idle);
  // An accepted clock edge would have shifted another bit into this byte.
  EXPECT_EQ(m.rtc->command_shift, 0x65);
}

TEST(RtcProtocol, TraceLines) {
  MemMap m = clock_bus(0);
  m.rtc->trace = true;
  ClockGuest g{m};
  ::testing::internal::CaptureStderr();
  g.set_24_hour(true);
  g.read_register(0x65, 7);
  g.write_register(0x66, {0x01, 0x02, 0x03});
  const std::string out = ::testing::internal::GetCapturedStderr();
  // The report line comes before its cmd line, but clock set waits for the three data bytes. 1 *
  // 3600 + 2 * 60 + 3 gives offset 3723.
  EXPECT_EQ(out,
            "rtc: cmd reg=1 write len=1 msb\n"
            "rtc: report 1970-01-01 00:00:00 (dow 4)\n"
            "rtc: cmd reg=2 read len=7 msb\n"
            "rtc: cmd reg=3 write len=3 msb\n"
            "rtc: clock set to 1970-01-01 01:02:03 (offset 3723s)\n");
}

// ---- Environment ----

TEST(RtcEnvironment, EpochParsing) {
  struct Case {
    const char* value;
    std::optional<std::int64_t> epoch;
  };
  // The whole string must be one number, with whitespace allowed around it; leftovers, a second
  // sign or overflow give no epoch, never a partial one. The minimum is listed because its
  // magnitude exceeds the maximum by one.
  const Case cases[] = {
      {"0", 0},
      {"  1234\n", 1234},
      {"+42", 42},
      {"-86400", -86400},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"12x", std::nullopt},
      {"+-1", std::nullopt},
      {"", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv epoch("RECOMP_RTC_EPOCH", c.value);
    EXPECT_EQ(Rtc::from_env().epoch, c.epoch) << '"' << c.value << '"';
  }
  ScopedEnv unset("RECOMP_RTC_EPOCH", nullptr);
  EXPECT_FALSE(Rtc::from_env().epoch.has_value());
}

TEST(RtcEnvironment, EpochReachesTheBusClock) {
  ScopedEnv epoch("RECOMP_RTC_EPOCH", "0");
  ScopedEnv off("RECOMP_RTC_OFF", nullptr);
  MemMap m = MemMap::create(clock_image());
  ASSERT_TRUE(m.rtc.has_value());
  ClockGuest g{m};
  EXPECT_EQ(g.read_register(0x65, 7), (std::vector<std::uint8_t>{0x70, 0x01, 0x01, 0x04, 0x12, 0x00, 0x00}));
}

// ---- Date arithmetic ----

TEST(CivilDates, KnownDates) {
  struct Case {
    std::int64_t unix;
    CivilTime civil;
  };
  // -1 must round down to the previous day; truncating division would stay in 1970. Both
  // directions are checked, so to_unix has to invert civil_from_unix even for years 1 and 0.
  const Case cases[] = {
      {0, {1970, 1, 1, 4, 0, 0, 0}},
      {-1, {1969, 12, 31, 3, 23, 59, 59}},
      {951782400, {2000, 2, 29, 2, 0, 0, 0}},
      {1907755200, {2030, 6, 15, 6, 12, 0, 0}},
      {4107542399, {2100, 2, 28, 0, 23, 59, 59}},
      {-62135596800, {1, 1, 1, 1, 0, 0, 0}},
      {-62167219200, {0, 1, 1, 6, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(civil_from_unix(c.unix), c.civil) << c.unix;
    EXPECT_EQ(c.civil.to_unix(), c.unix) << c.unix;
  }
}

TEST(CivilDates, ExtremeEpochsAreDefined) {
  for (std::int64_t epoch : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    const CivilTime t = civil_from_unix(epoch);
    EXPECT_LE(t.weekday, 6);
    EXPECT_GE(t.month, 1);
    EXPECT_LE(t.month, 12);
    EXPECT_LE(t.hour, 23);

    MemMap m = clock_bus(epoch);
    ClockGuest g{m};
    g.set_24_hour(true);
    g.write_register(0x64, {0x30, 0x06, 0x15, 0x06, 0x12, 0x00, 0x00});
    // With the minimum epoch, 1907755200 - epoch overflows. The stored offset wraps, and adding
    // the epoch wraps it back to the right date.
    EXPECT_EQ(m.rtc->clock_time(), (CivilTime{2030, 6, 15, 6, 12, 0, 0})) << epoch;
    // An offset that overflows the sum wraps instead of failing.
    m.rtc->offset = epoch;
    (void)m.rtc->clock_time();
    (void)g.read_register(0x65, 7);
  }
}

}  // namespace
}  // namespace gba
