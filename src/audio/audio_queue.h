// The queue of stereo samples between the frame loop and the sound device,
// with the menu sound mixed on top. Pure data and operations: the desktop
// owns the device and runs every operation here under the device lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvanta {

// A menu sound: interleaved stereo signed 16-bit values, never changed after
// decoding; shared by the desktop and the queue while it plays.
using MenuClip = std::shared_ptr<const std::vector<std::int16_t>>;

// A first-in first-out ring of 16-bit values that grows on push (main
// thread) and never allocates on pop (audio thread).
struct SampleRing {
  std::vector<std::int16_t> buffer;  // capacity is zero or a power of two
  std::size_t head = 0;
  std::size_t count = 0;

  void push(std::span<const std::int16_t> values);
  std::int16_t pop();  // requires count > 0
  void reserve(std::size_t values);  // room for this many values without growing
  void clear() { head = count = 0; }
};

struct AudioQueue {
  SampleRing queue;
  std::uint64_t underruns = 0;
  std::uint64_t size = 0;       // the device buffer in values (channels x frames)
  std::uint64_t threshold = 0;  // values needed before playback starts again
  MenuClip menu_clip;
  std::uint64_t clip_cursor = 0;
  std::uint8_t clip_volume = 0;
  bool armed = false;
  bool waiting = true;
};

// A queue for a device buffer of `size` values: waiting, not armed.
AudioQueue make_audio_queue(std::uint64_t size);

// Appends the values; a non-empty push arms the queue.
void push_samples(AudioQueue& q, std::span<const std::int16_t> values);
// Empties the queue, disarms it and waits for the start threshold again;
// underruns and the menu clip stay.
void clear_samples(AudioQueue& q);
// Starts the clip from its first value (an empty clip or volume 0 stops the
// menu sound). Returns the clip that was playing so that the caller releases
// it outside the device lock.
MenuClip start_clip(AudioQueue& q, const MenuClip& clip, std::uint8_t volume);
// Volume 0 stops the playing clip (returned for release); others set its
// volume when one plays.
MenuClip set_clip_volume(AudioQueue& q, std::uint8_t volume);

// The device callback's work: fills `out` with queued values (or silence
// while waiting) plus the menu clip, counting starved callbacks while armed.
void fill_audio(AudioQueue& q, std::span<std::int16_t> out) noexcept;

}  // namespace corvanta
