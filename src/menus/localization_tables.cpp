// The game's text tables in the verified cartridge image: its strings, the
// slots of every text ID, the facts kept of the last image seen, and the
// checks of a pack's texts against them.
#include "src/menus/localization_parts.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "src/common/text.h"

namespace corvanta {

using namespace localization_parts;

namespace {

// Longest cartridge string: its zero must lie within this many bytes.
constexpr std::size_t kMaxRomString = 4096;

bool designates_string(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  return rom_string_at(image, pointer).has_value();
}

}  // namespace

// Gives a view into `image` itself, without the terminating zero, so the result is valid only
// while the image's bytes stay in place.
std::optional<std::string_view> rom_string_at(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  if (pointer < kCartridgeBase) return std::nullopt;
  // The test against the base comes first because this unsigned subtraction would wrap for a
  // smaller pointer.
  const std::size_t offset = pointer - kCartridgeBase;
  if (offset >= image.size()) return std::nullopt;
  // One byte more than the longest string, for the terminator: 4096 characters and a zero pass,
  // 4097 do not. The other bound keeps the search inside the image when a string starts near its
  // end.
  const std::size_t room = std::min(image.size() - offset, kMaxRomString + 1);
  const void* zero = std::memchr(image.data() + offset, 0, room);
  if (zero == nullptr) return std::nullopt;
  const auto length = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - (image.data() + offset));
  return std::string_view(reinterpret_cast<const char*>(image.data() + offset), length);
}

// A record is five pairs of words, a language number and a string pointer, and a slot is the
// offset of a pointer word. Record 0x100 therefore has slots 0x104, 0x10C, 0x114, 0x11C and 0x124.
TextSlots record_slots(std::uint32_t record) {
  return {record + 4, record + 12, record + 20, record + 28, record + 36};
}

// Finds the text records by their shape alone, trying every word-aligned offset, then adds the UI
// strings from their fixed tables. An ID is made from the place of the entry, so the same image
// always gives the same IDs.
TextTable scan_text_table(std::span<const std::uint8_t> image) {
  TextTable table;
  for (std::size_t r = 0; r + 40 <= image.size(); r += 4) {
    bool record = true;
    for (std::uint32_t k = 0; k < 5 && record; ++k) {
      // Pair k must hold the number k and a pointer to a terminated string; the first pair that
      // fails ends the test.
      record = read32(image, r + 8 * k) == k && designates_string(image, read32(image, r + 8 * k + 4));
    }
    if (record) table.emplace(fmt::format("text.{:08x}", r), record_slots(static_cast<std::uint32_t>(r)));
  }
  if (image.size() >= kUiStringTables + 5 * kUiStringTableSize) {
    for (std::uint32_t j = 0; j < kUiStringCount; ++j) {
      // Entry j is the j-th pointer in each of the five tables, which lie kUiStringTableSize
      // apart. One bad pointer among the five leaves the whole entry out.
      TextSlots slots{};
      bool valid = true;
      for (std::uint32_t k = 0; k < 5 && valid; ++k) {
        slots[k] = kUiStringTables + 4 * j + kUiStringTableSize * k;
        valid = designates_string(image, read32(image, slots[k]));
      }
      if (valid) table.emplace(fmt::format("ui.{:04x}", j), slots);
    }
  }
  return table;
}

namespace {

std::shared_ptr<const ImageFacts> compute_image_facts(std::span<const std::uint8_t> image) {
  auto facts = std::make_shared<ImageFacts>();
  facts->bytes.assign(image.begin(), image.end());
  facts->sha256 = sha256_hex(image);
  facts->table = scan_text_table(image);
  for (const auto& [id, slots] : facts->table) facts->offsets.insert(facts->offsets.end(), slots.begin(), slots.end());
  // Taken before the font words are appended, so it marks where the text slots end: with two IDs
  // the slots fill positions 0 to 9 and the font words start at 10.
  facts->slot_words = facts->offsets.size();
  for (const auto& word : font_pointer_words()) facts->offsets.push_back(word.offset);
  facts->values.reserve(facts->offsets.size());
  for (std::size_t i = 0; i < facts->offsets.size(); ++i) {
    const std::uint32_t at = facts->offsets[i];
    // An image too small for the font words is refused by its digest before any use.
    facts->values.push_back(at + 4 <= image.size() ? read32(image, at) : 0);
    // `offsets` and `values` run in parallel, and `index` leads from an offset back to its
    // position in both. An offset listed twice keeps the later position.
    facts->index[at] = i;
  }
  return facts;
}

}  // namespace

// Keeps the facts of one image and recognises it by its full bytes, not its address, so a buffer
// reused for other contents is computed afresh. The slow work runs outside the lock; two threads
// may then both compute, and the later one's result stays cached.
ImageFactsRef verified_image_facts(std::span<const std::uint8_t> image) {
  static std::mutex mutex;
  static std::shared_ptr<const ImageFacts> last;
  {
    std::lock_guard lock(mutex);
    if (last && last->bytes.size() == image.size() &&
        (image.empty() || std::memcmp(last->bytes.data(), image.data(), image.size()) == 0)) {
      return last;
    }
  }
  auto facts = compute_image_facts(image);
  std::lock_guard lock(mutex);
  last = facts;
  return facts;
}

// Tries the slots in language order and gives the first whose cartridge string equals the text
// byte for byte. The text is narrowed to one byte per character first: "é", two bytes in UTF-8, is
// compared as the single byte 0xE9.
std::optional<SlotMatch> find_matching_slot(const TextSlots& slots, std::span<const std::uint8_t> image,
                                            std::string_view text) {
  // The text as bytes, when every character is U+0000..U+00FF.
  std::string narrow;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c || *c > 0xFF) return std::nullopt;
    narrow.push_back(static_cast<char>(*c));
  }
  for (std::uint32_t slot : slots) {
    const std::uint32_t pointer = read32(image, slot);
    // A pointer without a valid string gives an empty optional, which equals no text, not even an
    // empty one.
    if (rom_string_at(image, pointer) == std::string_view(narrow)) return SlotMatch{slot, pointer};
  }
  return std::nullopt;
}

bool uses_custom_glyph(std::string_view text, const Font& font) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      // Stepping over the bad byte keeps the loop moving on malformed UTF-8.
      ++pos;
      continue;
    }
    if (font.characters.contains(*c)) return true;
  }
  return false;
}

// Tests code points rather than bytes, since UTF-8 continuation bytes also fall in 0x80 to 0x9F:
// "À" is C3 80 and passes, while U+0085 is reported. Newline and tab count as control characters
// too.
bool has_control_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = next_code_point(text, pos);
    if (!c) {
      ++pos;
      continue;
    }
    if (*c <= 0x1F || (*c >= 0x7F && *c <= 0x9F)) return true;
  }
  return false;
}

std::string prefixed_error(std::string_view id, std::string_view cause) { return fmt::format("{}: {}", id, cause); }

}  // namespace corvanta
