// The JSON writer: compact and pretty layouts, escaped strings.
#include "src/common/json.h"

#include <charconv>
#include <string>

namespace corvanta::json {

void append_escaped(std::string& out, std::string_view v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const char* run = v.data();
  const char* end = v.data() + v.size();
  for (const char* q = v.data(); q < end; ++q) {
    const unsigned char c = static_cast<unsigned char>(*q);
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

// Call before each key or value. has_items_ holds one flag per open container, set once a comma is
// due before the next item. A value after a key takes neither comma nor indent, as its key already
// did.
void Writer::value_prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_ += ',';
  has_items_.back() = true;
  if (layout_ == Layout::Pretty) newline_indent(has_items_.size());
}

void Writer::open(char c) {
  value_prefix();
  out_ += c;
  has_items_.push_back(false);
}

// Needs a matching open. Popping first aligns the bracket with the parent's level; an empty
// container stays on one line.
void Writer::close(char c) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (layout_ == Layout::Pretty && had_items) newline_indent(has_items_.size());
  out_ += c;
}

void Writer::key(std::string_view name) {
  value_prefix();
  append_escaped(out_, name);
  out_ += layout_ == Layout::Pretty ? ": " : ":";
  after_key_ = true;
}

void Writer::integer(std::uint64_t v) {
  value_prefix();
  // The longest 64-bit values take 20 characters, sign included.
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
  if (layout_ == Layout::Pretty || size == 0) {
    begin_array();
    for (std::size_t i = 0; i < size; ++i) integer(static_cast<std::uint64_t>(data[i]));
    end_array();
    return;
  }
  value_prefix();
  const std::size_t start = out_.size();
  // Room for the worst case, three digits and a comma per byte plus the bracket. Bytes 7, 42, 255
  // reserve 13 characters and use 10: [7,42,255].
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
  // Replaces the last comma; size is not zero here.
  q[-1] = ']';
  out_.resize(static_cast<std::size_t>(q - out_.data()));
}

void Writer::string(std::string_view v) {
  value_prefix();
  append_escaped(out_, v);
}

}  // namespace corvanta::json
