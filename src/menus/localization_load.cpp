// Loading a language pack: its two file forms read and validated, its texts
// encoded into the runtime image, and its JSON form in replay records.
#include "src/menus/localization_parts.h"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "src/common/json_record.h"
#include "src/common/text.h"
#include "src/menus/glyph_data.h"
#include "src/menus/language_pack.h"
#include "src/menus/menu_text.h"
#include "src/platform/files.h"
#include "src/session/rom_identity.h"

namespace corvanta {

using namespace localization_parts;

namespace {

// Format and scope are compared exactly, so a legacy pack with any other value is refused.
constexpr std::string_view kLegacyFormat = "quillon-language-pack-v1";
constexpr std::string_view kLegacyScope = "confirmed-five-language-tables";

// What both pack forms contribute to a Language.
struct PackContent {
  std::string language;
  std::string name;
  std::string fallback;
  TextMap entries;
  Font font;
  ColorFont color_font;
  FontVariants variants;
  TextMap menu;
};

// Takes the pack by value and moves its texts out, but leaves the alphabet in place because each
// font built below reads it. The first font that fails ends the compile with its error.
Result<PackContent> compile_v2(PackV2 pack) {
  if (pack.version != 2) return fail("Unsupported language pack version");
  PackContent out{std::move(pack.language), std::move(pack.name), std::move(pack.fallback), std::move(pack.entries),
                  {}, {}, {}, std::move(pack.menu)};
  auto font = build_font(pack.alphabet, pack.font);
  if (!font) return std::unexpected(font.error());
  out.font = std::move(*font);
  // The colour font is built from the finished main font, so that one has to be in place first.
  auto colour = build_color_font(pack.alphabet, out.font, pack.color_font);
  if (!colour) return std::unexpected(colour.error());
  out.color_font = std::move(*colour);
  // Each row ties a font's name and its optional definition in the pack to the slot it fills. The
  // pointers refer to the local pack and result, which outlive the loop.
  const std::pair<const char*, std::pair<const std::optional<Definition>*, std::optional<Font>*>> variants[] = {
      {"antialiased_font", {&pack.antialiased_font, &out.variants.antialiased}},
      {"plain_font", {&pack.plain_font, &out.variants.plain}},
      {"dialogue_font", {&pack.dialogue_font, &out.variants.dialogue}},
      {"cutscene_font", {&pack.cutscene_font, &out.variants.cutscene}},
  };
  for (const auto& [name, slot] : variants) {
    auto variant = build_font_variant(pack.alphabet, name, *slot.first);
    if (!variant) return std::unexpected(variant.error());
    *slot.second = std::move(*variant);
  }
  return out;
}

// A legacy pack takes its glyphs from the program's own font data. The font variants and menu
// texts stay empty, so the font tables all use the main font.
Result<PackContent> compile_legacy(LegacyPack pack) {
  if (pack.format != kLegacyFormat || pack.base_rom_sha256 != expected_rom_sha256() || pack.scope != kLegacyScope) {
    return fail("Unsupported legacy language pack");
  }
  auto font = legacy_font_data();
  if (!font) return std::unexpected(font.error());
  PackContent out{std::move(pack.language), std::move(pack.name), std::move(pack.fallback), std::move(pack.entries),
                  std::move(*font), {}, {}, {}};
  // Reads the font from the result, since the local one has just been moved from.
  out.color_font = color_font_from_native(out.font);
  return out;
}

// Accepts 1 to 32 ASCII letters, digits and hyphens: "pt-BR" passes, "pt_BR" and an empty tag do
// not.
bool valid_language_tag(std::string_view tag) {
  return !tag.empty() && tag.size() <= 32 && std::ranges::all_of(tag, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

Result<Font> legacy_font_data() {
  auto data = read_font_data(kLegacyFontData);
  if (!data) return std::unexpected(data.error());
  return build_font(data->alphabet, data->font);
}

// Checks the whole pack first, then walks the text table and chooses one pointer for each text ID,
// and patches the fonts last. The verified bytes are not touched: changes go to the words and the
// arena of the compiled image.
Result<CompiledLanguage> localization_parts::compile_pack(std::vector<std::uint8_t> bytes, const ImageFacts& facts) {
  const std::span<const std::uint8_t> image = facts.bytes;
  if (bytes.size() > kMaxPackBytes) return fail("Language pack exceeds 4 MiB");
  if (facts.sha256 != expected_rom_sha256()) return fail("Language packs require the verified USA ROM");
  // The view points into the pack's bytes, so these may only be moved away after parsing, as
  // happens at the end.
  auto file = read_pack_file(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!file) return std::unexpected(file.error());
  auto content = std::holds_alternative<PackV2>(*file) ? compile_v2(std::get<PackV2>(std::move(*file)))
                                                       : compile_legacy(std::get<LegacyPack>(std::move(*file)));
  if (!content) return std::unexpected(content.error());
  PackContent& pack = *content;
  if (auto menu = validate_menu_texts(pack.menu, pack.font); !menu) return std::unexpected(menu.error());
  if (pack.fallback != "en") return fail("Only English fallback is supported");
  if (!valid_language_tag(pack.language) || trim_blank(pack.name).empty() || has_control_char(pack.name)) {
    return fail("Invalid language tag or name");
  }
  const TextTable& table = facts.table;
  if (table.size() != kSupportedTextIdCount) return fail("USA language table structure differs");
  // An unknown ID is an error, while an ID the pack leaves out falls back to English.
  for (const auto& [id, translation] : pack.entries) {
    if (!table.contains(id)) return fail("Unknown text ID: {}", id);
  }

  CompiledLanguage compiled;
  Language& language = compiled.language;
  // Starting from the verified values lets the font words keep the game's own pointers unless
  // patch_fonts moves them.
  compiled.image.words = facts.values;
  SmallImage runtime{facts, compiled.image};
  // Runs through the slots in table order, the order in which the facts keep their words. It must
  // advance for untranslated texts too, or later pointers would land in the wrong slots.
  std::size_t word = 0;
  for (const auto& [id, slots] : table) {
    const std::uint32_t english = read32(image, slots[0]);
    std::uint32_t pointer = english;
    const auto entry = pack.entries.find(id);
    // An empty translation is treated like a missing one: the text stays English and is not
    // counted as translated.
    if (entry != pack.entries.end() && !entry->second.empty()) {
      const std::string& translation = entry->second;
      std::optional<SlotMatch> own;
      // When one of the game's own strings already matches the translation, its pointer is reused
      // and the arena does not grow. This is tried only for texts that need none of the pack's
      // glyphs.
      if (!uses_custom_glyph(translation, pack.font)) own = find_matching_slot(slots, image, translation);
      if (own) {
        pointer = own->pointer;
      } else {
        auto encoded = encode_pack_string(translation, pack.font);
        if (!encoded) return std::unexpected(Error{prefixed_error(id, encoded.error().message)});
        const std::string_view english_text = rom_string_at(image, english).value_or("");
        // The game fills these tokens in at run time, so a translation whose tokens differ from
        // the English ones is refused.
        if (dynamic_tokens(encoded->bytes) != dynamic_tokens(english_text)) {
          return fail("{}: preserve dynamic @ and % tokens", id);
        }
        // A translation that encodes to the English bytes keeps the English pointer and takes no
        // room.
        if (encoded->bytes != english_text) {
          std::vector<std::uint8_t> text(encoded->bytes.begin(), encoded->bytes.end());
          // The terminating zero keeps this text from running on into the next one in the arena.
          text.push_back(0);
          pointer = runtime.append(text);
        }
        // One text with a custom glyph is enough to require the patched fonts.
        language.extended = language.extended || encoded->custom_glyphs;
      }
      ++language.translated;
    }
    // All slots of an ID get the same pointer, so the text shows whichever language the game is
    // set to.
    for (std::size_t k = 0; k < slots.size(); ++k) compiled.image.words[word++] = pointer;
  }
  // Runs after the loop, because only then is it known whether a text needs the glyphs, and before
  // the size check, so that the font copies are counted.
  if (language.extended) patch_fonts(runtime, pack.font, pack.color_font, pack.variants);
  if (runtime.size() > kMaxRuntimeImage) return fail("Text arena exceeds cartridge address space");

  language.bytes = std::move(bytes);
  language.label = fmt::format("{} ({})", pack.name, pack.language);
  // The menu fonts are copied before the originals are moved. They need to be separate: a live
  // switch may put the previous pack's glyphs into the game fonts, while the menu keeps those of
  // this pack.
  language.menu_font = pack.font;
  language.menu_color_font = pack.color_font;
  language.font = std::move(pack.font);
  language.color_font = std::move(pack.color_font);
  language.font_variants = std::move(pack.variants);
  language.menu = std::move(pack.menu);
  return compiled;
}

// A compile with the whole runtime image.
Result<Language> localization_parts::compile_whole(std::vector<std::uint8_t> bytes, const ImageFacts& facts) {
  auto compiled = compile_pack(std::move(bytes), facts);
  if (!compiled) return std::unexpected(compiled.error());
  compiled->language.runtime_image = runtime_image_of(facts, compiled->image);
  return std::move(compiled->language);
}

// The image's hash is checked during the compile, so an image other than the expected ROM comes
// back as an error.
Result<Language> load_language_pack(std::vector<std::uint8_t> bytes, std::span<const std::uint8_t> image) {
  return compile_whole(std::move(bytes), *verified_image_facts(image));
}

Result<std::vector<std::uint8_t>> read_language_pack_file(const std::filesystem::path& file) {
  // One byte beyond the limit is read so that compile_pack can see that a file is too large.
  // Stopping at exactly 4 MiB would pass off a cut file as a complete one.
  auto bytes = platform::read_file_prefix(file, kMaxPackBytes + 1);
  if (!bytes) return std::unexpected(platform::cannot_read(bytes.error(), file));
  return bytes;
}

Result<Language> read_language_pack(const std::filesystem::path& file, std::span<const std::uint8_t> image) {
  auto bytes = read_language_pack_file(file);
  if (!bytes) return std::unexpected(bytes.error());
  auto language = load_language_pack(std::move(*bytes), image);
  // The path is added here because the errors from the compile do not know the file. It is
  // converted with losses allowed, since a path need not be valid UTF-8.
  if (!language) return std::unexpected(with_context(language.error(), "{}: {}", utf8_lossy(file.native())));
  return language;
}

// Appends to the record and keeps what is already in it.
void write_language(const Language& language, std::string& out) { out += json::to_json(language); }

// JSON null gives a successful result without a language, which callers must tell apart from a
// failed parse.
Result<std::optional<Language>> read_optional_language(std::string_view text) {
  return json::from_json<std::optional<Language>>(text);
}

}  // namespace corvanta
