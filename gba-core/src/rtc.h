// Cartridge real-time clock behind the 4-pin GPIO port at cartridge offsets
// 0xC4 (data), 0xC6 (direction) and 0xC8 (read enable).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace gba {

// A calendar date and time; local times are treated as UTC on both sides.
struct CivilTime {
  std::int32_t year = 1970;
  std::uint8_t month = 1;    // 1-12
  std::uint8_t day = 1;      // 1-31
  std::uint8_t weekday = 4;  // 0 Sunday .. 6 Saturday
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;

  // Seconds since 1970-01-01 00:00:00 (proleptic Gregorian); ignores weekday.
  std::int64_t to_unix() const;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

CivilTime civil_from_unix(std::int64_t seconds);
// RECOMP_RTC_EPOCH's value: whole seconds since 1970 in decimal, with an
// optional sign and surrounding white space; none when it is not one.
std::optional<std::int64_t> parse_rtc_epoch(std::string_view text);
// The host's local wall-clock time.
CivilTime local_civil_now();

enum class RtcPhase : std::uint8_t { Idle = 0, Command = 1, Read = 2, Write = 3 };

struct Rtc {
  std::optional<std::int64_t> epoch;  // fixed base time; none = host local time
  std::uint32_t byte_index = 0;
  std::uint32_t reg_len = 0;
  std::int64_t offset = 0;  // seconds added to the base time by guest writes
  bool read_enable = false;
  bool prev_sck = false;
  bool prev_cs = false;
  bool sio_out = false;
  bool lsb_first = false;
  bool trace = false;
  RtcPhase phase = RtcPhase::Idle;
  std::uint8_t data_latch = 0;  // 4 bits
  std::uint8_t direction = 0;   // 4 bits; set = driven by the console
  std::uint8_t command_shift = 0;
  std::uint8_t bit_count = 0;
  std::array<std::uint8_t, 7> regs{};
  std::uint8_t reg = 0;
  std::uint8_t status = 0;  // bit 6: 24-hour mode

  // A clock configured from RECOMP_RTC_EPOCH and RECOMP_TRACE_RTC.
  static Rtc from_env();

  // Byte write to the port; `offset` is the cartridge offset (addr & 0x1FFFFFF).
  void gpio_write(std::uint32_t offset, std::uint8_t value);
  // Byte read of the port at cartridge offset 0xC4-0xC9.
  std::uint8_t gpio_read(std::uint32_t offset) const;
  // Sets `offset` so that the clock shows `t` now.
  void set_clock(const CivilTime& t);
  // The time the clock shows now.
  CivilTime clock_time() const;

  friend bool operator==(const Rtc&, const Rtc&) = default;

 private:
  void command_bit(bool sio);
  void load_registers();
  void read_bit();
  void write_bit(bool sio);
  void commit_registers();
  void advance_bit();
  std::uint32_t bit_position() const;
};

}  // namespace gba
