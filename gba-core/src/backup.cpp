/*
 * Finds out which save memory a cartridge image asks for and models the Flash and EEPROM chips
 * behind it. The image scan stands apart from the chips, which hold their own contents and
 * protocol state. Flash is driven by byte writes that step a command machine, and its reads depend
 * on the bank and ID mode those commands leave behind. EEPROM is serial: pushed bits pile up until
 * the first read, which interprets them as one command and then starts handing out answer bits.
 */
#include "gba-core/src/backup.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string_view>

namespace gba {

namespace {

struct IdText {
  std::string_view text;
  BackupKind kind;  // None marks the clock's text
};
// The save kinds in the order that decides between them (a Flash cartridge
// may also mention SRAM, and "FLASH_V" must not hide the more specific
// texts), then the clock. Every text ends in "_V".
constexpr IdText kIdTexts[] = {
    {"FLASH1M_V", BackupKind::Flash128}, {"FLASH512_V", BackupKind::Flash64}, {"FLASH_V", BackupKind::Flash64},
    {"EEPROM_V", BackupKind::Eeprom},    {"SRAM_V", BackupKind::Sram},        {"SRAM_F_V", BackupKind::Sram},
    {"SIIRTC_V", BackupKind::None},
};
// One bit for each table entry, 0x7F for the seven texts; once all are set the scan can stop
// early.
constexpr unsigned kAllIdTexts = (1u << std::size(kIdTexts)) - 1;

}  // namespace

CartridgeIds scan_cartridge_ids(std::span<const std::uint8_t> image) {
  // Every "_V" in the image is a candidate end of each text; memchr finds
  // the underscores far faster than a byte-by-byte search per text.
  unsigned found = 0;
  const std::uint8_t* const begin = image.data();
  const std::uint8_t* const end = begin + image.size();
  for (const std::uint8_t* p = begin; p < end && found != kAllIdTexts;) {
    const auto* u = static_cast<const std::uint8_t*>(std::memchr(p, '_', static_cast<std::size_t>(end - p)));
    // An underscore in the last byte has no room for a following 'V', so the search is over.
    if (u == nullptr || end - u < 2) break;
    p = u + 1;
    if (u[1] != 'V') continue;
    // The match is tested backwards from the byte after 'V'. With "FLASH1M_V" at offset 100, the
    // underscore is at 107, text_end is 109 and the comparison starts at 109 - 9 = 100. The size
    // check keeps it from starting before the image.
    const auto text_end = static_cast<std::size_t>(u + 2 - begin);
    for (unsigned i = 0; i < std::size(kIdTexts); ++i) {
      const std::string_view t = kIdTexts[i].text;
      if (t.size() <= text_end && std::memcmp(begin + text_end - t.size(), t.data(), t.size()) == 0) found |= 1u << i;
    }
  }
  CartridgeIds ids;
  // Table order decides here, not position in the image: the first save kind found is kept and
  // later ones are ignored. The clock is independent and can accompany any of them.
  for (unsigned i = 0; i < std::size(kIdTexts); ++i) {
    if (!(found & (1u << i))) continue;
    if (kIdTexts[i].kind == BackupKind::None)
      ids.rtc = true;
    else if (ids.backup == BackupKind::None)
      ids.backup = kIdTexts[i].kind;
  }
  return ids;
}

BackupKind detect_backup_kind(std::span<const std::uint8_t> image) { return scan_cartridge_ids(image).backup; }

// ---- Flash ----

Flash Flash::create(bool two_banks) {
  Flash chip;
  chip.data.assign(kFlashBankSize * (two_banks ? 2 : 1), 0xFF);
  chip.two_banks = two_banks;
  return chip;
}

std::uint8_t Flash::read(std::uint32_t addr) const {
  const std::uint32_t a = addr & 0xFFFF;
  // ID mode hides the stored data from reads until command 0xF0 ends it.
  if (id_mode) {
    if (a == 0) return 0xC2;
    if (a == 1) return two_banks ? 0x09 : 0x1C;
    return 0xFF;
  }
  const std::uint64_t index = bank * kFlashBankSize + a;
  return index < data.size() ? data[index] : 0xFF;
}

void Flash::write(std::uint32_t addr, std::uint8_t value) {
  const std::uint32_t a = addr & 0xFFFF;
  const FlashState current = state;
  // Falling back to Ready first means any write that does not continue a sequence abandons it;
  // each case below only has to name the next state on success.
  state = FlashState::Ready;
  switch (current) {
    // Two unlock writes precede every command and the erase confirmation.
    case FlashState::Ready:
    case FlashState::Erase:
      if (a == 0x5555 && value == 0xAA) state = current == FlashState::Ready ? FlashState::Cmd1 : FlashState::EraseCmd1;
      break;
    case FlashState::Cmd1:
    case FlashState::EraseCmd1:
      if (a == 0x2AAA && value == 0x55) state = current == FlashState::Cmd1 ? FlashState::Cmd2 : FlashState::EraseCmd2;
      break;
    case FlashState::Cmd2:
      if (a != 0x5555) break;
      switch (value) {
        // Erasing needs a second unlock pair. The full chip erase is 0xAA, 0x55, 0x80, 0xAA, 0x55,
        // 0x10, with the addresses alternating between 0x5555 and 0x2AAA.
        case 0x80: state = FlashState::Erase; break;
        case 0x90: id_mode = true; break;
        case 0xA0: state = FlashState::Write; break;
        case 0xB0: state = FlashState::Bank; break;
        case 0xF0: id_mode = false; break;
        default: break;
      }
      break;
    case FlashState::EraseCmd2:
      if (a == 0x5555 && value == 0x10) {
        std::fill(data.begin(), data.end(), 0xFF);
      } else if (value == 0x30) {
        // The write's address selects a 4 KiB sector in the current bank: 0x3123 in bank 1 clears
        // 0x13000 to 0x13FFF to 0xFF.
        const std::uint64_t start = bank * kFlashBankSize + (a & 0xF000);
        for (std::uint64_t i = start; i < start + 0x1000 && i < data.size(); ++i) data[i] = 0xFF;
      }
      break;
    case FlashState::Write: {
      // Programming can only clear bits.
      const std::uint64_t index = bank * kFlashBankSize + a;
      if (index < data.size()) data[index] &= value;
      break;
    }
    case FlashState::Bank:
      // On a one-bank chip the request is ignored, which keeps bank at 0 and its offsets inside
      // data.
      if (a == 0 && two_banks) bank = value & 1;
      break;
  }
}

// ---- EEPROM ----

Eeprom Eeprom::create() {
  Eeprom chip;
  chip.data.assign(kEepromSize, 0xFF);
  return chip;
}

void Eeprom::push_bit(std::uint8_t value) {
  if (in_bits.size() >= kEepromMaxBits) {
    in_bits.clear();
    return;
  }
  in_bits.push_back((value & 1) != 0);
}

void Eeprom::finish_command() {
  const std::size_t n = in_bits.size();
  // Reads a block number, high bit first, and turns it into a byte offset. The mask keeps the low
  // 10 block bits, so 0x3FFF gives 0x1FF8, the last block of the 8192 bytes.
  auto block_from = [&](std::size_t first, std::size_t count) {
    std::uint64_t block = 0;
    for (std::size_t i = 0; i < count; ++i) block = (block << 1) | (in_bits[first + i] ? 1u : 0u);
    return (block * 8) & 0x1FF8;
  };
  if (n >= 2 && in_bits[0]) {
    // The length alone tells the address width. A read is 2 + 6 + 1 = 9 or 2 + 14 + 1 = 17 bits; a
    // write adds 64 data bits, for 73 or 81. Other lengths change nothing and are dropped by the
    // clear at the end.
    if (in_bits[1] && (n == 9 || n == 17)) {
      wide = n == 17;
      mode = EepromReading{block_from(2, n - 3), 0};
    } else if (!in_bits[1] && (n == 73 || n == 81)) {
      wide = n == 81;
      const std::size_t addr_bits = n - 67;
      const std::uint64_t base = block_from(2, addr_bits);
      const std::size_t first_data = 2 + addr_bits;
      for (std::size_t j = 0; j < 64; ++j) {
        const std::uint64_t index = base + j / 8;
        if (index >= data.size()) continue;
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << (7 - j % 8));
        if (in_bits[first_data + j]) {
          data[index] |= mask;
        } else {
          data[index] &= static_cast<std::uint8_t>(~mask);
        }
      }
    }
  }
  in_bits.clear();
}

std::uint16_t Eeprom::read_bit() {
  if (!in_bits.empty()) finish_command();
  auto* reading = std::get_if<EepromReading>(&mode);
  if (reading == nullptr) return 1;
  const std::uint32_t k = reading->bit;
  reading->bit = k + 1;
  std::uint16_t bit = 0;
  // The first four answer bits are 0. Data follows high bit first: k = 4 gives bit 7 of the first
  // byte and k = 67 gives bit 0 of the eighth.
  if (k >= 4) {
    const std::uint32_t j = k - 4;
    const std::uint64_t index = reading->addr + j / 8;
    bit = index < data.size() ? (data[index] >> (7 - j % 8)) & 1 : 1;
  }
  // This replaces the object that reading points to, so it must come after the last use of
  // reading. Later reads return 1 until another read request arrives.
  if (k >= 67) mode = EepromIdle{};
  return bit;
}

}  // namespace gba
