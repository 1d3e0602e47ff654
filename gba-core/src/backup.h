// Cartridge save memory: the kind found in the image, and the Flash and
// EEPROM chip models. SRAM is a plain buffer inside MemMap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace gba {

enum class BackupKind : std::uint8_t { None = 0, Sram = 1, Flash64 = 2, Flash128 = 3, Eeprom = 4 };

inline constexpr std::size_t kFlashBankSize = 0x10000;  // a Flash chip holds one or two banks
inline constexpr std::size_t kEepromSize = 0x2000;      // the EEPROM model's bytes
inline constexpr std::size_t kEepromMaxBits = 81;        // the longest command, in bits

// What the identification texts anywhere in a cartridge image say: the save
// kind ("FLASH1M_V", "EEPROM_V", ...) and whether it carries the clock
// ("SIIRTC_V"). One pass over the image finds every text.
struct CartridgeIds {
  BackupKind backup = BackupKind::None;
  bool rtc = false;
};
CartridgeIds scan_cartridge_ids(std::span<const std::uint8_t> image);

// The save kind of scan_cartridge_ids.
BackupKind detect_backup_kind(std::span<const std::uint8_t> image);

enum class FlashState : std::uint8_t {
  Ready = 0,
  Cmd1 = 1,
  Cmd2 = 2,
  Erase = 3,
  EraseCmd1 = 4,
  EraseCmd2 = 5,
  Write = 6,
  Bank = 7,
};

struct Flash {
  std::vector<std::uint8_t> data;  // 65536 bytes per bank, erased (0xFF) at start
  FlashState state = FlashState::Ready;
  bool id_mode = false;
  std::uint64_t bank = 0;  // 0, or 1 on a two-bank chip
  bool two_banks = false;

  // An erased chip of one bank (Flash64) or two (Flash128).
  static Flash create(bool two_banks);

  // Byte read of the save window; only the low 16 address bits count.
  std::uint8_t read(std::uint32_t addr) const;
  // One step of the command machine; only the low 16 address bits count.
  void write(std::uint32_t addr, std::uint8_t value);

  friend bool operator==(const Flash&, const Flash&) = default;
};

struct EepromIdle {
  friend bool operator==(const EepromIdle&, const EepromIdle&) = default;
};
struct EepromReading {
  std::uint64_t addr = 0;  // byte offset of the 8-byte block being read
  std::uint32_t bit = 0;   // answer bits already sent
  friend bool operator==(const EepromReading&, const EepromReading&) = default;
};
using EepromMode = std::variant<EepromIdle, EepromReading>;

struct Eeprom {
  std::vector<std::uint8_t> data;  // 8192 bytes, 0xFF at start
  std::vector<bool> in_bits;       // serial bits since the last processed command
  EepromMode mode = EepromIdle{};
  bool wide = false;  // the last complete command used 14 address bits

  static Eeprom create();

  // Appends bit 0 of the byte; an 82nd bit empties the buffer instead.
  void push_bit(std::uint8_t value);
  // The next serial bit (0 or 1), processing pending bits first.
  std::uint16_t read_bit();
  // Processes the collected bits as a read or write request.
  void finish_command();

  friend bool operator==(const Eeprom&, const Eeprom&) = default;
};

}  // namespace gba
