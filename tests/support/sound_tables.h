// The guest's sound data in a synthetic cartridge description: the menu
// sound's PCM header and pointer, the sound-effect table with its PCM
// headers and the effect-volume shift table. Each helper adds byte runs to
// CartridgeLayout::data at the cartridge offsets the game uses.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/cartridge_builder.h"

namespace corvanta::testing {

// A PCM sound: header (type 0, pitch = rate x 1024, loop start 0, length)
// followed by its signed 8-bit samples.
struct PcmSound {
  std::uint32_t pitch = 8000 << 10;
  std::vector<std::int8_t> samples;
};

std::vector<std::uint8_t> pcm_bytes(const PcmSound& sound);

// Cartridge offsets of the tables.
inline constexpr std::uint32_t kMenuSoundPointer = 0xCA75CC;
inline constexpr std::uint32_t kSoundEffectTable = 0xCA74DC;  // sound numbers 201..472
inline constexpr std::uint32_t kEffectVolumeShifts = 0xCA665C;

// The menu sound at cartridge offset `at`, its address in the pointer word.
void add_menu_sound(CartridgeLayout& layout, std::uint32_t at, const PcmSound& sound);

// Sound number `number` (201..472) at cartridge offset `at`.
void add_sound_effect(CartridgeLayout& layout, std::uint32_t number, std::uint32_t at, const PcmSound& sound);

// The right shift per effect-volume setting value.
void add_effect_volume_shifts(CartridgeLayout& layout, const std::vector<std::uint8_t>& shifts);

// The game cartridge's sound section: the menu sound (kGameMenuSound) at
// kGameMenuSoundAt and the effect-volume shifts 0..8 by setting.
inline constexpr std::uint32_t kGameMenuSoundAt = 0xD80000;
PcmSound game_menu_sound();
void add_game_sounds(CartridgeLayout& layout);

// `count` samples of a sine of `period` samples at amplitude `amplitude`.
std::vector<std::int8_t> sine_samples(std::size_t count, double period, double amplitude);

}  // namespace corvanta::testing
