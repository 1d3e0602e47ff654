/*
 * Finds a sound engine in guest RAM and mixes its voices again in floating point, without writing
 * guest memory. gax_engage searches for the engine's work area; after that gax_hook reads voices
 * as the guest reaches known routines, and gax_mix turns them into one output pair per call. One
 * mode compares successive snapshots of a voice table and plays a frame behind the guest.
 * Three-hook mode instead stages one-shot voices and swaps them in at a commit. Both keep their
 * state in the GaxMixer that attach_gax_mixer hangs on the bus.
 */
#include "gba-core/src/gax.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "src/common/saturate.h"

namespace gba {
namespace {

constexpr std::array<std::uint8_t, 16> kMixA = {0xFE, 0x5F, 0x2D, 0xE9, 0x04, 0x20, 0x90, 0xE5,
                                                0x08, 0xA0, 0x90, 0xE5, 0xB6, 0xB1, 0xD0, 0xE1};
constexpr std::array<std::uint8_t, 16> kCommitStereo = {0xF7, 0x43, 0x2D, 0xE9, 0x00, 0xE0, 0xA0, 0xE3,
                                                        0x20, 0x90, 0xA0, 0xE3, 0xF4, 0x40, 0xD0, 0xE0};
constexpr std::array<std::uint8_t, 16> kCommitMono = {0xF3, 0x43, 0x2D, 0xE9, 0x00, 0xE0, 0xA0, 0xE3,
                                                      0x20, 0x90, 0xA0, 0xE3, 0xF0, 0x40, 0xD0, 0xE1};
constexpr std::array<std::uint8_t, 16> kGaxEcho = {0xFE, 0x5F, 0x2D, 0xE9, 0x00, 0x20, 0x90, 0xE5,
                                                   0x0C, 0x30, 0x90, 0xE5, 0x08, 0x40, 0x90, 0xE5};
constexpr std::uint32_t kLastCandidate = 248;  // bytes before a range's end
// Engine samples between two hooks. The measured rate, the gain ramps and the one-frame delay of
// the voices all rest on this length.
constexpr std::uint32_t kFrameEngineSamples = 128;
constexpr std::uint32_t kGaxRecordSize = 28;
constexpr std::size_t kMaxEchoPairs = 0x20000;

bool is_ram_address(std::uint32_t a) { return a >= 0x02000000 && a <= 0x03FFFFFF; }

bool bytes_equal(const GuestView& view, std::uint32_t addr, const std::array<std::uint8_t, 16>& expected) {
  const std::uint8_t* p = view.bytes(addr, 16);
  return p && std::memcmp(p, expected.data(), 16) == 0;
}

// Copying allows any alignment. The word takes the host's byte order, so guest values come out
// right on a little-endian host.
std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Whether W is the engine's work area; sets `stereo` from its commit routine.
bool accept_candidate(const GuestView& view, std::uint32_t w, std::uint32_t p1, bool& stereo) {
  if (!bytes_equal(view, p1, kMixA)) return false;
  const auto p2 = view.word(w + 0xD8);
  if (!p2 || (*p2 & 3) != 0) return false;
  if (bytes_equal(view, *p2, kCommitStereo)) {
    // May be set even if the echo test below then refuses the candidate; gax_engage uses the flag
    // only when a work area was accepted, which sets it anew.
    stereo = true;
  } else if (bytes_equal(view, *p2, kCommitMono)) {
    stereo = false;
  } else {
    return false;
  }
  const auto p3 = view.word(w + 0xDC);
  // The echo routine is compared only if its pointer is aligned and readable. Otherwise the
  // candidate stands on the mixer and commit routines alone.
  if (p3 && (*p3 & 3) == 0 && view.bytes(*p3, 16)) return bytes_equal(view, *p3, kGaxEcho);
  return true;
}

// 1 when a word can be the pointer to the first mixer routine (aligned, in
// EWRAM, IWRAM or the cartridge's first window), else 0; written in
// operations that vectorise.
std::uint32_t mixer_pointer_bit(std::uint32_t p) {
  const std::uint32_t top = p >> 24;
  // Unsigned wrap makes one comparison do for two: tops 2 and 3 give 0 and 1, while 0 and 1 wrap
  // to huge values and fail.
  const std::uint32_t ram = static_cast<std::uint32_t>(top - 2u <= 1u);
  const std::uint32_t rom = static_cast<std::uint32_t>(top == 8u);
  return (ram | rom) & static_cast<std::uint32_t>((p & 3) == 0);
}

// The first accepted candidate of one memory range. Candidates are tested a
// block at a time without branches first: in game memory almost no word
// passes the pointer test, and about 1.6 M candidates are searched a frame.
std::optional<std::uint32_t> search(const GuestView& view, std::span<const std::uint8_t> mem, std::uint32_t base,
                                    bool& stereo) {
  if (mem.size() < kLastCandidate + 4) return std::nullopt;
  constexpr std::size_t kBlock = 16;
  // The last candidate starts 248 bytes before the end. For a 32 KiB range this gives 32520 / 4 +
  // 1 = 8131 candidates, the last at offset 32520, and its pointer at +0xD0 still lies inside the
  // range.
  const std::size_t count = (mem.size() - kLastCandidate) / 4 + 1;
  const std::uint8_t* pointers = mem.data() + 0xD0;
  for (std::size_t first = 0; first < count; first += kBlock) {
    const std::size_t n = std::min(kBlock, count - first);
    std::uint32_t any = 0;
    for (std::size_t i = 0; i < n; ++i) any |= mixer_pointer_bit(load32(pointers + 4 * (first + i)));
    if (any == 0) continue;
    // Some word of this block passed, so its candidates are tested singly, in address order; the
    // lowest accepted address wins.
    for (std::size_t i = first; i < first + n; ++i) {
      const std::uint32_t p1 = load32(pointers + 4 * i);
      if (mixer_pointer_bit(p1) == 0) continue;
      const auto w = static_cast<std::uint32_t>(base + 4 * i);
      if (accept_candidate(view, w, p1, stereo)) return w;
    }
  }
  return std::nullopt;
}

std::string hex_body(const std::uint8_t* p, std::size_t n) {
  std::string s;
  s.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("{:02x}", p[i]);
  return s;
}

void trace_engage(const GaxMixer& m, const GuestView& view) {
  const std::uint32_t w = m.work_area;
  const std::uint32_t mix_a = view.word(w + 0xD0).value_or(0);
  const std::uint32_t mix_b = view.word(w + 0xD4).value_or(0);
  const std::uint32_t echo = view.word(w + 0xDC).value_or(0);
  remix_trace("gaxengage ss={:08x} mixA={:08x} mixB={:08x} commit={:08x} echo={:08x} stereo={}\n", w, mix_a, mix_b,
              view.word(w + 0xD8).value_or(0), echo, m.stereo);
  for (const auto& [label, addr] : {std::pair{"mixA", mix_a}, std::pair{"mixB", mix_b}, std::pair{"echo", echo}}) {
    if (const std::uint8_t* p = view.bytes(addr, 288)) remix_trace("gaxengage {} body {}\n", label, hex_body(p, 288));
  }
}

// A voice record of the engine's table, or none when it cannot be played;
// `readable` tells a refused record from a missing one.
std::optional<GaxVoiceState> read_voice(const GuestView& view, std::uint32_t record, bool& readable) {
  // Stays false until the 28 bytes are known to be there, so that gax_hook counts a lost voice
  // only for a record it could read but not play.
  readable = false;
  if (!is_ram_address(record)) return std::nullopt;
  const std::uint8_t* r = view.bytes(record, kGaxRecordSize);
  if (!r) return std::nullopt;
  readable = true;
  const std::uint32_t sample = std::uint32_t{r[4]} | (std::uint32_t{r[5]} << 8) | (std::uint32_t{r[6]} << 16) |
                               (std::uint32_t{r[7]} << 24);
  const std::uint8_t top = r[7];
  const std::uint32_t step = r[0x14] | (r[0x15] << 8);
  // A zero step would never advance. Only the first sample byte is probed here; voice_sample ends
  // the voice if a later position cannot be read.
  if (!(top == 2 || top == 3 || (top >= 8 && top <= 13)) || step == 0 || !view.bytes(sample, 1)) return std::nullopt;
  GaxVoiceState v;
  // The start has a 12-bit fraction: bytes 0x00 at +0x16 and 0x08 at +0x17 give 2048 / 4096, half
  // a sample past the address. The step uses the same scale, 0x1000 being 1.0.
  v.pos = sample + (((r[0x17] & 15) * 256) + r[0x16]) / 4096.0;
  v.step = step / 4096.0;
  v.end = load32(r + 8);
  v.loop_start = load32(r + 0x0C);
  v.loop_len = load32(r + 0x10);
  // A level of 255 becomes exactly 1.0 and 127 becomes 0.5, while 0 stays silent instead of
  // turning into 1 / 256.
  v.gain_l = r[0x18] != 0 ? (r[0x18] + 1) / 256.0f : 0.0f;
  v.gain_r = r[0x19] != 0 ? (r[0x19] + 1) / 256.0f : 0.0f;
  // The sign of the right gain carries the phase inversion, so a ramp between an inverted and a
  // plain voice passes through zero.
  if (r[0x1A] == 1) v.gain_r = -v.gain_r;
  v.active = true;
  v.echo = r[0x1B] != 0;
  return v;
}

// Sets mix_step, the output samples per engine sample. Intervals outside 64 to 4096 are ignored,
// such as the 0 that gax_hook passes when the cursor ran backwards, and nothing changes until
// eight have been taken.
void update_rate(GaxMixer& m, const GuestView& view, double interval) {
  if (interval >= 64 && interval <= 4096) take_interval(m, interval);
  if (m.interval_count < 8) return;
  const double measured = m.interval_sum / m.interval_count / kFrameEngineSamples;
  // The timer reload gives the exact ratio: 0xFC00 leaves 1024 cycles, or 4.0 output samples of
  // 256 cycles. It replaces a measured 4.1, which is within 5 percent, but not a measured 5.0.
  const double timer = (65536.0 - view.half(m.work_area + 0xF2).value_or(0)) / 256.0;
  m.mix_step = std::fabs(timer / measured - 1.0) < 0.05 ? timer : measured;
}

// A voice playing a snapshot voice's values with constant gains.
GaxMixVoice playing(const GaxVoiceState& s) {
  GaxMixVoice x;
  x.pos = s.pos;
  x.end = s.end;
  x.step = s.step;
  x.loop_start = s.loop_start;
  x.loop_len = s.loop_len;
  x.gain_l_from = x.gain_l_to = s.gain_l;
  x.gain_r_from = x.gain_r_to = s.gain_r;
  x.echo = s.echo;
  return x;
}

// Builds the voices for the coming frame from the previous and the new snapshot. Continuing voices
// restart at the old snapshot's position, not where mixing left them, so rounding errors do not
// add up over frames.
void rebuild_voices(GaxMixer& m, const std::array<GaxVoiceState, kGaxVoices>& old) {
  for (std::size_t v = 0; v < kGaxVoices; ++v) {
    const GaxVoiceState& o = old[v];
    const GaxVoiceState& n = m.snapshot[v];
    GaxMixVoice x;
    if (o.active && n.active && o.loop_start == n.loop_start && o.loop_len == n.loop_len) {
      // Continuing: from the old position towards the new end, gains from
      // the old to the new.
      x = playing(o);
      double d = n.pos - o.pos;
      // A looped voice may have wrapped since the last hook. From 5900 to 5028 with a loop of
      // 1000, d goes from -872 to 128, a step of 1.0 over 128 samples. Four loops are the limit,
      // which bounds the work for tiny loop lengths.
      for (int i = 0; i < 4 && n.loop_len != 0 && d < 0; ++i) d += n.loop_len;
      const double expected = o.step * kFrameEngineSamples;
      // Using the distance really covered makes the voice arrive where the guest was at this hook.
      // A jump of four times the expected distance or more is taken as a restart or seek, and the
      // record's own step is used.
      if (d > 0 && d < 4 * expected + 4) {
        x.step = d / kFrameEngineSamples;
        if (m.trace && expected > 0) m.trace_records.emplace_back(static_cast<std::uint32_t>(v), d / expected, o.step);
      } else {
        x.step = n.step;
      }
      x.end = n.end;
      x.gain_l_to = n.gain_l;
      x.gain_r_to = n.gain_r;
      x.echo = n.echo;
    } else if (n.active) {
      // New or changed: 128 engine samples behind the guest.
      x = playing(n);
      // A forward voice at 1000 with step 0.5 starts at 936. One running backwards starts above
      // its position, since it moves down.
      x.pos = n.pos <= n.end ? n.pos - kFrameEngineSamples * n.step : n.pos + kFrameEngineSamples * n.step;
    } else if (o.active) {
      // Stopped: one more frame, fading out.
      x = playing(o);
      x.gain_l_to = x.gain_r_to = 0.0f;
    }
    // Written as a negation so that a NaN step is refused too. Slots with no voice in either
    // snapshot end here if their default step is not positive.
    if (!(x.step > 0.0) || !std::isfinite(x.step)) {
      m.voices[v] = GaxMixVoice{};
      continue;
    }
    // An end below the position means the sample is played backwards; voice_sample turns it round
    // when it reaches a loop.
    x.dir = x.end < x.pos ? -1.0 : 1.0;
    x.active = true;
    m.voices[v] = x;
  }
}

// Takes the ring's size, positions and levels from the work area. Only the layout is copied: the
// echo buffer holds the mixer's own floating-point samples, not the guest's.
void read_echo(GaxMixer& m, const GuestView& view) {
  const std::uint32_t w = m.work_area;
  m.echo_on = view.byte(w + 0x10E).value_or(0) != 0;
  if (!m.echo_on) return;
  const std::uint32_t s = view.word(w + 0xF8).value_or(0);
  const std::uint32_t wp = view.word(w + 0xFC).value_or(0);
  const std::uint32_t rp = view.word(w + 0x100).value_or(0);
  const std::uint32_t e = view.word(w + 0x104).value_or(0);
  const std::uint32_t bytes = e >= s ? e - s : 0;
  auto level = [&](std::uint32_t at) {
    const std::uint16_t v = view.half(at).value_or(0);
    // As with voice gains, 0xFFFF becomes exactly 1.0 and 0 stays silent.
    return v != 0 ? (v + 1) / 65536.0f : 0.0f;
  };
  m.echo_feedback = level(w + 0x108);
  m.echo_direct = level(w + 0x10A);
  m.echo_return = level(w + 0x10C);
  const unsigned shift = m.stereo ? 2 : 1;
  // A stereo entry takes four guest bytes and a mono one two, so 4096 bytes make 1024 or 2048
  // entries. An end below the start gives zero bytes and switches the echo off.
  const std::size_t length = bytes >> shift;
  if (length == 0 || length > kMaxEchoPairs) {
    m.echo_on = false;
    return;
  }
  // Old contents are kept while the length is unchanged, so the tail survives from frame to frame.
  // A new length starts from silence, with both positions back inside the new buffer.
  if (length != m.echo_buffer.size()) {
    m.echo_buffer.assign(length, {0.0f, 0.0f});
    m.echo_read = m.echo_write = 0;
  }
  // The first test means s <= wp, but s = 0 wraps to the largest value and fails, so a null ring
  // start leaves the positions alone. The modulo maps a pointer standing at the ring's end to
  // entry 0.
  if (s - 1 < wp && rp >= s) {
    m.echo_read = ((rp - s) >> shift) % length;
    m.echo_write = ((wp - s) >> shift) % length;
  }
}

void trace_hook(GaxMixer& m) {
  if (m.hook_calls % 64 == 0) {
    std::string voices;
    for (std::size_t v = 0; v < kGaxVoices; ++v) {
      const GaxVoiceState& s = m.snapshot[v];
      if (!s.active) continue;
      voices += fmt::format(" v{}[sur={} echo={} bwd={} loop={} step={:.3f} gl={:.2f} gr={:+.2f}]", v,
                            s.gain_r < 0 ? 1 : 0, s.echo ? 1 : 0, s.pos > s.end ? 1 : 0, s.loop_len != 0 ? 1 : 0,
                            s.step, s.gain_l, s.gain_r);
    }
    remix_trace("gaxflags hooks={} echo_on={}{}\n", m.hook_calls, m.echo_on, voices);
  }
  // Averages the step ratios gathered by rebuild_voices, then clears them, so each line covers the
  // hooks since the last one. A ratio near 1 means the guest moved as its step predicted.
  if (m.hook_calls % 256 == 0 && !m.trace_records.empty()) {
    std::string line = fmt::format("gaxtrace hooks={} mix_step={:.3f} (rate {:.0f} Hz):", m.hook_calls, m.mix_step,
                                   65536.0 / m.mix_step);
    for (std::uint32_t v = 0; v < kGaxVoices; ++v) {
      double ratio = 0.0, step = 0.0;
      int n = 0;
      for (const auto& [voice, r, s] : m.trace_records) {
        if (voice != v) continue;
        ratio += r;
        step += s;
        ++n;
      }
      if (n > 0) line += fmt::format(" v{}:r={:.3f},step={:.3f},n={}", v, ratio / n, step / n, n);
    }
    remix_trace("{}\n", line);
    m.trace_records.clear();
  }
}

// One engine sample of a voice; none when it has finished.
std::optional<float> voice_sample(GaxMixVoice& v, const GuestView& view) {
  if (v.loop_start != 0 && v.loop_len != 0) {
    // The position was advanced after the previous read, so the end is tested here, before it is
    // used as an address.
    const bool past = v.dir > 0 ? v.pos > v.end : v.pos <= v.end;
    if (past) {
      if (v.dir > 0) {
        // Going forwards, the overshoot is kept: position 5001.5 with end 5000 and loop start 4000
        // continues at 4001.5.
        v.pos = v.pos - v.end + v.loop_start;
      } else {
        // Going backwards, the position is mirrored at the end and play turns forwards: 998.5 with
        // end 1000 continues at 1001.5.
        v.pos = 2 * v.end - v.pos;
        v.dir = 1.0;
      }
      v.end = static_cast<double>(v.loop_start) + v.loop_len;
      for (int i = 0; v.pos >= v.end; ++i) {
        // At most seven loop lengths are taken off; a voice still past its end is dropped, so a
        // very short loop cannot hold up the mixer.
        if (i == 7) return std::nullopt;
        v.pos -= v.loop_len;
      }
    }
  } else if (v.dir > 0 ? v.pos > v.end : v.pos < v.end) {
    return std::nullopt;
  }
  const std::uint32_t f = corvanta::position_to_address(v.pos);
  const auto s0 = view.sample(f);
  if (!s0) return std::nullopt;
  float s = *s0;
  // Linear interpolation: values 10 and 20 at fraction 0.25 give 12.5. If the next byte cannot be
  // read, the current one is used alone instead of ending the voice.
  if (const auto s1 = view.sample(f + 1)) s += static_cast<float>((*s1 - *s0) * (v.pos - f));
  v.pos += v.dir * v.step;
  return s / 128.0f;
}

// ---- Three-hook mode ----

constexpr std::uint32_t kMark = 0x47415833;
// Cursor distance without a commit after which mix_three_hook discards its voices and checks the
// work area again.
constexpr std::uint64_t kStallCycles = 0xCE500;

bool in_ram(std::uint32_t a) { return a >= 0x02000000 && a <= 0x03FFFFFF; }

bool rate_in_range(std::optional<std::uint16_t> r) { return r && *r >= 4000 && *r <= 48000; }

// The three routine addresses at W+0x60, when all are aligned RAM addresses.
std::optional<std::array<std::uint32_t, 3>> routine_keys(const GuestView& view, std::uint32_t w) {
  std::array<std::uint32_t, 3> keys{};
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto k = view.word(w + 0x60 + 4 * i);
    if (!k || (*k & 3) != 0 || !in_ram(*k)) return std::nullopt;
    keys[i] = *k;
  }
  return keys;
}

// A bus rate read from the 16-bit value at (word at `at`) + 2, inside the
// memory region of the candidate.
std::optional<std::uint16_t> bus_rate(const GuestView& view, std::uint32_t at, std::uint32_t region) {
  const auto x = view.word(at);
  if (!x || ((*x + 2) >> 24) != region) return std::nullopt;
  return view.half(*x + 2);
}

bool search_three_hook(GaxMixer& m, const GuestView& view, std::span<const std::uint8_t> mem, std::uint32_t base,
                       std::uint32_t last) {
  // kMark as it lies in guest memory, lowest byte first.
  static constexpr std::uint8_t kMarkBytes[4] = {0x33, 0x58, 0x41, 0x47};
  // Lets a mark start no later than `last`, whose four bytes must still fit.
  const std::size_t end = std::min<std::size_t>(mem.size(), std::size_t{last - base} + 4);
  std::size_t from = 0;
  while (from + 4 <= end) {
    const void* hit = memmem(mem.data() + from, end - from, kMarkBytes, 4);
    if (!hit) return false;
    const auto o = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - mem.data());
    // Resuming one byte on, not four, still finds an aligned mark that follows a misaligned match.
    from = o + 1;
    if (o % 4 != 0 || o + 0x6C > mem.size()) continue;
    const auto w = static_cast<std::uint32_t>(base + o);
    const std::uint32_t region = base >> 24;
    const auto mode = view.word(w + 0x54);
    const auto keys = routine_keys(view, w);
    const auto rate_a = bus_rate(view, w + 0x24, region);
    if (!mode || (*mode != 1 && *mode != 2) || !keys || !rate_in_range(rate_a)) continue;
    const auto rate_b = bus_rate(view, w + 0x28, region);
    m.rate_a = *rate_a;
    // Only the first bus must have a plausible rate; the second borrows it when its own is missing
    // or outside 4000 to 48000.
    m.rate_b = rate_in_range(rate_b) ? *rate_b : *rate_a;
    m.work_area3 = w;
    m.hook_keys3 = *keys;
    m.engaged = true;
    return true;
  }
  return false;
}

bool marked(const GuestView& view, std::uint32_t w) { return view.word(w) == kMark; }

bool side_is_b(const GaxMixer& m, const GuestView& view) { return view.byte(m.work_area3 + 0x5E) == 2; }

// Makes the staged voices audible. Only voices of the side now current are replaced, so those of
// the other side play on until a commit finds that side current.
void commit(GaxMixer& m, const GuestView& view, std::uint64_t cursor) {
  ++m.hook_calls;
  m.last_commit_cursor = cursor;
  const bool side = side_is_b(m, view);
  std::erase_if(m.committed, [&](const GaxOneShot& e) { return e.side_b == side; });
  m.committed.insert(m.committed.end(), m.staged.begin(), m.staged.end());
  m.staged.clear();
  m.filter_coef = std::min(view.half(m.work_area3 + 0x74).value_or(0) / 256.0f, 1.0f);
  // Without its mark the work area is gone, so the mode disengages and falls silent. The test
  // comes last, so voices just moved in are cleared as well.
  if (!marked(view, m.work_area3)) {
    m.engaged = false;
    m.committed.clear();
  }
}

// Queues one voice from a guest descriptor; it is not heard until the next commit. An unreadable
// descriptor counts as a miss, while one with a bad address, no volume or no pitch is passed over
// quietly.
void stage(GaxMixer& m, const GuestView& view, std::uint32_t descriptor) {
  const std::uint8_t* d = view.bytes(descriptor, 28);
  if (!d) {
    ++m.misses;
    return;
  }
  const std::uint32_t end = load32(d);
  const std::uint32_t top = end >> 24;
  const std::uint32_t volume = load32(d + 0x14);
  const std::uint32_t pitch = load32(d + 0x18);
  if (!(top == 2 || top == 3 || (top >= 8 && top <= 13)) || volume == 0 || pitch == 0) return;
  if (m.staged.size() >= kGaxMaxStaged) return;
  GaxOneShot e;
  // The offset is signed and counted from the sample's end in 1/2048 bytes: -4096 starts two bytes
  // before it.
  e.pos = end + static_cast<std::int32_t>(load32(d + 0x0C)) / 2048.0;
  e.end = end;
  e.loop_len = static_cast<std::int32_t>(load32(d + 0x10)) / 2048.0;
  e.step = pitch / 2048.0;
  // 256 is unity gain, and the cap of 1024 limits a voice to 4.0.
  e.gain = static_cast<float>(std::min<std::uint32_t>(volume, 1024)) / 256.0f;
  e.active = true;
  e.side_b = side_is_b(m, view);
  m.staged.push_back(e);
}

// One bus of the held model: it takes the bus value every 65536 / rate
// output samples.
void hold_bus(double& hold, float& held, float bus, double rate) {
  hold -= 1.0;
  if (hold <= 0.0) {
    held = bus;
    // Adding the period instead of assigning it carries the remainder over: at rate 20000 it is
    // 3.2768 output samples, so holds of 3 and 4 average out right.
    hold += 65536.0 / rate;
  }
}

std::pair<float, float> mix_three_hook(GaxMixer& m, const GuestView& view, std::uint16_t fifo, std::uint64_t cursor) {
  float bus_a = 0.0f, bus_b = 0.0f;
  // The first comparison keeps a cursor that ran backwards from wrapping the subtraction and
  // looking like a stall.
  if (cursor >= m.last_commit_cursor && cursor - m.last_commit_cursor >= kStallCycles) {
    // The engine stopped committing: start again from its work area.
    m.last_commit_cursor = cursor;
    // Both buses stay zero for this output sample. If the mark is still there, the routine
    // addresses are read again, as the engine may have moved them.
    m.staged.clear();
    m.committed.clear();
    if (!marked(view, m.work_area3)) {
      m.engaged = false;
    } else if (const auto keys = routine_keys(view, m.work_area3)) {
      m.hook_keys3 = *keys;
    }
  } else {
    for (GaxOneShot& e : m.committed) {
      if (!e.active || e.finished) continue;
      if (e.pos >= e.end) {
        // Eight loop lengths are the limit; a voice still past its end is finished, as is one
        // without a loop.
        for (int i = 0; i < 8 && e.loop_len > 0 && e.pos >= e.end; ++i) e.pos -= e.loop_len;
        if (e.pos >= e.end) {
          e.finished = true;
          continue;
        }
      }
      const std::uint32_t f = corvanta::position_to_address(e.pos);
      const auto b0 = view.byte(f);
      if (!b0) {
        e.finished = true;
        continue;
      }
      const int b1 = view.byte(f + 1).value_or(*b0);
      // These bytes are unsigned with silence at 128: 192 and 200 at fraction 0.5 give (4 + 64) /
      // 128 = 0.53125.
      const float s = static_cast<float>(((b1 - *b0) * (e.pos - f) + (*b0 - 128)) / 128.0);
      // The position moves once per output sample, not per engine sample: at rate 16384 with step
      // 2.0 it gains 0.5 bytes.
      e.pos += (e.side_b ? m.rate_b : m.rate_a) * (1.0 / 65536.0) * e.step;
      (e.side_b ? bus_b : bus_a) += s * e.gain * m.shadow.gain;
    }
  }
  if (m.filter_coef > 0.0f) {
    // Two one-pole low-pass stages follow each other on each bus. At k = 1 both copy their input,
    // so the filter passes the signal unchanged.
    const float k = std::min(m.filter_coef * 3.203125f, 1.0f);
    for (auto [bus, stages] : {std::pair{&bus_a, &m.filter_a}, std::pair{&bus_b, &m.filter_b}}) {
      (*stages)[0] += (*bus - (*stages)[0]) * k;
      (*stages)[1] += ((*stages)[0] - (*stages)[1]) * k;
      *bus = (*stages)[1];
    }
  }
  hold_bus(m.hold_a, m.held_a, bus_a, m.rate_a);
  hold_bus(m.hold_b, m.held_b, bus_b, m.rate_b);
  // The held values imitate the engine's coarser rate only for this comparison with the FIFO
  // samples; the output below uses the smooth buses.
  m.shadow.observe(fifo_canon(fifo, 0), fifo_canon(fifo, 1), clamp_remix_sample(m.held_a), clamp_remix_sample(m.held_b));
  const float out = (bus_a + bus_b) * 0.25f;
  return {out, out};
}

}  // namespace

// Searching is costly, so only every 16th call does it. The table mode looks in EWRAM on every
// 64th call only, and just when IWRAM held nothing.
void gax_engage(GaxMixer& m, const GuestView& view) noexcept {
  ++m.engage_attempts;
  if (m.engage_attempts % 16 != 0) return;
  if (m.mode == GaxMode::ThreeHook) {
    if (!search_three_hook(m, view, view.iwram, 0x03000000, 0x03007F80)) {
      search_three_hook(m, view, view.ewram, 0x02000000, 0x0203FF80);
    }
    return;
  }
  bool stereo = false;
  auto w = search(view, view.iwram, 0x03000000, stereo);
  if (!w && m.engage_attempts % 64 == 0) w = search(view, view.ewram, 0x02000000, stereo);
  if (!w) return;
  m.stereo = stereo;
  m.work_area = *w;
  // gax_hook compares this address on each call to notice that the work area has been replaced.
  m.hook_key = view.word(*w + 0xD8).value_or(0);
  m.engaged = true;
  if (m.trace) trace_engage(m, view);
}

void gax_hook(GaxMixer& m, const GuestView& view, std::uint64_t cursor, std::uint32_t key, std::uint32_t r0) noexcept {
  if (!m.enabled || !m.engaged) return;
  if (m.mode == GaxMode::ThreeHook) {
    // The third routine commits and the first two each stage a voice, with r0 pointing to its
    // descriptor. Other keys are ignored.
    if (key == m.hook_keys3[2]) {
      commit(m, view, cursor);
    } else if (key == m.hook_keys3[0] || key == m.hook_keys3[1]) {
      stage(m, view, r0);
    }
    return;
  }
  ++m.hook_calls;
  const std::uint64_t elapsed = cursor >= m.last_hook_cursor ? cursor - m.last_hook_cursor : 0;
  m.last_hook_cursor = cursor;
  // 256 cursor units make one output sample.
  update_rate(m, view, static_cast<double>(elapsed >> 8));
  const std::uint32_t w = m.work_area;
  const auto commit = view.word(w + 0xD8);
  // A changed commit pointer means the work area no longer belongs to this engine. Disengaging
  // comes before any voice is read, so the snapshot is not filled from stale memory.
  if (!commit || (*commit & ~3u) != m.hook_key) {
    ++m.misses;
    m.engaged = false;
    return;
  }
  const auto count = view.byte(w);
  const auto table = view.word(w + 0xC4);
  if (!count || !table || !is_ram_address(*table)) {
    ++m.misses;
    return;
  }
  m.voice_count = std::min<std::uint32_t>(*count, kGaxVoices);
  const std::array<GaxVoiceState, kGaxVoices> old = m.snapshot;
  // Cleared first, so a voice that is missing, refused or beyond the count is seen as stopped by
  // rebuild_voices and fades out.
  m.snapshot = {};
  for (std::uint32_t v = 0; v < m.voice_count; ++v) {
    bool readable = false;
    const auto record = view.word(*table + 4 * v);
    const auto state = record ? read_voice(view, *record, readable) : std::nullopt;
    if (state) {
      m.snapshot[v] = *state;
    } else if (readable && old[v].active) {
      ++m.voices_lost;
    }
  }
  // The gain ramp's length in output samples: a mix_step of 4.0 gives 512. Restarting the counter
  // here lines the ramp up with the rebuilt voices.
  m.frame_samples = m.mix_step * kFrameEngineSamples;
  m.frame_counter = 0.0;
  rebuild_voices(m, old);
  read_echo(m, view);
  if (m.trace) trace_hook(m);
}

std::pair<float, float> gax_mix(GaxMixer& m, const GuestView& view, std::uint16_t fifo, std::uint64_t cursor) noexcept {
  if (m.mode == GaxMode::ThreeHook) return mix_three_hook(m, view, fifo, cursor);
  m.frame_counter += 1.0;
  m.hold_countdown -= 1.0;
  if (m.hold_countdown <= 0.0) {
    // A new engine sample is made every mix_step output samples on average, and the fraction is
    // carried over. In between, the held pair is repeated.
    m.hold_countdown += m.mix_step;
    // With 512 output samples per frame, the 128th gives 0.25, so a gain going from 0.5 to 1.0
    // stands at 0.625. A late hook leaves it at the target.
    const float ramp =
        m.frame_samples == 0.0 ? 1.0f : static_cast<float>(std::min(m.frame_counter / m.frame_samples, 1.0));
    std::array<float, 2> dry{}, send{};
    const float gain = m.shadow.gain;
    for (GaxMixVoice& v : m.voices) {
      if (!v.active || v.finished) continue;
      const auto s = voice_sample(v, view);
      if (!s) {
        v.finished = true;
        continue;
      }
      std::array<float, 2>& to = v.echo ? send : dry;
      to[0] += (v.gain_l_from + (v.gain_l_to - v.gain_l_from) * ramp) * *s * gain;
      to[1] += (v.gain_r_from + (v.gain_r_to - v.gain_r_from) * ramp) * *s * gain;
    }
    if (m.echo_on && !m.echo_buffer.empty()) {
      if (!m.stereo) send[0] = send[1] = (send[0] + send[1]) / 2;
      const std::size_t n = m.echo_buffer.size();
      // Copied, not referenced: when both positions meet, the write below would otherwise change
      // the value being returned.
      const std::array<float, 2> out = m.echo_buffer[m.echo_read % n];
      std::array<float, 2>& slot = m.echo_buffer[m.echo_write % n];
      for (int side = 0; side < 2; ++side) {
        slot[side] = m.echo_feedback * slot[side] + send[side];
        dry[side] += m.echo_direct * send[side] + m.echo_return * out[side];
      }
      m.echo_read = (m.echo_read + 1) % n;
      m.echo_write = (m.echo_write + 1) % n;
    }
    if (!m.stereo) dry[0] = dry[1] = (dry[0] + dry[1]) / 2;
    m.held = {clamp_remix_sample(dry[0]), clamp_remix_sample(dry[1])};
  }
  m.shadow.observe(fifo_canon(fifo, 0), fifo_canon(fifo, 1), m.held[0], m.held[1]);
  return {m.held[0] * 0.25f, m.held[1] * 0.25f};
}

// Replaces a mixer already on the bus. From then on MemMap::fork and fork_into refuse this bus.
corvanta::Result<void> attach_gax_mixer(MemMap& bus, GaxMode mode, bool trace) {
  auto mixer = std::make_shared<GaxMixer>();
  mixer->mode = mode;
  // stage never exceeds this many entries, so queuing a voice needs no allocation while the guest
  // runs.
  mixer->staged.reserve(kGaxMaxStaged);
  mixer->trace = trace;
  mixer->enabled = true;
  bus.gax_mixer = std::move(mixer);
  bus.tap_channels = true;
  return {};
}

}  // namespace gba
