// The machine's time base: line events with their interrupts, the four
// timers with prescaler and cascade, and the Direct Sound FIFOs they clock.
// Everything is brought up to the clock lazily; next_event holds the clock
// value at which the next thing must happen.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/platform/host_env.h"

namespace gba {

namespace {

constexpr unsigned kPrescalerShift[4] = {0, 6, 8, 10};
constexpr std::uint8_t kTimerCascade = 0x04;
constexpr std::uint8_t kTimerIrq = 0x40;
constexpr std::uint8_t kTimerEnable = 0x80;

constexpr std::size_t kFifoRefillLevel = 16;
constexpr std::uint32_t kFifoAddress = 0x040000A0;
constexpr std::uint16_t kDmaSoundRefill = 0xB000;  // enable + start timing 3

constexpr std::uint32_t kBiosIrqFlags = 0x03007FF8;

// I/O offsets.
constexpr std::size_t kDispstat = 0x004;
constexpr std::size_t kVcountSetting = 0x005;
constexpr std::size_t kSoundcntH = 0x082;

// Cascading timers are left out of clock-based counting; timer_overflow of the timer below
// advances them.
bool timer_runs_by_clock(const Timer& t) {
  return (t.control & kTimerEnable) != 0 && (t.control & kTimerCascade) == 0;
}

unsigned prescaler_shift(const Timer& t) { return kPrescalerShift[t.control & 3]; }

bool trace_sdma_enabled() { return corvanta::platform::env_present("RECOMP_TRACE_SDMA"); }

std::uint64_t line_of(std::uint64_t vline_start) { return (vline_start / kCyclesPerLine) % kLinesPerFrame; }

template <class T>
void append_tap(std::vector<T>& list, T entry) {
  if (list.size() < kFifoTapLimit) list.push_back(entry);
}

}  // namespace

void MemMap::catch_up_to_clock() {
  // Audio is brought up to the event first, so the sound before it is produced before the event
  // changes anything. One pass handles at most one line event, so a clock that is far ahead takes
  // several passes.
  while (clock >= next_event) {
    audio_catch_up(next_event);
    run_events();
  }
  audio_catch_up(clock);
}

void MemMap::run_events() {
  update_timers();
  // vphase names the moment being waited for. The two alternate: horizontal blank at kHblankCycle,
  // then the line's end at kCyclesPerLine.
  const bool line_end = vphase == VideoPhase::LineEnd;
  const std::uint64_t due = vline_start + (line_end ? kCyclesPerLine : kHblankCycle);
  if (clock >= due) {
    if (!line_end) {
      const auto line = static_cast<unsigned>(line_of(vline_start));
      if (line < kVisibleLines) {
        // Drawing comes before trigger_dma(2), so the line is drawn before the transfers started
        // there can change anything.
        render_line(line);
        trigger_dma(2);
      }
      // This stands outside the visible-line test, so the flag is raised on vertical blank lines
      // too.
      if (io[kDispstat] & 0x10) reg_if |= kIrqHblank;
      vphase = VideoPhase::LineEnd;
    } else {
      // Advances by a whole line instead of jumping to clock, so handling an event late causes no
      // drift.
      vline_start += kCyclesPerLine;
      vphase = VideoPhase::Hblank;
      keypad_irq_check();
      // Computed after vline_start has moved, so this is the line just beginning.
      const std::uint64_t line = line_of(vline_start);
      if ((io[kDispstat] & 0x20) && line == io[kVcountSetting]) reg_if |= kIrqVcount;
      if (line == kVisibleLines) {
        frame_ready = true;
        frames += 1;
        if (io[kDispstat] & 0x08) reg_if |= kIrqVblank;
        trigger_dma(1);
      }
    }
  }
  schedule_next_event();
}

void MemMap::schedule_next_event() {
  std::uint64_t next = vline_start + (vphase == VideoPhase::LineEnd ? kCyclesPerLine : kHblankCycle);
  for (const Timer& t : timers) {
    if (!timer_runs_by_clock(t)) continue;
    // With a count of 0xFFF0 and a prescaler of 64, 16 ticks remain, so the wrap falls 1024 cycles
    // after last_sync. count and last_sync must belong to the same moment.
    const std::uint64_t wrap = t.last_sync + ((std::uint64_t{0x10000} - t.count) << prescaler_shift(t));
    next = std::min(next, wrap);
  }
  next_event = next;
}

void MemMap::update_timers() {
  for (unsigned i = 0; i < timers.size(); ++i) {
    Timer& t = timers[i];
    if (!timer_runs_by_clock(t) || clock <= t.last_sync) continue;
    const unsigned shift = prescaler_shift(t);
    const std::uint64_t ticks = (clock - t.last_sync) >> shift;
    if (ticks == 0) continue;
    t.last_sync += ticks << shift;  // a partial tick stays pending
    const std::uint64_t v = t.count + ticks;
    if (v <= 0xFFFF) {
      t.count = static_cast<std::uint16_t>(v);
      continue;
    }
    // The first wrap uses up the ticks to 0x10000 and further ones come one period apart. With
    // reload 0xFF00 the period is 256, and an excess of 600 gives 3 overflows and a count of
    // 0xFF58.
    const std::uint64_t period = std::uint64_t{0x10000} - t.reload;
    const std::uint64_t excess = v - 0x10000;
    t.count = static_cast<std::uint16_t>(t.reload + excess % period);
    const std::uint64_t overflows = excess / period + 1;
    timer_overflow(i, static_cast<std::uint32_t>(std::min<std::uint64_t>(overflows, UINT32_MAX)));
  }
}

void MemMap::timer_overflow(unsigned timer, std::uint32_t overflows) {
  Timer& t = timers[timer];
  if (t.control & kTimerIrq) reg_if |= static_cast<std::uint16_t>(kIrqTimer0 << timer);

  if (timer < 2) {
    // Cycles between overflows, recorded with the tapped samples. The largest value is 0x10000 <<
    // 10, which fits in 32 bits.
    const std::uint32_t period = static_cast<std::uint32_t>((std::uint32_t{0x10000} - t.reload)
                                                            << prescaler_shift(t));
    const std::uint16_t soundcnt_h = static_cast<std::uint16_t>(io[kSoundcntH] | (io[kSoundcntH + 1] << 8));
    for (unsigned f = 0; f < 2; ++f) {
      // Bit 10 picks the timer for the first FIFO and bit 14 for the second, so one timer can
      // clock both.
      const unsigned selected = (soundcnt_h >> (f == 0 ? 10 : 14)) & 1;
      if (selected != timer) continue;
      for (std::uint32_t k = 0; k < overflows; ++k) {
        if (!fifo[f].empty()) {
          const std::int8_t byte = fifo[f].front();
          fifo[f].pop_front();
          if (pcm_overlay) {
            // The overlay queue is popped in step with the FIFO byte, which keeps the two aligned;
            // when it has run dry, 0 is held.
            auto& pending = pcm_overlay->pending[f];
            pcm_overlay->held[f] = pending.empty() ? 0.0f : pending.front();
            if (!pending.empty()) pending.pop_front();
            if (tap_channels) append_tap(pcm_overlay->tap[f], {pcm_overlay->held[f], period});
          }
          fifo_sample[f] = byte;
        } else {
          if (pcm_overlay && tap_channels) append_tap(pcm_overlay->tap[f], {pcm_overlay->held[f], period});
          // fifo_sample is left alone, so the last byte stays the current one during an underrun.
          fifo_underruns[f] += 1;
          if (f == 0 && fifo_underruns[0] % 200 == 1 && trace_sdma_enabled()) {
            const Dma& d = dma[1];
            fmt::print(stderr,
                       "underrun#{} clock={} dma1: en={} timing={} repeat={} dst={:08x} src={:08x} "
                       "cnt_h={:04x}\n",
                       fifo_underruns[0], clock, (d.control & 0x8000) != 0, (d.control >> 12) & 3,
                       (d.control & 0x200) != 0, d.cur_dst, d.cur_src, d.control);
          }
        }
        if (tap_channels) append_tap(fifo_tap[f], {fifo_sample[f], period});
        // Checked after each overflow, underruns included, so a long catch-up refills on the way
        // instead of draining the FIFO first.
        if (fifo[f].size() <= kFifoRefillLevel) {
          for (unsigned c = 1; c <= 2; ++c) {
            const Dma& d = dma[c];
            if ((d.control & kDmaSoundRefill) != kDmaSoundRefill) continue;
            if ((d.cur_dst & ~3u) != kFifoAddress + 4 * f) continue;
            fifo_refills[f] += 1;
            if (fifo_refills[f] % 64 == 1 && trace_sdma_enabled()) {
              fmt::print(stderr, "sdma f{} ch{} refill#{} src={:08x} clock={}\n", f, c, fifo_refills[f],
                         d.cur_src, clock);
            }
            run_dma(c);
          }
        }
      }
    }
  }

  // Cascade: the next timer counts once per overflow. Its wraps are counted in
  // closed form; each wrap is one overflow of that timer.
  if (timer < 3) {
    Timer& next = timers[timer + 1];
    if ((next.control & kTimerEnable) && (next.control & kTimerCascade)) {
      // Example: count 0xFFFE, reload 0xFFFD and 5 overflows. Two reach the first wrap, the other
      // 3 make one more period of 3, so the count ends at 0xFFFD and 2 overflows are passed on.
      // The recursion ends at timer 3.
      const std::uint64_t to_first_wrap = std::uint64_t{0x10000} - next.count;
      if (overflows < to_first_wrap) {
        next.count = static_cast<std::uint16_t>(next.count + overflows);
      } else {
        const std::uint64_t period = std::uint64_t{0x10000} - next.reload;
        const std::uint64_t after = overflows - to_first_wrap;
        next.count = static_cast<std::uint16_t>(next.reload + after % period);
        timer_overflow(timer + 1, static_cast<std::uint32_t>(after / period + 1));
      }
    }
  }
}

std::uint16_t MemMap::timer_counter(unsigned timer) {
  update_timers();
  return timers[timer & 3].count;
}

void MemMap::write_timer_control(unsigned timer, std::uint8_t value) {
  // Elapsed cycles are counted under the old control first; otherwise the new prescaler would be
  // applied to time already past.
  update_timers();
  Timer& t = timers[timer & 3];
  const std::uint8_t old = t.control;
  t.control = value;
  // The reload value is loaded on the change from off to on; rewriting an enabled timer keeps its
  // count.
  if ((value & kTimerEnable) && !(old & kTimerEnable)) {
    t.count = t.reload;
    t.last_sync = clock;
  } else if ((value & kTimerEnable) && (old & kTimerCascade) && !(value & kTimerCascade)) {
    // Leaving cascade mode: last_sync is stale from before cascade began, so
    // clock counting starts now rather than catching up the whole gap.
    t.last_sync = clock;
  }
  // The next wrap may have moved closer, so next_event is worked out again.
  schedule_next_event();
}

void MemMap::fifo_push(unsigned fifo_index, std::uint8_t value) {
  const unsigned f = fifo_index & 1;
  fifo_pushes[f] += 1;
  const bool has_room = fifo[f].size() < kFifoCapacity;
  // The overlay is told about refused bytes as well, and fifo_pushes counts them too.
  if (pcm_overlay) pcm_overlay->on_fifo_write(f, has_room);
  if (has_room) fifo[f].push_back(static_cast<std::int8_t>(value));
}

bool MemMap::intr_wait_check(bool discard, std::uint16_t mask) {
  // A false result leaves the wait armed, so a later call skips the discard; repeating it would
  // wipe a flag set during the wait.
  if (!intr_wait_armed) {
    if (discard) write16(kBiosIrqFlags, static_cast<std::uint16_t>(read16(kBiosIrqFlags) & ~mask));
    intr_wait_armed = true;
  }
  const std::uint16_t flags = read16(kBiosIrqFlags);
  if (flags & mask) {
    static const bool trace = trace_iow_enabled();
    if (trace) {
      fmt::print(stderr, "INTRWAIT-OK f={} line={} mask={:04x} flags={:04x}\n", frames, line_of(vline_start),
                 mask, flags);
    }
    // Clears just the awaited flags; others stay for a later wait.
    write16(kBiosIrqFlags, static_cast<std::uint16_t>(flags & ~mask));
    intr_wait_armed = false;
    return true;
  }
  ime = true;
  halted = true;
  return false;
}

}  // namespace gba
