// The menu sound decoded from the cartridge's table on synthetic images, and
// heard through the sound device (SDL's disk driver) at the guest's volume.
#include "src/audio/menu_sound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gba-core/src/mem.h"
#include "src/desktop/desktop.h"
#include "src/game/guest_ram.h"
#include "src/runner/play_mode.h"
#include "tests/support/desktop_fixture.h"
#include "tests/support/game_cartridge.h"
#include "tests/support/sound_tables.h"

namespace corvanta {
namespace {

using testing::PcmSound;

// The refusal cases patch the sound's header relative to this address: the pitch is at +4, the
// length at +12, and the samples start at +16.
constexpr std::uint32_t kAt = 0xD00000;  // where the synthetic images keep the sound, after its pointer

std::vector<std::uint8_t> image_with(const PcmSound& sound, std::size_t size = testing::kCartridgeSize) {
  testing::CartridgeLayout layout;
  layout.size = size;
  testing::add_menu_sound(layout, kAt, sound);
  return testing::build_cartridge(layout);
}

TEST(MenuSound, DecodesHeldSamplesAtTheOutputRate) {
  struct Case {
    const char* name;
    PcmSound sound;
    std::size_t frames;
  };
  // The pitch is the rate in Hz times 1024 and the output runs at 65536 frames a second, so the
  // frame count is samples * 65536 / rate, rounded up: one sample at 4000 Hz gives 16.384, hence
  // 17. 49153023 is the highest pitch that still means 48000 Hz.
  const Case cases[] = {
      {"4000 Hz, one sample", {4096000, {5}}, 17},
      {"48000 Hz", {49153023, std::vector<std::int8_t>(3, 1)}, 5},
      {"8000 Hz, 1000 samples", {8192000, testing::sine_samples(1000, 37, 120)}, 8192},
      {"65536 samples", {8192000, std::vector<std::int8_t>(65536, -1)}, 536871},
  };
  for (const auto& c : cases) {
    auto clip = decode_menu_sound(image_with(c.sound));
    ASSERT_TRUE(clip) << c.name << ": " << clip.error().message;
    ASSERT_EQ(clip->size(), 2 * c.frames) << c.name;
    const std::uint64_t rate = c.sound.pitch >> 10;
    for (std::size_t i = 0; i < c.frames; ++i) {
      // A sample is held, not interpolated: at 4000 Hz frame 16 still reads index 64000 >> 16 = 0.
      // The factor 32 scales the 8-bit sample.
      const std::int16_t v = static_cast<std::int16_t>(c.sound.samples[i * rate >> 16] * 32);
      ASSERT_EQ((*clip)[2 * i], v) << c.name << " frame " << i;
      ASSERT_EQ((*clip)[2 * i + 1], v) << c.name << " frame " << i;
    }
  }
  // The extremes of the byte range.
  auto clip = decode_menu_sound(image_with({32768 << 10, {-128, 127}}));
  ASSERT_TRUE(clip);
  EXPECT_EQ(*clip, (std::vector<std::int16_t>{-4096, -4096, -4096, -4096, 4064, 4064, 4064, 4064}));
}

TEST(MenuSound, RefusedImages) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    std::string error;
  };
  auto patched = [](std::vector<std::uint8_t> image, std::uint32_t at, std::uint32_t word) {
    // The word is stored low byte first. The image is a copy, so good stays unchanged for the
    // other cases.
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
    return image;
  };
  const auto good = image_with({8192000, {1, 2, 3, 4}});
  std::vector<std::uint8_t> other_code = good;
  other_code[0xAF] = 'J';
  // The cuts and values sit on the edges: 175 bytes stop just before the last code byte at 0xAF,
  // and 0xCA75CF leaves three of the pointer's four bytes. 49153024 >> 10 is 48001 and 4095999 >>
  // 10 is 3999, each just outside the accepted rates.
  const Case cases[] = {
      {"175 bytes", std::vector<std::uint8_t>(good.begin(), good.begin() + 175), "Menu sound requires USA KQVE ROM"},
      {"other game code", other_code, "Menu sound requires USA KQVE ROM"},
      {"ends inside the pointer", std::vector<std::uint8_t>(good.begin(), good.begin() + 0xCA75CF),
       "Truncated menu sound"},
      {"pointer below the cartridge", patched(good, 0xCA75CC, 0x03000000), "Invalid menu sound pointer"},
      {"pointer past the image", patched(good, 0xCA75CC, 0x09000000), "Truncated menu sound"},
      {"encoded header", patched(good, kAt, 0x00010000), "Unsupported menu sound encoding"},
      {"pitch 48000 Hz + 1", patched(good, kAt + 4, 49153024), "Invalid menu sound format"},
      {"pitch below 4000 Hz", patched(good, kAt + 4, 4095999), "Invalid menu sound format"},
      {"length 0", patched(good, kAt + 12, 0), "Invalid menu sound format"},
      {"length 65537", patched(good, kAt + 12, 65537), "Invalid menu sound format"},
      {"ends inside the samples", std::vector<std::uint8_t>(good.begin(), good.begin() + kAt + 16 + 3),
       "Truncated menu PCM"},
      {"ends inside the header", std::vector<std::uint8_t>(good.begin(), good.begin() + kAt + 14),
       "Truncated menu sound"},
  };
  for (const auto& c : cases) {
    auto clip = decode_menu_sound(c.image);
    ASSERT_FALSE(clip) << c.name;
    EXPECT_EQ(clip.error().message, c.error) << c.name;
  }
  // The last sample may be the last byte of the image; nothing after it is needed.
  EXPECT_TRUE(decode_menu_sound(std::vector<std::uint8_t>(good.begin(), good.begin() + kAt + 16 + 4)));
}

TEST(MenuSound, GameCartridgeCarriesItsTable) {
  auto clip = decode_menu_sound(testing::build_game_cartridge());
  ASSERT_TRUE(clip) << clip.error().message;
  const auto sound = testing::game_menu_sound();
  // 800 * 65536 / 16000 is 3276.8, rounded up to 3277 frames.
  ASSERT_EQ(clip->size(), 2u * 3277);  // 800 samples at 16000 Hz
  for (std::size_t i = 0; i < 3277; ++i) ASSERT_EQ((*clip)[2 * i], sound.samples[i * 16000 >> 16] * 32) << i;
}

TEST(MenuSound, DemoCartridgeCarriesASquareTone) {
  std::ifstream in(std::string(CORVANTA_FIXTURE_DIR) + "/demo.gba", std::ios::binary);
  const std::vector<std::uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto clip = decode_menu_sound(image);
  ASSERT_TRUE(clip) << clip.error().message;
  ASSERT_EQ(clip->size(), 2u * 1967);  // 480 samples at 16000 Hz
  for (std::size_t i = 0; i < 1967; ++i) {
    // The sign changes every 8 samples, a cycle of 16 samples or 1000 Hz at this rate; 2048 is a
    // sample of 64 times 32.
    const std::size_t k = i * 16000 >> 16;
    ASSERT_EQ((*clip)[2 * i], (k / 8) % 2 ? -2048 : 2048) << i;
  }
}

class MenuSoundDevice : public testing::DesktopTest {};

TEST_F(MenuSoundDevice, HeardAtTheGuestsEffectVolume) {
  // The two variables below must be set before the desktop is opened, because SDL chooses its
  // driver when audio is initialised.
  const auto raw = dir_ / "device.raw";
  ::setenv("SDL_AUDIODRIVER", "disk", 1);
  ::setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
  auto image = testing::build_game_cartridge();
  auto clip = decode_menu_sound(image);
  ASSERT_TRUE(clip) << clip.error().message;
  std::vector<std::int16_t> expected;
  // The division truncates towards zero, as the mixer's does; any other rounding would break the
  // exact comparison at the end.
  for (std::int16_t v : *clip) expected.push_back(static_cast<std::int16_t>(v * 1 / 4));  // setting 1: a quarter
  {
    // The desktop lives only inside this block, so it is gone before the recording is read back.
    auto desktop = open();
    ASSERT_TRUE(desktop);
    ASSERT_TRUE(desktop->audio);
    install_menu_sound(*desktop, image);
    // The guest's own effect-volume setting, 1 of 0..3.
    gba::MemMap bus = gba::MemMap::create({});
    ASSERT_TRUE(guest::ewram_write<std::uint8_t>(bus.ewram, 0x020003E4, 1));
    ASSERT_TRUE(guest::ewram_write<std::uint8_t>(bus.ewram, 0x02010C61, 1));
    // The sync comes before the start so that the clip plays at setting 1 from its first value.
    sync_guest_settings(*desktop, bus);
    EXPECT_EQ(desktop->menu_volume, 1);
    // The clip's 3277 frames last about 50 ms, so the wait below also leaves time for the silence
    // after it.
    play_menu_sound(*desktop);
    // The disk driver writes a 2048-frame buffer about every 31 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::int16_t> heard(bytes.size() / 2);
  std::memcpy(heard.data(), bytes.data(), heard.size() * 2);
  // Silence until the clip starts, then the clip at a quarter, then silence.
  const auto first = std::ranges::find_if(heard, [](std::int16_t v) { return v != 0; });
  const auto first_expected = std::ranges::find_if(expected, [](std::int16_t v) { return v != 0; });
  ASSERT_NE(first, heard.end());
  // The quartered clip may itself begin with zeros, which cannot be told from the silence before
  // it, so their number is taken off: a first nonzero value at index 4100, against index 2 in the
  // clip, gives a start of 4098.
  const auto start = (first - heard.begin()) - (first_expected - expected.begin());
  ASSERT_GE(start, 0);
  // This bound keeps the comparison below from running past the end of the recording.
  ASSERT_GE(heard.size(), static_cast<std::size_t>(start) + expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin() + start));
  EXPECT_TRUE(std::all_of(heard.begin() + start + static_cast<std::ptrdiff_t>(expected.size()), heard.end(),
                          [](std::int16_t v) { return v == 0; }));
}

}  // namespace
}  // namespace corvanta
