// The four DMA channels: enabling writes, VBlank/HBlank starts and the
// transfer itself, in normal mode and in the sound FIFO refill mode.
#include <cstdint>

#include "gba-core/src/mem.h"

namespace gba {

namespace {

constexpr std::uint16_t kDmaEnable = 0x8000;
constexpr std::uint16_t kDmaIrq = 0x4000;
constexpr std::uint16_t kDmaWord = 0x0400;
constexpr std::uint16_t kDmaRepeat = 0x0200;
constexpr std::size_t kDmaControlHigh = 0xBB;  // io offset of channel 0's control high byte
constexpr std::size_t kDmaStride = 12;

unsigned start_timing(std::uint16_t control) { return (control >> 12) & 3; }

// Step of an address after each unit: control 0 up, 1 down, 2 fixed; 3 is
// "up" for the destination and "fixed" for the source.
std::uint32_t step_of(unsigned address_control, std::uint32_t unit, bool destination) {
  switch (address_control) {
    case 0: return unit;
    case 1: return 0u - unit;
    case 3: return destination ? unit : 0;
    default: return 0;
  }
}

}  // namespace

void MemMap::write_dma_control(unsigned channel, std::uint8_t high_byte) {
  Dma& d = dma[channel & 3];
  const std::uint16_t old = d.control;
  d.control = static_cast<std::uint16_t>((old & 0x00FF) | (high_byte << 8));
  if ((old & kDmaEnable) || !(high_byte & 0x80)) return;
  d.cur_src = d.src;
  d.cur_dst = d.dst;
  if (start_timing(d.control) == 0) run_dma(channel & 3);
}

void MemMap::trigger_dma(unsigned timing) {
  for (unsigned c = 0; c < dma.size(); ++c) {
    if ((dma[c].control & kDmaEnable) && start_timing(dma[c].control) == timing) run_dma(c);
  }
}

void MemMap::run_dma(unsigned channel) {
  const unsigned c = channel & 3;
  const std::uint16_t control = dma[c].control;
  const unsigned timing = start_timing(control);
  const unsigned dst_control = (control >> 5) & 3;
  const unsigned src_control = (control >> 7) & 3;
  const std::uint32_t start_dst = dma[c].cur_dst;
  std::uint32_t src = dma[c].cur_src;
  std::uint32_t dst = start_dst;

  if ((c == 1 || c == 2) && timing == 3) {
    // Sound FIFO refill: four words into the fixed FIFO register.
    src &= ~3u;
    dst &= ~3u;
    const std::uint32_t src_step = step_of(src_control, 4, false);
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t word = read32(src);
      if (pcm_overlay) pcm_overlay->source = src;
      write32(dst, word);
      if (pcm_overlay) pcm_overlay->source.reset();
      src += src_step;
    }
    clock += 12;
  } else {
    const std::uint32_t units = dma[c].count != 0 ? dma[c].count : (c == 3 ? 0x10000u : 0x4000u);
    const bool words = (control & kDmaWord) != 0;
    const std::uint32_t unit = words ? 4 : 2;
    src &= ~(unit - 1);
    dst &= ~(unit - 1);
    const std::uint32_t src_step = step_of(src_control, unit, false);
    const std::uint32_t dst_step = step_of(dst_control, unit, true);
    std::uint64_t charged = 0;
    for (std::uint32_t i = 1; i <= units; ++i) {
      if (words) {
        const std::uint32_t word = read32(src);
        if (pcm_overlay) pcm_overlay->source.reset();
        write32(dst, word);
        if (pcm_overlay) pcm_overlay->source.reset();
      } else {
        write16(dst, read16(src));
      }
      src += src_step;
      dst += dst_step;
      if (i % 16 == 0) {
        // Keep sound and timers in time during long transfers; line events
        // wait for the next add_cycles.
        clock += 32;
        charged += 32;
        update_timers();
        audio_catch_up(clock);
      }
    }
    clock += 2 * std::uint64_t{units} + 4 - charged;
  }

  Dma& d = dma[c];
  d.cur_src = src;
  if ((start_dst >> 24) == 0x0D && eeprom) eeprom->finish_command();
  if ((d.control & kDmaRepeat) && timing != 0) {
    d.cur_dst = dst_control == 3 ? start_dst : dst;
  } else {
    d.cur_dst = dst;
    d.control &= static_cast<std::uint16_t>(~kDmaEnable);
    io[kDmaControlHigh + kDmaStride * c] = static_cast<std::uint8_t>(d.control >> 8);
  }
  if (d.control & kDmaIrq) reg_if |= static_cast<std::uint16_t>(kIrqDma0 << c);
}

}  // namespace gba
