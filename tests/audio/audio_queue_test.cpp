// The audio queue and its device callback: start threshold, underruns and
// recovery, clears, and the menu clip mixed on top.
#include "src/audio/audio_queue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvanta {
namespace {

constexpr std::uint64_t kDeviceValues = 4096;  // 2 channels x 2048 frames

std::vector<std::int16_t> callback(AudioQueue& q, std::size_t values = kDeviceValues) {
  std::vector<std::int16_t> out(values, 0x5555);
  fill_audio(q, out);
  return out;
}

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t first = 1) {
  std::vector<std::int16_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

bool silent(const std::vector<std::int16_t>& v) {
  return std::all_of(v.begin(), v.end(), [](std::int16_t s) { return s == 0; });
}

MenuClip clip_of(std::vector<std::int16_t> values) {
  return std::make_shared<const std::vector<std::int16_t>>(std::move(values));
}

TEST(AudioQueue, StartsAfterTheThresholdAndRecoversFromUnderruns) {
  AudioQueue q = make_audio_queue(kDeviceValues);
  // Nothing pushed yet: silence, and no underrun is counted.
  EXPECT_TRUE(silent(callback(q)));
  EXPECT_EQ(q.underruns, 0u);
  // An empty push does not arm the queue.
  push_samples(q, {});
  EXPECT_FALSE(q.armed);
  EXPECT_TRUE(silent(callback(q)));
  EXPECT_EQ(q.underruns, 0u);

  // One frame (2194 values) is below the threshold: silence, one underrun,
  // and the threshold doubles.
  push_samples(q, ramp(2194));
  EXPECT_TRUE(silent(callback(q)));
  EXPECT_EQ(q.underruns, 1u);
  EXPECT_EQ(q.threshold, 2 * kDeviceValues);
  // Still waiting below 8192 values; each starved callback counts.
  push_samples(q, ramp(4000, 2195));
  EXPECT_TRUE(silent(callback(q)));
  EXPECT_EQ(q.underruns, 2u);
  // At the threshold the queue plays in order.
  push_samples(q, ramp(2000, 6195));
  EXPECT_EQ(q.queue.count, 8194u);
  const auto played = callback(q);
  EXPECT_EQ(played, ramp(kDeviceValues));
  EXPECT_EQ(q.underruns, 2u);
  EXPECT_FALSE(q.waiting);
  // Playing on: a short queue plays what is there, then silence, counts an
  // underrun and waits again.
  const auto tail = callback(q, 4098 + 10);
  EXPECT_EQ(tail[0], 4097);
  EXPECT_EQ(tail[4097], 8194);
  EXPECT_EQ(tail[4098], 0);
  EXPECT_EQ(q.underruns, 3u);
  EXPECT_TRUE(q.waiting);
}

TEST(AudioQueue, ClearEmptiesDisarmsAndRestoresTheThreshold) {
  AudioQueue q = make_audio_queue(kDeviceValues);
  push_samples(q, ramp(100));
  (void)callback(q);
  ASSERT_EQ(q.underruns, 1u);
  clear_samples(q);
  EXPECT_EQ(q.queue.count, 0u);
  EXPECT_EQ(q.threshold, kDeviceValues);
  EXPECT_TRUE(q.waiting);
  // Disarmed: callbacks neither play nor count until the next push.
  EXPECT_TRUE(silent(callback(q)));
  EXPECT_EQ(q.underruns, 1u);
  push_samples(q, ramp(kDeviceValues));
  EXPECT_EQ(callback(q), ramp(kDeviceValues));
}

TEST(AudioQueue, RingKeepsOrderAcrossWrapAndGrowth) {
  SampleRing ring;
  std::int16_t next_in = 0, next_out = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::int16_t> values(3000 + 1500 * round);
    for (auto& v : values) v = next_in++;
    ring.push(values);
    for (int i = 0; i < 2500; ++i) ASSERT_EQ(ring.pop(), next_out++);
  }
  while (ring.count > 0) ASSERT_EQ(ring.pop(), next_out++);
  EXPECT_EQ(next_in, next_out);
}

TEST(MenuClip, MixesOnTopWithTheVolumeGainAndClamps) {
  struct Case {
    std::int16_t queued;
    std::int16_t clip;
    std::uint8_t volume;
    std::int16_t expected;
  };
  const Case cases[] = {
      {32767, 1000, 3, 32767},  // clamped, not wrapped
      {-32768, -1000, 3, -32768},
      {100, -3, 1, 100},        // -3 / 4 truncates to 0
      {100, 400, 1, 200},       // a quarter
      {100, 400, 2, 300},       // a half
      {100, 400, 7, 500},       // volume above 3 is full
  };
  for (const auto& c : cases) {
    AudioQueue q = make_audio_queue(4);
    push_samples(q, std::vector<std::int16_t>(4, c.queued));
    (void)start_clip(q, clip_of({c.clip}), c.volume);
    EXPECT_EQ(callback(q, 1)[0], c.expected) << c.queued << " + " << c.clip << " at " << int(c.volume);
  }
}

TEST(MenuClip, PlaysOnceWhileTheQueueWaitsAndCanBeStopped) {
  AudioQueue q = make_audio_queue(kDeviceValues);
  // Five values (odd length): the sixth output carries the queue alone,
  // here silence, since the queue waits.
  (void)start_clip(q, clip_of({10, 20, 30, 40, 50}), 3);
  EXPECT_EQ(callback(q, 7), (std::vector<std::int16_t>{10, 20, 30, 40, 50, 0, 0}));
  EXPECT_FALSE(q.menu_clip);
  // A new start restarts from the first value; volume 0 stops it.
  (void)start_clip(q, clip_of({7, 8}), 3);
  EXPECT_EQ(callback(q, 1)[0], 7);
  (void)start_clip(q, clip_of({7, 8}), 3);
  EXPECT_EQ(callback(q, 1)[0], 7);
  auto released = set_clip_volume(q, 0);
  EXPECT_TRUE(released);
  EXPECT_FALSE(q.menu_clip);
  // Without a clip a volume change does nothing.
  EXPECT_FALSE(set_clip_volume(q, 2));
  EXPECT_FALSE(q.menu_clip);
  // Starting with volume 0, or an empty clip, stops the sound.
  (void)start_clip(q, clip_of({1, 2}), 3);
  (void)start_clip(q, clip_of({1, 2}), 0);
  EXPECT_FALSE(q.menu_clip);
  (void)start_clip(q, clip_of({1, 2}), 3);
  (void)start_clip(q, clip_of({}), 3);
  EXPECT_FALSE(q.menu_clip);
  // A clear leaves the clip playing.
  (void)start_clip(q, clip_of({1, 2}), 2);
  clear_samples(q);
  EXPECT_TRUE(q.menu_clip);
  EXPECT_EQ(q.clip_volume, 2);
}

}  // namespace
}  // namespace corvanta
