// PSG channels, the frame sequencer and the 65536 Hz sample mixer.
//
// Every channel integrates its stepped waveform over a whole 256-cycle output
// step in spans (no per-cycle loop), which also box-filters the output.
// Stored counters (envelope, sweep and waveform positions) may be far past
// their period after a frequency change or a restored snapshot; they are
// reduced by division so that no step loops once per elapsed period.
#include "gba-core/src/apu.h"

#include <algorithm>
#include <limits>

#include "gba-core/src/mem.h"
#include "gba-core/src/remix.h"

namespace gba {
namespace {

constexpr std::uint32_t kFrameSeqShift = 18;  // 2^18 cycles = one 64 Hz tick
constexpr std::uint32_t kFrameSeqMask = (1u << kFrameSeqShift) - 1;

// Level (+8 / -8) of each of the 8 steps of the four duty patterns, one bit
// per step, step 0 in bit 0.
constexpr std::array<std::uint8_t, 4> kDutyHigh = {
    0b1000'0000,  // - - - - - - - +
    0b1000'0001,  // + - - - - - - +
    0b1110'0001,  // + - - - - + + +
    0b0111'1110,  // - + + + + + + -
};

std::uint8_t io_byte(std::span<const std::uint8_t> io, std::size_t offset) {
  return offset < io.size() ? io[offset] : 0;
}

// Channel's "DAC off" condition: volume 0 and decreasing envelope.
bool envelope_byte_silences(std::uint8_t v) { return v < 16 && (v & 0x08) == 0; }

Envelope envelope_from_byte(std::uint8_t v) {
  return Envelope{static_cast<std::uint8_t>(v >> 4), (v & 0x08) != 0, static_cast<std::uint8_t>(v & 7), 0};
}

// Moves an envelope on by `ticks` 64 Hz ticks. Most output steps have no
// tick, and then a timer already below its period stays as it is.
[[gnu::always_inline]] inline void step_envelope(Envelope& env, std::uint32_t ticks) {
  if (env.period == 0 || (ticks == 0 && env.timer < env.period)) return;
  const std::uint64_t total = std::uint64_t{env.timer} + ticks;
  const std::uint64_t steps = total / env.period;
  env.timer = static_cast<std::uint32_t>(total % env.period);
  if (steps == 0) return;
  if (env.increase) {
    if (env.volume < 15) env.volume = static_cast<std::uint8_t>(std::min<std::uint64_t>(15, env.volume + steps));
  } else {
    env.volume = static_cast<std::uint8_t>(env.volume > steps ? env.volume - steps : 0);
  }
}

// Integrates a stepped waveform over `cycles` cycles. A step lasts `duration`
// cycles and `acc` is the position inside the current one; `level()` gives the
// current step's level and `advance(k)` moves on by k steps. Returns the sum
// of levels weighted by the cycles each step covers.
template <class Level, class Advance>
std::int64_t integrate(std::uint32_t& acc, std::uint32_t duration, std::uint32_t cycles, Level level,
                       Advance advance) {
  if (acc >= duration) {
    advance(acc / duration);
    acc %= duration;
  }
  if (cycles < duration - acc) [[likely]] {  // no step ends inside: one span
    acc += cycles;
    return std::int64_t{level()} * cycles;
  }
  std::int64_t sum = 0;
  std::uint32_t left = cycles;
  while (left > 0) {
    const std::uint32_t span = std::min(left, duration - acc);
    sum += std::int64_t{level()} * span;
    left -= span;
    acc += span;
    if (acc == duration) {
      acc = 0;
      advance(1);
    }
  }
  return sum;
}

std::uint32_t step_duration(std::uint32_t freq, std::uint32_t cycles_per_unit) {
  return (2048 - std::min<std::uint32_t>(freq, 2047)) * cycles_per_unit;
}

std::uint16_t lfsr_step(std::uint16_t lfsr, bool width7) {
  const unsigned bit = (lfsr ^ (lfsr >> 1)) & 1u;
  unsigned next = (lfsr >> 1) | (bit << 14);
  if (width7) next = (next & ~(1u << 6)) | (bit << 6);
  return static_cast<std::uint16_t>(next);
}

// Applies `steps` LFSR steps. After at most 16 steps the register is on its
// cycle, whose length divides 32767 in 15-bit mode and 127 in 7-bit mode, so
// a long run is reduced modulo that length.
std::uint16_t lfsr_advance(std::uint16_t lfsr, bool width7, std::uint64_t steps) {
  constexpr std::uint64_t kTransient = 16;
  if (steps > kTransient) {
    const std::uint64_t cycle = width7 ? 127 : 32767;
    steps = kTransient + (steps - kTransient) % cycle;
  }
  for (std::uint64_t i = 0; i < steps; ++i) lfsr = lfsr_step(lfsr, width7);
  return lfsr;
}

// sum / cycles (cycles > 0). The usual step is one output sample long, and
// a division by that constant is a shift instead of a 64-bit divide.
constexpr std::int64_t per_cycle(std::int64_t sum, std::int64_t cycles) {
  return cycles == std::int64_t{kCyclesPerSample} ? sum / std::int64_t{kCyclesPerSample} : sum / cycles;
}

}  // namespace

std::int32_t Square::step(std::uint32_t cycles, std::uint32_t ticks) {
  if (!on) return 0;
  if (use_length) {
    if (length == 0) {
      on = false;
      return 0;
    }
    const std::uint64_t drop = std::uint64_t{ticks} * 4;
    length = length > drop ? static_cast<std::uint32_t>(length - drop) : 0;
  }
  step_envelope(env, ticks);
  if (sweep_period != 0 && sweep_shift != 0 && (ticks != 0 || sweep_timer >= sweep_period)) {
    const std::uint64_t total = std::uint64_t{sweep_timer} + 2ull * ticks;
    std::uint64_t steps = total / sweep_period;
    sweep_timer = static_cast<std::uint32_t>(total % sweep_period);
    std::uint32_t f = freq;
    // Each sweep step moves f geometrically, so the loop reaches a fixed point
    // (or the ceiling) within a few thousand steps whatever the count.
    for (; steps > 0; --steps) {
      const std::uint32_t delta = sweep_shift < 32 ? f >> sweep_shift : 0;
      if (sweep_decrease) {
        if (delta == 0) break;
        f -= delta;
      } else {
        const std::uint64_t up = std::uint64_t{f} + delta;
        if (up >= 2047) {
          on = false;
          f = 2047;
          break;
        }
        if (delta == 0) break;
        f = static_cast<std::uint32_t>(up);
      }
    }
    freq = f;
  }
  const std::uint8_t pattern = kDutyHigh[duty & 3];
  const std::int64_t sum = integrate(
      acc, step_duration(freq, 16), cycles, [&] { return (pattern >> (phase & 7)) & 1 ? 8 : -8; },
      [&](std::uint64_t k) { phase = (phase + k) & 7; });
  return cycles == 0 ? 0 : static_cast<std::int32_t>(per_cycle(sum * env.volume, cycles));
}

void Apu::write_register(std::span<const std::uint8_t> io, std::uint32_t offset, std::uint8_t v) {
  // Square registers: role 0 duty/length, 1 envelope, 2 frequency low,
  // 3 frequency high and control; `env_offset` is the channel's envelope byte.
  auto square_regs = [&](Square& s, unsigned role, std::uint32_t env_offset) {
    switch (role) {
      case 0:
        s.duty = v >> 6;
        s.length = 64 - (v & 0x3F);
        break;
      case 1:
        s.env = envelope_from_byte(v);
        if (envelope_byte_silences(v)) s.on = false;
        break;
      case 2:
        s.freq = (s.freq & ~0xFFu) | v;
        break;
      default: {
        s.freq = (s.freq & ~0x700u) | (std::uint32_t{v & 7u} << 8);
        s.use_length = (v & 0x40) != 0;
        if (v & 0x80) {
          const std::uint8_t env_byte = io_byte(io, env_offset);
          s.on = true;
          s.phase = 0;
          s.env = envelope_from_byte(env_byte);
          if (s.length == 0) s.length = 64;
          if (envelope_byte_silences(env_byte)) s.on = false;
        }
        break;
      }
    }
  };
  switch (offset) {
    case 0x60:
      sq[0].sweep_shift = v & 7;
      sq[0].sweep_decrease = (v & 0x08) != 0;
      sq[0].sweep_period = (v >> 4) & 7;
      return;
    case 0x62:
    case 0x63:
    case 0x64:
    case 0x65:
      square_regs(sq[0], offset - 0x62, 0x63);
      return;
    case 0x68:
    case 0x69:
      square_regs(sq[1], offset - 0x68, 0x69);
      return;
    case 0x6C:
    case 0x6D:
      square_regs(sq[1], offset - 0x6C + 2, 0x69);
      return;
    case 0x70:
      wave_dim64 = (v & 0x20) != 0;
      if ((v & 0x80) == 0) wave_on = false;
      return;
    case 0x73:
      wave_shift = (v & 0x80) ? 4 : (v >> 5) & 3;
      return;
    case 0x74:
      wave_freq = (wave_freq & ~0xFFu) | v;
      return;
    case 0x75:
      wave_freq = (wave_freq & ~0x700u) | (std::uint32_t{v & 7u} << 8);
      if ((v & 0x80) && (io_byte(io, 0x70) & 0x80)) {
        wave_on = true;
        wave_pos = 0;
      }
      return;
    case 0x79:
      noise_env = envelope_from_byte(v);
      return;
    case 0x7C: {
      noise_width7 = (v & 0x08) != 0;
      const std::uint32_t r = v & 7;
      noise_div = (r != 0 ? 64 * r : 32) << (v >> 4);
      return;
    }
    case 0x7D:
      if (v & 0x80) {
        const std::uint8_t env_byte = io_byte(io, 0x79);
        noise_on = true;
        noise_lfsr = 0x7FFF;
        noise_env = envelope_from_byte(env_byte);
        if (envelope_byte_silences(env_byte)) noise_on = false;
      }
      return;
    default:
      return;
  }
}

namespace {

// The mixing registers (0x80-0x82), decoded once for a run of steps: the
// registers do not change while samples are produced.
struct MixControl {
  std::array<std::int64_t, 4> left_on{};  // per channel: all ones when enabled
  std::array<std::int64_t, 4> right_on{};
  std::int64_t left_volume = 1;
  std::int64_t right_volume = 1;
  unsigned k_shift = 2;

  static MixControl from(std::span<const std::uint8_t> io);
  // The (left, right) output of the four channel levels.
  std::pair<std::int16_t, std::int16_t> output(std::int64_t sq1, std::int64_t sq2, std::int64_t wave,
                                               std::int64_t noise) const;
};

MixControl MixControl::from(std::span<const std::uint8_t> io) {
  const unsigned cnt_l = io_byte(io, 0x80) | (unsigned{io_byte(io, 0x81)} << 8);
  MixControl c;
  c.k_shift = std::array<unsigned, 4>{2, 1, 0, 0}[io_byte(io, 0x82) & 3];
  for (unsigned ch = 0; ch < 4; ++ch) {
    c.left_on[ch] = (cnt_l & (1u << (12 + ch))) ? -1 : 0;
    c.right_on[ch] = (cnt_l & (1u << (8 + ch))) ? -1 : 0;
  }
  c.left_volume = ((cnt_l >> 4) & 7) + 1;
  c.right_volume = (cnt_l & 7) + 1;
  return c;
}

std::pair<std::int16_t, std::int16_t> MixControl::output(std::int64_t sq1, std::int64_t sq2, std::int64_t wave,
                                                         std::int64_t noise) const {
  auto side = [&](const std::array<std::int64_t, 4>& on, std::int64_t volume) {
    const std::int64_t s = ((sq1 & on[0]) + (sq2 & on[1]) + (wave & on[2]) + (noise & on[3])) * volume;
    return static_cast<std::int16_t>((s / 8 * 16) >> k_shift);
  };
  return {side(left_on, left_volume), side(right_on, right_volume)};
}

// The wave channel's level at position 0-63 (already masked to its bank).
std::int32_t wave_level(std::span<const std::uint8_t> io, const std::array<std::uint8_t, 16>& wave_shadow,
                        std::uint64_t index) {
  const std::uint8_t byte = index < 32 ? wave_shadow[index / 2] : io_byte(io, 0x90 + (index - 32) / 2);
  const int nibble = (index % 2 == 0) ? byte >> 4 : byte & 0x0F;
  return nibble * 16 - 128;
}

// The wave channel's output scaled by its volume code.
std::int64_t wave_scaled(std::int64_t level, std::uint8_t shift) {
  switch (shift) {
    case 1: return level;
    case 2: return level / 2;
    case 3: return level / 4;
    default: return level * 3 / 4;  // 4 and every larger code
  }
}

// One PSG output step with the mixing registers decoded beforehand.
std::pair<std::int16_t, std::int16_t> mix_step(Apu& a, const MixControl& control, std::span<const std::uint8_t> io,
                                               const std::array<std::uint8_t, 16>& wave_shadow,
                                               std::uint32_t cycles) {
  const std::uint64_t seq = std::uint64_t{a.frame_acc} + cycles;
  const auto ticks = static_cast<std::uint32_t>(seq >> kFrameSeqShift);
  a.frame_acc = static_cast<std::uint32_t>(seq & kFrameSeqMask);
  const std::int64_t n = cycles == 0 ? 1 : cycles;

  const std::int32_t sq1 = a.sq[0].step(cycles, ticks);
  const std::int32_t sq2 = a.sq[1].step(cycles, ticks);

  std::int64_t wave = 0;
  if (a.wave_on && a.wave_shift != 0) {
    const std::uint64_t mask = a.wave_dim64 ? 63 : 31;
    const std::int64_t sum = integrate(
        a.wave_acc, step_duration(a.wave_freq, 8), cycles,
        [&] { return wave_level(io, wave_shadow, a.wave_pos & mask); },
        [&](std::uint64_t k) { a.wave_pos = (a.wave_pos + k) & 63; });
    wave = wave_scaled(per_cycle(sum, n), a.wave_shift);
  }

  std::int64_t noise = 0;
  if (a.noise_on) {
    step_envelope(a.noise_env, ticks);
    const std::int64_t sum = integrate(
        a.noise_acc, std::max<std::uint32_t>(a.noise_div, 8), cycles, [&] { return (a.noise_lfsr & 1) ? -8 : 8; },
        [&](std::uint64_t k) { a.noise_lfsr = lfsr_advance(a.noise_lfsr, a.noise_width7, k); });
    noise = per_cycle(sum, n) * a.noise_env.volume;
  }

  return control.output(sq1, sq2, wave, noise);
}

}  // namespace

std::pair<std::int16_t, std::int16_t> Apu::mix(std::span<const std::uint8_t> io,
                                               const std::array<std::uint8_t, 16>& wave_shadow,
                                               std::uint32_t cycles) {
  return mix_step(*this, MixControl::from(io), io, wave_shadow, cycles);
}

bool Apu::silent() const { return !sq[0].on && !sq[1].on && !(wave_on && wave_shift != 0) && !noise_on; }

bool Apu::validate() const {
  return std::ranges::all_of(sq, [](const Square& s) { return s.duty <= 3 && s.phase <= 7 && s.sweep_shift <= 7; });
}

namespace {

// Output steps generated a channel at a time: the channels' levels of a run
// of steps without a frame-sequencer tick, each channel in its own tight
// loop over its waveform, then mixed.
constexpr std::size_t kRunSteps = 512;
constexpr std::size_t kMinRunSteps = 8;

struct RunLevels {
  std::array<std::int32_t, kRunSteps> sq1, sq2, wave, noise;
};

// Steps without a tick left before the frame sequencer's next one, from its
// position `frame_acc` (below 2^18).
std::uint64_t steps_before_tick(std::uint32_t frame_acc) {
  return ((1u << kFrameSeqShift) - 1 - frame_acc) / kCyclesPerSample;
}

// A square channel over `n` (>= 1) tick-free steps. The first step settles
// its length, envelope and sweep; later ones only move the waveform.
void square_run(Square& s, std::int32_t* out, std::size_t n) {
  out[0] = s.step(kCyclesPerSample, 0);
  if (!s.on) {
    std::fill_n(out + 1, n - 1, 0);
    return;
  }
  const std::uint8_t pattern = kDutyHigh[s.duty & 3];
  const std::uint32_t duration = step_duration(s.freq, 16);
  const std::int64_t volume = s.env.volume;
  std::uint32_t acc = s.acc;
  std::uint64_t phase = s.phase;
  for (std::size_t i = 1; i < n; ++i) {
    const std::int64_t sum = integrate(
        acc, duration, kCyclesPerSample, [&] { return (pattern >> (phase & 7)) & 1 ? 8 : -8; },
        [&](std::uint64_t k) { phase = (phase + k) & 7; });
    out[i] = static_cast<std::int32_t>(per_cycle(sum * volume, kCyclesPerSample));
  }
  s.acc = acc;
  s.phase = phase;
}

// The wave channel over `n` steps (it has no sequencer-driven state).
void wave_run(Apu& a, std::span<const std::uint8_t> io, const std::array<std::uint8_t, 16>& wave_shadow,
              std::int32_t* out, std::size_t n) {
  if (!a.wave_on || a.wave_shift == 0) {
    std::fill_n(out, n, 0);
    return;
  }
  const std::uint64_t mask = a.wave_dim64 ? 63 : 31;
  std::array<std::int32_t, 64> levels;
  for (std::uint64_t i = 0; i < levels.size(); ++i) levels[i] = wave_level(io, wave_shadow, i & mask);
  const std::uint32_t duration = step_duration(a.wave_freq, 8);
  std::uint32_t acc = a.wave_acc;
  std::uint64_t pos = a.wave_pos;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t sum = integrate(
        acc, duration, kCyclesPerSample, [&] { return levels[pos & 63]; },
        [&](std::uint64_t k) { pos = (pos + k) & 63; });
    out[i] = static_cast<std::int32_t>(wave_scaled(per_cycle(sum, kCyclesPerSample), a.wave_shift));
  }
  a.wave_acc = acc;
  a.wave_pos = pos;
}

// The noise channel over `n` tick-free steps: its envelope settles before
// the first, its volume holds for all.
void noise_run(Apu& a, std::int32_t* out, std::size_t n) {
  if (!a.noise_on) {
    std::fill_n(out, n, 0);
    return;
  }
  step_envelope(a.noise_env, 0);
  const std::int64_t volume = a.noise_env.volume;
  const std::uint32_t duration = std::max<std::uint32_t>(a.noise_div, 8);
  const bool width7 = a.noise_width7;
  std::uint32_t acc = a.noise_acc;
  std::uint16_t lfsr = a.noise_lfsr;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t sum = integrate(
        acc, duration, kCyclesPerSample, [&] { return (lfsr & 1) ? -8 : 8; },
        [&](std::uint64_t k) { lfsr = lfsr_advance(lfsr, width7, k); });
    out[i] = static_cast<std::int32_t>(per_cycle(sum, kCyclesPerSample) * volume);
  }
  a.noise_acc = acc;
  a.noise_lfsr = lfsr;
}

// The PSG's (left, right) pairs of `n` (1 to kRunSteps) output steps none
// of which has a frame-sequencer tick, interleaved into `out`; the same as
// `n` calls of mix_step.
void psg_run(Apu& a, const MixControl& control, std::span<const std::uint8_t> io,
             const std::array<std::uint8_t, 16>& wave_shadow, std::int16_t* out, std::size_t n) {
  RunLevels levels;
  a.frame_acc += static_cast<std::uint32_t>(n * kCyclesPerSample);
  square_run(a.sq[0], levels.sq1.data(), n);
  square_run(a.sq[1], levels.sq2.data(), n);
  wave_run(a, io, wave_shadow, levels.wave.data(), n);
  noise_run(a, levels.noise.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto [left, right] = control.output(levels.sq1[i], levels.sq2[i], levels.wave[i], levels.noise[i]);
    out[2 * i] = left;
    out[2 * i + 1] = right;
  }
}

}  // namespace

void MemMap::audio_catch_up(std::uint64_t target) {
  const std::uint64_t limit = std::min(target, clock);
  if (audio_cursor > limit) return;
  // Nothing the loop does changes the registers, so they are read once.
  const std::uint8_t cnt_h_lo = io.size() > 0x83 ? io[0x82] : 0;
  const std::uint8_t cnt_h_hi = io.size() > 0x83 ? io[0x83] : 0;
  const bool master = io.size() > 0x84 && (io[0x84] & 0x80) != 0;
  std::int32_t a = fifo_sample[0] * 64;
  std::int32_t b = fifo_sample[1] * 64;
  if ((cnt_h_lo & 0x04) == 0) a >>= 1;
  if ((cnt_h_lo & 0x08) == 0) b >>= 1;
  const std::int32_t direct_left = ((cnt_h_hi & 0x02) ? a : 0) + ((cnt_h_hi & 0x20) ? b : 0);
  const std::int32_t direct_right = ((cnt_h_hi & 0x01) ? a : 0) + ((cnt_h_hi & 0x10) ? b : 0);
  // Re-mixers mix after the machine's own pair; they can sound while the
  // channels are silent, so the silent run below is not taken then.
  const bool remixers = tap_channels && remixer_attached(*this);
  const MixControl control = MixControl::from(io);
  // Pairs of `n` a list takes: whole pairs while it is below its limit.
  auto room = [&](const std::vector<std::int16_t>& list, std::uint64_t n) -> std::uint64_t {
    return list.size() < kAudioBufferLimit ? std::min<std::uint64_t>(n, (kAudioBufferLimit - list.size() + 1) / 2) : 0;
  };
  // The output value of a PSG value with the direct sound `direct` added.
  auto mixed = [&](std::int16_t psg, std::int32_t direct) -> std::int16_t {
    return master ? static_cast<std::int16_t>(std::clamp(psg + direct, -0x4000, 0x3FFF)) : 0;
  };
  // Appends the machine's output for `n` PSG pairs (interleaved); a single
  // pair, the usual case between two events, without resizing.
  auto output = [&](const std::int16_t* psg, std::size_t n) __attribute__((always_inline)) {
    const std::size_t pairs = room(audio_buf, n);
    if (pairs == 1) {
      audio_buf.push_back(mixed(psg[0], direct_left));
      audio_buf.push_back(mixed(psg[1], direct_right));
    } else if (pairs != 0) {
      const std::size_t base = audio_buf.size();
      audio_buf.resize(base + 2 * pairs);
      std::int16_t* dst = audio_buf.data() + base;
      for (std::size_t i = 0; i < pairs; ++i) {
        dst[2 * i] = mixed(psg[2 * i], direct_left);
        dst[2 * i + 1] = mixed(psg[2 * i + 1], direct_right);
      }
    }
    if (tap_channels) psg_tap.insert(psg_tap.end(), psg, psg + 2 * room(psg_tap, n));
  };

  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max() - kCyclesPerSample;
  while (audio_cursor <= limit) {
    if (!remixers && limit <= kLast) {
      const std::uint64_t count = (limit - audio_cursor) / kCyclesPerSample + 1;
      if (apu.silent()) {
        // Silent channels stay silent and give 0; only the frame sequencer's
        // position moves. Every remaining pair is the same.
        apu.frame_acc = static_cast<std::uint32_t>((apu.frame_acc + count * kCyclesPerSample) & kFrameSeqMask);
        static constexpr std::array<std::int16_t, 2 * kRunSteps> kZeros{};
        const std::uint64_t taken = std::max(room(audio_buf, count), tap_channels ? room(psg_tap, count) : 0);
        for (std::uint64_t left = std::min(count, taken); left > 0;) {
          const std::size_t n = std::min<std::uint64_t>(left, kRunSteps);
          output(kZeros.data(), n);
          left -= n;
        }
        audio_cursor += count * kCyclesPerSample;
        return;
      }
      // The steps before the sequencer's next tick, a channel at a time
      // when there are enough of them to pay for the channels' set-up.
      const auto n = static_cast<std::size_t>(std::min({count, steps_before_tick(apu.frame_acc), std::uint64_t{kRunSteps}}));
      if (n >= kMinRunSteps) {
        std::array<std::int16_t, 2 * kRunSteps> pairs;
        psg_run(apu, control, io, wave_shadow, pairs.data(), n);
        output(pairs.data(), n);
        audio_cursor += n * kCyclesPerSample;
        continue;
      }
    }
    const auto [pl, pr] = mix_step(apu, control, io, wave_shadow, static_cast<std::uint32_t>(kCyclesPerSample));
    const std::array<std::int16_t, 2> pair{pl, pr};
    output(pair.data(), 1);
    if (remixers) [[unlikely]]
      mix_remixers(*this, audio_cursor);
    if (audio_cursor > kLast) break;
    audio_cursor += kCyclesPerSample;
  }
}

}  // namespace gba
