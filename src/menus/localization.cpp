#include "src/menus/localization.h"

#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/files.h"

namespace corvanta {

namespace {

constexpr std::string_view kLanguagePrefix = "# language ";

// The value of a language line: JSON null or one JSON string, with only
// white space around it.
class JsonTextReader {
 public:
  explicit JsonTextReader(std::string_view text) : text_(text) {}

  Result<std::optional<std::string>> read() {
    skip_space();
    std::optional<std::string> value;
    if (text_.substr(pos_, 4) == "null") {
      pos_ += 4;
    } else if (pos_ < text_.size() && text_[pos_] == '"') {
      ++pos_;
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      value = std::move(*s);
    } else {
      return error(pos_ < text_.size() ? "expected value" : "EOF while parsing a value");
    }
    skip_space();
    if (pos_ != text_.size()) return error("trailing characters");
    return value;
  }

 private:
  std::unexpected<Error> error(std::string_view what) const {
    return fail("{} at line 1 column {}", what, pos_ + 1);
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  Result<unsigned> read_hex4() {
    if (text_.size() - pos_ < 4) return error("EOF while parsing a string");
    auto v = parse_unsigned<std::uint16_t>(text_.substr(pos_, 4), 16);
    if (!v || text_[pos_] == '+') return error("invalid escape");
    pos_ += 4;
    return *v;
  }

  static void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }

  Result<std::string> read_string() {
    std::string out;
    while (true) {
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      const char e = text_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto first = read_hex4();
          if (!first) return std::unexpected(first.error());
          char32_t code = *first;
          if (code >= 0xDC00 && code <= 0xDFFF) return error("lone leading surrogate in hex escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") return error("unexpected end of hex escape");
            pos_ += 2;
            auto second = read_hex4();
            if (!second) return std::unexpected(second.error());
            if (*second < 0xDC00 || *second > 0xDFFF) return error("lone leading surrogate in hex escape");
            code = 0x10000 + ((code - 0xD800) << 10) + (*second - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default: return error("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::filesystem::path languages_dir(const std::filesystem::path& executable) {
  std::filesystem::path base = executable.parent_path();
  if (base.empty()) base = ".";
  const auto last = base.filename();
  if ((last == "debug" || last == "release") && base.parent_path().filename() == "target") {
    base = base.parent_path().parent_path();
    if (base.empty()) base = ".";
  }
  return base / "languages";
}

Result<std::vector<LanguageEvent>> parse_language_event_lines(std::string_view text) {
  std::vector<LanguageEvent> events;
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with(kLanguagePrefix)) continue;
    const std::string_view rest = line.substr(kLanguagePrefix.size());
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return fail("Invalid recorded language change");
    auto frame = parse_u64(rest.substr(0, blank));
    if (!frame) return std::unexpected(frame.error());
    if (!events.empty() && *frame < events.back().frame) return fail("Invalid language event order");
    auto pack = JsonTextReader(rest.substr(blank + 1)).read();
    if (!pack) return std::unexpected(pack.error());
    events.push_back(LanguageEvent{*frame, std::move(*pack)});
  }
  return events;
}

Result<std::vector<LanguageEvent>> parse_language_events(const std::filesystem::path& input) {
  auto text = platform::read_text_file(input.string());
  if (!text) return std::unexpected(text.error());
  return parse_language_event_lines(*text);
}

}  // namespace corvanta
