// PSG part of the sound unit: two square channels, the wave channel, the
// noise channel and the 64 Hz frame sequencer.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>

namespace gba {

struct Envelope {
  std::uint8_t volume = 0;  // 0-15
  bool increase = false;
  std::uint8_t period = 0;  // 64 Hz ticks per step; 0 = off
  std::uint32_t timer = 0;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

struct Square {
  bool on = false;
  std::uint64_t duty = 0;   // 0-3
  std::uint64_t phase = 0;  // 0-7
  std::uint32_t acc = 0;
  std::uint32_t freq = 0;  // 11-bit frequency value
  Envelope env;
  std::uint32_t length = 0;
  bool use_length = false;
  std::uint8_t sweep_shift = 0;
  bool sweep_decrease = false;
  std::uint8_t sweep_period = 0;
  std::uint32_t sweep_timer = 0;

  // The channel's level over `cycles` cycles with `ticks` frame-sequencer ticks.
  std::int32_t step(std::uint32_t cycles, std::uint32_t ticks);

  friend bool operator==(const Square&, const Square&) = default;
};

struct Apu {
  std::array<Square, 2> sq{};
  bool wave_on = false;
  std::uint64_t wave_pos = 0;
  std::uint32_t wave_acc = 0;
  std::uint32_t wave_freq = 0;
  std::uint8_t wave_shift = 0;
  bool wave_dim64 = false;
  bool noise_on = false;
  std::uint16_t noise_lfsr = 0;
  std::uint32_t noise_acc = 0;
  Envelope noise_env;
  std::uint32_t noise_div = 0;
  bool noise_width7 = false;
  std::uint32_t frame_acc = 0;

  // Reaction to a byte written at I/O offset 0x60-0x7F; the byte is already in `io`.
  void write_register(std::span<const std::uint8_t> io, std::uint32_t offset, std::uint8_t value);
  // PSG output (left, right) of one step of `cycles` cycles.
  std::pair<std::int16_t, std::int16_t> mix(std::span<const std::uint8_t> io,
                                            const std::array<std::uint8_t, 16>& wave_shadow,
                                            std::uint32_t cycles);
  // Whether every channel is off, so that mix gives 0 and moves only the
  // frame sequencer.
  bool silent() const;
  // Limits a restored snapshot must meet.
  bool validate() const;

  friend bool operator==(const Apu&, const Apu&) = default;
};

}  // namespace gba
