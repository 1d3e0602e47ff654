// The generated stand-in libraries against the interpreter: a guest program
// run frame by frame through native blocks must leave exactly the state the
// interpreter leaves, cycles included.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "gba-core/src/exec.h"
#include "src/native/native_host.h"
#include "src/native/native_libraries.h"
#include "src/native/native_stats.h"
#include "src/platform/files.h"
#include "src/runner/callback_table.h"
#include "tests/support/native_step_loop.h"

namespace corvanta {
namespace {

constexpr int kFrames = 6;
// The program's IWRAM routine: "add r3, r3, r12" in its loop.
constexpr std::uint32_t kIwramAddOffset = 0x108;

gba::Machine program(const std::string& cartridge) {
  auto image = platform::read_file(std::filesystem::path(CORVANTA_FIXTURE_DIR) / (cartridge + ".gba"));
  EXPECT_TRUE(image.has_value());
  return gba::Machine::create(image ? std::move(*image) : std::vector<std::uint8_t>{});
}

void expect_same_machine(const gba::Machine& a, const gba::Machine& b) {
  EXPECT_EQ(a.cpu, b.cpu);
  EXPECT_EQ(a.bus.clock, b.bus.clock);
  EXPECT_EQ(a.bus.frames, b.bus.frames);
  EXPECT_TRUE(a.bus.ewram == b.bus.ewram);
  EXPECT_TRUE(a.bus.iwram == b.bus.iwram);
  EXPECT_TRUE(a.bus.io == b.bus.io);
  EXPECT_EQ(a.bus.reg_if, b.bus.reg_if);
  EXPECT_EQ(a.bus.halted, b.bus.halted);
}

// Patches the IWRAM routine after `frame` frames (0: never), as a guest
// store would.
void patch_iwram(gba::Machine& m, int frame, int patch_at) {
  if (frame == patch_at) m.bus.write8(0x03000000 + kIwramAddOffset + 2, 0x43);  // add -> sub ... r3, r3, r12
}

struct StandinRun {
  std::string cartridge;
  std::vector<std::string> libraries;
  bool single;
  int patch_at;  // frame after which the IWRAM copy is changed (0: never)
  // ChainedStepsCountAsOneStepEach: the key of its hook (0: the
  // single-candidate key the program visits most).
  std::uint32_t hook_at = 0;
};

TEST(NativeStandins, RunLikeTheInterpreter) {
  const StandinRun runs[] = {
      {"standin_prog", {"prog_one_instruction"}, true, 0},
      {"standin_prog", {"prog_one_instruction"}, false, 0},
      {"standin_prog", {"prog_ordinary", "prog_one_instruction"}, false, 0},
      {"standin_prog", {"prog_ordinary"}, false, 0},
      {"standin_prog", {"prog_ordinary", "prog_one_instruction"}, false, 3},
      // Mode single interprets, or hands to the next candidate, a step whose
      // block was rejected without moving on.
      {"standin_prog", {"prog_ordinary", "prog_one_instruction"}, true, 3},
      {"standin_prog", {"prog_ordinary"}, true, 3},
      {"standin_prog", {"prog_one_instruction"}, true, 3},
      {"checkerboard", {"checkerboard_one_instruction"}, true, 0},
      {"checkerboard", {"checkerboard_ordinary", "checkerboard_one_instruction"}, false, 0},
      {"demo", {"demo_one_instruction"}, true, 0},
      {"demo", {"demo_one_instruction"}, false, 0},
      // No interrupt: only the clock's deadline ends its frames.
      {"busy_loop", {"busy_one_instruction"}, false, 0},
      // Frames entered with a request the I bit masks, timer interrupts
      // taken once it is clear.
      {"masked_irq", {"masked_irq_one_instruction"}, false, 0},
      {"masked_irq", {"masked_irq_one_instruction"}, true, 0},
      // IWRAM keys with two candidates beside keys with one.
      {"ram_overlays", {"ram_overlays_one_instruction"}, false, 0},
      {"ram_overlays", {"ram_overlays_one_instruction"}, true, 0},
  };
  // Each run through the map's candidates and as the runner routes steps,
  // through the direct table first.
  for (const bool direct_table : {false, true})
  for (const StandinRun& run : runs) {
    SCOPED_TRACE(run.libraries.front() + (run.single ? " single" : " multi") + " patch " + std::to_string(run.patch_at) +
                 (direct_table ? " direct" : " map"));
    NativeLoadRequest request;
    request.native_execution = true;
    for (const auto& name : run.libraries) request.libraries.push_back(std::filesystem::path(CORVANTA_NATIVE_DIR) / (name + ".dll"));
    auto loaded = load_native_libraries(request);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    take_native_stats();

    auto interpreted = program(run.cartridge);
    auto native = program(run.cartridge);
    std::vector<std::uint64_t> selected = make_selected_counters(loaded->block_map);
    NativeStepCounters counters;
    const NativeCallbackTable table = runner_callback_table();
    ScopedCallbackTable current(&table);
    DirectBlocks direct(loaded->block_map);
    for (int frame = 1; frame <= kFrames; ++frame) {
      interpreted.run_until_frame(5'000'000);
      ASSERT_TRUE(direct_table
                      ? testing::run_direct_frame(native, loaded->block_map, direct, table, run.single, selected, counters)
                      : testing::run_native_frame(native, loaded->block_map, table, run.single, selected, counters))
          << "frame " << frame;
      expect_same_machine(interpreted, native);
      patch_iwram(interpreted, frame, run.patch_at);
      patch_iwram(native, frame, run.patch_at);
    }
    const NativeStats& stats = native_stats();
    const bool one_instruction_only = run.libraries.size() == 1 && run.libraries[0] == "prog_one_instruction";
    if (one_instruction_only) {
      EXPECT_EQ(counters.dispatch_miss_steps, 0u) << "every instruction has a block";
    }
    if (run.libraries[0] == "prog_ordinary") {
      EXPECT_GT(stats.guard_checks, 0u);
    }
    // Each overlay's key has a candidate of the other one, whose check fails.
    if (run.patch_at != 0 || run.cartridge == "ram_overlays") {
      EXPECT_GT(stats.guard_failures, 0u);
    } else {
      EXPECT_EQ(stats.guard_failures, 0u);
    }
    // Through the direct table, chains go on through the overlays' keys,
    // choosing the candidate whose guard holds.
    if (direct_table && run.cartridge == "ram_overlays") {
      EXPECT_GT(counters.chosen_steps, 0u);
    }
    if (run.patch_at != 0) {
      EXPECT_GT(counters.rejected_fallback_steps, 0u);
    } else {
      EXPECT_EQ(counters.rejected_fallback_steps, 0u);
    }
    release_native_libraries(*loaded);
  }
}

// The check above can see a block that runs stale code: with every RAM
// guard passing unchecked, the patched IWRAM routine keeps its old add and
// the machines part.
TEST(NativeStandins, IgnoredGuardsRunStaleCode) {
  NativeLoadRequest request;
  request.native_execution = true;
  request.libraries.push_back(std::filesystem::path(CORVANTA_NATIVE_DIR) / "prog_fault_guard_ignored.dll");
  auto loaded = load_native_libraries(request);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  auto interpreted = program("standin_prog");
  auto native = program("standin_prog");
  std::vector<std::uint64_t> selected = make_selected_counters(loaded->block_map);
  NativeStepCounters counters;
  const NativeCallbackTable table = runner_callback_table();
  ScopedCallbackTable current(&table);
  bool parted = false;
  for (int frame = 1; frame <= kFrames && !parted; ++frame) {
    interpreted.run_until_frame(5'000'000);
    ASSERT_TRUE(testing::run_native_frame(native, loaded->block_map, table, false, selected, counters));
    parted = !(interpreted.cpu == native.cpu) || interpreted.bus.ewram != native.bus.ewram;
    if (frame <= 3) {
      EXPECT_FALSE(parted) << "frame " << frame << ", before the patch";
    }
    patch_iwram(interpreted, frame, 3);
    patch_iwram(native, frame, 3);
  }
  EXPECT_TRUE(parted);
  release_native_libraries(*loaded);
}

NativeLoadRequest standin_request(const std::vector<std::string>& names) {
  NativeLoadRequest request;
  request.native_execution = true;
  for (const auto& name : names) request.libraries.push_back(std::filesystem::path(CORVANTA_NATIVE_DIR) / (name + ".dll"));
  return request;
}

// What a run counted: the statistics, `selected` and the runner's counters.
struct RunCounts {
  std::uint64_t native_calls, guard_checks, guard_failures, rescued, internal;
  std::vector<std::uint64_t> selected;
  std::uint64_t misses, fallbacks;
  friend bool operator==(const RunCounts&, const RunCounts&) = default;
};

// The chain of blocks through the direct table, with the blocks going on to
// the next key's block themselves, leaves the machine and every count
// exactly as stepping one block per loop pass does, and reaches the hooked
// key (cleared in the direct table, asked at every visit) at the same
// clocks: the chain stops there, at each deadline (the busy loop has no
// interrupt), at interrupts and halts (programs waiting for VBlank), and at
// the rewritten IWRAM routine, in both modes.
TEST(NativeStandins, ChainedStepsCountAsOneStepEach) {
  // The IWRAM routine's instruction after its loop: the chains run through
  // the loop and its rewritten block.
  constexpr std::uint32_t kAfterIwramLoop = 0x03000114;
  const StandinRun runs[] = {
      {"standin_prog", {"prog_one_instruction"}, false, 3},
      {"standin_prog", {"prog_one_instruction"}, true, 3},
      {"standin_prog", {"prog_ordinary", "prog_one_instruction"}, false, 3},
      {"standin_prog", {"prog_one_instruction"}, false, 3, kAfterIwramLoop},
      {"standin_prog", {"prog_one_instruction"}, true, 3, kAfterIwramLoop},
      {"checkerboard", {"checkerboard_one_instruction"}, false, 0},
      {"demo", {"demo_one_instruction"}, false, 0},
      {"busy_loop", {"busy_one_instruction"}, false, 0},
      {"masked_irq", {"masked_irq_one_instruction"}, false, 0},
      {"ram_overlays", {"ram_overlays_one_instruction"}, false, 0},
  };
  for (const StandinRun& run : runs) {
    SCOPED_TRACE(fmt::format("{} {} hook {:x}", run.libraries.front(), run.single ? "single" : "multi", run.hook_at));
    auto loaded = load_native_libraries(standin_request(run.libraries));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    const BlockMap& map = loaded->block_map;
    const NativeCallbackTable table = runner_callback_table();
    ScopedCallbackTable current(&table);
    std::uint32_t hooked = run.hook_at;
    std::map<std::uint32_t, std::uint64_t> visits_by_key;
    std::uint64_t steps_blocks_chained = 0;
    // The clock at each visit of the hooked key.
    auto count_steps = [&](bool chained, std::vector<std::uint64_t>& clocks, RunCounts& counts) {
      take_native_stats();
      auto m = program(run.cartridge);
      DirectBlocks direct(map);
      if (hooked != 0) direct.set(hooked, nullptr);
      std::vector<std::uint64_t> selected = make_selected_counters(map);
      NativeStepCounters counters;
      auto before = [&](std::uint32_t key) {
        if (!chained) ++visits_by_key[key];
        if (key == hooked) clocks.push_back(m.bus.clock);
        return true;
      };
      for (int frame = 1; frame <= kFrames; ++frame) {
        const bool ran = chained ? testing::run_direct_frame_with(m, map, direct, table, run.single, selected,
                                                                  counters, before, [] { return false; })
                                 : testing::run_native_frame_with(m, map, table, run.single, selected, counters, before);
        EXPECT_TRUE(ran) << "frame " << frame;
        patch_iwram(m, frame, run.patch_at);
      }
      const NativeStats& stats = native_stats();
      counts = RunCounts{stats.native_calls,   stats.guard_checks,  stats.guard_failures,
                         stats.rescued_native_instructions, stats.internal_interp_steps, selected,
                         counters.dispatch_miss_steps, counters.rejected_fallback_steps};
      steps_blocks_chained = counters.chained_steps;
      return m;
    };
    std::vector<std::uint64_t> stepped_clocks, chained_clocks;
    RunCounts stepped{}, chained{};
    if (hooked == 0) {
      count_steps(false, stepped_clocks, stepped);
      for (const auto& [key, visits] : visits_by_key)
        if (map.candidates(key).size() == 1 && (hooked == 0 || visits > visits_by_key[hooked])) hooked = key;
      ASSERT_NE(hooked, 0u);
    }
    ASSERT_EQ(map.candidates(hooked).size(), 1u);
    const gba::Machine one_by_one = count_steps(false, stepped_clocks, stepped);
    EXPECT_EQ(steps_blocks_chained, 0u);
    const gba::Machine in_chains = count_steps(true, chained_clocks, chained);
    expect_same_machine(one_by_one, in_chains);
    EXPECT_EQ(stepped, chained);
    EXPECT_GT(stepped.native_calls, 0u);
    EXPECT_FALSE(stepped_clocks.empty());
    EXPECT_EQ(stepped_clocks, chained_clocks);
    EXPECT_GT(steps_blocks_chained, 0u) << "no block went on to the next by itself";
    release_native_libraries(*loaded);
  }
}

// Through the direct table, blocks go on by themselves where stepping one
// block per host call used to be the rule; the machine stays the
// interpreter's (RunLikeTheInterpreter runs the same programs, and
// ChainedStepsCountAsOneStepEach checks every count against stepping):
// - masked_irq: a chain entered with the VBlank request pending under the
//   I bit goes on once the guest has acknowledged it, through the loop it
//   runs with I still set (about 39 steps a host call; a chain entered with
//   a masked request that never let its blocks go on gives about 2);
// - ram_overlays: through the loop of the RAM routine that is its keys'
//   first candidate, copied in every frame before the other one, whose
//   steps each still choose through the host (about 4.7 steps a host call;
//   choosing the first routine's candidates through the host at every step
//   as well gives about 2.9).
TEST(NativeStandins, ChainsGoOnByThemselves) {
  struct Case {
    const char* cartridge;
    const char* library;
    std::uint64_t chained_per_host_call;  // at least, chained steps per host call
    std::uint32_t taken_mark;             // a word the interrupt handler sets, or 0
  };
  const Case cases[] = {
      {"masked_irq", "masked_irq_one_instruction", 9, 0x02000008},
      {"ram_overlays", "ram_overlays_one_instruction", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cartridge);
    auto loaded = load_native_libraries(standin_request({c.library}));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    const NativeCallbackTable table = runner_callback_table();
    ScopedCallbackTable current(&table);
    take_native_stats();
    auto interpreted = program(c.cartridge);
    auto native = program(c.cartridge);
    DirectBlocks direct(loaded->block_map);
    std::vector<std::uint64_t> selected = make_selected_counters(loaded->block_map);
    NativeStepCounters counters;
    for (int frame = 1; frame <= kFrames; ++frame) {
      interpreted.run_until_frame(5'000'000);
      ASSERT_TRUE(testing::run_direct_frame(native, loaded->block_map, direct, table, false, selected, counters));
    }
    expect_same_machine(interpreted, native);
    if (c.taken_mark != 0) {
      EXPECT_NE(native.bus.read32(c.taken_mark), 0u) << "no interrupt was taken";
    }
    const std::uint64_t calls = native_stats().native_calls;
    const std::uint64_t host_calls = calls - counters.chained_steps;
    EXPECT_GT(counters.chained_steps, c.chained_per_host_call * host_calls) << "native calls " << calls;
    release_native_libraries(*loaded);
  }
}

// A one-instruction block in IWRAM whose bytes failed their check rejects
// every call after it without a check while its page keeps the generation;
// a write anywhere in the page has it checked again.
TEST(NativeStandins, RejectedBlockIsNotCheckedAgainUntilItsPageIsWritten) {
  auto loaded = load_native_libraries(standin_request({"prog_one_instruction"}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  constexpr std::uint32_t kKey = 0x03000000 + kIwramAddOffset;
  const auto candidates = loaded->block_map.candidates(kKey);
  ASSERT_EQ(candidates.size(), 1u);
  auto m = program("standin_prog");
  m.run_until_frame(5'000'000);  // copies the routine to IWRAM
  const std::uint8_t original = m.bus.read8(kKey + 2);
  const NativeCallbackTable table = runner_callback_table();
  ScopedCallbackTable current(&table);
  take_native_stats();
  enum class Before { Nothing, PatchRoutine, WriteElsewhereInPage, RestoreRoutine, WriteOtherPage };
  struct Case {
    Before before;
    std::uint64_t checks;    // guard checks this call adds
    std::uint64_t failures;  // ... of which failed
    bool rejected;
  };
  const Case cases[] = {
      {Before::Nothing, 1, 0, false},            // first visit: checked
      {Before::Nothing, 0, 0, false},            // generation seen
      {Before::PatchRoutine, 1, 1, true},        // other bytes: rejected
      {Before::Nothing, 0, 0, true},             // same generation: no new check
      {Before::WriteOtherPage, 0, 0, true},      // another page's write changes nothing
      {Before::Nothing, 0, 0, true},
      {Before::WriteElsewhereInPage, 1, 1, true},  // the page moved: checked, still other bytes
      {Before::Nothing, 0, 0, true},
      {Before::RestoreRoutine, 1, 0, false},     // its own bytes again
      {Before::Nothing, 0, 0, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(row++);
    switch (c.before) {
      case Before::Nothing: break;
      case Before::PatchRoutine: m.bus.write8(kKey + 2, 0x43); break;
      case Before::WriteElsewhereInPage: m.bus.write8(0x030001F0, m.bus.read8(0x030001F0)); break;
      case Before::RestoreRoutine: m.bus.write8(kKey + 2, original); break;
      case Before::WriteOtherPage: m.bus.write8(0x03000400, 1); break;
    }
    m.cpu.regs[15] = kKey;
    m.cpu.set_cpsr((m.cpu.cpsr & ~gba::kThumbBit) | gba::kIrqDisable);
    const NativeStats before = native_stats();
    prepare_native_call(m, table);
    begin_native_call(native_stats(), false);
    candidates.front()(&table, &m);
    const NativeStats& after = native_stats();
    EXPECT_EQ(after.guard_checks - before.guard_checks, c.checks);
    EXPECT_EQ(after.guard_failures - before.guard_failures, c.failures);
    EXPECT_EQ(after.rejected, c.rejected);
    EXPECT_EQ(m.cpu.regs[15], c.rejected ? kKey : kKey + 4);
  }
  release_native_libraries(*loaded);
}

}  // namespace
}  // namespace corvanta
