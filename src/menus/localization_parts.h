// What the parts of the running game's language support (localization_*.cpp)
// share: the words of a cartridge image, the facts of the verified image and
// a derivation of it kept small, the font patching and the compile of a pack.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "src/common/error.h"
#include "src/menus/localization.h"

namespace corvanta {

// What a compile and a switch need to know of the verified image. A live
// switch compiles against the same image every time, so the facts are kept
// for the last image seen, with a copy of its bytes that tells whether the
// next image is the same (comparing is far cheaper than hashing and scanning
// 16 MiB again). The words a language may change: every text slot in table
// order, then the font pointer words.
struct ImageFacts {
  std::vector<std::uint8_t> bytes;
  std::string sha256;
  TextTable table;
  std::vector<std::uint32_t> offsets;            // of the words
  std::vector<std::uint32_t> values;             // the words in this image
  std::unordered_map<std::uint32_t, std::size_t> index;  // offset -> its last word
  std::size_t slot_words = 0;                    // the text slots come first
};

namespace localization_parts {

inline std::uint32_t read32(std::span<const std::uint8_t> image, std::size_t at) {
  return static_cast<std::uint32_t>(image[at]) | static_cast<std::uint32_t>(image[at + 1]) << 8 |
         static_cast<std::uint32_t>(image[at + 2]) << 16 | static_cast<std::uint32_t>(image[at + 3]) << 24;
}

inline void write32(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::vector<std::uint8_t> copy_of(const std::vector<std::uint8_t>& image, std::size_t offset, std::size_t size) {
  return {image.begin() + static_cast<std::ptrdiff_t>(offset),
          image.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

// A derivation of the verified image kept small (LanguageImage): reads see
// the verified bytes with the words set so far, writes into the cartridge
// part go to the words, and appends to the arena.
struct SmallImage {
  const ImageFacts& facts;
  LanguageImage& image;

  std::size_t size() const { return facts.bytes.size() + image.arena.size(); }
  std::uint32_t end_address() const { return static_cast<std::uint32_t>(kCartridgeBase + size()); }
  std::uint32_t word(std::size_t at) const {
    const std::size_t base = facts.bytes.size();
    if (at >= base) return read32(image.arena, at - base);
    const auto found = facts.index.find(static_cast<std::uint32_t>(at));
    return found != facts.index.end() ? image.words[found->second] : read32(facts.bytes, at);
  }
  void set_word(std::size_t at, std::uint32_t value) {
    const std::size_t base = facts.bytes.size();
    if (at >= base) return write32(image.arena, at - base, value);
    const auto found = facts.index.find(static_cast<std::uint32_t>(at));
    // A language changes no other word of the verified image.
    if (found == facts.index.end()) std::abort();
    image.words[found->second] = value;
  }
  // Bytes of the cartridge part, with the words set so far.
  std::vector<std::uint8_t> copy(std::size_t offset, std::size_t length) const {
    std::vector<std::uint8_t> out = copy_of(facts.bytes, offset, length);
    for (std::size_t i = 0; i < facts.offsets.size(); ++i) {
      for (std::size_t b = 0; b < 4; ++b) {
        const std::size_t at = facts.offsets[i] + b;
        if (at >= offset && at < offset + length) out[at - offset] = static_cast<std::uint8_t>(image.words[i] >> (8 * b));
      }
    }
    return out;
  }
  std::uint32_t append(const std::vector<std::uint8_t>& bytes) {
    const std::uint32_t at = end_address();
    image.arena.insert(image.arena.end(), bytes.begin(), bytes.end());
    return at;
  }
  void align() { image.arena.resize(((size() + 3) & ~std::size_t{3}) - facts.bytes.size(), 0); }
};

// Appends copies of the game's font tables extended by the glyphs and points
// the font pointer words at them (patch_rom_fonts) on a small image.
void patch_fonts(SmallImage& image, const Font& font, const ColorFont& color_font, const FontVariants& variants);

// Compiles a pack file against the verified image: its fonts, and the words
// and arena of a runtime image whose text slots all point at the
// translation or English.
Result<CompiledLanguage> compile_pack(std::vector<std::uint8_t> bytes, const ImageFacts& facts);
// A compile with the whole runtime image.
Result<Language> compile_whole(std::vector<std::uint8_t> bytes, const ImageFacts& facts);

}  // namespace localization_parts
}  // namespace corvanta
