// Simultaneous sound effects on hand-built machine states over a synthetic
// cartridge carrying the sound-effect table: voice starts at the guest's
// sound request, the mix pass and the buffer moves, and an effect cut off by
// the guest heard beside its successor through Enhanced Output.
#include "src/audio/polyphonic_hooks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/audio/enhanced_audio.h"
#include "src/game/guest_ram.h"
#include "tests/support/sound_tables.h"
#include "tests/support/spectrum.h"

namespace corvanta {
namespace {

using testing::PcmSound;

// Addresses from 0x02000000 are external work RAM, from 0x03000000 internal work RAM and from
// 0x08000000 the cartridge. The poke helpers reach external work RAM only.
constexpr std::uint32_t kRequestByte = 0x020001DC;
constexpr std::uint32_t kRequestPc = 0x08034D72;
constexpr std::uint32_t kOwner = 0x02000F10;
constexpr std::uint32_t kVolumeSetting = 0x02010C61;
constexpr std::uint32_t kSlots = 0x02027344;
constexpr std::uint32_t kHeads = 0x02027EBC;
constexpr std::uint32_t kBufferA = 0x02027ECC;
constexpr std::uint32_t kBufferB = 0x02027ED0;
constexpr std::uint32_t kMixPassPc = 0x08032496;
constexpr std::uint32_t kA = 0x03001000;
constexpr std::uint32_t kB = 0x03001200;

// Slots are 44 (0x2C) bytes apart, so slot(1) is 0x02027370. These addresses also serve as the
// links from slot to slot, and 0 ends a chain.
constexpr std::uint32_t slot(unsigned k) { return kSlots + 44 * k; }
// Cartridge offset of sound number n's header in the synthetic images.
constexpr std::uint32_t sound_at(std::uint32_t n) { return 0x100000 + (n - 201) * 0x1000; }
// The samples follow a 16-byte header, so sample_of(201) is 0x08100010 and sample_of(202) is
// 0x08101010. This address is what identifies a sound in voices and slots.
constexpr std::uint32_t sample_of(std::uint32_t n) { return 0x08000000 + sound_at(n) + 16; }

// Sounds 201..220: 960 samples of value n - 200; 230 with header length
// 159, 231 with 480, 232 with 1000; 240 and 241 sines of 2400 samples.
// Volume shifts by setting: 0, 1, ..., 8, then 9.
gba::Machine sound_machine() {
  testing::CartridgeLayout layout;
  // Constant samples make a mix readable from a single value: an overlay value of 5 can be traced
  // to sounds 202 and 203 as 2 + 3.
  for (std::uint32_t n = 201; n <= 220; ++n) {
    testing::add_sound_effect(layout, n, sound_at(n),
                              {.samples = std::vector<std::int8_t>(960, static_cast<std::int8_t>(n - 200))});
  }
  // These lengths probe the rounding to passes of 160 samples: 159 is expected to give no voice,
  // 480 to stay whole and 1000 to become 960, six passes.
  for (std::uint32_t len : {159u, 480u, 1000u}) {
    const std::uint32_t n = len == 159 ? 230 : len == 480 ? 231 : 232;
    testing::add_sound_effect(layout, n, sound_at(n), {.samples = std::vector<std::int8_t>(len, 9)});
  }
  // The second argument is the period in samples. At 16384 Hz a period of 16 gives 1024 Hz and a
  // period of 5 gives 3276.8 Hz.
  testing::add_sound_effect(layout, 240, sound_at(240), {.samples = testing::sine_samples(2400, 16, 100)});
  testing::add_sound_effect(layout, 241, sound_at(241), {.samples = testing::sine_samples(2400, 5, 100)});
  // A voice's volume is expected to be 256 shifted right by the entry for the current setting:
  // shift 8 leaves 1, and shift 9 leaves 0, which starts no voice.
  testing::add_effect_volume_shifts(layout, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  gba::Machine m = gba::Machine::create(testing::build_cartridge(layout));
  m.bus.pcm_overlay.emplace();
  return m;
}

// A failed ASSERT returns from this helper alone: the test is marked as failed, but its caller
// runs on.
void poke32(gba::Machine& m, std::uint32_t a, std::uint32_t v) { ASSERT_TRUE(guest::ewram_write(m.bus.ewram, a, v)); }
void poke16(gba::Machine& m, std::uint32_t a, std::uint16_t v) { ASSERT_TRUE(guest::ewram_write(m.bus.ewram, a, v)); }
void poke8(gba::Machine& m, std::uint32_t a, std::uint8_t v) { ASSERT_TRUE(guest::ewram_write(m.bus.ewram, a, v)); }

// The guest's request of sound `number` as the hook sees it.
void request(gba::Machine& m, std::uint32_t number, std::uint32_t pc = kRequestPc) {
  // The byte, the owner word matching register 4, the sound number in register 1 and the program
  // counter must all be in place before the hook runs. The hook must still return the byte it
  // read.
  poke8(m, kRequestByte, 1);
  poke32(m, kOwner, 0x1234);
  m.cpu.regs[1] = number;
  m.cpu.regs[4] = 0x1234;
  m.cpu.regs[15] = pc;
  EXPECT_EQ(polyphonic_read8_hook(&m, kRequestByte), 1u);
}

std::vector<gba::PcmVoice>& voices(gba::Machine& m) { return m.bus.pcm_overlay->voices; }

TEST(VoiceStart, SoundRequests) {
  struct Case {
    const char* name;
    void (*act)(gba::Machine&);
    std::vector<gba::PcmVoice> expected;
  };
  const Case cases[] = {
      {"sound 201", [](gba::Machine& m) { request(m, 201); }, {{sample_of(201), 0, 960, 256}}},
      {"sound 200", [](gba::Machine& m) { request(m, 200); }, {}},
      {"sound 473", [](gba::Machine& m) { request(m, 473); }, {}},
      {"other owner",
       [](gba::Machine& m) {
         poke32(m, kOwner, 0x1234);
         m.cpu.regs[1] = 201;
         m.cpu.regs[4] = 0x1235;
         m.cpu.regs[15] = kRequestPc;
         poke8(m, kRequestByte, 1);
         polyphonic_read8_hook(&m, kRequestByte);
       },
       {}},
      {"other code position", [](gba::Machine& m) { request(m, 201, kRequestPc + 2); }, {}},
      {"request byte 0",
       [](gba::Machine& m) {
         request(m, 201);
         voices(m).clear();
         poke8(m, kRequestByte, 0);
         polyphonic_read8_hook(&m, kRequestByte);
       },
       {}},
      {"length 159", [](gba::Machine& m) { request(m, 230); }, {}},
      {"length 480", [](gba::Machine& m) { request(m, 231); }, {{sample_of(231), 0, 480, 256}}},
      {"length 1000", [](gba::Machine& m) { request(m, 232); }, {{sample_of(232), 0, 960, 256}}},
      {"no sound in the table", [](gba::Machine& m) { request(m, 300); }, {}},
      {"volume setting 8", [](gba::Machine& m) { poke8(m, kVolumeSetting, 8); request(m, 201); },
       {{sample_of(201), 0, 960, 1}}},
      {"volume shift 9", [](gba::Machine& m) { poke8(m, kVolumeSetting, 9); request(m, 201); }, {}},
      {"restart while playing",
       [](gba::Machine& m) {
         request(m, 201);
         request(m, 202);
         // Moves sound 201 on so that its restart is visible: the voice must return to position 0,
         // go behind 202 and not appear twice.
         voices(m)[0].position = 320;
         request(m, 201);
       },
       {{sample_of(202), 0, 960, 256}, {sample_of(201), 0, 960, 256}}},
      {"seventeen sounds",
       [](gba::Machine& m) {
         // Sixteen voices are kept: with the seventeenth request the oldest, 201, drops out, and
         // 202 to 217 remain in request order.
         for (std::uint32_t n = 201; n <= 217; ++n) request(m, n);
       },
       [] {
         std::vector<gba::PcmVoice> v;
         for (std::uint32_t n = 202; n <= 217; ++n) v.push_back({sample_of(n), 0, 960, 256});
         return v;
       }()},
  };
  for (const auto& c : cases) {
    gba::Machine m = sound_machine();
    c.act(m);
    EXPECT_EQ(voices(m), c.expected) << c.name;
  }
  // Without an overlay the hook is the plain read.
  gba::Machine m = sound_machine();
  m.bus.pcm_overlay.reset();
  request(m, 201);
  EXPECT_FALSE(m.bus.pcm_overlay);
}

// A queue-0 channel slot playing sound `number` from sample `position`.
void channel(gba::Machine& m, unsigned k, std::uint32_t number, std::uint32_t next, std::uint32_t position = 0) {
  poke32(m, slot(k), sample_of(number));
  // Positions carry 8 fraction bits: sample 160 is stored as 40960.
  poke32(m, slot(k) + 4, position << 8);
  poke16(m, slot(k) + 8, 256);
  poke32(m, slot(k) + 0x0C, 960);
  poke32(m, slot(k) + 0x10, 2000);
  poke32(m, slot(k) + 0x18, 0x4000);
  poke8(m, slot(k) + 0x21, 0);
  poke32(m, slot(k) + 0x24, next);
}

void mix_pass(gba::Machine& m) {
  m.cpu.regs[15] = kMixPassPc;
  polyphonic_read32_hook(&m, kHeads);
}

float overlay_at(gba::Machine& m, std::uint32_t address) {
  const auto& memory = m.bus.pcm_overlay->memory;
  const auto it = memory.find(address);
  // -999 lies outside the sums used here, so an address without an entry can be told from one
  // rendered as 0.
  return it == memory.end() ? -999.0f : it->second;
}

TEST(MixPass, RendersWhatTheGuestLeavesOut) {
  struct Case {
    const char* name;
    void (*set_up)(gba::Machine&);
    float expected;  // buffer A's first overlay value: the sum of the rendered sounds' values
  };
  // The guest plays the queue's head itself, so the head adds nothing, yet zeros are still written
  // for it. Slots behind it and voices with another sample are added, and a sample held by both a
  // voice and a slot counts once.
  const Case cases[] = {
      {"head only", [](gba::Machine& m) { channel(m, 0, 201, 0); }, 0.0f},
      {"one behind the head", [](gba::Machine& m) { channel(m, 0, 201, slot(1)); channel(m, 1, 202, 0); }, 2.0f},
      {"a circle is walked once",
       [](gba::Machine& m) {
         // Slot 2 links back to slot 0. One walk gives 2 + 3 = 5; the walk must stop on meeting
         // the head again, or it would go round without end.
         channel(m, 0, 201, slot(1));
         channel(m, 1, 202, slot(2));
         channel(m, 2, 203, slot(0));
       },
       5.0f},
      {"same sample as the head", [](gba::Machine& m) { channel(m, 0, 201, slot(1)); channel(m, 1, 201, 0); }, 0.0f},
      {"same sample as a voice",
       [](gba::Machine& m) {
         request(m, 202);
         channel(m, 0, 201, slot(1));
         channel(m, 1, 202, 0);
       },
       2.0f},
      {"flag bit 4 set",
       [](gba::Machine& m) {
         channel(m, 0, 201, slot(1));
         channel(m, 1, 202, 0);
         poke8(m, slot(1) + 0x21, 0x10);
       },
       0.0f},
      {"volume 0",
       [](gba::Machine& m) {
         channel(m, 0, 201, slot(1));
         channel(m, 1, 202, 0);
         poke16(m, slot(1) + 8, 0);
       },
       0.0f},
      {"half volume",
       [](gba::Machine& m) {
         channel(m, 0, 201, slot(1));
         channel(m, 1, 204, 0);
         poke16(m, slot(1) + 8, 128);
       },
       2.0f},
      {"a voice the guest cut off", [](gba::Machine& m) { request(m, 203); channel(m, 0, 201, 0); }, 3.0f},
      {"a voice the guest plays", [](gba::Machine& m) { request(m, 201); channel(m, 0, 201, 0); }, 0.0f},
  };
  for (const auto& c : cases) {
    gba::Machine m = sound_machine();
    poke32(m, kBufferA, kA);
    poke32(m, kBufferB, kB);
    poke32(m, kHeads, slot(0));
    c.set_up(m);
    mix_pass(m);
    // A pass covers 160 values from offset 0x40 of the buffer: the first and the last must hold
    // the sum, and the next address must have no entry.
    EXPECT_EQ(overlay_at(m, kA + 0x40), c.expected) << c.name;
    EXPECT_EQ(overlay_at(m, kA + 0x40 + 159), c.expected) << c.name;
    EXPECT_EQ(overlay_at(m, kA + 0x40 + 160), -999.0f) << c.name;
  }
}

TEST(MixPass, VoiceEndsWithinThePass) {
  gba::Machine m = sound_machine();
  poke32(m, kBufferA, kA);
  poke32(m, kBufferB, kB);
  request(m, 201);
  voices(m)[0].position = 860;  // 100 samples left
  mix_pass(m);
  EXPECT_EQ(overlay_at(m, kA + 0x40 + 99), 1.0f);
  // The 960 - 860 = 100 remaining samples fill offsets 0 to 99. The rest of the pass is written as
  // 0, not left absent, and the used-up voice is removed.
  EXPECT_EQ(overlay_at(m, kA + 0x40 + 100), 0.0f);
  EXPECT_TRUE(voices(m).empty());
}

TEST(MixPass, QueueTwoPlaysAtItsRateAgainstTheHead) {
  gba::Machine m = sound_machine();
  poke32(m, kBufferA, kA);
  poke32(m, kBufferB, kB);
  poke32(m, kHeads + 8, slot(5));
  channel(m, 5, 201, slot(6));
  channel(m, 6, 240, 0);
  poke32(m, slot(5) + 0x18, 0x8000);  // 128 buffer samples per pass
  poke32(m, slot(6) + 0x18, 0x4000);  // half the head's rate
  mix_pass(m);
  const auto sine = testing::sine_samples(2400, 16, 100);
  // At half rate each source sample is held for two buffer samples, without interpolation: offsets
  // 2 and 3 both give sine[1], and offset 127 gives sine[63].
  for (std::uint32_t i : {0u, 1u, 2u, 3u, 127u}) EXPECT_EQ(overlay_at(m, kB + 0x40 + i), sine[i / 2]) << i;
  EXPECT_EQ(overlay_at(m, kB + 0x40 + 128), -999.0f);
}

TEST(MixPass, KeepsOnlyTheTwoBufferWindows) {
  for (bool b_valid : {true, false}) {
    gba::Machine m = sound_machine();
    poke32(m, kBufferA, kA);
    poke32(m, kBufferB, b_valid ? kB : 0x02000000);
    auto& memory = m.bus.pcm_overlay->memory;
    // Marks both edges of each window: the first and last of its 0x140 bytes stay, and the
    // neighbours just outside are removed.
    for (std::uint32_t a : {kA - 1, kA, kA + 0x13F, kA + 0x140, kB - 1, kB, kB + 0x13F, kB + 0x140}) memory[a] = 1.0f;
    mix_pass(m);
    std::vector<std::uint32_t> kept;
    for (const auto& [a, v] : memory) {
      if (v == 1.0f) kept.push_back(a);
    }
    EXPECT_EQ(kept, b_valid ? (std::vector<std::uint32_t>{kA, kA + 0x13F, kB, kB + 0x13F})
                            : (std::vector<std::uint32_t>{kA, kA + 0x13F}))
        << b_valid;
  }
}

TEST(BufferMoves, OverlayFollowsTheGuestsCopies) {
  struct Case {
    const char* name;
    std::uint32_t pc, address, v, w;
    std::uint32_t first_moved, moved;  // destination and number of entries moved
  };
  // For B, v is the source offset and w the count. The count is capped at 64, so 100 moves 64, and
  // an offset of 257 moves nothing. The tail of A is 64 entries from offset 0xA0, whatever v and w
  // hold.
  const Case cases[] = {
      {"tail of A", 0x0803242E, kBufferA, 0, 0, kA, 64},
      {"B by 100", 0x0803244E, kBufferB, 100, 100, kB, 64},
      {"B by 10", 0x0803244E, kBufferB, 30, 10, kB, 10},
      {"B offset 257", 0x0803244E, kBufferB, 257, 10, kB, 0},
      {"B count 0", 0x0803244E, kBufferB, 30, 0, kB, 0},
  };
  for (const auto& c : cases) {
    gba::Machine m = sound_machine();
    poke32(m, kBufferA, kA);
    poke32(m, kBufferB, kB);
    poke32(m, 0x02027ED8, c.v);
    poke32(m, 0x02027EDC, c.w);
    auto& memory = m.bus.pcm_overlay->memory;
    const std::uint32_t from = c.pc == 0x0803242E ? kA + 0xA0 : kB + c.v;
    for (std::uint32_t i = 0; i < 64; i += 2) memory[from + i] = static_cast<float>(i + 1);
    const auto before = memory;
    m.cpu.regs[15] = c.pc;
    polyphonic_read32_hook(&m, c.address);
    // Moved entries take the source's value (0 where it has none); the rest stay.
    auto expected = before;
    // A gap in the source must overwrite its destination with 0; otherwise an older value there
    // would stay in the overlay.
    for (std::uint32_t i = 0; i < c.moved; ++i) expected[c.first_moved + i] = i % 2 == 0 ? static_cast<float>(i + 1) : 0.0f;
    EXPECT_EQ(memory, expected) << c.name;
  }
}

// The guest's own mix and the sound DMA, pass by pass: buffer A's 160
// samples at IWRAM kA + 0x40, played from there by DMA 1 into FIFO A at
// 16384 Hz. The guest plays the head slot of queue 0 only.
struct GuestDriver {
  gba::Machine m = sound_machine();
  std::vector<std::int16_t> output;
  Output out = Output::create();

  explicit GuestDriver(bool overlay) {
    if (!overlay) m.bus.pcm_overlay.reset();
    auto& bus = m.bus;
    bus.tap_channels = true;
    bus.write16(0x04000084, 0x80);
    bus.write16(0x04000082, 0x0B04);  // FIFO A at 100 % on both sides, timer 0
    // The timer counts from 0xFC00 to its overflow at 0x10000, which is 1024 cycles; 16777216 /
    // 1024 gives 16384 samples per second. The reload value goes in before the enable bit, because
    // the timer loads it on starting.
    bus.write16(0x04000100, 0xFC00);  // 1024 cycles per sample
    bus.write16(0x04000102, 0x80);
    poke32(m, kBufferA, kA);
    poke32(m, kBufferB, 0);
    poke32(m, kHeads, slot(0));
  }

  // The guest starts sound `number` on its one channel, cutting off the last.
  void play(std::uint32_t number) {
    // The voice starts together with the guest's channel on the same sample, so the overlay leaves
    // it out. Once the slot is given another sound, the older voice is the one left to render.
    request(m, number);
    channel(m, 0, number, 0);
  }

  void pass() {
    m.cpu.regs[15] = kMixPassPc;
    polyphonic_read32_hook(&m, kHeads);
    const std::uint32_t sample = *guest::ewram_word(m.bus.ewram, slot(0));
    const std::uint32_t position = *guest::ewram_word(m.bus.ewram, slot(0) + 4) >> 8;
    for (std::uint32_t i = 0; i < 160; ++i) {
      m.bus.iwram[kA + 0x40 + i - 0x03000000] = m.bus.rom.data()[sample - 0x08000000 + position + i];
    }
    poke32(m, slot(0) + 4, (position + 160) << 8);
    auto& bus = m.bus;
    // DMA 1 is switched off first: it takes over a new source address on the change from disabled
    // to enabled, so without this a pass would go on from the old address.
    bus.write16(0x040000C6, 0);
    bus.write32(0x040000BC, kA + 0x40);
    bus.write32(0x040000C0, 0x040000A0);
    bus.write16(0x040000C4, 4);
    bus.write16(0x040000C6, 0xB640);
    // 2560 steps of 64 cycles make 163840 cycles, the time that 160 samples take at 1024 cycles
    // each.
    for (int i = 0; i < 160 * 1024 / 64; ++i) bus.add_cycles(64);
    const auto samples = render_enhanced_audio(out, bus);
    output.insert(output.end(), samples.begin(), samples.end());
    bus.audio_buf.clear();
  }
};

TEST(SimultaneousEffects, EffectCutOffByTheGuestIsStillHeard) {
  // Sound 240 (1024 Hz) plays; three passes later the guest restarts its
  // channel with sound 241 (3276.8 Hz). With the overlay both are heard
  // afterwards; without it only the second.
  std::vector<std::int16_t> heard[2];
  for (bool overlay : {false, true}) {
    GuestDriver g(overlay);
    g.play(240);
    for (int p = 0; p < 3; ++p) g.pass();
    g.play(241);
    const std::size_t restart = g.output.size();
    // By the end sound 240 has run for 3 + 8 = 11 passes, 1760 of its 2400 samples, so it does not
    // end within the measurement.
    for (int p = 0; p < 8; ++p) g.pass();
    heard[overlay].assign(g.output.begin() + static_cast<std::ptrdiff_t>(restart) + 2 * 2048, g.output.end());
  }
  const double first_alone = testing::tone_power(heard[0], 0, 1024.0);
  const double second_alone = testing::tone_power(heard[0], 0, 3276.8);
  const double first = testing::tone_power(heard[1], 0, 1024.0);
  const double second = testing::tone_power(heard[1], 0, 3276.8);
  EXPECT_GT(second_alone, 1e4);
  EXPECT_LT(first_alone, second_alone * 1e-3);
  // Both effects at comparable strength, the second as loud as without the overlay.
  EXPECT_GT(first, second * 0.25);
  EXPECT_NEAR(second, second_alone, second_alone * 0.2);
}

}  // namespace
}  // namespace corvanta
