// The JSON value tree: building, lookup, reading and writing whole documents.
#include "src/common/json.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <utility>

namespace corvanta::json {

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

// The text is stored unchecked and later written as it stands, so a number such as 1.50 keeps its
// exact digits through a read and a write.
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

// Binary search for the first member whose key is not less than the given one, so members must
// stay sorted by key. The result may be the end or a different key, and callers compare before
// using it. A template so that const and mutable members both work.
template <class Members>
auto member_position(Members& members, std::string_view key) {
  return std::lower_bound(members.begin(), members.end(), key,
                          [](const Value::Member& m, std::string_view k) { return std::string_view(m.first) < k; });
}

}  // namespace

// Returns null both for an absent key and for a value that is not an object. The pointer refers
// into members, so it must not outlive this value.
const Value* Value::find(std::string_view key) const {
  if (kind != Kind::Object) return nullptr;
  auto it = member_position(members, key);
  return it != members.end() && it->first == key ? &it->second : nullptr;
}

Value* Value::find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }

// Keeps members sorted and free of duplicate keys, as find needs. With keys a and c present, d is
// appended, b is inserted before c, and c has its value replaced. The kind is left alone, so call
// this on an Object; find ignores the members of other kinds.
Value& Value::set(std::string key, Value v) {
  // Members usually arrive in order: append without searching.
  if (members.empty() || members.back().first < key) {
    members.emplace_back(std::move(key), std::move(v));
    return members.back().second;
  }
  auto it = member_position(members, key);
  if (it != members.end() && it->first == key) {
    it->second = std::move(v);
    return it->second;
  }
  return members.emplace(it, std::move(key), std::move(v))->second;
}

// The whole text must be plain decimal digits that fit 64 bits: 12 converts, while -1, 1.0, 1e3
// and 18446744073709551616 give nullopt.
std::optional<std::uint64_t> Value::as_u64() const {
  if (kind != Kind::Number) return std::nullopt;
  std::uint64_t n = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), n);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

// Picks the kind from the next character and recurses for nested values. On failure the error
// stays in the reader and out may hold a partly built tree.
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
      // The loop also ends when the reader fails, so ok() tells an error from the closing bracket.
      return r.ok() && r.end_array();
    case '{': {
      out = Value::object();
      if (!r.begin_object("")) return false;
      std::string_view k;
      while (r.next_member()) {
        if (!r.key(k)) return false;
        // Copied because k is only a view and the same reader goes on to parse the member's value.
        std::string key(k);
        if (!r.colon()) return false;
        Value member;
        if (!read_value(r, member)) return false;
        // A repeated key keeps its last value, and members end up in key order:
        // {"b":1,"a":2,"b":3} is written back as {"a":2,"b":3}.
        out.set(std::move(key), std::move(member));
      }
      return r.ok() && r.end_object();
    }
    default:
      break;
  }
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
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

std::string_view skip_utf8_bom(std::string_view text) {
  return text.starts_with("\xEF\xBB\xBF") ? text.substr(3) : text;
}

// finish() must also succeed, so a valid value followed by other text is an error.
Result<Value> parse(std::string_view text) {
  Reader r(text);
  Value v;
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

}  // namespace corvanta::json
