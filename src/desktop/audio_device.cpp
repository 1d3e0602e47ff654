#include "src/desktop/audio_device.h"

#include <SDL.h>

#include <algorithm>
#include <limits>

namespace corvanta {

namespace {

void audio_callback(void* userdata, Uint8* stream, int len) noexcept {
  auto* queue = static_cast<AudioQueue*>(userdata);
  // SDL hands a byte count; the buffer holds 16-bit values.
  fill_audio(*queue, std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(stream), static_cast<std::size_t>(len) / 2));
}

// Runs `body` on the queue between SDL_LockAudioDevice and its unlock.
template <class Body>
auto locked(AudioDevice& device, Body&& body) {
  struct Lock {
    SDL_AudioDeviceID id;
    explicit Lock(SDL_AudioDeviceID i) : id(i) { SDL_LockAudioDevice(id); }
    ~Lock() { SDL_UnlockAudioDevice(id); }
  } lock(device.id);
  return body(*device.queue);
}

std::uint32_t queued_bytes(const AudioQueue& q) {
  const std::uint64_t bytes = 2 * std::uint64_t{q.queue.count};
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

AudioDevice::~AudioDevice() {
  if (id != 0) SDL_CloseAudioDevice(id);
}

Result<AudioDevice> open_audio() {
  AudioDevice device;
  device.queue = std::make_unique<AudioQueue>();
  SDL_AudioSpec desired{};
  desired.freq = kAudioRate;
  desired.format = AUDIO_S16LSB;
  desired.channels = kAudioChannels;
  desired.samples = kAudioFrames;
  desired.callback = audio_callback;
  desired.userdata = device.queue.get();
  SDL_AudioSpec obtained{};
  // No allowed changes: SDL converts when the hardware differs. The queue is
  // set up before the callback can run, since the device opens paused.
  device.id = SDL_OpenAudioDevice(nullptr, 0, &desired, &obtained, 0);
  if (device.id == 0) return fail_text(SDL_GetError());
  *device.queue = make_audio_queue(std::uint64_t{obtained.channels} * obtained.samples);
  // Room for the most the present step lets pile up (the limit and two
  // frames' samples above it), so that a device that drains late or not at
  // all never makes a frame grow the queue.
  device.queue->queue.reserve(kAudioQueueLimit / 2 + kAudioRate * kAudioChannels / 30);
  SDL_PauseAudioDevice(device.id, 0);
  return device;
}

void queue_samples(AudioDevice& device, std::span<const std::int16_t> values) {
  locked(device, [&](AudioQueue& q) { push_samples(q, values); });
}

std::uint32_t queued_audio_bytes(AudioDevice& device) {
  return locked(device, [](AudioQueue& q) { return queued_bytes(q); });
}

void clear_audio_queue(AudioDevice& device) {
  locked(device, [](AudioQueue& q) { clear_samples(q); });
}

void start_menu_sound(AudioDevice& device, MenuClip clip, std::uint8_t volume) {
  // The replaced clip, and the given one when it was not stored, are
  // released after the lock is let go.
  MenuClip released = locked(device, [&](AudioQueue& q) { return start_clip(q, clip, volume); });
}

void set_menu_sound_volume(AudioDevice& device, std::uint8_t volume) {
  MenuClip released = locked(device, [&](AudioQueue& q) { return set_clip_volume(q, volume); });
}

std::pair<std::uint32_t, std::uint64_t> audio_device_status(AudioDevice& device) {
  return locked(device, [](AudioQueue& q) { return std::pair{queued_bytes(q), q.underruns}; });
}

}  // namespace corvanta
