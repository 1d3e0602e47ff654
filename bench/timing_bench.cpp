// Time base throughput: the clock moved on in instruction-sized steps with
// two timers running and a sound FIFO fed by DMA, as the interpreter does it;
// and long block copies by DMA.
#include <benchmark/benchmark.h>

#include "gba-core/src/mem.h"

namespace {

gba::MemMap busy_bus() {
  gba::MemMap m = gba::MemMap::create({});
  m.write8(0x04000084, 0x80);
  m.write16(0x04000082, 0x0B0E);  // FIFO A on timer 0, both sides
  m.write16(0x04000004, 0x0038);  // line interrupts requested
  m.write16(0x04000100, 0xFC00);
  m.write8(0x04000102, 0x80);  // timer 0: FIFO clock
  m.write16(0x04000104, 0x0000);
  m.write8(0x04000106, 0x84);  // timer 1 cascaded
  m.write32(0x040000BC, 0x02000000);
  m.write32(0x040000C0, 0x040000A0);
  m.write16(0x040000C4, 4);
  m.write16(0x040000C6, 0xB640);  // sound DMA refill, repeat
  return m;
}

// Steps of 1 to 6 cycles, the range of instruction costs.
void BM_ClockSteps(benchmark::State& state) {
  gba::MemMap m = busy_bus();
  std::uint64_t steps = 0;
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 1024; ++i) m.add_cycles(1 + (i % 6));
    steps += 1024;
    m.audio_buf.clear();
    m.frame_ready = false;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(steps));
}
BENCHMARK(BM_ClockSteps);

void BM_DmaWordCopy(benchmark::State& state) {
  gba::MemMap m = gba::MemMap::create({});
  for (auto _ : state) {
    m.write32(0x040000D4, 0x02000000);
    m.write32(0x040000D8, 0x02020000);
    m.write32(0x040000DC, 0x84002000);  // 0x2000 words, immediate
    m.audio_buf.clear();
  }
  state.SetBytesProcessed(state.iterations() * 0x8000);
}
BENCHMARK(BM_DmaWordCopy);

}  // namespace
