// Reading and writing a 2 MB document of byte arrays shaped like a machine
// snapshot. Reports MB/s (10^6 bytes of JSON text per second).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "src/common/json.h"
#include "src/common/json_record.h"

namespace bench_snapshot {

// Stands in a named namespace with its json_record overload beside it. A vector carries no fixed
// length, so the block sizes come from make_snapshot alone.
struct Memory {
  std::vector<std::uint8_t> ewram;
  std::vector<std::uint8_t> iwram;
  std::vector<std::uint8_t> vram;
  std::vector<std::uint8_t> palette;
  std::vector<std::uint8_t> oam;
  std::vector<std::uint8_t> io;
  std::vector<std::uint8_t> save;
  std::uint32_t rom_length = 0;
  std::uint64_t cycles = 0;
};
// The pointer is unnamed and never read; its type alone selects this overload. A member added to
// the struct joins the record only once it has a field entry here.
constexpr auto json_record(const Memory*) {
  using namespace corvanta::json;
  return record<Memory>("Memory", field("ewram", &Memory::ewram), field("iwram", &Memory::iwram),
                        field("vram", &Memory::vram), field("palette", &Memory::palette),
                        field("oam", &Memory::oam), field("io", &Memory::io), field("save", &Memory::save),
                        field("rom_length", &Memory::rom_length), field("cycles", &Memory::cycles));
}

struct Snapshot {
  std::array<std::uint32_t, 16> registers{};
  Memory memory;
};
constexpr auto json_record(const Snapshot*) {
  using namespace corvanta::json;
  return record<Snapshot>("Snapshot", field("registers", &Snapshot::registers), field("memory", &Snapshot::memory));
}

}  // namespace bench_snapshot

namespace {

using bench_snapshot::Snapshot;

// Byte contents with the spread of a running machine: many zeros, the rest mixed.
std::vector<std::uint8_t> filler(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed;
  for (auto& b : v) {
    // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same bytes in every run
    // and the document does not vary.
    x = x * 1664525u + 1013904223u;
    // The top byte is kept unless its three high bits are all clear, so the result is 0 or 32 to
    // 255. Seed 1 first gives x = 1015568748, whose top byte is 60.
    b = (x >> 29) == 0 ? 0 : static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

// The seven blocks hold 592896 bytes together, each from its own seed so that their contents
// differ.
Snapshot make_snapshot() {
  Snapshot s;
  for (std::size_t i = 0; i < s.registers.size(); ++i) s.registers[i] = 0x03007F00u + static_cast<std::uint32_t>(i);
  s.memory.ewram = filler(262144, 1);
  s.memory.iwram = filler(32768, 2);
  s.memory.vram = filler(98304, 3);
  s.memory.palette = filler(1024, 4);
  s.memory.oam = filler(1024, 5);
  s.memory.io = filler(1024, 6);
  s.memory.save = filler(196608, 7);
  s.memory.rom_length = 16 << 20;
  // Larger than 32 bits can hold, so the document also carries a truly 64-bit number.
  s.memory.cycles = 123456789012ull;
  return s;
}

// Takes the size of one iteration's text and must follow the timing loop, when the iteration count
// is final. The first call needs the total, hence the product; the MB/s counter multiplies by the
// iterations itself. With 2,000,000 bytes and 100 iterations in one second it shows 200.
void set_rate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_ReadSnapshot(benchmark::State& state) {
  // Built ahead of the loop, so writing the text is not timed.
  const std::string text = corvanta::json::to_json(make_snapshot());
  for (auto _ : state) {
    auto s = corvanta::json::from_json<Snapshot>(text);
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s);
  }
  set_rate(state, text.size());
}
BENCHMARK(BM_ReadSnapshot)->Unit(benchmark::kMillisecond);

void BM_WriteSnapshot(benchmark::State& state) {
  const Snapshot snapshot = make_snapshot();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = corvanta::json::to_json(snapshot);
    // The text dies with each iteration, so its size is kept outside; the constant snapshot makes
    // it the same each time.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  set_rate(state, bytes);
}
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMillisecond);

// Parses the same text as BM_ReadSnapshot but without filling a Snapshot, so comparing the two
// hints at the cost of the typed read.
void BM_ParseValue(benchmark::State& state) {
  const std::string text = corvanta::json::to_json(make_snapshot());
  for (auto _ : state) {
    auto v = corvanta::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  set_rate(state, text.size());
}
BENCHMARK(BM_ParseValue)->Unit(benchmark::kMillisecond);

// A document of texts shaped like a language pack: mostly plain ASCII, some
// accented or CJK, some with escapes.
std::string text_document() {
  const std::string_view kTexts[] = {
      "Press Start to continue",
      "Mission complete! Return to the safehouse.",
      "Caf\u00e9 \"Zum Gl\u00fcck\" \u00f6ffnet um 8",
      "Line one\nLine two",
      "\u4efb\u52d9\u5b8c\u4e86",
      "Wanted level: 3 stars",
  };
  std::vector<std::string> texts;
  // Cycles through the six texts, 5000 copies of each; index 6 starts again at the first.
  for (std::size_t i = 0; i < 30000; ++i) texts.emplace_back(kTexts[i % std::size(kTexts)]);
  return corvanta::json::to_json(texts);
}

void BM_ReadTexts(benchmark::State& state) {
  const std::string text = text_document();
  for (auto _ : state) {
    auto v = corvanta::json::from_json<std::vector<std::string>>(text);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
  }
  set_rate(state, text.size());
}
BENCHMARK(BM_ReadTexts)->Unit(benchmark::kMillisecond);

}  // namespace
