/*
 * Feeds an audio output from a ring of queued samples and mixes one clip over it. push_samples
 * fills the ring; fill_audio drains it, staying silent while it waits for threshold samples and
 * going back to waiting after a shortfall. The clip has its own cursor and volume, so it plays on
 * while the queue waits.
 */
#include "src/audio/audio_queue.h"

#include <algorithm>
#include <bit>

namespace corvanta {

namespace {

// Clip gain in quarters, by volume 0..3.
constexpr std::int32_t kClipGain[4] = {0, 1, 2, 4};

}  // namespace

void SampleRing::reserve(std::size_t values) {
  if (values <= buffer.size()) return;
  // The capacity stays a power of two, which the index masks rely on: 5000 values get 8192.
  std::vector<std::int16_t> grown(std::bit_ceil(std::max<std::size_t>(values, 4096)));
  for (std::size_t i = 0; i < count; ++i) grown[i] = buffer[(head + i) & (buffer.size() - 1)];
  buffer = std::move(grown);
  head = 0;
}

void SampleRing::push(std::span<const std::int16_t> values) {
  const std::size_t needed = count + values.size();
  reserve(needed);
  const std::size_t mask = buffer.size() - 1;
  for (std::size_t i = 0; i < values.size(); ++i) buffer[(head + count + i) & mask] = values[i];
  count = needed;
}

// Needs a non-empty ring; fill_audio checks count first.
std::int16_t SampleRing::pop() {
  std::int16_t v = buffer[head];
  head = (head + 1) & (buffer.size() - 1);
  --count;
  return v;
}

AudioQueue make_audio_queue(std::uint64_t size) {
  AudioQueue q;
  q.size = size;
  q.threshold = size;
  return q;
}

void push_samples(AudioQueue& q, std::span<const std::int16_t> values) {
  if (values.empty()) return;
  q.queue.push(values);
  q.armed = true;
}

void clear_samples(AudioQueue& q) {
  q.queue.clear();
  q.armed = false;
  q.waiting = true;
  q.threshold = q.size;
}

MenuClip start_clip(AudioQueue& q, const MenuClip& clip, std::uint8_t volume) {
  MenuClip previous = std::move(q.menu_clip);
  // The replaced clip goes back to the caller through previous; a missing or empty clip, or volume
  // 0, just stops playback.
  q.menu_clip.reset();
  if (clip && !clip->empty() && volume != 0) {
    q.menu_clip = clip;
    q.clip_cursor = 0;
    q.clip_volume = std::min<std::uint8_t>(volume, 3);
  }
  return previous;
}

MenuClip set_clip_volume(AudioQueue& q, std::uint8_t volume) {
  if (volume == 0) return std::move(q.menu_clip);
  if (q.menu_clip) q.clip_volume = std::min<std::uint8_t>(volume, 3);
  return {};
}

void fill_audio(AudioQueue& q, std::span<std::int16_t> out) noexcept {
  const std::uint64_t requested = out.size();
  const bool play = !q.waiting || q.queue.count >= q.threshold;
  if (play) q.waiting = false;
  // With size 1024, a shortfall plays what is left, pads with zeros and then waits for 2048
  // samples. An unarmed queue counts no underrun.
  if (q.armed && (!play || q.queue.count < requested)) {
    ++q.underruns;
    q.threshold = 2 * q.size;
    q.waiting = true;
  }
  for (std::int16_t& sample : out) {
    std::int32_t v = play && q.queue.count > 0 ? q.queue.pop() : 0;
    if (q.menu_clip) {
      const auto& clip = *q.menu_clip;
      // Volume 1 plays at a quarter, 2 at half and 3 at full level.
      v += clip[q.clip_cursor] * kClipGain[std::min<std::uint8_t>(q.clip_volume, 3)] / 4;
      if (++q.clip_cursor >= clip.size()) q.menu_clip.reset();
    }
    sample = static_cast<std::int16_t>(std::clamp(v, -32768, 32767));
  }
}

}  // namespace corvanta
