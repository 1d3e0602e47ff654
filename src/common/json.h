// JSON reading and writing shared by the whole program: manifests, replays,
// snapshots, audio state, language packs and the English export.
//
// Three layers:
//  - `Reader`: a pull reader over UTF-8 bytes. It keeps the first error as a
//    message with " at line {} column {}" appended (columns count bytes,
//    1-based; column 0 means "before the first byte of the line"). Reading
//    functions return false on failure; the error is then in `error()`.
//  - `Writer`: appends JSON text to a string, compact or indented by two spaces.
//  - `Value`: a generic JSON value whose numbers keep their original text.
//
// Typed reading and writing of the program's own records is in json_record.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "src/common/error.h"

namespace corvanta::json {

// Nesting limit: every array and object counts one level, the top-level value
// being level 1. Level kMaxDepth fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// ---------------------------------------------------------------------------
// Float text forms.

// JSON form of a 32-bit float: the fewest significant digits that read back to
// the same value, plain for decimal exponents -6..12 ("3.0", "0.1", "-0.0",
// "1099511600000.0"), otherwise scientific ("1e-7", "1.1258999e+15").
// A non-finite value gives "null".
std::string f32_text(float value);
void append_f32(std::string& out, float value);

// The same layout with the shortest digits that read back to the same 64-bit value.
std::string f64_text(double value);
void append_f64(std::string& out, double value);

// Diagnostic form of a 64-bit float: shortest round-trip digits, never an
// exponent, no decimal point when whole ("40", "0.625", "0.0000001").
// Non-finite values are "NaN", "inf" and "-inf".
std::string diagnostic_f64_text(double value);

// The type names used in integer and float error texts ("u8", "i64", "f32").
template <class T>
constexpr std::string_view type_name_of() {
  if constexpr (std::is_same_v<T, float>) return "f32";
  else if constexpr (std::is_same_v<T, double>) return "f64";
  else if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "i8";
    else if constexpr (sizeof(T) == 2) return "i16";
    else if constexpr (sizeof(T) == 4) return "i32";
    else return "i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    else if constexpr (sizeof(T) == 2) return "u16";
    else if constexpr (sizeof(T) == 4) return "u32";
    else return "u64";
  }
}

// ---------------------------------------------------------------------------
// Numbers as the reader classifies them: non-negative integers that fit 64
// bits are unsigned, negative integers that fit are signed, everything else
// (fraction, exponent, overflow, "-0") is a float.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float };
  Kind kind = Kind::Unsigned;
  std::uint64_t u = 0;       // Unsigned
  std::int64_t i = 0;        // Signed
  std::string_view text;     // the number's bytes in the input
};

// ---------------------------------------------------------------------------
// The pull loop of an object (arrays likewise with next_element/end_array):
//
//   if (!r.begin_object("a map")) return false;
//   std::string_view k;
//   while (r.next_member()) {
//     if (!r.key(k)) return false;           // check k before the colon
//     if (!r.colon() || !read(r, value)) return false;
//   }
//   return r.ok() && r.end_object();
class Reader {
 public:
  explicit Reader(std::string_view bytes) : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  bool ok() const { return !failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // Skips whitespace and returns the next byte without consuming it, 0 at the end.
  char peek();
  // True when only whitespace is left (call after peek()).
  bool at_end() const { return p_ == end_; }
  // Byte offset of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // After the top-level value only whitespace may follow ("trailing characters").
  bool finish();

  // --- Errors. All return false so callers can `return r.fail...(...)`.
  // A message positioned at the last consumed byte.
  bool fail(std::string message);
  // A message positioned at the next byte.
  bool fail_next(std::string message);
  // A record- or container-level error ("missing field", "invalid length",
  // "duplicate field", ...): the innermost open container first looks for its
  // end (whitespace, then its closing bracket) and the error is positioned there.
  bool fail_container(std::string message);
  // "invalid type: {found}, expected {expected}" naming what the next value is.
  // A scalar found is consumed first; a syntax error in it wins.
  bool invalid_type(std::string_view expected);

  // --- Scalars. Each skips leading whitespace.
  bool read_bool(bool& out);
  // Any integer type: JSON integers within the type's range.
  template <class Int>
  bool read_integer(Int& out);
  // 32-bit floats are converted straight from the text, not through a double.
  bool read_f32(float& out);
  bool read_f64(double& out);
  // Strings are valid until the next string is read.
  bool read_string(std::string_view& out);
  bool read_string(std::string& out);
  // A number of any kind; `expected` names the wanted type for the type error.
  bool read_number(Number& out, std::string_view expected);
  // A list of bytes ("a sequence" of u8), with a fast path for the compact form.
  bool read_byte_array(std::vector<std::uint8_t>& out);
  // Exactly `count` bytes; `expected` names the array ("an array of length 16").
  bool read_byte_array(std::uint8_t* out, std::size_t count, std::string_view expected);
  // Consumes null and sets `is_null`, or leaves a non-null value unread.
  bool read_null_or(bool& is_null);
  // "null", else an invalid-type error naming `expected` ("unit").
  bool read_null(std::string_view expected);
  // Skips one value of any shape (syntax and the nesting limit are checked).
  bool skip_value();

  // --- Arrays.
  // Consumes '[' (counting one level), else an invalid-type error naming `expected`.
  bool begin_array(std::string_view expected);
  // True when another element follows (its separator consumed); false at the
  // closing bracket (not consumed) or on an error (check ok()).
  bool next_element();
  // Consumes the closing bracket; a further element is "trailing characters".
  bool end_array();

  // --- Objects.
  bool begin_object(std::string_view expected);
  // True when another member follows: the reader is at its key.
  bool next_member();
  // The member's key as a string.
  bool key(std::string_view& out);
  // The member's key as an integer in quotes ("12"), for maps with integer keys.
  template <class Int>
  bool integer_key(Int& out);
  // The colon between key and value.
  bool colon();
  bool end_object();

  // --- Enumerations: a variant name string, or an object whose only key is
  // the name. Reads the name; `object_form` tells which form was met (then
  // the caller reads colon() and the variant's value).
  bool begin_variant(std::string_view& name, bool& object_form);
  // Closes the object form (no-op for the string form).
  bool end_variant(bool object_form);

  // Internal number scanning, public for the typed layer.
  bool scan_number(Number& out);
  // The error for a number that is no value of integer type `type_name`.
  bool integer_mismatch(const Number& n, std::string_view type_name);

 private:
  struct Level {
    char closer;
    bool first;
  };
  bool scan_string(std::string_view& out);
  std::size_t compact_bytes(std::uint8_t* dst, std::size_t room);
  bool scan_literal(const char* rest);
  bool push(char closer);
  void pop() { --depth_; }
  bool found_text(std::string& found);
  std::string position_suffix(const char* at) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  Level levels_[kMaxDepth];
  bool failed_ = false;
  Error error_;
  std::string scratch_;
};

// Text of the kind/value found, for invalid-type and invalid-value messages.
std::string unsigned_found(std::uint64_t v);
std::string signed_found(std::int64_t v);

template <class Int>
bool Reader::read_integer(Int& out) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  // Fast path: a short run of digits that fits and ends the number.
  char c = peek();
  if (c >= '0' && c <= '9') {
    const char* q = p_;
    std::uint64_t v = 0;
    int n = 0;
    while (q < end_ && n < 18 && static_cast<unsigned char>(*q - '0') < 10) {
      v = v * 10 + static_cast<unsigned>(*q - '0');
      ++q;
      ++n;
    }
    const bool ends = q == end_ || (static_cast<unsigned char>(*q - '0') >= 10 && *q != '.' && *q != 'e' && *q != 'E');
    if (ends && (c != '0' || n == 1) && v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      p_ = q;
      out = static_cast<Int>(v);
      return true;
    }
  }
  Number n;
  if (!read_number(n, type_name_of<Int>())) return false;
  if (n.kind == Number::Kind::Unsigned) {
    if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(n.u);
      return true;
    }
  } else if (n.kind == Number::Kind::Signed) {
    if constexpr (std::is_signed_v<Int>) {
      if (n.i >= static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
        out = static_cast<Int>(n.i);
        return true;
      }
    }
  }
  return integer_mismatch(n, type_name_of<Int>());
}

template <class Int>
bool Reader::integer_key(Int& out) {
  // The key's opening quote; the integer must begin at once.
  ++p_;
  if (p_ == end_ || !((*p_ >= '0' && *p_ <= '9') || *p_ == '-')) {
    return fail("invalid value: expected key to be a number in quotes");
  }
  // The key holds the integer alone: the number is read over its digits
  // only, so a fraction or exponent after them ("1.5", "1e3") is text where
  // the closing quote belongs.
  const char* digits = p_ + (*p_ == '-' ? 1 : 0);
  const char* stop = digits;
  while (stop < end_ && *stop >= '0' && *stop <= '9') ++stop;
  const char* const input_end = end_;
  if (stop > digits) end_ = stop;
  const bool read = read_integer(out);
  end_ = input_end;
  if (!read) return false;
  if (p_ == end_ || *p_ != '"') return fail_next("expected `\"`");
  ++p_;
  return true;
}

// ---------------------------------------------------------------------------
enum class Layout : std::uint8_t { Compact, Pretty };

// Appends JSON text. Pretty layout: two-space indentation, one element or
// member per line, "key": value, empty containers as [] and {}. No final line
// feed is written.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact) : layout_(layout) {}

  std::string& text() { return out_; }
  std::string take() { return std::move(out_); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view name);

  void null() { value_prefix(); out_ += "null"; }
  void boolean(bool v) { value_prefix(); out_ += v ? "true" : "false"; }
  void integer(std::uint64_t v);
  void integer(std::int64_t v);
  template <class Int>
    requires(std::is_integral_v<Int> && !std::is_same_v<Int, bool>)
  void integer(Int v) {
    if constexpr (std::is_signed_v<Int>) {
      integer(static_cast<std::int64_t>(v));
    } else {
      integer(static_cast<std::uint64_t>(v));
    }
  }
  void f32(float v) { value_prefix(); append_f32(out_, v); }
  void f64(double v) { value_prefix(); append_f64(out_, v); }
  void string(std::string_view v);
  // An array of bytes as decimal numbers (the common snapshot payload).
  void byte_array(const std::uint8_t* data, std::size_t size);
  // A number's original text, written unchanged.
  void raw_number(std::string_view text) { value_prefix(); out_ += text; }

 private:
  void open(char c);
  void close(char c);
  void value_prefix();
  void newline_indent(std::size_t level);

  Layout layout_;
  std::string out_;
  std::vector<bool> has_items_;  // per open container
  bool after_key_ = false;
};

// Appends `v` as a JSON string literal (quotes, escapes; other bytes as they are).
void append_escaped(std::string& out, std::string_view v);

// ---------------------------------------------------------------------------
// A generic JSON value. Numbers keep their text so they pass through
// unchanged (a u64 keeps all its digits). Object members are kept in
// ascending byte order of their keys; a repeated key replaces the earlier
// member without error.
struct Value {
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
  using Member = std::pair<std::string, Value>;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;              // Number: its text; String: its contents
  std::vector<Value> items;      // Array
  std::vector<Member> members;   // Object, sorted by key, keys unique

  static Value null_value() { return {}; }
  static Value from_bool(bool b);
  static Value from_string(std::string s);
  static Value from_number_text(std::string text);
  static Value from_u64(std::uint64_t v);
  static Value array();
  static Value object();

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Number; }

  // Object member lookup; null when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces a member (the value must be an object).
  Value& set(std::string key, Value v);
  // A number written as a plain integer (no fraction or exponent) that fits.
  std::optional<std::uint64_t> as_u64() const;

  friend bool operator==(const Value&, const Value&) = default;
};

// The text after a UTF-8 byte-order mark, if it starts with one.
std::string_view skip_utf8_bom(std::string_view text);

// Reads one value at the reader's position (nesting counted).
bool read_value(Reader& r, Value& out);
// Writes a value; members come in ascending key order.
void write_value(Writer& w, const Value& v);

// Parses a whole document (only whitespace may follow the value).
Result<Value> parse(std::string_view text);
// Compact text of a value.
std::string to_compact_text(const Value& v);
// Two-space text of a value, without a final line feed.
std::string to_pretty_text(const Value& v);
// The same followed by one line feed: the layout of a document file.
std::string to_pretty_file_text(const Value& v);

}  // namespace corvanta::json
