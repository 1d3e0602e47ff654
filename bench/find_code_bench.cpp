// The static walk of a large cartridge: a 16 MiB image holding about
// 400,000 instructions of code (ARM routines called in a chain, Thumb
// routines reached only through a function-pointer table) and random data
// filling the rest, whose words the pointer scan tests too.
//
// BM_FindLargeCartridge walks the large test cartridge (the target
// large_cartridge builds it; skipped without it): a game-sized program of
// compiled C among texts, pictures, scripts, songs, zero tiles and fill,
// whose ELF file tells the true instructions. Counters: precision (found
// keys that are true instructions), recall (true instructions found),
// instructions found and true.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/true_code.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"

namespace {

using corvanta::nativegen::CodeSet;

constexpr std::uint32_t kBase = 0x08000000;
constexpr std::uint32_t kImageSize = 16u << 20;
constexpr std::uint32_t kArmRoutines = 10000;   // 20 instructions each
constexpr std::uint32_t kThumbRoutines = 5000;  // 40 instructions each

void put32(std::vector<std::uint8_t>& image, std::uint32_t address, std::uint32_t v) {
  std::memcpy(image.data() + (address - kBase), &v, 4);
}
void put16(std::vector<std::uint8_t>& image, std::uint32_t address, std::uint16_t v) {
  std::memcpy(image.data() + (address - kBase), &v, 2);
}

std::uint32_t arm_branch(std::uint32_t cond_op, std::uint32_t from, std::uint32_t to) {
  return cond_op | (((to - from - 8) >> 2) & 0xFFFFFF);
}

std::vector<std::uint8_t> large_image() {
  std::vector<std::uint8_t> image(kImageSize);
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::uint32_t at = 0; at < kImageSize; at += 4) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto w = static_cast<std::uint32_t>(x);
    std::memcpy(image.data() + at, &w, 4);
  }
  const std::uint32_t arm_start = kBase + 0xC0;
  put32(image, kBase, arm_branch(0xEA000000, kBase, arm_start));
  for (std::uint32_t i = 0; i < kArmRoutines; ++i) {
    const std::uint32_t f = arm_start + i * 80;
    put32(image, f, 0xE92D4010);  // stmdb sp!, {r4, lr}
    for (std::uint32_t k = 1; k < 16; ++k) put32(image, f + 4 * k, 0xE2800000 | k);  // add r0, r0, #k
    put32(image, f + 64, i + 1 < kArmRoutines ? arm_branch(0xEB000000, f + 64, f + 80) : 0xE1A00000);  // bl next
    put32(image, f + 68, 0xE3500005);                                    // cmp r0, #5
    put32(image, f + 72, arm_branch(0x1A000000, f + 72, f + 4));         // bne f + 4
    put32(image, f + 76, 0xE8BD8010);                                    // ldmia sp!, {r4, pc}
  }
  const std::uint32_t thumb_start = arm_start + kArmRoutines * 80;
  for (std::uint32_t i = 0; i < kThumbRoutines; ++i) {
    const std::uint32_t f = thumb_start + i * 80;
    put16(image, f, 0xB510);  // push {r4, lr}
    for (std::uint32_t k = 1; k < 35; ++k) put16(image, f + 2 * k, static_cast<std::uint16_t>(0x3000 | k));  // add r0, #k
    put16(image, f + 70, 0x2805);                                                 // cmp r0, #5
    put16(image, f + 72, static_cast<std::uint16_t>(0xD100 | (((f + 2) - (f + 76)) >> 1 & 0xFF)));  // bne f + 2
    put16(image, f + 74, 0x46C0);                                                 // nop
    put16(image, f + 76, 0x46C0);                                                 // nop
    put16(image, f + 78, 0xBD10);                                                 // pop {r4, pc}
  }
  const std::uint32_t table = thumb_start + kThumbRoutines * 80;
  for (std::uint32_t i = 0; i < kThumbRoutines; ++i) put32(image, table + 4 * i, (thumb_start + i * 80) | 1);
  return image;
}

void BM_FindStatic(benchmark::State& state) {
  const std::vector<std::uint8_t> image = large_image();
  std::size_t instructions = 0, routines = 0, in_routines = 0;
  for (auto _ : state) {
    CodeSet code;
    corvanta::nativegen::find_static(image, code);
    instructions = code.instructions.size();
    routines = code.routines.size();
    in_routines = 0;
    for (const auto& r : code.routines) in_routines += r.body.size();
    benchmark::DoNotOptimize(code);
  }
  state.counters["instructions"] = static_cast<double>(instructions);
  state.counters["routines"] = static_cast<double>(routines);
  state.counters["routine_instructions"] = static_cast<double>(in_routines);
}
BENCHMARK(BM_FindStatic)->Unit(benchmark::kMillisecond)->Iterations(3);


void BM_FindLargeCartridge(benchmark::State& state) {
  const std::string dir = CORVANTA_FIXTURE_DIR;
  auto image = corvanta::platform::read_file(dir + "/large.gba");
  bool ok = false;
  const CodeSet truth = image ? true_code(dir + "/large.elf", *image, ok) : CodeSet{};
  if (!ok) {
    state.SkipWithError("no large.gba and large.elf: build the target large_cartridge");
    return;
  }
  CodeSet code;
  for (auto _ : state) {
    code = CodeSet{};
    corvanta::nativegen::find_static(*image, code);
  }
  std::size_t true_found = 0;
  for (const auto& [ins, ways] : code.instructions) true_found += truth.instructions.contains(ins) ? 1 : 0;
  std::size_t in_routines = 0, largest = 0;
  for (const auto& r : code.routines) {
    in_routines += r.body.size();
    largest = std::max(largest, r.body.size());
  }
  const auto found = static_cast<double>(code.instructions.size());
  state.counters["found"] = found;
  state.counters["true"] = static_cast<double>(truth.instructions.size());
  state.counters["precision"] = found > 0 ? static_cast<double>(true_found) / found : 0;
  state.counters["recall"] = static_cast<double>(true_found) / static_cast<double>(truth.instructions.size());
  state.counters["routines"] = static_cast<double>(code.routines.size());
  state.counters["routine_instructions"] = static_cast<double>(in_routines);
  state.counters["largest_routine"] = static_cast<double>(largest);
}
BENCHMARK(BM_FindLargeCartridge)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
