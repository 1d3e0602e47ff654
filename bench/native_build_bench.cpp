// corvanta-native building the profile of synthetic cartridges with varied
// ARM and Thumb code (data processing with every shift form, multiplies,
// loads and stores, conditional branches, calls), all reachable from the
// entry by the static walk: build time and library size per 10,000 blocks
// at 1 and 8 jobs, and a program of about 400,000 instructions (the size of
// a large cartridge's code) at 8 jobs.
//
// BM_LargeCartridgeBuild builds the profile of the large test cartridge
// (the target large_cartridge makes it; skipped without it) with a
// 600-frame traced run, at 1 and 8 jobs: the static walk's precision and
// recall against the cartridge's ELF file, the instructions found, the
// build's wall and processor time, the largest resident set among the
// builder and its compilers, the libraries' size and the summary's native
// share of the traced run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/common/sha256.h"
#include "bench/true_code.h"
#include "src/nativegen/find_code.h"
#include "src/platform/clock.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/process.h"
#include "src/platform/process_info.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBase = 0x08000000;
constexpr std::uint32_t kImageSize = 16u << 20;
constexpr std::uint32_t kRoutineInstructions = 40;

struct Random {
  std::uint64_t x = 0x2545F4914F6CDD1Dull;
  std::uint32_t next(std::uint32_t below) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<std::uint32_t>(x % below);
  }
};

struct Image {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kImageSize);
  void put32(std::uint32_t address, std::uint32_t v) { std::memcpy(bytes.data() + (address - kBase), &v, 4); }
  void put16(std::uint32_t address, std::uint16_t v) { std::memcpy(bytes.data() + (address - kBase), &v, 2); }
};

std::uint32_t arm_branch(std::uint32_t cond_op, std::uint32_t from, std::uint32_t to) {
  return cond_op | (((to - from - 8) >> 2) & 0xFFFFFF);
}

// One ARM instruction of a routine body: never writes pc.
std::uint32_t arm_body(Random& r, std::uint32_t at, std::uint32_t routine_end) {
  const std::uint32_t rd = r.next(12), rn = r.next(12), rm = r.next(12), rs = r.next(12);
  switch (r.next(8)) {
    case 0:
    case 1: {  // data processing, immediate operand
      std::uint32_t op = r.next(16);
      const std::uint32_t s = op >= 8 && op <= 11 ? 1 : r.next(2);
      return 0xE2000000 | op << 21 | s << 20 | rn << 16 | rd << 12 | r.next(16) << 8 | r.next(256);
    }
    case 2:
    case 3: {  // data processing, register shifted by an immediate
      std::uint32_t op = r.next(16);
      const std::uint32_t s = op >= 8 && op <= 11 ? 1 : r.next(2);
      return 0xE0000000 | op << 21 | s << 20 | rn << 16 | rd << 12 | r.next(32) << 7 | r.next(4) << 5 | rm;
    }
    case 4: {  // data processing, register shifted by a register
      std::uint32_t op = r.next(16);
      const std::uint32_t s = op >= 8 && op <= 11 ? 1 : r.next(2);
      return 0xE0000010 | op << 21 | s << 20 | rn << 16 | rd << 12 | rs << 8 | r.next(4) << 5 | rm;
    }
    case 5:  // mul / mla
      return 0xE0000090 | r.next(2) << 21 | r.next(2) << 20 | rd << 16 | rn << 12 | rs << 8 | ((rd + 1) % 12);
    case 6:  // ldr / str / ldrb / strb, immediate offset from r12
      return 0xE5800000 | r.next(2) << 22 | r.next(2) << 20 | 12u << 16 | rd << 12 | r.next(4096);
    default: {  // a conditional branch forward inside the routine
      const std::uint32_t target = at + 4 + 4 * r.next((routine_end - at) / 4);
      return arm_branch(r.next(14) << 28 | 0x0A000000, at, target);
    }
  }
}

std::uint16_t thumb_body(Random& r, std::uint32_t at, std::uint32_t routine_end) {
  const std::uint32_t rd = r.next(8), rs = r.next(8), rn = r.next(8);
  std::uint32_t v = 0;
  switch (r.next(7)) {
    case 0: v = r.next(3) << 11 | r.next(32) << 6 | rs << 3 | rd; break;               // shift by immediate
    case 1: v = 0x1800 | r.next(4) << 9 | rn << 6 | rs << 3 | rd; break;               // add / sub
    case 2: v = 0x2000 | r.next(4) << 11 | rd << 8 | r.next(256); break;               // mov/cmp/add/sub #imm
    case 3: v = 0x4000 | r.next(16) << 6 | rs << 3 | rd; break;                        // ALU
    case 4: v = 0x6000 | r.next(4) << 11 | r.next(32) << 6 | rs << 3 | rd; break;      // ldr/str #imm
    case 5: v = 0x5000 | r.next(8) << 9 | rn << 6 | rs << 3 | rd; break;               // register offset
    default: {                                                                          // conditional branch forward
      const std::uint32_t target = at + 2 + 2 * r.next(std::min<std::uint32_t>((routine_end - at) / 2, 100));
      v = 0xD000 | r.next(14) << 8 | (((target - at - 4) >> 1) & 0xFF);
    }
  }
  return static_cast<std::uint16_t>(v);
}

// About `instructions` instructions: ARM routines chained by calls, the
// last one switching to Thumb through a literal, Thumb routines chained by
// long calls.
std::vector<std::uint8_t> synthetic_image(std::uint32_t instructions) {
  Image image;
  Random r;
  const std::uint32_t routines = std::max<std::uint32_t>(instructions / kRoutineInstructions, 2);
  const std::uint32_t arm_routines = routines * 3 / 5, thumb_routines = routines - arm_routines;
  const std::uint32_t arm_start = kBase + 0xC0;
  const std::uint32_t arm_size = kRoutineInstructions * 4;
  const std::uint32_t thumb_start = arm_start + arm_routines * arm_size + 16;
  const std::uint32_t thumb_size = kRoutineInstructions * 2;
  image.put32(kBase, arm_branch(0xEA000000, kBase, arm_start));
  for (std::uint32_t i = 0; i < arm_routines; ++i) {
    const std::uint32_t f = arm_start + i * arm_size, end = f + arm_size - 8;
    image.put32(f, 0xE92D4000);  // push {lr}
    for (std::uint32_t at = f + 4; at < end - 4; at += 4) image.put32(at, arm_body(r, at, end - 4));
    image.put32(end - 4, i + 1 < arm_routines ? arm_branch(0xEB000000, end - 4, f + arm_size) : 0xE59F0004);
    image.put32(end, i + 1 < arm_routines ? 0xE8BD8000 : 0xE12FFF10);  // pop {pc} / bx r0
    image.put32(end + 4, 0xE1A00000);
  }
  // The literal the last ARM routine loads: the first Thumb routine.
  image.put32(arm_start + arm_routines * arm_size + 4, thumb_start | 1);
  for (std::uint32_t i = 0; i < thumb_routines; ++i) {
    const std::uint32_t f = thumb_start + i * thumb_size, end = f + thumb_size - 6;
    image.put16(f, 0xB500);  // push {lr}
    for (std::uint32_t at = f + 2; at < end; at += 2) image.put16(at, thumb_body(r, at, end));
    const std::uint32_t next = f + thumb_size, offset = (next - (end + 4)) >> 1;
    image.put16(end, static_cast<std::uint16_t>(i + 1 < thumb_routines ? 0xF000 | (offset >> 11 & 0x7FF) : 0x46C0));
    image.put16(end + 2, static_cast<std::uint16_t>(i + 1 < thumb_routines ? 0xF800 | (offset & 0x7FF) : 0x46C0));
    image.put16(end + 4, 0xBD00);  // pop {pc}
  }
  return image.bytes;
}

void BM_NativeBuild(benchmark::State& state) {
  const auto instructions = static_cast<std::uint32_t>(state.range(0));
  const auto jobs = static_cast<unsigned>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / fmt::format("corvanta-native-bench-{}", corvanta::platform::process_id());
  (void)corvanta::platform::remove_tree(dir);
  (void)corvanta::platform::create_directory_tree(dir);
  const auto image = synthetic_image(instructions);
  (void)corvanta::platform::write_file(dir / "synthetic.gba", image);
  corvanta::platform::set_env_var("CORVANTA_TEST_ROM_SHA256", corvanta::sha256_hex(image));

  std::string summary;
  double seconds = 0, cpu_seconds = 0;
  for (auto _ : state) {
    auto log = corvanta::platform::create_or_truncate_file(dir / "out.txt").value();
    const std::uint64_t start = corvanta::platform::monotonic_nanos();
    auto child = corvanta::platform::spawn_process(
        {.program = CORVANTA_NATIVE_EXE,
         .args = {(dir / "synthetic.gba").string(), (dir / "out").string(), "--trace-frames", "0", "--jobs",
                  std::to_string(jobs)},
         .working_directory = {},
         .output = &log});
    auto status = corvanta::platform::wait_process(child.value());
    seconds = static_cast<double>(corvanta::platform::monotonic_nanos() - start) / 1e9;
    if (status) cpu_seconds = static_cast<double>(status->cpu_micros) / 1e6;
    summary = corvanta::platform::read_text_file(dir / "out.txt").value_or("");
    if (!status || !status->success()) state.SkipWithError(("corvanta-native failed:\n" + summary).c_str());
  }
  std::smatch m;
  double blocks = 0;
  if (std::regex_search(summary, m, std::regex("Blocks: ([0-9]+)"))) blocks = std::stod(m[1].str());
  std::uintmax_t bytes = 0;
  for (const auto& entry : fs::directory_iterator(dir / "out" / "native" / "usa"))
    if (entry.path().extension() == ".dll") bytes += entry.file_size();
  state.counters["blocks"] = blocks;
  state.counters["build_s"] = seconds;
  // Processor time of the command and its compilers: over 8 processors it
  // bounds the build's time on a quiet 8-core machine.
  state.counters["cpu_s"] = cpu_seconds;
  state.counters["cpu_s_per_8_cores"] = cpu_seconds / 8;
  state.counters["s_per_10k_blocks"] = blocks > 0 ? seconds * 10000 / blocks : 0;
  state.counters["MB_per_10k_blocks"] = blocks > 0 ? static_cast<double>(bytes) / 1e6 * 10000 / blocks : 0;
  (void)corvanta::platform::remove_tree(dir);
}
BENCHMARK(BM_NativeBuild)
    ->Args({400000, 8})
    ->Args({10000, 1})
    ->Args({10000, 8})
    ->ArgNames({"instructions", "jobs"})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

namespace {


void BM_LargeCartridgeBuild(benchmark::State& state) {
  const auto jobs = static_cast<unsigned>(state.range(0));
  const std::string fixtures = CORVANTA_FIXTURE_DIR;
  auto image = corvanta::platform::read_file(fixtures + "/large.gba");
  bool ok = false;
  const auto truth = image ? true_code(fixtures + "/large.elf", *image, ok) : corvanta::nativegen::CodeSet{};
  if (!ok) {
    state.SkipWithError("no large.gba and large.elf: build the target large_cartridge");
    return;
  }
  corvanta::nativegen::CodeSet found;
  corvanta::nativegen::find_static(*image, found);
  std::size_t true_found = 0;
  for (const auto& [ins, ways] : found.instructions) true_found += truth.instructions.contains(ins) ? 1 : 0;

  const fs::path dir = fs::temp_directory_path() / fmt::format("corvanta-large-bench-{}", corvanta::platform::process_id());
  (void)corvanta::platform::remove_tree(dir);
  (void)corvanta::platform::create_directory_tree(dir);
  corvanta::platform::set_env_var("CORVANTA_TEST_ROM_SHA256", corvanta::sha256_hex(*image));
  std::string summary;
  double seconds = 0, cpu_seconds = 0, peak_mb = 0;
  for (auto _ : state) {
    auto log = corvanta::platform::create_or_truncate_file(dir / "out.txt").value();
    const std::uint64_t start = corvanta::platform::monotonic_nanos();
    auto child = corvanta::platform::spawn_process(
        {.program = CORVANTA_NATIVE_EXE,
         .args = {fixtures + "/large.gba", (dir / "out").string(), "--trace-frames", "600", "--jobs", std::to_string(jobs)},
         .working_directory = {},
         .output = &log});
    auto status = corvanta::platform::wait_process(child.value());
    seconds = static_cast<double>(corvanta::platform::monotonic_nanos() - start) / 1e9;
    if (status) {
      cpu_seconds = static_cast<double>(status->cpu_micros) / 1e6;
      peak_mb = static_cast<double>(status->peak_rss_kib) / 1024.0;
    }
    summary = corvanta::platform::read_text_file(dir / "out.txt").value_or("");
    if (!status || !status->success()) state.SkipWithError(("corvanta-native failed:\n" + summary).c_str());
  }
  std::smatch m;
  double share = 0;
  if (std::regex_search(summary, m, std::regex("Native share of the traced run: ([0-9.]+) %"))) share = std::stod(m[1].str());
  std::uintmax_t bytes = 0;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir / "out" / "native" / "usa", ignored))
    if (entry.path().extension() == ".dll") bytes += entry.file_size();
  state.counters["precision"] = static_cast<double>(true_found) / static_cast<double>(found.instructions.size());
  state.counters["recall"] = static_cast<double>(true_found) / static_cast<double>(truth.instructions.size());
  state.counters["found"] = static_cast<double>(found.instructions.size());
  state.counters["build_s"] = seconds;
  state.counters["cpu_s"] = cpu_seconds;
  state.counters["peak_rss_mb"] = peak_mb;
  state.counters["library_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["traced_share_pct"] = share;
  (void)corvanta::platform::remove_tree(dir);
}
BENCHMARK(BM_LargeCartridgeBuild)->Arg(1)->Arg(8)->ArgName("jobs")->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
