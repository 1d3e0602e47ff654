// JSON number text: the shortest round-trip forms of floats.
#include "src/common/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>

namespace corvanta::json {

namespace {

// Shortest round-trip digits of a finite non-zero value: sign, digits d1..dn
// and the decimal exponent e of d1 (value = d1.d2..dn x 10^e).
struct Digits {
  bool negative = false;
  char digits[32];
  int count = 0;
  int exponent = 0;
};

// The overload chosen for F decides the digits, so 0.1f yields just the digit 1 with exponent -1,
// which widening to double first would not. 1234.5 prints as 1.2345e+03 and becomes digits 12345,
// count 5, exponent 3.
template <class F>
Digits shortest_digits(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  Digits d;
  const char* q = buf;
  if (*q == '-') {
    d.negative = true;
    ++q;
  }
  for (; q < res.ptr && *q != 'e'; ++q) {
    if (*q != '.') d.digits[d.count++] = *q;
  }
  // q at 'e': sign and exponent digits follow.
  ++q;
  const bool neg_exp = *q == '-';
  ++q;
  int e = 0;
  for (; q < res.ptr; ++q) e = e * 10 + (*q - '0');
  d.exponent = neg_exp ? -e : e;
  return d;
}

void append_zeros(std::string& out, int n) { out.append(static_cast<std::size_t>(std::max(n, 0)), '0'); }

// Plain decimal layout of d; `point_zero` adds ".0" to whole numbers.
void append_plain(std::string& out, const Digits& d, bool point_zero) {
  // The sign is left to the caller. 0.00125 has digits 125 and e = -3, so two zeros go between the
  // point and the digits.
  const int n = d.count;
  const int e = d.exponent;
  if (e < 0) {
    out += "0.";
    append_zeros(out, -e - 1);
    out.append(d.digits, static_cast<std::size_t>(n));
  } else if (e < n - 1) {
    out.append(d.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(d.digits + e + 1, static_cast<std::size_t>(n - e - 1));
  } else {
    out.append(d.digits, static_cast<std::size_t>(n));
    // 1500 has digits 15 and e = 3, so 3 - 2 + 1 = 2 zeros fill it up to the units place.
    append_zeros(out, e - n + 1);
    if (point_zero) out += ".0";
  }
}

template <class F>
void append_json_float(std::string& out, F value) {
  // JSON has no spelling for infinities or NaN.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  const Digits d = shortest_digits(value);
  if (d.negative) out += '-';
  // 1e12 is still written out as 1000000000000.0 while 1e13 becomes 1e+13; likewise 0.000001 stays
  // plain and 1e-7 does not.
  if (d.exponent >= -6 && d.exponent <= 12) {
    append_plain(out, d, true);
    return;
  }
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

// Unlike the JSON form, this names non-finite values, adds no ".0" to whole numbers and never
// switches to an exponent, so 1e20 comes out as 1 followed by 20 zeros.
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

}  // namespace corvanta::json
