/*
 * Turns one frame of sound events into stereo output. render_enhanced_audio drains the machine's
 * taps into queues held in Output, then makes one pair at a time: psg_step filters the PSG values,
 * fifo_step synthesises each FIFO channel and its overlay, and the gated sum passes through
 * soft_clip and one DcBlock per side. Queues, filter history, step rings and integrators carry
 * over, so consecutive frames need the same Output. It must come from Output::create or satisfy
 * is_valid, because the step functions index their tables without checks.
 */
#include "src/audio/enhanced_audio.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "gba-core/src/mem.h"
#include "src/common/saturate.h"

namespace corvanta {

namespace {

constexpr double kPi = 3.141592653589793;
// 0.9 pi: the sinc's cutoff at 0.9 of the Nyquist frequency.
constexpr double kCutoffPi = 2.827433388230814;
constexpr float kFifoScale = 0.001953125f;  // 2^-9
constexpr float kPsgScale = 1.0f / 32768.0f;
constexpr float kLeak = std::bit_cast<float>(0x3F7FF972u);     // 0.9999
constexpr float kDcPole = std::bit_cast<float>(0x3F7FC12Bu);   // 1 - 2 pi 10 / 65536
constexpr std::uint32_t kSoundcntH = 0x82;
constexpr std::uint32_t kSoundcntX = 0x84;

// The table row of a phase in [0, 1]: 0..128.
std::size_t phase_row(double phase) { return saturating_cast<std::size_t>(phase * 128.0, Rounding::Floor); }

template <class Queue>
void move_tap(Queue& queue, auto& tap) {
  for (const auto& [value, period] : tap) queue.emplace_back(value, period);
  tap.clear();
}

template <class Queue>
void trim(Queue& queue) {
  queue.keep_newest(kEventQueueLimit);
}

// One NaN or infinity would never leave the synthesis, since fifo_step and DcBlock feed each
// output back into the next.
bool all_finite(std::span<const float> values) {
  return std::ranges::all_of(values, [](float v) { return std::isfinite(v); });
}

// What every synthesiser needs to run: table and ring sizes, the ring
// position, the fixed step, a period of at least one cycle and a time to the
// next change that one frame's steps bring back within bounds.
bool synthesiser_valid(const FifoInterp& f) {
  // The table size covers the highest index fifo_step can form, row 128 and tap 23: 128 x 24 + 23
  // = 3095.
  return f.table.size() == kSincTableSize && f.fut.size() == kStepRing && f.pos < kStepRing &&
         all_finite(f.table) && all_finite(f.fut) && std::isfinite(f.y) && std::isfinite(f.level) &&
         f.out_step == kOutputStep && std::isfinite(f.period) && f.period >= 1.0 && f.t_next > 0.0 &&
         f.t_next <= kMaxTimeToNext;
}

}  // namespace

std::vector<float> build_sinc_table() {
  std::vector<float> table(kSincTableSize);
  for (std::size_t j = 0; j < kSincPhases; ++j) {
    std::array<double, kSincTaps> v{};
    double sum = 0.0;
    for (std::size_t k = 0; k < kSincTaps; ++k) {
      // The centre is tap 11 in row 0 and tap 12 in row 128, so d stays within -12 to 12, where
      // the window below falls to zero.
      const double d = (static_cast<double>(k) - 11.0) - static_cast<double>(j) * 0.0078125;
      // At d = 0 the quotient would be 0 / 0; its limit is the cutoff ratio 0.9.
      const double s = std::abs(d) < 1e-9 ? 0.9 : std::sin(d * kCutoffPi) / (d * kPi);
      const double w = std::abs(d) < 12.0 ? (1.0 + std::cos(d * kPi / 12.0)) * 0.5 : 0.0;
      v[k] = s * w;
      sum += v[k];
    }
    // Without this division the height of a step would vary with its phase.
    for (std::size_t k = 0; k < kSincTaps; ++k) table[j * kSincTaps + k] = static_cast<float>(v[k] / sum);
  }
  return table;
}

// The first change falls on the second step: t_next goes from 512 to 256 to 0, and 0 counts as
// due.
FifoInterp FifoInterp::create() {
  FifoInterp f;
  f.table = build_sinc_table();
  f.fut.assign(kStepRing, 0.0f);
  return f;
}

SincResampler SincResampler::create() {
  SincResampler s;
  s.table = build_sinc_table();
  return s;
}

DcBlock DcBlock::create() { return DcBlock{kDcPole, 0.0f, 0.0f}; }

float DcBlock::process(float x) {
  const float y = r * y1 + (x - x1);
  x1 = x;
  y1 = y;
  return y;
}

Overlay Overlay::create() { return Overlay{{FifoInterp::create(), FifoInterp::create()}, {}}; }

Output Output::create() {
  Output o;
  o.fifo = {FifoInterp::create(), FifoInterp::create()};
  o.psg = SincResampler::create();
  o.dc = {DcBlock::create(), DcBlock::create()};
  return o;
}

// Each level change adds its delta, spread over 24 taps, to the ring, and the leaky integrator y
// sums one slot per call, which turns the impulses into steps. An empty queue holds the level
// while the timing runs on at the last period.
template <class V>
float fifo_step(FifoInterp& f, FrontQueue<std::pair<V, std::uint32_t>>& queue) {
  f.t_next -= f.out_step;
  if (f.t_next <= 0.0) {
    const float prev_level = f.level;
    float prev = prev_level, cur = prev_level;
    do {
      if (!queue.empty()) {
        const auto [value, period] = queue.front();
        queue.pop_front();
        cur = static_cast<float>(value) * kFifoScale;
        // A period of 0 would never lift t_next above 0, and the loop would not end.
        f.period = std::max(static_cast<double>(period), 1.0);
      }
      const float delta = cur - prev;
      if (delta != 0.0f) {
        // t_next was positive before the subtraction, so it now lies in (-256, 0]. At -64 the
        // phase is 1 - 0.25 = 0.75, row 96; a change later in the step gets a higher row, hence a
        // longer delay.
        const std::size_t row = phase_row(std::clamp(1.0 + f.t_next / f.out_step, 0.0, 1.0));
        const float* taps = f.table.data() + row * kSincTaps;
        // The ring slots pos .. pos + 23, wrapping at its end.
        const std::size_t first = std::min<std::size_t>(kSincTaps, kStepRing - f.pos);
        float* ring = f.fut.data();
        for (std::size_t j = 0; j < first; ++j) ring[f.pos + j] += taps[j] * delta;
        for (std::size_t j = first; j < kSincTaps; ++j) ring[f.pos + j - kStepRing] += taps[j] * delta;
      }
      f.t_next += f.period;
      prev = cur;
    } while (f.t_next <= 0.0);
    f.level = cur;
  }
  f.y = f.y * kLeak + f.fut[f.pos];
  // The slot is reused 48 calls later and must be zero by then.
  f.fut[f.pos] = 0.0f;
  f.pos = (f.pos + 1) % kStepRing;
  return f.y;
}

template float fifo_step(FifoInterp&, FifoEvents&);
template float fifo_step(FifoInterp&, OverlayEvents&);

void psg_tap_to_float(FrontQueue<float>& queue, std::vector<std::int16_t>& tap) {
  for (std::int16_t v : tap) queue.push_back(static_cast<float>(v) * kPsgScale);
  tap.clear();
}

float soft_clip(float x) {
  const float a = std::abs(x);
  // The curve leaves 0.5 with slope 1, so there is no kink; 1.0 becomes 0.5 + 0.5 tanh(1), about
  // 0.88. A NaN is returned unchanged.
  if (!(a > 0.5f)) return x;
  const float bent = 0.5f + 0.5f * std::tanh(2.0f * (a - 0.5f));
  return x < 0.0f ? -bent : bent;
}

namespace {

void push_newest(std::array<float, kSincTaps>& row, float value) {
  std::shift_left(row.begin(), row.end(), 1);
  row.back() = value;
}

}  // namespace

std::pair<float, float> psg_step(SincResampler& s, FrontQueue<float>& input) {
  s.frac += s.ratio;
  // With ratio 1 this runs once per call and frac returns to 0. Row 0 then centres on tap 11, 12
  // pairs behind the newest at index 23.
  while (s.frac >= 1.0) {
    s.frac -= 1.0;
    float l = s.hist[0][kSincTaps - 1], r = s.hist[1][kSincTaps - 1];
    if (input.size() >= 2) {
      l = input.front();
      input.pop_front();
      r = input.front();
      input.pop_front();
    } else {
      input.clear();  // a lone value is dropped; the newest values repeat
    }
    push_newest(s.hist[0], l);
    push_newest(s.hist[1], r);
  }
  const float* taps = s.table.data() + phase_row(s.frac) * kSincTaps;
  float left = 0.0f, right = 0.0f;
  for (std::size_t k = 0; k < kSincTaps; ++k) {
    left += s.hist[0][k] * taps[k];
    right += s.hist[1][k] * taps[k];
  }
  return {left, right};
}

std::span<const std::int16_t> render_enhanced_audio(Output& out, gba::MemMap& bus) {
  if (bus.pcm_overlay) {
    // Once created, the overlay keeps stepping even if the machine later has none; its level holds
    // and the integrator's leak fades it out.
    if (!out.overlay) out.overlay = Overlay::create();
    for (unsigned c = 0; c < 2; ++c) move_tap(out.overlay->events[c], bus.pcm_overlay->tap[c]);
  }
  for (unsigned c = 0; c < 2; ++c) move_tap(out.events[c], bus.fifo_tap[c]);
  psg_tap_to_float(out.psg_samples, bus.psg_tap);

  // The machine does not run during the render: the registers hold their
  // end-of-frame values for every sample.
  const unsigned cnt_h = bus.io[kSoundcntH] | (unsigned{bus.io[kSoundcntH + 1]} << 8);
  const bool master = (bus.io[kSoundcntX] & 0x80) != 0;
  const std::array<bool, 2> full = {(cnt_h & (1u << 2)) != 0, (cnt_h & (1u << 3)) != 0};
  const std::array<bool, 2> to_left = {(cnt_h & (1u << 9)) != 0, (cnt_h & (1u << 13)) != 0};
  const std::array<bool, 2> to_right = {(cnt_h & (1u << 8)) != 0, (cnt_h & (1u << 12)) != 0};

  const std::size_t pairs = bus.audio_buf.size() / 2;
  out.samples.clear();
  out.samples.reserve(pairs * 2);
  for (std::size_t n = 0; n < pairs; ++n) {
    auto [left, right] = psg_step(out.psg, out.psg_samples);
    for (unsigned c = 0; c < 2; ++c) {
      // Both synthesisers step for every pair, even when the channel is routed to neither side, so
      // that their timing keeps up with the events.
      const float o = out.overlay ? fifo_step(out.overlay->fifo[c], out.overlay->events[c]) : 0.0f;
      const float m = fifo_step(out.fifo[c], out.events[c]);
      float v = o + m;
      if (!full[c]) v *= 0.5f;
      if (to_left[c]) left += v;
      if (to_right[c]) right += v;
    }
    for (unsigned side = 0; side < 2; ++side) {
      // With the master bit off the blocker is fed silence, not skipped, so its state goes on
      // decaying.
      const float x = master ? (side == 0 ? left : right) : 0.0f;
      const float y = out.dc[side].process(soft_clip(x));
      // The blocker can overshoot: a jump from a long-held -0.8 to 0.8 gives about 1.6, far beyond
      // the 16-bit range.
      out.samples.push_back(saturating_cast<std::int16_t>(y * 32768.0f, Rounding::Nearest));
    }
  }

  // Trimming comes after the loop so that events due in this frame are played first.
  for (auto& q : out.events) trim(q);
  if (out.overlay) {
    for (auto& q : out.overlay->events) trim(q);
  }
  return out.samples;
}

bool Output::is_valid() const {
  if (psg.table.size() != kSincTableSize || !all_finite(psg.table) || !(psg.frac >= 0.0 && psg.frac < 1.0) ||
      psg.ratio != 1.0) {
    return false;
  }
  for (const auto& row : psg.hist) {
    if (!all_finite(row)) return false;
  }
  if (!std::ranges::all_of(psg_samples, [](float v) { return std::isfinite(v); })) return false;
  for (const auto& d : dc) {
    if (!std::isfinite(d.r) || !std::isfinite(d.x1) || !std::isfinite(d.y1)) return false;
  }
  if (!std::ranges::all_of(fifo, synthesiser_valid)) return false;
  if (overlay) {
    if (!std::ranges::all_of(overlay->fifo, synthesiser_valid)) return false;
    for (const auto& q : overlay->events) {
      if (q.size() > kEventQueueLimit) return false;
      for (const auto& [value, period] : q) {
        if (!std::isfinite(value) || period == 0) return false;
      }
    }
  }
  return true;
}

void Output::to_json(json::Writer& w, std::string_view key, const std::optional<Output>& output) {
  w.key(key);
  json::write(w, output);
}

// This does not call is_valid; a caller must do so before rendering the restored state.
bool read_optional_output(json::Reader& r, std::optional<Output>& out) { return json::read(r, out); }

}  // namespace corvanta
