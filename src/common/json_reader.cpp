// The JSON reader: tokens, numbers, strings, containers and the messages of
// record and variant reading.
#include "src/common/json.h"
#include "src/common/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <type_traits>

#include "src/common/text.h"

namespace corvanta::json {

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Decimal exponent sign of a float text's magnitude: true when the value is
// at least one in magnitude (used to tell overflow from underflow).
bool magnitude_at_least_one(std::string_view text) {
  // Works out the power of ten of the first non-zero digit without computing the value: 123e-2
  // gives 3 - 1 - 2 = 0, so true, and 0.001e2 gives -(2 + 1) + 2 = -1, so false.
  std::size_t i = text.size() && text[0] == '-' ? 1 : 0;
  long int_digits = 0;      // significant digits before the point
  long leading_zeros = 0;   // zeros after the point before the first non-zero digit
  bool seen_nonzero = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (text[i] != '0' || seen_nonzero) {
      seen_nonzero = true;
      ++int_digits;
    }
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) {
      if (!seen_nonzero) {
        if (text[i] == '0') {
          ++leading_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    // The cap keeps a very long exponent from overflowing long while leaving it far outside what a
    // float or double can hold.
    for (; i < text.size() && is_digit(text[i]); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  const long magnitude = int_digits > 0 ? int_digits - 1 + exp : -(leading_zeros + 1) + exp;
  return magnitude >= 0;
}

}  // namespace

std::string unsigned_found(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string signed_found(std::int64_t v) { return fmt::format("integer `{}`", v); }

// Leaves p_ on the character returned. The '\0' given at the end of input looks the same as a NUL
// byte in the text, so callers compare p_ with end_ to tell them apart.
char Reader::peek() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

// Lines count from 1 and columns count bytes. `at` points just past the byte to blame: for the 2
// in `[1 2`, at offset 3, `at` is offset 4 and the column is 4.
std::string Reader::position_suffix(const char* at) const {
  const char* line_start = begin_;
  std::size_t line = 1;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, at - line_start);
}

// The first error wins: later calls change neither message nor position, so callers can simply
// pass false upwards. The position is that of the last byte consumed.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message) + position_suffix(p_);
  }
  return false;
}

// For errors about a byte that was peeked but not consumed: the position includes that byte
// without moving p_, and stays at the end when the input has run out.
bool Reader::fail_next(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message) + position_suffix(p_ < end_ ? p_ + 1 : end_);
  }
  return false;
}

// Reports an error about a container as a whole, so p_ first steps over the closing bracket, or in
// an array over a comma and the whitespace after it. The depth check guards the access to levels_.
bool Reader::fail_container(std::string message) {
  if (depth_ > 0 && !failed_) {
    const char c = peek();
    const char closer = levels_[depth_ - 1].closer;
    if (p_ < end_ && c == closer) {
      ++p_;
    } else if (p_ < end_ && closer == ']' && c == ',') {
      ++p_;
      peek();
    }
  }
  return fail(std::move(message));
}

// Call after the top-level value: only whitespace may remain. Returning ok() keeps an earlier
// failure visible even when all input was consumed.
bool Reader::finish() {
  peek();
  if (p_ != end_) return fail_next("trailing characters");
  return ok();
}

// Expects p_ on the opening bracket, which is consumed only once the depth check has passed.
// `first` starts set, and next_element, next_member and compact_bytes use it to decide whether a
// comma may come.
bool Reader::push(char closer) {
  if (depth_ >= kMaxDepth - 1) return fail_next("recursion limit exceeded");
  levels_[depth_++] = Level{closer, true};
  ++p_;
  return true;
}

// The caller has consumed the first letter and passes the remainder. What follows the word is not
// examined, so in `nullx` the x is left for the next read to reject.
bool Reader::scan_literal(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != *rest) return fail("expected ident");
  }
  return true;
}

// Expects p_ on '-' or a digit. The kind follows the spelling, not the value: 1.0 and 1e2 are
// Float although whole. Only Unsigned sets u and only Signed sets i; text points into the input
// buffer.
bool Reader::scan_number(Number& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a value");
  const char first = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  if (first == '0') {
    if (p_ < end_ && is_digit(*p_)) return fail_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying, since sig would wrap. The limit is 18446744073709551615, so
      // after 1844674407370955161 a 5 still fits and a 6 makes the number a Float. Further digits
      // are still consumed for text.
      if (!is_float && (sig > kMax / 10 || (sig == kMax / 10 && d > kMax % 10))) is_float = true;
      if (!is_float) sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return fail("invalid number");
  }
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    const char* digits = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return fail_next(p_ < end_ ? "invalid number" : "EOF while parsing a value");
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    if (!is_digit(*p_++)) return fail("invalid number");
    while (p_ < end_ && is_digit(*p_)) ++p_;
    is_float = true;
  }
  out.text = std::string_view(start, static_cast<std::size_t>(p_ - start));
  if (is_float) {
    out.kind = Number::Kind::Float;
  } else if (!negative) {
    out.kind = Number::Kind::Unsigned;
    out.u = sig;
  } else if (sig == 0 || sig > (std::uint64_t{1} << 63)) {
    out.kind = Number::Kind::Float;  // "-0" and values below the signed range
  } else {
    out.kind = Number::Kind::Signed;
    // Subtracting in unsigned arithmetic avoids signed overflow for the lowest value: sig = 2^63
    // gives -9223372036854775808, whose positive counterpart does not fit in int64.
    out.i = static_cast<std::int64_t>(std::uint64_t{0} - sig);
  }
  return true;
}

namespace {

// Reads a float number's text: std::from_chars, except where the standard
// library has no floating-point form of it (LLVM's before version 17, used
// by the fuzz build), which reads with strtod/strtof in the "C" locale and
// reports overflow and underflow to zero as out of range.
template <class F>
std::errc parse_float(std::string_view text, F& out) {
#if defined(_LIBCPP_VERSION) && _LIBCPP_VERSION < 170000
  const std::string z(text);
  const F v = std::is_same_v<F, float> ? std::strtof(z.c_str(), nullptr) : std::strtod(z.c_str(), nullptr);
  // Tells an underflow from a written zero: in 0e5 the only non-zero digit comes after the e, so
  // the zero is genuine, while 1e-400 is reported as out of range.
  const bool nonzero_digits = z.find_first_of("123456789") < z.find_first_of("eE");
  if (std::isinf(v) || (v == 0 && nonzero_digits)) return std::errc::result_out_of_range;
  out = v;
  return {};
#else
  return std::from_chars(text.data(), text.data() + text.size(), out).ec;
#endif
}

// Value of a float number's text; false when it is beyond the 64-bit range.
bool float_value(std::string_view text, double& out) {
  // Out of range covers both directions, and the parse leaves out unset then. 1e400 returns false,
  // while -1e-400 becomes -0.0 so that the sign survives.
  if (parse_float(text, out) == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(text)) return false;
    out = text[0] == '-' ? -0.0 : 0.0;
  }
  return true;
}

}  // namespace

// A token that is not a number goes to invalid_type, which names what was found. A Float beyond
// the range of double is refused here, so read_f64 can ignore the result of float_value.
bool Reader::read_number(Number& out, std::string_view expected) {
  const char c = peek();
  if (p_ == end_ || !(c == '-' || is_digit(c))) return invalid_type(expected);
  if (!scan_number(out)) return false;
  if (out.kind == Number::Kind::Float) {
    double v;
    if (!float_value(out.text, v)) return fail("number out of range");
  }
  return true;
}

bool Reader::integer_mismatch(const Number& n, std::string_view type_name) {
  switch (n.kind) {
    case Number::Kind::Unsigned:
      return fail(fmt::format("invalid value: {}, expected {}", unsigned_found(n.u), type_name));
    case Number::Kind::Signed:
      return fail(fmt::format("invalid value: {}, expected {}", signed_found(n.i), type_name));
    case Number::Kind::Float:
      break;
  }
  double v = 0;
  float_value(n.text, v);
  return fail(fmt::format("invalid type: floating point `{}`, expected {}", f64_text(v), type_name));
}

bool Reader::read_f64(double& out) {
  Number n;
  if (!read_number(n, "f64")) return false;
  switch (n.kind) {
    // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    case Number::Kind::Float: float_value(n.text, out); break;
  }
  return true;
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  // Parses the text directly as float, integers included, so the value is rounded once; going
  // through double first could round twice.
  if (parse_float(n.text, out) == std::errc::result_out_of_range) {
    // Too large for a float: refused rather than read as an infinity, which
    // no record could use. Too small rounds to zero.
    if (magnitude_at_least_one(n.text)) {
      return fail(fmt::format("invalid value: floating point `{}`, expected a finite f32", n.text));
    }
    out = n.text[0] == '-' ? -0.0f : 0.0f;
  }
  return true;
}

// Needs an open level, reports no error itself and returns how many bytes it stored, at most room.
// For `12,300,5` it stores 12, leaves p_ on the comma before 300 and returns 1; the caller's
// next_element and read_integer then meet the 300.
std::size_t Reader::compact_bytes(std::uint8_t* dst, std::size_t room) {
  // Compact run "d,dd,ddd": each element is committed (p_ after it) only
  // when it is plainly a byte followed by ',' or ']'; anything else is left
  // to the general path, which reports errors.
  Level& level = levels_[depth_ - 1];
  std::size_t n = 0;
  const char* q = p_;
  if (!level.first && q < end_ && *q == ',') ++q;
  while (n < room && q < end_ && is_digit(*q)) {
    unsigned v = static_cast<unsigned>(*q++ - '0');
    // No digit may follow a zero, so in `07` the scan stops on the 7 and the element stays
    // uncommitted. Taking at most three digits keeps v at 999 or less.
    if (v != 0) {
      for (int k = 0; k < 2 && q < end_ && is_digit(*q); ++k) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (v > 255 || q == end_ || (*q != ',' && *q != ']')) break;
    dst[n++] = static_cast<std::uint8_t>(v);
    level.first = false;
    // p_ stops on the separator, not after it, so the comma is still there for next_element or the
    // next call.
    p_ = q;
    if (*q == ']') break;
    ++q;
  }
  return n;
}

// Alternates between the quick scan and one element read the general way: in `[1, 2]`
// compact_bytes takes 1 and stops at the space, then next_element and read_integer take 2. Old
// contents of out are dropped, and a failure can leave part of the array in it.
bool Reader::read_byte_array(std::vector<std::uint8_t>& out) {
  out.clear();
  if (!begin_array("a sequence")) return false;
  std::uint8_t chunk[4096];
  while (true) {
    const std::size_t n = compact_bytes(chunk, sizeof chunk);
    out.insert(out.end(), chunk, chunk + n);
    if (n == sizeof chunk) continue;
    if (!next_element()) break;
    std::uint8_t b;
    if (!read_integer(b)) return false;
    out.push_back(b);
  }
  return ok() && end_array();
}

// Never writes past count, since compact_bytes gets only the room left. Extra elements are refused
// by end_array, and too few give a message with the number read.
bool Reader::read_byte_array(std::uint8_t* out, std::size_t count, std::string_view expected) {
  if (!begin_array(expected)) return false;
  std::size_t i = 0;
  while (true) {
    i += compact_bytes(out + i, count - i);
    if (i == count) break;
    if (!next_element()) {
      if (!ok()) return false;
      return fail_container(fmt::format("invalid length {}, expected {}", i, expected));
    }
    if (!read_integer(out[i])) return false;
    ++i;
  }
  return end_array();
}

bool Reader::read_bool(bool& out) {
  const char c = peek();
  if (p_ < end_ && c == 't') {
    ++p_;
    out = true;
    return scan_literal("rue");
  }
  if (p_ < end_ && c == 'f') {
    ++p_;
    out = false;
    return scan_literal("alse");
  }
  return invalid_type("a boolean");
}

// On anything but a null, returns true with the token unread, so the caller goes on to read the
// real value. False means a broken literal.
bool Reader::read_null_or(bool& is_null) {
  const char c = peek();
  is_null = p_ < end_ && c == 'n';
  if (!is_null) return true;
  ++p_;
  return scan_literal("ull");
}

bool Reader::read_null(std::string_view expected) {
  const char c = peek();
  if (p_ < end_ && c == 'n') {
    ++p_;
    return scan_literal("ull");
  }
  return invalid_type(expected);
}

// Expects p_ on the opening quote. Without escapes out points into the input; with escapes it
// points into scratch_, which the next string with escapes overwrites, so the view must be used or
// copied before then.
bool Reader::scan_string(std::string_view& out) {
  ++p_;  // opening quote
  const char* start = p_;
  // Fast path: no escapes. `high` collects the bytes' top bits: a pure ASCII
  // string needs no UTF-8 check.
  unsigned char high = 0;
  while (p_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
    ++p_;
  }
  if (p_ == end_) return fail("EOF while parsing a string");
  if (*p_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    if ((high & 0x80) && !is_valid_utf8(out)) return fail("invalid unicode code point");
    return true;
  }
  // The unescaped runs between escapes are checked one by one (an escape
  // never splits a sequence); bytes from `segment` on are not yet in scratch_.
  scratch_.clear();
  const char* segment = start;
  bool valid = true;
  // Must run before p_ moves over a backslash or the closing quote, as it takes everything up to
  // p_. Bad UTF-8 is only remembered in `valid` until the closing quote, so a syntax error later
  // in the string is reported instead.
  auto take_segment = [&] {
    const std::string_view bytes(segment, static_cast<std::size_t>(p_ - segment));
    if (high & 0x80) valid = valid && is_valid_utf8(bytes);
    high = 0;
    scratch_.append(bytes);
  };
  auto hex4 = [&](std::uint32_t& v) -> bool {
    if (end_ - p_ < 4) {
      p_ = end_;
      return fail("EOF while parsing a string");
    }
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = *p_++;
      std::uint32_t d;
      if (h >= '0' && h <= '9') d = static_cast<std::uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') d = static_cast<std::uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') d = static_cast<std::uint32_t>(h - 'A' + 10);
      else return fail("invalid escape");
      v = v * 16 + d;
    }
    return true;
  };
  while (true) {
    if (p_ == end_) return fail("EOF while parsing a string");
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      take_segment();
      ++p_;
      if (!valid) return fail("invalid unicode code point");
      out = scratch_;
      return true;
    }
    if (c < 0x20) {
      ++p_;
      return fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (c != '\\') {
      high |= c;
      ++p_;
      continue;
    }
    take_segment();
    ++p_;
    if (p_ == end_) return fail("EOF while parsing a string");
    const char e = *p_++;
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (p_ == end_) return fail("EOF while parsing a string");
          if (*p_ != '\\') {
            ++p_;
            return fail("unexpected end of hex escape");
          }
          ++p_;
          if (p_ == end_) return fail("EOF while parsing a string");
          if (*p_ != 'u') {
            ++p_;
            return fail("unexpected end of hex escape");
          }
          ++p_;
          std::uint32_t lo = 0;
          if (!hex4(lo)) return false;
          if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail("invalid escape");
    }
    segment = p_;
  }
}

bool Reader::read_string(std::string_view& out) {
  const char c = peek();
  if (p_ < end_ && c == '"') return scan_string(out);
  return invalid_type("a string");
}

bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string(v)) return false;
  out.assign(v);
  return true;
}

// Describes the next value for an error message. Scalars are consumed, which puts the reported
// position after them; for containers p_ stays on the bracket. If the value itself is malformed,
// that error is recorded and false comes back.
bool Reader::found_text(std::string& found) {
  const char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a value");
  switch (c) {
    case 'n':
      ++p_;
      if (!scan_literal("ull")) return false;
      found = "null";
      return true;
    case 't':
      ++p_;
      if (!scan_literal("rue")) return false;
      found = "boolean `true`";
      return true;
    case 'f':
      ++p_;
      if (!scan_literal("alse")) return false;
      found = "boolean `false`";
      return true;
    case '"': {
      std::string_view s;
      if (!scan_string(s)) return false;
      found = "string " + debug_quoted(s);
      return true;
    }
    case '[': found = "sequence"; return true;
    case '{': found = "map"; return true;
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    if (!scan_number(n)) return false;
    switch (n.kind) {
      case Number::Kind::Unsigned: found = unsigned_found(n.u); return true;
      case Number::Kind::Signed: found = signed_found(n.i); return true;
      case Number::Kind::Float: {
        double v;
        if (!float_value(n.text, v)) return fail("number out of range");
        found = fmt::format("floating point `{}`", f64_text(v));
        return true;
      }
    }
  }
  return fail_next("expected value");
}

// Returns false on both paths: a malformed value keeps its own message, otherwise a 5 where a
// boolean belongs gives "invalid type: integer `5`, expected a boolean".
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  if (!found_text(found)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Checks the syntax of what it passes over, so malformed input fails even in ignored values; for
// numbers only the spelling counts, and 1e400 passes. Strings go through scan_string, so an
// earlier view into scratch_ may be overwritten.
bool Reader::skip_value() {
  // Iterative so that nested skipped values cost no stack.
  std::string frames;
  while (true) {
    char c = peek();
    if (p_ == end_) return fail_next("EOF while parsing a value");
    bool opened = false;
    switch (c) {
      case 'n': ++p_; if (!scan_literal("ull")) return false; break;
      case 't': ++p_; if (!scan_literal("rue")) return false; break;
      case 'f': ++p_; if (!scan_literal("alse")) return false; break;
      case '"': {
        std::string_view s;
        if (!scan_string(s)) return false;
        break;
      }
      case '[':
      case '{':
        // Skipped containers count toward the nesting limit like read ones.
        if (depth_ + static_cast<int>(frames.size()) >= kMaxDepth - 1) return fail_next("recursion limit exceeded");
        frames += c;
        ++p_;
        opened = true;
        break;
      default: {
        if (c != '-' && !is_digit(c)) return fail_next("expected value");
        Number n;
        if (!scan_number(n)) return false;
      }
    }
    // After a value (or an opening bracket), close finished containers.
    bool accept_comma = !opened;
    // Left by break when another value must follow: after a comma, or after an opening bracket
    // that is not closed at once. A closed container is itself a finished value, so in `[[1]]`
    // both brackets are popped before returning.
    while (true) {
      if (frames.empty()) return true;
      const char frame = frames.back();
      c = peek();
      if (p_ == end_) return fail_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      // A closing bracket after this comma is caught later: `[1,]` fails with "expected value" and
      // `{"a":1,}` with "key must be a string".
      if (accept_comma && c == ',') {
        ++p_;
        break;
      }
      if ((frame == '[' && c == ']') || (frame == '{' && c == '}')) {
        ++p_;
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // Inside an object the key and colon are consumed here, so the outer loop resumes where a
    // value is due.
    if (frames.back() == '{') {
      c = peek();
      if (p_ == end_) return fail_next("EOF while parsing an object");
      if (c != '"') return fail_next("key must be a string");
      std::string_view k;
      if (!scan_string(k)) return false;
      if (!colon()) return false;
    }
  }
}

bool Reader::begin_array(std::string_view expected) {
  const char c = peek();
  if (p_ == end_ || c != '[') return invalid_type(expected);
  return push(']');
}

// Consumes the comma between elements but not the closing bracket, which end_array takes. False
// means either that bracket or an error, so callers check ok().
bool Reader::next_element() {
  const char c = peek();
  Level& level = levels_[depth_ - 1];
  if (p_ == end_) return fail_next("EOF while parsing a list");
  if (c == ']') return false;
  if (c == ',' && !level.first) {
    ++p_;
    const char d = peek();
    if (p_ == end_) return fail_next("EOF while parsing a value");
    if (d == ']') return fail_next("trailing comma");
    return true;
  }
  // A comma directly after `[` also gets here and is left for the element's reader to reject.
  if (level.first) {
    level.first = false;
    return true;
  }
  return fail_next("expected `,` or `]`");
}

// Closes the level once the elements are used up. After a comma it looks one token further to tell
// `[1,]` from an array with more elements than wanted.
bool Reader::end_array() {
  const char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a list");
  if (c == ']') {
    ++p_;
    pop();
    return true;
  }
  if (c == ',') {
    ++p_;
    const char d = peek();
    return fail_next(p_ < end_ && d == ']' ? "trailing comma" : "trailing characters");
  }
  return fail_next("trailing characters");
}

bool Reader::begin_object(std::string_view expected) {
  const char c = peek();
  if (p_ == end_ || c != '{') return invalid_type(expected);
  return push('}');
}

// On true p_ is on the opening quote of a key, and the caller goes on with key(), colon() and the
// value, in that order. False means the closing brace, left for end_object, or an error.
bool Reader::next_member() {
  char c = peek();
  Level& level = levels_[depth_ - 1];
  if (p_ == end_) return fail_next("EOF while parsing an object");
  if (c == '}') return false;
  if (c == ',' && !level.first) {
    ++p_;
    c = peek();
  } else if (level.first) {
    level.first = false;
  } else {
    return fail_next("expected `,` or `}`");
  }
  if (p_ == end_) return fail_next("EOF while parsing a value");
  if (c == '"') return true;
  if (c == '}') return fail_next("trailing comma");
  return fail_next("key must be a string");
}

// Does not skip whitespace or check for the quote, so it must directly follow a next_member that
// returned true.
bool Reader::key(std::string_view& out) { return scan_string(out); }

bool Reader::colon() {
  const char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing an object");
  if (c != ':') return fail_next("expected `:`");
  ++p_;
  return true;
}

bool Reader::end_object() {
  const char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing an object");
  if (c == '}') {
    ++p_;
    pop();
    return true;
  }
  return fail_next(c == ',' ? "trailing comma" : "trailing characters");
}

// Accepts a bare string such as "a", or an object with one key such as {"a": 1}. In the object
// form the colon is still unread: the caller takes colon() and the value, then calls end_variant.
// name may point into scratch_.
bool Reader::begin_variant(std::string_view& name, bool& object_form) {
  char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a value");
  if (c == '"') {
    object_form = false;
    return scan_string(name);
  }
  if (c != '{') return fail_next("expected value");
  if (!push('}')) return false;
  object_form = true;
  c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a value");
  if (c == '}') return fail_next("expected value");
  if (c != '"') return fail_next("key must be a string");
  return scan_string(name);
}

// In the object form only the closing brace may follow the value, so a second key fails at its
// comma. The pop matches the push in begin_variant; the string form opened no level.
bool Reader::end_variant(bool object_form) {
  if (!object_form) return true;
  const char c = peek();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (c != '}') return fail("expected value");
  ++p_;
  pop();
  return true;
}

// Two names give "`a` or `b`", three give "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count) {
  switch (count) {
    case 0: return "nothing";
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_variant_message(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(names, count));
}

std::string unknown_field_message(std::string_view name, const std::string_view* names, std::size_t count) {
  if (count == 0) return fmt::format("unknown field `{}`, there are no fields", name);
  return fmt::format("unknown field `{}`, expected {}", name, one_of(names, count));
}

// On success index is the position in names; for an unknown name it has reached count and the read
// fails. The name is compared at once, before another string can reuse scratch_.
bool read_variant_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& index,
                       bool& object_form) {
  std::string_view name;
  if (!r.begin_variant(name, object_form)) return false;
  for (index = 0; index < count; ++index) {
    if (names[index] == name) return true;
  }
  return r.fail(unknown_variant_message(name, names, count));
}

}  // namespace corvanta::json
