/*
 * Carries a menu text from English to the bytes the game's menu font draws. A displayed text is
 * looked up in the embedded catalog, swapped for the pack's wording with its placeholder value
 * carried over, and then encoded character by character. Validation sends a pack's texts through
 * the same encoder with the pack's own font, so a character that cannot be encoded is reported
 * there with its menu ID. The catalog is the only shared state and does not change once built.
 */
#include "src/menus/menu_text.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/common/json.h"
#include "src/common/text.h"
#include "src/menus/localization.h"

namespace corvanta {

namespace {

// Counted in code points, not bytes.
constexpr std::size_t kMaxMenuText = 512;

// The full upper-case mapping of one character (ß gives SS).
std::u32string upper_case(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  // The root locale keeps the result independent of the user's language; Turkish rules would turn
  // "i" into a dotted capital.
  s.toUpper(icu::Locale::getRoot());
  std::u32string out;
  for (std::int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(s.char32At(i)));
  return out;
}

std::string text_utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

}  // namespace

const MenuCatalog& menu_catalog() {
  // Built by the first caller, with other threads waiting until it is done. A catalog that does
  // not parse to an object ends the program.
  static const MenuCatalog catalog = [] {
    auto value = json::parse(kMenuCatalogText);
    if (!value || !value->is_object()) {
      std::fputs("menu catalog\n", stderr);
      std::abort();
    }
    MenuCatalog out;
    for (const auto& [id, text] : value->members) out.emplace(id, text.text);
    return out;
  }();
  return catalog;
}

// Tries the entries in ID order and stops at the first match. With the English "Slot {n}" and the
// pack text "Platz {n}", the text "Slot 3" leaves the value "3" between prefix and suffix and
// gives "Platz 3".
std::string translate_menu_text(const std::map<std::string, std::string>& menu, std::string_view text) {
  auto pack_text = [&](const std::string& id) -> const std::string* {
    const auto it = menu.find(id);
    // An empty pack text counts as missing, so the English is used.
    return it != menu.end() && !it->second.empty() ? &it->second : nullptr;
  };
  for (const auto& [id, english] : menu_catalog()) {
    if (ascii_iequals(text, english)) {
      const std::string* own = pack_text(id);
      return own ? *own : english;
    }
    const std::size_t open = english.find('{');
    if (open == std::string::npos) continue;
    const std::size_t close = english.find('}', open);
    if (close == std::string::npos) continue;
    const std::string_view prefix = std::string_view(english).substr(0, open);
    const std::string_view suffix = std::string_view(english).substr(close + 1);
    // The length test keeps prefix and suffix from sharing characters. For "a{x}a" the text "a"
    // fits both ends, and the length of the value below would wrap.
    if (text.size() < prefix.size() + suffix.size() || !text.starts_with(prefix) || !text.ends_with(suffix)) continue;
    const std::string_view value = text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    const std::string holder = english.substr(open, close - open + 1);
    const std::string* own = pack_text(id);
    std::string out = own ? *own : english;
    // The search resumes behind the inserted value, so a value that itself contains the
    // placeholder is not replaced again.
    for (std::size_t at = out.find(holder); at != std::string::npos; at = out.find(holder, at + value.size())) {
      out.replace(at, holder.size(), value);
    }
    return out;
  }
  return std::string(text);
}

Result<std::string> encode_menu_text(std::string_view text, const Font* font) {
  std::string out;
  auto mapped = [&](char32_t c) -> const std::uint8_t* {
    if (font == nullptr) return nullptr;
    const auto it = font->characters.find(c);
    return it == font->characters.end() ? nullptr : &font->codes[it->second];
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const auto next = next_code_point(text, pos);
    // A malformed byte is skipped singly and handled as U+FFFD, which fails below unless the font
    // maps it.
    const char32_t c = next ? *next : (++pos, char32_t{0xFFFD});
    // The pack font is asked first, so its own small letters, dashes and quotes win over the
    // substitutes that follow.
    if (const auto* code = mapped(c)) {
      out.push_back(static_cast<char>(*code));
      continue;
    }
    if (c == 0x2013 || c == 0x2014) {
      out.push_back('-');
      continue;
    }
    if (c == 0x2018 || c == 0x2019) {
      out.push_back('\'');
      continue;
    }
    if (c == 0x201C || c == 0x201D) {
      out.push_back('"');
      continue;
    }
    // One character can become several codes, and each capital is looked up in the font again.
    // Capitals can also leave the byte range: "ÿ" is U+00FF, but its capital is U+0178 and fails
    // without a glyph.
    for (char32_t u : upper_case(c)) {
      if (const auto* code = mapped(u)) {
        out.push_back(static_cast<char>(*code));
      } else if (u == '\n') {
        out.push_back('\n');
      } else if (u >= 32 && u <= 255) {
        // A byte the menu font has no glyph for is drawn as the replacement.
        out.push_back(static_cast<char>(u));
      } else {
        return fail("Menu font has no glyph for {}", text_utf8_of(u));
      }
    }
  }
  return out;
}

// Repeated names are kept, so "{n} {n}" differs from "{n}", while sorting lets a translation
// change their order. An opening brace without a closing one ends the scan.
std::vector<std::string> menu_placeholders(std::string_view text) {
  std::vector<std::string> names;
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at)) {
    const std::size_t close = text.find('}', at);
    if (close == std::string_view::npos) break;
    names.emplace_back(text.substr(at + 1, close - at - 1));
    at = close + 1;
  }
  std::ranges::sort(names);
  return names;
}

Result<> validate_menu_texts(const std::map<std::string, std::string>& menu, const Font& font) {
  const MenuCatalog& catalog = menu_catalog();
  for (const auto& [id, text] : menu) {
    const auto english = catalog.find(id);
    if (english == catalog.end()) return fail("Unknown menu ID: {}", id);
    // An empty text is allowed, since translation then falls back to English.
    if (text.empty()) continue;
    std::size_t characters = 0;
    for (std::size_t pos = 0; pos < text.size(); ++characters) {
      if (!next_code_point(text, pos)) ++pos;
    }
    if (characters > kMaxMenuText || has_control_char(text)) return fail("Invalid menu text: {}", id);
    if (menu_placeholders(text) != menu_placeholders(english->second)) {
      return fail("menu.{}: preserve placeholders from {}", id, english->second);
    }
    // Only the error matters here; the encoded bytes are dropped.
    if (auto encoded = encode_menu_text(text, &font); !encoded) {
      return std::unexpected(with_context(encoded.error(), "menu.{}: {}", id));
    }
  }
  return {};
}

}  // namespace corvanta
