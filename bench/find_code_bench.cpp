// The static walk of a large cartridge: a 16 MiB image holding about
// 400,000 instructions of code (ARM routines called in a chain, Thumb
// routines reached only through a function-pointer table) and random data
// filling the rest, whose words the pointer scan tests too.
//
// BM_FindLargeCartridge walks the large test cartridges (the targets
// large_cartridge, era_cartridge and game_shaped build them; skipped
// without them): a game-sized program of compiled C among texts, pictures,
// scripts, songs, zero tiles and fill, whose ELF file tells the true
// instructions; "large" is built by the arm-none-eabi compiler, "era" by a
// compiler of the handheld's era, "game_shaped" by that compiler around a
// real game's frame (tests/fixtures/game_shaped.cmake). Counters: precision
// (found keys that are true instructions), recall (true instructions
// found), recall_referenced (of the true instructions of functions
// something references: a call or branch of true code, or the function's
// key as four bytes anywhere in the image; the rest is dead code, `dead`),
// instructions found and true, and walk_mb, the walk's peak of heap memory
// (the code set it fills included).
//
// BM_StaticShare runs a cartridge interpreted for 3000 frames and counts
// the steps at (key, bytes) the static walk found: the native share of a
// run on a one-instruction profile built from the static walk alone
// (`static_share`), and of the steps in RAM (`ram_share` of `ram_steps`).
#include <benchmark/benchmark.h>

#include <malloc.h>


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/true_code.h"
#include "gba-core/src/decode.h"
#include "src/nativegen/find_code.h"
#include "src/platform/files.h"

// Heap bytes in use and their peak since the last reset, counted by this
// program's operator new and delete.
namespace heap {
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
void* take(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t now = live += malloc_usable_size(p);
  for (std::size_t was = peak; now > was && !peak.compare_exchange_weak(was, now);) {
  }
  return p;
}
void give(void* p) noexcept {
  if (!p) return;
  live -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace heap

void* operator new(std::size_t n) { return heap::take(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return heap::take(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return heap::take(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) & ~(static_cast<std::size_t>(a) - 1)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void operator delete(void* p) noexcept { heap::give(p); }
void operator delete[](void* p) noexcept { heap::give(p); }
void operator delete(void* p, std::size_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap::give(p); }
void operator delete(void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { heap::give(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { heap::give(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { heap::give(p); }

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


// A test cartridge and its true code, or why it is not at hand.
struct TestCartridge {
  std::vector<std::uint8_t> image;
  CodeSet truth;
  corvanta::nativegen::SymbolKeys labels;
};

// The test cartridges and the targets that build them.
struct Cartridge {
  const char* name;
  const char* target;
};
constexpr Cartridge kCartridges[] = {{"large", "large_cartridge"}, {"era", "era_cartridge"}, {"game_shaped", "game_shaped"}};

std::optional<TestCartridge> load_cartridge(benchmark::State& state) {
  const std::string name = kCartridges[state.range(0)].name;
  const std::string dir = CORVANTA_FIXTURE_DIR;
  auto image = corvanta::platform::read_file(dir + "/" + name + ".gba");
  bool ok = false;
  TestCartridge c;
  if (image) {
    c.image = std::move(*image);
    c.truth = true_code(dir + "/" + name + ".elf", c.image, ok);
    CodeSet ignored;
    if (ok) c.labels = corvanta::nativegen::add_elf_symbols(dir + "/" + name + ".elf", ignored).value();
  }
  if (!ok) {
    state.SkipWithError(("no " + name + ".gba and " + name + ".elf: build the target " + name + "_cartridge").c_str());
    return std::nullopt;
  }
  state.SetLabel(name);
  return c;
}

// Whether the true instruction at `key` (of `opcode`) never falls through.
bool ends_flow(std::uint32_t key, std::uint32_t opcode) {
  const bool thumb = (key & 1) != 0;
  const auto d = thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), key & ~1u) : gba::decode_arm(opcode, key);
  if (d.cond != gba::kCondAlways) return false;
  switch (d.kind) {
    case gba::Kind::Branch: return !d.has(gba::kLink);
    case gba::Kind::BranchExchange: return true;
    case gba::Kind::DataProcessing: return d.rd == 15 && !(d.opcode >= gba::kTst && d.opcode <= gba::kCmn);
    case gba::Kind::SingleTransfer: return d.has(gba::kLoad) && d.rd == 15;
    case gba::Kind::BlockTransfer: return d.has(gba::kLoad) && (d.reg_list & 0x8000);
    default: return false;
  }
}

// The true instructions in the cartridge of functions nothing references
// (dead code): a function runs from a label at a true instruction to the
// next such label; it is referenced when true code calls or branches to
// it, falls into it, or the image holds its key as four bytes anywhere.
std::set<std::pair<std::uint32_t, std::uint32_t>> dead_code(const TestCartridge& c) {
  std::map<std::uint32_t, std::uint32_t> opcode_at;  // cartridge keys of the truth
  for (const auto& [ins, ways] : c.truth.instructions)
    if ((ins.first >> 24) >= 0x08) opcode_at.emplace(ins.first, ins.second);
  std::set<std::uint32_t> entries;
  for (const auto& [name, key] : c.labels)
    if (opcode_at.contains(key)) entries.insert(key);
  std::unordered_set<std::uint32_t> referenced;
  for (auto it = opcode_at.begin(); it != opcode_at.end(); ++it) {
    const auto [key, opcode] = *it;
    const bool thumb = (key & 1) != 0;
    const auto d = thumb ? gba::decode_thumb(static_cast<std::uint16_t>(opcode), key & ~1u) : gba::decode_arm(opcode, key);
    if (d.kind == gba::Kind::Branch) referenced.insert(thumb ? d.imm | 1u : d.imm);
    if (d.kind == gba::Kind::LongBranchSuffix && it != opcode_at.begin() && std::prev(it)->first == key - 2) {
      const auto prefix = gba::decode_thumb(static_cast<std::uint16_t>(std::prev(it)->second), (key & ~1u) - 2);
      referenced.insert((prefix.imm + (d.imm << 1)) | 1u);
    }
  }
  for (std::size_t at = 0; at + 4 <= c.image.size(); ++at) {
    std::uint32_t w = 0;
    std::memcpy(&w, c.image.data() + at, 4);
    if (entries.contains(w)) referenced.insert(w);
  }
  std::set<std::pair<std::uint32_t, std::uint32_t>> dead;
  for (auto e = entries.begin(); e != entries.end(); ++e) {
    const auto first = opcode_at.find(*e);
    if (referenced.contains(*e)) continue;
    if (first != opcode_at.begin()) {
      const auto prev = std::prev(first);
      const std::uint32_t size = (prev->first & 1) ? 2 : 4;
      if ((prev->first & ~1u) + size == (*e & ~1u) && !ends_flow(prev->first, prev->second)) continue;  // falls in
    }
    const auto next = std::next(e);
    for (auto it = first; it != opcode_at.end() && (next == entries.end() || (it->first & ~1u) < (*next & ~1u)); ++it)
      dead.insert(*it);
  }
  return dead;
}

void BM_FindLargeCartridge(benchmark::State& state) {
  const auto c = load_cartridge(state);
  if (!c) return;
  CodeSet code;
  std::size_t walk_bytes = 0;
  for (auto _ : state) {
    code = CodeSet{};
    heap::peak = heap::live.load();
    const std::size_t before = heap::live;
    corvanta::nativegen::find_static(c->image, code);
    walk_bytes = heap::peak - before;
  }
  const auto dead = dead_code(*c);
  std::size_t true_found = 0, referenced_found = 0;
  for (const auto& [ins, ways] : code.instructions) {
    if (!c->truth.instructions.contains(ins)) continue;
    ++true_found;
    referenced_found += dead.contains(ins) ? 0 : 1;
  }
  std::size_t in_routines = 0, largest = 0;
  for (const auto& r : code.routines) {
    in_routines += r.body.size();
    largest = std::max(largest, r.body.size());
  }
  const auto found = static_cast<double>(code.instructions.size());
  const auto truth = static_cast<double>(c->truth.instructions.size());
  state.counters["found"] = found;
  state.counters["true"] = truth;
  state.counters["dead"] = static_cast<double>(dead.size());
  state.counters["precision"] = found > 0 ? static_cast<double>(true_found) / found : 0;
  state.counters["recall"] = static_cast<double>(true_found) / truth;
  state.counters["recall_referenced"] = static_cast<double>(referenced_found) / (truth - static_cast<double>(dead.size()));
  state.counters["walk_mb"] = static_cast<double>(walk_bytes) / (1024.0 * 1024.0);
  state.counters["routines"] = static_cast<double>(code.routines.size());
  state.counters["routine_instructions"] = static_cast<double>(in_routines);
  state.counters["largest_routine"] = static_cast<double>(largest);
}
BENCHMARK(BM_FindLargeCartridge)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_StaticShare(benchmark::State& state) {
  const auto c = load_cartridge(state);
  if (!c) return;
  CodeSet code;
  corvanta::nativegen::find_static(c->image, code);
  corvanta::nativegen::TraceOptions options;
  options.frames = 3000;
  corvanta::nativegen::TraceRun run;
  for (auto _ : state) {
    CodeSet traced;
    run = corvanta::nativegen::trace_run(c->image, options, traced).value();
  }
  std::uint64_t covered = 0, ram = 0, ram_covered = 0;
  for (const auto& [ins, steps] : run.executed) {
    const bool found = code.instructions.contains(ins);
    covered += found ? steps : 0;
    if (corvanta::nativegen::key_in_ram(ins.first)) {
      ram += steps;
      ram_covered += found ? steps : 0;
    }
  }
  state.counters["steps"] = static_cast<double>(run.steps);
  state.counters["static_share"] = static_cast<double>(covered) / static_cast<double>(run.steps);
  state.counters["ram_steps"] = static_cast<double>(ram);
  state.counters["ram_share"] = ram > 0 ? static_cast<double>(ram_covered) / static_cast<double>(ram) : 1.0;
}
BENCHMARK(BM_StaticShare)->DenseRange(0, 2)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
