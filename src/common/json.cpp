/*
 * Converts between JSON text and C++ values: float formatting, a pull reader, a streaming writer,
 * and a Value tree built on both. The reader moves p_ towards end_ as its caller asks for one
 * value, element or member at a time, and levels_ with depth_ records the open containers. A false
 * result from the element and member steps means either the container's end or a failure, and ok()
 * tells which; the first error is kept and later ones are dropped. Strings with escapes are
 * decoded into the shared scratch_, so a returned view must be used or copied before the next
 * string is scanned.
 */
#include "src/common/json.h"
#include "src/common/json_record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "src/common/text.h"

namespace corvanta::json {

// ---------------------------------------------------------------------------
// Float text forms.

namespace {

// Shortest round-trip digits of a finite non-zero value: sign, digits d1..dn
// and the decimal exponent e of d1 (value = d1.d2..dn x 10^e).
struct Digits {
  bool negative = false;
  // Not terminated: count gives the length. For 1234.5 the digits are 12345, count is 5 and
  // exponent is 3.
  char digits[32];
  int count = 0;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  // Without a precision argument, to_chars picks the fewest digits that read back as the same
  // value of type F.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Digits d;
  const char* q = buf;
  if (*q == '-') {
    d.negative = true;
    ++q;
  }
  // Drops the point: "1.2345e+03" leaves the digits 12345.
  for (; q < res.ptr && *q != 'e'; ++q) {
    if (*q != '.') d.digits[d.count++] = *q;
  }
  // q at 'e': sign and exponent digits follow.
  ++q;
  // The scientific form writes a sign even for a positive exponent ("1e+00"), so one character is
  // skipped either way.
  const bool neg_exp = *q == '-';
  ++q;
  int e = 0;
  for (; q < res.ptr; ++q) e = e * 10 + (*q - '0');
  d.exponent = neg_exp ? -e : e;
  return d;
}

// A negative n adds nothing.
void append_zeros(std::string& out, int n) { out.append(static_cast<std::size_t>(std::max(n, 0)), '0'); }

// Plain decimal layout of d; `point_zero` adds ".0" to whole numbers.
void append_plain(std::string& out, const Digits& d, bool point_zero) {
  const int n = d.count;
  const int e = d.exponent;
  // Below one: 0.00123 has the digits 123 and e = -3, so "0." is followed by two zeros and then
  // the digits.
  if (e < 0) {
    out += "0.";
    append_zeros(out, -e - 1);
    out.append(d.digits, static_cast<std::size_t>(n));
  } else if (e < n - 1) {
    // The point falls inside the digits: 12.5 has n = 3 and e = 1, giving "12", ".", "5".
    out.append(d.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    // A whole number: 1200 has the digits 12 and e = 3, so 3 - 2 + 1 = 2 zeros follow.
    out.append(d.digits, static_cast<std::size_t>(n));
    append_zeros(out, e - n + 1);
    if (point_zero) out += ".0";
  }
}

// Writes the shortest text that reads back as the same F. JSON has no form for NaN or the
// infinities, so these become null and do not survive a round trip.
template <class F>
void append_json_float(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero is handled here because shortest_digits expects a non-zero value; the sign bit is tested
  // since -0.0 compares equal to 0.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  // Exponents -6 to 12 use the plain layout: 1e12 becomes "1000000000000.0", while 1e13 becomes
  // "1e+13" and 1e-7 becomes "1e-7".
  if (d.exponent >= -6 && d.exponent <= 12) {
    append_plain(out, d, true);
    return;
  }
  // Exponent form: one digit, then the others after a point if there are any, as in "1.5e+20".
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  out += 'e';
  out += d.exponent < 0 ? '-' : '+';
  char buf[8];
  auto res = std::to_chars(buf, buf + sizeof buf, d.exponent < 0 ? -d.exponent : d.exponent);
  out.append(buf, res.ptr);
}

}  // namespace

// The float is not widened first: as a float 0.1f gives "0.1", as a double it would give
// "0.10000000149011612".
void append_f32(std::string& out, float value) { append_json_float(out, value); }
void append_f64(std::string& out, double value) { append_json_float(out, value); }

std::string f32_text(float value) {
  std::string s;
  append_f32(s, value);
  return s;
}

std::string f64_text(double value) {
  std::string s;
  append_f64(s, value);
  return s;
}

// Unlike the JSON form, this names NaN and the infinities, leaves ".0" off whole numbers and uses
// no exponent: 1e20 is a 1 followed by twenty zeros.
std::string diagnostic_f64_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  const Digits d = shortest_digits(value);
  std::string s;
  if (d.negative) s += '-';
  append_plain(s, d, false);
  return s;
}

// ---------------------------------------------------------------------------
// Reader.

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// The cast wraps characters below '0' to large values ('/' gives 255), so one comparison checks
// both ends of the range.
inline bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

// Decimal exponent sign of a float text's magnitude: true when the value is
// at least one in magnitude (used to tell overflow from underflow).
bool magnitude_at_least_one(std::string_view text) {
  std::size_t i = text.size() && text[0] == '-' ? 1 : 0;
  long int_digits = 0;      // significant digits before the point
  long leading_zeros = 0;   // zeros after the point before the first non-zero digit
  bool seen_nonzero = false;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    // Leading zeros are not counted: "007" has one significant digit.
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
    // The cap keeps a long run of exponent digits from overflowing the long.
    for (; i < text.size() && is_digit(text[i]); ++i) exp = std::min(exp * 10 + (text[i] - '0'), 100000L);
    if (neg) exp = -exp;
  }
  // The power of ten of the first non-zero digit: "123e-1" gives 3 - 1 - 1 = 1, so true; "0.005"
  // gives -(2 + 1) = -3, so false.
  const long magnitude = int_digits > 0 ? int_digits - 1 + exp : -(leading_zeros + 1) + exp;
  return magnitude >= 0;
}

}  // namespace

std::string unsigned_found(std::uint64_t v) { return fmt::format("integer `{}`", v); }
std::string signed_found(std::int64_t v) { return fmt::format("integer `{}`", v); }

// Skips white space and leaves p_ on the next character. The '\0' returned at the end could also
// be a character of the text, so callers compare p_ with end_ to tell the two apart.
char Reader::peek() {
  while (p_ < end_ && is_ws(*p_)) ++p_;
  return p_ < end_ ? *p_ : '\0';
}

// Lines count from 1. The column is the number of bytes between the line's start and `at`, so with
// `at` just past a character it is that character's 1-based column. The text is rescanned from its
// beginning, a cost paid only when an error is recorded.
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

// Reports at p_, which suits errors found after the offending character was consumed. A later
// error changes nothing, so the first cause survives while callers unwind. The result is false so
// that callers can return it directly.
bool Reader::fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message) + position_suffix(p_);
  }
  return false;
}

// For an offending character that was looked at but not consumed: the position counts it as read.
// For the input "x" with p_ still on it, this reports column 1 where fail would report 0.
bool Reader::fail_next(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_.message = std::move(message) + position_suffix(p_ < end_ ? p_ + 1 : end_);
  }
  return false;
}

// For errors about a container's contents. It first steps over the innermost container's closer,
// or over a comma in an array, so the reported position lies behind it.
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

// Call after the outermost value: only white space may follow it.
bool Reader::finish() {
  peek();
  if (p_ != end_) return fail_next("trailing characters");
  return ok();
}

// Enters a container whose opening bracket is at p_; the callers have checked that it is there. At
// most kMaxDepth - 1 levels can be open, which also bounds the recursion of read_value.
bool Reader::push(char closer) {
  if (depth_ >= kMaxDepth - 1) return fail_next("recursion limit exceeded");
  // The true marks that no element has been read yet, so no comma is due.
  levels_[depth_++] = Level{closer, true};
  ++p_;
  return true;
}

// Matches what follows a literal's first letter, which the caller has consumed. What comes after
// the literal is not looked at: in "nullx" the x is left for the next step to refuse.
bool Reader::scan_literal(const char* rest) {
  for (; *rest; ++rest) {
    if (p_ == end_) return fail("EOF while parsing a value");
    if (*p_++ != *rest) return fail("expected ident");
  }
  return true;
}

// Needs p_ < end_, on a '-' or a digit. Integers that fit 64 bits are stored exactly in u or i;
// everything else becomes Float, with the value left in text, which points into the input. Whether
// a Float is in range is not checked here.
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
    // JSON allows no digits after a leading zero, so "01" is refused.
    if (p_ < end_ && is_digit(*p_)) return fail_next("invalid number");
  } else if (first >= '1' && first <= '9') {
    sig = static_cast<std::uint64_t>(first - '0');
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tested before multiplying, so sig cannot wrap: 18446744073709551615 still fits, while a
      // final 6 in place of the 5 makes the number a Float. From then on digits are passed over
      // without being added.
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
    // At least one digit must follow the point: "1." is refused.
    if (p_ == digits) return fail_next(p_ < end_ ? "invalid number" : "EOF while parsing a value");
    is_float = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail("EOF while parsing a value");
    // The character is consumed before it is judged, so that fail reports its column.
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
    // Negating as unsigned also works for 2^63, whose positive value has no int64_t form; the cast
    // then gives the smallest int64_t.
    out.i = static_cast<std::int64_t>(std::uint64_t{0} - sig);
  }
  return true;
}

namespace {

// Value of a float number's text; false when it is beyond the 64-bit range.
bool float_value(std::string_view text, double& out) {
  auto res = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars leaves out unchanged in this case, so an underflow has to be set by hand: "-1e-400"
  // becomes -0.0, while "1e400" returns false.
  if (res.ec == std::errc::result_out_of_range) {
    if (magnitude_at_least_one(text)) return false;
    out = text[0] == '-' ? -0.0 : 0.0;
  }
  return true;
}

}  // namespace

// Scans a number and refuses a Float beyond the range of double, so callers may convert the text
// again without checking for that.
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

// Explains a number that does not suit an integer type; the result is false. An integer is
// reported as an invalid value, such as 300 for a byte, and a Float as an invalid type.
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
    // Integers above 2^53 may round to a neighbouring double.
    case Number::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case Number::Kind::Signed: out = static_cast<double>(n.i); break;
    // The result can be ignored: read_number has already refused what is out of range.
    case Number::Kind::Float: float_value(n.text, out); break;
  }
  return true;
}

bool Reader::read_f32(float& out) {
  Number n;
  if (!read_number(n, "f32")) return false;
  // Parsed from the text again instead of narrowed from a double, which would round twice. A text
  // such as "1e39" passes read_number's check for double and is caught below.
  auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), out);
  if (res.ec == std::errc::result_out_of_range) {
    // Too large for a float: refused rather than read as an infinity, which
    // no record could use. Too small rounds to zero.
    if (magnitude_at_least_one(n.text)) {
      return fail(fmt::format("invalid value: floating point `{}`, expected a finite f32", n.text));
    }
    out = n.text[0] == '-' ? -0.0f : 0.0f;
  }
  return true;
}

// Returns how many bytes were stored, at most room; an array must be open. For "7,300]" it stores
// 7 and leaves p_ on the comma, so that next_element and read_integer meet the 300 and report it.
std::size_t Reader::compact_bytes(std::uint8_t* dst, std::size_t room) {
  // Compact run "d,dd,ddd": each element is committed (p_ after it) only
  // when it is plainly a byte followed by ',' or ']'; anything else is left
  // to the general path, which reports errors.
  Level& level = levels_[depth_ - 1];
  std::size_t n = 0;
  const char* q = p_;
  // After an earlier element p_ rests on the comma. Only q steps over it, so nothing is consumed
  // unless a byte follows.
  if (!level.first && q < end_ && *q == ',') ++q;
  while (n < room && q < end_ && is_digit(*q)) {
    unsigned v = static_cast<unsigned>(*q++ - '0');
    // A zero takes no further digits, so "01" fails the separator test below; other values take at
    // most three digits, so "1234" fails it as well.
    if (v != 0) {
      for (int k = 0; k < 2 && q < end_ && is_digit(*q); ++k) v = v * 10 + static_cast<unsigned>(*q++ - '0');
    }
    if (v > 255 || q == end_ || (*q != ',' && *q != ']')) break;
    dst[n++] = static_cast<std::uint8_t>(v);
    // These elements bypass next_element, so the flag that makes it expect a comma is cleared
    // here.
    level.first = false;
    p_ = q;
    // p_ stays on the bracket for end_array.
    if (*q == ']') break;
    ++q;
  }
  return n;
}

bool Reader::read_byte_array(std::vector<std::uint8_t>& out) {
  out.clear();
  if (!begin_array("a sequence")) return false;
  std::uint8_t chunk[4096];
  while (true) {
    const std::size_t n = compact_bytes(chunk, sizeof chunk);
    out.insert(out.end(), chunk, chunk + n);
    // A full chunk says nothing about the array's end, so the fast path is tried again; it steps
    // over the pending comma itself.
    if (n == sizeof chunk) continue;
    // The general path takes one element, for example one after a space, and then the loop returns
    // to the fast path. False here may also be a failure, hence the ok() below.
    if (!next_element()) break;
    std::uint8_t b;
    if (!read_integer(b)) return false;
    out.push_back(b);
  }
  return ok() && end_array();
}

// Reads exactly count bytes. On failure, out may already be partly filled.
bool Reader::read_byte_array(std::uint8_t* out, std::size_t count, std::string_view expected) {
  if (!begin_array(expected)) return false;
  std::size_t i = 0;
  while (true) {
    // The room passed is what is left of out, so a longer array cannot write past it; end_array
    // then refuses the extra elements.
    i += compact_bytes(out + i, count - i);
    if (i == count) break;
    if (!next_element()) {
      if (!ok()) return false;
      // The array closed too early: fail_container steps over the bracket, so the error points at
      // it.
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

// True means no error, not that a null was found. When is_null is false the value is still unread
// at p_, and the caller reads it next.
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

// Needs p_ on the opening quote. A string without escapes is returned as a view into the input;
// one with escapes is decoded into scratch_, so that view lasts until the next such string.
bool Reader::scan_string(std::string_view& out) {
  ++p_;  // opening quote
  const char* start = p_;
  // Fast path: no escapes. `high` collects the bytes' top bits: a pure ASCII
  // string needs no UTF-8 check.
  unsigned char high = 0;
  while (p_ < end_) {
    const unsigned char c = static_cast<unsigned char>(*p_);
    // A control character also ends this loop; the slower loop below meets it again and reports
    // it.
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
  // Starts at the string's beginning, so the part passed by the fast loop is copied with the first
  // segment, and high still covers its bytes.
  const char* segment = start;
  bool valid = true;
  // Copies the bytes before an escape or the closing quote. Invalid UTF-8 is only remembered here
  // and reported at the closing quote, so a bad escape or control character later in the string is
  // the error that gets reported.
  auto take_segment = [&] {
    const std::string_view bytes(segment, static_cast<std::size_t>(p_ - segment));
    if (high & 0x80) valid = valid && is_valid_utf8(bytes);
    high = 0;
    scratch_.append(bytes);
  };
  // Reads four hex digits in either case: "00e9" gives 0xE9. With fewer than four characters left,
  // p_ moves to the end so that the error is placed there.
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
        // The second half of a surrogate pair cannot come first.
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
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(scratch_, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail("invalid escape");
    }
    // The next run of plain bytes starts behind the escape.
    segment = p_;
  }
}

bool Reader::read_string(std::string_view& out) {
  const char c = peek();
  if (p_ < end_ && c == '"') return scan_string(out);
  return invalid_type("a string");
}

// Copies the text, so unlike the view it outlives later reads.
bool Reader::read_string(std::string& out) {
  std::string_view v;
  if (!read_string(v)) return false;
  out.assign(v);
  return true;
}

// Describes the value at p_ for an error message. Scalars are consumed, which places the error
// behind them; an opening bracket is left in place. A malformed scalar records its own syntax
// error and returns false.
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

// The result is false in both cases: a syntax error in the value found takes precedence over the
// type mismatch.
bool Reader::invalid_type(std::string_view expected) {
  std::string found;
  if (!found_text(found)) return false;
  return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Checks and discards one value of any kind. Each turn of the outer loop takes a scalar or an
// opening bracket, and the inner loop then closes finished containers. For "[1,[]]" frames grows
// to "[[", and the two closers empty it again.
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
        // The open containers, innermost last; each character tells which closer and which
        // messages apply.
        frames += c;
        ++p_;
        opened = true;
        break;
      default: {
        // This also catches a closer after a comma: "[1,]" arrives here with ']'.
        if (c != '-' && !is_digit(c)) return fail_next("expected value");
        Number n;
        if (!scan_number(n)) return false;
      }
    }
    // After a value (or an opening bracket), close finished containers.
    bool accept_comma = !opened;
    while (true) {
      // No container is open, so the value just passed was the whole one.
      if (frames.empty()) return true;
      const char frame = frames.back();
      c = peek();
      if (p_ == end_) return fail_next(frame == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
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
      // After a value neither a comma nor the closer came. Right after an opening bracket this is
      // no error: the character starts the first element or key.
      if (accept_comma) return fail_next(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
      break;
    }
    // In an object the key and colon are taken here, so the top of the loop finds a value in both
    // kinds of container.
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

// True leaves p_ on the next element, which the caller must read before calling again. False means
// the closing bracket, left for end_array, or a failure.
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
  // The first element needs no comma. In "[,1]" this returns true as well, and the comma is then
  // refused by whoever reads the element.
  if (level.first) {
    level.first = false;
    return true;
  }
  return fail_next("expected `,` or `]`");
}

// Closes the array and its level. Callers that stop after a fixed number of elements come here
// without a last next_element, so leftover elements are reported here.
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
    // Looks past the comma to tell "[1,2,]" from "[1,2,3]" when two elements were wanted.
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

// Works like next_element, but true also promises that p_ is on a quote. The calls for a member
// are next_member, key, colon, then the value.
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
  // An empty object has returned above, so a closer here follows a comma.
  if (c == '}') return fail_next("trailing comma");
  return fail_next("key must be a string");
}

// Relies on next_member having found the quote. The view may lie in scratch_, so copy the key
// before reading a value that may hold strings.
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

// Accepts a bare "Name" or an object with that name as its key. In the object form p_ is left
// before the colon: the caller takes it with colon, reads the payload and finishes with
// end_variant.
bool Reader::begin_variant(std::string_view& name, bool& object_form) {
  char c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a value");
  if (c == '"') {
    object_form = false;
    return scan_string(name);
  }
  if (c != '{') return fail_next("expected value");
  // The object counts as an open level until end_variant pops it.
  if (!push('}')) return false;
  object_form = true;
  c = peek();
  if (p_ == end_) return fail_next("EOF while parsing a value");
  if (c == '}') return fail_next("expected value");
  if (c != '"') return fail_next("key must be a string");
  return scan_string(name);
}

// Takes the object_form that begin_variant reported. Only the closing brace may follow the
// payload, so a second member is refused.
bool Reader::end_variant(bool object_form) {
  if (!object_form) return true;
  const char c = peek();
  if (p_ == end_) return fail("EOF while parsing an object");
  if (c != '}') return fail("expected value");
  ++p_;
  pop();
  return true;
}

// ---------------------------------------------------------------------------
// Writer.

void append_escaped(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // run marks the first byte not yet copied, so plain stretches are appended in one piece instead
  // of byte by byte.
  const char* run = v.data();
  const char* end = v.data() + v.size();
  for (const char* q = v.data(); q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text is not escaped; its validity is not checked
    // here.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, q);
    run = q + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(run, end);
  out += '"';
}

void Writer::newline_indent(std::size_t level) {
  out_ += '\n';
  out_.append(level * 2, ' ');
}

// Runs before each key and value to write the separator due. A value after its key needs none, as
// key has already written the comma and colon; a value outside any container needs none either.
void Writer::value_prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  // Set after the test, so the first item gets no comma and the later ones do.
  has_items_.back() = true;
  if (layout_ == Layout::Pretty) newline_indent(has_items_.size());
}

void Writer::open(char c) {
  // Must come before the push: the bracket is an item of the outer container, and its comma and
  // indent belong to that level.
  value_prefix();
  out_ += c;
  has_items_.push_back(false);
}

void Writer::close(char c) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  // After the pop the size is the outer depth, which lines the closer up with the line that opened
  // it. An empty container stays on one line as [] or {}.
  if (layout_ == Layout::Pretty && had_items) newline_indent(has_items_.size());
  out_ += c;
}

void Writer::key(std::string_view name) {
  value_prefix();
  append_escaped(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  // Tells the next value_prefix that a value belongs on this line.
  after_key_ = true;
}

void Writer::integer(std::uint64_t v) {
  value_prefix();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::integer(std::int64_t v) {
  value_prefix();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void Writer::byte_array(const std::uint8_t* data, std::size_t size) {
  // The pretty layout puts each number on its own line, and an empty array has no last comma to
  // overwrite below, so both use the general calls.
  if (layout_ == Layout::Pretty || size == 0) {
    begin_array();
    for (std::size_t i = 0; i < size; ++i) integer(static_cast<std::uint64_t>(data[i]));
    end_array();
    return;
  }
  value_prefix();
  const std::size_t start = out_.size();
  // Room for the longest case, four characters a byte ("255,") plus the opening bracket; the
  // unused rest is cut off at the end.
  out_.resize(start + size * 4 + 1);
  char* q = out_.data() + start;
  *q++ = '[';
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned b = data[i];
    if (b >= 100) {
      *q++ = static_cast<char>('0' + b / 100);
      *q++ = static_cast<char>('0' + b / 10 % 10);
    } else if (b >= 10) {
      *q++ = static_cast<char>('0' + b / 10);
    }
    *q++ = static_cast<char>('0' + b % 10);
    *q++ = ',';
  }
  // Turns the last comma into the closer: the bytes 7 and 42 give "[7,42," and then "[7,42]".
  q[-1] = ']';
  out_.resize(static_cast<std::size_t>(q - out_.data()));
}

void Writer::string(std::string_view v) {
  value_prefix();
  append_escaped(out_, v);
}

// ---------------------------------------------------------------------------
// Value.

Value Value::from_bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}

Value Value::from_string(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}

// The text is stored as given and written back unchanged, so no digits are lost; it must already
// be a valid JSON number.
Value Value::from_number_text(std::string text) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(text);
  return v;
}

Value Value::from_u64(std::uint64_t n) { return from_number_text(std::to_string(n)); }

Value Value::array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}

Value Value::object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

namespace {

// Binary search for the first member whose key is not below the given one. It relies on members
// being sorted by key, an order that set maintains.
template <class Members>
auto member_position(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Value::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

// Null for a missing key and also when this is not an object.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = member_position(members, key);
  return it != members.end() && it->first == key ? &it->second : nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

Value& Value::set(std::string key, Value v) {
  // Members usually arrive in order: append without searching.
  if (members.empty() || members.back().first < key) {
    members.emplace_back(std::move(key), std::move(v));
    return members.back().second;
  }
  auto it = member_position(members, key);
  if (it != members.end() && it->first == key) {
    // A repeated key replaces the earlier value, so reading {"a":1,"a":2} leaves a = 2.
    it->second = std::move(v);
    return it->second;
  }
  // Inserting at the position found keeps the order, so an object is written in key order, not in
  // the order it was read.
  return members.emplace(it, std::move(key), std::move(v))->second;
}

// The whole text must be a plain unsigned integer: "-1", "1.0", "1e3" and anything above the
// 64-bit range give no value.
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// Builds the tree by recursion, one call per nested value; the depth limit in push bounds it. On
// failure out may be partly filled.
bool read_value(Reader& r, Value& out) {
  const char c = r.peek();
  switch (c) {
    case 'n':
      out = Value{};
      return r.read_null("");
    case 't':
    case 'f':
      out = Value::from_bool(false);
      return r.read_bool(out.boolean);
    case '"': {
      std::string_view s;
      if (!r.read_string(s)) return false;
      out = Value::from_string(std::string(s));
      return true;
    }
    case '[':
      out = Value::array();
      if (!r.begin_array("")) return false;
      while (r.next_element()) {
        out.items.emplace_back();
        if (!read_value(r, out.items.back())) return false;
      }
      // next_element also returns false on failure, so ok() is needed before closing the array.
      return r.ok() && r.end_array();
    case '{': {
      out = Value::object();
      if (!r.begin_object("")) return false;
      std::string_view k;
      while (r.next_member()) {
        if (!r.key(k)) return false;
        // Copied at once: the view may lie in scratch_, which a string in the member's value could
        // overwrite.
        std::string key(k);
        if (!r.colon()) return false;
        Value member;
        if (!read_value(r, member)) return false;
        out.set(std::move(key), std::move(member));
      }
      return r.ok() && r.end_object();
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    // scan_number does no range check, so a number such as 1e400 is accepted here and kept as
    // text.
    if (!r.scan_number(n)) return false;
    out = Value::from_number_text(std::string(n.text));
    return true;
  }
  return r.fail_next(r.at_end() ? "EOF while parsing a value" : "expected value");
}

void write_value(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: w.null(); break;
    case Value::Kind::Bool: w.boolean(v.boolean); break;
    case Value::Kind::Number: w.raw_number(v.text); break;
    case Value::Kind::String: w.string(v.text); break;
    case Value::Kind::Array:
      w.begin_array();
      for (const Value& item : v.items) write_value(w, item);
      w.end_array();
      break;
    case Value::Kind::Object:
      w.begin_object();
      for (const auto& [key, member] : v.members) {
        w.key(key);
        write_value(w, member);
      }
      w.end_object();
      break;
  }
}

// Drops the three-byte UTF-8 mark if present. parse does not do this itself and would refuse the
// mark as an unexpected value.
std::string_view skip_utf8_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

Result<Value> parse(std::string_view text) {
  Reader r(text);
  Value v;
  // Both steps matter: read_value stops after the first complete value, and finish refuses
  // anything but white space behind it.
  if (!read_value(r, v) || !r.finish()) return std::unexpected(r.take_error());
  return v;
}

std::string to_compact_text(const Value& v) {
  Writer w(Layout::Compact);
  write_value(w, v);
  return w.take();
}

std::string to_pretty_text(const Value& v) {
  Writer w(Layout::Pretty);
  write_value(w, v);
  return w.take();
}

std::string to_pretty_file_text(const Value& v) { return to_pretty_text(v) + "\n"; }


// Lists the accepted names for an error message: two give "`a` or `b`", three give "one of `a`,
// `b`, `c`".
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

// On success index is the name's place in names, and in the object form the payload is still
// unread, so colon, the payload and end_variant follow. For an unknown name index ends at count
// and the call fails.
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
