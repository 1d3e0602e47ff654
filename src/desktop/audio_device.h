// The sound device: opened once by the desktop, fed one frame of samples at a
// time through the audio queue, which SDL's audio thread drains. Every
// operation here takes the device lock for its whole body.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "src/audio/audio_queue.h"
#include "src/common/error.h"

namespace corvanta {

// The desired device: 65536 Hz, signed 16-bit little-endian, stereo, 2048
// sample frames per callback.
inline constexpr int kAudioRate = 65536;
inline constexpr int kAudioChannels = 2;
inline constexpr int kAudioFrames = 2048;
// The present step empties the queue when it holds more than this many
// bytes, before it queues the frame's samples.
inline constexpr std::uint32_t kAudioQueueLimit = 52'428;

struct AudioDevice {
  std::uint32_t id = 0;  // SDL_AudioDeviceID
  std::unique_ptr<AudioQueue> queue;

  AudioDevice() = default;
  AudioDevice(AudioDevice&& other) noexcept : id(std::exchange(other.id, 0)), queue(std::move(other.queue)) {}
  AudioDevice& operator=(AudioDevice&&) = delete;
  ~AudioDevice();  // closes the device
};

// Opens the default playback device (the audio subsystem must be started)
// and unpauses it; the error is SDL's text.
Result<AudioDevice> open_audio();

void queue_samples(AudioDevice& device, std::span<const std::int16_t> values);
std::uint32_t queued_audio_bytes(AudioDevice& device);
void clear_audio_queue(AudioDevice& device);
void start_menu_sound(AudioDevice& device, MenuClip clip, std::uint8_t volume);
void set_menu_sound_volume(AudioDevice& device, std::uint8_t volume);
// (queued bytes, underruns).
std::pair<std::uint32_t, std::uint64_t> audio_device_status(AudioDevice& device);

}  // namespace corvanta
