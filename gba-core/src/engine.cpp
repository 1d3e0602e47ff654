/*
 * Names the guest's sound driver by looking for known byte patterns in the cartridge image.
 * detect_sound_engine runs the tests one after another and wraps the first success in a
 * SoundEngine variant, which sound_engine_name turns into text. The text and table tests go
 * through the bounded find helpers, while the MP2K test reads aligned words first and falls back
 * on a sliding checksum. Nothing is kept between calls: results depend on the image bytes alone,
 * and the CRC table is built at compile time.
 */
#include "gba-core/src/engine.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace gba {

namespace {

constexpr std::size_t kCrcWindow = 48;
constexpr std::uint32_t kMp2kCodeCrc = 0xD8158030;

// Does no bounds check: the caller must ensure at + 4 <= image.size(). Building the word from
// bytes makes the result independent of host byte order and alignment, so 01 02 03 04 gives
// 0x04030201.
std::uint32_t word_at(std::span<const std::uint8_t> image, std::size_t at) {
  return image[at] | (std::uint32_t{image[at + 1]} << 8) | (std::uint32_t{image[at + 2]} << 16) |
         (std::uint32_t{image[at + 3]} << 24);
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Offset of the first occurrence of `needle` at or after `from`.
std::optional<std::size_t> find(std::span<const std::uint8_t> image, std::span<const std::uint8_t> needle,
                                std::size_t from = 0) {
  // Must precede subspan, whose behaviour is undefined for an offset past the end; from == size is
  // allowed and leaves nothing to search.
  if (from > image.size()) return std::nullopt;
  if (needle.empty()) return from;
  const auto hay = image.subspan(from);
  if (hay.size() < needle.size()) return std::nullopt;  // an empty image may have no address
  // The C library's search: several times faster than a generic one over
  // the megabytes of an image, which start-up scans a few times.
  const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  if (at == nullptr) return std::nullopt;
  // The hit is relative to the searched tail, so `from` is added back: a hit 5 bytes into a search
  // from 100 returns 105.
  return from + static_cast<std::size_t>(static_cast<const std::uint8_t*>(at) - hay.data());
}

std::optional<std::size_t> find(std::span<const std::uint8_t> image, std::string_view text, std::size_t from = 0) {
  return find(image, bytes_of(text), from);
}

constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Eight shifts push one byte through the register. For i = 128, seven plain shifts leave 1 and
    // the eighth yields 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = crc_table();

constexpr std::uint32_t crc_step(std::uint32_t reg, std::uint8_t byte) {
  return (reg >> 8) ^ kCrcTable[(reg ^ byte) & 0xFF];
}

bool early_gax(std::span<const std::uint8_t> image) {
  static constexpr std::array<std::uint8_t, 16> t1 = {0x00, 0x10, 0xF3, 0x10, 0xF5, 0x11, 0x06, 0x13,
                                                      0x28, 0x14, 0x5B, 0x15, 0xA0, 0x16, 0xF9, 0x17};
  static constexpr std::array<std::uint8_t, 16> t2 = {0x00, 0x10, 0x1A, 0x0F, 0x41, 0x0E, 0x74, 0x0D,
                                                      0xB2, 0x0C, 0xFC, 0x0B, 0x50, 0x0B, 0xAD, 0x0A};
  static constexpr std::array<std::uint8_t, 8> t3 = {0x7B, 0x07, 0x82, 0x07, 0x89, 0x07, 0x90, 0x07};
  static constexpr std::array<std::uint8_t, 16> t4 = {0x00, 0x60, 0x60, 0x60, 0x40, 0x40, 0x40, 0x40,
                                                      0x80, 0x80, 0x80, 0x80, 0x20, 0x20, 0x20, 0x20};
  // All four tables must be present, but their order and distance from each other do not matter.
  return find(image, t1) && find(image, t2) && find(image, t3) && find(image, t4);
}

bool krawall(std::span<const std::uint8_t> image) {
  constexpr std::size_t kWindow = 160;
  for (auto at = find(image, "$Id: "); at; at = find(image, "$Id: ", *at + 1)) {
    // Clipped at the image end, so a tag 50 bytes before the end gets a 50-byte window instead of
    // an invalid subspan.
    const auto window = image.subspan(*at, std::min(kWindow, image.size() - *at));
    if (find(window, "Krawall") || find(window, "version.h") || find(window, "player.c,v")) return true;
  }
  return false;
}

bool in_house(std::span<const std::uint8_t> image) {
  constexpr std::string_view kMarker = "AUDIO ERROR, ";
  const auto first = find(image, kMarker);
  // The second search starts behind the first marker, so one occurrence alone is not enough.
  return first && find(image, kMarker, *first + kMarker.size());
}

}  // namespace

std::optional<std::uint64_t> find_crc_window(std::span<const std::uint8_t> image, std::uint32_t target) {
  // Also keeps the subtraction for `last` from wrapping below zero.
  if (image.size() < kCrcWindow + 4) return std::nullopt;
  // The register is linear over GF(2) in its start value and the bytes, so
  // crc(0xFFFFFFFF, w) = crc(0xFFFFFFFF, 48 zeros) ^ crc(0, w), and the
  // zero-start part of a window slides on: take the next byte in, and take
  // out the outgoing byte's contribution after 48 further steps.
  std::uint32_t start = 0xFFFFFFFF;
  for (std::size_t i = 0; i < kCrcWindow; ++i) start = crc_step(start, 0);
  std::array<std::uint32_t, 256> outgoing{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t reg = crc_step(0, static_cast<std::uint8_t>(b));
    // 48 steps after the byte's own, because the slide takes the new byte in before it removes the
    // old one.
    for (std::size_t i = 0; i < kCrcWindow; ++i) reg = crc_step(reg, 0);
    outgoing[b] = reg;
  }
  std::uint32_t linear = 0;
  for (std::size_t i = 0; i < kCrcWindow; ++i) linear = crc_step(linear, image[i]);
  // Leaves room for a further word after the window; an image of exactly 52 bytes has the single
  // offset 0.
  const std::size_t last = image.size() - (kCrcWindow + 4);
  for (std::size_t e = 0;; ++e) {
    // Odd offsets are not compared, yet the register still has to slide over them.
    if (e % 2 == 0 && (linear ^ start) == target) return e;
    // Tested before the slide, which keeps the read at e + kCrcWindow inside the image.
    if (e == last) return std::nullopt;
    linear = crc_step(linear, image[e + kCrcWindow]) ^ outgoing[image[e]];
  }
}

std::vector<Mp2kEntry> find_mp2k_entries(std::span<const std::uint8_t> image) {
  std::vector<Mp2kEntry> entries;
  // The bound covers all five words read below, up to i + 19.
  for (std::size_t i = 0; i + 20 <= image.size(); i += 4) {
    if (word_at(image, i) != 0x03007FF0 || word_at(image, i + 4) != 0x68736D53) continue;
    const std::uint32_t params = word_at(image, i + 8);
    // The highest byte of the little-endian `params` word.
    const std::uint8_t top = image[i + 11];
    if ((top != 2 && top != 3) || (image[i + 8] & 3) == 2) continue;
    if (word_at(image, i + 12) != 0x04000006 || word_at(image, i + 16) != 0x00000350) continue;
    if (entries.size() >= 4) continue;
    // A repeated parameter word is listed once, with its first offset.
    if (std::ranges::any_of(entries, [&](const Mp2kEntry& e) { return e.params == params; })) continue;
    entries.push_back({i, params});
  }
  if (!entries.empty()) return entries;
  // The driver's code found by its checksum; its parameter word lies 116
  // bytes on and counts only when that word is inside the image.
  if (const auto e = find_crc_window(image, kMp2kCodeCrc); e && *e + 120 <= image.size()) {
    const std::uint8_t top = image[*e + 119];
    // Here the offset is the start of the checksummed window, not of a signature.
    if (top == 2 || top == 3) entries.push_back({*e, word_at(image, *e + 116)});
  }
  return entries;
}

// Stops at the first other byte, so " v3.05A" gives "3.05"; without leading digits or dots the
// result is empty.
std::string parse_gax_version(std::span<const std::uint8_t> bytes) {
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == 'v' || bytes[i] == ' ')) ++i;
  std::string version;
  for (; i < bytes.size() && ((bytes[i] >= '0' && bytes[i] <= '9') || bytes[i] == '.'); ++i) {
    version.push_back(static_cast<char>(bytes[i]));
  }
  return version;
}

SoundEngine detect_sound_engine(std::span<const std::uint8_t> image) {
  if (auto entries = find_mp2k_entries(image); !entries.empty()) return Mp2kEngine{std::move(entries)};
  if (image.size() >= 16) {
    constexpr std::string_view kBanner = "GAX Sound Engine";
    if (const auto at = find(image, kBanner)) {
      const std::size_t from = *at + kBanner.size();
      std::string version = parse_gax_version(image.subspan(from, std::min<std::size_t>(12, image.size() - from)));
      // Leaves the version unset instead of storing an empty string, since sound_engine_name
      // chooses its text by whether one is set.
      if (version.empty()) return GaxEngine{};
      return GaxEngine{std::move(version)};
    }
    if (early_gax(image)) return GaxEngine{};
  }
  if (krawall(image)) return KrawallEngine{};
  if (in_house(image)) return InHouseEngine{};
  if (find(image, "MusyX")) return MusyXEngine{};
  return UnknownEngine{};
}

std::string sound_engine_name(const SoundEngine& engine) {
  // std::visit needs an overload for each alternative, so a new engine type in the variant will
  // not compile until it has a name here.
  struct Name {
    std::string operator()(const Mp2kEngine& e) const { return fmt::format("M4A/MP2K ({} entry)", e.entries.size()); }
    std::string operator()(const GaxEngine& e) const {
      return e.version ? fmt::format("GAX {}", *e.version) : "GAX (early, bannerless)";
    }
    std::string operator()(const KrawallEngine&) const { return "Krawall"; }
    std::string operator()(const InHouseEngine&) const { return "in-house (R)"; }
    std::string operator()(const MusyXEngine&) const { return "MusyX"; }
    std::string operator()(const UnknownEngine&) const { return "unknown"; }
  };
  return std::visit(Name{}, engine);
}

}  // namespace gba
