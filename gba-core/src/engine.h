// Recognises the guest's sound driver from the bytes of the cartridge image
// alone: the MP2K driver, the GAX engine (with or without its banner),
// Krawall, the supported game's own in-house driver, MusyX, or none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace gba {

// One MP2K driver parameter block: where its signature starts and the four
// parameter bytes as a little-endian word.
struct Mp2kEntry {
  std::uint64_t offset = 0;
  std::uint32_t params = 0;
  friend bool operator==(const Mp2kEntry&, const Mp2kEntry&) = default;
};

struct Mp2kEngine {
  std::vector<Mp2kEntry> entries;  // 1 to 4, in scan order
  friend bool operator==(const Mp2kEngine&, const Mp2kEngine&) = default;
};
struct GaxEngine {
  std::optional<std::string> version;  // digits and dots; none for an early or bare banner
  friend bool operator==(const GaxEngine&, const GaxEngine&) = default;
};
struct KrawallEngine {
  friend bool operator==(const KrawallEngine&, const KrawallEngine&) = default;
};
struct InHouseEngine {
  friend bool operator==(const InHouseEngine&, const InHouseEngine&) = default;
};
struct MusyXEngine {
  friend bool operator==(const MusyXEngine&, const MusyXEngine&) = default;
};
struct UnknownEngine {
  friend bool operator==(const UnknownEngine&, const UnknownEngine&) = default;
};

using SoundEngine = std::variant<Mp2kEngine, GaxEngine, KrawallEngine, InHouseEngine, MusyXEngine, UnknownEngine>;

// The first matching rule decides: MP2K, GAX banner, early GAX tables,
// Krawall, in-house, MusyX, else unknown. Never fails.
SoundEngine detect_sound_engine(std::span<const std::uint8_t> image);

// The display text: "M4A/MP2K ({} entry)", "GAX {}", "GAX (early, bannerless)",
// "Krawall", "in-house (R)", "MusyX", "unknown".
std::string sound_engine_name(const SoundEngine& engine);

// Parameter blocks of the MP2K driver: the word-aligned signature scan, and
// when that finds none, the checksum scan for the driver's code.
std::vector<Mp2kEntry> find_mp2k_entries(std::span<const std::uint8_t> image);

// The version at the start of `bytes`: leading 'v' and blanks skipped, then
// digits and dots.
std::string parse_gax_version(std::span<const std::uint8_t> bytes);

// The first even offset e (e + 52 <= size) whose 48 bytes, run through the
// reflected CRC-32 register from 0xFFFFFFFF without the final inversion,
// leave `target`. A sliding window: each offset costs a constant number of
// steps instead of 48.
std::optional<std::uint64_t> find_crc_window(std::span<const std::uint8_t> image, std::uint32_t target);

}  // namespace gba
