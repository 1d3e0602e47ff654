/*
 * Finds the menu sound's PCM header through a fixed pointer in the cartridge image, checks its
 * fields before using them, and brings the 8-bit samples to 65536 Hz by repeating them.
 */
#include "src/audio/menu_sound.h"

#include "src/game/guest_ram.h"

namespace corvanta {

namespace {

constexpr std::uint64_t kHeaderPointer = 0xCA75CC;  // cartridge offset of the PCM header's address
constexpr std::uint64_t kOutputRate = 65536;
constexpr std::uint32_t kMinPitch = 4000 << 10;   // pitch = sample rate x 1024
constexpr std::uint32_t kMaxPitch = (48001 << 10) - 1;
constexpr std::uint32_t kMaxLength = 65536;

}  // namespace

Result<std::uint32_t> read_menu_sound_word(std::span<const std::uint8_t> image, std::uint64_t offset) {
  auto word = guest::load_le<std::uint32_t>(image, offset);
  if (!word) return fail("Truncated menu sound");
  return *word;
}

Result<std::vector<std::int16_t>> decode_menu_sound(std::span<const std::uint8_t> image) {
  if (!guest::is_usa_cartridge(image)) return fail("Menu sound requires USA KQVE ROM");
  auto pointer = read_menu_sound_word(image, kHeaderPointer);
  if (!pointer) return std::unexpected(pointer.error());
  // A smaller address would wrap around in the subtraction below.
  if (*pointer < guest::kCartridgeBase) return fail("Invalid menu sound pointer");
  const std::uint64_t header = *pointer - guest::kCartridgeBase;
  auto kind = read_menu_sound_word(image, header);
  if (!kind) return std::unexpected(kind.error());
  if (*kind != 0) return fail("Unsupported menu sound encoding");
  auto pitch = read_menu_sound_word(image, header + 4);
  if (!pitch) return std::unexpected(pitch.error());
  auto length = read_menu_sound_word(image, header + 12);
  if (!length) return std::unexpected(length.error());
  // The pitch limits keep the rate within 4000 to 48000, so the divisions below never see zero,
  // and with the length limit they bound the size of the clip.
  if (*pitch < kMinPitch || *pitch > kMaxPitch || *length < 1 || *length > kMaxLength) {
    return fail("Invalid menu sound format");
  }
  const std::uint64_t samples = header + 16;
  if (samples + *length > image.size()) return fail("Truncated menu PCM");

  const std::uint64_t rate = *pitch >> 10;
  // Rounds up, so a last partial frame is kept. One sample at 48000 Hz gives 113535 / 48000 = 2
  // frames; both map to k = 0, and in general k stays below the length.
  const std::uint64_t frames = (std::uint64_t{*length} * kOutputRate + rate - 1) / rate;
  std::vector<std::int16_t> clip;
  clip.reserve(frames * 2);
  for (std::uint64_t i = 0; i < frames; ++i) {
    const std::uint64_t k = (i * rate) >> 16;
    // The extremes are -128 x 32 = -4096 and 127 x 32 = 4064, so the product fits 16 bits.
    const auto v = static_cast<std::int16_t>(static_cast<std::int8_t>(image[samples + k]) * 32);
    clip.push_back(v);
    clip.push_back(v);
  }
  return clip;
}

}  // namespace corvanta
