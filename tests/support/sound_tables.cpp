/*
 * Turns PCM sounds into byte runs queued on a CartridgeLayout: pcm_bytes serialises a sound, and
 * the add functions pair that run with a pointer word. Nothing here checks runs for overlap, so
 * callers choose offsets that keep them apart.
 */
#include "tests/support/sound_tables.h"

#include <cmath>
#include <numbers>

#include "src/common/saturate.h"

namespace corvanta::testing {

std::vector<std::uint8_t> pcm_bytes(const PcmSound& sound) {
  // The length word counts samples only, without the 16 header bytes.
  auto bytes = words_le({0, sound.pitch, 0, static_cast<std::uint32_t>(sound.samples.size())});
  for (std::int8_t s : sound.samples) bytes.push_back(static_cast<std::uint8_t>(s));
  return bytes;
}

void add_menu_sound(CartridgeLayout& layout, std::uint32_t at, const PcmSound& sound) {
  layout.data.emplace_back(at, pcm_bytes(sound));
  // This word lies inside the effect table: (0xCA75CC - 0xCA74DC) / 4 + 201 = 261, so
  // add_sound_effect with number 261 targets it too.
  layout.data.emplace_back(kMenuSoundPointer, words_le({0x08000000 + at}));
}

void add_sound_effect(CartridgeLayout& layout, std::uint32_t number, std::uint32_t at, const PcmSound& sound) {
  layout.data.emplace_back(at, pcm_bytes(sound));
  // Number 203 gives 0xCA74DC + 8 = 0xCA74E4; a number below 201 would wrap, being unsigned.
  layout.data.emplace_back(kSoundEffectTable + 4 * (number - 201), words_le({0x08000000 + at}));
}

void add_effect_volume_shifts(CartridgeLayout& layout, const std::vector<std::uint8_t>& shifts) {
  layout.data.emplace_back(kEffectVolumeShifts, shifts);
}

PcmSound game_menu_sound() {
  // 50 ms of a 1 kHz tone at 16 kHz.
  return {16000 << 10, sine_samples(800, 16, 100)};
}

void add_game_sounds(CartridgeLayout& layout) {
  add_menu_sound(layout, kGameMenuSoundAt, game_menu_sound());
  add_effect_volume_shifts(layout, {0, 1, 2, 3, 4, 5, 6, 7, 8});
}

std::vector<std::int8_t> sine_samples(std::size_t count, double period, double amplitude) {
  std::vector<std::int8_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double v = amplitude * std::sin(2 * std::numbers::pi * static_cast<double>(i) / period);
    out[i] = saturating_cast<std::int8_t>(v, Rounding::Nearest);
  }
  return out;
}

}  // namespace corvanta::testing
