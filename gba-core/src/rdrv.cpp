/*
 * Finds a sound driver's machine code in guest memory by pattern and plays its channels again at
 * the output rate. rdrv_find_signature and rdrv_find_driver derive table and hook addresses from
 * the code; rdrv_hook then sends each hooked address to tick or refresh_steps, and rdrv_mix is
 * called per output sample. All state lives in RdrvMixer: voices holds the records as last read,
 * render_voices what is being played. Playback runs one tick behind, because a voice's true speed
 * and target gain are known only once the next tick has been read. When ticks stop, a ring of
 * engine-rate samples is played instead.
 */
#include "gba-core/src/rdrv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "src/common/saturate.h"
#include "src/common/text.h"
#include "src/common/uint_parse.h"
#include "src/platform/host_env.h"

namespace gba {
namespace {

constexpr std::array<std::uint8_t, 16> kSignature = {0x00, 0x40, 0x2D, 0xE9, 0x03, 0x30, 0xC5, 0xE5,
                                                     0x24, 0x10, 0x85, 0xE5, 0x01, 0x70, 0xC5, 0xE5};
constexpr std::uint32_t kCodeSpan = 0x1800;      // the driver's code after the signature
constexpr std::uint32_t kPrologueSpan = 0x200;   // where the tick routine may start
constexpr std::uint32_t kPrologueMask = 0xFFFFF000;
constexpr std::uint32_t kTickPrologue = 0xE24DD000;  // sub sp, sp, #n
constexpr std::uint32_t kRdrvRecordSize = 40;
// Scales the 23-bit fractions in channel records: a raw step of 0x800000 is 1.0 source sample,
// 0x400000 is 0.5.
constexpr double kFraction = 1.0 / 8388608.0;  // 2^-23
// Cursor distances are in units of 1/256 output sample, so 0x800 is 8 samples and 0x4000 is 64.
// Gaps, by contrast, are compared after the shift by 8.
constexpr std::uint64_t kMinTickCycles = 0x800;
constexpr std::uint64_t kStepRefreshCycles = 0x4000;
constexpr std::uint64_t kLongStallCycles = 0xCE4FF;
constexpr double kMinGap = 256.0;
constexpr double kMaxGap = 4096.0;
constexpr std::uint64_t kTraceTicks = 600;

// An unreadable word counts as a mismatch. masks must be at least as long as words, and a word
// must have no bits outside its mask, or it could never match.
bool words_match(const GuestView& view, std::uint32_t at, std::span<const std::uint32_t> words,
                 std::span<const std::uint32_t> masks) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto w = view.word(at + 4 * static_cast<std::uint32_t>(i));
    if (!w || (*w & masks[i]) != words[i]) return false;
  }
  return true;
}

// A mask of 0xFFFFF000 ignores the low 12 bits, the immediate field, so a match does not depend on
// how far away the literal pool lies.
constexpr std::array<std::uint32_t, 5> kStepWords = {0xE92D4000, 0xE59FB000, 0xE59BB000, 0xE59FA000, 0xE08AA00B};
constexpr std::array<std::uint32_t, 5> kStepMasks = {0xFFFFFFFF, 0xFFFFF000, 0xFFFFFFFF, 0xFFFFF000, 0xFFFFFFFF};
constexpr std::array<std::uint32_t, 4> kLerpWords = {0xE1D010D0, 0xE1D020D1, 0xE0422001, 0xE0030296};
constexpr std::array<std::uint32_t, 4> kExactMasks = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
constexpr std::array<std::uint32_t, 3> kPrologueWords = {kTickPrologue, 0xE58DE008, 0xE59F5000};
constexpr std::array<std::uint32_t, 3> kPrologueMasks = {kPrologueMask, 0xFFFFFFFF, kPrologueMask};

// Start addresses of the word sequence in [a, a + kCodeSpan), at most `limit`.
template <std::size_t N>
std::vector<std::uint32_t> find_runs(const GuestView& view, std::uint32_t a, const std::array<std::uint32_t, N>& words,
                                     const std::array<std::uint32_t, N>& masks, std::size_t limit) {
  std::vector<std::uint32_t> found;
  // The 20 is the byte length of the longest pattern, five words. The 64-bit counter keeps the
  // bound from wrapping near the top of the address space.
  for (std::uint64_t at = a; at + 20 <= std::uint64_t{a} + kCodeSpan && found.size() < limit; at += 4) {
    if (words_match(view, static_cast<std::uint32_t>(at), words, masks)) found.push_back(static_cast<std::uint32_t>(at));
  }
  return found;
}

// The tick routine's literal pool, read into the driver's table fields.
bool read_tick_pool(const GuestView& view, const std::vector<std::uint32_t>& pool, RdrvDriver& d) {
  if (pool.size() <= 7 || !is_iwram_address(pool[0])) return false;
  auto next_iwram = [&](std::size_t from) -> std::optional<std::uint32_t> {
    for (std::size_t i = from; i < pool.size(); ++i) {
      if (is_iwram_address(pool[i])) return pool[i];
    }
    return std::nullopt;
  };
  std::size_t p1 = 0;
  while (p1 < pool.size() && !is_cartridge_address(pool[p1])) ++p1;
  if (p1 == pool.size()) return false;
  const auto table_a = next_iwram(p1 + 1);
  // The same cartridge literal may be loaded more than once, so the second table's size must come
  // from a different address.
  std::size_t p2 = p1 + 1;
  while (p2 < pool.size() && !(is_cartridge_address(pool[p2]) && pool[p2] != pool[p1])) ++p2;
  if (!table_a || p2 == pool.size()) return false;
  const auto table_b = next_iwram(p2 + 1);
  std::optional<std::uint32_t> gate;
  // Searches backwards, so the gate is the last IWRAM literal between the two cartridge ones that
  // is not table_a itself.
  for (std::size_t i = p2 - 1; i > p1; --i) {
    if (is_iwram_address(pool[i]) && pool[i] != *table_a) {
      gate = pool[i];
      break;
    }
  }
  // The chunk address is the literal loaded directly after a repeat of pool[0]. Starting at 2
  // keeps the first load of pool[0] from counting as its own repeat.
  std::optional<std::uint32_t> chunk;
  for (std::size_t i = 2; i < pool.size(); ++i) {
    if (pool[i - 1] == pool[0]) {
      chunk = pool[i];
      break;
    }
  }
  if (!table_b || !gate || !chunk || !is_iwram_address(*chunk)) return false;
  const auto size_a = view.word(pool[p1]);
  const auto size_b = view.word(pool[p2]);
  const auto chunk_len = view.word(*chunk);
  // The cartridge words give table sizes in bytes. Together with the multiple-of-40 test, the
  // limits allow 1 to 16 records here and 1 to 112 in the second table.
  if (!size_a || *size_a % kRdrvRecordSize != 0 || *size_a < 40 || *size_a > 679) return false;
  if (!size_b || *size_b % kRdrvRecordSize != 0 || *size_b < 40 || *size_b > 4519) return false;
  if (!chunk_len || *chunk_len < 64 || *chunk_len > 512) return false;
  d.table_a = *table_a;
  d.count_a = *size_a / kRdrvRecordSize;
  d.table_b = *table_b;
  d.count_b = *size_b / kRdrvRecordSize;
  d.gate_addr = *gate;
  d.chunk_addr = *chunk;
  return true;
}

// The volume routine the tick routine calls, and its volume addresses.
bool read_volume_routine(const GuestView& view, std::uint32_t a, std::uint32_t x, std::uint32_t s1, RdrvDriver& d) {
  // Takes the first branch-with-link before s1 whose target falls inside the driver's code; calls
  // that lead elsewhere are passed over.
  std::optional<std::uint32_t> target;
  for (std::uint64_t at = x; at + 4 <= s1 && !target; at += 4) {
    const auto w = view.word(static_cast<std::uint32_t>(at));
    if (!w || (*w >> 24) != 0xEB) continue;
    // Shifting left by 8 drops the opcode and puts the offset's sign bit on top. The 8 added below
    // is the ARM program counter running two instructions ahead: 0xEB000010 at 0x03001000 gives
    // offset 0x40 and target 0x03001048.
    const auto offset = static_cast<std::int32_t>(*w << 8) >> 6;  // sign-extended, times 4
    const std::uint32_t t = static_cast<std::uint32_t>(at) + 8 + static_cast<std::uint32_t>(offset);
    if (t > a && std::uint64_t{t} < std::uint64_t{a} + kCodeSpan) target = t;
  }
  if (!target) return false;
  const std::vector<std::uint32_t> pool = scan_literal_pools(view, *target, *target + 128);
  if (pool.size() < 3 || !std::all_of(pool.begin(), pool.begin() + 3, is_iwram_address)) return false;
  // Two or more loads of this shape, whatever their base and destination registers, mean that a
  // second volume table is in use, with its address in the fourth literal. Otherwise voltab_b
  // stays 0, which channel_volume takes as no second table.
  int indexed_loads = 0;
  for (std::uint32_t at = *target; at < *target + 256; at += 4) {
    const auto w = view.word(at);
    if (w && (*w & 0xFFF00FFF) == 0xE7D00006) ++indexed_loads;
  }
  d.fxvol_addr = pool[0];
  d.tunevol_addr = pool[1];
  d.voltab_a = pool[2];
  d.voltab_b = 0;
  if (indexed_loads >= 2) {
    if (pool.size() < 4 || !is_iwram_address(pool[3])) return false;
    d.voltab_b = pool[3];
  }
  return true;
}

// Needs a non-zero count. Callers use it only once eight intervals have been taken.
double running_mean(const RdrvMixer& m) { return m.interval_sum / m.interval_count; }

bool gap_valid(double gap) { return gap != kRdrvNoGap; }

// Moves a voice past its end (looping at most nine times), reads its sample
// with linear interpolation and steps it on. None: the voice has finished.
std::optional<float> next_sample(const GuestView& view, double& pos, double end, std::uint32_t loop_len, bool looped,
                                 double step) {
  // pos is a guest address held as a double. The limit on wraps bounds the loop when a tiny loop
  // length meets a distant position. pos may already have moved when the result is none, so
  // callers mark the voice finished and do not retry.
  for (int wraps = 0; pos >= end; ++wraps) {
    if (!looped || loop_len == 0 || wraps == 9) return std::nullopt;
    pos -= loop_len;
  }
  const std::uint32_t addr = corvanta::position_to_address(pos);
  float value = 0.0f;
  if (const std::uint8_t* p = view.bytes(addr, 2)) {
    // Readable, so pos lies in [addr, addr + 1).
    const int a = static_cast<std::int8_t>(p[0]);
    const int b = static_cast<std::int8_t>(p[1]);
    // Bytes 10 and 20 at fraction 0.25 give 12.5, returned as about 0.098 after the division by
    // 128. When only one byte is readable, it is used without interpolation.
    value = static_cast<float>(a + (b - a) * (pos - addr));
  } else if (const auto a = view.sample(addr)) {
    value = *a;
  } else {
    return std::nullopt;
  }
  pos += step;
  return value / 128.0f;
}

// ring_write is the newest sample, so the index advances before the store. ring_size must not be
// zero, as it is the divisor.
void ring_push(RdrvMixer& m, float v) {
  m.ring_write = (m.ring_write + 1) % m.ring_size;
  m.ring[m.ring_write] = v;
  m.ring_read = m.ring_write;
}


// The first stalled sample: the last tick's channels rendered at the engine
// rate into the ring, which then plays from its middle.
void flush_to_ring(RdrvMixer& m, const GuestView& view) {
  // Half the ring is one chunk, unless the capacity cut it short. The voices are copied, so
  // rendering ahead does not move the positions that the next tick compares against.
  if (m.ring_size > 0) {
    struct Playing {
      RdrvVoice voice;
      double step;
    };
    std::vector<Playing> playing;
    for (std::uint32_t v = 0; v < m.voice_count; ++v) {
      const RdrvVoice& voice = m.voices[v];
      if (!voice.active) continue;
      // voice.step counts source samples per output sample; times mix_step, the output samples per
      // engine sample, it becomes the engine-rate step. cache_step is at that rate already.
      const double step = std::isfinite(voice.step) ? voice.step * m.mix_step : voice.cache_step;
      if (step > 0.0 && std::isfinite(step)) playing.push_back({voice, step});
    }
    for (Playing& p : playing) p.voice.pos = p.voice.start;
    for (std::uint32_t i = 0; i < m.ring_size / 2; ++i) {
      float sum = 0.0f;
      for (Playing& p : playing) {
        RdrvVoice& v = p.voice;
        if (v.finished) continue;
        const auto s = next_sample(view, v.pos, v.end, v.loop_len, v.looped, p.step);
        if (!s) {
          v.finished = true;
          continue;
        }
        sum += *s * v.gain;
      }
      ring_push(m, clamp_remix_sample(sum));
    }
    // Playback advances before it reads, so the index goes just before the first rendered sample.
    // With size 448 and the last push at 223 it becomes 447, and the next read is at 0. Adding
    // ring_size first keeps the unsigned subtraction from going below zero.
    m.ring_read = (m.ring_write + m.ring_size - m.ring_size / 2) % m.ring_size;
  }
  // Set even when there is no ring, so that rdrv_mix does this once per stall; the next tick
  // clears it.
  m.flushed = true;
}

// A call without a decision keeps the earlier verdict.
void observe(RdrvMixer& m, float canon_a, float canon_b) {
  const ShadowVerdict v = m.shadow.observe(canon_a, canon_b, m.held, 0.0f);
  if (v != ShadowVerdict::NoDecision) m.verdict = v;
}

void trace_tick(const RdrvMixer& m, const GuestView& view, std::uint64_t cursor, std::uint32_t chunk, bool gate,
                std::uint8_t fxvol, std::uint8_t tunevol) {
  remix_trace("RDRV tick={} cursor={} gap={} chunk={} mix_step={:.4f} gate_music={} fxvol={} tunevol={}\n", m.hook_calls,
        cursor >> 8, m.gap, chunk, m.mix_step, gate, fxvol, tunevol);
  for (std::uint32_t v = 0; v < m.voice_count; ++v) {
    const RdrvVoice& o = m.voices[v];
    if (!o.active) continue;
    remix_trace("  v@{:08x} st={:02x} mode={} pos={:.1f} end={:.1f} loop={} gain={:.3f} fx={} cache_step={:.4f} tel_step={:.5f} "
          "instr={:08x}\n",
          o.record, view.byte(o.record).value_or(0), view.byte(o.record + 1).value_or(0), o.pos, o.end, o.loop_len,
          o.gain, o.record < m.driver.table_b, o.cache_step, o.step, o.instrument);
  }
  for (std::uint32_t v = 0; v < m.voice_count; ++v) {
    const RdrvVoice& r = m.render_voices[v];
    if (r.active) remix_trace("  render v@{:08x} step={:.5f} gain={:.3f}->{:.3f} pos={:.1f}\n", r.record, r.step, r.gain, r.gain_to, r.pos);
  }
}

// The record's volume before its own volume byte.
std::uint32_t channel_volume(const RdrvMixer& m, const GuestView& view, std::uint8_t index, std::uint8_t fxvol,
                             std::uint8_t tunevol) {
  // The top bit of the index selects the effects volume and skips both tables. Otherwise the low
  // four bits pick the table entry.
  if (index & 0x80) return fxvol;
  const std::uint32_t i = index & 15;
  const auto a = view.byte(m.driver.voltab_a + i);
  // An entry of 127 leaves tunevol unchanged; 63 with tunevol 100 gives 50. In the second table
  // 128 is unity, and also the fallback for an unreadable byte, so 64 would halve that to 25.
  std::uint32_t v = a ? ((std::uint32_t{*a} + 1) * tunevol) >> 7 : tunevol;
  if (m.driver.voltab_b != 0) v = (std::uint32_t{view.byte(m.driver.voltab_b + i).value_or(128)} * v) >> 7;
  return v;
}

// Reads one channel record into `voice` (already cleared); false when the
// record claims to play but its sample data cannot be found.
bool read_record(const RdrvMixer& m, const GuestView& view, RdrvVoice& voice, std::uint8_t fxvol, std::uint8_t tunevol) {
  const std::uint32_t r = voice.record;
  const auto status = view.byte(r);
  // A record with another status, or an unreadable one, is merely idle: the voice stays inactive
  // and is not counted as bad.
  if (!status || (*status != 0x11 && *status != 0x12)) return true;
  const auto sample = view.word(r + 0x0C);
  const auto instrument = view.word(r + 0x20);
  const auto loop_len = instrument ? view.word(*instrument + 0x14) : std::nullopt;
  const auto end = instrument ? view.word(*instrument + 0x18) : std::nullopt;
  if (!sample || !loop_len || !end || !view.bytes(*sample, 1) || *sample > *end) return false;
  const std::uint32_t v = channel_volume(m, view, view.byte(r + 6).value_or(0), fxvol, tunevol);
  const std::uint64_t level = (v * std::uint32_t{view.byte(r + 3).value_or(0)}) >> 7;
  // The product needs 64 bits before the shift. A record word of 0x80000 and a level of 100 give
  // 100, hence a gain of 0.78125.
  const std::uint64_t product = (std::uint64_t{view.word(r + 0x14).value_or(0)} * level) >> 19;
  voice.gain = static_cast<float>(static_cast<std::int32_t>(static_cast<std::uint32_t>(product))) / 128.0f;
  voice.pos = voice.start = *sample + (view.word(r + 0x10).value_or(0) & 0x7FFFFF) * kFraction;
  voice.end = *end;
  voice.loop_len = *loop_len;
  const std::uint8_t mode = view.byte(r + 1).value_or(0);
  voice.looped = mode == 2 || mode == 4;
  voice.instrument = *instrument;
  voice.active = true;
  return true;
}

// Reads the current records into voices, measures how far each voice moved since the previous
// tick, and sets up render_voices to replay that stretch over the next gap.
void tick(RdrvMixer& m, const GuestView& view, std::uint64_t cursor) {
  // A repeat within 8 samples is dropped. A cursor that moved backwards is let through; its
  // elapsed time becomes 0, so the gap is then out of range.
  if (m.hook_calls > 0 && cursor >= m.last_tick_cursor && cursor - m.last_tick_cursor < kMinTickCycles) return;
  ++m.hook_calls;
  // The code lies in writable memory and may have been replaced since it was found. Losing the
  // prologue disengages the mixer, and rdrv_hook then ignores hooks until rdrv_try_engage
  // succeeds.
  const auto prologue = view.word(m.driver.hook_keys[0]);
  if (!prologue || (*prologue & kPrologueMask) != kTickPrologue) {
    ++m.misses;
    m.engaged = false;
    return;
  }
  const auto chunk_word = view.word(m.driver.chunk_addr);
  // The clamp keeps the divisor of mix_step from being zero and bounds the ring size below.
  const std::uint32_t chunk = chunk_word ? std::clamp<std::uint32_t>(*chunk_word, 64, 512) : 224;
  const std::uint64_t elapsed = cursor >= m.last_tick_cursor ? cursor - m.last_tick_cursor : 0;
  const double gap = static_cast<double>(elapsed >> 8);
  m.last_tick_cursor = cursor;
  m.ticked = true;

  const bool in_range = gap >= kMinGap && gap <= kMaxGap;
  if (in_range) {
    take_interval(m, gap);
    // mix_step is output samples per engine sample: a gap of 560 and a chunk of 224 give 2.5. From
    // eight intervals on, the mean replaces the single gap and evens out jitter. An out-of-range
    // gap leaves the old value in force.
    m.mix_step = (m.interval_count >= 8 ? running_mean(m) : gap) / chunk;
    m.gap = gap;
  } else {
    m.gap = kRdrvNoGap;
  }

  const bool gate = view.word(m.driver.gate_addr) == 1u;
  const std::uint8_t fxvol = view.byte(m.driver.fxvol_addr).value_or(0);
  const std::uint8_t tunevol = view.byte(m.driver.tunevol_addr).value_or(0);
  // Both copies must be taken before the rebuild, which overwrites voices in place; render_voices
  // is overwritten after it.
  const std::array<RdrvVoice, kRdrvMaxVoices> old = m.voices;
  const std::array<RdrvVoice, kRdrvMaxVoices> old_render = m.render_voices;

  std::uint32_t count = 0;
  // count runs on across both tables, so a record keeps its slot from tick to tick while the table
  // layout holds. A gated table still takes up its slots, as inactive voices.
  auto rebuild = [&](std::uint32_t table, std::uint32_t records, bool gated) {
    for (std::uint32_t k = 0; k < records && count < kRdrvMaxVoices; ++k, ++count) {
      RdrvVoice& voice = m.voices[count];
      voice = RdrvVoice{};
      voice.record = table + kRdrvRecordSize * k;
      if (gated) continue;
      if (!read_record(m, view, voice, fxvol, tunevol)) {
        ++m.bad_records;
        continue;
      }
      const RdrvVoice& o = old[count];
      // Speed can be measured only if the same record was playing the same instrument at the
      // previous tick.
      if (!voice.active || !in_range || !o.active || o.record != voice.record || o.instrument != voice.instrument) continue;
      double d = voice.pos - o.pos;
      // A looped voice may have wrapped since then: with a loop of 100, a move from 950 to 880 is
      // -70, corrected to 30.
      for (int i = 0; i < 4 && d < 0 && voice.looped && voice.loop_len > 0; ++i) d += voice.loop_len;
      // No movement, or more than four source samples per output sample, is taken as a restart or
      // jump and gives no measured step.
      if (d > 0 && d < 4 * gap) {
        // Rounds the gap to a whole number of mean intervals. With a mean of 549, a gap of 1097
        // counts as two intervals, 1098.
        const double e = m.interval_count >= 8
                             ? std::max(std::round(gap / running_mean(m)), 1.0) * running_mean(m)
                             : gap;
        voice.step = d / e;
      }
    }
  };
  rebuild(m.driver.table_a, m.driver.count_a, false);
  rebuild(m.driver.table_b, m.driver.count_b, gate);
  m.voice_count = count;
  m.frame_counter = 0.0;
  m.ring_size = std::min<std::uint32_t>(2 * chunk, kRdrvRingCapacity);
  m.flushed = false;

  for (std::uint32_t v = 0; v < count; ++v) {
    RdrvVoice& r = m.render_voices[v];
    r = RdrvVoice{};
    const RdrvVoice& o = old[v];
    const RdrvVoice& now = m.voices[v];
    if (!in_range || !o.active || o.record != now.record) continue;
    // Prefers the step just measured, then the one from the previous tick, then the driver's own
    // step converted to the output rate.
    double step = std::isfinite(now.step) ? now.step : std::isfinite(o.step) ? o.step : o.cache_step / m.mix_step;
    if (!(step > 0.0) || !std::isfinite(step)) continue;
    r = o;
    r.gain = o.gain;
    // A voice that has since stopped fades to zero over the gap and is not cut off.
    r.gain_to = now.active ? now.gain : 0.0f;
    r.active = true;
    r.finished = false;
    r.pos = o.start;
    const RdrvVoice& p = old_render[v];
    // If the earlier playback ended close to where this stretch begins, it goes on from its own
    // position to avoid a click, and the step is bent to recover a fifth of the error over the
    // gap. At step 0.5 and gap 560 the tolerance is 22 samples; an error of 5 adds about 0.0018 to
    // the step.
    if (p.active && !p.finished && p.record == o.record && p.instrument == o.instrument && std::isfinite(p.pos) &&
        std::fabs(o.start - p.pos) < step * gap * 0.05 + 8) {
      r.pos = p.pos;
      step += (o.start - p.pos) * 0.2 / gap;
    }
    r.step = step;
  }
  if (m.trace.traces_tick(m.hook_calls)) trace_tick(m, view, cursor, chunk, gate, fxvol, tunevol);
}

// Reads the step word of every active voice, whichever key led here. Only the effects key is
// limited to one refresh per 64 samples. A zero step silences the voice until the next tick reads
// its record again.
void refresh_steps(RdrvMixer& m, const GuestView& view, std::uint64_t cursor, bool effects) {
  if (effects) {
    if (cursor >= m.last_step_cursor && cursor - m.last_step_cursor < kStepRefreshCycles) return;
    m.last_step_cursor = cursor;
  }
  for (std::uint32_t v = 0; v < m.voice_count; ++v) {
    RdrvVoice& voice = m.voices[v];
    if (!voice.active) continue;
    const std::uint32_t raw = view.word(voice.record + 8).value_or(0);
    voice.cache_step = raw * kFraction;
    voice.active = raw != 0;
    // Only a missing step is filled in; one measured by tick is kept.
    if (std::isnan(voice.step)) voice.step = voice.cache_step / m.mix_step;
    if (voice.active && m.trace.present && m.hook_calls < kTraceTicks) {
      remix_trace("  step v@{:08x} raw={:#010x} step={:.4f} grid_step={:.5f} key_is_fx={}\n", voice.record, raw,
            voice.cache_step, voice.step, effects);
    }
  }
}

// Searches the driver again after a long stall: every 1024th stalled sample.
void search_again(RdrvMixer& m, const GuestView& view, std::uint64_t cursor) {
  // The attempt counter is shared with rdrv_try_engage. A driver found again only replaces the
  // addresses and keeps the voices; none found disengages the mixer.
  ++m.engage_attempts;
  if (m.engage_attempts % 1024 != 0) return;
  const auto a = rdrv_find_signature(view);
  const auto d = a ? rdrv_find_driver(view, *a) : std::nullopt;
  if (d) {
    m.driver = *d;
    return;
  }
  if (m.trace.present) remix_trace("rdrv: blob gone at cursor={} hooks={} \u2014 disengage\n", cursor >> 8, m.hook_calls);
  m.engaged = false;
}

}  // namespace

// "10-20" gives first 10 and last 20. Text without a dash gives ticks 0 to 599, invalid UTF-8 a
// first above its last. A half that yields no number falls back to 0 or to the largest value.
RdrvTrace RdrvTrace::parse(const std::optional<std::string_view>& value) {
  if (!value) return {};
  if (!corvanta::is_valid_utf8(*value)) return {true, 1, 0};
  const std::size_t minus = value->find('-');
  if (minus == std::string_view::npos) return {true, 0, kTraceTicks - 1};
  const auto first = corvanta::parse_unsigned<std::uint64_t>(value->substr(0, minus));
  const auto last = corvanta::parse_unsigned<std::uint64_t>(value->substr(minus + 1));
  return {true, first.value_or(0), last.value_or(std::numeric_limits<std::uint64_t>::max())};
}

// Follows each pc-relative word load and returns the loaded values in instruction order, repeats
// included, which read_tick_pool depends on. Bit 23 is masked out of the test because it only
// chooses between adding and subtracting the offset: 0xE59F0010 at 0x03001000 reads the word at
// 0x03001018.
std::vector<std::uint32_t> scan_literal_pools(const GuestView& view, std::uint32_t from, std::uint32_t to) {
  std::vector<std::uint32_t> words;
  for (std::uint64_t a = from; a + 4 <= to; a += 4) {
    const auto w = view.word(static_cast<std::uint32_t>(a));
    if (!w || (*w & 0xFF7F0000) != 0xE51F0000) continue;
    const std::uint32_t offset = *w & 0xFFF;
    const std::uint32_t base = static_cast<std::uint32_t>(a) + 8;
    if (const auto literal = view.word((*w & (1u << 23)) ? base + offset : base - offset)) words.push_back(*literal);
  }
  return words;
}

std::optional<std::uint32_t> rdrv_find_signature(const GuestView& view) noexcept {
  if (view.iwram.size() < kSignature.size()) return std::nullopt;
  const void* hit = memmem(view.iwram.data(), view.iwram.size(), kSignature.data(), kSignature.size());
  if (!hit) return std::nullopt;
  return 0x03000000u + static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(hit) - view.iwram.data());
}

// All parts must be found, or there is no driver. The first step run also marks where the scan of
// the tick routine ends, so it has to lie after the prologue.
std::optional<RdrvDriver> rdrv_find_driver(const GuestView& view, std::uint32_t a) {
  std::optional<std::uint32_t> x;
  for (std::uint32_t k = 0; k < kPrologueSpan && !x; k += 4) {
    if (words_match(view, a + k, kPrologueWords, kPrologueMasks)) x = a + k;
  }
  if (!x) return std::nullopt;
  const std::vector<std::uint32_t> steps = find_runs(view, a, kStepWords, kStepMasks, 4);
  if (steps.size() < 2) return std::nullopt;
  RdrvDriver d;
  if (!read_tick_pool(view, scan_literal_pools(view, *x, steps[0]), d)) return std::nullopt;
  if (*x >= steps[0] || !read_volume_routine(view, a, *x, steps[0], d)) return std::nullopt;
  // A further check only: two interpolation runs must exist, but their addresses are not kept.
  if (find_runs(view, a, kLerpWords, kExactMasks, 2).size() < 2) return std::nullopt;
  // The order matters: rdrv_hook takes entry 0 as the tick and entry 2, the first step run, as the
  // effects pass.
  d.hook_keys = {*x, steps[1], steps[0]};
  return d;
}

void rdrv_try_engage(RdrvMixer& m, const GuestView& view) noexcept {
  ++m.engage_attempts;
  // The search scans a lot of memory, so only every sixteenth attempt does it.
  if (m.engage_attempts % 16 != 0) return;
  const auto a = rdrv_find_signature(view);
  if (!a) return;
  const auto d = rdrv_find_driver(view, *a);
  if (!d) return;
  m.driver = *d;
  m.engaged = true;
  // last_tick_cursor may be long out of date here. Clearing ticked keeps rdrv_mix from seeing a
  // stall before the first new tick.
  m.ticked = false;
  if (m.trace.present) remix_trace("rdrv: re-engage hooks={}\n", m.hook_calls);
}

void rdrv_hook(RdrvMixer& m, const GuestView& view, std::uint64_t cursor, std::uint32_t key) noexcept {
  if (!m.enabled || !m.engaged) return;
  if (key == m.driver.hook_keys[0]) {
    tick(m, view, cursor);
  } else if (key == m.driver.hook_keys[1] || key == m.driver.hook_keys[2]) {
    refresh_steps(m, view, cursor, key == m.driver.hook_keys[2]);
  }
}

std::pair<float, float> rdrv_mix(RdrvMixer& m, const GuestView& view, std::uint16_t fifo, std::uint64_t cursor) noexcept {
  const std::uint64_t silence = cursor >= m.last_tick_cursor ? cursor - m.last_tick_cursor : 0;
  // Ticks count as stalled after 1375 samples, or after 1.25 mean intervals once eight are known:
  // a mean of 549 gives 686.25.
  const double limit = m.interval_count < 8 ? 1375.0 : 1.25 * running_mean(m);
  if (m.ticked && static_cast<double>(silence >> 8) > limit) {
    if (!m.flushed) flush_to_ring(m, view);
    if (silence > kLongStallCycles) search_again(m, view, cursor);
  }
  const float canon_a = fifo_canon(fifo, 0);
  const float canon_b = fifo_canon(fifo, 1);
  if (!m.flushed && (!m.ticked || gap_valid(m.gap))) {
    // Gain moves in a line across the gap and then holds if the next tick is late. From 0.5 to 1.0
    // with a gap of 560, call 140 is at 0.625.
    const float ramp = static_cast<float>(std::min(m.frame_counter / m.gap, 1.0));
    m.frame_counter += 1.0;
    float sum = 0.0f;
    for (std::uint32_t v = 0; v < m.voice_count; ++v) {
      RdrvVoice& r = m.render_voices[v];
      if (!r.active || r.finished) continue;
      const auto s = next_sample(view, r.pos, r.end, r.loop_len, r.looped, r.step);
      if (!s) {
        r.finished = true;
        continue;
      }
      sum += (r.gain + (r.gain_to - r.gain) * ramp) * *s * m.shadow.gain;
    }
    if (gap_valid(m.gap)) {
      // Picks engine-rate samples out of the output-rate stream. Adding mix_step, not resetting to
      // it, carries the remainder over: at 2.5 a sample is held for 3 and 2 calls in turn, so the
      // average rate stays exact.
      m.hold_countdown -= 1.0;
      if (m.hold_countdown <= 0.0) {
        m.held = clamp_remix_sample(sum);
        m.hold_countdown += m.mix_step;
        if (m.ring_size > 0) ring_push(m, m.held);
      }
      observe(m, canon_a, canon_b);
    }
    return {sum * 0.25f, sum * 0.25f};
  }
  if (m.ring_size == 0) return {0.0f, 0.0f};
  // Stall playback steps through the ring at the engine rate and goes round it until a tick
  // arrives.
  m.hold_countdown -= 1.0;
  if (m.hold_countdown <= 0.0) {
    m.ring_read = (m.ring_read + 1) % m.ring_size;
    m.held = m.ring[m.ring_read];
    m.hold_countdown += m.mix_step;
  }
  observe(m, canon_a, canon_b);
  return {m.held * 0.25f, m.held * 0.25f};
}

corvanta::Result<void> attach_rdrv_mixer(MemMap& bus, AudioShadow shadow, double mix_step) {
  // mix_step is a divisor and the hold period, so it must be positive from the start; the negated
  // comparison also rejects NaN. On failure the bus is left unchanged.
  if (!(mix_step > 0.0) || !std::isfinite(mix_step)) {
    return corvanta::fail("Re-mixer mix_step must be positive and finite, not {}", mix_step);
  }
  auto mixer = std::make_shared<RdrvMixer>();
  mixer->shadow = std::move(shadow);
  mixer->mix_step = mix_step;
  mixer->enabled = true;
  const auto value = corvanta::platform::env_var("RECOMP_RDRV_TRACE");
  mixer->trace = RdrvTrace::parse(value ? std::optional<std::string_view>(*value) : std::nullopt);
  bus.rdrv_mixer = std::move(mixer);
  bus.tap_channels = true;
  return {};
}

}  // namespace gba
