// The live language switch: a compiled language merged into the machine's
// running cartridge image, and the guest's pointers into the old texts and
// font tables moved onto the new ones.
#include "src/menus/localization_parts.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "gba-core/src/exec.h"

namespace corvanta {

using namespace localization_parts;

namespace {

// Guest words that may hold pointers into texts or font tables.
struct GuestRange {
  std::uint32_t begin, end;  // guest addresses, end exclusive
};
constexpr GuestRange kPointerRanges[] = {{0x02026000, 0x02027280}, {0x02035B00, 0x02036340}, {0x03007B00, 0x03008000}};
constexpr std::uint32_t kGameLanguageIndex = 0x02035CC0;
constexpr std::uint32_t kTextRefreshWord = 0x0200142C;

// Font pointer words compared for the translation, with the table size that
// counts as their old length; the first four are the 8x8 glyph tables.
constexpr std::pair<std::uint32_t, std::uint32_t> kTranslatedFontWords[] = {
    {0x2ADD8, 2816}, {0x4B74, 2816}, {0x2E520, 2816}, {0x2E4F0, 2816}, {0x642CC, 0x3800},
    {0x642D0, 224},  {0x1770, 0xE000}, {0x1774, 224}, {0x1F18, 0xE000}, {0x1F1C, 224}};

struct Moved {
  std::uint32_t pointer;
  std::uint32_t old_length;
  std::uint32_t new_length;
};
// Old pointers with where they move, ascending by old pointer.
using PointerTranslation = std::vector<std::pair<std::uint32_t, Moved>>;

std::uint32_t translate(const PointerTranslation& moves, std::uint32_t w) {
  auto it = std::upper_bound(moves.begin(), moves.end(), w,
                             [](std::uint32_t v, const std::pair<std::uint32_t, Moved>& m) { return v < m.first; });
  if (it == moves.begin()) return w;
  --it;
  const std::uint32_t d = w - it->first;
  if (d > it->second.old_length) return w;
  return it->second.pointer + std::min(d, it->second.new_length);
}

std::uint32_t string_length(std::span<const std::uint8_t> image, std::uint32_t pointer) {
  return static_cast<std::uint32_t>(rom_string_at(image, pointer).value_or("").size());
}

std::uint8_t* guest_bytes(gba::MemMap& bus, std::uint32_t address) {
  if (address >> 24 == 0x02) return bus.ewram.data() + (address & 0x3FFFF);
  return bus.iwram.data() + (address & 0x7FFF);
}

std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void install_language_image(Language& language, gba::Machine& machine) {
  machine.bus.swap_rom(gba::SharedRom::from_bytes(std::move(language.runtime_image)));
  language.runtime_image = {};
  language.image_version = machine.bus.rom.version;
}

std::vector<std::uint8_t> runtime_image_of(const ImageFacts& verified, const LanguageImage& image) {
  std::vector<std::uint8_t> bytes;
  // Room for a few more arenas, so that a switch in place seldom moves the 16 MiB.
  bytes.reserve(verified.bytes.size() + image.arena.size() + 0x40000);
  bytes.assign(verified.bytes.begin(), verified.bytes.end());
  for (std::size_t i = 0; i < image.words.size(); ++i) write32(bytes, verified.offsets[i], image.words[i]);
  bytes.insert(bytes.end(), image.arena.begin(), image.arena.end());
  return bytes;
}

namespace {

std::vector<std::uint8_t> pack_or_original(const std::vector<std::uint8_t>* pack) {
  return pack ? *pack : std::vector<std::uint8_t>(kOriginalPackText.begin(), kOriginalPackText.end());
}

// A word of the guest that pointed into the old image: where it points now.
struct OldText {
  std::uint32_t pointer;
  std::uint32_t length;
  std::size_t now;  // the word whose new value it moves to
};

}  // namespace

Result<CompiledLanguage> compile_language_image(const ImageFactsRef& verified, const std::vector<std::uint8_t>* pack) {
  return compile_pack(pack_or_original(pack), *verified);
}

Result<Language> compile_language_choice(std::span<const std::uint8_t> verified,
                                         const std::vector<std::uint8_t>* pack) {
  return compile_whole(pack_or_original(pack), *verified_image_facts(verified));
}

Result<> switch_language(gba::Machine& machine, std::span<const std::uint8_t> verified,
                         std::optional<Language>& installed, const std::vector<std::uint8_t>* pack) {
  const ImageFactsRef facts = verified_image_facts(verified);
  auto compiled = compile_language_image(facts, pack);
  if (!compiled) return std::unexpected(compiled.error());
  return switch_to_compiled(machine, facts, installed, std::move(compiled->language), compiled->image, pack == nullptr);
}

Result<> switch_to_compiled(gba::Machine& machine, std::span<const std::uint8_t> verified,
                            std::optional<Language>& installed, Language next, bool original) {
  const ImageFactsRef facts = verified_image_facts(verified);
  // The words and the arena of the compiled image.
  const std::vector<std::uint8_t>& runtime = next.runtime_image;
  if (runtime.size() < verified.size()) return fail("Language has no runtime image");
  LanguageImage image;
  image.words.reserve(facts->offsets.size());
  for (std::uint32_t at : facts->offsets) image.words.push_back(read32(runtime, at));
  image.arena.assign(runtime.begin() + static_cast<std::ptrdiff_t>(verified.size()), runtime.end());
  next.runtime_image = {};
  return switch_to_compiled(machine, facts, installed, std::move(next), image, original);
}

Result<> switch_to_compiled(gba::Machine& machine, const ImageFactsRef& verified_facts,
                            std::optional<Language>& installed, Language next, const LanguageImage& compiled,
                            bool original) {
  const ImageFacts& facts = *verified_facts;
  const std::span<const std::uint8_t> verified = facts.bytes;
  const std::size_t size = verified.size(), slot_words = facts.slot_words;
  // The previous pack's glyphs stay drawable until a pack brings its own.
  std::optional<LanguageImage> carried;
  if (!next.extended && installed && installed->extended) {
    next.font = installed->font;
    next.color_font = installed->color_font;
    next.font_variants = installed->font_variants;
    carried = compiled;
    SmallImage small{facts, *carried};
    patch_fonts(small, next.font, next.color_font, next.font_variants);
  }
  const LanguageImage& image = carried ? *carried : compiled;
  if (original) next.label = kOriginalLabel;
  const std::vector<std::uint8_t>& tail = image.arena;
  const std::size_t arena = tail.size();

  // The new image: the compiled cartridge part, then the running image's
  // arenas, among which this language's arena is found again when it was
  // used before, else appended.
  gba::SharedRom& rom = machine.bus.rom;
  const std::span<const std::uint8_t> old_image = rom.bytes();
  const std::span<const std::uint8_t> old_arenas =
      old_image.size() > size ? old_image.subspan(size) : std::span<const std::uint8_t>();
  std::size_t at = 0;  // in the arenas
  bool found = arena == 0;
  for (; !found && at + arena <= old_arenas.size(); at += 4) {
    found = old_arenas[at] == tail[0] && std::memcmp(old_arenas.data() + at, tail.data(), arena) == 0;
  }
  if (found && arena != 0) at -= 4;
  if (!found) {
    at = ((size + old_arenas.size() + 3) & ~std::size_t{3}) - size;
    if (size + at + arena > kMaxRuntimeImage) return fail("Language arenas exceed 32 MiB; current language retained");
  }
  const auto shift = static_cast<std::uint32_t>(at);
  const std::uint32_t arena_start = static_cast<std::uint32_t>(kCartridgeBase + size);
  // The new value of each word: the game's own texts for the original, the
  // compiled language's pointers into its arena moved to where it lies.
  auto new_word = [&](std::size_t i) {
    const std::uint32_t v = original && i < slot_words ? facts.values[i] : image.words[i];
    return v >= arena_start ? v + shift : v;
  };

  // Where the guest's words into old texts now point: the old side is read
  // before the image changes.
  const std::uint32_t language_index = std::min<std::uint32_t>(load32(guest_bytes(machine.bus, kGameLanguageIndex)), 4);
  std::vector<OldText> old_texts;
  for (std::size_t i = 0; i < slot_words; ++i) {
    const std::size_t k = i % 5, now = original ? i - k + language_index : i;
    const std::uint32_t old = read32(old_image, facts.offsets[i]);
    if (old < kCartridgeBase || old == new_word(now)) continue;
    const auto text = rom_string_at(old_image, old);
    if (text) old_texts.push_back({old, static_cast<std::uint32_t>(text->size()), now});
  }
  std::array<std::uint32_t, std::size(kTranslatedFontWords)> old_fonts{};
  for (std::size_t i = 0; i < old_fonts.size(); ++i) old_fonts[i] = read32(old_image, kTranslatedFontWords[i].first);

  // While the machine runs the image built for the installed language, that
  // image differs from the verified one only in the words: they are
  // rewritten in place. Otherwise the image is built from the verified one.
  std::vector<std::uint8_t> fresh;
  std::vector<std::uint8_t>* bytes = &fresh;
  const bool in_place = installed && installed->image_version == rom.version && old_image.size() >= size;
  if (in_place) {
    bytes = &rom.make_mut();
  } else {
    fresh.reserve(size + at + arena + 0x40000);
    fresh.assign(verified.begin(), verified.end());
    fresh.insert(fresh.end(), old_arenas.begin(), old_arenas.end());
  }
  std::vector<std::uint8_t>& out = *bytes;
  if (!found) {
    out.resize(size + at, 0);
    out.insert(out.end(), tail.begin(), tail.end());
  }
  for (std::size_t i = 0; i < facts.offsets.size(); ++i) write32(out, facts.offsets[i], new_word(i));
  const std::span<const std::uint8_t> new_image = out;

  // The first word seen with an old pointer says where it moves.
  std::ranges::stable_sort(old_texts, {}, &OldText::pointer);
  const auto repeated = std::ranges::unique(old_texts, {}, &OldText::pointer);
  old_texts.erase(repeated.begin(), repeated.end());
  PointerTranslation moves;
  moves.reserve(old_texts.size() + std::size(kTranslatedFontWords));
  for (const OldText& text : old_texts) {
    const std::uint32_t now = new_word(text.now);
    moves.emplace_back(text.pointer, Moved{now, text.length, string_length(new_image, now)});
  }
  const std::size_t installed_glyphs = installed ? installed->font.rows.size() : 0;
  for (std::size_t i = 0; i < std::size(kTranslatedFontWords); ++i) {
    const auto [word, length] = kTranslatedFontWords[i];
    const std::uint32_t old = old_fonts[i], now = read32(new_image, word);
    if (old == now) continue;
    const auto l = static_cast<std::uint32_t>(length + (i < 4 ? 32 * installed_glyphs : 0));
    auto at = std::ranges::lower_bound(moves, old, {}, &std::pair<std::uint32_t, Moved>::first);
    if (at != moves.end() && at->first == old) {
      at->second = Moved{now, l, l};
    } else {
      moves.insert(at, {old, Moved{now, l, l}});
    }
  }
  for (const auto& range : kPointerRanges) {
    for (std::uint32_t a = range.begin; a < range.end; a += 4) {
      std::uint8_t* p = guest_bytes(machine.bus, a);
      store32(p, translate(moves, load32(p)));
    }
  }
  for (int r = 0; r <= 12; ++r) machine.cpu.regs[r] = translate(moves, machine.cpu.regs[r]);
  store32(guest_bytes(machine.bus, kTextRefreshWord), 0);

  if (!in_place) machine.bus.swap_rom(gba::SharedRom::from_bytes(std::move(fresh)));
  next.runtime_image = {};
  next.image_version = rom.version;
  installed = std::move(next);
  return {};
}

}  // namespace corvanta
