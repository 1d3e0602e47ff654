/*
 * Rebuilds a game's music from its sound driver's own records in guest RAM instead of from the
 * finished FIFO samples. attach_mp2k_mixer puts a mixer on the bus; mp2k_hook then reads the
 * driver and channel records at each hook and sets every channel's voice, pitch and volumes;
 * mp2k_mix turns that state into one stereo pair per call. The mix runs twice side by side: a
 * smooth version for output, and a stepped model that feeds the reverb ring and is compared with
 * the real FIFO samples.
 */
#include "gba-core/src/mp2k.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "src/common/saturate.h"
#include "src/platform/host_env.h"

namespace gba {
namespace {

constexpr std::uint32_t kIdent = 0x68736D54;  // "Tmsh"
// The word here holds the driver record's address; the channel records follow that record
// directly, at kRecordSize.
constexpr std::uint32_t kDriverPointer = 0x03007FF0;
constexpr std::uint32_t kRecordSize = 0x50;
constexpr std::uint32_t kChannelStride = 0x40;
constexpr std::uint32_t kChannelRecord = 40;
// In clock cycles: hooks no further apart than this share one volume ramp.
constexpr std::uint64_t kRampGap = 0x3FFF;
// Sample pairs in a video frame: 1232 * 228 cycles / 256 = 1097.25, rounded down.
constexpr std::uint32_t kFramePairs = 1097;
// Signed step for each 4-bit code: 0-7 step up by squares, 8-15 step down from -64 to -1.
constexpr std::array<int, 16> kDeltas = {0, 1, 4, 9, 16, 25, 36, 49, -64, -49, -36, -25, -16, -9, -4, -1};

enum : std::uint8_t {
  kStart = 0x80,
  kStop = 0x40,
  kEcho = 0x04,
  // Start, stop, echo and the two phase bits together; a channel with none of them set is idle.
  kBusy = 0xC7,
  kTypePsg = 0x07,
  kTypeFixed = 0x08,
  kTypeReversed = 0x10,
  kTypeCompressed = 0x20,
};

bool tracing() { return corvanta::platform::env_present("RECOMP_MP2K_TRACE"); }

// The guest record's bytes this re-mixer reads.
struct ChannelRecord {
  std::uint8_t status, type, right, left, attack, decay, sustain, release, envelope, env_right, env_left, echo_volume,
      echo_length;
  std::uint32_t count, frequency, wave;

  static ChannelRecord read(const std::uint8_t* p) {
    auto word = [&](unsigned o) {
      return std::uint32_t{p[o]} | (std::uint32_t{p[o + 1]} << 8) | (std::uint32_t{p[o + 2]} << 16) |
             (std::uint32_t{p[o + 3]} << 24);
    };
    // Values must stay in the order the members are declared. Byte 8 and the word at 0x1C are
    // skipped, and the last word ends at byte 40, hence kChannelRecord.
    return {p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[9], p[0x0A], p[0x0B], p[0x0C], p[0x0D],
            word(0x18), word(0x20), word(0x24)};
  }
};

struct Levels {
  std::uint32_t now = 0;
  std::uint32_t next = 0;
  bool active = true;
};

// The driver's envelope for this frame and the next (0-255 each).
Levels envelope(const ChannelRecord& r) {
  const std::uint32_t env = r.envelope;
  // Full level, then one decay step held at sustain: decay 200 and sustain 150 give 255, then 255
  // * 200 >> 8 = 199.
  auto peak = [&] { return Levels{255, std::max<std::uint32_t>(r.sustain, (255u * r.decay) >> 8)}; };
  if (r.status & kStart) {
    if (r.status & kStop) return {0, 0, false};
    if (r.attack == 255) return peak();
    // An attack of 60 gives 60 then 120; an attack of 200 gives 200 then 255.
    return {r.attack, std::min(2u * r.attack, 255u)};
  }
  if (r.status & kEcho) return {env, env, r.echo_length >= 2};
  if (r.status & kStop) {
    const std::uint32_t now = (env * r.release) >> 8;
    // Release ends at the echo volume; with no echo volume the channel falls silent.
    if (now <= r.echo_volume) return {r.echo_volume, r.echo_volume, r.echo_volume != 0};
    return {now, std::max<std::uint32_t>((r.release * now) >> 8, r.echo_volume)};
  }
  switch (r.status & 3) {
    case 2: {
      // Without a sustain level the echo volume is the floor.
      const std::uint32_t now = (env * r.decay) >> 8;
      const std::uint32_t floor = r.sustain != 0 ? r.sustain : r.echo_volume;
      if (now <= floor) return {floor, floor, floor != 0};
      return {now, std::max<std::uint32_t>(r.sustain, (r.decay * now) >> 8)};
    }
    case 3: {
      const std::uint32_t now = env + r.attack;
      if (now >= 255) return peak();
      return {now, std::min(now + r.attack, 255u)};
    }
    // Phase 1, the sustain phase, holds its level; mp2k_hook has already skipped idle channels.
    default: return {env, env};
  }
}

// Scales a level by master volume and pan with the driver's integer truncation; index 0 is right,
// 1 is left. Level 200, mv 7 and right 128 give 200 * 8 >> 4 = 100, then 100 * 128 >> 8 = 50, so
// 50 / 256.
std::array<float, 2> volume(std::uint32_t level, std::uint32_t mv, const ChannelRecord& r) {
  const std::uint32_t e = (level * (mv + 1)) >> 4;
  return {static_cast<float>((e * r.right) >> 8) / 256.0f, static_cast<float>((e * r.left) >> 8) / 256.0f};
}

void trace_map(const Mp2kMixer& m, const GuestView& view, std::uint32_t driver, std::uint32_t mv, std::uint32_t maxch,
               std::uint32_t rate) {
  std::string line = fmt::format("mp2k map hook={} mv={} maxch={} rev={} freq={}:", m.hook_calls, mv, maxch, m.reverb, rate);
  for (std::uint32_t i = 0; i < kMp2kChannels; ++i) {
    const std::uint8_t* p = view.bytes(driver + kRecordSize + kChannelStride * i, kChannelRecord);
    if (!p || (p[0] & kBusy) == 0) continue;
    const ChannelRecord r = ChannelRecord::read(p);
    line += fmt::format(" [{}] st={:02x} ty={:02x} env={} eRL=({},{}) vRL=({},{})", i, r.status, r.type, r.envelope,
                        r.env_right, r.env_left, r.right, r.left);
  }
  remix_trace("{}\n", line);
}

}  // namespace

// Checks the wave header and that its sample data is readable before writing to `c`, so a refused
// wave leaves the channel's voice as it was.
bool mp2k_start_voice(Mp2kChannel& c, const GuestView& view, std::uint8_t type, std::uint32_t count, std::uint32_t wave,
                      bool start_at_count) noexcept {
  const std::uint8_t* header = view.bytes(wave, 16);
  if (!header) return false;
  const auto word = [&](unsigned o) {
    return std::uint32_t{header[o]} | (std::uint32_t{header[o + 1]} << 8) | (std::uint32_t{header[o + 2]} << 16) |
           (std::uint32_t{header[o + 3]} << 24);
  };
  const std::uint32_t loop_start = word(8);
  const std::uint32_t length = word(12);
  if (length < 1 || length > 0x1000000 || loop_start > length) return false;
  const bool compressed = (type & kTypeCompressed) != 0;
  // A compressed block packs 64 samples into 33 bytes; the size rounds up, so 65 samples need 34
  // bytes.
  const std::size_t bytes = compressed ? (std::size_t{length} * 33 + 63) >> 6 : length;
  if (!view.bytes(wave + 16, bytes)) return false;
  c.data = wave + 16;
  c.length = length;
  c.loop_start = loop_start;
  c.looped = header[3] >= 0x40;
  c.compressed = compressed;
  c.pos = start_at_count ? std::min(length, count) : 0.0;
  // The decoded block belongs to the previous wave and would otherwise be replayed when the block
  // numbers match.
  c.cached_block = kMp2kNoBlock;
  return true;
}

float mp2k_sample_at(Mp2kChannel& c, const GuestView& view, std::uint32_t index) noexcept {
  if (!c.compressed) return view.sample(c.data + index).value_or(0);
  const std::uint32_t b = index / 64;
  // Decodes a whole block once, then serves its 64 samples from the cache. An unreadable block
  // yields silence and leaves the cache alone.
  if (c.cached_block != b) {
    const std::uint64_t at = std::uint64_t{c.data} + 33ull * b;
    const std::uint8_t* p = at <= 0xFFFFFFFF ? view.bytes(static_cast<std::uint32_t>(at), 33) : nullptr;
    if (!p) return 0.0f;
    auto s = static_cast<std::int8_t>(p[0]);
    c.block[0] = s;
    // Byte 0 is a full sample and byte 1 supplies one step from its low half; the other 31 bytes
    // supply two each, which makes 1 + 1 + 62 = 64. Sums wrap at 8 bits.
    s = static_cast<std::int8_t>(s + kDeltas[p[1] & 15]);
    c.block[1] = s;
    for (unsigned k = 2; k < 33; ++k) {
      s = static_cast<std::int8_t>(s + kDeltas[p[k] >> 4]);
      c.block[2 * k - 2] = s;
      s = static_cast<std::int8_t>(s + kDeltas[p[k] & 15]);
      c.block[2 * k - 1] = s;
    }
    c.cached_block = b;
  }
  return c.block[index % 64];
}

void mp2k_hook(Mp2kMixer& m, const GuestView& view, std::uint64_t cursor, std::uint32_t key) noexcept {
  if (!m.engaged) return;
  ++m.hook_calls;
  // With several candidate keys, the first to fire becomes the sole one kept.
  if (m.hook_count > 1) {
    m.hook_pcs[0] = key;
    m.hook_count = 1;
  }
  if (cursor - m.last_hook_cursor > kRampGap) {
    // The ramp lasts as long as the previous gap between hooks, at 256 cycles per pair: one video
    // frame gives 1097 pairs.
    m.ramp_len = static_cast<std::uint32_t>(std::clamp<std::uint64_t>((cursor - m.last_hook_cursor) >> 8, 256, 8192));
    m.ramp_pos = 0;
    m.last_hook_cursor = cursor;
  }
  const auto driver = view.iwram.size() >= 0x7FF4 ? view.word(kDriverPointer) : std::nullopt;
  const std::uint8_t* rec = driver && *driver >= 0x02000000 && *driver <= 0x03FFFFFF ? view.bytes(*driver, kRecordSize) : nullptr;
  const auto rec_word = [&](unsigned o) {
    return std::uint32_t{rec[o]} | (std::uint32_t{rec[o + 1]} << 8) | (std::uint32_t{rec[o + 2]} << 16) |
           (std::uint32_t{rec[o + 3]} << 24);
  };
  // The rate at 0x14 must be non-zero because it divides below. A miss leaves the channels playing
  // as last mapped.
  if (!rec || rec_word(0) != kIdent || rec_word(0x10) == 0 || rec_word(0x14) == 0) {
    ++m.map_misses;
    return;
  }
  const std::uint32_t mv = rec[7] & 15;
  m.reverb = rec[5] & 0x7F;
  const std::uint32_t maxch = std::min<std::uint32_t>(std::max<std::uint32_t>(rec[6], 1), kMp2kChannels);
  m.dma_period = static_cast<std::uint8_t>(std::min(std::max(rec[0x0B], std::uint8_t{1}), std::uint8_t{16}));
  const std::uint32_t rate = rec_word(0x14);
  // Output pairs per driver sample, as output runs at 65536 Hz: a rate of 16384 gives 4.
  m.hold_period = 65536.0 / rate;
  m.mapped = true;
  const bool trace_on = tracing();
  if (trace_on && m.hook_calls % 30 == 0) trace_map(m, view, *driver, mv, maxch, rate);

  for (std::uint32_t i = 0; i < kMp2kChannels; ++i) {
    Mp2kChannel& c = m.channels[i];
    const std::uint8_t* p = view.bytes(*driver + kRecordSize + kChannelStride * i, kChannelRecord);
    // Cleared first, so every skip below leaves the channel silent.
    c.active = false;
    if (i >= maxch || !p) continue;
    const ChannelRecord r = ChannelRecord::read(p);
    if ((r.status & kBusy) == 0 || (r.type & kTypePsg) != 0) continue;
    if (r.type & kTypeReversed) {
      ++m.voice_rejects;
      continue;
    }
    const Levels lv = envelope(r);
    if (!lv.active) continue;
    if (r.status & kStart) {
      if (trace_on) {
        remix_trace("mp2k note-on hook={} ch={} count={} freq={} wav={:08x}\n", m.hook_calls, i, r.count, r.frequency, r.wave);
      }
      if (!mp2k_start_voice(c, view, r.type, r.count, r.wave, m.start_at_count)) {
        ++m.voice_rejects;
        continue;
      }
    }
    c.vol_now = volume(lv.now, mv, r);
    c.vol_next = volume(lv.next, mv, r);
    // Source samples to advance per output pair: 32768 gives 0.5. Fixed-pitch voices run at the
    // driver's mixing rate.
    c.step = ((r.type & kTypeFixed) ? rate : r.frequency) * (1.0 / 65536.0);
    c.active = true;
    if (trace_on && m.hook_calls < 400) {
      const std::uint32_t e = (lv.now * (mv + 1)) >> 4;
      remix_trace("mp2k trace hook={} ch={} status={:02x} type={:02x} env={} env_now={} mv={} vol_rl=({},{}) "
            "guest_envRL=({},{}) mine_envRL=({},{}) freq={} pos={:.0f}/{}\n",
            m.hook_calls, i, r.status, r.type, r.envelope, lv.now, mv, r.right, r.left, r.env_right, r.env_left,
            (e * r.right) >> 8, (e * r.left) >> 8, r.frequency, c.pos, c.length);
    }
  }
}

std::pair<float, float> mp2k_mix(Mp2kMixer& m, const GuestView& view, std::uint16_t fifo) noexcept {
  const float f = m.ramp_len == 0 ? 1.0f : std::min(static_cast<float>(m.ramp_pos) / m.ramp_len, 1.0f);
  // Stops at the maximum, since wrapping to 0 would replay the volume ramp.
  if (m.ramp_pos != std::numeric_limits<std::uint32_t>::max()) ++m.ramp_pos;
  const std::size_t n = m.reverb_ring.size();
  float r = 0.0f;
  if (m.reverb != 0) {
    // The delay is taken modulo the ring size, which attach_mp2k_mixer keeps at 1 or more. A delay
    // that is an exact multiple of the size reads the slot about to be overwritten, the oldest
    // one.
    const std::size_t delay = (std::size_t{m.dma_period} * kFramePairs) % n;
    const std::size_t t = (m.ring_pos + n - delay) % n;
    const auto& a = m.reverb_ring[t];
    const auto& b = m.reverb_ring[(t + 1) % n];
    r = (a[0] + a[1] + b[0] + b[1]) * m.reverb * (1.0f / 512.0f);
  }
  float out_r = r, model_r = r, out_l = r, model_l = r;
  const float gain = m.shadow.gain;
  for (Mp2kChannel& c : m.channels) {
    if (!c.active) continue;
    float p = 0.0f;
    if (c.pos >= c.length && c.looped && c.loop_start < c.length) {
      // Keeps the overshoot so the loop stays in tune: length 1000, loop start 400 and position
      // 1000.5 give 400.5. The check above also rules out an empty loop, which would divide by
      // zero.
      c.pos = c.loop_start + std::fmod(c.pos - c.loop_start, static_cast<double>(c.length - c.loop_start));
    }
    if (c.pos < c.length) {
      const std::uint32_t i = corvanta::position_to_address(c.pos);
      const float s0 = mp2k_sample_at(c, view, i);
      // The last sample blends into the loop start, or into itself when the wave doesn't loop.
      const std::uint32_t next = i + 1 < c.length ? i + 1 : c.looped ? c.loop_start : i;
      const float s1 = mp2k_sample_at(c, view, next);
      p = static_cast<float>(s0 + (s1 - s0) * (c.pos - i)) / 128.0f;
      c.pos += c.step;
    }
    c.hold_countdown -= 1.0;
    if (c.hold_countdown <= 0.0) {
      c.held = p;
      // Adding the period instead of resetting keeps the fraction: a period of 2.5 alternates
      // between gaps of 2 and 3 pairs.
      c.hold_countdown += m.hold_period;
    }
    out_r += (c.vol_now[0] + (c.vol_next[0] - c.vol_now[0]) * f) * p * gain;
    model_r += c.vol_now[0] * c.held * gain;
    out_l += (c.vol_now[1] + (c.vol_next[1] - c.vol_now[1]) * f) * p * gain;
    model_l += c.vol_now[1] * c.held * gain;
  }
  model_r = clamp_remix_sample(model_r);
  model_l = clamp_remix_sample(model_l);
  // Reverb feeds on the stepped model, not on the smooth output.
  m.reverb_ring[m.ring_pos % n] = {model_r, model_l};
  m.ring_pos = (m.ring_pos + 1) % n;
  const ShadowVerdict v = m.shadow.observe(fifo_canon(fifo, 0), fifo_canon(fifo, 1), model_r, model_l);
  if (v != ShadowVerdict::NoDecision) m.verdict = v;
  if (v == ShadowVerdict::Good) {
    // Two Bad verdicts without a Good between them, while the shadow isn't engaged, switch how
    // `count` sets a note's start. Notes already playing keep their position.
    m.flip_count = 0;
  } else if (v == ShadowVerdict::Bad && !m.shadow.engaged && ++m.flip_count >= 2) {
    m.start_at_count = !m.start_at_count;
    m.flip_count = 0;
  }
  return {out_l * 0.25f, out_r * 0.25f};
}

corvanta::Result<void> attach_mp2k_mixer(MemMap& bus, std::span<const std::uint32_t> keys, std::uint32_t ring_pairs,
                                         float gain) {
  if (keys.empty() || keys.size() > kMp2kMaxKeys) {
    return corvanta::fail("MP2K re-mixer takes 1 to 4 hook keys, not {}", keys.size());
  }
  if (ring_pairs < 1) return corvanta::fail_text("MP2K re-mixer needs a reverb ring of at least one pair");
  // Written as a negation so that NaN is refused too.
  if (!(gain > 0.0f) || !std::isfinite(gain)) return corvanta::fail("MP2K re-mixer gain must be positive and finite, not {}", gain);
  auto mixer = std::make_shared<Mp2kMixer>();
  mixer->reverb_ring.assign(ring_pairs, {0.0f, 0.0f});
  mixer->shadow.gain = gain;
  std::copy(keys.begin(), keys.end(), mixer->hook_pcs.begin());
  mixer->hook_count = static_cast<std::uint8_t>(keys.size());
  mixer->engaged = true;
  bus.mp2k_mixer = std::move(mixer);
  bus.tap_channels = true;
  return {};
}

}  // namespace gba
