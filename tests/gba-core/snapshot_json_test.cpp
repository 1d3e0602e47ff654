// Machine snapshots in JSON: exact round trips of running machines, the
// written form of every field, the readers' errors and hostile snapshots.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "gba-core/src/exec_json.h"
#include "src/common/json.h"
#include "src/common/json_record.h"
#include "src/platform/files.h"
#include "tests/support/cartridge_builder.h"
#include "tests/support/clock_guest.h"

namespace gba {
namespace {

namespace json = corvanta::json;

// Passed to run_until_frame afresh for each frame, so a long run is not cut short by the frames
// before it.
constexpr std::uint64_t kSnapshotStepLimit = 5'000'000;

std::vector<std::uint8_t> snapshot_image() {
  return corvanta::platform::read_file(std::string(CORVANTA_FIXTURE_DIR) + "/checkerboard.gba").value();
}

// A cartridge whose program spins (`b .`) with the given identification text.
std::vector<std::uint8_t> spinning_image(const char* id) {
  corvanta::testing::CartridgeLayout layout;
  // 0xEAFFFFFE is an ARM branch whose offset field is -2 words. The program counter reads 8 bytes
  // ahead, so -8 bytes lands on the instruction itself.
  layout.program = corvanta::testing::words_le({0xEAFFFFFE});
  // The callers rely on this text to select the cartridge hardware: with "SIIRTC_V001" they use
  // bus.rtc, with "EEPROM_V124" bus.eeprom.
  layout.ids = {id};
  layout.size = 0x10000;
  return corvanta::testing::build_cartridge(layout);
}

// A machine read back from a snapshot, with the source's cartridge image.
Machine restore(const std::string& text, const Machine& source) {
  auto read = json::from_json<Machine>(text);
  // This is an EXPECT because ASSERT_* needs a function returning void. The streamed message is
  // evaluated only on failure, so error() is not called on a good read.
  EXPECT_TRUE(read.has_value()) << read.error().message;
  Machine m = std::move(*read);
  // The text holds no image, so a restored machine cannot run on until it is given one. The clock
  // is left empty here too; callers that need it copy bus.rtc themselves.
  m.bus.rom = source.bus.rom;
  return m;
}

void run_snapshot_frames(Machine& m, int count) {
  for (int i = 0; i < count; ++i) m.run_until_frame(kSnapshotStepLimit);
}

// A case holds functions instead of machines, so filling the table runs nothing; the loop builds
// one machine at a time. `after` defaults to doing nothing, which lets the loop call it without a
// check.
struct RoundTripCase {
  const char* name;
  std::function<Machine()> make;
  // Bus writes applied to both machines after restoring (a chip command
  // finished by the guest, for instance).
  std::function<void(Machine&)> after = [](Machine&) {};
};

// Whole frames run first and the single steps are counted from the last frame's end. Zero steps
// therefore leaves the machine on a frame boundary, any other small count somewhere inside the
// next frame.
Machine checkerboard_at(int frames, int steps) {
  Machine m = Machine::create(snapshot_image());
  run_snapshot_frames(m, frames);
  for (int i = 0; i < steps; ++i) m.step();
  return m;
}

// Equality is judged on the written text. Each case writes the machine, reads it back, writes it
// again, then runs original and copy side by side. State missing from the text can pass the first
// comparison, but shows up once it influences one of the 120 frames that follow.
TEST(SnapshotJson, RunningMachinesRoundTripExactlyAndRunOnIdentically) {
  const RoundTripCase cases[] = {
      {"checkerboard at power-on", [] { return checkerboard_at(0, 0); }},
      {"checkerboard after 7 frames", [] { return checkerboard_at(7, 0); }},
      // Mid-frame, with sound DMA armed and FIFO A holding samples.
      {"checkerboard mid-frame 31", [] { return checkerboard_at(31, 2345); }},
      {"checkerboard mid-frame 64", [] { return checkerboard_at(64, 977); }},
      {"Flash with a command mid-way",
       [] {
         Machine m = Machine::create(spinning_image("FLASH1M_V103"));
         run_snapshot_frames(m, 3);
         // 0xAA and 0x55 are the two unlock bytes that precede a Flash command, so the snapshot
         // falls between the unlock and the command byte.
         m.bus.write8(0x0E005555, 0xAA);
         m.bus.write8(0x0E002AAA, 0x55);
         return m;
       },
       [](Machine& m) {
         // 0xA0 is the program-byte command and the next write supplies its data, 0x42 at offset
         // 0x123. The write takes effect in the copy only if the unlock progress came through the
         // snapshot.
         m.bus.write8(0x0E005555, 0xA0);
         m.bus.write8(0x0E000123, 0x42);
       }},
      {"EEPROM mid-read",
       [] {
         Machine m = Machine::create(spinning_image("EEPROM_V124"));
         run_snapshot_frames(m, 2);
         m.bus.eeprom->data[0x48] = 0xA5;
         // The read is set up directly instead of being clocked in over the bus. It starts at byte
         // 0x48, where 0xA5 was just stored, with nine bits already taken.
         m.bus.eeprom->mode = EepromReading{0x48, 9};
         return m;
       },
       [](Machine& m) {
         // The chip hands over one bit per halfword read, so twenty reads go from bit 9 to bit 29.
         // The first frame comparison thus still finds both machines inside the same read.
         for (int i = 0; i < 20; ++i) m.bus.read16(0x0D000000);
       }},
      // The clock is no part of a snapshot: the restored machine gets the
      // source's clock back as it gets its image. Mid-way through reading
      // the date, the rest of the read lands in EWRAM.
      {"RTC in use",
       [] {
         Machine m = Machine::create(spinning_image("SIIRTC_V001"));
         // A fixed clock value gives the same date bytes in each run.
         m.bus.rtc->epoch = 1'700'000'000;
         run_snapshot_frames(m, 2);
         testing::ClockGuest g{m.bus};
         g.begin(0x65);
         // The date read is seven bytes long: three are taken before the snapshot, and `after`
         // takes the other four into offsets 3 to 6.
         for (int i = 0; i < 3; ++i) m.bus.write8(0x02000000 + i, g.receive());
         return m;
       },
       [](Machine& m) {
         // A new guest object resumes the transfer without calling begin() again, so the position
         // within it has to come from the bus and the clock.
         testing::ClockGuest g{m.bus};
         for (int i = 3; i < 7; ++i) m.bus.write8(0x02000000 + i, g.receive());
         g.end();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine original = c.make();
    // The text is taken before anything else touches the original, because the later steps change
    // it.
    const std::string text = json::to_json(original);
    Machine restored = restore(text, original);
    // Compared while the copy still has no clock: equal texts here also show that the clock leaves
    // no trace in the JSON. An ASSERT ends the whole test, so later cases do not run after a
    // failure.
    ASSERT_EQ(json::to_json(restored), text);
    // This has to come before `after`, which in the RTC case goes on reading from the clock in
    // both machines.
    restored.bus.rtc = original.bus.rtc;
    EXPECT_TRUE(restored.bus.validate_snapshot(original.bus.cartridge_rom_len).has_value());

    // Both machines must get the same writes, or the frame comparisons would differ for a reason
    // unrelated to the snapshot.
    c.after(original);
    c.after(restored);
    for (int frame = 0; frame < 120; ++frame) {
      run_snapshot_frames(original, 1);
      run_snapshot_frames(restored, 1);
      // Comparing after each frame names the first one that differs; a single check at the end
      // would only tell that the runs parted somewhere.
      ASSERT_EQ(json::to_json(restored), json::to_json(original)) << "after frame " << frame;
    }
  }
}

TEST(SnapshotJson, MidFrameCasesCatchSoundDmaAndFifoInFlight) {
  // The mid-frame round-trip points above are only worth their name while
  // the checkerboard has a sound DMA armed and samples queued there.
  for (const auto& [frames, steps] : {std::pair{31, 2345}, std::pair{64, 977}}) {
    // These frame and step counts repeat the two mid-frame cases of the round-trip test. Change
    // them in both places, or this check guards points that are no longer used.
    const Machine m = checkerboard_at(frames, steps);
    // Bit 15 is the enable bit of a DMA control register.
    EXPECT_NE(m.bus.dma[1].control & 0x8000, 0) << frames;
    EXPECT_FALSE(m.bus.fifo[0].empty()) << frames;
  }
}

TEST(SnapshotJson, RestoredMachineCarriesNoImageClockOrSharedCache) {
  Machine original = Machine::create(spinning_image("SIIRTC_V001"));
  // Without a clock in the original, finding none in the copy would prove nothing.
  ASSERT_TRUE(original.bus.rtc.has_value());
  run_snapshot_frames(original, 1);
  const std::string text = json::to_json(original);
  auto read = json::from_json<Machine>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  // The read result is examined directly, not through restore(), which would already have put the
  // image in.
  EXPECT_EQ(read->bus.rom.size(), 0u);
  EXPECT_FALSE(read->bus.rtc.has_value());
  EXPECT_FALSE(read->decode_cache.shares_table_with(original.decode_cache));
  EXPECT_EQ(read->decode_cache.entry(0).handler, nullptr);  // empty
  // Without its image the bus is no consistent snapshot yet.
  EXPECT_FALSE(read->bus.validate_snapshot(original.bus.cartridge_rom_len).has_value());
  // Writing needs neither image nor clock: the bare copy gives the same text as the complete
  // machine it came from.
  EXPECT_EQ(json::to_json(*read), text);
}

// A small machine with every field set apart from its default, buffers
// shortened (the readers take any length): the golden text fixes every key,
// its order and its value form.
Machine small_machine() {
  Machine m;
  // Mostly small distinct numbers, so two swapped registers would show in the text; the last one
  // is the largest 32-bit value.
  m.cpu.regs = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x03007F00, 0x080000C1, 0xFFFFFFFF};
  // Flags Z and C, the Thumb bit and System mode: 0x60000000 + 0x20 + 0x1F.
  m.cpu.cpsr = 0x6000003F;
  m.cpu.branch = 0x08000100;
  m.cpu.bank_r13 = {1, 2, 3, 4, 5, 6};
  m.cpu.bank_r14 = {7, 8, 9, 10, 11, 12};
  m.cpu.spsr = {0, 0x10, 0x1F, 0x12, 0x13, 0x17};
  m.cpu.usr_r8_12 = {21, 22, 23, 24, 25};
  m.cpu.fiq_r8_12 = {31, 32, 33, 34, 35};
  MemMap& b = m.bus;
  b.bios = {1, 2};
  b.ewram = {3};
  b.iwram = {4};
  b.io = {5, 6};
  b.palette = {7};
  b.vram = {8};
  b.oam = {255};
  // The length is a field of its own and is written although this machine has no image at all.
  b.cartridge_rom_len = 16777216;
  b.sram = {0};
  // The largest 64-bit value. A writer passing it through a double, exact only up to 2^53, would
  // change its digits.
  b.clock = 18446744073709551615ull;
  b.reg_ie = 0x3FFF;
  b.reg_if = 0x0001;
  b.ime = true;
  b.halted = true;
  b.intr_wait_armed = true;
  b.keys = 0x3FE;
  b.keypad_prev = true;
  b.wave_shadow = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // Set timers stand beside a default one and a partly filled one, so the golden text shows that
  // elements keep their places and that defaults are written out.
  b.timers = {Timer{0xFF00, 0x80, 0xFF10, 100}, Timer{1, 0x84, 2, 3}, Timer{}, Timer{0, 0, 0, 7}};
  b.dma = {Dma{0x08000000, 0x040000A0, 4, 0xB640, 0x08000010, 0x040000A0}, Dma{}, Dma{}, Dma{1, 2, 3, 4, 5, 6}};
  b.vline_start = 1000;
  b.vphase = VideoPhase::LineEnd;
  b.frame_ready = true;
  b.frames = 42;
  b.framebuffer = {0x7FFF, 0x001F};
  // Both ends of the 32-bit signed range. The minimum is spelled as a subtraction because
  // 2147483648 does not fit an int literal.
  b.aff_ref = {-1, 2147483647, -2147483647 - 1, 0};
  b.aff_dirty = {false, true};
  b.unhandled_swis = 1ull << 63;
  b.bios_open = 0xE129F000;
  b.real_bios = false;
  b.pc_in_bios = true;
  b.backup = BackupKind::Flash128;
  b.flash = Flash{{0xFF, 0x00}, FlashState::EraseCmd1, true, 1, true};
  // 8184 is 8192 - 8, the start of the last eight-byte block of an 8 KiB EEPROM.
  b.eeprom = Eeprom{{9}, {true, false, true}, EepromReading{8184, 5}, true};
  // The ends of the signed 8-bit range in one queue and an empty second queue, which must still be
  // written as an array.
  b.fifo = {corvanta::FrontQueue<std::int8_t>{-128, 127}, corvanta::FrontQueue<std::int8_t>{}};
  b.fifo_sample = {-1, 1};
  b.audio_buf = {-32768, 32767};
  b.tap_channels = true;
  b.fifo_tap = {std::vector<std::pair<std::int8_t, std::uint32_t>>{{-5, 512}}, {}};
  b.psg_tap = {-2, 2};
  PcmOverlay overlay;
  // The addresses are given in descending order, so the golden text also settles the order in
  // which map entries are written. 0.1f has no exact binary form and shows whether floats are
  // written with float digits or with the longer ones of a double.
  overlay.memory = {{0x03000010, 0.1f}, {0x03000001, -2.5f}};
  overlay.voices = {PcmVoice{0x08000010, 3, 100, 256}};
  overlay.pending = {corvanta::FrontQueue<float>{1e-7f, 3.0f}, corvanta::FrontQueue<float>{}};
  // Negative zero tests that the sign survives; 1099511627776 is 2^40, a whole number that a float
  // holds exactly.
  overlay.held = {-0.0f, 1099511627776.0f};
  overlay.tap = {std::vector<std::pair<float, std::uint32_t>>{{0.5f, 512}}, {}};
  overlay.source = 0x03000020;
  b.pcm_overlay = overlay;
  // Infinity has no JSON number, which makes this machine writable but not readable. Tests that
  // need to read it back replace hle_tap first.
  b.hle_tap = {0.25f, std::numeric_limits<float>::infinity(), 1125899906842624.0f};
  b.fifo_underruns = {1, 2};
  b.fifo_refills = {3, 4};
  b.fifo_pushes = {5, 6};
  b.audio_cursor = 999;
  Square s1;
  s1.on = true;
  s1.duty = 2;
  s1.phase = 7;
  s1.acc = 10;
  // 2047 is the top of the 11-bit frequency range.
  s1.freq = 2047;
  s1.env = Envelope{15, true, 7, 3};
  s1.length = 64;
  s1.use_length = true;
  s1.sweep_shift = 7;
  s1.sweep_decrease = true;
  s1.sweep_period = 7;
  s1.sweep_timer = 1;
  b.apu.sq = {s1, Square{}};
  b.apu.wave_on = true;
  // Position 63 is the last of 64 entries, in keeping with wave_dim64 below.
  b.apu.wave_pos = 63;
  b.apu.wave_acc = 11;
  b.apu.wave_freq = 1800;
  b.apu.wave_shift = 3;
  b.apu.wave_dim64 = true;
  b.apu.noise_on = true;
  b.apu.noise_lfsr = 0x7FFF;
  b.apu.noise_acc = 12;
  b.apu.noise_env = Envelope{1, false, 2, 0};
  b.apu.noise_div = 8;
  b.apu.noise_width7 = true;
  b.apu.frame_acc = 262143;
  b.next_event = 2000;
  return m;
}

TEST(SnapshotJson, EveryFieldHasItsNameOrderAndForm) {
  const auto golden = corvanta::platform::read_file(std::string(CORVANTA_SOURCE_DIR) +
                                                    "/tests/fixtures/snapshot/small_machine.json");
  ASSERT_TRUE(golden.has_value());
  // The file may end in newlines that the writer does not produce; they are dropped before the
  // comparison.
  std::string expected(golden->begin(), golden->end());
  while (!expected.empty() && expected.back() == '\n') expected.pop_back();
  // Adding, renaming or moving a snapshot field changes this text, so the golden file has to
  // change along with it.
  EXPECT_EQ(json::to_json(small_machine()), expected);

  // The infinite hle_tap value is written as null, which no reader takes back.
  const auto read = json::from_json<Machine>(expected);
  ASSERT_FALSE(read.has_value());
  // Searched for instead of compared whole, because the message goes on with the position in the
  // text.
  EXPECT_NE(read.error().message.find("invalid type: null, expected f32"), std::string::npos)
      << read.error().message;
}

TEST(SnapshotJson, FiniteMachineReadsBackEqual) {
  Machine m = small_machine();
  // Replaces the infinity, which would stop the reader. -7.75 is exact in binary, so equality is a
  // fair test.
  m.bus.hle_tap[1] = -7.75f;
  const auto read = json::from_json<Machine>(json::to_json(m));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->cpu, m.cpu);
  MemMap expected = m.bus;
  // Taking over the image leaves it out of the comparisons.
  expected.rom = read->bus.rom;
  EXPECT_TRUE(read->bus.hle_tap == expected.hle_tap);
  EXPECT_EQ(json::to_json(read->bus), json::to_json(expected));
  // The parts below are also compared as values, since equal texts could hide something that the
  // writer leaves out.
  EXPECT_EQ(read->bus.pcm_overlay, expected.pcm_overlay);
  EXPECT_EQ(read->bus.eeprom, expected.eeprom);
  EXPECT_EQ(read->bus.flash, expected.flash);
  EXPECT_EQ(read->bus.apu, expected.apu);
}

// --- Reader errors --------------------------------------------------------

// The small machine's text with one member of the bus replaced (or removed
// when `value` is empty).
std::string bus_with(std::string_view key, std::string_view value) {
  Machine m = small_machine();
  // With the infinity still in place each case would end in the null error instead of its own.
  m.bus.hle_tap = {0.5f};
  const std::string text = json::to_json(m);
  const std::string needle = "\"" + std::string(key) + "\":";
  // The first match in the whole machine's text is used, so a key must not occur earlier, in the
  // cpu for example. The quotes and colon in the needle keep `fifo` from matching `fifo_tap`.
  const std::size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << key;
  json::Reader r(std::string_view(text).substr(at + needle.size()));
  EXPECT_TRUE(r.skip_value());
  // The reader started just behind the colon, so its offset is relative. With `"bios":[1,2]` at
  // 10, the needle is 7 long and the value 5, and the end is 22.
  const std::size_t end = at + needle.size() + r.offset();
  // The value goes in as raw text, so it may bring further members along, such as `[1],"bios":[2]`
  // for a duplicate key. On removal the comma after the member goes too; a last member has none,
  // so the comma before it is cut.
  if (!value.empty()) return text.substr(0, at) + needle + std::string(value) + text.substr(end);
  // Removed with one of its commas.
  return text[end] == ',' ? text.substr(0, at) + text.substr(end + 1) : text.substr(0, at - 1) + text.substr(end);
}

template <class T>
std::string outcome(std::string_view text) {
  const auto r = json::from_json<T>(text);
  if (!r) return r.error().message;
  return "ok";
}

std::string message_of(const std::string& text) {
  const std::string full = outcome<Machine>(text);
  // The position shifts with any change to the small machine, so it is cut off and the cases state
  // the message alone.
  const std::size_t at = full.find(" at line ");
  return at == std::string::npos ? full : full.substr(0, at);
}

struct JsonReadCase {
  const char* what;
  std::string text;
  std::string expected;  // the message without its position, or "ok"
};

std::string array_of(int count) {
  std::string s = "[";
  // Only items after the first get a comma, so a count of zero gives `[]`.
  for (int i = 0; i < count; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Reading stops at the first error, which is why several texts below can end early: a cpu holding
// nothing but 15 registers already fails on their count.
TEST(SnapshotJson, ReaderErrorsNameTheRecordAndField) {
  const std::string fine = bus_with("hle_tap", "[0.5]");
  // Fixed-length arrays fail in two ways. Too few values give "invalid length" with the count
  // found; too many give "trailing characters", because the reader wants the closing bracket after
  // the last expected value. Records also accept an array form, where the same holds. pcm_overlay,
  // flash and the cpu's branch may be absent. A value that fits its type is accepted even if it
  // makes no sense for the machine: square duty 4 reads here and is refused only by
  // validate_snapshot in the test further down.
  const JsonReadCase cases[] = {
      {"the small machine", fine, "ok"},
      {"not a record", "12", "invalid type: integer `12`, expected struct Machine"},
      {"nothing", "  ", "EOF while parsing a value"},
      {"machine array of one", "[{}]", "missing field `regs`"},
      {"bus without bios", bus_with("bios", ""), "missing field `bios`"},
      {"bus without pcm_overlay", bus_with("pcm_overlay", ""), "ok"},
      {"bus without flash", bus_with("flash", ""), "ok"},
      {"undeclared key skipped", bus_with("bios", "[1],\"rom\":[1,2,3],\"BIOS\":{\"x\":[]}"), "ok"},
      {"duplicate key", bus_with("bios", "[1],\"bios\":[2]"), "duplicate field `bios`"},
      {"byte of 256", bus_with("ewram", "[0,256]"), "invalid value: integer `256`, expected u8"},
      {"negative clock", bus_with("clock", "-1"), "invalid value: integer `-1`, expected u64"},
      {"fractional clock", bus_with("clock", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"reg_ie of 65536", bus_with("reg_ie", "65536"), "invalid value: integer `65536`, expected u16"},
      {"wave_shadow of 15", bus_with("wave_shadow", array_of(15)), "invalid length 15, expected an array of length 16"},
      {"wave_shadow of 17", bus_with("wave_shadow", array_of(17)), "trailing characters"},
      {"three timers", bus_with("timers", "[[0,0,0,0],[0,0,0,0],[0,0,0,0]]"),
       "invalid length 3, expected an array of length 4"},
      {"timer of three values", bus_with("timers", "[[0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]"),
       "invalid length 3, expected struct Timer with 4 elements"},
      {"timer of five values", bus_with("timers", "[[0,0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,0]]"),
       "trailing characters"},
      {"dma of five values", bus_with("dma", "[[0,0,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0]]"),
       "invalid length 5, expected struct Dma with 6 elements"},
      {"dma count over 16 bits", bus_with("dma", "[[0,0,65536,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0]]"),
       "invalid value: integer `65536`, expected u16"},
      {"unknown phase", bus_with("vphase", "\"Vblank\""), "unknown variant `Vblank`, expected `Hblank` or `LineEnd`"},
      {"phase as a number", bus_with("vphase", "1"), "expected value"},
      {"phase in object form", bus_with("vphase", "{\"Hblank\":null}"), "ok"},
      {"backup kind", bus_with("backup", "\"Flash\""),
       "unknown variant `Flash`, expected one of `None`, `Sram`, `Flash64`, `Flash128`, `Eeprom`"},
      {"flash state lower case", bus_with("flash", "[[],\"erase\",false,0,false]"),
       "unknown variant `erase`, expected one of `Ready`, `Cmd1`, `Cmd2`, `Erase`, `EraseCmd1`, `EraseCmd2`, "
       "`Write`, `Bank`"},
      {"flash state object form", bus_with("flash", "[[],{\"Erase\":null},false,0,false]"), "ok"},
      {"flash state object with 0", bus_with("flash", "[[],{\"Erase\":0},false,0,false]"),
       "invalid type: integer `0`, expected unit"},
      {"flash of four values", bus_with("flash", "[[],\"Ready\",false,0]"),
       "invalid length 4, expected struct Flash with 5 elements"},
      {"eeprom reading as a string", bus_with("eeprom", "[[],[],\"Reading\",false]"),
       "invalid type: unit variant, expected struct variant"},
      {"eeprom reading array form", bus_with("eeprom", "[[],[true],{\"Reading\":[8184,5]},false]"), "ok"},
      {"eeprom reading of one value", bus_with("eeprom", "[[],[],{\"Reading\":[8184]},false]"),
       "invalid length 1, expected struct variant EepromMode::Reading with 2 elements"},
      {"eeprom reading as a number", bus_with("eeprom", "[[],[],{\"Reading\":5},false]"),
       "invalid type: integer `5`, expected struct variant EepromMode::Reading"},
      {"eeprom bit as a number", bus_with("eeprom", "[[],[1],\"Idle\",false]"),
       "invalid type: integer `1`, expected a boolean"},
      {"fifo of one queue", bus_with("fifo", "[[1]]"), "invalid length 1, expected an array of length 2"},
      {"fifo sample of -129", bus_with("fifo", "[[-129],[]]"), "invalid value: integer `-129`, expected i8"},
      {"fifo_tap pair of one", bus_with("fifo_tap", "[[[1]],[]]"), "invalid length 1, expected a tuple of size 2"},
      {"hle_tap null", bus_with("hle_tap", "[null]"), "invalid type: null, expected f32"},
      {"hle_tap integer", bus_with("hle_tap", "[3]"), "ok"},
      {"misspelt null overlay", bus_with("pcm_overlay", "nul"), "expected ident"},
      {"overlay memory key in hex", bus_with("pcm_overlay", "{\"memory\":{\"0x10\":1},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "expected `\"`"},
      {"overlay memory key with a fraction", bus_with("pcm_overlay", "{\"memory\":{\"1.5\":1},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "expected `\"`"},
      {"overlay memory key with an exponent", bus_with("pcm_overlay", "{\"memory\":{\"1e3\":1},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "expected `\"`"},
      {"overlay memory key of letters", bus_with("pcm_overlay", "{\"memory\":{\"ab\":1},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "invalid value: expected key to be a number in quotes"},
      {"overlay without voices and source",
       bus_with("pcm_overlay", "{\"memory\":{\"50331652\":1,\"50331649\":2,\"50331652\":3},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "ok"},
      {"overlay without pending", bus_with("pcm_overlay", "{\"memory\":{},\"held\":[0,0],\"tap\":[[],[]]}"),
       "missing field `pending`"},
      {"overlay memory not an object", bus_with("pcm_overlay", "{\"memory\":[],\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "invalid type: sequence, expected a map"},
      {"overlay voices not an array", bus_with("pcm_overlay", "{\"memory\":{},\"voices\":{},\"pending\":[[],[]],\"held\":[0,0],\"tap\":[[],[]]}"),
       "invalid type: map, expected a sequence"},
      {"overlay array form of five", bus_with("pcm_overlay", "[{},[],[[],[]],[0,0],[[],[]]]"),
       "invalid length 5, expected struct PcmOverlay with 6 elements"},
      {"overlay tap entry of one", bus_with("pcm_overlay", "[{},[],[[],[]],[0,0],[[[0.5]],[]],null]"),
       "invalid length 1, expected a tuple of size 2"},
      {"voice of three values", bus_with("pcm_overlay", "[{},[[1,2,3]],[[],[]],[0,0],[[],[]],null]"),
       "invalid length 3, expected struct PcmVoice with 4 elements"},
      {"one square", bus_with("apu", "{\"sq\":[[false,0,0,0,0,[0,false,0,0],0,false,0,false,0,0]]}"),
       "invalid length 1, expected an array of length 2"},
      {"square duty 4 reads", bus_with("apu", "[[[false,4,0,0,0,[0,false,0,0],0,false,0,false,0,0],[false,0,0,0,0,[0,false,0,0],0,false,0,false,0,0]],false,0,0,0,0,false,false,0,0,[0,false,0,0],0,false,0]"),
       "ok"},
      {"envelope of three values", bus_with("apu", "[[[false,0,0,0,0,[0,false,0],0,false,0,false,0,0]]]"),
       "invalid length 3, expected struct Envelope with 4 elements"},
      {"apu of 13 values", bus_with("apu", "[[[false,0,0,0,0,[0,false,0,0],0,false,0,false,0,0],[false,0,0,0,0,[0,false,0,0],0,false,0,false,0,0]],false,0,0,0,0,false,false,0,0,[0,false,0,0],0,false]"),
       "invalid length 13, expected struct Apu with 14 elements"},
      {"apu as a string", bus_with("apu", "\"x\""), "invalid type: string \"x\", expected struct Apu"},
      {"regs of 15", "{\"cpu\":{\"regs\":" + array_of(15) + "}}", "invalid length 15, expected an array of length 16"},
      {"regs of 17", "{\"cpu\":{\"regs\":" + array_of(17) + "}}", "trailing characters"},
      {"bank_r13 of 5", "[[" + array_of(16) + ",0,null," + array_of(5) + "]]", "invalid length 5, expected an array of length 6"},
      {"cpu array of seven", "[[" + array_of(16) + ",0,null," + array_of(6) + "," + array_of(6) + "," + array_of(6) + "," + array_of(5) + "]]",
       "invalid length 7, expected struct Cpu with 8 elements"},
      {"cpu without branch", "{\"cpu\":{\"regs\":" + array_of(16) + ",\"cpsr\":0,\"bank_r13\":" + array_of(6) +
                                 ",\"bank_r14\":" + array_of(6) + ",\"spsr\":" + array_of(6) + ",\"usr_r8_12\":" + array_of(5) +
                                 ",\"fiq_r8_12\":" + array_of(5) + "}}",
       "missing field `bus`"},
      {"bus as a number", "{\"bus\":1}", "invalid type: integer `1`, expected struct MemMap"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.text), c.expected) << c.what;
}

// Array forms of the bus by the count of their values: each value read from
// the small machine's own array form.
TEST(SnapshotJson, BusArrayFormCounts) {
  Machine m = small_machine();
  m.bus.hle_tap = {0.5f};
  // Build the array form from the written object by key order.
  const std::string text = json::to_json(m.bus);
  std::vector<std::string> values;
  {
    json::Reader r(text);
    EXPECT_TRUE(r.begin_object({}));
    std::string_view key;
    while (r.next_member()) {
      ASSERT_TRUE(r.key(key));
      ASSERT_TRUE(r.colon());
      r.peek();
      // Offsets before and after skip_value cut out the member's raw text, nested arrays and
      // objects included.
      const std::size_t from = r.offset();
      ASSERT_TRUE(r.skip_value());
      values.push_back(text.substr(from, r.offset() - from));
    }
  }
  // An ASSERT because first(48) indexes this many values. A new bus field changes this number and
  // the counts in the messages below.
  ASSERT_EQ(values.size(), 48u);
  auto first = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + values[i];
    return s + "]";
  };
  auto bus_outcome = [](const std::string& t) {
    const std::string full = outcome<MemMap>(t);
    // When there is no position, as in "ok", find gives npos and substr keeps the whole string.
    return full.substr(0, full.find(" at line "));
  };
  EXPECT_EQ(bus_outcome(first(48)), "ok");
  EXPECT_EQ(bus_outcome(first(47)), "invalid length 47, expected struct MemMap with 48 elements");
  // Forty values yet length 41: in the order small_machine sets the fields, the 41st is
  // pcm_overlay, which may be absent. It is passed over, and the error falls on the next one,
  // hle_tap.
  EXPECT_EQ(bus_outcome(first(40)), "invalid length 41, expected struct MemMap with 48 elements");
  // The closing bracket is cut off and a 49th value added; the line after adds just a comma, which
  // gets a message of its own.
  EXPECT_EQ(bus_outcome(first(48).substr(0, first(48).size() - 1) + ",0]"), "trailing characters");
  EXPECT_EQ(bus_outcome(first(48).substr(0, first(48).size() - 1) + ",]"), "trailing comma");
}

// --- Hostile snapshots ----------------------------------------------------

// A running checkerboard machine's snapshot with one bus member replaced; read
// back, given its image and checked as the replay loader does.
std::string check_hostile(const std::string& key, const std::string& value) {
  // Built once and shared by all calls, since running nine frames for each case would be slow.
  // Both are const, so one case cannot affect the next.
  static const Machine source = checkerboard_at(9, 1500);
  static const std::string text = json::to_json(source);
  // Parsed anew on each call, so a replaced member does not carry over.
  auto doc = json::parse(text).value();
  json::Value* member = doc.find("bus")->find(key);
  EXPECT_NE(member, nullptr) << key;
  *member = json::parse(value).value();
  auto read = json::from_json<Machine>(json::to_compact_text(doc));
  if (!read) return read.error().message;
  // The image has to be in before the check: without it the bus is refused whatever the replaced
  // member holds.
  read->bus.rom = source.bus.rom;
  // The length comes from the source machine and not from the snapshot, so a changed
  // cartridge_rom_len is measured against an independent value.
  const auto checked = read->bus.validate_snapshot(source.bus.cartridge_rom_len);
  return checked ? "ok" : checked.error().message;
}

std::string repeat(std::string_view item, std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    // The item is copied as it stands and may itself be an array, such as `[1,512]`.
    s += item;
  }
  return s + "]";
}

TEST(SnapshotJson, HostileSnapshotsAreRefusedNamingTheField) {
  const std::string sq = "[false,0,0,0,0,[0,false,0,0],0,false,0,false,0,0]";
  // Closes an overlay object begun in the cases, so it starts with a comma and ends with the
  // brace.
  const std::string overlay_tail = ",\"held\":[0,0],\"tap\":[[],[]]}";
  // Each row is two pairs: the member's key and new value, then an unused empty string and the
  // expected message. Several sizes lie one above a round figure: 33 queued samples, 0x10001 tap
  // entries, 38401 pixels for a screen of 240 x 160 = 38400. Others have the right form but
  // contradict the machine, such as a null eeprom or next_event of 0.
  const std::pair<const char*, std::string> cases[][2] = {
      {{"fifo", "[" + repeat("1", 33) + ",[]]"}, {"", "Invalid replay machine state: fifo"}},
      {{"fifo_tap", "[" + repeat("[1,512]", 0x10001) + ",[]]"}, {"", "Invalid replay machine state: fifo_tap"}},
      {{"audio_buf", repeat("0", 0x20001)}, {"", "Invalid replay machine state: audio_buf"}},
      {{"psg_tap", repeat("0", 0x20001)}, {"", "Invalid replay machine state: psg_tap"}},
      {{"hle_tap", repeat("0.5", 0x20001)}, {"", "Invalid replay machine state: hle_tap"}},
      {{"ewram", repeat("0", 100)}, {"", "Invalid replay machine state: ewram"}},
      {{"framebuffer", repeat("0", 38401)}, {"", "Invalid replay machine state: framebuffer"}},
      {{"sram", "[]"}, {"", "Invalid replay machine state: sram"}},
      {{"eeprom", "[" + repeat("255", 8192) + "," + repeat("true", 82) + ",\"Idle\",false]"},
       {"", "Invalid replay machine state: eeprom"}},
      {{"eeprom", "[" + repeat("255", 8192) + ",[],{\"Reading\":{\"addr\":8192,\"bit\":0}},false]"},
       {"", "Invalid replay machine state: eeprom"}},
      {{"eeprom", "[" + repeat("255", 8192) + ",[],{\"Reading\":{\"addr\":8184,\"bit\":69}},false]"},
       {"", "Invalid replay machine state: eeprom"}},
      {{"eeprom", "[" + repeat("255", 100) + ",[],\"Idle\",false]"}, {"", "Invalid replay machine state: eeprom"}},
      {{"eeprom", "null"}, {"", "Invalid replay machine state: eeprom"}},
      {{"next_event", "0"}, {"", "Invalid replay machine state: next_event"}},
      {{"audio_cursor", "18446744073709551615"}, {"", "Invalid replay machine state: audio_cursor"}},
      {{"timers", "[[0,128,0,18446744073709551615],[0,0,0,0],[0,0,0,0],[0,0,0,0]]"},
       {"", "Invalid replay machine state: timers"}},
      {{"apu", "[[" + sq + ",[false,4,0,0,0,[0,false,0,0],0,false,0,false,0,0]],false,0,0,0,0,false,false,0,0,[0,false,0,0],0,false,0]"},
       {"", "Invalid replay machine state: apu"}},
      {{"pcm_overlay", "{\"memory\":{},\"pending\":[" + repeat("0", 40) + ",[]]" + overlay_tail},
       {"", "Invalid replay machine state: pcm_overlay"}},
      {{"pcm_overlay", "{\"memory\":{},\"voices\":" + repeat("[134217744,0,1,256]", 17) + ",\"pending\":[[],[]]" + overlay_tail},
       {"", "Invalid replay machine state: pcm_overlay"}},
      {{"cartridge_rom_len", "1"}, {"", "Invalid replay machine state: cartridge_rom_len"}},
      {{"real_bios", "true"}, {"", "Invalid replay machine state: real_bios"}},
      // Widths are the reader's business.
      {{"dma", "[[0,0,65536,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0],[0,0,0,0,0,0]]"},
       {"", "invalid value: integer `65536`, expected u16 at line 1 column "}},
  };
  for (const auto& c : cases) {
    const auto& [key, value] = c[0];
    const std::string& expected = c[1].second;
    // Only the beginning is compared, because a reader's message ends in a column number that
    // depends on the snapshot's length.
    const std::string got = check_hostile(key, value);
    // The value is cut to 80 characters, as some of them run to more than a hundred thousand
    // items.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << key << " = " << value.substr(0, 80);
  }
  // The untouched snapshot passes, so each refusal above is the mutation's.
  EXPECT_EQ(check_hostile("keys", "1023"), "ok");
}

}  // namespace
}  // namespace gba
