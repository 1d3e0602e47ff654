// Typed JSON reading and writing of the program's own types.
//
// A record is described once by a field table; the same table drives the
// reader and the writer, so key order cannot drift. Declare it beside the
// type as a constexpr function found by argument-dependent lookup:
//
//   struct Library { std::string path; std::string sha256; };
//   constexpr auto json_record(const Library*) {
//     using namespace corvanta::json;
//     return record<Library>("Library", field("path", &Library::path),
//                            field("sha256", &Library::sha256));
//   }
//
// Written form: an object whose keys are the field names in table order,
// every field written (an empty optional as null).
// Read form: an object (keys in any order; undeclared keys skipped, or
// refused by `strict_record`; a declared key twice is "duplicate field `k`";
// the first absent required key is "missing field `k`"), or an array of all
// field values in table order ("invalid length n, expected struct Name with
// N elements"; trailing `defaulted` fields may be left off).
//
// Field kinds:
//   field(name, &T::m)               required; a std::optional member may be
//                                    absent or null in the object form
//   defaulted(name, &T::m)           absent keeps the member's initial value
//   field/defaulted(name, &T::m, codec)  with a codec object of its own,
//                                    e.g. `unique_keys`
//
// Supported member types: bool, every integer width (range-checked), float
// (read straight from the text), double, std::string, json::Value,
// std::optional, std::vector / std::deque / FrontQueue ("a sequence"), std::array ("an
// array of length N"), std::pair / std::tuple ("a tuple of size N"),
// std::map / std::unordered_map with integer keys (quoted decimal; a later
// duplicate replaces the earlier member) or string keys, records, enums and
// std::variant (below).
//
// Enumerations without data: declare the names in code order,
//   constexpr auto json_enum(const HudSize*) { return json::enum_names("Half", ...); }
// Written as the name string; read from the string or {"Name": null}.
//
// Variants with data: a std::variant whose empty alternatives are variants
// without data; name the alternatives in order,
//   constexpr auto json_variant_names(const LanguageChoice*) { return json::enum_names("Original", "Pack"); }
// Written as "Original" or {"Pack": value}. An alternative that is a record
// is a struct variant: its bare name fails with "expected struct variant".
//
// Readers read into a value-initialized object: read `T{}`.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "src/common/error.h"
#include "src/common/front_queue.h"
#include "src/common/json.h"

namespace corvanta::json {

// Reading and writing of one type: static bool read(Reader&, T&) and
// static void write(Writer&, const T&). Specialize for types of your own when
// a field table does not fit.
template <class T>
struct Codec;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);
std::string unknown_variant_message(std::string_view name, const std::string_view* names, std::size_t count);
std::string unknown_field_message(std::string_view name, const std::string_view* names, std::size_t count);

// Reads an enumeration's variant name (string or object form) and finds its
// index among `names`; an unknown name fails with "unknown variant".
bool read_variant_name(Reader& r, const std::string_view* names, std::size_t count, std::size_t& index,
                       bool& object_form);

template <class T>
bool read(Reader& r, T& out) {
  return Codec<T>::read(r, out);
}

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// A whole document as T (only whitespace may follow).
template <class T>
Result<T> from_json(std::string_view text) {
  Result<T> out(std::in_place);
  Reader r(text);
  if (!Codec<T>::read(r, *out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

// A whole document read with a codec object (e.g. `unique_keys`).
template <class T, class C>
Result<T> from_json(std::string_view text, const C& codec) {
  Result<T> out(std::in_place);
  Reader r(text);
  if (!codec.read(r, *out) || !r.finish()) return std::unexpected(r.take_error());
  return out;
}

template <class T>
std::string to_json(const T& v, Layout layout = Layout::Compact) {
  Writer w(layout);
  Codec<T>::write(w, v);
  return w.take();
}

// ---------------------------------------------------------------------------
// Codec objects usable as the third argument of field() and defaulted().

// The type's own codec.
struct DefaultCodec {
  template <class T>
  static bool read(Reader& r, T& v) {
    return Codec<T>::read(r, v);
  }
  template <class T>
  static void write(Writer& w, const T& v) {
    Codec<T>::write(w, v);
  }
};

// A map with string keys read from an object whose keys must all differ:
// a repeated key fails with "Duplicate key: {}"; anything but an object
// (null included) expects "an object with unique keys".
struct UniqueKeys {
  template <class M>
  static bool read(Reader& r, M& map) {
    map.clear();
    if (!r.begin_object("an object with unique keys")) return false;
    std::string_view k;
    while (r.next_member()) {
      if (!r.key(k)) return false;
      std::string key(k);
      typename M::mapped_type value{};
      if (!r.colon() || !Codec<typename M::mapped_type>::read(r, value)) return false;
      auto [it, inserted] = map.try_emplace(std::move(key), std::move(value));
      if (!inserted) return r.fail_container("Duplicate key: " + it->first);
    }
    return r.ok() && r.end_object();
  }
  template <class M>
  static void write(Writer& w, const M& map) {
    Codec<M>::write(w, map);
  }
};
inline constexpr UniqueKeys unique_keys{};

// ---------------------------------------------------------------------------
// Field tables.

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T, class M, class C>
struct Field {
  std::string_view name;
  M T::*member;
  Presence presence;
  C codec;
};

template <class T, class M>
constexpr Field<T, M, DefaultCodec> field(std::string_view name, M T::*member) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required, {}};
}

template <class T, class M, class C>
constexpr Field<T, M, C> field(std::string_view name, M T::*member, C codec) {
  return {name, member, is_optional_v<M> ? Presence::Optional : Presence::Required, codec};
}

template <class T, class M>
constexpr Field<T, M, DefaultCodec> defaulted(std::string_view name, M T::*member) {
  return {name, member, Presence::Defaulted, {}};
}

template <class T, class M, class C>
constexpr Field<T, M, C> defaulted(std::string_view name, M T::*member, C codec) {
  return {name, member, Presence::Defaulted, codec};
}

template <class T, class... Fs>
struct RecordTable {
  static constexpr std::size_t kSize = sizeof...(Fs);
  std::string_view name;     // as error texts name it: "struct {name}"
  bool reject_unknown;       // undeclared keys fail with "unknown field"
  std::tuple<Fs...> fields;
  std::array<std::string_view, kSize> names;
  std::array<Presence, kSize> presence;
};

// A record whose object form skips undeclared keys.
template <class T, class... Fs>
constexpr RecordTable<T, Fs...> record(std::string_view name, Fs... fields) {
  return {name, false, {fields...}, {fields.name...}, {fields.presence...}};
}

// A record whose object form refuses undeclared keys.
template <class T, class... Fs>
constexpr RecordTable<T, Fs...> strict_record(std::string_view name, Fs... fields) {
  return {name, true, {fields...}, {fields.name...}, {fields.presence...}};
}

template <class T>
concept Described = requires(const T* p) { json_record(p); };

// Copies into `into` each value of `after` that differs from `before`: a
// described record field by field through its table (nested records member
// by member), anything else whole. Every field of the table is carried, so a
// field added to a record needs no change here.
template <class T>
void take_changes(T& into, const T& before, const T& after) {
  if constexpr (Described<T>) {
    std::apply(
        [&](const auto&... f) { (take_changes(into.*(f.member), before.*(f.member), after.*(f.member)), ...); },
        json_record(static_cast<const T*>(nullptr)).fields);
  } else if (!(after == before)) {
    into = after;
  }
}

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires(const T* p) { json_enum(p); };

template <class T>
concept NamedVariant = requires(const T* p) { json_variant_names(p); };

// Names of an enumeration's variants (or a variant's alternatives) in order.
template <class... S>
constexpr std::array<std::string_view, sizeof...(S)> enum_names(S... names) {
  return {std::string_view(names)...};
}

namespace detail {

template <class Table, class T, std::size_t... I>
bool read_field_at(Reader& r, T& out, const Table& table, std::size_t index, std::index_sequence<I...>) {
  bool result = false;
  ((index == I ? (result = std::get<I>(table.fields).codec.read(r, out.*(std::get<I>(table.fields).member)), true)
               : false) ||
   ...);
  return result;
}

template <class Table>
int field_index(const Table& table, std::string_view key) {
  for (std::size_t i = 0; i < Table::kSize; ++i) {
    if (table.names[i] == key) return static_cast<int>(i);
  }
  return -1;
}

template <class T, class... Fs>
bool read_record(Reader& r, T& out, const RecordTable<T, Fs...>& table) {
  using Table = RecordTable<T, Fs...>;
  constexpr std::size_t n = Table::kSize;
  constexpr auto seq = std::index_sequence_for<Fs...>{};
  const char c = r.peek();
  if (!r.at_end() && c == '{') {
    if (!r.begin_object({})) return false;
    std::array<bool, n> seen{};
    std::string_view key;
    while (r.next_member()) {
      if (!r.key(key)) return false;
      const int index = field_index(table, key);
      if (index < 0) {
        if (table.reject_unknown) {
          return r.fail_container(unknown_field_message(key, table.names.data(), n));
        }
        if (!r.colon() || !r.skip_value()) return false;
        continue;
      }
      if (seen[static_cast<std::size_t>(index)]) {
        return r.fail_container(fmt::format("duplicate field `{}`", table.names[static_cast<std::size_t>(index)]));
      }
      seen[static_cast<std::size_t>(index)] = true;
      if (!r.colon() || !read_field_at(r, out, table, static_cast<std::size_t>(index), seq)) return false;
    }
    if (!r.ok()) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && table.presence[i] == Presence::Required) {
        return r.fail_container(fmt::format("missing field `{}`", table.names[i]));
      }
    }
    return r.end_object();
  }
  if (!r.at_end() && c == '[') {
    if (!r.begin_array({})) return false;
    for (std::size_t i = 0; i < n; ++i) {
      if (!r.next_element()) {
        if (!r.ok()) return false;
        if (table.presence[i] == Presence::Defaulted) continue;
        return r.fail_container(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, table.name, n));
      }
      if (!read_field_at(r, out, table, i, seq)) return false;
    }
    return r.end_array();
  }
  return r.invalid_type(fmt::format("struct {}", table.name));
}

template <class T, class... Fs>
void write_record(Writer& w, const T& v, const RecordTable<T, Fs...>& table) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.name), f.codec.write(w, v.*(f.member))), ...);
      },
      table.fields);
  w.end_object();
}

template <class Seq>
bool read_sequence(Reader& r, Seq& out) {
  if constexpr (std::is_same_v<Seq, std::vector<std::uint8_t>>) return r.read_byte_array(out);
  out.clear();
  if (!r.begin_array("a sequence")) return false;
  while (r.next_element()) {
    out.emplace_back();
    if (!Codec<typename Seq::value_type>::read(r, out.back())) return false;
  }
  return r.ok() && r.end_array();
}

template <class Seq>
void write_sequence(Writer& w, const Seq& v) {
  if constexpr (std::is_same_v<typename Seq::value_type, std::uint8_t> && std::ranges::contiguous_range<Seq>) {
    w.byte_array(std::ranges::data(v), std::ranges::size(v));
    return;
  }
  w.begin_array();
  for (const auto& item : v) Codec<typename Seq::value_type>::write(w, item);
  w.end_array();
}

// Fixed-length arrays and tuples: exactly `count` elements.
template <class ReadAt>
bool read_fixed(Reader& r, std::size_t count, std::string_view expected, ReadAt read_at) {
  if (!r.begin_array(expected)) return false;
  for (std::size_t i = 0; i < count; ++i) {
    if (!r.next_element()) {
      if (!r.ok()) return false;
      return r.fail_container(fmt::format("invalid length {}, expected {}", i, expected));
    }
    if (!read_at(i)) return false;
  }
  return r.end_array();
}

template <class Map>
bool read_map(Reader& r, Map& out) {
  using K = typename Map::key_type;
  using V = typename Map::mapped_type;
  out.clear();
  if (!r.begin_object("a map")) return false;
  while (r.next_member()) {
    K key{};
    if constexpr (std::is_integral_v<K>) {
      if (!r.integer_key(key)) return false;
    } else {
      std::string_view k;
      if (!r.key(k)) return false;
      key = K(k);
    }
    V value{};
    if (!r.colon() || !Codec<V>::read(r, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return r.ok() && r.end_object();
}

template <class Map>
void write_map(Writer& w, const Map& m) {
  using K = typename Map::key_type;
  w.begin_object();
  for (const auto& [key, value] : m) {
    if constexpr (std::is_integral_v<K>) {
      w.key(fmt::format("{}", key));
    } else {
      w.key(key);
    }
    Codec<typename Map::mapped_type>::write(w, value);
  }
  w.end_object();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Codecs of the supported types.

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Codec<T> {
  static bool read(Reader& r, T& v) { return r.read_integer(v); }
  static void write(Writer& w, T v) { w.integer(v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& v) { return r.read_f32(v); }
  static void write(Writer& w, float v) { w.f32(v); }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_f64(v); }
  static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Value> {
  static bool read(Reader& r, Value& v) { return read_value(r, v); }
  static void write(Writer& w, const Value& v) { write_value(w, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    bool is_null = false;
    if (!r.read_null_or(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(Reader& r, std::vector<T, A>& v) { return detail::read_sequence(r, v); }
  static void write(Writer& w, const std::vector<T, A>& v) { detail::write_sequence(w, v); }
};

template <class T, class A>
struct Codec<std::deque<T, A>> {
  static bool read(Reader& r, std::deque<T, A>& v) { return detail::read_sequence(r, v); }
  static void write(Writer& w, const std::deque<T, A>& v) { detail::write_sequence(w, v); }
};

template <class T>
struct Codec<FrontQueue<T>> {
  static bool read(Reader& r, FrontQueue<T>& v) { return detail::read_sequence(r, v); }
  static void write(Writer& w, const FrontQueue<T>& v) { detail::write_sequence(w, v); }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(Reader& r, std::array<T, N>& v) {
    const std::string expected = fmt::format("an array of length {}", N);
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return r.read_byte_array(v.data(), N, expected);
    } else {
      return detail::read_fixed(r, N, expected, [&](std::size_t i) { return Codec<T>::read(r, v[i]); });
    }
  }
  static void write(Writer& w, const std::array<T, N>& v) { detail::write_sequence(w, v); }
};

template <class... Ts>
struct Codec<std::tuple<Ts...>> {
  template <class Tuple, std::size_t... I>
  static bool read_at(Reader& r, Tuple& t, std::size_t index, std::index_sequence<I...>) {
    bool result = false;
    ((index == I ? (result = Codec<std::tuple_element_t<I, Tuple>>::read(r, std::get<I>(t)), true) : false) || ...);
    return result;
  }
  static bool read(Reader& r, std::tuple<Ts...>& v) {
    return detail::read_fixed(r, sizeof...(Ts), fmt::format("a tuple of size {}", sizeof...(Ts)), [&](std::size_t i) {
      return read_at(r, v, i, std::index_sequence_for<Ts...>{});
    });
  }
  static void write(Writer& w, const std::tuple<Ts...>& v) {
    w.begin_array();
    std::apply([&](const auto&... item) { (Codec<std::decay_t<decltype(item)>>::write(w, item), ...); }, v);
    w.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& r, std::pair<A, B>& v) {
    return detail::read_fixed(r, 2, "a tuple of size 2", [&](std::size_t i) {
      return i == 0 ? Codec<A>::read(r, v.first) : Codec<B>::read(r, v.second);
    });
  }
  static void write(Writer& w, const std::pair<A, B>& v) {
    w.begin_array();
    Codec<A>::write(w, v.first);
    Codec<B>::write(w, v.second);
    w.end_array();
  }
};

template <class K, class V, class C, class A>
struct Codec<std::map<K, V, C, A>> {
  static bool read(Reader& r, std::map<K, V, C, A>& v) { return detail::read_map(r, v); }
  static void write(Writer& w, const std::map<K, V, C, A>& v) { detail::write_map(w, v); }
};

template <class K, class V, class H, class E, class A>
struct Codec<std::unordered_map<K, V, H, E, A>> {
  static bool read(Reader& r, std::unordered_map<K, V, H, E, A>& v) { return detail::read_map(r, v); }
  static void write(Writer& w, const std::unordered_map<K, V, H, E, A>& v) { detail::write_map(w, v); }
};

template <Described T>
struct Codec<T> {
  static constexpr auto kTable = json_record(static_cast<const T*>(nullptr));
  static bool read(Reader& r, T& v) { return detail::read_record(r, v, kTable); }
  static void write(Writer& w, const T& v) { detail::write_record(w, v, kTable); }
};

template <NamedEnum T>
struct Codec<T> {
  static constexpr auto kNames = json_enum(static_cast<const T*>(nullptr));
  static bool read(Reader& r, T& v) {
    std::size_t i = 0;
    bool object_form = false;
    if (!read_variant_name(r, kNames.data(), kNames.size(), i, object_form)) return false;
    v = static_cast<T>(i);
    if (object_form && (!r.colon() || !r.read_null("unit"))) return false;
    return r.end_variant(object_form);
  }
  static void write(Writer& w, T v) { w.string(kNames[static_cast<std::size_t>(v)]); }
};

template <class... Ts>
  requires NamedVariant<std::variant<Ts...>>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  static constexpr auto kNames = json_variant_names(static_cast<const V*>(nullptr));
  static_assert(kNames.size() == sizeof...(Ts), "one name per alternative");

  template <std::size_t I>
  static bool read_alternative(Reader& r, V& v, bool object_form) {
    using Alt = std::variant_alternative_t<I, V>;
    Alt& alt = v.template emplace<I>();
    if constexpr (std::is_empty_v<Alt>) {
      return !object_form || (r.colon() && r.read_null("unit"));
    } else {
      if (!object_form) {
        return r.fail_container(Described<Alt> ? "invalid type: unit variant, expected struct variant"
                                               : "invalid type: unit variant, expected newtype variant");
      }
      return r.colon() && Codec<Alt>::read(r, alt);
    }
  }
  template <std::size_t... I>
  static bool read_at(Reader& r, V& v, std::size_t index, bool object_form, std::index_sequence<I...>) {
    bool result = false;
    ((index == I ? (result = read_alternative<I>(r, v, object_form), true) : false) || ...);
    return result;
  }
  static bool read(Reader& r, V& v) {
    std::size_t i = 0;
    bool object_form = false;
    if (!read_variant_name(r, kNames.data(), kNames.size(), i, object_form)) return false;
    return read_at(r, v, i, object_form, std::index_sequence_for<Ts...>{}) && r.end_variant(object_form);
  }
  static void write(Writer& w, const V& v) {
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          const std::string_view name = kNames[v.index()];
          if constexpr (std::is_empty_v<Alt>) {
            w.string(name);
          } else {
            w.begin_object();
            w.key(name);
            Codec<Alt>::write(w, alt);
            w.end_object();
          }
        },
        v);
  }
};

}  // namespace corvanta::json
