// Finding a cartridge's code: the static walk, the traced run, audit
// profiles and ELF symbols, on guest programs that hide code from a naive
// walk and on the demo.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "src/nativegen/find_code.h"
#include "src/platform/files.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/scratch_dir.h"

namespace corvanta::nativegen {
namespace {

std::string fixture(const std::string& name) { return std::string(CORVANTA_FIXTURE_DIR) + "/" + name; }

std::vector<std::uint8_t> image_of(const std::string& cartridge) { return platform::read_file(fixture(cartridge)).value(); }

// The ways that found any version of the code at `key`.
FoundWays ways_at(const CodeSet& code, std::uint32_t key) {
  FoundWays ways = 0;
  for (auto it = code.instructions.lower_bound({key, 0}); it != code.instructions.end() && it->first.first == key; ++it)
    ways |= it->second;
  return ways;
}

std::vector<std::uint32_t> opcodes_at(const CodeSet& code, std::uint32_t key) {
  std::vector<std::uint32_t> out;
  for (auto it = code.instructions.lower_bound({key, 0}); it != code.instructions.end() && it->first.first == key; ++it)
    out.push_back(it->first.second);
  return out;
}

bool has(FoundWays ways, Way way) { return (ways & way_bit(way)) != 0; }

// A fixture's labels, from its ELF file.
SymbolKeys labels_of(const std::string& program) {
  CodeSet ignored;
  return add_elf_symbols(fixture(program + ".elf"), ignored).value();
}

// The word at a label of the image (mapped at the cartridge's base).
std::uint32_t word_at(const std::vector<std::uint8_t>& image, const SymbolKeys& labels, const std::string& label) {
  std::uint32_t w = 0;
  std::memcpy(&w, image.data() + (labels.at(label) - 0x08000000), 4);
  return w;
}

// Code copied to RAM: its key there and the label of its bytes in the image.
struct RamCode {
  std::uint32_t key;
  std::string source;
};

struct HiddenCase {
  const char* program;
  std::vector<std::string> found_static;   // labels of code the walk must find
  std::vector<std::string> hidden_static;  // labels it must not find (data, or code it cannot see)
  std::vector<RamCode> ram;                // code the walk finds copied to RAM, each version
  std::vector<std::uint32_t> ram_hidden;   // RAM keys only the trace finds
};

class HiddenCode : public ::testing::TestWithParam<HiddenCase> {};

TEST_P(HiddenCode, StaticWalkFindsWhatItCanAndTheTraceTheRest) {
  const HiddenCase& c = GetParam();
  const auto labels = labels_of(c.program);
  const auto image = image_of(std::string(c.program) + ".gba");
  CodeSet code;
  find_static(image, code);
  for (const auto& label : c.found_static) {
    ASSERT_TRUE(labels.contains(label)) << label;
    EXPECT_TRUE(has(ways_at(code, labels.at(label)), Way::Static)) << c.program << ": " << label;
  }
  for (const auto& label : c.hidden_static) {
    ASSERT_TRUE(labels.contains(label)) << label;
    EXPECT_EQ(ways_at(code, labels.at(label)), 0) << c.program << ": " << label;
  }
  auto image_bytes = [&](std::uint32_t address, std::uint32_t size) {
    std::uint32_t bytes = 0;
    std::memcpy(&bytes, image.data() + (address - 0x08000000), size);
    return bytes;
  };
  for (const RamCode& r : c.ram) {
    const std::uint32_t opcode = image_bytes(labels.at(r.source) & ~1u, key_is_thumb(r.key) ? 2 : 4);
    EXPECT_TRUE(code.instructions.contains({r.key, opcode})) << std::hex << r.key << " " << r.source;
  }
  for (const std::uint32_t key : c.ram_hidden) EXPECT_EQ(ways_at(code, key), 0) << std::hex << key;
  // Every instruction found statically in the image holds its bytes.
  for (const auto& [ins, ways] : code.instructions) {
    if (key_in_ram(ins.first)) continue;
    const std::uint32_t offset = key_address(ins.first) - 0x08000000;
    const std::uint32_t size = key_is_thumb(ins.first) ? 2 : 4;
    ASSERT_LE(offset + size, image.size());
    ASSERT_EQ(ins.second, image_bytes(key_address(ins.first), size)) << std::hex << ins.first;
  }

  // Eight frames run every case of every table at least once.
  const TraceRun run = trace_run(image, TraceOptions{8, {}, {}}, code).value();
  for (const auto& label : c.found_static) {
    if (label.starts_with("irq") || label.ends_with("default")) continue;  // no interrupt yet, no index out of range
    EXPECT_TRUE(has(ways_at(code, labels.at(label)), Way::Trace)) << c.program << ": " << label;
  }
  for (const RamCode& r : c.ram) EXPECT_TRUE(has(ways_at(code, r.key), Way::Trace)) << std::hex << r.key;
  for (const std::uint32_t key : c.ram_hidden) EXPECT_EQ(ways_at(code, key), way_bit(Way::Trace)) << std::hex << key;
  for (const auto& label : c.hidden_static) {
    if (label.starts_with("data") || label.ends_with("table")) {
      EXPECT_EQ(ways_at(code, labels.at(label)), 0) << label;
    }
  }
  std::uint64_t steps = 0;
  for (const auto& [ins, n] : run.executed) steps += n;
  EXPECT_EQ(steps, run.steps);
}

const HiddenCase kHiddenCases[] = {
    // thumb_long_leaf returns after its eighth instruction: taken for its
    // neighbours in the table.
    {"ng_pointers",
     {"work", "setup", "irq_handler", "arm_pushing", "thumb_pushing", "arm_leaf", "thumb_long_leaf"},
     {"handlers"}},
    {"ng_switches",
     {"aw_0", "aw_1", "aw_2", "aw_3", "ab_0", "ab_1", "ab_2", "ab_3", "tw_0", "tw_1", "tw_2", "tw_3", "to_0", "to_1",
      "to_2", "to_3", "aw_default", "tw_default", "to_default"},
     {"tw_table", "tw_table_address"}},
    {"ng_interwork", {"thumb_part", "to_arm", "arm_veneer_body", "thumb_adr", "arm_tail"}},
    {"ng_iwram_versions", {"work"}, {}, {{0x03000100, "version_a"}, {0x03000100, "version_b"}}},
    // The third routine's address, stored in EWRAM with its Thumb bit, leads the walk to it.
    {"ng_ewram_code", {"work", "setup"}, {},
     {{0x02010000, "arm_source"}, {0x02010101, "thumb_source"}, {0x02010201, "hidden_source"}}},
    // Copied by routines called with the copy's bounds, and by a loop in line.
    {"ng_copy_loops", {"work", "setup", "copy_to_end", "copy_count"}, {},
     {{0x03000200, "arm_source"}, {0x03000301, "thumb_source"}, {0x03000401, "half_source"}}},
    {"ng_data_in_code", {"work", "after_data"}, {"data_undefined", "data_like_code"}},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, HiddenCode, ::testing::ValuesIn(kHiddenCases),
                         [](const auto& info) { return std::string(info.param.program); });

TEST(TraceRun, KeepsEveryVersionOfRamCodeWithItsBytes) {
  const auto labels = labels_of("ng_iwram_versions");
  const auto image = image_of("ng_iwram_versions.gba");
  CodeSet code;
  const TraceRun run = trace_run(image, TraceOptions{3, {}, {}}, code).value();
  const auto word = [&](const std::string& label) { return word_at(image, labels, label); };
  std::vector<std::uint32_t> expected{word("version_a"), word("version_b")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(opcodes_at(code, 0x03000100), expected);
  // Two frames of work ran each version twice.
  EXPECT_EQ(run.executed.at({0x03000100, word("version_a")}), 2u);
  EXPECT_EQ(run.executed.at({0x03000100, word("version_b")}), 2u);
}

// The run's instructions in the order of their first step, each once: the
// cartridge's first word, its start, then `work` (above the frame loop's other callee) before
// `draw_results`, which `work`'s return leads to; the RAM versions in the
// order the frames ran them.
TEST(TraceRun, OrdersItsInstructionsByTheirFirstStep) {
  const auto labels = labels_of("ng_iwram_versions");
  const auto image = image_of("ng_iwram_versions.gba");
  CodeSet code;
  ASSERT_TRUE(trace_run(image, TraceOptions{3, {}, {}}, code));
  std::set<std::pair<std::uint32_t, std::uint32_t>> traced;
  for (const auto& [ins, ways] : code.instructions)
    if (has(ways, Way::Trace)) traced.insert(ins);
  const std::set<std::pair<std::uint32_t, std::uint32_t>> ordered(code.trace_order.begin(), code.trace_order.end());
  EXPECT_EQ(ordered.size(), code.trace_order.size()) << "each once";
  EXPECT_EQ(ordered, traced);
  const auto position = [&](std::uint32_t key, std::uint32_t opcode) {
    const auto at = std::find(code.trace_order.begin(), code.trace_order.end(), std::pair(key, opcode));
    return at - code.trace_order.begin();
  };
  const auto word = [&](const std::string& label) { return word_at(image, labels, label); };
  const auto at_label = [&](const std::string& label) { return position(labels.at(label), word(label)); };
  ASSERT_LT(labels.at("draw_results"), labels.at("work"));
  EXPECT_EQ(code.trace_order.front().first, 0x08000000u) << "the cartridge's branch to its start";
  EXPECT_EQ(at_label("_start"), 1);
  EXPECT_LT(at_label("work"), at_label("draw_results"));
  EXPECT_LT(position(0x03000100, word("version_a")), position(0x03000100, word("version_b")));
  EXPECT_LT(position(0x03000100, word("version_b")), at_label("draw_results"));
}

TEST(TraceRun, ReportsProgressPerFrameAndFollowsItsInputScript) {
  const testing::ScratchDir dir;
  const auto image = image_of("ng_switches.gba");
  std::vector<std::uint64_t> done;
  TraceOptions options{5, {}, [&](std::uint64_t d, std::uint64_t total) {
                         EXPECT_EQ(total, 5u);
                         done.push_back(d);
                       }};
  CodeSet code;
  ASSERT_TRUE(trace_run(image, options, code));
  EXPECT_EQ(done, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  options.input = dir.write("keys.gba-input", "gba-input v1\n0 3ff\n");
  options.progress = {};
  EXPECT_TRUE(trace_run(image, options, code));
  options.input = dir.write("bad.gba-input", "not input\n");
  auto bad = trace_run(image, options, code);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Cannot read " + (dir / "bad.gba-input").string() + ": Invalid input header");
  options.input = dir / "missing.gba-input";
  bad = trace_run(image, options, code);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("Cannot read " + (dir / "missing.gba-input").string() + ": "))
      << bad.error().message;
}

// The routine of `entry` among the walk's routines.
const Routine* routine_at(const CodeSet& code, std::uint32_t entry) {
  for (const Routine& r : code.routines)
    if (r.entry == entry) return &r;
  return nullptr;
}

bool in_body(const Routine& r, std::uint32_t key) {
  return std::any_of(r.body.begin(), r.body.end(), [&](const auto& ins) { return ins.first == key; });
}

TEST(StaticWalk, MakesRoutinesOfCallTableAndPointerTargets) {
  const auto labels = labels_of("ng_switches");
  CodeSet code;
  find_static(image_of("ng_switches.gba"), code);
  ASSERT_NE(routine_at(code, 0x08000000), nullptr);
  const Routine* work = routine_at(code, labels.at("work"));
  ASSERT_NE(work, nullptr);
  // Calls end inside the routine; their return points are its entries.
  EXPECT_FALSE(in_body(*work, labels.at("arm_word_switch")));
  EXPECT_FALSE(in_body(*work, labels.at("thumb_word_switch")));
  ASSERT_EQ(work->entries.size(), 4u);
  EXPECT_EQ(work->entries[0], labels.at("work") + 16);  // after the first BL
  EXPECT_TRUE(std::is_sorted(work->body.begin(), work->body.end()));
  // A switch's cases are in the body of the routine holding it, and routines of their own.
  for (const char* table : {"arm_word_switch", "arm_branch_switch", "thumb_word_switch", "thumb_offset_switch"}) {
    const Routine* r = routine_at(code, labels.at(table));
    ASSERT_NE(r, nullptr) << table;
    const std::string prefix = table == std::string("arm_word_switch")     ? "aw_"
                               : table == std::string("arm_branch_switch") ? "ab_"
                               : table == std::string("thumb_word_switch") ? "tw_"
                                                                           : "to_";
    for (const char* c : {"0", "1", "2", "3", "default"}) {
      EXPECT_TRUE(in_body(*r, labels.at(prefix + c))) << table << " " << c;
      // ADD pc, pc, rN, LSL #2 enters the branches after it, the others their
      // targets: entries of the routine, not routines of their own.
      if (c != std::string("default") && prefix != "ab_") {
        EXPECT_TRUE(std::binary_search(r->entries.begin(), r->entries.end(), labels.at(prefix + c))) << table << c;
        EXPECT_EQ(routine_at(code, labels.at(prefix + c)), nullptr) << table << c;
      }
    }
  }
  const auto pointer_labels = labels_of("ng_pointers");
  CodeSet pointers;
  find_static(image_of("ng_pointers.gba"), pointers);
  for (const char* f : {"arm_pushing", "thumb_pushing", "arm_leaf", "irq_handler"})
    EXPECT_NE(routine_at(pointers, pointer_labels.at(f)), nullptr) << f;
}

// The demo from its raw image: the share of the steps of a tour (title,
// play, pause menu) whose instruction the walk found, and after a trace.
TEST(StaticWalk, FindsNearlyAllOfTheDemosExecutedCode) {
  const testing::ScratchDir dir;
  const auto image = image_of("demo.gba");
  CodeSet code;
  find_static(image, code);
  const auto tour = dir.write("tour.gba-input",
                              "gba-input v1\n0 3ff\n40 3f7\n46 3ff\n80 3ef\n140 3df\n200 3bf\n260 37f\n320 3ff\n"
                              "330 3f7\n336 3ff\n350 37f\n356 3ff\n370 3fe\n376 3ff\n400 3fd\n406 3ff\n420 3fd\n"
                              "426 3ff\n440 3f7\n446 3ff\n");
  CodeSet traced;
  const TraceRun run = trace_run(image, TraceOptions{500, tour, {}}, traced).value();
  std::uint64_t covered = 0;
  for (const auto& [ins, steps] : run.executed)
    if (code.instructions.contains(ins)) covered += steps;
  const double share = static_cast<double>(covered) / static_cast<double>(run.steps);
  RecordProperty("static_share", std::to_string(share));
  std::printf("demo: %zu instructions found statically, %.4f of %llu traced steps\n", code.instructions.size(), share,
              static_cast<unsigned long long>(run.steps));
  EXPECT_GE(share, 0.95);
}

// ---- The ways into data, on small images built here ----

// A cartridge image of `size` bytes of `fill`, entered in ARM at its start
// and switching at once to the Thumb code at 0x08000008.
struct TestImage {
  std::vector<std::uint8_t> bytes;

  explicit TestImage(std::size_t size, std::uint8_t fill = 0xFF) : bytes(size, fill) {
    word(0x08000000, 0xE28F0001);  // add r0, pc, #1
    word(0x08000004, 0xE12FFF10);  // bx r0
  }
  void half(std::uint32_t at, std::uint16_t v) { std::memcpy(bytes.data() + (at - 0x08000000), &v, 2); }
  void word(std::uint32_t at, std::uint32_t v) { std::memcpy(bytes.data() + (at - 0x08000000), &v, 4); }
  // Thumb BL pair at `at` calling `target`.
  void bl(std::uint32_t at, std::uint32_t target) {
    const std::uint32_t offset = target - (at + 4);
    half(at, static_cast<std::uint16_t>(0xF000 | ((offset >> 12) & 0x7FF)));
    half(at + 2, static_cast<std::uint16_t>(0xF800 | ((offset >> 1) & 0x7FF)));
  }
  void thumb(std::uint32_t at, std::initializer_list<std::uint16_t> code) {
    for (const std::uint16_t h : code) half(std::exchange(at, at + 2), h);
  }
};

// Keys the walk found in [lo, hi).
std::size_t found_between(const CodeSet& code, std::uint32_t lo, std::uint32_t hi) {
  std::size_t n = 0;
  for (const auto& [ins, ways] : code.instructions) n += key_address(ins.first) >= lo && key_address(ins.first) < hi;
  return n;
}

constexpr std::uint16_t kPushLr = 0xB500, kPopPc = 0xBD00, kBxLr = 0x4770, kThumbNop = 0x46C0;

// The entry's Thumb code: calls `target`, then returns.
void call_from_entry(TestImage& image, std::uint32_t target) {
  image.thumb(0x08000008, {kPushLr});
  image.bl(0x0800000A, target);
  image.thumb(0x0800000E, {kPopPc});
}

// Thumb code written from `at`, its literals in a pool from `pool`.
struct ThumbWriter {
  TestImage& image;
  std::uint32_t at;
  std::uint32_t pool;

  ThumbWriter& op(std::initializer_list<std::uint16_t> code) {
    image.thumb(at, code);
    at += 2 * static_cast<std::uint32_t>(code.size());
    return *this;
  }
  // LDR rd, [pc, #n] of a literal `value`.
  ThumbWriter& ldr(unsigned rd, std::uint32_t value) {
    image.word(pool, value);
    const std::uint32_t base = (at + 4) & ~3u;
    image.half(at, static_cast<std::uint16_t>(0x4800 | rd << 8 | (pool - base) / 4));
    pool += 4;
    at += 2;
    return *this;
  }
  ThumbWriter& bl(std::uint32_t target) {
    image.bl(at, target);
    at += 4;
    return *this;
  }
};

// A switch whose index the code at 0x08000100 loads with `load` (r1 =
// 0x080001C0, a table of halfwords, beforehand): four cases at 0x08000200 +
// 8 * i through the word table at 0x08000180, as the era's compiler emits it.
// After the table, a word pointing at code-like bytes (at 0x08000194) that a
// read past the bound would take.
TestImage loaded_switch(std::initializer_list<std::uint16_t> load) {
  TestImage image(0x20000);
  call_from_entry(image, 0x08000101);
  ThumbWriter w{image, 0x08000100, 0x08000140};
  w.op({kPushLr}).ldr(1, 0x080001C0).op(load).op({0x2803});  // cmp r0, #3
  image.half(w.at, static_cast<std::uint16_t>(0xD800 | (0x08000130 - (w.at + 4)) / 2));  // bhi default
  w.at += 2;
  w.op({0x0080}).ldr(1, 0x08000180).op({0x1840, 0x6800, 0x4687});  // lsls r0, #2; adds r0, r1; ldr r0, [r0]; mov pc, r0
  image.thumb(0x08000130, {0x2000, kPopPc});                         // default: movs r0, #0
  for (std::uint32_t i = 0; i < 4; ++i) {
    image.word(0x08000180 + 4 * i, 0x08000200 + 8 * i);
    image.thumb(0x08000200 + 8 * i, {static_cast<std::uint16_t>(0x2001 + i), kPopPc});
    image.half(0x080001C0 + 2 * i, static_cast<std::uint16_t>(3 - i));
  }
  image.word(0x08000190, 0x08000195);
  image.thumb(0x08000194, {0x2009, kPopPc});  // movs r0, #9
  return image;
}

// A Thumb branch at `at` (`cond` 0-13, or 14 for B) to `target`.
void branch(TestImage& image, std::uint32_t at, unsigned cond, std::uint32_t target) {
  const std::uint32_t offset = (target - (at + 4)) / 2;
  image.half(at, static_cast<std::uint16_t>(cond == 14 ? 0xE000 | (offset & 0x7FF) : 0xD000 | cond << 8 | (offset & 0xFF)));
}

// `for (i = 0; i < 8; ++i) switch (i)` through the word table at
// 0x08000180 to four cases at 0x08000202 + 8 * i, as gcc emits it (entries
// without the Thumb bit, which `MOV pc` keeps: no pointer the scan would
// take): the index is the constant 0 on the loop's first pass.
TestImage counter_switch() {
  TestImage image(0x20000);
  call_from_entry(image, 0x08000101);
  ThumbWriter w{image, 0x08000100, 0x08000140};
  w.op({0xB510, 0x2400});                // push {r4, lr}; movs r4, #0
  const std::uint32_t loop = w.at;
  w.op({0x1C20, 0x2803});                // adds r0, r4, #0; cmp r0, #3
  const std::uint32_t bound = w.at;
  w.at += 2;                             // bhi next
  w.op({0x0080}).ldr(1, 0x08000180).op({0x1840, 0x6800, 0x4687});  // lsls r0, #2; adds r0, r1; ldr r0, [r0]; mov pc, r0
  const std::uint32_t next = w.at;
  branch(image, bound, 8, next);
  w.op({0x3401, 0x2C07});                // adds r4, #1; cmp r4, #7
  branch(image, w.at, 9, loop);          // bls loop
  w.at += 2;
  w.op({0xBD10});                        // pop {r4, pc}
  for (std::uint32_t i = 0; i < 4; ++i) {
    image.word(0x08000180 + 4 * i, 0x08000202 + 8 * i);
    image.thumb(0x08000202 + 8 * i, {static_cast<std::uint16_t>(0x2001 + i)});
    branch(image, 0x08000204 + 8 * i, 14, next);
  }
  return image;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> kSwitchCases = {
    {0x08000201, 0x2001}, {0x08000209, 0x2002}, {0x08000211, 0x2003}, {0x08000219, 0x2004}};

// Thumb code at 0x08000400 copied to IWRAM at 0x03000F60 by CpuSet (through
// a wrapper) from its address with the Thumb bit cleared by `clear`, then
// called there through a call-via-register veneer.
TestImage copied_mixer(std::initializer_list<std::uint16_t> clear) {
  TestImage image(0x20000);
  ThumbWriter w{image, 0x08000008, 0x08000040};
  w.op({kPushLr}).ldr(0, 0x08000401).op(clear).ldr(1, 0x03000F60).ldr(2, 0x04000003).bl(0x08000101);
  w.ldr(3, 0x03000F61).bl(0x08000105).op({kPopPc});
  image.thumb(0x08000100, {0xDF0B, kBxLr});  // cpu_set: swi 0x0B; bx lr
  image.thumb(0x08000104, {0x4718});         // bx r3
  image.thumb(0x08000400, {0x2001, 0x3002, kBxLr});  // movs r0, #1; adds r0, #2
  return image;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> kMixerInIwram = {
    {0x03000F61, 0x2001}, {0x03000F63, 0x3002}, {0x03000F65, kBxLr}};

// Code at 0x08000400 copied to IWRAM at `dest` by CpuSet (`words` words),
// and `stored`, its address there, written to `variable`.
TestImage stored_copy(std::uint32_t dest, std::uint32_t words, std::uint32_t variable, std::uint32_t stored) {
  TestImage image(0x20000);
  ThumbWriter w{image, 0x08000008, 0x08000040};
  w.op({kPushLr}).ldr(0, 0x08000400).ldr(1, dest).ldr(2, 0x04000000 | words).bl(0x08000101);
  w.ldr(0, variable).ldr(1, stored).op({0x6001, kPopPc});  // str r1, [r0]
  image.thumb(0x08000100, {0xDF0B, kBxLr});                // cpu_set: swi 0x0B; bx lr
  return image;
}

// ARM code: the entry's words.
TestImage arm_entry(std::initializer_list<std::uint32_t> code) {
  TestImage image(0x20000);
  std::uint32_t at = 0x08000000;
  for (const std::uint32_t word : code) image.word(std::exchange(at, at + 4), word);
  return image;
}

// ARM code at 0x08000400 (mov r0, #1, then bx lr) copied to IWRAM at
// 0x03000000 by the copy routine `copy` at 0x08000200, called with r0-r2
// = `args`, then called there. The copy takes the first word only, so a
// walk past the copy's end would take the `bx lr` at 0x03000004.
TestImage copy_routine_call(std::initializer_list<std::uint32_t> copy, std::array<std::uint32_t, 3> args) {
  TestImage image = arm_entry({0xE59F0018, 0xE59F1018, 0xE59F2018,  // ldr r0-r2 from the literals at 0x08000020
                               0xEB00007B,                          // bl copy
                               0xE59F0014, 0xE1A0E00F, 0xE12FFF10,  // ldr r0, =0x03000000; mov lr, pc; bx r0
                               0xEAFFFFFE, args[0], args[1], args[2], 0x03000000});
  std::uint32_t at = 0x08000200;
  for (const std::uint32_t word : copy) image.word(std::exchange(at, at + 4), word);
  image.word(0x08000400, 0xE3A00001);
  image.word(0x08000404, 0xE12FFF1E);
  return image;
}

// Object templates of 16 bytes (a tag and a size, flags, a callback, a
// picture) at 0x08003000 with `callbacks`: routines that save lr at
// 0x08003100 and 0x08003300, a leaf at 0x08003200.
TestImage object_templates(std::initializer_list<std::uint32_t> callbacks) {
  TestImage image(0x20000);
  call_from_entry(image, 0x08000201);
  image.thumb(0x08000200, {kBxLr});
  std::uint32_t i = 0;
  for (const std::uint32_t callback : callbacks) {
    const std::uint32_t record = 0x08003000 + 16 * i;
    image.word(record, 0x00100020 + i);
    image.word(record + 4, 0x100 * i);
    image.word(record + 8, callback);
    image.word(record + 12, 0x08004000 + 0x40 * i++);
  }
  for (const std::uint32_t f : {0x08003100u, 0x08003300u}) image.thumb(f, {kPushLr, 0x2001, kPopPc});
  image.thumb(0x08003200, {0x1C08, 0x3001, kBxLr});
  return image;
}

const std::vector<std::pair<std::uint32_t, std::uint32_t>> kTemplateLeaf = {{0x08003201, 0x1C08},
                                                                            {0x08003205, kBxLr}};

struct WayInCase {
  const char* name;
  std::function<TestImage()> image;
  std::uint32_t data_lo, data_hi;              // the data the walk must leave alone
  std::vector<std::pair<std::uint32_t, std::uint32_t>> code;  // (key, opcode) the walk must find
};

void PrintTo(const WayInCase& c, std::ostream* os) { *os << c.name; }

class WaysIn : public ::testing::TestWithParam<WayInCase> {};

TEST_P(WaysIn, TheWalkTakesTheCodeAndLeavesTheData) {
  const WayInCase& c = GetParam();
  const TestImage image = c.image();
  CodeSet code;
  find_static(image.bytes, code);
  EXPECT_EQ(found_between(code, c.data_lo, c.data_hi), 0u) << c.name;
  for (const auto& ins : c.code) EXPECT_TRUE(code.instructions.contains(ins)) << c.name << " " << std::hex << ins.first;
}


const WayInCase kWaysIn[] = {
    // A routine whose last call never returns, followed by 0xFFFF fill: each
    // fill halfword reads as a lone second half of a BL.
    {"FillAfterACall",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000101);
       image.thumb(0x08000100, {kPushLr, 0x2001});  // movs r0, #1
       image.bl(0x08000104, 0x08000201);
       image.thumb(0x08000200, {kBxLr});
       return image;
     },
     0x08000108, 0x08000200, {{0x08000105, 0xF000}}},
    // The same with zero-filled tiles after the call: LSLS r0, r0, #0 runs.
    {"ZeroRunAfterACall",
     [] {
       TestImage image(0x20000, 0x00);
       call_from_entry(image, 0x08000101);
       image.thumb(0x08000100, {kPushLr, 0x2001});
       image.bl(0x08000104, 0x08010001);
       image.thumb(0x08010000, {kBxLr});
       return image;
     },
     0x08000108, 0x08010000, {{0x08010001, kBxLr}}},
    // A table of odd pointers to byte-aligned texts whose letters read as
    // Thumb branches (lower-case letters at 0xD5-0xEE, space 0, end 0xFF).
    {"OddTextPointers",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000201);
       image.thumb(0x08000200, {kBxLr});
       std::uint32_t at = 0x08001001;
       const std::vector<std::vector<std::uint8_t>> texts = {
           {0xD5, 0xE0, 0xE3, 0x00, 0xE8, 0xD9, 0xE7, 0xFF}, {0xE0, 0xE0, 0xD9, 0xE6, 0xD5, 0xE0, 0xFF},
           {0xDF, 0xE0, 0xD9, 0xE2, 0x00, 0xD5, 0xE0, 0xE0, 0xFF}, {0xE3, 0xE4, 0xD9, 0xE0, 0xD5, 0xFF}};
       std::uint32_t table = 0x08002000;
       for (int round = 0; round < 64; ++round) {
         for (const auto& text : texts) {
           image.word(table, at);
           table += 4;
           for (const std::uint8_t b : text) image.bytes[std::exchange(at, at + 1) - 0x08000000] = b;
         }
       }
       return image;
     },
     0x08001000, 0x08003000, {}},
    // Compressed pixels holding a word that points into them, at bytes that
    // decode as a few instructions and a branch.
    {"PixelsHoldingACodeLikeWord",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000201);
       image.thumb(0x08000200, {kBxLr});
       std::uint64_t x = 0x9E3779B97F4A7C15ull;
       for (std::uint32_t at = 0x08004000; at < 0x08008000; at += 4) {
         x ^= x << 13, x ^= x >> 7, x ^= x << 17;
         image.word(at, static_cast<std::uint32_t>(x) & 0x7F7F7F7F);
       }
       image.word(0x08005000, 0x08006001);
       image.thumb(0x08006000, {0x1C08, 0x3105, 0x4348, 0xE7FA});  // adds r0, r1, #0; adds r1, #5; muls r0, r1; b
       return image;
     },
     0x08004000, 0x08008000, {}},
    // A leaf of more than eight instructions in a table of routines, between
    // routines that save lr.
    {"LeafInARoutineTable",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000201);
       image.thumb(0x08000200, {kBxLr});
       image.word(0x08003000, 0x08003101);
       image.word(0x08003004, 0x08003201);
       image.word(0x08003008, 0x08003301);
       for (const std::uint32_t f : {0x08003100u, 0x08003300u}) image.thumb(f, {kPushLr, 0x2001, kPopPc});
       image.thumb(0x08003200, {0x1C08, 0x3001, 0x0040, 0x3003, 0x0040, 0x3005, 0x0040, 0x3007, 0x0040, kBxLr});
       return image;
     },
     0, 0, {{0x08003201, 0x1C08}, {0x08003213, kBxLr}}},
    // ARM code copied to IWRAM through a wrapper of the BIOS copy (`swi
    // 0x0B; bx lr`), then called through a call-via-register veneer.
    {"CopyThroughAWrapper",
     [] {
       TestImage image(0x20000);
       image.thumb(0x08000008, {kPushLr, 0x4805, 0x4905, 0x4A06});  // ldr r0-r2 from the literals at 0x08000020
       image.bl(0x08000010, 0x08000101);                              // bl cpu_set
       image.thumb(0x08000014, {0x4B05});                             // ldr r3, =0x03000000
       image.bl(0x08000016, 0x08000105);                              // bl call_via_r3
       image.thumb(0x0800001A, {kPopPc, kThumbNop});
       image.word(0x08000020, 0x08000400);  // source
       image.word(0x08000024, 0x03000000);  // destination
       image.word(0x08000028, 0x04000002);  // two words
       image.word(0x0800002C, 0x03000000);
       image.thumb(0x08000100, {0xDF0B, kBxLr});  // cpu_set: swi 0x0B; bx lr
       image.thumb(0x08000104, {0x4718});         // bx r3
       image.word(0x08000400, 0xE3A00001);        // mov r0, #1
       image.word(0x08000404, 0xE12FFF1E);        // bx lr
       return image;
     },
     0, 0, {{0x03000000, 0xE3A00001}, {0x03000004, 0xE12FFF1E}}},
    // Copy routines called with the copy's bounds: the source, its end and
    // the destination (LDR/STR with post-increment, or with the pointers
    // advanced by ADD; CMP of the end), and the source, the destination and
    // a count of words (LDMIA/STMIA, SUBS).
    {"CopyRoutineToAnEnd",
     [] {
       return copy_routine_call({0xE4903004, 0xE4823004, 0xE1500001, 0x3AFFFFFB, 0xE12FFF1E},
                                {0x08000400, 0x08000404, 0x03000000});
     },
     0x03000004, 0x03000008, {{0x03000000, 0xE3A00001}}},
    {"CopyRoutineAdvancingByAdd",
     [] {
       return copy_routine_call({0xE5903000, 0xE5823000, 0xE2800004, 0xE2822004, 0xE1500001, 0x3AFFFFF9, 0xE12FFF1E},
                                {0x08000400, 0x08000404, 0x03000000});
     },
     0x03000004, 0x03000008, {{0x03000000, 0xE3A00001}}},
    {"CopyRoutineOfACount",
     [] {
       return copy_routine_call({0xE8B00008, 0xE8A10008, 0xE2522001, 0x1AFFFFFB, 0xE12FFF1E},
                                {0x08000400, 0x03000000, 1});
     },
     0x03000004, 0x03000008, {{0x03000000, 0xE3A00001}}},
    // A first half of a BL not followed by its second: data, where the run ends.
    {"FirstBlHalfAlone",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000101);
       image.thumb(0x08000100, {kPushLr, 0x2001, 0xF000, 0x2002, 0x2003, kPopPc});
       return image;
     },
     0x08000106, 0x0800010C, {{0x08000103, 0x2001}, {0x08000105, 0xF000}}},
    // Switches on a value loaded from the stack, from a struct field (a
    // signed halfword at an unknown pointer) and from a table of signed
    // halfwords: the CMP bounds the loaded index.
    {"SwitchOnAStackValue", [] { return loaded_switch({0x9800}); }, 0x08000180, 0x08000198, kSwitchCases},
    {"SwitchOnAStructField", [] { return loaded_switch({0x2100, 0x5E40}); }, 0x08000180, 0x08000198, kSwitchCases},
    {"SwitchOnASignedHalfword", [] { return loaded_switch({0x0040, 0x5E40}); }, 0x08000180, 0x08000198, kSwitchCases},
    // A switch on a loop counter: its bound, not its first value, tells the cases.
    {"SwitchOnALoopCounter", counter_switch, 0x08000180, 0x08000190,
     {{0x08000203, 0x2001}, {0x0800020B, 0x2002}, {0x08000213, 0x2003}, {0x0800021B, 0x2004}}},
    // Code copied to IWRAM from its address with the Thumb bit cleared.
    {"CopyClearingTheThumbBitWithNegAnd", [] { return copied_mixer({0x2102, 0x4249, 0x4008}); }, 0, 0, kMixerInIwram},
    {"CopyClearingTheThumbBitWithBic", [] { return copied_mixer({0x2101, 0x4388}); }, 0, 0, kMixerInIwram},
    {"CopyClearingTheThumbBitWithShifts", [] { return copied_mixer({0x0840, 0x0040}); }, 0, 0, kMixerInIwram},
    // An ARM interrupt handler copied to IWRAM and installed through the
    // interrupt vector; a Thumb routine copied there whose address is stored
    // in a RAM variable.
    {"HandlerInstalledThroughTheVector",
     [] {
       TestImage image = stored_copy(0x03000100, 2, 0x03007FFC, 0x03000100);
       image.word(0x08000400, 0xE3A00001);  // mov r0, #1
       image.word(0x08000404, 0xE12FFF1E);  // bx lr
       return image;
     },
     0, 0, {{0x03000100, 0xE3A00001}, {0x03000104, 0xE12FFF1E}}},
    {"ThumbRoutineStoredInRam",
     [] {
       TestImage image = stored_copy(0x03000F60, 3, 0x03007000, 0x03000F61);
       image.thumb(0x08000400, {0x2001, 0x3002, kBxLr});
       return image;
     },
     0, 0, kMixerInIwram},
    // ARM SUBS pc, pc, #4 outside an exception: a jump to the next word.
    {"SubsPcFromAConstant", [] { return arm_entry({0xE25FF004, 0xE3A00001, 0xEAFFFFFE}); }, 0, 0,
     {{0x08000004, 0xE3A00001}}},
    // An NV instruction never runs; the code goes on after it.
    {"NeverConditionInstruction", [] { return arm_entry({0xE3A00001, 0xF3A00002, 0xE3A00003, 0xEAFFFFFE}); }, 0, 0,
     {{0x08000004, 0xF3A00002}, {0x08000008, 0xE3A00003}}},
    // An ARM call through a register as an interrupt dispatcher makes it
    // (`ADD lr, pc, #N; BX r1`): the code goes on where lr points, past the
    // data word between with #4.
    {"ArmCallWithLrFromPc", [] { return arm_entry({0xE5921000, 0xE28FE000, 0xE12FFF11, 0xE3A00001, 0xEAFFFFFE}); },
     0, 0, {{0x0800000C, 0xE3A00001}}},
    {"ArmCallReturningPastAWord",
     [] { return arm_entry({0xE5921000, 0xE28FE004, 0xE12FFF11, 0xE3A00002, 0xE3A00001, 0xEAFFFFFE}); }, 0x0800000C,
     0x08000010, {{0x08000010, 0xE3A00001}}},
    // PUSH {lr}; POP {pc} with lr set to an address: a jump there.
    {"PopOfAPushedConstant",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000101);
       image.thumb(0x08000100, {0xA03F, 0x4686, kPushLr, kPopPc});  // adr r0, 0x08000200; mov lr, r0
       image.thumb(0x08000200, {0x2007, kBxLr});
       return image;
     },
     0, 0, {{0x08000201, 0x2007}}},
    // BL as a far jump, followed by padding and the literal pool the code
    // before it read: nothing comes back after it.
    {"FarJumpBeforeALiteralPool",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000101);
       image.thumb(0x08000100, {kPushLr, 0x2101, 0x4801});  // movs r1, #1; ldr r0, [pc, #4]
       image.bl(0x08000106, 0x08000201);
       image.thumb(0x0800010A, {0x0000, 0x2005, 0x2005, 0x2005, 0x2005});  // padding; the pool and words after it
       image.thumb(0x08000200, {0x2001, kPopPc});
       return image;
     },
     0x0800010A, 0x08000114, {{0x08000105, 0x4801}, {0x08000201, 0x2001}}},
    // Object templates whose middle one's callback is a leaf, taken for the
    // callbacks of the templates on both sides; the leaf as the last
    // template's callback after one without (zero): the two routines before
    // it tell.
    {"CallbackInObjectTemplates", [] { return object_templates({0x08003101, 0x08003201, 0x08003301}); }, 0x08004000,
     0x08004100, kTemplateLeaf},
    {"CallbackInTheLastObjectTemplate", [] { return object_templates({0x08003101, 0x08003301, 0, 0x08003201}); },
     0x08004000, 0x08004100, kTemplateLeaf},
    // A routine referenced only by a pointer at an odd offset of script bytecode.
    {"PointerInScriptBytecode",
     [] {
       TestImage image(0x20000);
       call_from_entry(image, 0x08000201);
       image.thumb(0x08000200, {kBxLr});
       const std::uint8_t script[] = {0x07, 0x12, 0x05, 0x01, 0x03, 0x00, 0x08, 0x09, 0x00};
       std::memcpy(image.bytes.data() + 0x1000, script, sizeof script);  // the pointer at 0x08001003
       image.thumb(0x08000300, {kPushLr, 0x2001, kPopPc});
       return image;
     },
     0x08001000, 0x08001010, {{0x08000301, kPushLr}}},
};

INSTANTIATE_TEST_SUITE_P(Images, WaysIn, ::testing::ValuesIn(kWaysIn),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The walk's bounds: its stop, its cap and its pending work ----

// Thumb code from 0x08000008 on: `count` instructions in one run (adds r0, #1).
TestImage plain_code(std::uint32_t count) {
  TestImage image(0x100 + 2 * count);
  for (std::uint32_t i = 0; i < count; ++i) image.half(0x08000008 + 2 * i, 0x3001);
  return image;
}

// `sites` Thumb word-table switches from 0x08000100 (16 bytes each), the
// index a table entry, switch i through table i % `tables` of 1,024
// switch addresses; the tables follow one another and have no bound, so
// every switch reads 1,024 entries, most of them keys walked or queued.
TestImage chained_switches(std::uint32_t sites, std::uint32_t tables) {
  constexpr std::uint32_t kFirst = 0x08000100, kEntries = 1024;
  const std::uint32_t table_base = kFirst + 16 * sites;
  TestImage image(table_base - 0x08000000 + 4 * kEntries * tables + 0x100);
  image.thumb(0x08000008, {0x6810, static_cast<std::uint16_t>(0xE000 | (kFirst - 0x0800000E) / 2)});  // ldr r0, [r2]; b
  for (std::uint32_t i = 0; i < sites; ++i) {
    // lsls r0, #2; ldr r1, =table; adds r0, r1; ldr r0, [r0]; mov pc, r0; nop
    image.thumb(kFirst + 16 * i, {0x0080, 0x4902, 0x1840, 0x6800, 0x4687, kThumbNop});
    image.word(kFirst + 16 * i + 12, table_base + 4 * kEntries * (i % tables));
  }
  for (std::uint32_t e = 0; e < kEntries * tables; ++e) image.word(table_base + 4 * e, (kFirst + 16 * (e * 7919 % sites)) | 1);
  return image;
}

TEST(WalkBounds, EndsAtTheCap) {
  const TestImage image = plain_code(100'000);
  CodeSet code;
  find_static(image.bytes, code, {}, 5'000);
  EXPECT_GT(code.instructions.size(), 5'000u);
  EXPECT_LT(code.instructions.size(), 7'000u);  // stopped within the ask's granularity, not at the end
  CodeSet whole;
  find_static(image.bytes, whole, {}, 100'002);
  EXPECT_EQ(whole.instructions.size(), 100'002u);  // a cap not reached changes nothing
}

// Stopped at the stop's second ask: the work between two asks is small
// however it goes (decoding one long run; reading the first switch's
// table, 1,024 entries).
TEST(WalkBounds, AsksItsStopWithinAThousandUnitsOfWork) {
  const struct {
    const char* name;
    TestImage image;
    std::size_t most_found;
  } cases[] = {{"PlainCode", plain_code(100'000), 1'100}, {"ChainedSwitches", chained_switches(2'000, 20), 20}};
  for (const auto& c : cases) {
    CodeSet code;
    int asks = 0;
    find_static(c.image.bytes, code, [&] { return ++asks >= 2; });
    EXPECT_EQ(asks, 2) << c.name;
    EXPECT_LE(code.instructions.size(), c.most_found) << c.name;
  }
}

// Pending work within the keys found: each of 500 switches reads 1,024
// entries, but a key is queued once (a work item per entry would hold
// about 175 MB at its peak).
TEST(WalkBounds, QueuesAKeyOnce) {
  if (!testing::heap_told()) GTEST_SKIP() << "the allocator does not tell its heap in use";
  const std::size_t start = testing::heap_in_use();
  const TestImage image = chained_switches(500, 5);
  CodeSet code;
  std::size_t peak = 0;
  find_static(image.bytes, code, [&] {
    peak = std::max(peak, testing::heap_in_use());
    return false;
  });
  EXPECT_EQ(code.instructions.size(), 2u + 2u + 5u * 500u);
  EXPECT_LT(peak - start, std::size_t{32} << 20);
}

// Routines: bodies that do not overlap, none larger than the limit; a
// split routine's parts are entered where the others go to them.
TEST(Routines, AreBoundedAndSplitWhereControlCrosses) {
  TestImage image(0x10000);
  call_from_entry(image, 0x08000101);
  image.half(0x08000100, kPushLr);
  for (std::uint32_t i = 1; i < 5000; ++i) image.half(0x08000100 + 2 * i, 0x3001);  // adds r0, #1
  image.half(0x08000100 + 2 * 5000, kPopPc);
  CodeSet code;
  find_static(image.bytes, code);
  std::size_t in_routines = 0;
  for (const Routine& r : code.routines) {
    EXPECT_LE(r.body.size(), 2000u) << std::hex << r.entry;
    in_routines += r.body.size();
  }
  EXPECT_EQ(in_routines, code.instructions.size());

  split_routines(code, 300);
  std::set<std::uint32_t> entries;
  in_routines = 0;
  for (const Routine& r : code.routines) {
    EXPECT_LE(r.body.size(), 300u);
    EXPECT_TRUE(std::is_sorted(r.body.begin(), r.body.end()));
    in_routines += r.body.size();
    entries.insert(r.entry);
    entries.insert(r.entries.begin(), r.entries.end());
  }
  EXPECT_EQ(in_routines, code.instructions.size());
  // Straight code: every part's first key is entered from the part before it.
  for (const Routine& r : code.routines) EXPECT_TRUE(entries.contains(r.body.front().first)) << std::hex << r.entry;
  EXPECT_TRUE(entries.contains(0x0800000F));  // the return point after the call
}

// ---- Audit profiles ----

constexpr const char* kHeader = "reason,key,steps,first_frame,last_frame,bytes32\n";

// A cartridge image holding 0x4D0B at 0x08000200 and zeros.
const std::vector<std::uint8_t> kProfileImage = [] {
  std::vector<std::uint8_t> image(0x400);
  image[0x200] = 0x0B;
  image[0x201] = 0x4D;
  return image;
}();

TEST(Profiles, AddEveryRowsKeyWithItsCodeBytes) {
  const testing::ScratchDir dir;
  std::filesystem::create_directories(dir / "sessions/a");
  dir.write("sessions/a/fallbacks.csv", std::string(kHeader) +
                                            "dispatch,03000100,5,1,9,0300a0e30c10a0e1\n"
                                            "guard,08000201,2,0,0,0b4d\n"
                                            "internal,0800fffe,1,3,3,07\n"  // too few bytes: no instruction
                                            "halt_wake,00000138,1,3,3,\n");
  dir.write("sessions/a/notes.txt", "not a profile");
  // A recorded session's other CSV files are no profiles.
  dir.write("sessions/a/camera-events.csv", "frame,event\n1,scene\n");
  const auto single = dir.write("audit.csv", std::string(kHeader) + "dispatch,02010000,1,0,0,00102de9\n");
  CodeSet code;
  const std::vector<std::filesystem::path> paths{dir / "sessions", single};
  ASSERT_TRUE(add_profiles(paths, kProfileImage, code));
  const std::map<std::pair<std::uint32_t, std::uint32_t>, FoundWays> expected{
      {{0x03000100, 0xE3A00003}, way_bit(Way::Profile)},
      {{0x08000201, 0x4D0B}, way_bit(Way::Profile)},
      {{0x02010000, 0xE92D1000}, way_bit(Way::Profile)},
  };
  EXPECT_EQ(code.instructions, expected);
}

// A cartridge key takes the image's bytes only: a row holding others (or
// beyond the image) is skipped with a note naming the file and the key.
TEST(Profiles, SkipCartridgeRowsWhoseBytesDifferFromTheImage) {
  const testing::ScratchDir dir;
  const auto path = dir.write("audit.csv", std::string(kHeader) +
                                               "dispatch,08000201,1,0,0,0b4d\n"
                                               "dispatch,0800012b,1,0,0,0021\n"
                                               "dispatch,0a000201,1,0,0,0b4d\n"
                                               "guard,08001000,1,0,0,00000000\n"
                                               "dispatch,03000101,1,0,0,0021\n");
  CodeSet code;
  const std::vector<std::filesystem::path> paths{path};
  ASSERT_TRUE(add_profiles(paths, kProfileImage, code));
  const std::map<std::pair<std::uint32_t, std::uint32_t>, FoundWays> expected{
      {{0x08000201, 0x4D0B}, way_bit(Way::Profile)},
      {{0x0A000201, 0x4D0B}, way_bit(Way::Profile)},
      {{0x03000101, 0x2100}, way_bit(Way::Profile)},
  };
  EXPECT_EQ(code.instructions, expected);
  const std::vector<std::string> notes{
      "Skipped " + path.string() + " at 0800012b: its bytes differ from the cartridge's",
      "Skipped " + path.string() + " at 08001000: its bytes differ from the cartridge's"};
  EXPECT_EQ(code.notes, notes);
}

struct BadProfile {
  const char* name;
  std::string text;
  std::string error;  // after "Cannot read {path}: "
};

class ProfileErrors : public ::testing::TestWithParam<BadProfile> {};

TEST_P(ProfileErrors, NameTheFileAndLine) {
  const testing::ScratchDir dir;
  const auto path = dir.write("audit.csv", GetParam().text);
  CodeSet code;
  const std::vector<std::filesystem::path> paths{path};
  auto result = add_profiles(paths, kProfileImage, code);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Cannot read " + path.string() + ": " + GetParam().error);
  EXPECT_TRUE(code.instructions.empty());
}

const std::string kRow = "dispatch,08000200,1,0,0,0000a0e1\n";
const BadProfile kBadProfiles[] = {
    {"Empty", "", "line 1: expected the header \"reason,key,steps,first_frame,last_frame,bytes32\""},
    {"OtherHeader", "reason,key\n", "line 1: expected the header \"reason,key,steps,first_frame,last_frame,bytes32\""},
    {"Unterminated", kHeader + kRow + "dispatch,08000200,1,0,0,00", "line 3: the line does not end"},
    {"FewFields", kHeader + kRow + "dispatch,08000200,1,0,0000a0e1\n", "line 3: expected 6 fields"},
    {"ManyFields", kHeader + std::string("dispatch,08000200,1,0,0,00,00\n"), "line 2: expected 6 fields"},
    {"Reason", kHeader + std::string("missing,08000200,1,0,0,00\n"), "line 2: unknown reason \"missing\""},
    {"ShortKey", kHeader + std::string("dispatch,8000200,1,0,0,00\n"),
     "line 2: the key \"8000200\" is not 8 lower-case hexadecimal digits"},
    {"UpperKey", kHeader + std::string("dispatch,0800020A,1,0,0,00\n"),
     "line 2: the key \"0800020A\" is not 8 lower-case hexadecimal digits"},
    {"Steps", kHeader + std::string("dispatch,08000200,x,0,0,00\n"), "line 2: \"x\" is not a decimal count"},
    {"Frame", kHeader + std::string("dispatch,08000200,1,,0,00\n"), "line 2: \"\" is not a decimal count"},
    {"OddBytes", kHeader + std::string("dispatch,08000200,1,0,0,000\n"),
     "line 2: the code bytes \"000\" are not up to 32 bytes in lower-case hexadecimal"},
    {"LongBytes", kHeader + std::string("dispatch,08000200,1,0,0,") + std::string(66, '0') + "\n",
     "line 2: the code bytes \"" + std::string(66, '0') +
         "\" are not up to 32 bytes in lower-case hexadecimal"},
    {"CarriageReturn", kHeader + std::string("dispatch,08000200,1,0,0,0000a0e1\r\n"),
     "line 2: the code bytes \"0000a0e1\r\" are not up to 32 bytes in lower-case hexadecimal"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ProfileErrors, ::testing::ValuesIn(kBadProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Profiles, RefuseWhatIsNotARegularFileOrHoldsNoProfile) {
  const testing::ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.csv").c_str(), 0600), 0);
  std::filesystem::create_directories(dir / "empty");
  dir.write("empty/readme.txt", "no profiles here");
  dir.write("empty/camera-events.csv", "frame,event\n");
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  const Case cases[] = {
      {dir / "fifo.csv", "Not a regular file (a FIFO)"},
      {dir / "empty", "no audit CSV files in the folder"},
      {dir / "missing.csv", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    CodeSet code;
    const std::vector<std::filesystem::path> paths{c.path};
    auto result = add_profiles(paths, kProfileImage, code);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message, "Cannot read " + c.path.string() + ": " + c.error);
  }
}

// ---- ELF symbols ----

TEST(ElfSymbols, FindTheStandInsCodeRoutinesAndIwramCopies) {
  CodeSet code;
  const auto labels = add_elf_symbols(fixture("standin_prog.elf"), code).value();
  const auto image = image_of("standin_prog.gba");
  auto image_word = [&](std::uint32_t address) {
    std::uint32_t w = 0;
    std::memcpy(&w, image.data() + (address - 0x08000000), 4);
    return w;
  };
  // The program's code; the header's branch into it is not the program's.
  EXPECT_TRUE(opcodes_at(code, 0x08000000).empty());
  EXPECT_TRUE(code.instructions.contains({0x080000C0, image_word(0x080000C0)}));
  EXPECT_EQ(labels.at("hot_mix") & 1, 1u);
  EXPECT_EQ(labels.at("hot_fill") & 1, 0u);
  // The IWRAM copy runs at its destination with the image's bytes.
  const std::uint32_t dest = labels.at("iwram_sum_dest");
  EXPECT_TRUE(code.instructions.contains({dest, image_word(labels.at("iwram_sum"))}));
  // One routine per marked range: every instruction of the range, entered
  // after each call too.
  ASSERT_EQ(code.routines.size(), 3u);
  for (const Routine& r : code.routines) {
    const bool iwram = key_in_ram(r.entry);
    const std::string name = r.entry == labels.at("hot_fill") ? "hot_fill" : r.entry == labels.at("hot_mix") ? "hot_mix" : "iwram_sum";
    if (iwram) {
      EXPECT_EQ(r.entry, dest);
    }
    const std::uint32_t start = labels.at(name) & ~1u, end = labels.at(name + "_end") & ~1u;
    EXPECT_EQ(r.body.size(), (end - start) / (key_is_thumb(r.entry) ? 2 : 4)) << name;
    EXPECT_EQ(r.body.front().first, r.entry) << name;
  }
  // Every instruction in the code set came from the symbols.
  for (const auto& [ins, ways] : code.instructions) ASSERT_EQ(ways, way_bit(Way::Symbols));
}

// A program section placed in the cartridge whose bytes differ from the
// image is skipped with a note, and the routines and copies marked in it.
TEST(ElfSymbols, SkipSectionsWhoseBytesDifferFromTheImage) {
  auto image = image_of("standin_prog.gba");
  CodeSet whole;
  const auto labels = add_elf_symbols(fixture("standin_prog.elf"), image, whole).value();
  EXPECT_TRUE(whole.notes.empty());
  EXPECT_EQ(whole.routines.size(), 3u);
  image[(labels.at("hot_fill") & ~1u) - 0x08000000 + 4] ^= 0x01;
  CodeSet code;
  ASSERT_TRUE(add_elf_symbols(fixture("standin_prog.elf"), image, code));
  ASSERT_EQ(code.notes.size(), 1u);
  EXPECT_TRUE(code.notes[0].starts_with("Skipped " + fixture("standin_prog.elf") + " at 08")) << code.notes[0];
  EXPECT_TRUE(code.notes[0].ends_with(": its bytes differ from the cartridge's")) << code.notes[0];
  // The program is one section: nothing of it is left, its IWRAM copy included.
  EXPECT_TRUE(code.instructions.empty());
  EXPECT_TRUE(code.routines.empty());
}

TEST(ElfSymbols, RoutineEntriesFollowTheirCalls) {
  CodeSet code;
  const auto labels = add_elf_symbols(fixture("checkerboard.elf"), code).value();
  std::size_t with_calls = 0;
  for (const Routine& r : code.routines) {
    for (const std::uint32_t e : r.entries) {
      // The instruction before an entry is a call: ARM BL or the second half of a Thumb BL.
      const auto before = std::find_if(r.body.begin(), r.body.end(), [&](const auto& ins) { return ins.first == e; });
      ASSERT_NE(before, r.body.begin());
      const std::uint32_t op = std::prev(before)->second;
      EXPECT_TRUE(key_is_thumb(e) ? (op & 0xF800) == 0xF800 : (op & 0x0F000000) == 0x0B000000) << std::hex << e;
    }
    with_calls += r.entries.empty() ? 0 : 1;
  }
  EXPECT_GT(with_calls, 0u);
}

TEST(ElfSymbols, MalformedFilesNameTheFile) {
  const testing::ScratchDir dir;
  const auto good = platform::read_file(fixture("standin_prog.elf")).value();
  std::string truncated_sections(good.begin(), good.end());
  truncated_sections.resize(0x34);
  std::string huge_section(good.begin(), good.end());
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"text.elf", "hello", "not a 32-bit little-endian ELF file"},
      {"arm64.elf", std::string("\x7f" "ELF\x02\x01", 6) + std::string(60, '\0'), "not a 32-bit little-endian ELF file"},
      {"truncated.elf", truncated_sections, "truncated ELF file"},
  };
  for (const Case& c : cases) {
    const auto path = dir.write(c.name, c.bytes);
    CodeSet code;
    auto result = add_elf_symbols(path, code);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, "Cannot read " + path.string() + ": " + c.error);
  }
  CodeSet code;
  auto missing = add_elf_symbols(dir / "missing.elf", code);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Cannot read " + (dir / "missing.elf").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace corvanta::nativegen
