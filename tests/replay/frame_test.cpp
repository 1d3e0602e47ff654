// Replay frame records: the checksum, `input.json`, and the JSON forms of
// the presentation settings, language changes and drop-lifetime state that
// replay records carry.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/common/json_record.h"
#include "src/common/presentation_json.h"
#include "src/game/drop_lifetime_json.h"
#include "src/replay/frame.h"
#include "tests/support/cartridge_builder.h"

namespace corvanta {
namespace {

// --- Frame checksum -------------------------------------------------------

gba::Machine checksum_machine() {
  // Builds the small machine that both checksum tests hash. The result has to be the same on each
  // call, because OneFieldChanges compares checksums of two machines built separately.
  testing::CartridgeLayout layout;
  layout.program = testing::words_le({0xEAFFFFFE});
  // OneFieldChanges dereferences `bus.flash` to edit a save-chip byte, so the image has to carry
  // the ID string of a flash save chip.
  layout.ids = {"FLASH1M_V103"};
  layout.size = 0x10000;
  gba::Machine m = gba::Machine::create(testing::build_cartridge(layout));
  m.run_until_frame(1'000'000);
  // Puts samples into the first FIFO, so that the FIFO case of OneFieldChanges has an element at
  // index 1 to flip.
  m.bus.fifo[0].assign(4, 3);
  return m;
}

// Works out the checksum a second time, byte by byte, and compares it with `frame_checksum_of`.
// The hash depends on order, so the order of the feeds below is part of the definition: EWRAM,
// IWRAM, the registers, the CPSR, the clock, then the framebuffer.
TEST(FrameChecksum, FollowsTheDefinedBytesOnly) {
  // The definition over a hand-built byte sequence: FNV-1a 64.
  gba::Machine m = checksum_machine();
  std::uint64_t h = 0xcbf29ce484222325ull;
  // FNV-1a mixes the byte in first and multiplies afterwards; the other way round is a different
  // hash. The product wraps modulo 2^64, which is defined for an unsigned type. A zero byte leaves
  // the xor without effect but still multiplies, so the length of a run of zeros counts too.
  auto feed = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ull; };
  for (auto b : m.bus.ewram) feed(b);
  for (auto b : m.bus.iwram) feed(b);
  // Registers are fed low byte first by shifting, not by reading memory, so the expected value
  // does not depend on the byte order of the host. A register holding 0x11223344 feeds 0x44, 0x33,
  // 0x22, 0x11.
  for (auto r : m.cpu.regs)
    for (int i = 0; i < 4; ++i) feed(static_cast<std::uint8_t>(r >> (8 * i)));
  for (int i = 0; i < 4; ++i) feed(static_cast<std::uint8_t>(m.cpu.cpsr >> (8 * i)));
  // The clock goes in as eight bytes, so a change in its upper half alters the checksum as well.
  for (int i = 0; i < 8; ++i) feed(static_cast<std::uint8_t>(m.bus.clock >> (8 * i)));
  // The two bytes of this pixel differ, so a checksum that took the high byte first would not
  // match. The write comes before both the loop below and the call to `frame_checksum_of`, so both
  // see it.
  m.bus.framebuffer[0] = 0x1234;  // hashed as 0x34, then 0x12
  for (auto p : m.bus.framebuffer) {
    feed(static_cast<std::uint8_t>(p));
    feed(static_cast<std::uint8_t>(p >> 8));
  }
  EXPECT_EQ(frame_checksum_of(m), h);
}

// One edit to a machine and whether the checksum has to notice it.
struct ChangeCase {
  const char* what;
  std::function<void(gba::Machine&)> change;
  bool changes_checksum;
};

// Shows which state the checksum covers by editing one thing at a time. A field that moves into or
// out of the checksum has to change sides in this table, and the hand-built sequence in
// FollowsTheDefinedBytesOnly has to follow.
TEST(FrameChecksum, OneFieldChanges) {
  // Some edits sit at the far end of their area, where a loop that stops early would miss them:
  // 0x3FFFF is the last byte of the 256 KiB EWRAM, and 38399 is the last of 240 x 160 pixels. The
  // pixel edit flips bit 14, which lies in the high byte, so dropping that byte would show too.
  const ChangeCase cases[] = {
      {"an EWRAM byte", [](gba::Machine& m) { m.bus.ewram[0x3FFFF] ^= 1; }, true},
      {"an IWRAM byte", [](gba::Machine& m) { m.bus.iwram[17] ^= 0x80; }, true},
      {"r0", [](gba::Machine& m) { m.cpu.regs[0] ^= 1; }, true},
      {"r15", [](gba::Machine& m) { m.cpu.regs[15] += 4; }, true},
      {"the CPSR", [](gba::Machine& m) { m.cpu.cpsr ^= gba::kFlagZ; }, true},
      {"the clock", [](gba::Machine& m) { m.bus.clock += 1; }, true},
      {"a framebuffer pixel", [](gba::Machine& m) { m.bus.framebuffer[38399] ^= 0x4000; }, true},
      // Outside the checksum by definition.
      {"an I/O byte", [](gba::Machine& m) { m.bus.io[0x50] ^= 1; }, false},
      {"a timer reload", [](gba::Machine& m) { m.bus.timers[2].reload ^= 1; }, false},
      {"a FIFO sample", [](gba::Machine& m) { m.bus.fifo[0][1] ^= 1; }, false},
      {"a save-chip byte", [](gba::Machine& m) { m.bus.flash->data[5] ^= 1; }, false},
      {"VRAM, palette and OAM", [](gba::Machine& m) { m.bus.vram[1] ^= 1; m.bus.palette[2] ^= 1; m.bus.oam[3] ^= 1; }, false},
      {"a banked register and an SPSR", [](gba::Machine& m) { m.cpu.bank_r13[2] ^= 1; m.cpu.spsr[3] ^= 1; }, false},
      {"the PSG", [](gba::Machine& m) { m.bus.apu.noise_lfsr ^= 1; }, false},
  };
  const gba::Machine base = checksum_machine();
  const std::uint64_t base_sum = frame_checksum_of(base);
  // Without this, a difference found below could come from the way a machine is built and not from
  // the edit.
  EXPECT_EQ(frame_checksum_of(checksum_machine()), base_sum) << "equal machines, equal checksums";
  for (const auto& c : cases) {
    // A fresh copy for each case keeps the edits from piling up, so a changed checksum can be put
    // down to this one edit.
    gba::Machine m = base;
    c.change(m);
    // Compares two booleans, so a case fails both when a covered field goes unnoticed and when an
    // uncovered one alters the sum.
    EXPECT_EQ(frame_checksum_of(m) != base_sum, c.changes_checksum) << c.what;
  }
}

// --- JSON forms -----------------------------------------------------------

template <class T>
std::string outcome(std::string_view text) {
  // Reads `text` as a T and gives back one string for either result, so a table row can hold the
  // expected success or the expected error in the same column.
  const auto r = json::from_json<T>(text);
  if (!r) {
    const std::string& m = r.error().message;
    return m.substr(0, m.find(" at line "));
  }
  // Writing the value out again checks the reader and the writer together: input in array form or
  // with its keys in another order has to come back in the one written form.
  return "ok " + json::to_json(*r);
}

// One row of a table: `read` is an instance of `outcome`, and `expected` is either "ok " with the
// written JSON or the error text without its position.
struct JsonCase {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string input;
  std::string expected;
};

void expect_cases(const std::vector<JsonCase>& cases) {
  // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.input), c.expected) << c.what;
}

// Serves as input and as expected output, so its key order and lack of blanks have to match
// exactly what the writer produces.
const std::string kSettings =
    R"({"renderer":"Enhanced","textures":"Perspective","hud":{"radar":"Original","status":"Original","messages":"Original"},"aspect":"Wide"})";

TEST(PresentationJson, FormsAndErrors) {
  const auto settings = outcome<PresentationSettings>;
  const auto hud = outcome<HudSettings>;
  const auto aspect = outcome<AspectMode>;
  const auto renderer = outcome<RendererMode>;
  const auto size = outcome<HudSize>;
  const std::string ok = "ok " + kSettings;
  // A record may come as an object or as an array of its fields in order. Too few elements give
  // "invalid length", while one too many gives "trailing characters". An enumeration may be a bare
  // name or an object with that name as its single key and null as its value. Unknown keys are
  // skipped whatever they hold, but a repeated known key is refused at once, before missing fields
  // are looked for.
  expect_cases({
      {"written form", settings, kSettings, ok},
      {"array form", settings, R"(["Enhanced","Perspective",["Original","Original","Original"],"Wide"])", ok},
      {"array of five", settings, R"(["Enhanced","Perspective",["Original","Original","Original"],"Wide",1])",
       "trailing characters"},
      {"array of three", settings, R"(["Enhanced","Perspective",["Original","Original","Original"]])",
       "invalid length 3, expected struct Settings with 4 elements"},
      {"hud array of two", hud, R"(["Half","Half"])", "invalid length 2, expected struct Settings with 3 elements"},
      {"reverse order and an extra key", settings,
       R"({"x":[{"y":null}],"aspect":"Wide","hud":{"messages":"Original","status":"Original","radar":"Original"},"textures":"Perspective","renderer":"Enhanced"})",
       ok},
      {"missing aspect", settings, R"({"renderer":"Enhanced","textures":"Affine","hud":["Half","Half","Half"]})",
       "missing field `aspect`"},
      {"duplicate renderer", settings, R"({"renderer":"Enhanced","renderer":"Original"})",
       "duplicate field `renderer`"},
      {"settings from null", settings, "null", "invalid type: null, expected struct Settings"},
      {"Enhanced is no aspect", aspect, R"("Enhanced")", "unknown variant `Enhanced`, expected `Original` or `Wide`"},
      {"names are case-sensitive", aspect, R"("wide")", "unknown variant `wide`, expected `Original` or `Wide`"},
      {"Original as a renderer", renderer, R"("Original")", R"(ok "Original")"},
      {"Original as an aspect", aspect, R"("Original")", R"(ok "Original")"},
      {"unknown HUD size", size, R"("Tiny")",
       "unknown variant `Tiny`, expected one of `Half`, `Small`, `Medium`, `Large`, `Original`"},
      {"object form with null", size, R"({"Half":null})", R"(ok "Half")"},
      {"object form with 0", size, R"({"Half":0})", "invalid type: integer `0`, expected unit"},
      {"object form with a second key", size, R"({"Half":null,"Small":null})", "expected value"},
      {"empty object", size, "{}", "expected value"},
      {"object key not a string", size, "{1:null}", "key must be a string"},
      {"enumeration from a number", size, "4", "expected value"},
  });
  // Changes the aspect alone, so the other values in the expected text are the defaults of
  // PresentationSettings.
  PresentationSettings wide;
  wide.aspect = AspectMode::Wide;
  EXPECT_EQ(debug_text(wide),
            "Settings { renderer: Enhanced, textures: Perspective, hud: Settings { radar: Original, status: Original, "
            "messages: Original }, aspect: Wide }");
}

TEST(LanguageChoiceJson, FormsAndErrors) {
  const auto choice = outcome<LanguageChoice>;
  // `Original` carries no data and may stand as a bare name, while `Pack` needs its byte array.
  // The array may be empty, and each element has to be a whole number from 0 to 255. The blank
  // after the first comma of the pack bytes is gone in the written form.
  expect_cases({
      {"Original", choice, R"("Original")", R"(ok "Original")"},
      {"Original object form", choice, R"({"Original":null})", R"(ok "Original")"},
      {"empty pack", choice, R"({"Pack":[]})", R"(ok {"Pack":[]})"},
      {"pack bytes", choice, R"({"Pack":[123, 34,0,255]})", R"(ok {"Pack":[123,34,0,255]})"},
      {"bare Pack", choice, R"("Pack")", "invalid type: unit variant, expected newtype variant"},
      {"pack not an array", choice, R"({"Pack":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"byte 256", choice, R"({"Pack":[256]})", "invalid value: integer `256`, expected u8"},
      {"byte -1", choice, R"({"Pack":[-1]})", "invalid value: integer `-1`, expected u8"},
      {"byte 1.5", choice, R"({"Pack":[1.5]})", "invalid type: floating point `1.5`, expected u8"},
      {"unknown choice", choice, R"("English")", "unknown variant `English`, expected `Original` or `Pack`"},
  });
}

TEST(FrameJson, RecordsAndInputFile) {
  const auto frame = outcome<Frame>;
  // The fields between `aim` and `checksum`, shared by the rows below, which vary what comes
  // before and after them.
  const std::string body = R"("aim_presentation":false,"camera":2,"settings":)" + kSettings + R"(,"language":[])";
  // The checksum is 2^64 - 1, the largest value the field holds. It has to come back digit for
  // digit, which a reader going through a double could not do.
  const std::string written = R"({"keys":1023,"aim":null,)" + body + R"(,"checksum":18446744073709551615})";
  // A value out of range is reported as soon as it is read, so `{"keys":65536}` fails on its
  // number and not on the fields it lacks. Missing fields are reported in the order of the record:
  // `{"camera":1}` names `keys`. An object may leave `aim` out, but the array form needs all seven
  // elements, with null in the place of `aim`.
  expect_cases({
      {"written form", frame, written, "ok " + written},
      {"aim absent is none", frame, R"({"keys":1023,)" + body + R"(,"checksum":18446744073709551615})",
       "ok " + written},
      {"extra key of any shape", frame, R"({"x":{"a":[1,[2]]},"keys":1023,)" + body + R"(,"checksum":18446744073709551615})",
       "ok " + written},
      {"keys twice", frame, R"({"keys":1,"keys":2})", "duplicate field `keys`"},
      {"missing checksum", frame, R"({"keys":1023,)" + body + "}", "missing field `checksum`"},
      {"missing keys first", frame, R"({"camera":1})", "missing field `keys`"},
      {"array form with null aim", frame, "[1023,null,false,2," + kSettings + R"(,[],18446744073709551615])",
       "ok " + written},
      {"array form of six", frame, "[1023,null,false,2," + kSettings + ",[]]",
       "invalid length 6, expected struct Frame with 7 elements"},
      {"frame from a string", frame, R"("x")", "invalid type: string \"x\", expected struct Frame"},
      {"keys over 16 bits", frame, R"({"keys":65536})", "invalid value: integer `65536`, expected u16"},
      {"camera over 8 bits", frame, R"({"keys":1,"camera":256})", "invalid value: integer `256`, expected u8"},
      {"negative checksum", frame, R"({"keys":1,"checksum":-1})", "invalid value: integer `-1`, expected u64"},
      // Range checks beyond the widths are the store's.
      {"keys 1024 reads", frame, R"({"keys":1024,"aim":1024,)" + body + R"(,"checksum":0})",
       R"(ok {"keys":1024,"aim":1024,)" + body + R"(,"checksum":0})"},
  });

  // Between them the two frames cover a set and an unset `aim`, both kinds of language choice in
  // one list, an empty list, and default and changed keys.
  Frame a;
  a.aim = 511;
  a.language = {LanguageOriginal{}, LanguagePackBytes{1, 2}};
  a.checksum = 7;
  Frame b;
  b.keys = 0x3FE;
  const std::string file = frames_to_json({a, b});
  EXPECT_EQ(file.find_first_of(" \n\t"), std::string::npos);
  // These twenty characters show that the keys of an untouched Frame are 1023, since `a` leaves
  // them alone.
  EXPECT_EQ(file.substr(0, 20), R"([{"keys":1023,"aim":)");
  EXPECT_EQ(frames_from_json(file).value(), (std::vector<Frame>{a, b}));

  // Here the position stays in the message. Blanks after the closing bracket are allowed but other
  // text is not: in "[] x" the x is the fourth character, hence column 4.
  const std::pair<std::string, std::string> files[] = {
      {"[]", "ok"},
      {"[] \n\r\t", "ok"},
      {"[] x", "trailing characters at line 1 column 4"},
      {"[1]", "invalid type: integer `1`, expected struct Frame at line 1 column 2"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& [text, expected] : files) {
    const auto r = frames_from_json(text);
    EXPECT_EQ(r ? "ok" : r.error().message, expected) << text;
  }
}

TEST(DropLifetimeJson, FormsAndErrors) {
  const auto policy = outcome<Policy>;
  const auto entry = outcome<Entry>;
  const std::string fresh =
      R"({"frames":1792,"cash":[null,null,null,null],"bodies":{},"weapons":{},"recovery":null,"held":0,"emergency_bodies":0,"expired":0})";
  // Pins the written form of a new policy: 30 becomes 1792 frames, and the rest starts out empty,
  // null or zero.
  EXPECT_EQ(json::to_json(Policy::create(30)), fresh);
  const std::string e = R"({"born":1,"position":2,"identity":3,"timer":4,"action":5,"protected":true})";
  // Wraps `members` in a policy that is valid otherwise. It leaves `recovery` out, so the expected
  // texts gain `"recovery":null`.
  auto with_bodies = [&](const std::string& members) {
    return R"({"frames":60,"cash":[1,null,null,2],"bodies":{)" + members +
           R"(},"weapons":{},"held":0,"emergency_bodies":0,"expired":0})";
  };
  // Body keys are numbers in quotes, written back in rising order. The reader takes a number right
  // after the opening quote and then wants the closing one, so "1.5" and "1 " stop after the 1
  // with a complaint about the quote. "01" fails earlier, as a number may not start with a spare
  // zero. A repeated body key keeps its last value, unlike a repeated field of a record, which is
  // an error.
  expect_cases({
      {"fresh policy", policy, fresh, "ok " + fresh},
      {"recovery absent is none", policy, with_bodies(""),
       R"(ok {"frames":60,"cash":[1,null,null,2],"bodies":{},"weapons":{},"recovery":null,"held":0,"emergency_bodies":0,"expired":0})"},
      {"held missing", policy, R"({"frames":60,"cash":[null,null,null,null],"bodies":{},"weapons":{}})",
       "missing field `held`"},
      {"array of seven", policy, R"([60,[null,null,null,null],{},{},null,0,0])",
       "invalid length 7, expected struct Policy with 8 elements"},
      {"keys 0 and 4294967295, in any order", policy, with_bodies(R"("4294967295":)" + e + R"(,"0":)" + e),
       R"(ok {"frames":60,"cash":[1,null,null,2],"bodies":{"0":)" + e + R"(,"4294967295":)" + e +
           R"(},"weapons":{},"recovery":null,"held":0,"emergency_bodies":0,"expired":0})"},
      {"key 4294967296", policy, with_bodies(R"("4294967296":)" + e), "invalid value: integer `4294967296`, expected u32"},
      {"key -1", policy, with_bodies(R"("-1":)" + e), "invalid value: integer `-1`, expected u32"},
      {"key 1.5", policy, with_bodies(R"("1.5":)" + e), "expected `\"`"},
      {"key 1e3", policy, with_bodies(R"("1e3":)" + e), "expected `\"`"},
      {"key 01", policy, with_bodies(R"("01":)" + e), "invalid number"},
      {"key with a blank before", policy, with_bodies(R"(" 1":)" + e),
       "invalid value: expected key to be a number in quotes"},
      {"key with a blank after", policy, with_bodies(R"("1 ":)" + e), "expected `\"`"},
      {"key x", policy, with_bodies(R"("x":)" + e), "invalid value: expected key to be a number in quotes"},
      {"key 8 twice keeps the second", policy,
       with_bodies(R"("8":{"born":9,"position":0,"identity":0,"timer":0,"action":0,"protected":false},"8":)" + e),
       R"(ok {"frames":60,"cash":[1,null,null,2],"bodies":{"8":)" + e +
           R"(},"weapons":{},"recovery":null,"held":0,"emergency_bodies":0,"expired":0})"},
      {"cash of three", policy, R"({"cash":[null,null,null]})", "invalid length 3, expected an array of length 4"},
      {"cash of five", policy, R"({"cash":[null,null,null,null,null]})", "trailing characters"},
      {"cash as an object", policy, R"({"cash":{}})", "invalid type: map, expected an array of length 4"},
      {"bodies as an array", policy, R"({"bodies":[]})", "invalid type: sequence, expected a map"},
      {"recovery of three", policy, R"({"recovery":[1,)" + e + ",2]}", "trailing characters"},
      {"recovery of one", policy, R"({"recovery":[1]})", "invalid length 1, expected a tuple of size 2"},
      {"recovery as a number", policy, R"({"recovery":1})", "invalid type: integer `1`, expected a tuple of size 2"},
      {"recovery present", policy,
       R"({"frames":1,"cash":[null,null,null,null],"bodies":{},"weapons":{},"recovery":[7,)" + e +
           R"(],"held":1,"emergency_bodies":2,"expired":3})",
       R"(ok {"frames":1,"cash":[null,null,null,null],"bodies":{},"weapons":{},"recovery":[7,)" + e +
           R"(],"held":1,"emergency_bodies":2,"expired":3})"},
      {"policy from a string", policy, R"("p")", "invalid type: string \"p\", expected struct Policy"},
      {"entry action 65536", entry, R"([1,2,3,4,65536,false])", "invalid value: integer `65536`, expected u16"},
      {"entry protected 0", entry, R"([1,2,3,4,5,0])", "invalid type: integer `0`, expected a boolean"},
      {"entry of five", entry, R"([1,2,3,4,5])", "invalid length 5, expected struct Entry with 6 elements"},
  });
}

}  // namespace
}  // namespace corvanta
