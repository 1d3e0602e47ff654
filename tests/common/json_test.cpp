/*
 * Pins down how records, enumerations, maps, numbers and free-form values pass between C++ and
 * JSON text. Fixture types declare their JSON form through json_record, json_enum or
 * json_variant_names overloads beside them. The tests read text with json::from_json or
 * json::parse and then compare either the exact error or the value, often by writing it out again.
 * Some written texts are also read by a second JSON library. The last test uses the records to
 * carry changed fields from one object to another. Error texts are compared whole, so a change of
 * wording or position fails here.
 */
#include "src/common/json.h"
#include "src/common/json_record.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Small records standing in for the program's own.
namespace fixture {

// language is the one field a JSON object may leave out, because it is optional: absence reads as
// no value and is written back as null. The zero initialisers do not make the other fields
// optional.
struct Frame {
  std::uint32_t keys = 0;
  std::int16_t aim_x = 0;
  std::int16_t aim_y = 0;
  bool camera = false;
  std::optional<std::uint32_t> language;
  float gain = 0;
  std::uint64_t checksum = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};
constexpr auto json_record(const Frame*) {
  using namespace corvanta::json;
  // The order of the fields decides three things: the order of the written keys, the place of each
  // value in the array form, and which absent field is named first in an error.
  return record<Frame>("Frame", field("keys", &Frame::keys), field("aim_x", &Frame::aim_x),
                       field("aim_y", &Frame::aim_y), field("camera", &Frame::camera),
                       field("language", &Frame::language), field("gain", &Frame::gain),
                       field("checksum", &Frame::checksum));
}

// `w` has a default, `x` and `y` are required.
struct Point {
  std::uint8_t w = 7;
  std::uint8_t x = 0;
  std::int8_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};
constexpr auto json_record(const Point*) {
  using namespace corvanta::json;
  // w stays at 7 when an object omits it, but it still holds the first place of the array form:
  // [1,2] sets w and x and then fails for lack of y.
  return record<Point>("Point", defaulted("w", &Point::w), field("x", &Point::x), field("y", &Point::y));
}

// Shaped like a glyph-set description: refuses undeclared keys, unique-key maps,
// defaulted trailing fields.
struct Glyphs {
  std::uint8_t width = 0;
  std::uint8_t height = 0;
  bool shadow = false;
  std::map<std::string, std::vector<std::string>> glyphs;
  std::map<std::string, std::string> aliases;
  friend bool operator==(const Glyphs&, const Glyphs&) = default;
};
constexpr auto json_record(const Glyphs*) {
  using namespace corvanta::json;
  // The name given here, not the C++ type's, appears in messages such as "expected struct
  // Definition with 5 elements". unique_keys makes a repeated key inside the map an error, where a
  // plain map lets the later value replace the earlier.
  return strict_record<Glyphs>("Definition", field("width", &Glyphs::width), field("height", &Glyphs::height),
                               defaulted("shadow", &Glyphs::shadow),
                               field("glyphs", &Glyphs::glyphs, unique_keys),
                               defaulted("aliases", &Glyphs::aliases, unique_keys));
}

enum class Aspect : std::uint8_t { Original, Wide };
// Names are matched to enumerators by position, so both lists must keep the same order.
constexpr auto json_enum(const Aspect*) { return corvanta::json::enum_names("Original", "Wide"); }

enum class HudSize : std::uint8_t { Half, Small, Medium, Large, Original };
constexpr auto json_enum(const HudSize*) {
  // Original is the fifth value here and the first in Aspect, so a name has a meaning only within
  // its own enumeration.
  return corvanta::json::enum_names("Half", "Small", "Medium", "Large", "Original");
}

struct Original {};
using Choice = std::variant<Original, std::vector<std::uint8_t>>;
// Names follow the order of the variant's alternatives, so Pack is the byte list: {"Pack":[1,255]}
// holds the bytes 1 and 255, while the bare string "Pack" is refused for lack of data.
constexpr auto json_variant_names(const Choice*) { return corvanta::json::enum_names("Original", "Pack"); }

// Shaped like a sound-overlay state: integer-key map, fixed arrays, pairs.
struct Overlay {
  // JSON keys are strings, so these numbers are written as quoted decimals and must be converted
  // back on reading.
  std::map<std::uint32_t, float> memory;
  std::array<std::vector<float>, 2> pending;
  std::vector<std::pair<float, std::uint32_t>> tap;
  std::optional<std::uint32_t> source;
  double ratio = 0;
  friend bool operator==(const Overlay&, const Overlay&) = default;
};
constexpr auto json_record(const Overlay*) {
  using namespace corvanta::json;
  return record<Overlay>("Overlay", field("memory", &Overlay::memory), field("pending", &Overlay::pending),
                         field("tap", &Overlay::tap), field("source", &Overlay::source),
                         field("ratio", &Overlay::ratio));
}

// A record holding a record, for merges member by member.
struct Placed {
  Point at;
  std::string label;
  std::optional<std::uint32_t> layer;
  friend bool operator==(const Placed&, const Placed&) = default;
};
constexpr auto json_record(const Placed*) {
  using namespace corvanta::json;
  return record<Placed>("Placed", field("at", &Placed::at), field("label", &Placed::label),
                        field("layer", &Placed::layer));
}

}  // namespace fixture

namespace corvanta {
namespace {

using fixture::Aspect;
using fixture::Choice;
using fixture::Frame;
using fixture::Glyphs;
using fixture::HudSize;
using fixture::Overlay;
using fixture::Placed;
using fixture::Point;

// The error text of reading `text` as T, or "ok" plus its compact form.
template <class T>
std::string outcome(std::string_view text) {
  // A value that was read is written out again, so one string shows both that the text was
  // accepted and which values came from it, defaults included.
  auto r = json::from_json<T>(text);
  if (!r) return r.error().message;
  return "ok " + json::to_json(*r);
}

// Reads into a free-form value with no target type, so a failure here comes from the text itself,
// such as its syntax or nesting depth.
std::string value_outcome(std::string_view text) {
  auto r = json::parse(text);
  if (!r) return r.error().message;
  return "ok " + json::to_compact_text(*r);
}

// nested_arrays(3) is [[[]]]. The opening brackets come first, so the one that opens level n
// stands in column n.
std::string nested_arrays(int levels) { return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']'); }

struct ErrorCase {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};

// A column counts the bytes taken from the current line when the error is raised. In {"x":1,"x":2}
// the second key closes at byte 10, hence column 10. A value refused for its type before anything
// is taken gives column 0, as for [] read as a map. A newline sets the count back to 0, so a raw
// newline inside a string is reported one line further on, at column 0.
TEST(JsonErrors, ExactMessagesWithPositions) {
  const auto frame = outcome<Frame>;
  const auto point = outcome<Point>;
  const auto glyphs = outcome<Glyphs>;
  // Keys of this map are parsed as numbers inside their quotes, so a key can fail as a bad number,
  // as out of range, or for lack of the closing quote when other characters follow the digits.
  const auto keyed = outcome<std::map<std::uint32_t, std::uint8_t>>;
  const auto aspect = outcome<Aspect>;
  const auto hud = outcome<HudSize>;
  const auto choice = outcome<Choice>;
  const auto bytes = outcome<std::vector<std::uint8_t>>;
  // Two results need counting. For [8,8] read as Glyphs the reported length is 3: shadow takes its
  // default as the third element, and the fourth, glyphs, has none. In the skipped value that
  // fails, the 17 bytes before the brackets open the object as level 1, so the 127th bracket opens
  // level 128 at column 17 + 127 = 144. The integer rows show that a fraction or an exponent makes
  // a number a float even when it is whole, and that an integer beyond 64 bits becomes a float
  // too.
  const ErrorCase cases[] = {
      // Object form of records.
      {"duplicate field at the second key", point, R"({"x":1,"x":2})", "duplicate field `x` at line 1 column 10"},
      {"duplicate of a defaulted field", point, R"({"w":1,"x":1,"y":1,"w":2})", "duplicate field `w` at line 1 column 22"},
      {"missing field: first absent in declaration order", point, R"({"y":1})", "missing field `x` at line 1 column 7"},
      {"missing field on a later line", point, "{\n  \"x\": 1\n}", "missing field `y` at line 3 column 1"},
      {"undeclared key skipped with any value", point, R"({"x":1,"note":{"a":[1,{"b":null}]},"y":-2})",
       "ok {\"w\":7,\"x\":1,\"y\":-2}"},
      {"unknown field refused by a strict record", glyphs, R"({"width":8,"depth":1})",
       "unknown field `depth`, expected one of `width`, `height`, `shadow`, `glyphs`, `aliases` at line 1 column 18"},
      {"record from a number", frame, "12", "invalid type: integer `12`, expected struct Frame at line 1 column 2"},
      {"record from a string", frame, R"("a\tb")", "invalid type: string \"a\\tb\", expected struct Frame at line 1 column 6"},
      {"record from nothing", frame, "  ", "EOF while parsing a value at line 1 column 2"},
      {"optional may be absent", frame, R"({"keys":1,"aim_x":-1,"aim_y":2,"camera":true,"gain":0.5,"checksum":9})",
       R"(ok {"keys":1,"aim_x":-1,"aim_y":2,"camera":true,"language":null,"gain":0.5,"checksum":9})"},
      // Array form of records.
      {"array form too short", frame, "[1,2,3,true,null,0.5]", "invalid length 6, expected struct Frame with 7 elements at line 1 column 21"},
      {"array form includes optionals", frame, "[1,2,3,true,null,0.5,4]", R"(ok {"keys":1,"aim_x":2,"aim_y":3,"camera":true,"language":null,"gain":0.5,"checksum":4})"},
      {"array form too long", frame, "[1,2,3,true,null,0.5,4,5]", "trailing characters at line 1 column 24"},
      {"array form trailing comma", frame, "[1,2,3,true,null,0.5,4,]", "trailing comma at line 1 column 24"},
      {"trailing defaulted values left off", glyphs, R"([8,8,true,{"a":["#"]}])", R"(ok {"width":8,"height":8,"shadow":true,"glyphs":{"a":["#"]},"aliases":{}})"},
      {"required value after a defaulted one", glyphs, "[8,8]", "invalid length 3, expected struct Definition with 5 elements at line 1 column 5"},
      {"leading defaulted value still positional", point, "[1,2]", "invalid length 2, expected struct Point with 3 elements at line 1 column 5"},
      // Unique-key maps.
      {"duplicate key", glyphs, R"({"width":8,"height":8,"glyphs":{"k":[],"k":["#"]}})", "Duplicate key: k at line 1 column 49"},
      {"unique-key map from null", glyphs, R"({"width":8,"height":8,"glyphs":null})", "invalid type: null, expected an object with unique keys at line 1 column 35"},
      // After the value.
      {"trailing characters after the value", point, R"({"x":1,"y":1} x)", "trailing characters at line 1 column 15"},
      {"trailing comma in an object", point, R"({"x":1,"y":1,})", "trailing comma at line 1 column 14"},
      // Nesting.
      {"127 levels read", value_outcome, nested_arrays(127), "ok " + nested_arrays(127)},
      {"128th level fails", value_outcome, nested_arrays(128), "recursion limit exceeded at line 1 column 128"},
      {"128th level fails in a record", outcome<std::vector<json::Value>>, "[" + nested_arrays(127) + "]",
       "recursion limit exceeded at line 1 column 128"},
      {"127 levels in a skipped value", point, R"({"x":1,"y":2,"n":)" + nested_arrays(126) + "}",
       "ok {\"w\":7,\"x\":1,\"y\":2}"},
      {"128th level fails in a skipped value", point, R"({"x":1,"y":2,"n":)" + nested_arrays(127) + "}",
       "recursion limit exceeded at line 1 column 144"},
      // Integer widths.
      {"u8 above range", outcome<std::uint8_t>, "256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"i8 below range", outcome<std::int8_t>, "-129", "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"u16 above range", outcome<std::uint16_t>, "65536", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"u32 negative", outcome<std::uint32_t>, "-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"i64 above range", outcome<std::int64_t>, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"i64 minimum", outcome<std::int64_t>, "-9223372036854775808", "ok -9223372036854775808"},
      {"u64 maximum", outcome<std::uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {"u64 overflow reads as a float", outcome<std::uint64_t>, "18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {"fraction in an integer", outcome<std::uint32_t>, "1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 3"},
      {"whole fraction in an integer", outcome<std::uint32_t>, "2.0", "invalid type: floating point `2.0`, expected u32 at line 1 column 3"},
      {"exponent in an integer", outcome<std::uint32_t>, "1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3"},
      {"negative zero is no integer", outcome<std::uint32_t>, "-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {"boolean is no integer", outcome<std::uint32_t>, "true", "invalid type: boolean `true`, expected u32 at line 1 column 4"},
      {"float refuses null", outcome<float>, "null", "invalid type: null, expected f32 at line 1 column 4"},
      {"float beyond the 64-bit range", outcome<double>, "1e400", "number out of range at line 1 column 5"},
      {"flag refuses a number", outcome<bool>, "0", "invalid type: integer `0`, expected a boolean at line 1 column 1"},
      // Maps with u32 keys.
      {"key 1", keyed, R"({"1":2})", R"(ok {"1":2})"},
      {"keys 0 and u32 max", keyed, R"({"4294967295":1,"0":2})", R"(ok {"0":2,"4294967295":1})"},
      {"key with a leading blank", keyed, R"({" 1":2})", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"key of letters", keyed, R"({"x":2})", "invalid value: expected key to be a number in quotes at line 1 column 2"},
      {"key with a leading zero", keyed, R"({"01":2})", "invalid number at line 1 column 4"},
      {"key above u32", keyed, R"({"4294967296":2})", "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {"negative key", keyed, R"({"-1":2})", "invalid value: integer `-1`, expected u32 at line 1 column 4"},
      {"key with a trailing blank", keyed, R"({"1 ":2})", "expected `\"` at line 1 column 4"},
      {"hexadecimal key", keyed, R"({"0x10":2})", "expected `\"` at line 1 column 4"},
      {"key with a fraction", keyed, R"({"1.5":2})", "expected `\"` at line 1 column 4"},
      {"key with an exponent", keyed, R"({"1e3":2})", "expected `\"` at line 1 column 4"},
      {"negative key with a fraction", keyed, R"({"-1.5":2})", "invalid value: integer `-1`, expected u32 at line 1 column 4"},
      {"key above u32 with a fraction", keyed, R"({"4294967296.5":2})", "invalid value: integer `4294967296`, expected u32 at line 1 column 12"},
      {"key of a lone minus", keyed, R"({"-":2})", "invalid number at line 1 column 4"},
      {"repeated key replaces", keyed, R"({"8":1,"8":2})", R"(ok {"8":2})"},
      {"map from an array", keyed, "[]", "invalid type: sequence, expected a map at line 1 column 0"},
      // Enumerations.
      {"variant string", aspect, R"("Wide")", R"(ok "Wide")"},
      {"variant object with null", hud, R"({"Half":null})", R"(ok "Half")"},
      {"unknown variant of two", aspect, R"("x")", "unknown variant `x`, expected `Original` or `Wide` at line 1 column 3"},
      {"names are case-sensitive", aspect, R"("wide")", "unknown variant `wide`, expected `Original` or `Wide` at line 1 column 6"},
      {"unknown variant of five", hud, R"({"Huge":null})",
       "unknown variant `Huge`, expected one of `Half`, `Small`, `Medium`, `Large`, `Original` at line 1 column 7"},
      {"variant from a number", aspect, "1", "expected value at line 1 column 1"},
      {"variant from null", aspect, "null", "expected value at line 1 column 1"},
      {"variant without data given a value", hud, R"({"Half":0})", "invalid type: integer `0`, expected unit at line 1 column 9"},
      {"variant object with a second key", hud, R"({"Half":null,"Small":null})", "expected value at line 1 column 12"},
      {"empty variant object", hud, "{}", "expected value at line 1 column 2"},
      {"variant object key not a string", hud, "{1:null}", "key must be a string at line 1 column 2"},
      {"variant with data from its name", choice, R"("Pack")", "invalid type: unit variant, expected newtype variant at line 1 column 6"},
      {"variant with data", choice, R"({"Pack":[1,255]})", R"(ok {"Pack":[1,255]})"},
      {"variant data element out of range", choice, R"({"Pack":[256]})", "invalid value: integer `256`, expected u8 at line 1 column 12"},
      // Byte lists (read by a fast path that must agree with the general one).
      {"bytes with blanks", bytes, "[1, 2 ,3,\n4]", "ok [1,2,3,4]"},
      {"byte with a leading zero", bytes, "[1,01]", "invalid number at line 1 column 5"},
      {"byte of four digits", bytes, "[7,1000]", "invalid value: integer `1000`, expected u8 at line 1 column 7"},
      {"byte above range", bytes, "[255,256]", "invalid value: integer `256`, expected u8 at line 1 column 8"},
      {"negative byte", bytes, "[1,-1]", "invalid value: integer `-1`, expected u8 at line 1 column 5"},
      {"fractional byte", bytes, "[1,2.5]", "invalid type: floating point `2.5`, expected u8 at line 1 column 6"},
      {"bytes trailing comma", bytes, "[1,2,]", "trailing comma at line 1 column 6"},
      {"bytes unterminated", bytes, "[1,2", "EOF while parsing a list at line 1 column 4"},
      // Fixed arrays and pairs.
      {"fixed bytes with blanks", outcome<std::array<std::uint8_t, 4>>, "[1, 2,3 ,4 ]", "ok [1,2,3,4]"},
      {"fixed bytes too short", outcome<std::array<std::uint8_t, 4>>, "[1,2,3]", "invalid length 3, expected an array of length 4 at line 1 column 7"},
      {"fixed bytes too long", outcome<std::array<std::uint8_t, 4>>, "[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      {"fixed bytes trailing comma", outcome<std::array<std::uint8_t, 4>>, "[1,2,3,4,]", "trailing comma at line 1 column 10"},
      {"fixed bytes out of range", outcome<std::array<std::uint8_t, 4>>, "[1,2,300,4]", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {"fixed array too short", outcome<std::array<std::uint16_t, 4>>, "[1,2,3]", "invalid length 3, expected an array of length 4 at line 1 column 7"},
      {"fixed array too long", outcome<std::array<std::uint16_t, 4>>, "[1,2,3,4,5]", "trailing characters at line 1 column 10"},
      {"pair too short", outcome<std::pair<std::uint32_t, bool>>, "[1]", "invalid length 1, expected a tuple of size 2 at line 1 column 3"},
      {"pair from an object", outcome<std::pair<std::uint32_t, bool>>, "{}", "invalid type: map, expected a tuple of size 2 at line 1 column 0"},
      {"list from an object", outcome<std::vector<int>>, R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
      // Syntax.
      {"unterminated list", outcome<std::vector<int>>, "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"missing comma", outcome<std::vector<int>>, "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"leading comma", outcome<std::vector<int>>, "[,1]", "expected value at line 1 column 2"},
      {"leading zero", outcome<std::vector<int>>, "[01]", "invalid number at line 1 column 3"},
      {"bare minus", outcome<std::vector<int>>, "[-]", "invalid number at line 1 column 3"},
      {"fraction without digits", outcome<double>, "1.x", "invalid number at line 1 column 3"},
      {"misspelt null", outcome<std::optional<int>>, "nul", "EOF while parsing a value at line 1 column 3"},
      {"wrong literal", outcome<std::optional<int>>, "nulx", "expected ident at line 1 column 4"},
      {"missing colon", point, R"({"x" 1})", "expected `:` at line 1 column 6"},
      {"key not a string", point, "{x:1}", "key must be a string at line 1 column 2"},
      {"unterminated string", outcome<std::string>, "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"bad escape", outcome<std::string>, R"("a\q")", "invalid escape at line 1 column 4"},
      {"raw control character", outcome<std::string>, "\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"lone trailing surrogate", outcome<std::string>, R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"invalid UTF-8", outcome<std::string>, "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"surrogate in UTF-8", outcome<std::string>, "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
  };
  for (const ErrorCase& c : cases) {
    // Long nested inputs are cut to 80 characters in the failure text; the row's name tells them
    // apart.
    EXPECT_EQ(c.read(c.input), c.expected) << c.what << ": " << c.input.substr(0, 80);
  }
}

TEST(JsonRead, EscapesDecode) {
  // The last two escapes form one surrogate pair: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four
  // bytes in UTF-8. The escape before them, U+00E9, becomes two bytes.
  auto s = json::from_json<std::string>(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonRead, RawBytesAroundEscapesAreCheckedAsUtf8) {
  struct Case {
    const char* what;
    std::string input;
    std::string expected;
  };
  // The error is reported at the closing quote, not at the bad byte: in the first invalid row the
  // quote, the byte, the two-character escape and the quote make 5. A character split by an escape
  // stays invalid, because the bytes on either side must not be joined.
  const Case cases[] = {
      {"valid on both sides", "\"\xC3\xA9\\n\xE2\x82\xAC\"", "ok \"\xC3\xA9\\n\xE2\x82\xAC\""},
      {"invalid before an escape", "\"\xC0\\n\"", "invalid unicode code point at line 1 column 5"},
      {"invalid after an escape", "\"\\n\xC0\xAF\"", "invalid unicode code point at line 1 column 6"},
      {"sequence cut by an escape", "\"a\\t\xE2\x82\\n\xAC\"", "invalid unicode code point at line 1 column 10"},
      {"surrogate between escapes", "\"\\t\xED\xA0\x80\\t\"", "invalid unicode code point at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<std::string>(c.input), c.expected) << c.what;
}

TEST(JsonRead, RecordKeysInAnyOrderAndBothForms) {
  // keys and checksum hold the largest values of their types, and aim_x and aim_y the two ends of
  // theirs. The checksum would be rounded if it were read through a double, so its digits must be
  // parsed as an integer.
  const Frame expected{0xFFFFFFFF, -32768, 32767, false, 3, 0.25f, 18446744073709551615ull};
  // The keys come in reverse order with blanks around the punctuation; neither may affect the
  // result.
  auto from_object = json::from_json<Frame>(
      R"( { "checksum" : 18446744073709551615 , "gain":0.25,"language":3,"camera":false,
            "aim_y":32767,"aim_x":-32768,"keys":4294967295 } )");
  ASSERT_TRUE(from_object) << from_object.error().message;
  EXPECT_EQ(*from_object, expected);
  // Without keys the position alone assigns the values, so this text follows the declaration
  // order.
  auto from_array = json::from_json<Frame>("[4294967295,-32768,32767,false,3,0.25,18446744073709551615]");
  ASSERT_TRUE(from_array) << from_array.error().message;
  EXPECT_EQ(*from_array, expected);
}

TEST(JsonRead, F32ComesStraightFromTheText) {
  // Just above the midpoint between 1 and the next float: rounding through a
  // double lands on the midpoint and then ties down to 1.
  auto f = json::from_json<float>("1.00000005960464477539062500000001");
  ASSERT_TRUE(f);
  // The float after 1 is 1 + 2^-23, so the midpoint is 1 + 2^-24 = 1.000000059604644775390625. The
  // last digits put the text just above it, and the nearest float is the upper one.
  EXPECT_EQ(*f, std::nextafter(1.0f, 2.0f));
  // Beyond the float range but within the double range: refused, never an infinity.
  for (const char* text : {"1e39", "-3.5e38"}) {
    auto big = json::from_json<float>(text);
    ASSERT_FALSE(big) << text;
    // The column equals the text's length, 4 for 1e39 and 7 for -3.5e38, because the range is
    // judged once the whole number has been read.
    EXPECT_EQ(big.error().message,
              fmt::format("invalid value: floating point `{}`, expected a finite f32 at line 1 column {}", text,
                          std::string_view(text).size()));
  }
  auto tiny = json::from_json<float>("-1e-50");
  ASSERT_TRUE(tiny);
  // -0 compares equal to 0, so the sign is checked apart. A number too small for a float becomes a
  // signed zero, unlike one too large, which is an error.
  EXPECT_TRUE(*tiny == 0 && std::signbit(*tiny));
}

template <class F>
struct FloatCase {
  F value;
  const char* text;
};

// Each value's text, and (when finite) the text reads back to the same bits.
template <class F, std::size_t N>
void expect_json_text_forms(const FloatCase<F> (&cases)[N], std::string (*text_of)(F)) {
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(c.value), c.text);
    // Infinity and NaN are written as null, which a float refuses to read, so they have no way
    // back.
    if (std::isfinite(c.value)) {
      auto back = json::from_json<F>(c.text);
      ASSERT_TRUE(back) << c.text;
      // Comparing bits rather than values tells -0.0 from 0.0, which == would call equal.
      EXPECT_EQ(std::memcmp(&*back, &c.value, sizeof(F)), 0) << c.text;
    }
  }
}

TEST(JsonFloat, F32TextForms) {
  // The digits are the fewest that read back to the same float, filled up with zeros: 2^40 is
  // 1099511627776 but prints as 1099511600000.0. At the small end 1e-6 keeps the plain form and
  // 1e-7 takes an exponent; at the large end the change lies between 2^40 and 1.5e13. Whole
  // numbers in plain form carry .0.
  const FloatCase<float> cases[] = {
      {0.1f, "0.1"},
      {3.0f, "3.0"},
      {-2.5f, "-2.5"},
      {100.0f, "100.0"},
      {0.5f, "0.5"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {1099511627776.0f, "1099511600000.0"},  // 2^40
      {1125899906842624.0f, "1.1258999e+15"},  // 2^50
      {1.5e13f, "1.5e+13"},
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  expect_json_text_forms(cases, json::f32_text);
}

TEST(JsonFloat, F64TextForms) {
  // The fewest digits apply to doubles too, so 22.333333333333332 needs all 17 of them. 1e13 is
  // past the change to an exponent, while 123456789012.5 is not.
  const FloatCase<double> cases[] = {
      {0.1, "0.1"},
      {1e-7, "1e-7"},
      {22.333333333333332, "22.333333333333332"},
      {3.0, "3.0"},
      {-0.0, "-0.0"},
      {1e13, "1e+13"},
      {123456789012.5, "123456789012.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  expect_json_text_forms(cases, json::f64_text);
}

// This form differs from the JSON one: whole numbers get no .0 and there is no exponent, so 1e21
// prints as 22 digits and 1e-7 as 0.0000001.
TEST(JsonFloat, DiagnosticTextForms) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {40, "40"},
      {0.625, "0.625"},
      {1e-7, "0.0000001"},
      {-2.5, "-2.5"},
      {0, "0"},
      {1e21, "1000000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::diagnostic_f64_text(c.value), c.text);
}

TEST(JsonWrite, CompactAndPrettyFormsParseElsewhere) {
  Overlay o;
  // Given out of order; the map sorts by number, so 0x03000004 (50331652) is written before
  // 0x03000010 (50331664).
  o.memory = {{0x03000010, 0.5f}, {0x03000004, -1e-7f}};
  // The second list is empty but still written, as [], because a fixed array keeps all its places.
  o.pending = {std::vector<float>{0.1f, 3.0f}, {}};
  o.tap = {{0.25f, 280896}};
  o.ratio = 22.333333333333332;
  const std::string compact = json::to_json(o);
  EXPECT_EQ(compact,
            R"({"memory":{"50331652":-1e-7,"50331664":0.5},"pending":[[0.1,3.0],[]],"tap":[[0.25,280896]],"source":null,"ratio":22.333333333333332})");
  auto back = json::from_json<Overlay>(compact);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);

  // The pretty form indents by two spaces, puts each element on its own line, leaves an empty list
  // as [] and ends without a newline.
  const std::string pretty = json::to_json(o, json::Layout::Pretty);
  EXPECT_EQ(pretty, R"({
  "memory": {
    "50331652": -1e-7,
    "50331664": 0.5
  },
  "pending": [
    [
      0.1,
      3.0
    ],
    []
  ],
  "tap": [
    [
      0.25,
      280896
    ]
  ],
  "source": null,
  "ratio": 22.333333333333332
})");
  for (const std::string& text : {compact, pretty}) {
    // A separate parser catches a mistake that the writer and reader under test might share.
    const auto parsed = nlohmann::json::parse(text);
    EXPECT_EQ(parsed["memory"]["50331664"].get<float>(), 0.5f);
    EXPECT_EQ(parsed["ratio"].get<double>(), 22.333333333333332);
    EXPECT_TRUE(parsed["source"].is_null());
  }
}

TEST(JsonWrite, ByteArraysInBothLayouts) {
  // The values stand on both sides of each change in digit count, 9 and 10, 99 and 100, with the
  // ends of the range, 0 and 255.
  const std::vector<std::uint8_t> bytes{0, 9, 10, 99, 100, 255};
  EXPECT_EQ(json::to_json(bytes), "[0,9,10,99,100,255]");
  EXPECT_EQ(json::to_json(std::vector<std::uint8_t>{}), "[]");
  EXPECT_EQ(json::to_json(std::array<std::uint8_t, 2>{7, 200}, json::Layout::Pretty), "[\n  7,\n  200\n]");
  EXPECT_EQ(json::from_json<std::vector<std::uint8_t>>(json::to_json(bytes)).value(), bytes);
}

TEST(JsonWrite, StringsEscapedAsJsonRequires) {
  const std::string s = std::string("q\"b\\/\x01\x1f\x7f\n\t") + "\xC3\xA9";
  const std::string text = json::to_json(s);
  // Control characters below 0x20 must be escaped, in the short form for newline and tab and as
  // four hexadecimal digits for 0x01 and 0x1F. The slash, 0x7F and the two UTF-8 bytes at the end
  // are written as they are.
  EXPECT_EQ(text, "\"q\\\"b\\\\/\\u0001\\u001f\x7f\\n\\t\xC3\xA9\"");
  EXPECT_EQ(nlohmann::json::parse(text).get<std::string>(), s);
  EXPECT_EQ(json::from_json<std::string>(text).value(), s);
}

TEST(JsonValue, PassesNumbersThroughAndSortsKeys) {
  // The first b holds an array and the second a string; the array is dropped whole, with nothing
  // merged.
  auto v = json::parse(R"({"b":[1.50,-0,18446744073709551615,1e400],"a":{"z":null,"y":true},"b":"later"})");
  ASSERT_TRUE(v) << v.error().message;
  // A repeated key replaces the earlier member; keys come out in byte order.
  EXPECT_EQ(json::to_compact_text(*v), R"({"a":{"y":true,"z":null},"b":"later"})");
  auto numbers = json::parse("[1.50,-0,18446744073709551615,1e400]");
  ASSERT_TRUE(numbers);
  // Numbers keep their source text: 1.50 keeps its zero, -0 its sign, and 1e400 survives although
  // a double cannot hold it.
  EXPECT_EQ(json::to_compact_text(*numbers), "[1.50,-0,18446744073709551615,1e400]");
  EXPECT_EQ(numbers->items[2].as_u64(), 18446744073709551615ull);
  // A number with a fraction gives no integer at all rather than a rounded one.
  EXPECT_EQ(numbers->items[0].as_u64(), std::nullopt);
}

TEST(JsonValue, PrettyDocumentForm) {
  // The raw string needs the delimiter j, because the text has a closing parenthesis followed by a
  // quote after "editable", which would end a literal without a delimiter early.
  auto v = json::parse(R"j({"version":2,"name":"English (editable)","menu":{},"entries":{"b":"x","a":"\u00e9"},"list":[]})j");
  ASSERT_TRUE(v) << v.error().message;
  // Members come out in key order at each level, an empty object or list stays on one line, the
  // escape is written as UTF-8, and the text ends in a newline, unlike the pretty layout of
  // json::to_json.
  EXPECT_EQ(json::to_pretty_file_text(*v), "{\n"
                                           "  \"entries\": {\n"
                                           "    \"a\": \"\xC3\xA9\",\n"
                                           "    \"b\": \"x\"\n"
                                           "  },\n"
                                           "  \"list\": [],\n"
                                           "  \"menu\": {},\n"
                                           "  \"name\": \"English (editable)\",\n"
                                           "  \"version\": 2\n"
                                           "}\n");
  EXPECT_EQ(json::to_pretty_file_text(json::Value::object()), "{}\n");
}

TEST(JsonValue, DuplicateKeysToleratedWhileTypedReadRefuses) {
  const std::string text = R"({"width":8,"height":8,"glyphs":{},"glyphs":{}})";
  EXPECT_TRUE(json::parse(text));
  // The second glyphs key closes at byte 42: 34 bytes come before it, and the key with its quotes
  // has 8. This is the record's own check for repeated fields, separate from the unique-key rule
  // inside the map.
  EXPECT_EQ(outcome<Glyphs>(text), "duplicate field `glyphs` at line 1 column 42");
}

}  // namespace
}  // namespace corvanta

namespace corvanta {
namespace {

// Only what changed from `before` to `after` reaches the target, member by
// member into nested records; the target keeps everything else.
TEST(JsonRecord, TakeChangesCarriesEveryChangedFieldOfTheTable) {
  const Placed target{{1, 2, 3}, "kept", 9u};
  // The starting record differs from the target, so copying a whole record instead of its changes
  // would show in the result.
  const Placed before{{7, 0, 0}, "", std::nullopt};
  struct Case {
    const char* what;
    Placed after;
    Placed expected;
  };
  // In the second row x alone goes from 0 to 5, so the target keeps its own w of 1 and y of 3
  // although the later record holds 7 and 0 there. In the last row layer goes from no value to 0,
  // which counts as a change.
  const Case cases[] = {
      {"nothing changed", before, target},
      {"one nested member", {{7, 5, 0}, "", std::nullopt}, {{1, 5, 3}, "kept", 9u}},
      {"another nested member", {{7, 0, -4}, "", std::nullopt}, {{1, 2, -4}, "kept", 9u}},
      {"plain and optional fields", {{7, 0, 0}, "new", 4u}, {{1, 2, 3}, "new", 4u}},
      {"everything", {{8, 6, 5}, "all", 0u}, {{8, 6, 5}, "all", 0u}},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh copy, because take_changes writes into its first argument.
    Placed into = target;
    json::take_changes(into, before, c.after);
    EXPECT_EQ(into, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace corvanta
