// JSON: any document that reads gives the same value when written (compact
// and indented) and read again; likewise a typed record with a field of
// every kind the record layer supports.
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/common/json.h"
#include "src/common/json_record.h"

namespace {

using namespace corvanta;

enum class Shade { Dark, Light };
constexpr auto json_enum(const Shade*) { return json::enum_names("Dark", "Light"); }

// The empty alternative is a type of this file, as in the program's own
// variants: the names are found through it by argument-dependent lookup
// (std::monostate would leave only namespace std to search).
struct Original {
  bool operator==(const Original&) const = default;
};
using Choice = std::variant<Original, std::string>;
constexpr auto json_variant_names(const Choice*) { return json::enum_names("Original", "Pack"); }

struct Inner {
  std::uint16_t id = 0;
  std::optional<std::string> label;
  bool operator==(const Inner&) const = default;
};
constexpr auto json_record(const Inner*) {
  using namespace json;
  return record<Inner>("Inner", field("id", &Inner::id), field("label", &Inner::label));
}

struct Sample {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::int16_t i16 = 0;
  std::uint32_t u32 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string name;
  json::Value any;
  std::vector<std::uint8_t> bytes;
  std::array<std::int32_t, 2> pair{};
  std::tuple<std::uint8_t, std::string> tuple;
  std::map<std::uint32_t, Inner> by_id;
  std::map<std::string, Shade> by_name;
  std::vector<Choice> choices;
  std::optional<Inner> inner;
  bool operator==(const Sample&) const = default;
};
constexpr auto json_record(const Sample*) {
  using namespace json;
  return record<Sample>("Sample", defaulted("flag", &Sample::flag), defaulted("u8", &Sample::u8),
                        defaulted("i16", &Sample::i16), defaulted("u32", &Sample::u32),
                        defaulted("i64", &Sample::i64), defaulted("u64", &Sample::u64),
                        defaulted("f32", &Sample::f32), defaulted("f64", &Sample::f64),
                        defaulted("name", &Sample::name), defaulted("any", &Sample::any),
                        defaulted("bytes", &Sample::bytes), defaulted("pair", &Sample::pair),
                        defaulted("tuple", &Sample::tuple), defaulted("by_id", &Sample::by_id),
                        defaulted("by_name", &Sample::by_name), defaulted("choices", &Sample::choices),
                        defaulted("inner", &Sample::inner));
}

void check_value(std::string_view text) {
  auto value = json::parse(text);
  if (!value) {
    FUZZ_CHECK(!value.error().message.empty());
    return;
  }
  for (const std::string& written : {json::to_compact_text(*value), json::to_pretty_file_text(*value)}) {
    auto again = json::parse(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *value);
  }
}

void check_record(std::string_view text) {
  auto sample = json::from_json<Sample>(text);
  if (!sample) return;
  // A 32-bit float beyond its range is refused, never read as infinity.
  FUZZ_CHECK(std::isfinite(sample->f32));
  for (json::Layout layout : {json::Layout::Compact, json::Layout::Pretty}) {
    const std::string written = json::to_json(*sample, layout);
    auto again = json::from_json<Sample>(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *sample);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_value(text);
  check_record(text);
  return 0;
}
