// The guest game's own menu sound, taken from the cartridge and decoded into
// a clip of 65536 Hz stereo 16-bit values for the audio queue's clip slot.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "src/common/error.h"

namespace corvanta {

// The little-endian word at a cartridge offset, or "Truncated menu sound".
Result<std::uint32_t> read_menu_sound_word(std::span<const std::uint8_t> image, std::uint64_t offset);

// Interleaved left, right (both equal) values: each source sample x 32,
// held until the next one is due (no interpolation). Fails with "Menu sound
// requires USA KQVE ROM", "Truncated menu sound", "Invalid menu sound
// pointer", "Unsupported menu sound encoding", "Invalid menu sound format"
// or "Truncated menu PCM".
Result<std::vector<std::int16_t>> decode_menu_sound(std::span<const std::uint8_t> image);

}  // namespace corvanta
