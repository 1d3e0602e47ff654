// Enhanced Output: each frame's sound re-synthesised from the sound unit's
// raw events instead of the machine's own 65536 Hz mix. Every Direct Sound
// FIFO sample becomes a windowed-sinc step at its exact cycle, the PSG part
// goes through a 24-tap windowed-sinc filter, the simultaneous-effects
// overlay is synthesised like the FIFOs and added to them, and the sum is
// gated by the sound registers, soft-clipped, DC-blocked and rounded to
// signed 16-bit stereo.
//
// Units: a FIFO sample is the signed byte x 2^-9, a PSG value the machine's
// 16-bit PSG output x 2^-15; full scale 1.0 = 32768. Time is in CPU cycles,
// 256 per output pair.
//
// The whole state has a JSON form (replay start records): the records below
// are described for json_record.h, keys in declaration order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/common/front_queue.h"
#include "src/common/json_record.h"

namespace gba {
struct MemMap;
}

namespace corvanta {

inline constexpr std::size_t kSincPhases = 129;
inline constexpr std::size_t kSincTaps = 24;
inline constexpr std::size_t kSincTableSize = kSincPhases * kSincTaps;  // 3096
inline constexpr std::size_t kStepRing = 48;
// Event queues keep at most this many entries after a frame.
inline constexpr std::size_t kEventQueueLimit = 4096;
// Cycles per output pair.
inline constexpr double kOutputStep = 256.0;
// The largest time to the next sample change a restored state may carry:
// the longest timer period.
inline constexpr double kMaxTimeToNext = 4294967296.0;

// The 129-phase x 24-tap windowed-sinc table (cutoff 0.9 of Nyquist, Hann
// window), each row normalised to sum 1; row j is the impulse delayed by j/128.
std::vector<float> build_sinc_table();

// Band-limited step synthesiser of one FIFO channel.
struct FifoInterp {
  std::vector<float> table;  // kSincTableSize
  std::vector<float> fut;    // kStepRing future impulse contributions
  std::uint64_t pos = 0;     // ring slot of the current output sample
  float y = 0.0f;            // integrator output
  float level = 0.0f;        // value of the latest sample taken
  double t_next = 512.0;     // cycles to the next sample change
  double period = 512.0;     // cycles per channel sample
  double out_step = kOutputStep;

  static FifoInterp create();
  friend bool operator==(const FifoInterp&, const FifoInterp&) = default;
};

// One output sample of `f`, taking the events of `queue` ((value, period)
// pairs, value on the signed-byte scale) that fall due.
template <class V>
float fifo_step(FifoInterp& f, FrontQueue<std::pair<V, std::uint32_t>>& queue);

// The PSG filter.
struct SincResampler {
  std::vector<float> table;
  std::array<std::array<float, kSincTaps>, 2> hist{};  // left, right; oldest first
  double ratio = 1.0;  // input pairs per output pair
  double frac = 0.0;   // phase between input pairs, [0, 1)

  static SincResampler create();
  friend bool operator==(const SincResampler&, const SincResampler&) = default;
};

// One PSG output pair: the filter takes `ratio` input pairs from `input`
// (repeating its newest pair when fewer than two values are left) and
// filters at its phase.
std::pair<float, float> psg_step(SincResampler& s, FrontQueue<float>& input);

struct DcBlock {
  float r = 0.0f;  // 1 - 2 pi 10 / 65536 in single precision
  float x1 = 0.0f;
  float y1 = 0.0f;

  static DcBlock create();
  float process(float x);
  friend bool operator==(const DcBlock&, const DcBlock&) = default;
};

using FifoEvents = FrontQueue<std::pair<std::int8_t, std::uint32_t>>;
using OverlayEvents = FrontQueue<std::pair<float, std::uint32_t>>;

// Synthesiser of the simultaneous-effects overlay travelling with FIFO A and B.
struct Overlay {
  std::array<FifoInterp, 2> fifo;
  std::array<OverlayEvents, 2> events;

  static Overlay create();
  friend bool operator==(const Overlay&, const Overlay&) = default;
};

struct Output {
  std::array<FifoInterp, 2> fifo;     // FIFO A, FIFO B
  std::array<FifoEvents, 2> events;   // not yet synthesised, oldest first
  SincResampler psg;
  FrontQueue<float> psg_samples;      // interleaved left, right, not yet filtered
  std::array<DcBlock, 2> dc;          // left, right
  std::vector<std::int16_t> samples;  // the last rendered frame, interleaved
  std::optional<Overlay> overlay;     // created at the first frame with a PCM overlay

  static Output create();
  // Whether a restored state can be rendered: every size and range the
  // synthesis relies on, every float finite, 0 < t_next <= 2^32.
  bool is_valid() const;
  // Writes `key` and the state, or null without one.
  static void to_json(json::Writer& w, std::string_view key, const std::optional<Output>& output);
  friend bool operator==(const Output&, const Output&) = default;
};

// Null gives none, anything else is read as an Output record.
bool read_optional_output(json::Reader& r, std::optional<Output>& out);

// Appends every PSG tap value x 2^-15 to `queue` and empties the tap.
void psg_tap_to_float(FrontQueue<float>& queue, std::vector<std::int16_t>& tap);

// x beyond +-0.5 bends toward +-1 along tanh; within it passes unchanged.
float soft_clip(float x);

// Renders one frame: one output pair per pair of the machine's audio_buf,
// from the events its taps collected (which it empties). Returns
// `output.samples`.
std::span<const std::int16_t> render_enhanced_audio(Output& output, gba::MemMap& bus);

// ---- JSON form ----

constexpr auto json_record(const FifoInterp*) {
  using namespace json;
  return record<FifoInterp>("FifoInterp", field("table", &FifoInterp::table), field("fut", &FifoInterp::fut),
                            field("pos", &FifoInterp::pos), field("y", &FifoInterp::y),
                            field("level", &FifoInterp::level), field("t_next", &FifoInterp::t_next),
                            field("period", &FifoInterp::period), field("out_step", &FifoInterp::out_step));
}

constexpr auto json_record(const SincResampler*) {
  using namespace json;
  return record<SincResampler>("SincResampler", field("table", &SincResampler::table),
                               field("hist", &SincResampler::hist), field("ratio", &SincResampler::ratio),
                               field("frac", &SincResampler::frac));
}

constexpr auto json_record(const DcBlock*) {
  using namespace json;
  return record<DcBlock>("DcBlock", field("r", &DcBlock::r), field("x1", &DcBlock::x1), field("y1", &DcBlock::y1));
}

constexpr auto json_record(const Overlay*) {
  using namespace json;
  return record<Overlay>("Overlay", field("fifo", &Overlay::fifo), field("events", &Overlay::events));
}

constexpr auto json_record(const Output*) {
  using namespace json;
  return record<Output>("Output", field("fifo", &Output::fifo), field("events", &Output::events),
                        field("psg", &Output::psg), field("psg_samples", &Output::psg_samples),
                        field("dc", &Output::dc), field("samples", &Output::samples),
                        field("overlay", &Output::overlay));
}

}  // namespace corvanta
