/*
 * Emulates a cartridge clock chip that talks over a bit-serial line. gpio_write latches the pins
 * and turns rising clock edges into calls to command_bit, read_bit or write_bit, according to the
 * phase. A complete command byte selects a register and either fills regs from the clock at once
 * or collects bytes until commit_registers stores them. The time itself is not stored: it is a
 * base, the fixed epoch or the host's local time, plus offset, and setting the clock changes just
 * that offset.
 */
#include "gba-core/src/rtc.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "src/platform/host_env.h"
#include "src/platform/host_time.h"

namespace gba {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (eras of 400 years,
// years starting in March).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as months of the year before, which puts the leap day at the end of
  // a year, where it shifts no later month.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The term (153 * n + 2) / 5 gives the days before month n counted from March: 0 for March, 31
  // for April, 61 for May. For 2000-03-01 doy and yoe are 0 and era is 5, so the result is 5 *
  // 146097 - 719468 = 11017.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::uint8_t to_bcd(std::uint32_t v) { return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10)); }
std::uint32_t from_bcd(std::uint8_t b) { return 10u * (b >> 4) + (b & 0x0F); }

// Bit 7 flags the afternoon in both modes. Hour 15 becomes 0x95 in 24-hour mode and 0x83 in
// 12-hour mode, where midnight is 0x12 and noon 0x92.
std::uint8_t hour_byte(std::uint8_t hour, bool mode24) {
  const std::uint8_t pm = hour >= 12 ? 0x80 : 0;
  if (mode24) return static_cast<std::uint8_t>(to_bcd(hour) | pm);
  const std::uint32_t h12 = hour % 12 == 0 ? 12 : hour % 12;
  return static_cast<std::uint8_t>(to_bcd(h12) | pm);
}

std::uint8_t decode_hour(std::uint8_t b, bool mode24) {
  const std::uint32_t h = 10u * ((b >> 4) & 3) + (b & 0x0F);
  if (mode24) return static_cast<std::uint8_t>(std::min<std::uint32_t>(h, 23));
  // h % 12 turns the hour 12 into 0 before the afternoon adds 12: 0x12 gives 0 and 0x92 gives 12.
  return static_cast<std::uint8_t>(h % 12 + ((b & 0x80) ? 12 : 0));
}

std::uint8_t decode_sexagesimal(std::uint8_t b) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(from_bcd(b), 59)); }

std::uint8_t reverse_bits(std::uint8_t b) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out | (((b >> i) & 1) << (7 - i)));
  return out;
}

}  // namespace

// Fields are not range-checked, so a day past the end of its month runs on into the next:
// 2023-02-31 gives the same value as 2023-03-03.
std::int64_t CivilTime::to_unix() const {
  return days_from_civil(year, month, day) * kSecondsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

std::optional<std::int64_t> parse_rtc_epoch(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars would take a minus sign of its own, so this test is what rejects input such as
  // "+-5".
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parse with the sign attached so that the most negative value fits.
  std::string digits = negative ? "-" : "";
  digits.append(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

CivilTime civil_from_unix(std::int64_t seconds) {
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rem = seconds % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 are moved to the day below: -1 becomes
  // day -1 with 86399 seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    days -= 1;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  CivilTime t;
  // Years beyond the 32-bit range wrap; only the extreme epochs reach them.
  t.year = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(y)));
  t.month = static_cast<std::uint8_t>(m);
  t.day = static_cast<std::uint8_t>(d);
  // Day 0 was a Thursday, hence 4; adding 11 rather than 4 keeps the sum positive, as days % 7 can
  // be as low as -6.
  t.weekday = static_cast<std::uint8_t>(((days % 7) + 11) % 7);
  t.hour = static_cast<std::uint8_t>(rem / 3600);
  t.minute = static_cast<std::uint8_t>(rem / 60 % 60);
  t.second = static_cast<std::uint8_t>(rem % 60);
  return t;
}

CivilTime local_civil_now() {
  const corvanta::platform::LocalTime now = corvanta::platform::host_local_time();
  return CivilTime{now.year, now.month, now.day, now.weekday, now.hour, now.minute, now.second};
}

Rtc Rtc::from_env() {
  Rtc rtc;
  if (auto text = corvanta::platform::env_var("RECOMP_RTC_EPOCH")) rtc.epoch = parse_rtc_epoch(*text);
  rtc.trace = corvanta::platform::env_present("RECOMP_TRACE_RTC");
  return rtc;
}

CivilTime Rtc::clock_time() const {
  const CivilTime base = epoch ? civil_from_unix(*epoch) : local_civil_now();
  if (offset == 0) return base;
  // Unsigned addition wraps where a signed sum could overflow, which would be undefined.
  const auto shifted = static_cast<std::uint64_t>(base.to_unix()) + static_cast<std::uint64_t>(offset);
  return civil_from_unix(static_cast<std::int64_t>(shifted));
}

void Rtc::set_clock(const CivilTime& t) {
  const CivilTime base = epoch ? civil_from_unix(*epoch) : local_civil_now();
  offset = t.to_unix() - base.to_unix();
  if (trace) {
    fmt::print(stderr, "rtc: clock set to {:04}-{:02}-{:02} {:02}:{:02}:{:02} (offset {}s)\n", t.year, t.month,
               t.day, t.hour, t.minute, t.second, offset);
  }
}

std::uint8_t Rtc::gpio_read(std::uint32_t o) const {
  if (!read_enable) return 0;
  switch (o) {
    case 0xC4: {
      // The data line shows the console's own latched bit while the console drives it, and the
      // chip's output otherwise. The other pins read back just where they are outputs: direction
      // 5, latch 5 and sio_out set give 7.
      const std::uint8_t sio = (direction & 2) ? (data_latch & 2) : static_cast<std::uint8_t>(sio_out ? 2 : 0);
      return static_cast<std::uint8_t>(sio | (data_latch & direction & 0x0D));
    }
    case 0xC6: return direction;
    case 0xC8: return 1;
    default: return 0;
  }
}

void Rtc::gpio_write(std::uint32_t o, std::uint8_t value) {
  switch (o) {
    case 0xC8: read_enable = (value & 1) != 0; return;
    case 0xC6: direction = value & 0x0F; return;
    case 0xC4: break;
    default: return;
  }
  data_latch = value & 0x0F;
  const bool sck = (value & 1) != 0;
  const bool sio = (value & 2) != 0;
  const bool cs = (value & 4) != 0;
  // Dropping chip select ends the transfer in whatever state it is; the bytes of an unfinished
  // write are not committed.
  if (prev_cs && !cs) {
    phase = RtcPhase::Idle;
  } else {
    if (!prev_cs && cs) {
      phase = RtcPhase::Command;
      command_shift = 0;
      bit_count = 0;
    }
    // A bit moves on the rising clock edge, so prev_sck has to be updated after this test.
    if (cs && sck && !prev_sck) {
      switch (phase) {
        case RtcPhase::Idle: break;
        case RtcPhase::Command: command_bit(sio); break;
        case RtcPhase::Read: read_bit(); break;
        case RtcPhase::Write: write_bit(sio); break;
      }
    }
  }
  prev_sck = sck;
  prev_cs = cs;
}

void Rtc::command_bit(bool sio) {
  command_shift = static_cast<std::uint8_t>((command_shift << 1) | (sio ? 1 : 0));
  if (++bit_count < 8) return;
  // Commands carry 0110 in their high nibble; anything else arrived LSB first.
  std::uint8_t byte = command_shift;
  // Example: 0x65 sent high bit first has 6 on top and is kept; sent low bit first it arrives as
  // 0xA6 and is reversed to 0x65. That means register 2, read. The same bit order then applies to
  // the data bytes.
  lsb_first = (byte >> 4) != 0x6;
  if (lsb_first) byte = reverse_bits(byte);
  reg = (byte >> 1) & 7;
  byte_index = 0;
  bit_count = 0;
  regs.fill(0);
  switch (reg) {
    case 1: reg_len = 1; break;
    case 2: reg_len = 7; break;
    case 3: reg_len = 3; break;
    default: reg_len = 0; break;
  }
  // Register 0 acts on the command alone, whether marked read or write, and returns the clock to
  // its base time.
  if (reg == 0) {
    status = 0;
    offset = 0;
  }
  const bool is_read = (byte & 1) != 0;
  if (is_read) {
    // The registers are captured here, so a time that moves on while the bits are shifted out
    // cannot mix two moments.
    load_registers();
    phase = RtcPhase::Read;
  } else {
    phase = RtcPhase::Write;
  }
  if (trace) {
    fmt::print(stderr, "rtc: cmd reg={} {} len={} {}\n", reg, is_read ? "read" : "write", reg_len,
               lsb_first ? "lsb" : "msb");
  }
}

void Rtc::load_registers() {
  if (reg == 1) {
    regs[0] = status;
    return;
  }
  if (reg != 2 && reg != 3) return;
  const CivilTime t = clock_time();
  const bool mode24 = (status & 0x40) != 0;
  const std::array<std::uint8_t, 3> time{hour_byte(t.hour, mode24), to_bcd(t.minute), to_bcd(t.second)};
  if (reg == 3) {
    std::copy(time.begin(), time.end(), regs.begin());
    return;
  }
  // The second remainder brings negative years into 0-99: year -1 gives 99.
  regs[0] = to_bcd(static_cast<std::uint32_t>(((t.year % 100) + 100) % 100));
  regs[1] = to_bcd(t.month);
  regs[2] = to_bcd(t.day);
  regs[3] = t.weekday;
  std::copy(time.begin(), time.end(), regs.begin() + 4);
  if (trace) {
    fmt::print(stderr, "rtc: report {:04}-{:02}-{:02} {:02}:{:02}:{:02} (dow {})\n", t.year, t.month, t.day, t.hour,
               t.minute, t.second, t.weekday);
  }
}

std::uint32_t Rtc::bit_position() const { return lsb_first ? bit_count : 7u - bit_count; }

void Rtc::advance_bit() {
  if (++bit_count < 8) return;
  bit_count = 0;
  ++byte_index;
}

void Rtc::read_bit() {
  if (byte_index >= reg_len) return;
  sio_out = ((regs[byte_index] >> bit_position()) & 1) != 0;
  advance_bit();
}

void Rtc::write_bit(bool sio) {
  if (byte_index >= reg_len) return;
  const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit_position());
  regs[byte_index] = static_cast<std::uint8_t>(sio ? regs[byte_index] | mask : regs[byte_index] & ~mask);
  advance_bit();
  // Reached once per command, since later edges stop at the check above.
  if (byte_index == reg_len) commit_registers();
}

void Rtc::commit_registers() {
  const bool mode24 = (status & 0x40) != 0;
  switch (reg) {
    case 1: status = regs[0]; return;
    case 2: {
      CivilTime t;
      t.year = 2000 + static_cast<std::int32_t>(from_bcd(regs[0]));
      t.month = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(from_bcd(regs[1]), 1, 12));
      t.day = static_cast<std::uint8_t>(std::clamp<std::uint32_t>(from_bcd(regs[2]), 1, 31));
      // The written weekday has no effect on the clock, because set_clock works from to_unix and
      // the weekday is recomputed from the date.
      t.weekday = regs[3] & 7;
      t.hour = decode_hour(regs[4], mode24);
      t.minute = decode_sexagesimal(regs[5]);
      t.second = decode_sexagesimal(regs[6]);
      set_clock(t);
      return;
    }
    case 3: {
      CivilTime t = clock_time();
      t.hour = decode_hour(regs[0], mode24);
      t.minute = decode_sexagesimal(regs[1]);
      t.second = decode_sexagesimal(regs[2]);
      set_clock(t);
      return;
    }
    default: return;
  }
}

}  // namespace gba
